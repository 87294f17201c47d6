// SPDX-License-Identifier: Apache-2.0
// The send queue against the stand-in upstream over loopback gRPC, with a manual clock and no
// random pauses.
#include "agent/cache/queue.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "agent/cache/env.h"
#include "agent/cache/spool.h"
#include "agent/config/config.h"
#include "agent/grpc/transfer.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log.h"
#include "framework/nameservice/name_container.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tools/upstream-sim/upstream_sim.h"

namespace agent::cache {
namespace {

using upstream_sim::kUpdateMethod;

funcs::MetricValue Record(int i) {
  return {"sys.host.loadavg1min", "127.0.0.2", "", 0.5 + i, 1765786965, "gauge", 60};
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits (bounded) until `pred` holds.
template <typename Pred>
bool Eventually(Pred pred) {
  absl::Time deadline = absl::Now() + absl::Seconds(15);
  while (!pred()) {
    if (absl::Now() > deadline) return false;
    absl::SleepFor(absl::Milliseconds(5));
  }
  return true;
}

class QueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto sim = upstream_sim::UpstreamSim::Start({});
    ASSERT_TRUE(sim.ok()) << sim.status();
    sim_ = sim->release();
  }
  static void TearDownTestSuite() { delete sim_; }

  void SetUp() override {
    framework::log::Options log{dir_.Join("log"), "q", ".log", 50, "INFO", nullptr};
    ASSERT_TRUE(framework::log::OpenLogger(log).ok());
    SetEnvForTest(&clock_, &random_);
    ResetCountersForTest();
    ResetSpoolForTest();
    sim_->FailNext(0);
    UseConfig(/*size=*/100, /*resend=*/true, /*gray=*/"");
  }
  void TearDown() override {
    SetEnvForTest(nullptr, nullptr);
    framework::log::Shutdown();
  }

  void UseConfig(int64_t size, bool resend, const std::string& gray) {
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Ip = "127.0.0.2";
    cfg->Transfer = config::TransferConfig{sim_->address(), "", gray, true, 60, 5, "0123456789"};
    cfg->Package = config::PackageConfig{size, 1, 1000};
    cfg->Resender =
        config::ResenderConfig{resend, 60, 3600, dir_.Join("spool"), dir_.Join("spool-gray")};
    config::Publish(cfg);
  }
  std::string LogText() {
    framework::log::Shutdown();
    std::string text = common::testing::ReadAllFiles(dir_.Join("log"));
    framework::log::Options log{dir_.Join("log"), "q", ".log", 50, "INFO", nullptr};
    EXPECT_TRUE(framework::log::OpenLogger(log).ok());
    return text;
  }
  // One send of a one-record batch.
  void SendOne(ReceiveData& rd) {
    rd.appendData(Record(0));
    rd.sendData();
  }

