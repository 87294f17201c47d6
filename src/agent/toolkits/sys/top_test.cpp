// SPDX-License-Identifier: Apache-2.0
// The top list: output captured on a Debian 12 machine, and crafted screens for the rules.
#include "agent/toolkits/sys/top.h"

#include <map>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::toolkits::sys {
namespace {

const char kHeader[] =
    "top - 10:00:00 up 1 day,  1 user,  load average: 0.00, 0.00, 0.00\n\n"
    "  PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n";

struct Fake {
  // PIDs in the order file_count was called, which shows both which lines got that far and their
  // order.
  std::vector<int32_t> asked;
  std::vector<TopUsage> Parse(const std::string& out) {
    return ParseTop(
        out,
        [this](int32_t pid) {
          asked.push_back(pid);
          return pid == 404 ? 0.0 : 3.0 + 2;  // 404 ended meanwhile
        },
        [](int32_t pid, const std::string& name) {
          // back() needs a non-empty name; ParseTop ensures it by requiring a twelfth field.
          return name.back() == '+' ? "full-name-of-" + std::to_string(pid) : name;
        });
  }
};

TEST(ParseTopTest, CapturedScreen) {
  Fake fake;
  std::vector<TopUsage> got = fake.Parse(
      common::testing::ReadAll(common::testing::SourcePath("tests/fixtures/top/debian12.txt")));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].Pid, 23119u);
  EXPECT_EQ(got[0].User, "root");
  EXPECT_EQ(got[0].Cpu, 100.0);
  EXPECT_EQ(got[0].Mem, 0.5);
  EXPECT_EQ(got[0].Process, "cc1plus");
  // The fake's 3 + 2, passed through unchanged.
  EXPECT_EQ(got[0].File, 5);
  EXPECT_EQ(got[2].Pid, 1u);
  EXPECT_EQ(got[2].Process, "full-name-of-1");  // "process_a+" was cut by top
  EXPECT_EQ(got[3].Process, "kthreadd");
  EXPECT_EQ(fake.asked, (std::vector<int32_t>{23119, 23175, 1, 2, 3}));
}

// The five places go to 404, abc, 101, 102 and 70000. Three of these fail a number check, so two
// entries remain, and 103 is never reached although it is well formed.
TEST(ParseTopTest, Rules) {
  Fake fake;
  std::vector<TopUsage> got = fake.Parse(
      std::string(kHeader) +
      "  100 root      20   0  1000  100  10 R  50.0   1.0   0:01.00 top\n"      // never
      "  short line\n"                                                           // not counted
      "  404 www       20   0  1000  100  10 S  10.0   2.0   0:01.00 gone\n"     // ended
      "  abc root      20   0  1000  100  10 S  10.0   2.0   0:01.00 bad-pid\n"  // counted
      "  101 root      20   0  1000  100  10 S   nan   2.0   0:01.00 bad-cpu\n"  // counted
      "  102 root      20   0  1000  100  10 S   1,5   2.0   0:01.00 comma\n"    // counted
      "70000 app       20   0  1000  100  10 S   5.5   0.1   0:01.00 big-pid\n"
      "  103 root      20   0  1000  100  10 S   1.0   0.1   0:01.00 sixth\n");  // past five
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Pid, 404u);
  EXPECT_EQ(got[0].File, 0);
  // Above 65535, so a PID squeezed into 16 bits would show up here.
  EXPECT_EQ(got[1].Pid, 70000u);
  EXPECT_EQ(got[1].User, "app");
  EXPECT_EQ(got[1].Cpu, 5.5);
  // Descriptors are counted only for the lines that passed the number checks.
  EXPECT_EQ(fake.asked, (std::vector<int32_t>{404, 70000}));
}

// A name with blanks is the rest of the line, whole.
TEST(ParseTopTest, NamesWithBlanks) {
  std::vector<std::string> shown;
  std::vector<TopUsage> got = ParseTop(
      std::string(kHeader) +
          "  200 app       20   0  1000  100  10 R  90.0   1.0   0:09.00 busy worker\n"
          "  201 app       20   0  1000  100  10 R  10.0   1.0   0:01.00 top  \n",  // never
      [](int32_t) { return 7.0; },
      [&shown](int32_t pid, const std::string& name) {
        shown.push_back(name);
        return name;
      });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Process, "busy worker");
  // The callback gets the joined command, and is not asked at all for the line of top itself.
  EXPECT_EQ(shown, std::vector<std::string>{"busy worker"});
}

// The files of a fixture process: the name from its status file, its descriptors plus 2.
TEST(TopTest, NameAndFilesOfAListedProcess) {
  common::testing::TempDir proc;
  proc.WriteFile("300/status", "Name:\tbusy worker\nState:\tR (running)\n");
  // Descriptors 0 to 3 make four entries, hence the 6 expected below.
  for (int fd = 0; fd < 4; ++fd) proc.WriteFile("300/fd/" + std::to_string(fd), "");
  EXPECT_EQ(TopProcessName(300, "busy", proc.path()), "busy worker");
  EXPECT_EQ(TopProcessName(301, "gone+", proc.path()), "gone+");  // ended: what top showed
  EXPECT_EQ(TopFileCount(300, proc.path()), 6);
  // No directory exists for 301, so the count fails and gives 0, not 0 + 2.
  EXPECT_EQ(TopFileCount(301, proc.path()), 0);
}

// Without a header each line is skipped. With only the header, what remains after its newline is
// an empty line with no fields.
TEST(ParseTopTest, NoHeaderNoEntries) {
  Fake fake;
  EXPECT_TRUE(fake.Parse("top: failed tty get\n").empty());
  EXPECT_TRUE(fake.Parse(kHeader).empty());
}

// Needs a working top and at least one other process on its first screen. The load varies, so only
// properties that hold for any entry are checked.
TEST(TopTest, ThisMachine) {
  absl::StatusOr<std::vector<TopUsage>> got = Top();
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_FALSE(got->empty());
  for (const TopUsage& u : *got) {
    EXPECT_NE(u.Process, "top");
    EXPECT_GT(u.Pid, 0u);
    EXPECT_GE(u.Cpu, 0);
  }
}

}  // namespace
}  // namespace agent::toolkits::sys
