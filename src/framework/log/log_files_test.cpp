// SPDX-License-Identifier: Apache-2.0
// The logger's files: the size check and the next index, the date of the day, the modes of the
// log directory and links under file names, a restart that goes on with the newest index, and
// lines that each land once while the file rotates and the logger is reopened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "common/clock.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log.h"
#include "framework/log/log_test_support.h"
#include "framework/log/rotate.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "re2/re2.h"

namespace framework::log {
namespace {

using common::testing::ReadAll;
using common::testing::TempDir;

TEST_F(LogTest, SizeIsCheckedEveryHundredthLine) {
  Open("DEBUG", 1);
  // 99 lines of 11,000 bytes pass 1 MiB; only the hundredth line moves to the next index. (Lines
  // this long are written straight: the log operations cap what callers insert at 4 KiB.)
  std::string big(11000, 'x');
  for (int i = 1; i <= 150; ++i) {
    internal::Write(Level::kInfo, absl::StrCat("[t] ", i, " ", big, "\n"));
  }
  Shutdown();
  std::string first = ReadAll(File("20261214", 0));
  std::string second = ReadAll(File("20261214", 1));
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 99);
  EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 51);
  EXPECT_THAT(second, ::testing::HasSubstr("[INFO][t] 100 x"));
}

TEST_F(LogTest, AFileExactlyAtTheLimitMovesOnAtTheHundredthLine) {
  // Index 0 already holds some bytes; 99 lines of a fixed length bring it to exactly 1 MiB.
  auto line = [](int i) { return absl::StrFormat("[t] %03d %s\n", i, std::string(10000, 'y')); };
  const size_t line_len = 29 + 6 + line(1).size();  // header, "[INFO]", message with newline
  const size_t existing = 1048576 - 99 * line_len;
  dir_.WriteFile("log/agent202612140.log", std::string(existing - 1, 'o') + "\n");
  Open("DEBUG", 1);
  for (int i = 1; i <= 101; ++i) internal::Write(Level::kInfo, line(i));
  Shutdown();
  struct stat st;
  ASSERT_EQ(::stat(File("20261214", 0).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1048576);
  std::string second = ReadAll(File("20261214", 1));
  EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 2);
  EXPECT_THAT(second, ::testing::StartsWith("[2026-12-14 09:05:03.058211] [INFO][t] 100 y"));
}

// Modes of the log directory and links planted under log file names.
TEST(LogDirectoryTest, ExistingModeKeptNewOneFollowsTheUmaskLinksNotFollowed) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Join("kept").c_str(), 0750), 0);
  ASSERT_EQ(chmod(dir.Join("kept").c_str(), 0750), 0);
  mode_t old_mask = umask(022);
  Options kept{dir.Join("kept"), "agent", ".log", 1, "DEBUG", nullptr};
  Options fresh{dir.Join("new/sub"), "agent", ".log", 1, "DEBUG", nullptr};
  ASSERT_TRUE(OpenLogger(kept).ok());
  ASSERT_TRUE(OpenLogger(fresh).ok());
  Shutdown();
  umask(old_mask);
  struct Case {
    std::string path;
    mode_t want;
  } cases[] = {{dir.Join("kept"), 0750}, {dir.Join("new"), 0755}, {dir.Join("new/sub"), 0755}};
  for (const Case& c : cases) {
    struct stat st;
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 07777, c.want) << c.path;
  }

  // Today's file name is a link to another file: the logger refuses it rather than writing
  // through it, and the target is left untouched.
  std::string target = dir.WriteFile("target", "system file\n");
  std::string logdir = dir.Join("linked");
  ASSERT_EQ(mkdir(logdir.c_str(), 0700), 0);
  common::ManualClock clock;
  std::string name = LogFileName(logdir, "agent", ".log", clock.Now(), 0);
  ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
  Options linked{logdir, "agent", ".log", 1, "DEBUG", &clock};
  EXPECT_FALSE(OpenLogger(linked).ok());
  EXPECT_EQ(ReadAll(target), "system file\n");
}

TEST_F(LogTest, RemovedFileIsRecreatedAndMidnightStartsANewDate) {
  Open("DEBUG");
  INFO("[t] one");
  // Wait for the writer, then remove the file behind its back.
  for (int i = 0; i < 200 && ReadAll(File("20261214", 0)).empty(); ++i) usleep(5000);
  ASSERT_EQ(unlink(File("20261214", 0).c_str()), 0);
  INFO("[t] two");
  for (int i = 0; i < 200 && ReadAll(File("20261214", 0)).empty(); ++i) usleep(5000);
  clock_.Advance(absl::Hours(15));  // past local midnight
  INFO("[t] three");
  Shutdown();
  EXPECT_THAT(ReadAll(File("20261214", 0)), ::testing::EndsWith("[INFO][t] two\n"));
  EXPECT_THAT(ReadAll(File("20261215", 0)), ::testing::EndsWith("[INFO][t] three\n"));
}

