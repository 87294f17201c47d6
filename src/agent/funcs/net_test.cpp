// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/net.h"

#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "absl/strings/str_cat.h"
#include "agent/config/config.h"
#include "agent/funcs/gauges.h"
#include "common/clock.h"
#include "common/testing/temp_dir.h"
#include "framework/metrics/gauge.h"
#include "gtest/gtest.h"

namespace agent::funcs {
namespace {

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Publish(std::make_shared<config::GlobalConfig>());
    Reset();
  }
  // A history with nothing kept.
  void Reset() {
    history_ =
        std::make_unique<IfaceHistory>(gauges_, root_.Join("proc"), root_.Join("sys"), clock_);
  }
  // A refresh whose read fails (the file is gone); the error.
  absl::Status FailedRefresh() {
    std::remove(root_.Join("proc/net/dev").c_str());
    return history_->UpdateIfStats();
  }

  // Writes /proc/net/dev with one line per interface (16 counters each) and refreshes.
  void Refresh(const std::map<std::string, std::string>& ifaces) {
    std::string text = "Inter-| header\n face | header\n";
    for (const auto& [name, counters] : ifaces)
      absl::StrAppend(&text, "  ", name, ": ", counters, "\n");
    root_.WriteFile("proc/net/dev", text);
    ASSERT_TRUE(history_->UpdateIfStats().ok());
  }
  static std::string Counters(int64_t in_bytes, int64_t in_packets, int64_t in_dropped,
                              int64_t out_bytes, int64_t out_packets) {
    return absl::StrCat(in_bytes, " ", in_packets, " 0 ", in_dropped, " 0 0 0 0 ", out_bytes, " ",
                        out_packets, " 0 0 0 0 0 0");
  }
  static std::map<std::string, double> For(const std::vector<MetricValue>& records,
                                           const std::string& iface) {
    std::map<std::string, double> out;
    for (const MetricValue& m : records) {
      if (m.Tags == "iface=" + iface) out[m.Metric] = m.Value;
    }
    return out;
  }

  framework::metrics::Registry registry_;
  HostGauges gauges_{registry_};
  common::testing::TempDir root_;
  common::ManualClock clock_{absl::FromUnixSeconds(1700000000)};
  std::unique_ptr<IfaceHistory> history_;
};

TEST_F(NetTest, RatesOverTheRefreshInterval) {
  root_.WriteFile("sys/class/net/eth0/speed", "1000\n");
  Refresh({{"eth0", Counters(1000, 10, 0, 500, 10)}});
  EXPECT_FALSE(history_->NetMetrics().has_value());  // one reading only: no list
  clock_.Advance(absl::Seconds(60));
  // 7.5e9 bytes in 60 s on a 1000 Mbit/s link; 7 packets of which 3 dropped.
  Refresh({{"eth0", Counters(1000 + 7500000000, 17, 3, 500 + 6000000, 10)}});
  std::optional<std::vector<MetricValue>> got = history_->NetMetrics();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 12u);
  std::map<std::string, double> eth = For(*got, "eth0");
  EXPECT_EQ(eth["sys.host.net.in.bytes"], 125000000);
  EXPECT_EQ(eth["sys.host.net.out.bytes"], 100000);
  EXPECT_EQ(eth["sys.host.net.in.packets"], 0.1);         // 7 / 60 rounded to one decimal
  EXPECT_EQ(eth["sys.host.net.in.dropped"], 3);           // a count, not a rate
  EXPECT_EQ(eth["sys.host.net.in.dropped.percent"], 42);  // 300 / 7 in integers
  EXPECT_EQ(eth["sys.host.net.out.dropped.percent"], 0);  // no packets: 0
  EXPECT_DOUBLE_EQ(eth["sys.host.net.in.percent"], 100);
  const char* order[] = {"in.bytes",   "out.bytes",   "in.packets",         "out.packets",
                         "in.errors",  "out.errors",  "in.dropped",         "out.dropped",
                         "in.percent", "out.percent", "in.dropped.percent", "out.dropped.percent"};
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ((*got)[i].Metric, std::string("sys.host.net.") + order[i]);
  }
  EXPECT_EQ(gauges_.net_in_bytes->Get({"eth0"}), 125000000);
  EXPECT_DOUBLE_EQ(gauges_.net_in_percent->Get({"eth0"}), 100);
  EXPECT_EQ(history_->NetDelta("eth0", NetInPackages), 7);
  EXPECT_EQ(history_->NetDelta("eth0", NetTS), 60);
  EXPECT_EQ(history_->NetDelta("eth9", NetInPackages), 0);
}

