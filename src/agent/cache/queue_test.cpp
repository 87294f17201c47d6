// SPDX-License-Identifier: Apache-2.0
// The send queue's bounded queue: producers that wait for room, batches put whole and in order,
// a consumer that counts as holding what it took, and what a full queue hands to the spool.
#include "agent/cache/queue.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/cache/queue_test_support.h"
#include "common/testing/eventually.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tools/upstream-sim/upstream_sim.h"

namespace agent::cache {
namespace {

using common::testing::Eventually;
using upstream_sim::kUpdateMethod;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A queue of length 0 hands each record straight to the drain: every record reaches the batch,
// and the full queue is told once within the second.
TEST_F(QueueTest, QueueLengthZeroKeepsEveryRecord) {
  auto rd = Make(0);
  auto drain = StartDrain(*rd);
  int64_t calls = sim_->CallCount(kUpdateMethod);
  for (int i = 0; i < 5; ++i) rd->receiveQueue.Put(Record(i));
  EXPECT_TRUE(Eventually([&] { return rd->receiveQueue.Drained(); }, kPoll));
  EXPECT_EQ(rd->BatchSize(), 5u);
  EXPECT_EQ(Count(LogText(), "receiveQueue len exceed!"), 1u);
  EXPECT_EQ(sim_->CallCount(kUpdateMethod), calls);
  rd->Close();
}

// With room for two, a record taken from a full queue while a producer waits is kept like the
// others (the full queue is told).
TEST_F(QueueTest, RecordTakenFromAFullQueueWithAProducerWaitingIsKept) {
  auto rd = Make(2);
  rd->receiveQueue.Put(Record(0));
  rd->receiveQueue.Put(Record(1));
  std::thread producer([&rd] { rd->receiveQueue.Put(Record(2)); });
  // Let the producer get to its wait before the drain starts.
  ASSERT_TRUE(Eventually([&] { return rd->receiveQueue.WaitingProducers() == 1; }, kPoll));
  auto drain = StartDrain(*rd);
  producer.join();
  ASSERT_TRUE(Eventually([&] { return rd->receiveQueue.Drained(); }, kPoll));
  EXPECT_EQ(rd->BatchSize(), 3u);
  EXPECT_EQ(Count(LogText(), "receiveQueue len exceed!"), 1u);
}

TEST_F(QueueTest, FullQueueMakesProducersWait) {
  auto rd = Make(2);
  rd->receiveQueue.Put(Record(0));
  rd->receiveQueue.Put(Record(1));
  std::atomic<bool> put{false};
  std::thread producer([&] {
    rd->receiveQueue.Put(Record(2));
    put = true;
  });
  ASSERT_TRUE(Eventually([&] { return rd->receiveQueue.WaitingProducers() == 1; }, kPoll));
  EXPECT_FALSE(put.load());
  EXPECT_EQ(rd->receiveQueue.size(), 2u);  // it never grows
  int64_t remaining = -1;
  record::MetricValue m;
  ASSERT_TRUE(rd->receiveQueue.TryTake(&m, &remaining));
  // Taken from a full queue with a producer waiting: the count equals the capacity, which the
  // consumer treats as an overflow.
  EXPECT_EQ(remaining, 2);
  producer.join();
  EXPECT_TRUE(put.load());
  EXPECT_EQ(rd->receiveQueue.size(), 2u);
  ASSERT_TRUE(rd->receiveQueue.TryTake(&m, &remaining));
  EXPECT_EQ(remaining, 1);
  // Closed: a waiting producer returns (its record dropped), the consumer takes what is left.
  rd->receiveQueue.Put(Record(3));
  std::thread late([&] { rd->receiveQueue.Put(Record(4)); });
  ASSERT_TRUE(Eventually([&] { return rd->receiveQueue.WaitingProducers() == 1; }, kPoll));
  rd->receiveQueue.Close();
  late.join();
  ASSERT_TRUE(rd->receiveQueue.TryTake(&m, &remaining));
  ASSERT_TRUE(rd->receiveQueue.TryTake(&m, &remaining));
  EXPECT_EQ(m.Tags, Record(3).Tags);
  EXPECT_FALSE(rd->receiveQueue.TryTake(&m, &remaining));
}

// A pass's records go in together: a batch larger than the queue waits for room record by
// record and reaches a consumer that sleeps until the put hook wakes it whole and in order (the
// producer tells of what it put before it waits for room); a close hands back what was not taken.
TEST_F(QueueTest, BatchLargerThanTheQueueReachesASleepingConsumerInOrder) {
  auto rd = Make(3);
  std::mutex mu;
  std::condition_variable cv;
  int told = 0;  // guarded by mu
  bool done = false;
  rd->receiveQueue.SetOnPut([&] {
    std::lock_guard<std::mutex> lock(mu);
    ++told;
    cv.notify_one();
  });
  std::vector<double> got;
  std::thread consumer([&] {
    int64_t remaining = 0;
    record::MetricValue m;
    for (int seen = 0;;) {
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return told > seen || done; });
        if (told == seen) return;
        seen = told;
      }
      while (rd->receiveQueue.TryTake(&m, &remaining)) {
        got.push_back(m.Value);
        rd->receiveQueue.Done();
      }
    }
  });
  std::vector<record::MetricValue> batch;
  batch.reserve(10);
  for (int i = 0; i < 10; ++i) batch.push_back(Record(i));
  EXPECT_TRUE(rd->receiveQueue.PutAll(batch).empty());
  ASSERT_TRUE(Eventually([&] { return rd->receiveQueue.Drained(); }, kPoll));
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_one();
  }
  consumer.join();
  std::vector<double> want;
  want.reserve(batch.size());
  for (const record::MetricValue& m : batch) want.push_back(m.Value);
  EXPECT_EQ(got, want);

  // Closed while the producer waits for room: the records not queued come back, in order.
  auto full = Make(2);
  std::vector<record::MetricValue> refused;
  std::thread producer([&] { refused = full->receiveQueue.PutAll(batch); });
  ASSERT_TRUE(Eventually([&] { return full->receiveQueue.WaitingProducers() == 1; }, kPoll));
  full->receiveQueue.Close();
  producer.join();
  ASSERT_EQ(refused.size(), 8u);
  EXPECT_EQ(refused.front().Value, batch[2].Value);
  EXPECT_EQ(refused.back().Value, batch[9].Value);
  EXPECT_EQ(full->receiveQueue.size(), 2u);
}

