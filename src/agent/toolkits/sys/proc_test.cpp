#include "agent/toolkits/sys/proc.h"

#include <cstdlib>

#include "gtest/gtest.h"

namespace agent::toolkits::sys {
namespace {

std::string Fixture(const std::string& tree) {
  const char* src = getenv("AGENT_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/tests/fixtures/proc/" + tree;
}

TEST(LoadavgReaderTest, FieldsAndErrors) {
  absl::StatusOr<Loadavg> real = LoadAvg(Fixture("debian12"));
  ASSERT_TRUE(real.ok()) << real.status();
  EXPECT_DOUBLE_EQ(real->Avg1min, 1.78);
  EXPECT_DOUBLE_EQ(real->Avg5min, 1.95);
  EXPECT_DOUBLE_EQ(real->Avg15min, 1.70);
  struct Case {
    const char* text;
    const char* error;
  } bad[] = {{"", "strconv.ParseFloat: parsing \"\": invalid syntax"},
             {"0.5 1.0", "strconv.ParseFloat: parsing \"\": invalid syntax"},
             {"x 1 2", "strconv.ParseFloat: parsing \"x\": invalid syntax"},
             {"1 2 3x 4", "strconv.ParseFloat: parsing \"3x\": invalid syntax"}};
  for (const Case& c : bad) EXPECT_EQ(ParseLoadavg(c.text).status().message(), c.error) << c.text;
  EXPECT_FALSE(LoadAvg(Fixture("missing")).ok());
}

TEST(MemInfoReaderTest, Fixtures) {
  absl::StatusOr<Mem> now = MemInfo(Fixture("debian12"));
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->MemTotal, 24683548u);
  EXPECT_EQ(now->MemFree, 22750888u);
  EXPECT_EQ(now->MemAvailable, 23861424u);
  EXPECT_EQ(now->Buffers, 6228u);
  EXPECT_EQ(now->Cached, 1326900u);  // "SwapCached:" is another key
  EXPECT_EQ(now->SwapTotal, 0u);
  EXPECT_EQ(now->SwapUsed, 0u);

  absl::StatusOr<Mem> old = MemInfo(Fixture("old_kernel"));
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->MemAvailable, 0u);  // absent: stays 0
  EXPECT_EQ(old->SwapTotal, 2097148u);
  EXPECT_EQ(old->SwapFree, 1572860u);
  EXPECT_EQ(old->SwapUsed, 2097148u - 1572860u);
}

TEST(MemInfoReaderTest, OnlyThreeFieldLinesWithNumbers) {
  Mem m = ParseMemInfo(
      "MemTotal: 100 kB\nMemFree: 50\nBuffers: x kB\nCached: 7 kB extra\nSwapTotal:\t9 kB\n"
      "SwapFree: 4 kB");
  EXPECT_EQ(m.MemTotal, 100u);
  EXPECT_EQ(m.MemFree, 0u);  // two fields
  EXPECT_EQ(m.Buffers, 0u);  // not a number
  EXPECT_EQ(m.Cached, 0u);   // four fields
  EXPECT_EQ(m.SwapTotal, 9u);
  EXPECT_EQ(m.SwapUsed, 5u);
}

}  // namespace
}  // namespace agent::toolkits::sys