TEST_F(NetTest, VentNamesLosePercentRecords) {
  Refresh({{"tapvent1", Counters(0, 1, 0, 0, 1)}, {"eth1", Counters(0, 1, 0, 0, 1)}});
  clock_.Advance(absl::Seconds(10));
  Refresh({{"tapvent1", Counters(100, 2, 0, 0, 1)}, {"eth1", Counters(600, 2, 0, 0, 1)}});
  std::optional<std::vector<MetricValue>> got = history_->NetMetrics();
  ASSERT_TRUE(got.has_value());
  std::map<std::string, double> vent = For(*got, "tapvent1");
  EXPECT_EQ(vent.size(), 10u);
  EXPECT_EQ(vent.count("sys.host.net.in.percent"), 0u);
  EXPECT_EQ(vent["sys.host.net.in.bytes"], 10);
  EXPECT_EQ(gauges_.net_in_percent->Get({"tapvent1"}), 0);  // the gauge is still set
  EXPECT_EQ(For(*got, "eth1").size(), 12u);
}

TEST_F(NetTest, WallClockStepBetweenReadingsLeavesRatesAlone) {
  // The host's time set back or forward between two readings 60 s apart.
  const absl::Duration steps[] = {absl::Hours(-1), absl::Seconds(-30), absl::Seconds(30),
                                  absl::Hours(1)};
  for (absl::Duration step : steps) {
    SCOPED_TRACE(absl::FormatDuration(step));
    Reset();
    Refresh({{"eth0", Counters(1000, 10, 0, 500, 10)}});
    clock_.Advance(absl::Seconds(60));
    clock_.StepWall(step);
    Refresh({{"eth0", Counters(1000 + 6000000, 70, 0, 500 + 120000, 40)}});
    std::optional<std::vector<MetricValue>> got = history_->NetMetrics();
    ASSERT_TRUE(got.has_value());
    std::map<std::string, double> eth = For(*got, "eth0");
    EXPECT_EQ(eth["sys.host.net.in.bytes"], 100000);
    EXPECT_EQ(eth["sys.host.net.out.bytes"], 2000);
    EXPECT_EQ(eth["sys.host.net.in.packets"], 1);
    EXPECT_EQ(eth["sys.host.net.out.packets"], 0.5);
    EXPECT_EQ(history_->NetDelta("eth0", NetTS), 60);
  }
}

TEST_F(NetTest, CounterThatWentDownSkipsTheInterfaceForTheCycle) {
  // Column (0-based, of the 16 after the colon) of each counter the records are made from.
  struct Case {
    const char* counter;
    size_t column;
  } cases[] = {{"in bytes", 0},  {"in packets", 1},  {"in errors", 2},   {"in dropped", 3},
               {"out bytes", 8}, {"out packets", 9}, {"out errors", 10}, {"out dropped", 11}};
  auto line = [](int64_t base, size_t lowered = 16) {
    std::string text;
    for (size_t i = 0; i < 16; ++i) {
      absl::StrAppend(&text, i == 0 ? "" : " ", i == lowered ? 5 : base);
    }
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    Reset();
    Refresh({{"eth0", line(100)}, {"eth1", line(100)}});
    clock_.Advance(absl::Seconds(10));
    Refresh({{"eth0", line(200)}, {"eth1", line(200)}});
    ASSERT_TRUE(history_->NetMetrics().has_value());
    EXPECT_EQ(gauges_.net_in_bytes->Get({"eth0"}), 10);
    // eth0's counter drops from 200 to 5 (the interface was re-created or its counters reset).
    clock_.Advance(absl::Seconds(10));
    Refresh({{"eth0", line(300, c.column)}, {"eth1", line(400)}});
    std::optional<std::vector<MetricValue>> got = history_->NetMetrics();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(For(*got, "eth0").empty());
    EXPECT_EQ(For(*got, "eth1").size(), 12u);
    EXPECT_EQ(For(*got, "eth1")["sys.host.net.in.bytes"], 20);
    EXPECT_EQ(gauges_.net_in_bytes->Get({"eth0"}), 10);  // left as it was
    // The next cycle compares two readings taken after the drop (the lowered counter stays at 5).
    clock_.Advance(absl::Seconds(10));
    Refresh({{"eth0", line(400, c.column)}, {"eth1", line(500)}});
    got = history_->NetMetrics();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(For(*got, "eth0").size(), 12u);
  }
}

