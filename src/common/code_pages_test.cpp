// SPDX-License-Identifier: Apache-2.0
// Which mappings may be unmapped from the page tables: only clean, unwritable file mappings.
#include "common/code_pages.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace common {
namespace {

std::string Block(const std::string& header, const std::string& anonymous = "0") {
  std::string b = header + "\nSize:                 16 kB\nRss:                  16 kB\n";
  if (!anonymous.empty()) b += "Anonymous:            " + anonymous + " kB\n";
  return b + "VmFlags: rd ex mr mw me sd\n";
}

TEST(CodePagesTest, OnlyCleanUnwritableFileMappings) {
  struct Case {
    std::string header;
    std::string anonymous;
    bool released;
  };
  const std::vector<Case> cases = {
      {"1000-3000 r-xp 00001000 fe:01 42 /usr/bin/prog", "0", true},
      {"3000-4000 r--p 00003000 fe:01 42 /usr/bin/prog", "0", true},
      // Relocated data protected after the loader wrote it: its pages are copies.
      {"4000-5000 r--p 00004000 fe:01 42 /usr/bin/prog", "4", false},
      {"5000-6000 rw-p 00005000 fe:01 42 /usr/bin/prog", "0", false},
      {"6000-7000 r-xs 00000000 fe:01 43 /dev/shm/shared", "0", false},
      {"7000-8000 r-xp 00000000 00:00 0 [vdso]", "0", false},
      {"8000-9000 r--p 00000000 00:00 0 ", "0", false},
      // Without its Anonymous line a block is not trusted.
      {"9000-a000 r-xp 00001000 fe:01 44 /usr/lib/libx.so", "", false},
      {"b000-a000 r-xp 00001000 fe:01 44 /usr/lib/libx.so", "0", false},
      {"zz-c000 r-xp 00001000 fe:01 44 /usr/lib/libx.so", "0", false},
  };
  std::string smaps;
  for (const Case& c : cases) smaps += Block(c.header, c.anonymous);
  std::vector<Mapping> got = CleanFileMappings(smaps);
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
  ranges.reserve(got.size());
  for (const Mapping& m : got) ranges.emplace_back(m.from, m.to);
  EXPECT_THAT(ranges, ::testing::ElementsAre(std::make_pair(0x1000u, 0x3000u),
                                             std::make_pair(0x3000u, 0x4000u)));
}

int Fib(int n) { return n < 2 ? n : Fib(n - 1) + Fib(n - 2); }

// On this very process: code and constants come back on use, unchanged.
TEST(CodePagesTest, ReleasedPagesComeBackUnchanged) {
  static const char kConstant[] = "a constant string in a read-only section";
  const int before = Fib(20);
  EXPECT_GT(ReleaseCodePages(), 0);
  EXPECT_EQ(Fib(20), before);
  EXPECT_STREQ(kConstant, "a constant string in a read-only section");
  EXPECT_EQ(std::string("still ") + "running", "still running");
}

}  // namespace
}  // namespace common
