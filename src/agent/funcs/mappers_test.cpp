// SPDX-License-Identifier: Apache-2.0
// The table of collector groups: which groups this build lists, in which order, what each holds
// and on which interval it runs. Groups are found by the name of their first collector.
#include "agent/funcs/mappers.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/stats/counters.h"
#include "framework/metrics/gauge.h"
#include "gtest/gtest.h"

namespace agent::funcs {
namespace {

// The group led by the collector `lead`; a failure when the table has none or several.
const FuncsAndInterval* Group(const std::vector<FuncsAndInterval>& mappers,
                              const std::string& lead) {
  const FuncsAndInterval* found = nullptr;
  for (const FuncsAndInterval& group : mappers) {
    if (group.Fs.empty() || group.Fs[0].name != lead) continue;
    EXPECT_EQ(found, nullptr) << "two groups led by " << lead;
    found = &group;
  }
  EXPECT_NE(found, nullptr) << "no group led by " << lead;
  return found;
}

std::vector<std::string> Names(const std::vector<Collector>& collectors) {
  std::vector<std::string> names;
  for (const Collector& c : collectors) names.push_back(c.name);
  return names;
}

TEST(BuildMappersTest, IntervalsBelowOneAreSixty) {
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Interval = config::IntervalConfig{0, 0, 0, 0, 0, 0};
  config::Publish(cfg);
  stats::Counters counters;
  framework::metrics::Registry metrics;
  Collectors collectors(counters, metrics);
  std::vector<FuncsAndInterval> mappers = collectors.BuildMappers();
  // The groups whose collectors exist, in table order.
  std::vector<std::string> names;
  for (const auto& group : mappers) {
    EXPECT_EQ(group.Interval, 60);
    names.push_back(group.Fs[0].name);
  }
  EXPECT_EQ(
      names,
      (std::vector<std::string>{
          "agent/funcs.PortMetrics", "agent/funcs.IOStatsMetrics", "agent/funcs.Top",
          "agent/funcs.LoadAvgMetrics", "agent/funcs.MemMetrics", "agent/funcs.CpuMetrics",
          "agent/funcs.NetMetrics", "agent/funcs.DfMetrics", "agent/funcs.AgentMetrics",
          "agent/funcs.ProcessPercent", "agent/funcs.AgentAddrResolution", "agent/funcs.AgentRetry",
          "agent/funcs.FilledDataMetrics", "agent/funcs.KernelLog", "agent/funcs.OpenFileNum"}));
  const FuncsAndInterval* ports = Group(mappers, "agent/funcs.PortMetrics");
  ASSERT_NE(ports, nullptr);
  EXPECT_EQ(Names(ports->Fs),
            (std::vector<std::string>{"agent/funcs.PortMetrics", "agent/funcs.ProcessMetricsSafe",
                                      "agent/funcs.ProcessStatus"}));
  const FuncsAndInterval* top = Group(mappers, "agent/funcs.Top");
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(Names(top->Fs),
            (std::vector<std::string>{"agent/funcs.Top", "agent/funcs.SocketStatSummaryMetrics"}));
  // Each group takes its own interval: cpu, net, mem, load, diskio, agent.
  cfg = std::make_shared<config::GlobalConfig>();
  cfg->Interval = config::IntervalConfig{3, 4, 9, 7, 5, 13};
  cfg->Transfer = config::TransferConfig{};
  cfg->Transfer->Interval = 11;
  config::Publish(cfg);
  const std::map<std::string, int64_t> intervals = {{"agent/funcs.PortMetrics", 11},
                                                    {"agent/funcs.IOStatsMetrics", 5},
                                                    {"agent/funcs.Top", 11},
                                                    {"agent/funcs.LoadAvgMetrics", 7},
                                                    {"agent/funcs.MemMetrics", 9},
                                                    {"agent/funcs.CpuMetrics", 3},
                                                    {"agent/funcs.NetMetrics", 4},
                                                    {"agent/funcs.DfMetrics", 11},
                                                    {"agent/funcs.AgentMetrics", 13},
                                                    {"agent/funcs.ProcessPercent", 11},
                                                    {"agent/funcs.AgentAddrResolution", 11},
                                                    {"agent/funcs.AgentRetry", 11},
                                                    {"agent/funcs.FilledDataMetrics", 11},
                                                    {"agent/funcs.KernelLog", 11},
                                                    {"agent/funcs.OpenFileNum", 11}};
  mappers = collectors.BuildMappers();
  EXPECT_EQ(mappers.size(), intervals.size());
  for (const auto& [lead, interval] : intervals) {
    const FuncsAndInterval* group = Group(mappers, lead);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->Interval, interval) << lead;
  }
  // The retry group reads the counters it was given.
  counters.TransferRetryNum.store(6);
  mappers = collectors.BuildMappers();
  const FuncsAndInterval* retry = Group(mappers, "agent/funcs.AgentRetry");
  ASSERT_NE(retry, nullptr);
  std::optional<std::vector<MetricValue>> records = retry->Fs[0].fn();
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ((*records)[0].Value, 6);
}

}  // namespace
}  // namespace agent::funcs