TEST_F(NetTest, InterfaceAbsentForThreeRefreshesLeavesTheHistoryAndItsGauges) {
  auto gauge_ifaces = [this] {
    std::set<std::string> names;
    for (framework::metrics::GaugeVec* g : {gauges_.net_in_bytes, gauges_.net_out_bytes,
                                            gauges_.net_in_percent, gauges_.net_out_percent}) {
      for (const auto& [labels, v] : g->Snapshot()) names.insert(labels[0]);
    }
    return names;
  };
  Refresh({{"eth0", Counters(0, 1, 0, 0, 1)},
           {"eth8", Counters(0, 1, 0, 0, 1)},
           {"eth9", Counters(0, 1, 0, 0, 1)}});
  clock_.Advance(absl::Seconds(10));
  Refresh({{"eth0", Counters(10, 2, 0, 0, 1)},
           {"eth8", Counters(600, 2, 0, 0, 1)},
           {"eth9", Counters(100, 2, 0, 0, 1)}});
  ASSERT_TRUE(history_->NetMetrics().has_value());
  EXPECT_EQ(gauge_ifaces().count("eth8"), 1u);
  EXPECT_EQ(gauge_ifaces().count("eth9"), 1u);

  // eth8 and eth9 are gone for two refreshes: still reported with their last pair.
  for (int i = 0; i < 2; ++i) {
    clock_.Advance(absl::Seconds(10));
    Refresh({{"eth0", Counters(20 + 10 * i, 3 + i, 0, 0, 1)}});
    std::optional<std::vector<MetricValue>> got = history_->NetMetrics();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(For(*got, "eth8")["sys.host.net.in.bytes"], 60);
  }
  // eth9 comes back: its pair spans the whole gap (30 s) and it counts as present again.
  clock_.Advance(absl::Seconds(10));
  Refresh({{"eth0", Counters(40, 5, 0, 0, 1)}, {"eth9", Counters(400, 3, 0, 0, 1)}});
  std::optional<std::vector<MetricValue>> got = history_->NetMetrics();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(For(*got, "eth9")["sys.host.net.in.bytes"], 10);
  // The third refresh without eth8: no records, no gauge series.
  EXPECT_TRUE(For(*got, "eth8").empty());
  EXPECT_EQ(gauge_ifaces().count("eth8"), 0u);
  EXPECT_EQ(history_->NetDelta("eth8", NetInBytes), 0);
  EXPECT_EQ(gauge_ifaces().count("eth9"), 1u);
  EXPECT_EQ(For(*got, "eth0").size(), 12u);

  // eth9 absent for three more refreshes leaves as well; a failed read does not count.
  for (int i = 0; i < 2; ++i) {
    clock_.Advance(absl::Seconds(10));
    Refresh({{"eth0", Counters(50 + 10 * i, 6 + i, 0, 0, 1)}});
  }
  EXPECT_FALSE(FailedRefresh().ok());
  EXPECT_EQ(gauge_ifaces().count("eth9"), 1u);
  clock_.Advance(absl::Seconds(10));
  Refresh({{"eth0", Counters(70, 8, 0, 0, 1)}});
  got = history_->NetMetrics();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(For(*got, "eth9").empty());
  EXPECT_EQ(gauge_ifaces().count("eth9"), 0u);
  EXPECT_EQ(gauge_ifaces().count("eth0"), 1u);
}

TEST_F(NetTest, PrefixListFromTheConfigurationAndFailedReads) {
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Collector = config::CollectorConfig{std::vector<std::string>{"eth"}, {}, {}};
  config::Publish(cfg);
  Refresh({{"eth0", Counters(0, 1, 0, 0, 1)}, {"docker0", Counters(0, 1, 0, 0, 1)}});
  clock_.Advance(absl::Seconds(1));
  Refresh({{"eth0", Counters(5, 2, 0, 0, 1)}, {"docker0", Counters(5, 2, 0, 0, 1)}});
  EXPECT_TRUE(FailedRefresh().code() == absl::StatusCode::kNotFound);
  std::optional<std::vector<MetricValue>> got = history_->NetMetrics();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(For(*got, "eth0")["sys.host.net.in.bytes"], 5);  // the failed read changed nothing
  EXPECT_TRUE(For(*got, "docker0").empty());
}

}  // namespace
}  // namespace agent::funcs
