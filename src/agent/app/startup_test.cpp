// SPDX-License-Identifier: Apache-2.0
#include "agent/app/startup.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "common/testing/temp_dir.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "re2/re2.h"

namespace agent::app {
namespace {

TEST(DefaultConfigPathTest, ParentOfTheProgramDirectory) {
  std::string cwd = std::filesystem::current_path().string();
  std::string parent = std::filesystem::current_path().parent_path().string();
  struct Case {
    std::string argv0;
    std::string want;
  } cases[] = {
      {"/opt/agent/bin/agent", "/opt/agent/etc/cfg.json"},
      {"/opt/agent/bin//agent", "/opt/agent/etc/cfg.json"},
      {"/agent", "/etc/cfg.json"},
      {"agent", cwd + "/etc/cfg.json"},
      {"bin/agent", cwd + "/etc/cfg.json"},
      {"./x/bin/agent", cwd + "/x/etc/cfg.json"},
      {"../bin/agent", parent + "/etc/cfg.json"},
  };
  for (const Case& c : cases) EXPECT_EQ(DefaultConfigPath(c.argv0), c.want) << c.argv0;
}

TEST(StartTimeTextTest, GoTimeForm) {
  setenv("TZ", "UTC", 1);
  tzset();
  absl::Time t = absl::FromUnixSeconds(1765786965);  // 2025-12-15 08:22:45 UTC
  EXPECT_EQ(StartTimeText(t, 0.0123456789), "2025-12-15 08:22:45 +0000 UTC m=+0.012345679");
  EXPECT_EQ(StartTimeText(t + absl::Nanoseconds(120000000), 2),
            "2025-12-15 08:22:45.12 +0000 UTC m=+2.000000000");
  EXPECT_EQ(StartTimeText(t + absl::Nanoseconds(1), 0),
            "2025-12-15 08:22:45.000000001 +0000 UTC m=+0.000000000");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  std::string india = StartTimeText(t, 0);
  setenv("TZ", "UTC", 1);
  tzset();
  if (india != "2025-12-15 08:22:45 +0000 UTC m=+0.000000000") {  // zone data may be absent
    EXPECT_EQ(india, "2025-12-15 13:52:45 +0530 IST m=+0.000000000");
  }
}

TEST(StartMarkTest, AppendsOneLinePerStart) {
  common::testing::TempDir dir;
  ASSERT_TRUE(WriteStartMark(dir.path()).ok());
  ASSERT_TRUE(WriteStartMark(dir.path()).ok());
  std::string text = common::testing::ReadAll(dir.Join("fatal.log"));
  EXPECT_TRUE(RE2::FullMatch(
      text, R"((agent start time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} \S* )"
            R"(m=\+\d+\.\d{9}\n){2})"))
      << text;
  struct stat st;
  ASSERT_EQ(stat(dir.Join("fatal.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0660, 0u);
  EXPECT_FALSE(WriteStartMark(dir.Join("missing/dir")).ok());

  // A link planted as fatal.log is not written through.
  common::testing::TempDir other;
  std::string target = other.WriteFile("target", "keep\n");
  ASSERT_EQ(symlink(target.c_str(), other.Join("fatal.log").c_str()), 0);
  EXPECT_FALSE(WriteStartMark(other.path()).ok());
  EXPECT_EQ(common::testing::ReadAll(target), "keep\n");
}

TEST(SignalNameTest, Names) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGQUIT), "quit");
}

// The stop wait with a time limit: it gives up only once its time has passed, and a wake or a
// stop signal that came before the wait is taken by it, once.
TEST(StopWaitTest, TimesOutOrTakesWhatCameFirst) {
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForStopSignal(absl::Milliseconds(30)), kNoStopYet);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));

  WakeStopWait();
  EXPECT_EQ(WaitForStopSignal(absl::Seconds(60)), 0);
  ASSERT_EQ(raise(SIGTERM), 0);  // caught since the first wait: queued, not fatal
  EXPECT_EQ(WaitForStopSignal(absl::Seconds(60)), SIGTERM);
  EXPECT_EQ(WaitForStopSignal(absl::ZeroDuration()), kNoStopYet);

  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int signo : {SIGINT, SIGTERM, SIGQUIT}) sigaction(signo, &dfl, nullptr);
}

}  // namespace
}  // namespace agent::app
