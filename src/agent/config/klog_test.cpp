// SPDX-License-Identifier: Apache-2.0
#include "agent/config/klog.h"

#include <string>

#include "gtest/gtest.h"
#include "re2/re2.h"

namespace agent::config {
namespace {

// Rules come from outside: a pattern is compiled only within its bounds of length and program
// size, and the error says which bound it broke.
TEST(CompileKlogPatternTest, BoundsOfLengthAndProgram) {
  std::string error;
  // At the length bound it compiles (a class of 510 letters is a small program); one byte more
  // does not.
  const std::string longest = "[" + std::string(kMaxKlogPatternBytes - 2, 'a') + "]";
  ASSERT_EQ(longest.size(), kMaxKlogPatternBytes);
  EXPECT_NE(CompileKlogPattern(longest, &error), nullptr) << error;
  EXPECT_EQ(CompileKlogPattern(longest + "b", &error), nullptr);
  EXPECT_EQ(error, "pattern longer than 512 bytes");

  // The largest repetition whose program fits, and the next one.
  int fits = 0;
  for (int n = 1; n < 1000; ++n) {
    re2::RE2 plain("[a-z]{" + std::to_string(n) + "}", re2::RE2::Quiet);
    ASSERT_TRUE(plain.ok());
    if (plain.ProgramSize() > kMaxKlogProgram) break;
    fits = n;
  }
  ASSERT_GT(fits, 10);
  EXPECT_NE(CompileKlogPattern("[a-z]{" + std::to_string(fits) + "}", &error), nullptr) << error;
  const std::string over = "[a-z]{" + std::to_string(fits + 1) + "}";
  EXPECT_EQ(CompileKlogPattern(over, &error), nullptr);
  EXPECT_EQ(error, "pattern too large: " + std::to_string(re2::RE2(over).ProgramSize()) +
                       " instructions, at most 256");

  // A pattern that does not compile says why; common rules compile.
  EXPECT_EQ(CompileKlogPattern("(", &error), nullptr);
  EXPECT_EQ(error, "missing ): (");
  EXPECT_NE(CompileKlogPattern("Out of memory: Killed process \\d+ \\((\\w+)\\)", &error), nullptr);
}

}  // namespace
}  // namespace agent::config
