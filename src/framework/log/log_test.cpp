// SPDX-License-Identifier: Apache-2.0
#include "framework/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log_capture.h"
#include "framework/log/rotate.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "re2/re2.h"

namespace framework::log {
namespace {

using common::testing::Eventually;
using common::testing::ReadAll;
using common::testing::TempDir;
using ::testing::ElementsAre;

// Local noon of 14 December 2026, whatever the machine's zone.
absl::Time LocalTime(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return absl::FromTimeT(mktime(&tm));
}

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { Shutdown(); }

  void Open(const std::string& level, int64_t size_mb = 1) {
    Options options{dir_.Join("log"), "agent", ".log", size_mb, level, &clock_};
    ASSERT_TRUE(OpenLogger(options).ok());
  }
  std::string File(const std::string& date, int index) {
    return dir_.Join(absl::StrCat("log/agent", date, index, ".log"));
  }

  TempDir dir_;
  common::ManualClock clock_{LocalTime(2026, 12, 14, 9, 5, 3) + absl::Microseconds(58211)};
};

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

TEST(JoinTest, PlainOperandsAreSpaceSeparated) {
  EXPECT_EQ(JoinLine("[a]", "b", 3, -2L, 1.5, false, absl::OkStatus()),
            "[a] b 3 -2 1.5 false <nil>\n");
  EXPECT_EQ(JoinWords("x", absl::NotFoundError("gone")), "x gone");
}

// Values inserted into a line cannot forge another line, and carry at most 4 KiB in all with
// their real length told.
TEST(JoinTest, InsertedTextIsEscapedAndCapped) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {JoinLine("[a]", "x\n[ERROR][main] forged"), "[a] x\\n[ERROR][main] forged\n"},
      {JoinLine("[a] done \n"), "[a] done \n\n"},  // a value's own line end stays
      {JoinLine("[a]", "v\n", 1), "[a] v\\n 1\n"},
      {JoinWords("tab\there", std::string("nul\0", 4), "\x7f"), "tab\\there nul\\x00 \\x7f"},
      {FormatLine("[h] %s, %d\n", "b\r\x1b[31m", 5), "[h] b\\r\\x1b[31m, 5\n"},
      {FormatLine("[h] %s|%s\n", std::string(5000, 'a'), std::string_view("bc")),
       "[h] " + std::string(4096, 'a') + "...(5000 bytes)|...(2 bytes)\n"},
      {JoinLine("[h]", std::string(4090, 'a'), "bcdefghij"),
       "[h] " + std::string(4090, 'a') + " bcd...(9 bytes)\n"},
      {FormatLine("%s %s", "\xc3\xa9\xe4\xb8\x80", absl::string_view("ok")),
       "\xc3\xa9\xe4\xb8\x80 ok"},  // UTF-8 as it is
      // C1 controls (CSI, NEL) raw or in UTF-8, and bytes that are not UTF-8, escaped.
      {JoinWords("\x9b"
                 "31m \xc2\x9b"
                 "1m \xc2\x85 \xff \xe4\xb8"),
       "\\x9b31m \\xc2\\x9b1m \\xc2\\x85 \\xff \\xe4\\xb8"},
      // Only one line feed of the last value stays.
      {JoinLine("[a]", "v\n\n\n"), "[a] v\\n\\n\n\n"},
      // A cut falls between characters.
      {JoinLine(std::string(4095, 'a') + "\xc3\xa9"), std::string(4095, 'a') + "...(4097 bytes)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(JoinTest, LoggedLinesCarryNoRawLineFeed) {
  LogCapture capture;
  ASSERT_TRUE(capture.ok());
  ERRORF("[t][Upload] %s, check data failed\n", "id\n[INFO][main] start agent success");
  ERROR("[t]", std::string(1 << 20, 's'));
  std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[ERROR][t][Upload] id\\n[INFO][main] start agent success, check data failed");
  EXPECT_LE(lines[1].size(), 4200u);
  EXPECT_THAT(lines[1], ::testing::EndsWith("...(1048576 bytes)"));
}

TEST(RepeatLimitTest, OneLineAMinuteThatCountsTheOnesLeftOut) {
  LogCapture capture;
  ASSERT_TRUE(capture.ok());
  common::ManualClock clock;
  RepeatLimit limit(absl::Minutes(1), &clock);
  RepeatLimit other(absl::Minutes(1), &clock);
  // At 0, 20, 40, 60 and 80 s.
  for (int i = 0; i < 5; ++i) {
    ERROR_LIMITED(limit, "[t] retry failed:", "refused");
    ERRORF_LIMITED(other, "[t] call %d failed\n", i);
    clock.Advance(absl::Seconds(20));
  }
  clock.Advance(absl::Seconds(20));  // 120 s: a minute after the line at 60 s
  ERROR_LIMITED(limit, "[t] retry failed:", "refused");
  clock.Advance(absl::Minutes(5));  // a quiet kind starts again without a count
  ERROR_LIMITED(limit, "[t] retry failed:", "refused");
  EXPECT_THAT(capture.Lines(),
              ::testing::ElementsAre("[ERROR][t] retry failed: refused", "[ERROR][t] call 0 failed",
                                     "[ERROR][t] retry failed: refused (2 lines like it left out)",
                                     "[ERROR][t] call 3 failed (2 lines like it left out)",
                                     "[ERROR][t] retry failed: refused (1 line like it left out)",
                                     "[ERROR][t] retry failed: refused"));
}

TEST(RepeatLimitTest, OneLimitPerKindAndABoundOnKinds) {
  RepeatLimit& update = RepeatLimitOf("[test][Update]");
  EXPECT_EQ(&update, &RepeatLimitOf("[test][Update]"));
  EXPECT_NE(&update, &RepeatLimitOf("[test][Relay]"));
  // Kinds come from the code, but a bound holds whatever is passed.
  std::set<RepeatLimit*> seen;
  for (int i = 0; i < 200; ++i) seen.insert(&RepeatLimitOf("[test][" + std::to_string(i) + "]"));
  EXPECT_LE(seen.size(), 64u);
  EXPECT_GE(seen.size(), 60u);
}

}  // namespace
}  // namespace framework::log
