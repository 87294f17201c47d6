// The kernel-log watcher: line parsing (day paddings, uptime stamps, facilities, the New Year),
// keyword matching, the record file, the file follower and the whole watcher on a temporary log.
#include "agent/toolkits/sys/klog.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/klog.h"
#include "common/clock.h"
#include "common/testing/temp_dir.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "re2/re2.h"

namespace agent::toolkits::sys {
namespace {

using ::testing::ElementsAre;

const absl::TimeZone kUtc = absl::UTCTimeZone();
// 2026-06-15 12:00:00 UTC.
const absl::Time kNow = absl::FromCivil(absl::CivilSecond(2026, 6, 15, 12, 0, 0), kUtc);

int64_t At(int y, int mo, int d, int h, int mi, int s) {
  return absl::ToUnixSeconds(absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), kUtc));
}

TEST(KlogLineTest, Parsing) {
  struct Case {
    std::string line;
    bool usable;
    int64_t time;
    std::string message;
  };
  const Case cases[] = {
      {"Jun  3 10:01:02 host1 kernel: [12345.678901] Out of memory: Killed process 42", true,
       At(2026, 6, 3, 10, 1, 2), "Out of memory: Killed process 42"},
      {"Jun 13 10:01:02 host1 kernel: Out of  memory", true, At(2026, 6, 13, 10, 1, 2),
       "Out of  memory"},
      {"Jun 13 10:01:02 host1 kernel: [1.5]", true, At(2026, 6, 13, 10, 1, 2), ""},
      {"Jun 13 10:01:02 host1 sshd[123]: Accepted key", false, 0, ""},
      {"Jun 13 10:01:02 host1 kernel-foo: text", false, 0, ""},
      {"Jun 13 10:01:02 host1 kernel:", false, 0, ""},  // five fields
      {"Foo 13 10:01:02 host1 kernel: text", false, 0, ""},
      {"Jun 13 25:01:02 host1 kernel: text", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    std::optional<klogInfo> got = analysisKlogString(k.line, kNow, kUtc);
    ASSERT_EQ(got.has_value(), k.usable);
    if (!got) continue;
    EXPECT_EQ(got->timeStamp, k.time);
    EXPECT_EQ(got->facility, "kernel");
    EXPECT_EQ(got->message, k.message);
  }
}

TEST(KlogLineTest, LastYearsLinesReadInJanuary) {
  const absl::Time jan1 = absl::FromCivil(absl::CivilSecond(2027, 1, 1, 0, 5, 0), kUtc);
  absl::StatusOr<absl::Time> t = formatTime("Dec", "31", "23:59:59", jan1, kUtc);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(absl::ToUnixSeconds(*t), At(2026, 12, 31, 23, 59, 59));
  t = formatTime("Jan", " 1", "00:04:00", jan1, kUtc);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(absl::ToUnixSeconds(*t), At(2027, 1, 1, 0, 4, 0));
}

config::KlogConfs Rules(std::vector<std::pair<std::string, std::string>> rules) {
  config::KlogConfs out;
  for (auto& [name, shortname] : rules) {
    out.push_back({0, name, "", shortname, std::make_shared<const re2::RE2>(name)});
  }
  return out;
}

TEST(KlogMatchTest, FirstMatchingRule) {
  config::KlogConfs rules =
      Rules({{"Out of memory", "oom"}, {"I/O error.*sd[a-z]", "io"}, {"memory", "mem"}});
  EXPECT_EQ(errorKeywordMatch("Out of memory: Killed", rules), "Out of memory");
  EXPECT_EQ(errorKeywordMatch("blk: I/O error, dev sdb", rules), "I/O error.*sd[a-z]");
  EXPECT_EQ(errorKeywordMatch("low memory", rules), "memory");
  EXPECT_EQ(errorKeywordMatch("all fine", rules), std::nullopt);
  EXPECT_EQ(errorKeywordMatch("Out of memory", {}), std::nullopt);
}

TEST(RecordFileTest, WrittenWholeAndReadBack) {
  common::testing::TempDir dir;
  const std::string path = RecordPath(dir.path());
  EXPECT_FALSE(ReadRecordTime(path).ok());
  ASSERT_TRUE(WriteRecordTime(path, 1781000000).ok());
  EXPECT_EQ(*ReadRecordTime(path), 1781000000);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  dir.WriteFile("kernel.record", "12x");
  EXPECT_FALSE(ReadRecordTime(path).ok());
  EXPECT_EQ(RecordPath(""), "kernel.record");
}

// Lines the follower gave so far.
struct Lines {
  std::vector<std::string> got;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view l) { got.emplace_back(l); };
  }
};

void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text;
}