  static upstream_sim::UpstreamSim* sim_;
  common::testing::TempDir dir_;
  common::ManualClock clock_{absl::FromUnixSeconds(1800000000), /*advance_on_sleep=*/true};
  common::FixedRandom random_{{0}};
};
upstream_sim::UpstreamSim* QueueTest::sim_ = nullptr;

TEST_F(QueueTest, BackoffSchedule) {
  ReceiveData rd(1000);
  sim_->FailNext(1000000);  // the upstream answers every call with an error
  int64_t retries = grpc::TransferRetryNum.load();
  SendOne(rd);
  // Pauses of 0..4 s before the second attempt and 0..29 s before the third.
  EXPECT_THAT(random_.ranges(), ::testing::ElementsAre(5, 30));
  for (int i = 0; i < 8; ++i) SendOne(rd);
  EXPECT_EQ(SleepTime.load(), 0);
  EXPECT_EQ(FailedCount.load(), 27);  // three attempts per send
  EXPECT_EQ(grpc::TransferRetryNum.load(), retries + 18);
  SendOne(rd);  // the tenth send: every attempt failed -> 30 s
  EXPECT_EQ(SleepTime.load(), 30);
  EXPECT_EQ(StartSleepTime.load(), 1800000000);
  EXPECT_EQ(ReqCount.load(), 0);

  for (int64_t want : {60, 120, 300, 300}) {
    SCOPED_TRACE(want);
    // During the back-off batches go straight to the spool, even with resend off.
    UseConfig(100, /*resend=*/false, "");
    int64_t calls = sim_->CallCount(kUpdateMethod);
    SendOne(rd);
    EXPECT_EQ(sim_->CallCount(kUpdateMethod), calls);
    UseConfig(100, true, "");
    clock_.Advance(absl::Seconds(SleepTime.load() + 1));
    for (int i = 0; i < 9; ++i) SendOne(rd);
    EXPECT_EQ(SleepTime.load(), want);
    EXPECT_EQ(StartSleepTime.load(), absl::ToUnixSeconds(clock_.Now()));
  }

  // Ten sends of which the first succeeds on its third attempt: the back-off ends.
  clock_.Advance(absl::Seconds(301));
  sim_->FailNext(2);
  for (int i = 0; i < 10; ++i) SendOne(rd);
  EXPECT_EQ(SleepTime.load(), 0);
  EXPECT_EQ(StartSleepTime.load(), 0);
  EXPECT_THAT(LogText(),
              ::testing::HasSubstr("[ERROR][cache][sendData] ReceiveData\xef\xbc\x8c sender to "
                                   "transfer failed, retry  2\n"));
}

// A back-off lasts its length in elapsed time, whatever is done to the wall clock meanwhile.
TEST_F(QueueTest, BackoffLastsItsLengthWhateverTheWallClockDoes) {
  ReceiveData rd(1000);
  sim_->FailNext(1000000);
  for (int i = 0; i < 10; ++i) SendOne(rd);
  ASSERT_EQ(SleepTime.load(), 30);
  int64_t calls = sim_->CallCount(kUpdateMethod);
  clock_.StepWall(absl::Hours(2));  // forward: the back-off is not over
  SendOne(rd);
  EXPECT_EQ(sim_->CallCount(kUpdateMethod), calls);
  clock_.StepWall(absl::Hours(-3));  // back an hour before it began: not stretched either
  clock_.Advance(absl::Seconds(31));
  SendOne(rd);
  EXPECT_EQ(sim_->CallCount(kUpdateMethod), calls + 3);
}

// A queue of length 0 hands each record straight to the consumer: every record reaches the batch,
// and the full queue is told once within the second.
TEST_F(QueueTest, QueueLengthZeroKeepsEveryRecord) {
  auto* rd = new ReceiveData(0);  // its consumer never ends: the object outlives the test
  std::thread([rd] { rd->StoreMetricValue(); }).detach();
  int64_t calls = sim_->CallCount(kUpdateMethod);
  for (int i = 0; i < 5; ++i) rd->receiveQueue.Put(Record(i));
  EXPECT_TRUE(Eventually([&] { return rd->receiveQueue.Drained(); }));
  EXPECT_EQ(rd->BatchSize(), 5u);
  EXPECT_EQ(Count(LogText(), "receiveQueue len exceed!"), 1u);
  EXPECT_EQ(sim_->CallCount(kUpdateMethod), calls);
}

// With room for two, a record taken from a full queue while a producer waits is kept like the
// others (the full queue is told).
TEST_F(QueueTest, RecordTakenFromAFullQueueWithAProducerWaitingIsKept) {
  auto* rd = new ReceiveData(2);  // its consumer never ends: the object outlives the test
  rd->receiveQueue.Put(Record(0));
  rd->receiveQueue.Put(Record(1));
  std::thread producer([rd] { rd->receiveQueue.Put(Record(2)); });
  // Let the producer get to its wait before the consumer starts.
  ASSERT_TRUE(Eventually([&] { return rd->receiveQueue.WaitingProducers() == 1; }));
  std::thread([rd] { rd->StoreMetricValue(); }).detach();
  producer.join();
  ASSERT_TRUE(Eventually([&] { return rd->receiveQueue.Drained(); }));
  EXPECT_EQ(rd->BatchSize(), 3u);
  EXPECT_EQ(Count(LogText(), "receiveQueue len exceed!"), 1u);
}

TEST_F(QueueTest, SizeZeroAndOneSendEachRecordAlone) {
  for (int64_t size : {0, 1}) {
    SCOPED_TRACE(size);
    UseConfig(size, true, "");
    auto* rd = new ReceiveData(100);
    std::thread([rd] { rd->StoreMetricValue(); }).detach();
    size_t before = sim_->TransferRequests().size();
    for (int i = 0; i < 3; ++i) rd->receiveQueue.Put(Record(i));
    ASSERT_TRUE(Eventually([&] { return sim_->TransferRequests().size() == before + 3; }));
    std::vector<tessel3::TransferRequest> got = sim_->TransferRequests();
    for (size_t i = before; i < got.size(); ++i) EXPECT_EQ(got[i].metricvalues_size(), 1);
  }
}

TEST_F(QueueTest, FullQueueMakesProducersWait) {
  ReceiveData rd(2);
  rd.receiveQueue.Put(Record(0));
  rd.receiveQueue.Put(Record(1));
  std::atomic<bool> put{false};
  std::thread producer([&] {
    rd.receiveQueue.Put(Record(2));
    put = true;
  });
  ASSERT_TRUE(Eventually([&] { return rd.receiveQueue.WaitingProducers() == 1; }));
  EXPECT_FALSE(put.load());
  EXPECT_EQ(rd.receiveQueue.size(), 2u);  // it never grows
  int64_t remaining = -1;
  rd.receiveQueue.Take(&remaining);
  // Taken from a full queue with a producer waiting: the count equals the capacity, which the
  // consumer treats as an overflow.
  EXPECT_EQ(remaining, 2);
  producer.join();
  EXPECT_TRUE(put.load());
  EXPECT_EQ(rd.receiveQueue.size(), 2u);
  rd.receiveQueue.Take(&remaining);
  EXPECT_EQ(remaining, 1);
}

// The stop path waits until the queue is drained; a consumer still in its start-up delay holds
// nothing, so there is nothing to wait for, while a record taken and not yet dealt with is.
TEST_F(QueueTest, DrainedCountsTheRecordInTheConsumersHand) {
  BoundedQueue q(4);
  EXPECT_TRUE(q.Drained());  // no consumer has taken anything yet
  q.Put(Record(0));
  EXPECT_FALSE(q.Drained());
  int64_t remaining = -1;
  q.Take(&remaining);
  EXPECT_FALSE(q.Drained());  // taken, not yet in the batch
  q.Done();
  EXPECT_TRUE(q.Drained());
}

TEST_F(QueueTest, TimerSendsOnlyNonEmptyBatches) {
  auto* rd = new ReceiveData(100);
  // The timer task never ends, so its clock must outlive the test.
  common::ManualClock& timer_clock = *new common::ManualClock(absl::FromUnixSeconds(1800000000));
  SetEnvForTest(&timer_clock, &random_);
  std::thread([rd] { rd->PackageDataTimer(5); }).detach();
  ASSERT_TRUE(timer_clock.WaitForSleepers(1));
  timer_clock.Advance(absl::Seconds(5));  // empty batch: nothing is sent
  // Wait until the timer has looked at the batch and gone to sleep for its next period.
  ASSERT_TRUE(Eventually([&] { return timer_clock.slept() >= absl::Seconds(10); }));
  ASSERT_TRUE(timer_clock.WaitForSleepers(1));
  EXPECT_EQ(ReqCount.load(), 0);
  size_t before = sim_->TransferRequests().size();
  rd->appendData(Record(1));
  rd->appendData(Record(2));
  timer_clock.Advance(absl::Seconds(5));
  ASSERT_TRUE(Eventually([&] { return sim_->TransferRequests().size() == before + 1; }));
  EXPECT_EQ(sim_->TransferRequests().back().metricvalues_size(), 2);
  ASSERT_TRUE(timer_clock.WaitForSleepers(1));
  SetEnvForTest(&clock_, &random_);
}

// The timer finds a full batch while a size-triggered send of it is failing: by the time it gets
// the batch lock the batch is gone (spooled), so it must neither send nor count a request.
TEST_F(QueueTest, TimerFiringDuringASizeTriggeredSendSendsNothing) {
  UseConfig(/*size=*/2, /*resend=*/true, "");
  sim_->FailNext(1000000);
  // Both tasks never end, so what they use must outlive the test.
  auto* rd = new ReceiveData(100);
  static auto* clock_ptr = new common::ManualClock(absl::FromUnixSeconds(1800000000));
  common::ManualClock& clock = *clock_ptr;
  static auto* random_ptr = new common::FixedRandom({0, 3, 3});  // start delay 0; 3 s and 3 s
  common::FixedRandom& random = *random_ptr;
  SetEnvForTest(&clock, &random);
  std::thread([rd] { rd->StoreMetricValue(); }).detach();
  std::thread([rd] { rd->PackageDataTimer(5); }).detach();
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the timer
  const int64_t calls = sim_->CallCount(kUpdateMethod);
  rd->receiveQueue.Put(Record(0));
  rd->receiveQueue.Put(Record(1));
  ASSERT_TRUE(clock.WaitForSleepers(2));  // and the sender, after its first attempt
  clock.Advance(absl::Seconds(3));        // second attempt, then the pause before the third
  ASSERT_TRUE(Eventually([&] { return sim_->CallCount(kUpdateMethod) == calls + 2; }));
  ASSERT_TRUE(clock.WaitForSleepers(2));
  clock.Advance(absl::Seconds(2));  // the timer fires and waits for the batch lock
  ASSERT_TRUE(Eventually([&] { return rd->SendersWaitingForTest() == 1; }));
  clock.Advance(absl::Seconds(1));  // the third attempt fails: the batch goes to the spool
  ASSERT_TRUE(Eventually([&] { return rd->SendersWaitingForTest() == 0; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the timer sleeps again
  EXPECT_EQ(sim_->CallCount(kUpdateMethod), calls + 3);
  EXPECT_EQ(ReqCount.load(), 1);
  EXPECT_EQ(SuccessCount.load(), 0);
  EXPECT_EQ(FailedCount.load(), 3);
  std::vector<std::string> files = dir_.List("spool");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(common::testing::ReadAll(dir_.Join("spool/" + files[0])),
            funcs::ToJson(Record(0)) + "\n" + funcs::ToJson(Record(1)) + "\n");
  SetEnvForTest(&clock_, &random_);
}

// A stop while the timer's send waits before its third attempt with the upstream down: no third
// attempt is made, and every record put before the stop is in the spool exactly once: the batch
// being sent, the record the consumer took and holds, the queued ones and the one a producer was
// waiting to put, and the records handed to the stop itself.
TEST_F(QueueTest, StopDuringAFailingSendSpoolsEveryRecord) {
  sim_->FailNext(1000000);
  auto* rd = new ReceiveData(2);
  static auto* clock_ptr = new common::ManualClock(absl::FromUnixSeconds(1800000000));
  common::ManualClock& clock = *clock_ptr;
  static auto* random_ptr = new common::FixedRandom({0, 3, 20});
  common::FixedRandom& random = *random_ptr;
  SetEnvForTest(&clock, &random);
  std::thread([rd] { rd->StoreMetricValue(); }).detach();
  std::thread([rd] { rd->PackageDataTimer(5); }).detach();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  for (int i = 0; i < 3; ++i) {  // one at a time, so each reaches the batch before the send
    rd->receiveQueue.Put(Record(i));
    ASSERT_TRUE(Eventually([&] { return rd->BatchSize() == static_cast<size_t>(i + 1); }));
  }
  const int64_t calls = sim_->CallCount(kUpdateMethod);
  clock.Advance(absl::Seconds(5));  // the timer sends; the first attempt fails
  ASSERT_TRUE(Eventually([&] { return sim_->CallCount(kUpdateMethod) == calls + 1; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  rd->receiveQueue.Put(Record(3));  // the consumer takes it and waits for the batch lock
  ASSERT_TRUE(Eventually([&] { return rd->receiveQueue.size() == 0; }));
  rd->receiveQueue.Put(Record(4));
  rd->receiveQueue.Put(Record(5));
  std::thread producer([rd] { rd->receiveQueue.Put(Record(6)); });
  ASSERT_TRUE(Eventually([&] { return rd->receiveQueue.WaitingProducers() == 1; }));
  clock.Advance(absl::Seconds(3));  // second attempt fails; 20 s pause before the third
  ASSERT_TRUE(Eventually([&] { return sim_->CallCount(kUpdateMethod) == calls + 2; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));

  absl::Time start = absl::Now();
  std::vector<funcs::MetricValue> extra;
  extra.push_back(Record(7));
  extra.push_back(Record(8));
  size_t spooled = rd->SpoolOnStop(absl::Seconds(30), std::move(extra));
  EXPECT_LT(absl::Now() - start, absl::Seconds(10));
  producer.join();
  EXPECT_EQ(sim_->CallCount(kUpdateMethod), calls + 2);  // no third attempt
  EXPECT_EQ(spooled, 6u);                                // the sender spooled its three itself
  std::vector<std::string> lines;
  for (const std::string& name : dir_.List("spool")) {
    for (absl::string_view l : absl::StrSplit(common::testing::ReadAll(dir_.Join("spool/" + name)),
                                              '\n', absl::SkipEmpty())) {
      lines.emplace_back(l);
    }
  }
  std::vector<std::string> want;
  for (int i = 0; i < 9; ++i) want.push_back(funcs::ToJson(Record(i)));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, want);
  // Afterwards the timer sends nothing.
  clock.Advance(absl::Seconds(5));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(sim_->CallCount(kUpdateMethod), calls + 2);
  SetEnvForTest(&clock_, &random_);
}

TEST_F(QueueTest, GrayFailsWhileTransferWorks) {
  UseConfig(100, true, "/ns/gray");
  ::nameservice::NameNodeContent closed;
  closed.set_ip("127.0.0.1");
  closed.set_port(1);  // nothing listens there
  framework::nameservice::Container().SetNameBatch("transfergray", {"/ns/gray/n"}, {closed});
  ReceiveData rd(1000);
  size_t before = sim_->TransferRequests().size();
  for (int i = 0; i < 10; ++i) SendOne(rd);
  EXPECT_EQ(sim_->TransferRequests().size(), before + 10);  // Transfer got every batch
  EXPECT_EQ(SleepTime.load(), 0);
  EXPECT_EQ(SleepTimeGray.load(), 30);
  EXPECT_EQ(SuccessCountGray.load(), 0);
  framework::nameservice::Container().ClearNameValues("transfergray");
}

}  // namespace
}  // namespace agent::cache
