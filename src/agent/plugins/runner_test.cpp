// SPDX-License-Identifier: Apache-2.0
#include "agent/plugins/runner.h"

#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "absl/time/clock.h"
#include "common/clock.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::plugins {
namespace {

using ::testing::HasSubstr;

// True when no process of group `pgid` is alive. Zombies do not count: where init does not reap
// orphans, a killed member of the group stays one.
bool GroupGone(pid_t pgid) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string stat = common::testing::ReadAll(e.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After ") ": state, ppid, pgrp.
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(fields >> state >> ppid >> pgrp)) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') return false;
  }
  return true;
}

bool GroupGoneWithin(pid_t pgid, absl::Duration limit) {
  absl::Duration deadline = common::SystemClock().Monotonic() + limit;
  while (!GroupGone(pgid) && common::SystemClock().Monotonic() < deadline)
    absl::SleepFor(absl::Milliseconds(10));
  return GroupGone(pgid);
}

TEST(CmdRunWithTimeoutTest, EndsInTime) {
  struct Case {
    std::string pipeline;
    std::string output;
    std::string error;  // "" for OK
  } cases[] = {
      {"printf 'a\\nb\\n'", "a\nb\n", ""},
      {"echo out; echo err >&2; exit 1", "out\n", "exit status 1"},
      {"echo x | grep y", "", "exit status 1"},  // the last command of the pipeline fails
      {"seq 1 200000 | tail -n 1", "200000\n", ""},
  };
  for (const Case& c : cases) {
    Command cmd;
    StartShell(c.pipeline, &cmd);
    auto [error, timed_out] = CmdRunWithTimeout(cmd, absl::Seconds(10), 7);
    EXPECT_FALSE(timed_out) << c.pipeline;
    EXPECT_EQ(std::string(error.message()), c.error) << c.pipeline;
    EXPECT_EQ(cmd.output, c.output) << c.pipeline;
  }
}

TEST(CmdRunWithTimeoutTest, EnvironmentEntriesReplaceInheritedOnes) {
  setenv("AGENT_RUNNER_TEST_A", "inherited", 1);
  setenv("AGENT_RUNNER_TEST_B", "kept", 1);
  Command cmd;
  cmd.env = {"AGENT_RUNNER_TEST_A=own", "AGENT_RUNNER_TEST_C=added"};
  StartShell("echo $AGENT_RUNNER_TEST_A $AGENT_RUNNER_TEST_B $AGENT_RUNNER_TEST_C", &cmd);
  auto [error, timed_out] = CmdRunWithTimeout(cmd, absl::Seconds(10), 7);
  EXPECT_TRUE(error.ok()) << error;
  EXPECT_EQ(cmd.output, "own kept added\n");
}

TEST(CmdRunWithTimeoutTest, MissingProgramFailsAtOnce) {
  Command cmd;
  cmd.path = "no-such-program-anywhere";
  cmd.args = {cmd.path};
  Start(&cmd);
  absl::Duration start = common::SystemClock().Monotonic();
  auto [error, timed_out] = CmdRunWithTimeout(cmd, absl::Seconds(5), 1);
  EXPECT_FALSE(timed_out);
  EXPECT_FALSE(error.ok());
  EXPECT_THAT(std::string(error.message()), HasSubstr("no-such-program-anywhere"));
  EXPECT_LT(common::SystemClock().Monotonic() - start, absl::Seconds(1));
}

// A ten-second pipeline under a three-second limit: back after about three seconds with the
// time-out flag, and nothing of its process group left running.
TEST(CmdRunWithTimeoutTest, TimeoutKillsTheWholeGroup) {
  common::testing::TempDir dir;
  framework::log::Options log{dir.Join("log"), "r", ".log", 50, "DEBUG", nullptr};
  ASSERT_TRUE(framework::log::OpenLogger(log).ok());
  Command cmd;
  StartShell("echo started; sleep 10 | cat; sleep 10 & sleep 10", &cmd);
  absl::Duration start = common::SystemClock().Monotonic();
  auto [error, timed_out] = CmdRunWithTimeout(cmd, absl::Seconds(3), 42);
  absl::Duration took = common::SystemClock().Monotonic() - start;
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(error.ok()) << error;
  EXPECT_GE(took, absl::Seconds(3));
  EXPECT_LT(took, absl::Seconds(5));
  EXPECT_EQ(cmd.output, "started\n");  // output captured before the kill is kept
  EXPECT_TRUE(GroupGoneWithin(cmd.pid, absl::Seconds(2)));
  framework::log::Shutdown();
  std::string text = common::testing::ReadAllFiles(dir.Join("log"));
  EXPECT_THAT(text, HasSubstr("[WARN][plugins][CmdRunWithTimeout] timeout, process:sh will be "
                              "killed,jobid:42"));
}

// The shell leaves at once, but a job it put in the background still holds the output pipe: the
// command is not over, so at the deadline the group is killed and the time-out reported.
TEST(CmdRunWithTimeoutTest, ABackgroundJobHoldingTheOutputIsKilledAtTheDeadline) {
  Command cmd;
  StartShell("echo hi; sleep 10 &", &cmd);
  absl::Duration start = common::SystemClock().Monotonic();
  auto [error, timed_out] = CmdRunWithTimeout(cmd, absl::Seconds(1), 3);
  absl::Duration took = common::SystemClock().Monotonic() - start;
  EXPECT_TRUE(timed_out);
  EXPECT_GE(took, absl::Seconds(1));
  EXPECT_LT(took, absl::Seconds(3));
  EXPECT_EQ(cmd.output, "hi\n");
  EXPECT_TRUE(GroupGoneWithin(cmd.pid, absl::Seconds(2)));
}

TEST(RunShellTest, LogsFailuresWithThePrefix) {
  common::testing::TempDir dir;
  framework::log::Options log{dir.Join("log"), "r", ".log", 50, "DEBUG", nullptr};
  ASSERT_TRUE(framework::log::OpenLogger(log).ok());
  ShellResult ok = RunShell("echo hi", absl::Seconds(5), "[sys][Test]");
  EXPECT_TRUE(ok.error.ok());
  EXPECT_EQ(ok.output, "hi\n");
  ShellResult bad = RunShell("exit 3", absl::Seconds(5), "[sys][Test]");
  EXPECT_EQ(bad.error.message(), "exit status 3");
  ShellResult slow = RunShell("echo 0; sleep 5", absl::Milliseconds(200), "[sys][Test]");
  EXPECT_TRUE(slow.timed_out);
  // Printed before the kill, but not a reading: the caller sees an error.
  EXPECT_FALSE(slow.error.ok());
  EXPECT_EQ(slow.output, "0\n");
  framework::log::Shutdown();
  std::string text = common::testing::ReadAllFiles(dir.Join("log"));
  EXPECT_THAT(text, HasSubstr("[ERROR][sys][Test] exec cmd:exit 3 failed, error:exit status 3\n"));
  EXPECT_THAT(text, HasSubstr("[ERROR][sys][Test] exec cmd:echo 0; sleep 5 timeout, killed\n"));
}

}  // namespace
}  // namespace agent::plugins
