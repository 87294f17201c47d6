// SPDX-License-Identifier: Apache-2.0
// The send queue's back-off after sends that failed: its lengths, its end, its measure in
// elapsed time, the pauses between a send's three attempts, and the gray deployment's own.
#include <atomic>
#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "agent/cache/env.h"
#include "agent/cache/queue.h"
#include "agent/cache/queue_test_support.h"
#include "common/clock.h"
#include "common/random.h"
#include "framework/nameservice/name_container.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tools/upstream-sim/upstream_sim.h"

namespace agent::cache {
namespace {

using upstream_sim::kUpdateMethod;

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
