// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/cpu.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "agent/funcs/gauges.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log_capture.h"
#include "framework/metrics/gauge.h"
#include "gtest/gtest.h"

namespace agent::funcs {
namespace {

class CpuTest : public ::testing::Test {
 protected:
  // Writes a /proc/stat with the given cpu lines and refreshes the history from it.
  void Sample(const std::string& cpu_lines) {
    root_.WriteFile("stat", cpu_lines + "intr 1 2 3\nctxt 99\nprocesses 7\nprocs_running 2\n");
    ASSERT_TRUE(history_.UpdateCpuStat().ok());
  }

  // metric -> value for the records tagged cpu=<name>.
  static std::map<std::string, double> For(const std::vector<MetricValue>& records,
                                           const std::string& name) {
    std::map<std::string, double> out;
    for (const MetricValue& m : records) {
      if (m.Tags == "cpu=" + name) out[m.Metric] = m.Value;
    }
    return out;
  }
  static double Untagged(const std::vector<MetricValue>& records, const std::string& metric) {
    for (const MetricValue& m : records) {
      if (m.Metric == metric && m.Tags.empty()) return m.Value;
    }
    ADD_FAILURE() << "no record " << metric;
    return -1;
  }

  framework::metrics::Registry registry_;
  HostGauges gauges_{registry_};
  common::testing::TempDir root_;
  CpuHistory history_{gauges_, root_.path()};
};

TEST_F(CpuTest, SharesOfTheNewestInterval) {
  EXPECT_FALSE(history_.Prepared());
  Sample("cpu  1000 0 1000 1000 500 0 0 0 0 0\ncpu0 100 10 100 100 50 20 30 40 60 70\n");
  EXPECT_FALSE(history_.Prepared());
  std::optional<std::vector<MetricValue>> none = history_.CpuMetrics();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());  // before the second sample: an empty list

  // cpu0: every column moves by its own amount (user 31, nice 2, system 13, idle 17, iowait 5,
  // irq 3, softirq 7, steal 11, guest 9, guest_nice 2; 100 in all), so a share computed from the
  // wrong column shows. The total line: I/O wait went backwards.
  Sample("cpu  1100 0 1000 1100 400 0 0 0 0 0\ncpu0 131 12 113 117 55 23 37 51 69 72\n");
  ASSERT_TRUE(history_.Prepared());
  framework::log::LogCapture log;
  std::optional<std::vector<MetricValue>> got = history_.CpuMetrics();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u * 10 + 4);
  struct Share {
    const char* metric;
    double (CpuHistory::*fn)(const std::string&) const;
    framework::metrics::GaugeVec* gauge;
    double want;
  } shares[] = {
      {"sys.host.cpu.usage", &CpuHistory::cpuUsage, gauges_.cpu_usage, 83},
      {"sys.host.cpu.idle", &CpuHistory::cpuIdleUsage, gauges_.cpu_idle, 17},
      {"sys.host.cpu.iowait", &CpuHistory::cpuIowait, gauges_.cpu_iowait, 5},
      {"sys.host.cpu.irq", &CpuHistory::cpuIrq, gauges_.cpu_irq, 3},
      {"sys.host.cpu.softirq", &CpuHistory::cpuSoftIrq, gauges_.cpu_softirq, 7},
      {"sys.host.cpu.user", &CpuHistory::cpuUser, gauges_.cpu_user, 31},
      {"sys.host.cpu.nice", &CpuHistory::cpuNice, gauges_.cpu_nice, 2},
      {"sys.host.cpu.system", &CpuHistory::cpuSystem, gauges_.cpu_system, 13},
      {"sys.host.cpu.steal", &CpuHistory::cpuSteal, gauges_.cpu_steal, 11},
      {"sys.host.cpu.guest", &CpuHistory::cpuGuest, gauges_.cpu_guest, 9},
  };
  std::map<std::string, double> c0 = For(*got, "cpu0");
  EXPECT_EQ(c0.size(), 10u);
  for (const Share& share : shares) {
    SCOPED_TRACE(share.metric);
    EXPECT_EQ(c0[share.metric], share.want);                     // the record
    EXPECT_DOUBLE_EQ((history_.*share.fn)("cpu0"), share.want);  // the share function
    EXPECT_DOUBLE_EQ(share.gauge->Get({"cpu0"}), share.want);    // the gauge, unrounded
  }
  // The total line: I/O wait went backwards (500 to 400), so its share is 0 with a warning; the
  // total moved 100 + 100 - 100 ticks.
  std::map<std::string, double> all = For(*got, "cpu");
  EXPECT_EQ(all["sys.host.cpu.iowait"], 0);
  EXPECT_EQ(all["sys.host.cpu.user"], 100);
  EXPECT_NE(log.Text().find("[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
                            "procStatHistory[1].Cpu.Iowait"),
            std::string::npos);
  // Records of one CPU come in the fixed order, each tagged with its CPU.
  const char* order[] = {"usage", "iowait", "irq",    "softirq", "idle",
                         "user",  "nice",   "system", "steal",   "guest"};
  size_t first = 0;
  while ((*got)[first].Tags != "cpu=cpu0") ++first;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ((*got)[first + i].Metric, std::string("sys.host.cpu.") + order[i]);
    EXPECT_EQ((*got)[first + i].MetricType, "gauge");
  }
  EXPECT_EQ(got->back().Metric, "sys.host.cpu.softirq.higher90");
}