// Without waiting: what fits goes in, in order, and the rest comes back at once, in order; a
// closed queue takes nothing.
TEST_F(QueueTest, TryPutAllTakesWhatFitsAndGivesBackTheRest) {
  BoundedQueue q(3);
  q.Put(Record(0));
  std::vector<record::MetricValue> batch;
  batch.reserve(4);
  for (int i = 1; i <= 4; ++i) batch.push_back(Record(i));
  std::vector<record::MetricValue> rest = q.TryPutAll(batch);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].Value, batch[2].Value);
  EXPECT_EQ(rest[1].Value, batch[3].Value);
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.WaitingProducers(), 0);
  std::vector<record::MetricValue> queued = q.TakeAll();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[1].Value, batch[0].Value);
  EXPECT_EQ(queued[2].Value, batch[1].Value);
  q.Close();
  EXPECT_EQ(q.TryPutAll(batch).size(), batch.size());
  EXPECT_EQ(q.size(), 0u);
}

// The stop path waits until the queue is drained; a consumer still in its start-up delay holds
// nothing, so there is nothing to wait for, while a record taken and not yet dealt with is.
TEST_F(QueueTest, DrainedCountsTheRecordInTheConsumersHand) {
  BoundedQueue q(4);
  EXPECT_TRUE(q.Drained());  // no consumer has taken anything yet
  q.Put(Record(0));
  EXPECT_FALSE(q.Drained());
  int64_t remaining = -1;
  record::MetricValue m;
  q.TryTake(&m, &remaining);
  EXPECT_FALSE(q.Drained());  // taken, not yet in the batch
  q.Done();
  EXPECT_TRUE(q.Drained());
}

// A full queue never holds a collector back: what it has no room for goes to the spool at once,
// counted and told; once the queue has closed (the agent stops) the records are given back.
TEST_F(QueueTest, OfferSpoolsWhatAFullQueueCannotHold) {
  auto rd = Make(2);
  std::vector<record::MetricValue> five;
  five.reserve(5);
  for (int i = 0; i < 5; ++i) five.push_back(Record(i));
  uint64_t accepted = 0;
  EXPECT_TRUE(rd->Offer(five, &accepted).empty());
  EXPECT_EQ(accepted, 2u);
  EXPECT_EQ(rd->receiveQueue.size(), 2u);
  EXPECT_EQ(rd->overflow_spooled(), 3);
  EXPECT_EQ(SpoolLines(), RecordLines({2, 3, 4}));
  const std::string log = LogText();
  EXPECT_THAT(log,
              ::testing::HasSubstr("[ERROR][cache][StoreMetricValue] receiveQueue len exceed!"));
  EXPECT_THAT(log, ::testing::HasSubstr(
                       "the send queue is full: 3 records written to the spool (3 in all)"));
  rd->Close();
  std::vector<record::MetricValue> refused = rd->Offer({Record(5), Record(6)});
  EXPECT_EQ(refused.size(), 2u);
  EXPECT_EQ(SpoolLines(), RecordLines({2, 3, 4}));
}

}  // namespace
}  // namespace agent::cache
