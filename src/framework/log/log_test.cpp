// SPDX-License-Identifier: Apache-2.0
// The logger's lines and its writer: level names and the filter, the line's format, the thread
// that writes, and a disk that is held, fills up or never answers.
#include "framework/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log_test_support.h"
#include "framework/log/rotate.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace framework::log {
namespace {

using common::testing::Eventually;
using common::testing::ReadAll;

TEST(LevelTest, Names) {
  struct Case {
    const char* name;
    Level want;
  } cases[] = {{"DEBUG", Level::kDebug}, {"debug", Level::kDebug}, {"INFO", Level::kInfo},
               {"info", Level::kInfo},   {"WARN", Level::kWarn},   {"warn", Level::kWarn},
               {"ERROR", Level::kError}, {"error", Level::kError}, {"Debug", Level::kInfo},
               {"Warn", Level::kInfo},   {"", Level::kInfo},       {"trace", Level::kInfo}};
  for (const Case& c : cases) EXPECT_EQ(ParseLevel(c.name), c.want) << c.name;
}

TEST_F(LogTest, LineFormatAndLevelFilter) {
  Open("warn");
  DEBUG("[t] debug");
  INFO("[t] info");
  WARN("[t]", "warn", 7, true);
  ERRORF("[t][f] count:%d name:%s\n", 3, "x");
  ERROR("");
  Shutdown();
  EXPECT_EQ(ReadAll(File("20261214", 0)),
            "[2026-12-14 09:05:03.058211] [WARN][t] warn 7 true\n"
            "[2026-12-14 09:05:03.058211] [ERROR][t][f] count:3 name:x\n"
            "[2026-12-14 09:05:03.058211] [ERROR]\n");

  // Mixed case is not a level name: INFO and above are written.
  Open("Warn");
  DEBUG("[t] dropped");
  INFO("[t] kept");
  Shutdown();
  EXPECT_THAT(ReadAll(File("20261214", 0)), ::testing::EndsWith("[INFO][t] kept\n"));
}

// The logger has no thread of its own: a caller with no other caller writing writes its line
// before it returns.
// The fraction of the second is always six digits, so that lines sort by their text in the order
// they were written ("33.004825" before "33.177750").
TEST_F(LogTest, TheFractionIsSixDigitsOfMicroseconds) {
  Open("INFO");
  const absl::Time second = LocalTime(2026, 12, 14, 9, 5, 4);
  const std::pair<int64_t, const char*> cases[] = {{0, "04.000000]"},
                                                   {7, "04.000007]"},
                                                   {4825, "04.004825]"},
                                                   {177750, "04.177750]"},
                                                   {999999, "04.999999]"}};
  for (const auto& [us, want] : cases) {
    clock_.Advance(second + absl::Microseconds(us) - clock_.Now());
    INFOF("[t] at %d", us);
  }
  Shutdown();
  std::vector<std::string> lines =
      absl::StrSplit(ReadAll(File("20261214", 0)), '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i],
                ::testing::StartsWith(std::string("[2026-12-14 09:05:") + cases[i].second));
  }
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
}

TEST_F(LogTest, LinesAreWrittenByTheLoggersOwnThread) {
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  const auto before = threads();
  std::mutex mu;
  std::set<std::thread::id> writers;
  Options options{dir_.Join("log"),
                  "agent",
                  ".log",
                  1,
                  "info",
                  &clock_,
                  [&](int fd, const char* data, size_t size) {
                    {
                      std::lock_guard<std::mutex> lock(mu);
                      writers.insert(std::this_thread::get_id());
                    }
                    return ::write(fd, data, size);
                  }};
  ASSERT_TRUE(OpenLogger(options).ok());
  EXPECT_EQ(threads(), before + 1);
  INFO("[t] one");
  ERROR("[t] two");
  ASSERT_TRUE(Eventually([&] {
    return ReadAll(File("20261214", 0)) ==
           "[2026-12-14 09:05:03.058211] [INFO][t] one\n[2026-12-14 09:05:03.058211] [ERROR][t] "
           "two\n";
  }));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(writers.size(), 1u);
  EXPECT_EQ(writers.count(std::this_thread::get_id()), 0u);
}