TEST_F(CpuTest, SoftIrqCountsLeaveOutTheTotalLine) {
  Sample("cpu  0 0 0 0 0 0 0 0 0 0\ncpu0 0 0 0 0 0 0 0 0 0 0\ncpu1 0 0 0 0 0 0 0 0 0 0\n");
  // cpu0: softirq exactly 50 %; cpu1: 10 %; the total line 95 %.
  Sample("cpu  5 0 0 0 0 0 95 0 0 0\ncpu0 50 0 0 0 0 0 50 0 0 0\ncpu1 90 0 0 0 0 0 10 0 0 0\n");
  std::optional<std::vector<MetricValue>> got = history_.CpuMetrics();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(For(*got, "cpu")["sys.host.cpu.softirq"], 95);
  EXPECT_EQ(Untagged(*got, "sys.host.cpu.softirq.higher50"), 1);
  EXPECT_EQ(Untagged(*got, "sys.host.cpu.softirq.higher70"), 0);
  EXPECT_EQ(Untagged(*got, "sys.host.cpu.softirq.higher85"), 0);
  EXPECT_EQ(Untagged(*got, "sys.host.cpu.softirq.higher90"), 0);
}

TEST_F(CpuTest, IdleCpuKeepsItsLastMovingIntervalAndUnmovedFirstPairIsDropped) {
  framework::log::LogCapture log;
  Sample("cpu0 100 0 0 100 0 0 0 0 0 0\ncpu1 100 0 0 100 0 0 0 0 0 0\n");
  // cpu1 does not move between the first two samples: 0/0, dropped with the message.
  Sample("cpu0 150 0 0 150 0 0 0 0 0 0\ncpu1 100 0 0 100 0 0 0 0 0 0\n");
  std::optional<std::vector<MetricValue>> got = history_.CpuMetrics();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(For(*got, "cpu1").empty());
  EXPECT_EQ(For(*got, "cpu0")["sys.host.cpu.usage"], 50);
  EXPECT_EQ(got->size(), 10u + 4);  // the four counts are still there
  EXPECT_NE(log.Text().find("[funcs][CpuMetrics] Value nan exist. cpu: cpu1, total: 200"),
            std::string::npos);

  // cpu1 moves (user +30 of 40), then stands still: its shares stay those of the moving interval.
  Sample("cpu0 200 0 0 200 0 0 0 0 0 0\ncpu1 130 0 0 110 0 0 0 0 0 0\n");
  EXPECT_EQ(For(*history_.CpuMetrics(), "cpu1")["sys.host.cpu.usage"], 75);
  Sample("cpu0 260 0 0 240 0 0 0 0 0 0\ncpu1 130 0 0 110 0 0 0 0 0 0\n");
  std::map<std::string, double> c1 = For(*history_.CpuMetrics(), "cpu1");
  EXPECT_EQ(c1["sys.host.cpu.usage"], 75);
  EXPECT_EQ(c1["sys.host.cpu.idle"], 25);
  EXPECT_EQ(For(*history_.CpuMetrics(), "cpu0")["sys.host.cpu.usage"], 60);
  Sample("cpu0 300 0 0 300 0 0 0 0 0 0\ncpu1 130 0 0 110 0 0 0 0 0 0\n");
  EXPECT_EQ(For(*history_.CpuMetrics(), "cpu1")["sys.host.cpu.usage"], 75);
}

TEST_F(CpuTest, FailedReadKeepsTheHistoryAndNewCpuWaitsForItsSecondSample) {
  Sample("cpu0 0 0 0 0 0 0 0 0 0 0\n");
  Sample("cpu0 10 0 0 10 0 0 0 0 0 0\ncpu1 5 0 0 5 0 0 0 0 0 0\n");
  std::optional<std::vector<MetricValue>> got = history_.CpuMetrics();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(For(*got, "cpu0")["sys.host.cpu.usage"], 50);
  EXPECT_TRUE(For(*got, "cpu1").empty());  // only in the newest sample
  std::remove(root_.Join("stat").c_str());
  EXPECT_FALSE(history_.UpdateCpuStat().ok());
  EXPECT_EQ(For(*history_.CpuMetrics(), "cpu0")["sys.host.cpu.usage"], 50);
  std::array<std::optional<ProcStat>, 2> kept = history_.Samples();
  ASSERT_TRUE(kept[0] && kept[1]);
  EXPECT_EQ(kept[0]->Cpus.at("cpu0")->User, 10u);
  EXPECT_EQ(kept[1]->Cpus.at("cpu0")->User, 0u);
  EXPECT_EQ(kept[0]->Ctxt, 99u);
}

}  // namespace
}  // namespace agent::funcs