TEST(FileFollowerTest, PartialLinesRotationTruncationAndALateFile) {
  common::testing::TempDir dir;
  const std::string path = dir.Join("messages");
  FileFollower f(path);
  ASSERT_TRUE(f.Start());
  Lines lines;
  f.ReadAvailable(lines.sink());  // no file yet
  EXPECT_TRUE(lines.got.empty());
  Append(path, "one\ntw");
  f.ReadAvailable(lines.sink());
  EXPECT_THAT(lines.got, ElementsAre("one"));  // "tw" held
  Append(path, "o\nthree\nrest of old");
  // Rotation: the old file is read to its end (its unfinished last line too), then the new one.
  std::filesystem::rename(path, path + ".1");
  Append(path, "new one\n");
  f.ReadAvailable(lines.sink());
  EXPECT_THAT(lines.got, ElementsAre("one", "two", "three", "rest of old", "new one"));
  // Truncation in place: read again from the start.
  std::ofstream(path, std::ios::trunc) << "after\n";
  f.ReadAvailable(lines.sink());
  EXPECT_EQ(lines.got.back(), "after");
  // A line longer than 64 KiB: its first 64 KiB only.
  Append(path, std::string(70000, 'x') + "\nnext\n");
  f.ReadAvailable(lines.sink());
  ASSERT_GE(lines.got.size(), 2u);
  EXPECT_EQ(lines.got[lines.got.size() - 2].size(), 65536u);
  EXPECT_EQ(lines.got.back(), "next");
}

TEST(CollectKernelLogTest, MatchesCountedOnceAcrossRotationAndRestart) {
  common::testing::TempDir dir;
  const std::string log = dir.Join("messages");
  Append(log,
         "Jun 15 10:00:00 h kernel: [1.0] Out of memory: a\n"
         "Jun 15 10:00:01 h sshd[1]: Out of memory in a daemon\n"
         "Jun 15 10:00:02 h kernel: Out of memory: b\n");
  config::PublishKlogConfs(
      std::make_shared<config::KlogConfs>(Rules({{"Out of memory", "oom"}, {"segfault", "segv"}})));
  config::SetKlogConfInited(true);
  (void)KernelLogCollector().Take();
  common::StopFlag stop;
  CollectKernelLogOptions options;
  options.path = log;
  options.stop = &stop;
  std::thread watcher([&] { CollectKernelLog(dir.path(), options); });
  auto wait_for = [](int64_t n) {
    std::map<std::string, int64_t> total;
    for (int i = 0; i < 1000 && total["Out of memory"] < n; ++i) {
      for (auto& [k, v] : KernelLogCollector().Take()) total[k] += v;
      if (total["Out of memory"] < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return total;
  };
  EXPECT_EQ(wait_for(2)["Out of memory"], 2);
  std::filesystem::rename(log, log + ".1");
  Append(log, "Jun 15 10:00:03 h kernel: Out of memory: c\n");
  EXPECT_EQ(wait_for(1)["Out of memory"], 1);
  stop.Raise();
  watcher.join();
  EXPECT_EQ(*ReadRecordTime(RecordPath(dir.path())) % 60, 3);

  // A restart reads the same file again: nothing of it alarms again.
  common::StopFlag stop2;
  options.stop = &stop2;
  std::thread again([&] { CollectKernelLog(dir.path(), options); });
  Append(log, "Jun 15 10:00:09 h kernel: Out of memory: d\n");
  EXPECT_EQ(wait_for(1)["Out of memory"], 1);
  stop2.Raise();
  again.join();
  EXPECT_TRUE(KernelLogCollector().Take().empty());
}

// Before the first usable rules and while the log file cannot be followed (its directory is
// missing) the watcher waits, 3 s at a time, and goes on once both are there.
TEST(CollectKernelLogTest, WaitsForRulesAndForTheLogDirectory) {
  common::testing::TempDir dir;
  const std::string log = dir.Join("var/messages");
  config::SetKlogConfInited(false);
  config::PublishKlogConfs(std::make_shared<config::KlogConfs>(Rules({{"Out of memory", "oom"}})));
  (void)KernelLogCollector().Take();
  common::ManualClock clock(kNow);
  common::StopFlag stop;
  CollectKernelLogOptions options;
  options.path = log;
  options.stop = &stop;
  options.clock = &clock;
  std::thread watcher([&] { CollectKernelLog(dir.path(), options); });
  auto slept = [&](absl::Duration want) {
    for (int i = 0; i < 1000 && clock.slept() < want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return clock.slept();
  };
  ASSERT_EQ(slept(absl::Seconds(3)), absl::Seconds(3));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(absl::Seconds(3));
  ASSERT_EQ(slept(absl::Seconds(6)), absl::Seconds(6));  // still no rules: another pause
  config::SetKlogConfInited(true);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(absl::Seconds(3));
  ASSERT_EQ(slept(absl::Seconds(9)), absl::Seconds(9));  // rules now, but no directory yet
  std::filesystem::create_directory(dir.Join("var"));
  Append(log, "Jun 15 10:00:00 h kernel: Out of memory: a\n");
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(absl::Seconds(3));
  int64_t seen = 0;
  for (int i = 0; i < 1000 && seen == 0; ++i) {
    seen = KernelLogCollector().Take()["Out of memory"];
    if (seen == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(seen, 1);
  stop.Raise();
  watcher.join();
  EXPECT_EQ(clock.slept(), absl::Seconds(9));
}

}  // namespace
}  // namespace agent::toolkits::sys