// A writer that cannot write until told to (a hung log disk).
class HeldWriter {
 public:
  WriteFn fn() {
    return [this](int fd, const char* data, size_t size) {
      std::unique_lock<std::mutex> lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      return ::write(fd, data, size);
    };
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return entered_ > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
};

// With the disk held, callers neither write nor wait: what the queue cannot hold is dropped,
// counted, and the count is logged once the writer can go on.
TEST_F(LogTest, AHeldDiskHoldsNoCallerAndTheDropsAreCounted) {
  HeldWriter held;
  Options options{dir_.Join("log"), "agent", ".log", 50, "DEBUG", &clock_, held.fn()};
  ASSERT_TRUE(OpenLogger(options).ok());
  INFO("[t] first");
  held.WaitEntered();
  constexpr int kLines = 3000;
  for (int i = 0; i < kLines; ++i) INFOF("[t] line %d", i);
  const uint64_t dropped = DroppedLines();
  EXPECT_EQ(dropped, kLines - kQueueCapacity);
  held.Release();
  Shutdown();
  const std::string text = ReadAll(File("20261214", 0));
  const std::vector<std::string> lines = absl::StrSplit(text, '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), 1 + kQueueCapacity + 1);
  EXPECT_THAT(lines[0], ::testing::EndsWith("[INFO][t] first"));
  EXPECT_THAT(lines[kQueueCapacity],
              ::testing::EndsWith(absl::StrCat("[INFO][t] line ", kQueueCapacity - 1)));
  EXPECT_THAT(lines.back(),
              ::testing::EndsWith(
                  absl::StrCat("[WARN][log] ", dropped, " lines dropped: the log queue was full")));
}

// Lines other callers queue while the writer is busy with a batch are written as soon as that
// write returns, without a further line or a close to prompt the writer, each once, after the
// batch and in the order they were queued.
TEST_F(LogTest, LinesQueuedDuringAWriteAreWrittenWithoutAnotherCaller) {
  HeldWriter held;
  Options options{dir_.Join("log"), "agent", ".log", 50, "DEBUG", &clock_, held.fn()};
  ASSERT_TRUE(OpenLogger(options).ok());
  INFO("[t] first");
  held.WaitEntered();  // the writer holds the first batch in its write
  constexpr int kCallers = 3;
  constexpr int kLines = 4;
  std::vector<std::thread> callers;
  callers.reserve(kCallers);
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([c] {
      for (int i = 0; i < kLines; ++i) INFOF("[t] caller %d line %d", c, i);
    });
  }
  for (std::thread& t : callers) t.join();
  held.Release();
  const std::string file = File("20261214", 0);
  auto lines = [&file] {
    std::vector<std::string> out = absl::StrSplit(ReadAll(file), '\n', absl::SkipEmpty());
    return out;
  };
  constexpr size_t kAll = 1 + kCallers * kLines;
  EXPECT_TRUE(Eventually([&] { return lines().size() == kAll; })) << ReadAll(file);
  Shutdown();
  const std::vector<std::string> written = lines();
  ASSERT_EQ(written.size(), kAll) << ReadAll(file);
  EXPECT_THAT(written[0], ::testing::EndsWith("[INFO][t] first"));
  // Each caller's lines once, in its order.
  for (int c = 0; c < kCallers; ++c) {
    std::vector<std::string> of_caller;
    const std::string tag = absl::StrCat("[INFO][t] caller ", c, " line ");
    for (const std::string& l : written) {
      if (l.find(tag) != std::string::npos) of_caller.push_back(l.substr(l.find(tag)));
    }
    std::vector<std::string> want;
    want.reserve(kLines);
    for (int i = 0; i < kLines; ++i) want.push_back(absl::StrCat(tag, i));
    EXPECT_EQ(of_caller, want);
  }
}

// A disk that fills in the middle of a line: the fragment is cut back, and once there is room
// again the next line starts on a line of its own.
TEST_F(LogTest, AWriteCutShortLeavesOnlyWholeLines) {
  std::atomic<int> calls{0};
  Options options{dir_.Join("log"),
                  "agent",
                  ".log",
                  50,
                  "DEBUG",
                  &clock_,
                  [&calls](int fd, const char* data, size_t size) -> ssize_t {
                    switch (calls.fetch_add(1)) {
                      case 0:  // room for a line and a half
                        return ::write(fd, data, std::min<size_t>(size, 60));
                      case 1:
                        errno = ENOSPC;
                        return -1;
                      default:
                        return ::write(fd, data, size);
                    }
                  }};
  ASSERT_TRUE(OpenLogger(options).ok());
  std::string batch;
  for (int i = 0; i < 2; ++i) absl::StrAppend(&batch, "[t] first batch line ", i, "\n");
  // One call, two lines: the writer gets them as one piece.
  internal::Write(Level::kInfo, batch);
  ASSERT_TRUE(Eventually([&] { return calls.load() >= 2; }));
  INFO("[t] after");
  Shutdown();
  EXPECT_EQ(ReadAll(File("20261214", 0)),
            "[2026-12-14 09:05:03.058211] [INFO][t] first batch line 0\n"
            "[2026-12-14 09:05:03.058211] [INFO][t] after\n");
}

// The way out of the process does not wait for a disk that never answers, and a reopen frees
// the logger it replaced as soon as its writer is done.
TEST_F(LogTest, AShutdownIsBoundedAndReplacedLoggersAreFreed) {
  HeldWriter held;
  Options options{dir_.Join("log"), "agent", ".log", 50, "DEBUG", &clock_, held.fn()};
  ASSERT_TRUE(OpenLogger(options).ok());
  INFO("[t] held");
  held.WaitEntered();
  Shutdown();  // returns after kCloseWait although the writer is still held
  EXPECT_EQ(RotateLogger::live(), 1);
  held.Release();
  ASSERT_TRUE(Eventually([] { return RotateLogger::live() == 0; }));
  EXPECT_THAT(ReadAll(File("20261214", 0)), ::testing::EndsWith("[INFO][t] held\n"));

  for (int i = 0; i < 50; ++i) Open("info");
  EXPECT_EQ(RotateLogger::live(), 1);
}

}  // namespace
}  // namespace framework::log