TEST_F(LogTest, RestartContinuesWithTheNewestIndex) {
  TempDir& d = dir_;
  d.WriteFile("log/agent202612142.log", "old\n");
  d.WriteFile("log/agent202612143.log", "newest\n");
  d.WriteFile("log/agent202612131.log", "yesterday\n");
  // Make index 3 the newest by modification time even though 2 was written first.
  struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  utimensat(AT_FDCWD, File("20261213", 1).c_str(), times, 0);
  struct timespec older[2] = {{1000, 0}, {1000, 0}};
  utimensat(AT_FDCWD, File("20261214", 2).c_str(), older, 0);
  Open("DEBUG");
  EXPECT_EQ(CurrentFile(), File("20261214", 3));
  Shutdown();

  // Over the limit: the next index.
  std::filesystem::resize_file(File("20261214", 3), 1048577);
  Open("DEBUG");
  EXPECT_EQ(CurrentFile(), File("20261214", 4));
  Shutdown();

  // A new day starts at 0.
  clock_.Advance(absl::Hours(48));
  Open("DEBUG");
  EXPECT_EQ(CurrentFile(), File("20261216", 0));
}

TEST(ParseIndexTest, Cases) {
  struct Case {
    std::string name;
    int want;  // -1: error
  } cases[] = {
      {"log/agent202612143.log", 3},    {"log/agent2026121412.log", 12},
      {"other/agent202612143.log", -1},  // not under the directory
      {"log/agent2026121.log", -1},      // no eight-digit date
      {"log/agent20261214x.log", -1},    // index is not a number
  };
  for (const Case& c : cases) {
    absl::StatusOr<int> got = ParseIndex("log", "agent", ".log", c.name);
    if (c.want < 0) {
      EXPECT_FALSE(got.ok()) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << got.status();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  EXPECT_EQ(ParseIndex("log", "agent", ".log", "x/agent").status().message(),
            "invalid log filename");
}

// Four threads log while the file rotates by size and the logger is reopened: every line must
// land in exactly one file, exactly once.
TEST(LogConcurrencyTest, EveryLineLandsOnce) {
  TempDir dir;
  Options options{dir.Join("log"), "agent", ".log", 1, "DEBUG", nullptr};
  ASSERT_TRUE(OpenLogger(options).ok());
  constexpr int kThreads = 4;
  constexpr int kLines = 6000;
  std::string pad(400, 'p');  // 24,000 lines of ~450 bytes: about ten rotations
  std::atomic<int> progress{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        INFOF("[t] id=%d-%d %s", t, i, pad);
        progress.fetch_add(1);
      }
    });
  }
  while (progress.load() < kThreads * kLines / 2) std::this_thread::yield();
  ASSERT_TRUE(OpenLogger(options).ok());  // reopen in the middle
  for (auto& th : threads) th.join();
  Shutdown();

  // Every line is written once, or counted in a line about dropped ones (a queue the writer
  // could not keep up with).
  std::map<std::string, int> seen;
  int dropped = 0;
  int files = 0;
  RE2 id_re("id=(\\d+-\\d+) ");
  RE2 dropped_re("\\[WARN\\]\\[log\\] (\\d+) lines dropped: the log queue was full$");
  for (const std::string& name : dir.List("log")) {
    ++files;
    std::string text = ReadAll(dir.Join("log/" + name));
    for (absl::string_view line : absl::StrSplit(text, '\n', absl::SkipEmpty())) {
      std::string id;
      int n = 0;
      if (RE2::PartialMatch(std::string(line), dropped_re, &n)) {
        dropped += n;
        continue;
      }
      ASSERT_TRUE(RE2::PartialMatch(std::string(line), id_re, &id)) << line;
      ++seen[id];
    }
  }
  // Lines of 440 to 460 bytes; a file moves on at the first hundredth line past 1 MiB: the
  // rotations follow what was written.
  EXPECT_GE(files, static_cast<int>(seen.size() * 440 / (1048576 + 100 * 460)));
  EXPECT_GE(seen.size(), kQueueCapacity);
  ASSERT_EQ(seen.size() + dropped, size_t{kThreads * kLines});
  for (const auto& [id, n] : seen) ASSERT_EQ(n, 1) << id;
}

}  // namespace
}  // namespace framework::log
