// SPDX-License-Identifier: Apache-2.0
// The text of the logger's lines: operands joined and formatted, inserted values escaped and
// capped, and lines of one kind limited to one a minute.
#include <set>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "common/clock.h"
#include "framework/log/log.h"
#include "framework/log/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace framework::log {
namespace {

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
