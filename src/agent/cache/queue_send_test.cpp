// SPDX-License-Identifier: Apache-2.0
// The send queue's batch and its sends: batch sizes, the drain woken by puts, the timer's sends,
// and the records followed until they are settled.
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "agent/cache/queue.h"
#include "agent/cache/queue_test_support.h"
#include "common/clock.h"
#include "common/random.h"
#include "common/testing/eventually.h"
#include "gtest/gtest.h"
#include "tools/upstream-sim/upstream_sim.h"

namespace agent::cache {
namespace {

using common::testing::Eventually;
using upstream_sim::kUpdateMethod;

TEST_F(QueueTest, SizeZeroAndOneSendEachRecordAlone) {
  for (int64_t size : {0, 1}) {
    SCOPED_TRACE(size);
    UseConfig(size, true, "");
    auto rd = Make(100);
    auto drain = StartDrain(*rd);
    size_t before = sim_->TransferRequests().size();
    for (int i = 0; i < 3; ++i) rd->receiveQueue.Put(Record(i));
    ASSERT_TRUE(Eventually([&] { return sim_->TransferRequests().size() == before + 3; }, kPoll));
    std::vector<tessel3::TransferRequest> got = sim_->TransferRequests();
    for (size_t i = before; i < got.size(); ++i) EXPECT_EQ(got[i].metricvalues_size(), 1);
  }
}

// Records that fill no batch reach it on the scheduler's timer thread, woken by their put (the
// look a minute would come far too late); the record that fills the batch is left to a worker,
// which sends it.
TEST_F(QueueTest, PutsWakeTheDrainAndOnlyAFullBatchTakesAWorker) {
  UseConfig(/*size=*/3, /*resend=*/true, "");
  auto rd = Make(100);
  auto drain = StartDrain(*rd);
  ASSERT_TRUE(Eventually([&] { return drain->runs("queue.drain") == 1; }, kPoll));  // the first run
  const size_t before = sim_->TransferRequests().size();
  std::vector<record::MetricValue> two;
  two.push_back(Record(0));
  two.push_back(Record(1));
  EXPECT_TRUE(rd->receiveQueue.PutAll(two).empty());
  ASSERT_TRUE(
      Eventually([&] { return rd->BatchSize() == 2 && rd->receiveQueue.Drained(); }, kPoll));
  EXPECT_EQ(drain->threads(), 1);  // the timer alone: no worker was started
  EXPECT_EQ(sim_->TransferRequests().size(), before);
  rd->receiveQueue.Put(Record(2));
  ASSERT_TRUE(Eventually([&] { return sim_->TransferRequests().size() == before + 1; }, kPoll));
  EXPECT_EQ(sim_->TransferRequests().back().metricvalues_size(), 3);
  EXPECT_EQ(drain->threads(), 2);
  ASSERT_TRUE(Eventually([&] { return rd->BatchSize() == 0; }, kPoll));
}

TEST_F(QueueTest, TimerSendsOnlyNonEmptyBatches) {
  auto rd = Make(100);
  rd->PackageDataTimerTick();  // empty batch: nothing is sent
  EXPECT_EQ(rd->requests(), 0);
  size_t before = sim_->TransferRequests().size();
  rd->appendData(Record(1));
  rd->appendData(Record(2));
  rd->PackageDataTimerTick();
  ASSERT_EQ(sim_->TransferRequests().size(), before + 1);
  EXPECT_EQ(sim_->TransferRequests().back().metricvalues_size(), 2);
}

// The timer finds a full batch while a size-triggered send of it is failing: by the time it gets
// the batch lock the batch is gone (spooled), so it must neither send nor count a request.
TEST_F(QueueTest, TimerFiringDuringASizeTriggeredSendSendsNothing) {
  UseConfig(/*size=*/2, /*resend=*/true, "");
  sim_->FailNext(1000000);
  common::ManualClock clock(absl::FromUnixSeconds(1800000000));
  common::FixedRandom random({0, 3, 3});  // start delay 0; 3 s and 3 s
  auto rd = Make(100, &clock, &random);
  auto drain = StartDrain(*rd);
  const int64_t calls = sim_->CallCount(kUpdateMethod);
  rd->receiveQueue.Put(Record(0));
  rd->receiveQueue.Put(Record(1));
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the sender, after its first attempt
  clock.Advance(absl::Seconds(3));        // second attempt, then the pause before the third
  ASSERT_TRUE(Eventually([&] { return sim_->CallCount(kUpdateMethod) == calls + 2; }, kPoll));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  std::thread timer([&] { rd->PackageDataTimerTick(); });  // waits for the batch lock
  ASSERT_TRUE(Eventually([&] { return rd->SendersWaiting() == 1; }, kPoll));
  clock.Advance(absl::Seconds(3));  // the third attempt fails: the batch goes to the spool
  timer.join();
  EXPECT_EQ(sim_->CallCount(kUpdateMethod), calls + 3);
  EXPECT_EQ(rd->requests(), 1);
  EXPECT_EQ(rd->backoff().success.load(), 0);
  EXPECT_EQ(rd->backoff().failed.load(), 3);
  EXPECT_EQ(SpoolLines(), RecordLines({0, 1}));
  rd->Close();
}

// WhenSettled waits until the records the queue took in before it are delivered, spooled or
// given up; the stop's spooling settles them too.
TEST_F(QueueTest, WhenSettledFollowsTheRecordsThroughSendAndStop) {
  auto rd = Make(1000);
  uint64_t accepted = 0;
  ASSERT_TRUE(rd->Offer({Record(0), Record(1)}, &accepted).empty());
  int runs = 0;
  rd->WhenSettled(accepted, [&runs] { ++runs; });
  rd->WhenSettled(0, [&runs] { runs += 10; });  // nothing before it: at once
  EXPECT_EQ(runs, 10);
  auto drain = StartDrain(*rd);
  drain->Wake("queue.drain");
  ASSERT_TRUE(Eventually([&] { return rd->BatchSize() == 2; }, kPoll));
  EXPECT_EQ(runs, 10);
  rd->PackageDataTimerTick();  // delivered
  EXPECT_EQ(runs, 11);

  sim_->FailNext(1000000);
  ASSERT_TRUE(rd->Offer({Record(2)}, &accepted).empty());
  rd->WhenSettled(accepted, [&runs] { runs += 100; });
  ASSERT_TRUE(Eventually([&] { return rd->BatchSize() == 1; }, kPoll));
  drain.reset();
  EXPECT_EQ(runs, 11);
  EXPECT_EQ(rd->SpoolOnStop(absl::Seconds(5)), 1u);
  EXPECT_EQ(runs, 111);
  rd->Close();
}

}  // namespace
}  // namespace agent::cache
