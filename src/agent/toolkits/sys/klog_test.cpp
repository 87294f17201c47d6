// SPDX-License-Identifier: Apache-2.0
// The kernel-log watcher: line parsing (day paddings, uptime stamps, facilities, the New Year),
// keyword matching, the record file, the file follower and the whole watcher on a temporary log.
#include "agent/toolkits/sys/klog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/klog.h"
#include "common/clock.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log_capture.h"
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
  constexpr LineForm kKernel = LineForm::kKernel;
  constexpr LineForm kOther = LineForm::kOther;
  constexpr LineForm kUnknown = LineForm::kUnknown;
  struct Case {
    std::string line;
    LineForm form;
    int64_t time;
    std::string message;
  };
  const Case cases[] = {
      {"Jun  3 10:01:02 host1 kernel: [12345.678901] Out of memory: Killed process 42", kKernel,
       At(2026, 6, 3, 10, 1, 2), "Out of memory: Killed process 42"},
      {"Jun 13 10:01:02 host1 kernel: Out of  memory", kKernel, At(2026, 6, 13, 10, 1, 2),
       "Out of  memory"},
      {"Jun 13 10:01:02 host1 kernel: [1.5]", kKernel, At(2026, 6, 13, 10, 1, 2), ""},
      {"Jun 13 10:01:02 host1 sshd[123]: Accepted key", kOther, 0, ""},
      {"Jun 13 10:01:02 host1 kernel-foo: text", kOther, 0, ""},
      {"Jun 13 10:01:02 host1 kernel:", kOther, 0, ""},  // five fields
      {"Foo 13 10:01:02 host1 kernel: text", kUnknown, 0, ""},
      {"Jun 13 25:01:02 host1 kernel: text", kUnknown, 0, ""},
      {"", kUnknown, 0, ""},
      // RFC 3339, as rsyslog writes by default: the line's own offset, fractions dropped.
      {"2026-06-13T10:01:02.803634+00:00 host1 kernel: [12345.678901] Out of memory: Killed 42",
       kKernel, At(2026, 6, 13, 10, 1, 2), "Out of memory: Killed 42"},
      {"2026-06-13T10:01:02+02:00 host1 kernel: Out of  memory", kKernel, At(2026, 6, 13, 8, 1, 2),
       "Out of  memory"},
      {"2026-06-13T10:01:02Z host1 kernel: a", kKernel, At(2026, 6, 13, 10, 1, 2), "a"},
      {"2026-06-13T10:01:02+00:00 host1 sshd[9]: Out of memory", kOther, 0, ""},
      {"2026-06-13T10:01:02+00:00 host1 kernel:", kOther, 0, ""},
      {"2026-13-13T10:01:02+00:00 host1 kernel: text", kUnknown, 0, ""},
      {"2026-06-13T10:01:02 host1 kernel: text", kUnknown, 0, ""},  // no offset
      {"2026-06-13 10:01:02+00:00 host1 kernel: text", kUnknown, 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    LineForm form = LineForm::kKernel;
    std::optional<klogInfo> got = analysisKlogString(k.line, kNow, kUtc, &form);
    EXPECT_EQ(form, k.form);
    ASSERT_EQ(got.has_value(), k.form == kKernel);
    if (!got) continue;
    EXPECT_EQ(got->timeStamp, k.time);
    EXPECT_EQ(got->facility, "kernel");
    EXPECT_EQ(got->message, k.message);
  }
}

