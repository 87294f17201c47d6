// SPDX-License-Identifier: Apache-2.0
// Every record the collectors emit carries the name of a catalogue definition: each collector of
// the table runs on a copy of the Debian 12 fixture tree, and those that read the host instead
// (top, statfs, limits.conf) also run their record-building part on the fixtures of what they read.
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "agent/config/config.h"
#include "agent/config/klog.h"
#include "agent/define/define.h"
#include "agent/funcs/disk.h"
#include "agent/funcs/files.h"
#include "agent/funcs/mappers.h"
#include "agent/funcs/top.h"
#include "agent/funcs/watch_lists.h"
#include "agent/stats/counters.h"
#include "agent/toolkits/sys/disk.h"
#include "agent/toolkits/sys/top.h"
#include "common/clock.h"
#include "common/testing/temp_dir.h"
#include "framework/metrics/gauge.h"
#include "gtest/gtest.h"

namespace agent::funcs {
namespace {

std::string Fixture(const std::string& path) {
  return common::testing::SourcePath("tests/fixtures/" + path);
}

// The fixture's /proc/stat with every counter of every "cpu" line moved on by `by` ticks.
std::string MovedProcStat(const std::string& text, uint64_t by) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("cpu")) {
      std::istringstream fields(line);
      std::string field;
      fields >> field;
      line = field;
      for (uint64_t v; fields >> v;) absl::StrAppend(&line, " ", v + by);
    }
    absl::StrAppend(&out, line, "\n");
  }
  return out;
}

// Record names by the collector that emitted them.
using NamesBy = std::map<std::string, std::vector<std::string>>;

void Note(NamesBy& names, const std::string& collector, const std::vector<MetricValue>& records) {
  std::vector<std::string>& list = names[collector];
  for (const MetricValue& m : records) list.push_back(m.Metric);
}

class MetricNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shipped example, whose device, file-system and interface lists admit what the fixture
    // lists; no download address to ask and the spool in a directory of the test's own.
    absl::StatusOr<config::GlobalConfig> cfg = config::ParseConfig(
        common::testing::ReadAll(common::testing::SourcePath("etc/cfg.example.json")));
    ASSERT_TRUE(cfg.ok()) << cfg.status();
    cfg->Plugin = config::PluginConfig{};
    cfg->Resender = config::ResenderConfig{};
    cfg->Resender->Datadir = spool_.path();
    config::Publish(std::make_shared<config::GlobalConfig>(*std::move(cfg)));
    // The fixture tree, plus what it lacks for the thread count and the process figures.
    std::filesystem::copy(Fixture("proc/debian12"), proc_.path(),
                          std::filesystem::copy_options::recursive);
    proc_.WriteFile("sys/kernel/pid_max", "4194304\n");
    proc_.WriteFile("1/stat", "1 (init) S 0 1 1 0 -1 0 0 0 0 0 5 5 0 0 20 0 1 0 100 4096 10\n");
    proc_.WriteFile("1/task/1/stat", "");
  }

  // Every collector of the table, run once after two samples of each history.
  NamesBy RunTheTable() {
    collectors_.watch_lists.PublishMonitorPorts(
        std::make_shared<const MonitorPortList>(MonitorPortList{1}));
    collectors_.watch_lists.PublishMonitorProcesses(std::make_shared<const MonitorProcessList>(
        MonitorProcessList{{"no-such-program", kProcessTypeCmd}}));
    config::KlogConf rule;
    rule.Name = "Out of memory";
    rule.ShortName = "oom";
    collectors_.klog_rules.Publish(
        std::make_shared<const config::KlogConfs>(config::KlogConfs{rule}));
    const std::string stat = common::testing::ReadAll(proc_.Join("stat"));
    for (int sample = 0; sample < 2; ++sample) {
      if (sample == 1) {
        clock_.Advance(absl::Seconds(1));
        proc_.WriteFile("stat", MovedProcStat(stat, 10));
      }
      EXPECT_TRUE(collectors_.cpu.UpdateCpuStat().ok());
      EXPECT_TRUE(collectors_.disks.UpdateDiskStats().ok());
      EXPECT_TRUE(collectors_.ifaces.UpdateIfStats().ok());
    }
    NamesBy names;
    for (const FuncsAndInterval& group : collectors_.BuildMappers()) {
      for (const Collector& c : group.Fs) {
        std::optional<std::vector<MetricValue>> records = c.fn();
        if (c.after_put) c.after_put();
        Note(names, c.name, records.value_or(std::vector<MetricValue>{}));
      }
    }
    return names;
  }

  common::testing::TempDir proc_;
  common::testing::TempDir sys_;
  common::testing::TempDir spool_;
  common::ManualClock clock_{absl::FromUnixSeconds(1800000000)};
  stats::Counters counters_;
  framework::metrics::Registry registry_;
  Collectors collectors_{counters_, registry_, {proc_.path(), sys_.path(), &clock_}};
};

TEST_F(MetricNamesTest, EveryCollectorEmitsCataloguedNamesOnly) {
  NamesBy names = RunTheTable();
  // Those that read the host rather than the tree, and so may find nothing here; their
  // record-building parts run on fixtures below.
  const std::set<std::string> host_bound = {"agent/funcs.Top",
                                            "agent/funcs.SocketStatSummaryMetrics",
                                            "agent/funcs.DfMetrics", "agent/funcs.OpenFileNum"};
  const std::string top = common::testing::ReadAll(Fixture("top/debian12.txt"));
  ASSERT_FALSE(top.empty());
  Note(names, "TopRecords(top fixture)",
       TopRecords(toolkits::sys::ParseTop(
           top, [](int32_t) { return 7.0; },
           [](int32_t, const std::string& shown) { return shown; })));
  absl::StatusOr<std::vector<toolkits::sys::MountEntry>> mounts =
      toolkits::sys::ListMountPoint(proc_.path());
  ASSERT_TRUE(mounts.ok()) << mounts.status();
  Note(names, "DfMetricsOf(mounts fixture)",
       DfMetricsOf(collectors_.gauges, *mounts,
                   [](const std::string& device, const std::string& mount_point,
                      const std::string& read_only) -> absl::StatusOr<toolkits::sys::DeviceUsage> {
                     return toolkits::sys::MakeDeviceUsage(device, mount_point, read_only,
                                                           {1000, 400, 300, 4096, 100, 25});
                   })
           .value_or(std::vector<MetricValue>{}));
  Note(names, "OpenFileNum(etc fixture)",
       OpenFileNum(proc_.path(), Fixture("etc/debian12")).value_or(std::vector<MetricValue>{}));

  ASSERT_GE(names.size(), 18u + 3);  // the table's collectors and the fixture-fed parts
  std::set<std::string> distinct;
  for (const auto& [collector, list] : names) {
    SCOPED_TRACE(collector);
    if (!host_bound.contains(collector)) {
      EXPECT_FALSE(list.empty()) << "emitted nothing";
    }
    for (const std::string& name : list) {
      EXPECT_TRUE(define::Catalogued(name)) << "not in the catalogue: " << name;
      distinct.insert(name);
    }
  }
  // cpu 14, disk 17, load 3, memory 8, net 12, process 1 + 4 + 2, agent 3 + 1 + 2 + 1, kernel
  // log 1, open files 3, top 3, port 1: the names that do not depend on the host.
  EXPECT_GE(distinct.size(), 76u) << absl::StrJoin(distinct, " ");
}

}  // namespace
}  // namespace agent::funcs
