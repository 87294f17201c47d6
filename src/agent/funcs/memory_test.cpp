// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/memory.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/temp_dir.h"
#include "framework/metrics/gauge.h"
#include "gtest/gtest.h"

namespace agent::funcs {
namespace {

std::string Fixture(const std::string& tree) {
  return common::testing::SourcePath("tests/fixtures/proc/" + tree);
}

// The host gauges in a registry of their own; the memory gauges are registered by the first
// successful collection.
class MemoryTest : public ::testing::Test {
 protected:
  framework::metrics::GaugeVec* FindGauge(const std::string& name) {
    const std::vector<framework::metrics::GaugeVec*> all = registry_.Gauges();
    auto it = std::find_if(all.begin(), all.end(),
                           [&](framework::metrics::GaugeVec* g) { return g->full_name() == name; });
    return it == all.end() ? nullptr : *it;
  }

  framework::metrics::Registry registry_;
  HostGauges gauges_{registry_};
};

TEST_F(MemoryTest, MemoryFixturesGiveExactRecords) {
  // Before the first collection the memory gauges do not exist.
  EXPECT_EQ(FindGauge("sys_host_memory_used"), nullptr);
  EXPECT_FALSE(MemMetrics(gauges_, Fixture("missing")).has_value());
  EXPECT_EQ(FindGauge("sys_host_memory_used"), nullptr);

  struct Case {
    std::string tree;
    std::vector<std::pair<std::string, double>> want;
  } cases[] = {
      // MemAvailable present: free = MemAvailable; no swap.
      {"debian12",
       {{"sys.host.memory.used", 822124},
        {"sys.host.memory.free", 23861424},
        {"sys.host.memory.swap.used", 0},
        {"sys.host.memory.swap.free", 0},
        {"sys.host.memory.free.percent", 96.7},
        {"sys.host.memory.used.percent", 3.3},
        {"sys.host.memory.swap.free.percent", 0},
        {"sys.host.memory.swap.used.percent", 0}}},
      // No MemAvailable: free = MemFree + Buffers + Cached; swap in use.
      {"old_kernel",
       {{"sys.host.memory.used", 3439024},
        {"sys.host.memory.free", 4622192},
        {"sys.host.memory.swap.used", 524288},
        {"sys.host.memory.swap.free", 1572860},
        {"sys.host.memory.free.percent", 57.3},
        {"sys.host.memory.used.percent", 42.7},
        {"sys.host.memory.swap.free.percent", 75.0},
        {"sys.host.memory.swap.used.percent", 25.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tree);
    std::optional<std::vector<MetricValue>> records = MemMetrics(gauges_, Fixture(c.tree));
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*records)[i].Metric, c.want[i].first);
      EXPECT_DOUBLE_EQ((*records)[i].Value, c.want[i].second) << c.want[i].first;
      EXPECT_EQ((*records)[i].MetricType, "gauge");
    }
  }
  ASSERT_NE(FindGauge("sys_host_memory_free_percent"), nullptr);
  EXPECT_DOUBLE_EQ(FindGauge("sys_host_memory_free_percent")->Get({}), 57.3);
  EXPECT_EQ(FindGauge("sys_host_memory_used")->help(), "node memory used (KiB)");
}

}  // namespace
}  // namespace agent::funcs
