// SPDX-License-Identifier: Apache-2.0
// The send queue against the stand-in upstream over loopback gRPC, with a manual clock and no
// random pauses.
#include "agent/cache/queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "agent/cache/env.h"
#include "agent/cache/spool.h"
#include "agent/config/config.h"
#include "agent/grpc/upstream.h"
#include "common/clock.h"
#include "common/scheduler.h"
#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log.h"
#include "framework/metrics/gauge.h"
#include "framework/nameservice/name_container.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/upstream.h"
#include "tools/upstream-sim/upstream_sim.h"

namespace agent::cache {
namespace {

using common::testing::Eventually;
using upstream_sim::kUpdateMethod;

record::MetricValue Record(int i) {
  return {"sys.host.loadavg1min", "127.0.0.2", "", 0.5 + i, 1765786965, "gauge", 60};
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// How long (bounded) the tests wait for what the queue's threads do.
constexpr common::testing::Poll kPoll{.limit = std::chrono::seconds(15),
                                      .every = std::chrono::milliseconds(5)};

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

class QueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = test_support::StartUpstream().release();
    ASSERT_NE(sim_, nullptr);
  }
  static void TearDownTestSuite() { delete sim_; }

  void SetUp() override {
    framework::log::Options log{dir_.Join("log"), "q", ".log", 50, "INFO", nullptr};
    ASSERT_TRUE(framework::log::OpenLogger(log).ok());
    framework::log::ResetRepeatLimits();
    sim_->FailNext(0);
    sim_->SetDelay(absl::ZeroDuration());
    UseConfig(/*size=*/100, /*resend=*/true, /*gray=*/"");
  }
  void TearDown() override { framework::log::Shutdown(); }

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
  // A send queue (and its spool) on `clock` and `random` (the fixture's by default).
  std::unique_ptr<ReceiveData> Make(int64_t queue_len, common::Clock* clock = nullptr,
                                    common::Random* random = nullptr) {
    env_ = Env{&counters_, &up_, clock != nullptr ? clock : &clock_,
               random != nullptr ? random : &random_, nullptr};
    spool_ = std::make_unique<Spool>(env_);
    return std::make_unique<ReceiveData>(env_, *spool_, queue_len);
  }
  // The queue's drain task on a scheduler of its own (real time, one worker); it stops when the
  // returned scheduler goes, which must be before the queue does.
  static std::unique_ptr<common::Scheduler> StartDrain(ReceiveData& rd) {
    auto scheduler = std::make_unique<common::Scheduler>(common::Scheduler::Options{});
    rd.AddDrainTask(*scheduler, 0);
    scheduler->Start();
    return scheduler;
  }
  // One send of a one-record batch.
  void SendOne(ReceiveData& rd) {
    rd.appendData(Record(0));
    rd.sendData();
  }
  // Every line of the spool directory, sorted.
  std::vector<std::string> SpoolLines() {
    std::vector<std::string> lines;
    for (const std::string& name : dir_.List("spool")) {
      for (absl::string_view l : absl::StrSplit(
               common::testing::ReadAll(dir_.Join("spool/" + name)), '\n', absl::SkipEmpty())) {
        lines.emplace_back(l);
      }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  static std::vector<std::string> RecordLines(std::initializer_list<int> ids) {
    std::vector<std::string> out;
    for (int i : ids) out.push_back(record::ToJson(Record(i)));
    std::sort(out.begin(), out.end());
    return out;
  }

  static upstream_sim::UpstreamSim* sim_;
  common::testing::TempDir dir_;
  common::ManualClock clock_{absl::FromUnixSeconds(1800000000), /*advance_on_sleep=*/true};
  common::FixedRandom random_{{0}};
  stats::Counters counters_;
  framework::nameservice::NameContainer names_;
  framework::metrics::Registry registry_;
  grpc::Upstream up_{counters_, names_, registry_};
  Env env_;
  std::unique_ptr<Spool> spool_;
};
upstream_sim::UpstreamSim* QueueTest::sim_ = nullptr;

TEST_F(QueueTest, BackoffSchedule) {
  auto rd = Make(1000);
  sim_->FailNext(1000000);  // the upstream answers every call with an error
  SendOne(*rd);
  // Pauses of 0..4 s before the second attempt and 0..29 s before the third.
  EXPECT_THAT(random_.ranges(), ::testing::ElementsAre(5, 30));
  for (int i = 0; i < 8; ++i) SendOne(*rd);
  EXPECT_EQ(rd->backoff().length.load(), 0);
  EXPECT_EQ(rd->backoff().failed.load(), 27);  // three attempts per send
  EXPECT_EQ(counters_.TransferRetryNum.load(), 18);
  SendOne(*rd);  // the tenth send: every attempt failed -> 30 s
  EXPECT_EQ(rd->backoff().length.load(), 30);
  EXPECT_EQ(rd->backoff().start.load(), 1800000000);
  EXPECT_EQ(rd->requests(), 0);

  for (int64_t want : {60, 120, 300, 300}) {
    SCOPED_TRACE(want);
    // During the back-off batches go straight to the spool, even with resend off.
    UseConfig(100, /*resend=*/false, "");
    int64_t calls = sim_->CallCount(kUpdateMethod);
    SendOne(*rd);
    EXPECT_EQ(sim_->CallCount(kUpdateMethod), calls);
    UseConfig(100, true, "");
    clock_.Advance(absl::Seconds(rd->backoff().length.load() + 1));
    for (int i = 0; i < 9; ++i) SendOne(*rd);
    EXPECT_EQ(rd->backoff().length.load(), want);
    EXPECT_EQ(rd->backoff().start.load(), absl::ToUnixSeconds(clock_.Now()));
  }

  // Ten sends of which the first succeeds on its third attempt: the back-off ends.
  clock_.Advance(absl::Seconds(301));
  sim_->FailNext(2);
  for (int i = 0; i < 10; ++i) SendOne(*rd);
  EXPECT_EQ(rd->backoff().length.load(), 0);
  EXPECT_EQ(rd->backoff().start.load(), 0);
  // The failed attempts are told once a minute (of the queue's clock), with the count of the
  // ones left out.
  const std::string text = LogText();
  const std::string line =
      "[ERROR][cache][sendData] ReceiveData\xef\xbc\x8c sender to transfer failed, retry ";
  EXPECT_THAT(text, ::testing::HasSubstr(line + " 0\n"));
  EXPECT_THAT(text, ::testing::ContainsRegex("retry  0 \\([0-9]+ lines like it left out\\)\n"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(line + " 2")));
}

// A back-off lasts its length in elapsed time, whatever is done to the wall clock meanwhile.
TEST_F(QueueTest, BackoffLastsItsLengthWhateverTheWallClockDoes) {
  auto rd = Make(1000);
  sim_->FailNext(1000000);
  for (int i = 0; i < 10; ++i) SendOne(*rd);
  ASSERT_EQ(rd->backoff().length.load(), 30);
  int64_t calls = sim_->CallCount(kUpdateMethod);
  clock_.StepWall(absl::Hours(2));  // forward: the back-off is not over
  SendOne(*rd);
  EXPECT_EQ(sim_->CallCount(kUpdateMethod), calls);
  clock_.StepWall(absl::Hours(-3));  // back an hour before it began: not stretched either
  clock_.Advance(absl::Seconds(31));
  SendOne(*rd);
  EXPECT_EQ(sim_->CallCount(kUpdateMethod), calls + 3);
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

// A pause after an attempt that no server answered ends once a server accepts connections again;
// after an answered failure the pause is kept whole.
TEST(ThreeAttemptsTest, APauseAfterAnUnansweredAttemptEndsWhenTheServerIsBack) {
  struct Case {
    absl::Status failure;
    absl::Duration slept;
    int looks;
  } cases[] = {
      // Pauses of 0 and 29 s drawn; the third look finds the server back.
      {absl::UnavailableError("rpc error: code = DeadlineExceeded"), absl::Seconds(3), 3},
      {absl::UnknownError("rpc error: code = Unauthenticated"), absl::Seconds(29), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.ToString());
    common::ManualClock clock(absl::FromUnixSeconds(1800000000), /*advance_on_sleep=*/true);
    common::FixedRandom random({0, 29});
    common::StopFlag stop;
    std::atomic<int64_t> retries{0};
    int attempts = 0;
    int looks = 0;
    const bool sent = ThreeAttempts(
        [&](int attempt) {
          ++attempts;
          return attempt < 2 ? c.failure : absl::OkStatus();
        },
        retries, clock, random, stop, [](int) {}, [&looks] { return ++looks == 3; });
    EXPECT_TRUE(sent);
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(retries.load(), 2);
    EXPECT_EQ(clock.slept(), c.slept);
    EXPECT_EQ(looks, c.looks);
  }
}

TEST_F(QueueTest, GrayFailsWhileTransferWorks) {
  UseConfig(100, true, "/ns/gray");
  ::nameservice::NameNodeContent closed;
  closed.set_ip("127.0.0.1");
  closed.set_port(1);  // nothing listens there
  names_.SetNameBatch("transfergray", {"/ns/gray/n"}, {closed});
  auto rd = Make(1000);
  size_t before = sim_->TransferRequests().size();
  for (int i = 0; i < 10; ++i) SendOne(*rd);
  EXPECT_EQ(sim_->TransferRequests().size(), before + 10);  // Transfer got every batch
  EXPECT_EQ(rd->backoff().length.load(), 0);
  EXPECT_EQ(rd->gray_backoff().length.load(), 30);
  EXPECT_EQ(rd->gray_backoff().success.load(), 0);
}

}  // namespace
}  // namespace agent::cache
