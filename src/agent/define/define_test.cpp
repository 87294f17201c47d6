// SPDX-License-Identifier: Apache-2.0
#include "agent/define/define.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::define {
namespace {

TEST(MetricOverviewTest, ClassesAndCounts) {
  const Overview& o = MetricOverview();
  ASSERT_EQ(o.size(), 10u);
  struct Case {
    const MetricType* type;
    int count;  // -1: no list
  } cases[] = {{&CPU, 14}, {&DISK, 9}, {&IO, 8},      {&LOAD, 3},  {&PROC, 10},
               {&NET, -1}, {&MEM, -1}, {&SOCKET, -1}, {&KLOG, -1}, {&SELF, -1}};
  for (const Case& c : cases) {
    ASSERT_TRUE(o.count(*c.type)) << *c.type;
    const auto& list = o.at(*c.type);
    if (c.count < 0) {
      EXPECT_FALSE(list.has_value()) << *c.type;
    } else {
      ASSERT_TRUE(list.has_value()) << *c.type;
      EXPECT_EQ(static_cast<int>(list->size()), c.count) << *c.type;
    }
  }
  // The catalogue and the collectors share one instance of each definition.
  EXPECT_EQ(o.at(CPU)->front(), &CpuUsage);
  EXPECT_EQ(o.at(PROC)->back(), &ProcCountStatusZ);
  EXPECT_EQ(o.at(IO)->at(4)->Name, "sys.host.disk.io.await");
}

TEST(MetricOverviewTest, ServedForm) {
  std::string json = MetricOverviewJson();
  // Class members in ascending byte order, nulls for the classes without a list.
  std::vector<std::string> order = {"\"cpu\":[",           "\"disk\":[",    "\"io\":[",
                                    "\"kernel_log\":null", "\"load\":[",    "\"memory\":null",
                                    "\"net\":null",        "\"process\":[", "\"self_monitor\":null",
                                    "\"socket\":null"};
  size_t at = 0;
  for (const std::string& part : order) {
    size_t found = json.find(part, at);
    ASSERT_NE(found, std::string::npos) << part;
    at = found;
  }
  EXPECT_EQ(
      json.substr(0, 95),
      R"({"cpu":[{"Name":"sys.host.cpu.usage","NameCHN":"cpu使用率","Annotation":"cpu usage percent"})");
  // UTF-8 passes unchanged; '%' and parentheses need no escape, '>' does.
  EXPECT_THAT(
      json,
      ::testing::HasSubstr(
          R"x({"Name":"sys.host.cpu.softirq.higher50","NameCHN":"cpu软中断超过%50的核数","Annotation":"cpu number(soft_irq \u003e 50)"})x"));
  EXPECT_THAT(
      json,
      ::testing::HasSubstr(
          R"("load":[{"Name":"sys.host.loadavg1min","NameCHN":"CPU1分钟平均负载","Annotation":"cpu load average in past 1 min"})"));
  EXPECT_THAT(json, ::testing::EndsWith(R"("self_monitor":null,"socket":null})"));
}

TEST(AllMetricsTest, TheServedOnesFirstThenTheRestEachOnce) {
  const std::vector<const Metric*>& all = AllMetrics();
  std::vector<const Metric*> served;
  for (const auto& [type, list] : MetricOverview()) {
    if (list) served.insert(served.end(), list->begin(), list->end());
  }
  ASSERT_EQ(served.size(), 44u);
  ASSERT_EQ(all.size(), served.size() + 42);
  EXPECT_TRUE(std::equal(served.begin(), served.end(), all.begin()));
  std::set<std::string> names;
  for (const Metric* m : all) {
    EXPECT_TRUE(names.insert(m->Name).second) << "twice: " << m->Name;
    EXPECT_TRUE(m->Name.starts_with("sys.host.")) << m->Name;
    EXPECT_FALSE(m->NameCHN.empty()) << m->Name;
    EXPECT_FALSE(m->Annotation.empty()) << m->Name;
  }
}

TEST(AllMetricsTest, Catalogued) {
  struct Case {
    std::string_view name;
    bool want;
  } cases[] = {
      {"sys.host.cpu.usage", true},           // served
      {"sys.host.process.count", true},       // not served
      {"sys.host.memory.swap.used", true},    // not served
      {"sys.host.kernel.log", true},          // not served
      {"sys.host.memory.swap.used ", false},  // a byte more
      {"sys.host.memory.swap.use", false},    // a byte less
      {"sys_host_memory_swap_used", false},   // the gauge's name
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Catalogued(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace agent::define
