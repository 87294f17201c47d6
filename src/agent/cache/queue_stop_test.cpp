// SPDX-License-Identifier: Apache-2.0
// The send queue's stop path: what the stop spools (the batch, the record in the drain's hand,
// the queued records and those handed to it), the sends it waits for and those it prevents.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "agent/cache/queue.h"
#include "agent/cache/queue_test_support.h"
#include "common/clock.h"
#include "common/random.h"
#include "common/testing/eventually.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tools/upstream-sim/upstream_sim.h"

namespace agent::cache {
namespace {

using common::testing::Eventually;
using upstream_sim::kUpdateMethod;

// A clock whose monotonic reading can be held: a caller that reads it while the gate is closed
// waits until it opens (a consumer held with a record in its hand).
class GateClock : public common::Clock {
 public:
  explicit GateClock(common::Clock& inner) : inner_(inner) {}
  absl::Time Now() override { return inner_.Now(); }
  absl::Duration Monotonic() override {
    std::unique_lock<std::mutex> lock(mu_);
    ++readers_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    --readers_;
    return inner_.Monotonic();
  }
  void SleepFor(absl::Duration d) override { inner_.SleepFor(d); }
  bool SleepFor(absl::Duration d, common::StopFlag& stop) override {
    return inner_.SleepFor(d, stop);
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits (bounded) until a caller is held at the gate.
  bool WaitForReader() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(15), [this] { return readers_ > 0; });
  }