TEST(KlogLineTest, KmsgRecords) {
  const absl::Time boot = absl::FromUnixSeconds(1781000000);
  struct Case {
    std::string record;
    bool ok;
    uint64_t seq;
    bool kernel;
    int64_t time;
    std::string message;
  };
  const Case cases[] = {
      {"3,812,5000000,-;Out of memory: Killed process 42", true, 812, true, 1781000005,
       "Out of memory: Killed process 42"},
      {"6,813,5999999,c,more;usb 1-1: new device", true, 813, true, 1781000005,
       "usb 1-1: new device"},
      {"14,814,6000000,-;a program wrote this", true, 814, false, 0, ""},  // facility user
      {"3,815,-1,-;x", false, 0, false, 0, ""},
      {"3,816,5000000;x", false, 0, false, 0, ""},  // no flags
      {"3,x,5000000,-;x", false, 0, false, 0, ""},
      {"Out of memory", false, 0, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    uint64_t seq = 0;
    std::optional<klogInfo> info;
    ASSERT_EQ(ParseKmsgRecord(c.record, boot, &seq, &info), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(seq, c.seq);
    ASSERT_EQ(info.has_value(), c.kernel);
    if (!info) continue;
    EXPECT_EQ(info->timeStamp, c.time);
    EXPECT_EQ(info->message, c.message);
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
    config::KlogConf& rule = out.emplace_back();
    rule.Name = name;
    rule.ShortName = shortname;
    rule.Pattern = config::CompileKlogPattern(name, &rule.PatternError);
  }
  return out;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A log in no form the parser knows is told once per stretch, with an escaped example; old lines
// skipped at start are told as one count, not a line each.
TEST(KlogLineTest, WhatIsNotReadIsToldInSummary) {
  framework::log::LogCapture capture;
  ASSERT_TRUE(capture.ok());
  common::testing::TempDir dir;
  config::KlogRules rules;
  rules.Publish(std::make_shared<config::KlogConfs>(Rules({{"Out of memory", "oom"}})));
  KernelLogAlarm alarm;
  const std::string record = RecordPath(dir.path());
  const absl::Time now =
      absl::FromCivil(absl::CivilSecond(2026, 6, 15, 12, 0, 0), absl::LocalTimeZone());
  LineTally tally("/var/log/messages");
  int64_t last = analysisKlogString("Jun 15 10:00:03 h kernel: x", now)->timeStamp;
  auto feed = [&](const std::string& line) {
    ProcessKernelLine(line, &last, record, now, rules, alarm, &tally);
  };
  for (int i = 0; i < 3; ++i)
    feed("15.06.2026 10:00:0" + std::to_string(i) + " \x1b[31m kernel: x");
  tally.CaughtUp();
  feed("15.06.2026 10:00:09 h kernel: x");
  tally.CaughtUp();  // the same stretch: not told again
  EXPECT_EQ(Count(capture.Text(), "is a system-log line of a known form"), 1);
  EXPECT_THAT(capture.Text(), ::testing::HasSubstr("none of 3 lines read from /var/log/messages"));
  EXPECT_THAT(capture.Text(), ::testing::HasSubstr("the first: 15.06.2026 10:00:00 \\x1b[31m"));
  // Lines read again; then another stretch of unknown ones is told anew.
  feed("Jun 15 10:00:04 h sshd[1]: y");
  tally.CaughtUp();
  feed("garbage");
  tally.CaughtUp();
  EXPECT_EQ(Count(capture.Text(), "is a system-log line of a known form"), 2);
  // Old lines: one DEBUG line with their count.
  for (int i = 0; i < 500; ++i) feed("Jun 15 10:00:02 h kernel: Out of memory: old");
  tally.CaughtUp();
  tally.CaughtUp();
  EXPECT_EQ(Count(capture.Text(), "Ignore this log"), 1);
  EXPECT_THAT(capture.Text(), ::testing::HasSubstr(": 500 lines before the record"));
  EXPECT_TRUE(alarm.Take().empty());
}

TEST(KlogMatchTest, FirstMatchingRule) {
  config::KlogRules rules;
  rules.Publish(std::make_shared<config::KlogConfs>(
      Rules({{"Out of memory", "oom"}, {"I/O error.*sd[a-z]", "io"}, {"memory", "mem"}})));
  EXPECT_EQ(errorKeywordMatch("Out of memory: Killed", rules), "Out of memory");
  EXPECT_EQ(errorKeywordMatch("blk: I/O error, dev sdb", rules), "I/O error.*sd[a-z]");
  EXPECT_EQ(errorKeywordMatch("low memory", rules), "memory");
  EXPECT_EQ(errorKeywordMatch("all fine", rules), std::nullopt);
  config::KlogRules none;
  EXPECT_EQ(errorKeywordMatch("Out of memory", none), std::nullopt);
  // A rule whose pattern cannot be used matches nothing; the next one still does.
  auto bad_first = std::make_shared<config::KlogConfs>(Rules({{"(", "bad"}, {"memory", "mem"}}));
  ASSERT_EQ((*bad_first)[0].Pattern, nullptr);
  rules.Publish(bad_first);
  EXPECT_EQ(errorKeywordMatch("low memory", rules), "memory");
}

// An empty list is told once per list published, not once per kernel line.
TEST(KlogMatchTest, AnEmptyListIsToldOncePerChange) {
  framework::log::LogCapture capture;
  ASSERT_TRUE(capture.ok());
  config::KlogRules rules;
  rules.Publish(std::make_shared<config::KlogConfs>());
  for (int i = 0; i < 3; ++i) errorKeywordMatch("Out of memory", rules);
  rules.Publish(std::make_shared<config::KlogConfs>());
  for (int i = 0; i < 3; ++i) errorKeywordMatch("Out of memory", rules);
  EXPECT_EQ(Count(capture.Text(), "klog conf pointer.items = nil!"), 2);
}

// Rules come from outside: patterns are bounded in length and in what they may compile to, so
// that the worst answer costs little memory and each line little time.
TEST(KlogMatchTest, PatternsAreBounded) {
  std::string error;
  EXPECT_NE(config::CompileKlogPattern("I/O error.*sd[a-z]", &error), nullptr);
  EXPECT_NE(config::CompileKlogPattern("Out of memory: Killed process \\d+ \\((\\w+)\\)", &error),
            nullptr);
  EXPECT_EQ(config::CompileKlogPattern(std::string(513, 'a'), &error), nullptr);
  EXPECT_EQ(error, "pattern longer than 512 bytes");
  EXPECT_EQ(config::CompileKlogPattern("[a-z]{1000}[0-9]{1000}N", &error), nullptr);
  EXPECT_EQ(error, "pattern too large: 2005 instructions, at most 256");
  EXPECT_EQ(config::CompileKlogPattern("[a-z]{100000}", &error), nullptr);
  EXPECT_EQ(error, "invalid repetition size: {100000}");
  EXPECT_EQ(config::CompileKlogPattern("(", &error), nullptr);
  EXPECT_EQ(error, "missing ): (");
}

// Lines of the very second the record file holds are processed again (the earlier run may have
// stopped before reading them all); earlier ones are not.
TEST(KlogMatchTest, TheRecordedSecondIsProcessedAgain) {
  common::testing::TempDir dir;
  config::KlogRules rules;
  rules.Publish(std::make_shared<config::KlogConfs>(Rules({{"Out of memory", "oom"}})));
  KernelLogAlarm alarm;
  const std::string record = RecordPath(dir.path());
  const absl::Time now =
      absl::FromCivil(absl::CivilSecond(2026, 6, 15, 12, 0, 0), absl::LocalTimeZone());
  std::optional<klogInfo> at = analysisKlogString("Jun 15 10:00:03 h kernel: x", now);
  ASSERT_TRUE(at.has_value());
  int64_t last = at->timeStamp;
  EXPECT_FALSE(ProcessKernelLine("Jun 15 10:00:02 h kernel: Out of memory: b", &last, record, now,
                                 rules, alarm));
  EXPECT_TRUE(ProcessKernelLine("Jun 15 10:00:03 h kernel: Out of memory: c", &last, record, now,
                                rules, alarm));
  EXPECT_EQ(alarm.Take()["Out of memory"], 1);
}

// The record file follows the lines processed, but never past a line whose match is noted and
// not taken, or taken and not yet settled (delivered or spooled): a restart reads from the
// recorded second again, so a match lost on its way is matched once more.
TEST(KlogRecordTest, NeverPassesAMatchNotHandedOn) {
  common::testing::TempDir dir;
  const std::string record = RecordPath(dir.path());
  KernelLogAlarm alarm;
  alarm.Resume(100);
  const std::string oom = "oom";
  alarm.Processed(100, nullptr, record);
  EXPECT_FALSE(ReadRecordTime(record).ok());  // not past what the file says already
  alarm.Processed(101, nullptr, record);
  EXPECT_EQ(*ReadRecordTime(record), 101);
  alarm.Processed(102, &oom, record);  // noted, not taken
  alarm.Processed(105, nullptr, record);
  EXPECT_EQ(*ReadRecordTime(record), 102);
  uint64_t first = 0;
  EXPECT_EQ(alarm.TakeHeld(&first)["oom"], 1);  // taken, on its way
  alarm.Processed(106, &oom, record);
  uint64_t second = 0;
  EXPECT_EQ(alarm.TakeHeld(&second)["oom"], 1);
  alarm.Processed(110, nullptr, record);
  EXPECT_EQ(*ReadRecordTime(record), 102);
  alarm.Settled(second);  // the later take first: the earlier still holds the record
  EXPECT_EQ(*ReadRecordTime(record), 102);
  alarm.Settled(first);
  EXPECT_EQ(*ReadRecordTime(record), 110);
  EXPECT_EQ(alarm.recorded(), 110);
  // A take without matches holds nothing back.
  uint64_t empty = 0;
  EXPECT_TRUE(alarm.TakeHeld(&empty).empty());
  alarm.Processed(111, nullptr, record);
  EXPECT_EQ(*ReadRecordTime(record), 111);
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

void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text;
}

TEST(CollectKernelLogTest, MatchesAcrossRotationAndRestart) {
  common::testing::TempDir dir;
  const std::string log = dir.Join("messages");
  Append(log,
         "Jun 15 10:00:00 h kernel: [1.0] Out of memory: a\n"
         "Jun 15 10:00:01 h sshd[1]: Out of memory in a daemon\n"
         "Jun 15 10:00:02 h kernel: Out of memory: b\n");
  config::KlogRules rules;
  rules.Publish(
      std::make_shared<config::KlogConfs>(Rules({{"Out of memory", "oom"}, {"segfault", "segv"}})));
  rules.SetInited(true);
  KernelLogAlarm alarm;
  common::StopFlag stop;
  std::thread watcher(
      [&] { CollectKernelLog(dir.path(), log, rules, alarm, common::SystemClock(), stop); });
  auto wait_for = [&alarm](int64_t n) {
    std::map<std::string, int64_t> total;
    for (int i = 0; i < 1000 && total["Out of memory"] < n; ++i) {
      for (auto& [k, v] : alarm.Take()) total[k] += v;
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

  // A restart reads the same file again: only the lines of the recorded second alarm again (c),
  // and what is new (d).
  common::StopFlag stop2;
  std::thread again(
      [&] { CollectKernelLog(dir.path(), log, rules, alarm, common::SystemClock(), stop2); });
  Append(log, "Jun 15 10:00:09 h kernel: Out of memory: d\n");
  EXPECT_EQ(wait_for(2)["Out of memory"], 2);
  stop2.Raise();
  again.join();
  EXPECT_TRUE(alarm.Take().empty());
}

// Where the log file does not exist the kernel's log device is followed: its kernel records only,
// each once by its sequence number, properties skipped, a gap told; the source is logged. Once
// the file appears it is followed instead.
TEST(CollectKernelLogTest, FollowsTheKernelsLogWhereNoFileExists) {
  framework::log::LogCapture capture;
  ASSERT_TRUE(capture.ok());
  common::testing::TempDir dir;
  const std::string log = dir.Join("messages");
  const std::string kmsg = dir.Join("kmsg");
  ASSERT_EQ(mkfifo(kmsg.c_str(), 0600), 0);
  const int writer = open(kmsg.c_str(), O_RDWR | O_CLOEXEC);  // the FIFO never ends
  ASSERT_GE(writer, 0);
  config::KlogRules rules;
  rules.Publish(std::make_shared<config::KlogConfs>(Rules({{"Out of memory", "oom"}})));
  rules.SetInited(true);
  KernelLogAlarm alarm;
  common::StopFlag stop;
  std::thread watcher(
      [&] { CollectKernelLog(dir.path(), log, rules, alarm, common::SystemClock(), stop, kmsg); });
  const int64_t usec = absl::ToInt64Microseconds(common::SystemClock().Monotonic());
  const std::string at = "," + std::to_string(usec) + ",-;";
  const std::string records = "3,1" + at + "Out of memory: a\n SUBSYSTEM=mem\n DEVICE=+x\n" +
                              "14,2" + at + "Out of memory: a program's line\n" + "3,2" + at +
                              "Out of memory: the same sequence again\n" + "3,5" + at +
                              "Out of memory: b\n" + "6,6" + at + "usb: fine\n";
  ASSERT_EQ(write(writer, records.data(), records.size()), static_cast<ssize_t>(records.size()));
  std::map<std::string, int64_t> total;
  for (int i = 0; i < 1000 && total["Out of memory"] < 2; ++i) {
    for (auto& [k, v] : alarm.Take()) total[k] += v;
    if (total["Out of memory"] < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The last record read moved the record file to its second: everything was processed.
  for (int i = 0; i < 1000 && alarm.recorded() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A syslog daemon starts writing the file: it is the source from then on. Its lines of the
  // seconds already processed count again (a duplicate rather than a loss); a later one once.
  const absl::Time later = common::SystemClock().Now() + absl::Seconds(5);
  Append(log, absl::FormatTime("%Y-%m-%dT%H:%M:%S+00:00", later, kUtc) +
                  " h kernel: Out of memory: c\n");
  for (int i = 0; i < 1000 && total["Out of memory"] < 3; ++i) {
    for (auto& [k, v] : alarm.Take()) total[k] += v;
    if (total["Out of memory"] < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Records the device still gives are no longer read.
  const std::string after = "3,7" + at + "Out of memory: not read\n";
  ASSERT_EQ(write(writer, after.data(), after.size()), static_cast<ssize_t>(after.size()));
  Append(log, absl::FormatTime("%Y-%m-%dT%H:%M:%S+00:00", later, kUtc) + " h kernel: last\n");
  for (int i = 0; i < 1000 && alarm.recorded() < absl::ToUnixSeconds(later); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.Raise();
  watcher.join();
  close(writer);
  for (auto& [k, v] : alarm.Take()) total[k] += v;
  EXPECT_EQ(total["Out of memory"], 3);
  EXPECT_EQ(*ReadRecordTime(RecordPath(dir.path())), absl::ToUnixSeconds(later));
  const std::string text = capture.Text();
  EXPECT_THAT(text, ::testing::HasSubstr("following the kernel's log " + kmsg + " since " + log +
                                         " does not exist"));
  EXPECT_THAT(text, ::testing::HasSubstr("2 records of " + kmsg + " were overwritten"));
  EXPECT_THAT(text, ::testing::HasSubstr(log + " exists now: following it instead of " + kmsg));
}

// Before the first usable rules and while the log file cannot be followed (its directory is
// missing) the watcher waits, 3 s at a time, and goes on once both are there.
TEST(CollectKernelLogTest, WaitsForRulesAndForTheLogDirectory) {
  common::testing::TempDir dir;
  const std::string log = dir.Join("var/messages");
  config::KlogRules rules;
  rules.Publish(std::make_shared<config::KlogConfs>(Rules({{"Out of memory", "oom"}})));
  KernelLogAlarm alarm;
  common::ManualClock clock(kNow);
  common::StopFlag stop;
  std::thread watcher([&] { CollectKernelLog(dir.path(), log, rules, alarm, clock, stop); });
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
  rules.SetInited(true);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(absl::Seconds(3));
  ASSERT_EQ(slept(absl::Seconds(9)), absl::Seconds(9));  // rules now, but no directory yet
  std::filesystem::create_directory(dir.Join("var"));
  Append(log, "Jun 15 10:00:00 h kernel: Out of memory: a\n");
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(absl::Seconds(3));
  int64_t seen = 0;
  for (int i = 0; i < 1000 && seen == 0; ++i) {
    seen = alarm.Take()["Out of memory"];
    if (seen == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(seen, 1);
  stop.Raise();
  watcher.join();
  EXPECT_EQ(clock.slept(), absl::Seconds(9));
}

}  // namespace
}  // namespace agent::toolkits::sys
