// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/load.h"

#include <cstdlib>

#include "common/testing/temp_dir.h"
#include "framework/metrics/gauge.h"
#include "gtest/gtest.h"

namespace agent::funcs {
namespace {

// The host gauges in a registry of their own.
class LoadTest : public ::testing::Test {
 protected:
  framework::metrics::GaugeVec* FindGauge(const std::string& name) {
    for (auto* g : registry_.Gauges()) {
      if (g->full_name() == name) return g;
    }
    return nullptr;
  }

  framework::metrics::Registry registry_;
  HostGauges gauges_{registry_};
};

TEST_F(LoadTest, LoadAvgRecordsAndGauges) {
  common::testing::TempDir proc;
  proc.WriteFile("loadavg", "0.25 1.07 12.96 1/99 7\n");
  std::optional<std::vector<MetricValue>> records = LoadAvgMetrics(gauges_, proc.path());
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0], NewMetricValue("sys.host.loadavg1min", 0.2, "gauge"));
  EXPECT_EQ((*records)[1].Value, 1.1);
  EXPECT_EQ((*records)[2].Metric, "sys.host.loadavg15min");
  EXPECT_EQ((*records)[2].Value, 13.0);
  EXPECT_EQ((*records)[2].Tags, "");
  ASSERT_NE(FindGauge("sys_host_loadavg15min"), nullptr);
  EXPECT_DOUBLE_EQ(FindGauge("sys_host_loadavg15min")->Get({}), 12.96);
  EXPECT_FALSE(LoadAvgMetrics(gauges_, proc.Join("missing")).has_value());
}

}  // namespace
}  // namespace agent::funcs