 private:
  common::Clock& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int readers_ = 0;
};

// A stop while the timer's send waits before its third attempt with the upstream down: no third
// attempt is made, and every record put before the stop is in the spool exactly once: the batch
// being sent, the record the drain took and holds, the queued ones and the one a producer was
// waiting to put, and the records handed to the stop itself.
TEST_F(QueueTest, StopDuringAFailingSendSpoolsEveryRecord) {
  sim_->FailNext(1000000);
  common::ManualClock clock(absl::FromUnixSeconds(1800000000));
  common::FixedRandom random({0, 3, 20});
  auto rd = Make(2, &clock, &random);
  auto drain = StartDrain(*rd);
  for (int i = 0; i < 3; ++i) {  // one at a time, so each reaches the batch before the send
    rd->receiveQueue.Put(Record(i));
    ASSERT_TRUE(Eventually([&] { return rd->BatchSize() == static_cast<size_t>(i + 1); }, kPoll));
  }
  const int64_t calls = sim_->CallCount(kUpdateMethod);
  std::thread timer([&] { rd->PackageDataTimerTick(); });  // the first attempt fails
  ASSERT_TRUE(Eventually([&] { return sim_->CallCount(kUpdateMethod) == calls + 1; }, kPoll));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  rd->receiveQueue.Put(Record(3));  // the drain takes it and waits for the batch lock
  ASSERT_TRUE(Eventually([&] { return rd->receiveQueue.size() == 0; }, kPoll));
  rd->receiveQueue.Put(Record(4));
  rd->receiveQueue.Put(Record(5));
  std::thread producer([&rd] { rd->receiveQueue.Put(Record(6)); });
  ASSERT_TRUE(Eventually([&] { return rd->receiveQueue.WaitingProducers() == 1; }, kPoll));
  clock.Advance(absl::Seconds(3));  // second attempt fails; 20 s pause before the third
  ASSERT_TRUE(Eventually([&] { return sim_->CallCount(kUpdateMethod) == calls + 2; }, kPoll));
  ASSERT_TRUE(clock.WaitForSleepers(1));

  absl::Duration start = common::SystemClock().Monotonic();
  std::vector<record::MetricValue> extra;
  extra.push_back(Record(7));
  extra.push_back(Record(8));
  size_t spooled = rd->SpoolOnStop(absl::Seconds(30), std::move(extra));
  EXPECT_LT(common::SystemClock().Monotonic() - start, absl::Seconds(10));
  producer.join();
  timer.join();
  EXPECT_EQ(sim_->CallCount(kUpdateMethod), calls + 2);  // no third attempt
  EXPECT_EQ(spooled, 6u);                                // the sender spooled its three itself
  EXPECT_EQ(SpoolLines(), RecordLines({0, 1, 2, 3, 4, 5, 6, 7, 8}));
  // Afterwards the timer sends nothing.
  rd->PackageDataTimerTick();
  EXPECT_EQ(sim_->CallCount(kUpdateMethod), calls + 2);
  rd->Close();
}

// The record the drain holds when the stop comes (taken from the queue, not yet in the batch) is
// spooled: the drain is held with it on purpose until the stop has taken the batch over.
TEST_F(QueueTest, TheRecordInTheDrainsHandAtStopIsSpooled) {
  GateClock gate(clock_);
  auto rd = Make(1, &gate);
  rd->receiveQueue.Put(Record(0));
  std::thread producer([&rd] { rd->receiveQueue.Put(Record(1)); });
  ASSERT_TRUE(Eventually([&] { return rd->receiveQueue.WaitingProducers() == 1; }, kPoll));
  // The queue is full with a producer waiting: the drain that takes the record reads the clock
  // (to tell of the full queue) and is held there, the record in its hand.
  gate.Close();
  std::thread drain([&rd] { rd->Drain(); });
  ASSERT_TRUE(gate.WaitForReader());
  std::thread stop([&] {
    std::vector<record::MetricValue> extra;
    extra.push_back(Record(2));
    rd->SpoolOnStop(absl::Seconds(30), std::move(extra));
  });
  absl::SleepFor(absl::Milliseconds(50));  // the stop owns the batch and waits for the hand-over
  gate.Open();
  stop.join();
  producer.join();
  drain.join();
  EXPECT_EQ(SpoolLines(), RecordLines({0, 1, 2}));
  rd->Close();
}

// A send that holds the batch past the stop's limit: the stop gives up waiting for it, and still
// spools the queued records and those handed to it; the send spools its own batch when it ends.
TEST_F(QueueTest, AStopThatCannotTakeTheBatchStillSpoolsWhatItWasHanded) {
  sim_->SetDelay(absl::Seconds(2));  // the call in flight outlasts the limit
  auto rd = Make(100);
  rd->appendData(Record(0));
  const int64_t calls = sim_->CallCount(kUpdateMethod);
  std::thread sender([&] { rd->sendData(); });
  ASSERT_TRUE(Eventually([&] { return sim_->CallCount(kUpdateMethod) == calls + 1; }, kPoll));
  rd->receiveQueue.Put(Record(1));
  std::vector<record::MetricValue> extra;
  extra.push_back(Record(2));
  const absl::Duration start = common::SystemClock().Monotonic();
  size_t spooled = rd->SpoolOnStop(absl::Milliseconds(100), std::move(extra));
  EXPECT_LT(common::SystemClock().Monotonic() - start, absl::Seconds(2));
  EXPECT_EQ(spooled, 2u);
  EXPECT_EQ(SpoolLines(), RecordLines({1, 2}));
  sender.join();  // delivered after all: the upstream answered within its deadline
  EXPECT_EQ(sim_->TransferRequests().back().metricvalues(0).tags(), Record(0).Tags);
  EXPECT_THAT(LogText(), ::testing::HasSubstr("[cache][SpoolOnStop] a send still holds the batch"));
}

// The agent's way out stops the queue twice: once to spool what it holds, and once more after the
// queue has closed and the tasks have ended, with the records passes offered meanwhile (which the
// closed queue gave back). The second stop spools those and what was queued after the first, each
// once.
TEST_F(QueueTest, ASecondStopAfterTheCloseSpoolsWhatCameAfterTheFirst) {
  auto rd = Make(100);
  ASSERT_TRUE(rd->Offer({Record(0)}).empty());
  EXPECT_EQ(rd->SpoolOnStop(absl::Seconds(5)), 1u);
  ASSERT_TRUE(rd->Offer({Record(1)}).empty());  // a pass that ended before the close
  rd->Close();
  std::vector<record::MetricValue> refused = rd->Offer({Record(2), Record(3)});
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(rd->SpoolOnStop(absl::ZeroDuration(), std::move(refused)), 3u);
  EXPECT_EQ(SpoolLines(), RecordLines({0, 1, 2, 3}));
  EXPECT_EQ(rd->receiveQueue.size(), 0u);
}

// Once the stop has begun no send starts: with a batch of one record and a slow upstream, a busy
// drain would otherwise keep starting sends (each holding the batch) while the stop waits. The
// stop waits only for the send in flight, and every record is delivered or spooled once.
TEST_F(QueueTest, AStopStartsNoSendAndWaitsOnlyForTheOneInFlight) {
  UseConfig(/*size=*/1, /*resend=*/true, /*gray=*/"");
  sim_->SetDelay(absl::Milliseconds(200));
  auto rd = Make(1000);
  const size_t before = sim_->TransferRequests().size();
  std::vector<record::MetricValue> records;
  records.reserve(200);
  for (int i = 0; i < 200; ++i) records.push_back(Record(i));
  ASSERT_TRUE(rd->Offer(records).empty());
  auto drain = StartDrain(*rd);
  ASSERT_TRUE(Eventually([&] { return sim_->TransferRequests().size() >= before + 2; }, kPoll));
  const absl::Duration start = common::SystemClock().Monotonic();
  const size_t spooled = rd->SpoolOnStop(absl::Seconds(20));
  const absl::Duration took = common::SystemClock().Monotonic() - start;
  drain.reset();
  EXPECT_LT(took, absl::Seconds(2)) << "the stop waited for more than the send in flight";
  const size_t delivered = sim_->TransferRequests().size() - before;
  EXPECT_EQ(delivered + spooled, 200u);
  EXPECT_EQ(SpoolLines().size(), spooled);
  // No send afterwards.
  rd->PackageDataTimerTick();
  EXPECT_EQ(sim_->TransferRequests().size() - before, delivered);
  EXPECT_THAT(LogText(), ::testing::Not(::testing::HasSubstr("a send still holds the batch")));
  rd->Close();
}

}  // namespace
}  // namespace agent::cache
