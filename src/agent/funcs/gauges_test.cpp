// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/gauges.h"

#include <unistd.h>

#include <cstdlib>

#include "agent/funcs/cpu.h"
#include "agent/funcs/disk.h"
#include "agent/funcs/load.h"
#include "agent/funcs/memory.h"
#include "common/testing/temp_dir.h"
#include "framework/metrics/exposition.h"
#include "framework/metrics/promtool.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::funcs {
namespace {

TEST(HostGaugesTest, RegisteredInTableOrderAndExposedOnceSet) {
  framework::metrics::Registry registry;
  HostGauges gauges(registry);
  std::vector<std::string> names;
  for (framework::metrics::GaugeVec* g : registry.Gauges()) {
    names.push_back(g->full_name());
  }
  const std::vector<std::string> want = {"sys_host_cpu_usage",
                                         "sys_host_cpu_iowait",
                                         "sys_host_cpu_irq",
                                         "sys_host_cpu_softirq",
                                         "sys_host_cpu_idle",
                                         "sys_host_cpu_user",
                                         "sys_host_cpu_nice",
                                         "sys_host_cpu_system",
                                         "sys_host_cpu_steal",
                                         "sys_host_cpu_guest",
                                         "sys_host_disk_io_read_requests",
                                         "sys_host_disk_io_write_requests",
                                         "sys_host_disk_io_util",
                                         "sys_host_disk_io_read_bytes",
                                         "sys_host_disk_io_Write_bytes",
                                         "sys_host_disk_df_free",
                                         "sys_host_disk_df_used",
                                         "sys_host_disk_df_free_percent",
                                         "sys_host_disk_df_used_percent",
                                         "sys_host_disk_inodes_free",
                                         "sys_host_disk_inodes_used",
                                         "sys_host_disk_inodes_free_percent",
                                         "sys_host_disk_inodes_used_percent",
                                         "sys_host_net_in_bytes",
                                         "sys_host_net_out_bytes",
                                         "sys_host_net_in_percent",
                                         "sys_host_net_out_percent",
                                         "sys_host_loadavg1min",
                                         "sys_host_loadavg5min",
                                         "sys_host_loadavg15min"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(gauges.disk_df_free->help(),
            "node disk df free (bytes available to unprivileged users)");
  // Every HELP says the gauge's unit.
  for (const framework::metrics::GaugeVec* g : registry.Gauges()) {
    EXPECT_THAT(g->help(), ::testing::MatchesRegex(".* \\([a-zA-Z ]+\\)")) << g->full_name();
  }
  EXPECT_EQ(gauges.disk_df_free->label_names(), (std::vector<std::string>{"device", "mount"}));

  // Nothing is exposed for a labelled gauge before its first setting.
  std::string before = framework::metrics::PrometheusText(registry);
  EXPECT_EQ(before.find("sys_host_cpu_usage{"), std::string::npos);
  EXPECT_EQ(before.find("sys_host_memory_used"), std::string::npos);  // first memory pass only
  // Nor for one without labels: no "0" that reads like a sample before the first collection.
  EXPECT_EQ(before.find("sys_host_loadavg1min"), std::string::npos);

  // One pass of the collectors on this machine sets the gauges.
  common::testing::TempDir proc;
  proc.WriteFile("stat", "cpu  10 0 10 10 0 0 0 0 0 0\ncpu0 10 0 10 10 0 0 0 0 0 0\n");
  CpuHistory cpu(gauges, proc.path());
  ASSERT_TRUE(cpu.UpdateCpuStat().ok());
  proc.WriteFile("stat", "cpu  20 0 10 20 0 0 0 0 0 0\ncpu0 20 0 10 20 0 0 0 0 0 0\n");
  ASSERT_TRUE(cpu.UpdateCpuStat().ok());
  ASSERT_TRUE(cpu.CpuMetrics().has_value());
  ASSERT_TRUE(MemMetrics(gauges).has_value());
  ASSERT_TRUE(LoadAvgMetrics(gauges).has_value());
  gauges.disk_df_used->Set({"/dev/x\"y", "/mnt/a\\b"}, 1);  // values that need escaping
  gauges.disk_io_write_bytes->Set({"vda"}, 512);
  std::string text = framework::metrics::PrometheusText(registry);
  EXPECT_NE(text.find("sys_host_cpu_usage{cpu=\"cpu0\"} 50\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# HELP sys_host_memory_used node memory used"), std::string::npos);
  EXPECT_NE(text.find("sys_host_disk_io_Write_bytes{device=\"vda\"} 512"), std::string::npos);
  EXPECT_NE(text.find("sys_host_disk_df_used{device=\"/dev/x\\\"y\",mount=\"/mnt/a\\\\b\"} 1"),
            std::string::npos)
      << text;

  if (!framework::metrics::PromtoolInstalled()) GTEST_SKIP() << "promtool not installed";
  EXPECT_EQ(framework::metrics::PromtoolProblems(text), std::nullopt) << text;
}

}  // namespace
}  // namespace agent::funcs
