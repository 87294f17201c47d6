#include "agent/funcs/load.h"

#include "common/testing/temp_dir.h"
#include "framework/metrics/gauge.h"
#include "gtest/gtest.h"

namespace agent::funcs {
namespace {

TEST(LoadavgTest, ParseAndRecords) {
  auto ok = ParseLoadavg("0.52 1.07 2.35 3/1234 56789\n");
  ASSERT_TRUE(ok.ok());
  EXPECT_DOUBLE_EQ(ok->Avg1min, 0.52);
  EXPECT_DOUBLE_EQ(ok->Avg15min, 2.35);
  for (const char* bad : {"", "0.5 1.0", "x 1 2", "1 2 3x"}) {
    EXPECT_FALSE(ParseLoadavg(bad).ok()) << bad;
  }

  common::testing::TempDir proc;
  proc.WriteFile("loadavg", "0.25 1.07 12.96 1/99 7\n");
  std::optional<std::vector<MetricValue>> records = LoadAvgMetrics(proc.path());
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0], NewMetricValue("sys.host.loadavg1min", 0.2, "gauge"));
  EXPECT_EQ((*records)[1].Value, 1.1);
  EXPECT_EQ((*records)[2].Metric, "sys.host.loadavg15min");
  EXPECT_EQ((*records)[2].Value, 13.0);
  EXPECT_EQ((*records)[2].Tags, "");

  EXPECT_FALSE(LoadAvgMetrics(proc.Join("missing")).has_value());
}

}  // namespace
}  // namespace agent::funcs
