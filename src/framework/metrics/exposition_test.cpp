// SPDX-License-Identifier: Apache-2.0
#include "framework/metrics/exposition.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "framework/metrics/gauge.h"
#include "framework/metrics/promtool.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace framework::metrics {
namespace {

using ::testing::HasSubstr;

// Checks number formatting against a table, then renders small registries and looks for exact
// fragments of the text. Each registry is local to its test, so no series carry over. The process
// metrics are read from the running test process, so those checks look at names and types, not
// values. The last test follows one labelled gauge through setting, deletion and setting again,
// comparing its snapshot with what the exposition shows.
TEST(FormatValueTest, ClientForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{0, "0"},
               {1, "1"},
               {0.5, "0.5"},
               {96.7, "96.7"},
               {123456, "123456"},
               {1e6, "1e+06"},
               {23861424, "2.3861424e+07"},
               {0.0001, "0.0001"},
               {0.00001, "1e-05"},
               {-2.5, "-2.5"},
               {INFINITY, "+Inf"},
               {-INFINITY, "-Inf"},
               {NAN, "NaN"}};
  for (const Case& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.v;
}

TEST(PrometheusTextTest, GaugesAndProcessMetrics) {
  Registry registry;
  GaugeVec& plain = registry.Add("sys", "host", "test_plain", "plain \\ help\nsecond line", {});
  GaugeVec& labelled = registry.Add("transfer", "connections", "test_create",
                                    "connections create nums", {"connections"});
  registry.Add("sys", "host", "test_never", "never set", {"k"});
  GaugeVec& sends = registry.Add("agent", "", "test_sends_total", "sends", {"outcome"});
  sends.set_type("counter");
  int refreshed = 0;
  registry.AddRefresh([&] {
    ++refreshed;
    sends.Set({"ok"}, refreshed);
  });
  std::string text = PrometheusText(registry);
  // Nothing before the first setting, with labels or without (a family not collected yet has
  // no sample, rather than a 0 that reads like one).
  EXPECT_THAT(text, ::testing::Not(HasSubstr("test_plain")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("test_create")));
  // A refresh runs before every exposition; a counter is typed as one.
  EXPECT_THAT(text, HasSubstr("# HELP agent_test_sends_total sends\n"
                              "# TYPE agent_test_sends_total counter\n"
                              "agent_test_sends_total{outcome=\"ok\"} 1\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("test_never")));
  plain.Set({}, 23861424);
  labelled.Set({"TransferCreate"}, 3);
  labelled.Set({"with \"quote\""}, 1);
  text = PrometheusText(registry);
  EXPECT_EQ(refreshed, 2);
  EXPECT_THAT(text,
              HasSubstr("# HELP sys_host_test_plain plain \\\\ help\\nsecond line\n"
                        "# TYPE sys_host_test_plain gauge\nsys_host_test_plain 2.3861424e+07\n"));
  EXPECT_THAT(
      text, HasSubstr("# TYPE transfer_connections_test_create gauge\n"
                      "transfer_connections_test_create{connections=\"TransferCreate\"} 3\n"
                      "transfer_connections_test_create{connections=\"with \\\"quote\\\"\"} 1\n"));
  for (const char* name :
       {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
        "process_max_fds", "process_virtual_memory_bytes", "process_start_time_seconds"}) {
    EXPECT_THAT(text, HasSubstr(std::string("\n") + name + " ")) << name;
  }
  EXPECT_THAT(text, HasSubstr("# TYPE process_cpu_seconds_total counter\n"));
  // Families come sorted by name.
  EXPECT_LT(text.find("# HELP process_cpu_seconds_total"), text.find("# HELP sys_host_test_plain"));
  EXPECT_LT(text.find("# HELP sys_host_test_plain"),
            text.find("# HELP transfer_connections_test_create"));

  // The exposition passes the Prometheus project's own checker when it is installed.
  if (!framework::metrics::PromtoolInstalled()) GTEST_SKIP() << "promtool not installed";
  EXPECT_EQ(framework::metrics::PromtoolProblems(text), std::nullopt) << text;
}

TEST(GaugeDeleteTest, DeletedSeriesLeaveTheExposition) {
  Registry registry;
  GaugeVec& gone = registry.Add("sys", "host", "test_gone", "gone", {"iface"});
  gone.Set({"eth0"}, 1);
  gone.Set({"eth1"}, 2);
  EXPECT_TRUE(gone.Delete({"eth1"}));
  EXPECT_FALSE(gone.Delete({"eth1"}));  // already gone
  EXPECT_FALSE(gone.Delete({"eth9"}));  // never set
  // The two refused deletions must have left the remaining series untouched.
  EXPECT_EQ(gone.Snapshot(), (std::map<std::vector<std::string>, double>{{{"eth0"}, 1}}));
  std::string text = PrometheusText(registry);
  EXPECT_THAT(text, HasSubstr("sys_host_test_gone{iface=\"eth0\"} 1\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("eth1")));
  // With its last series deleted the family is not shown at all, as before its first setting.
  EXPECT_TRUE(gone.Delete({"eth0"}));
  // An unlabelled gauge would show 0 here; a labelled one without series has no lines, and its
  // family is skipped.
  EXPECT_THAT(PrometheusText(registry), ::testing::Not(HasSubstr("test_gone")));
  // A later setting brings the series back.
  gone.Set({"eth1"}, 3);
  // Reads 3, not the 2 held before the deletion.
  EXPECT_EQ(gone.Get({"eth1"}), 3);
  EXPECT_THAT(PrometheusText(registry), HasSubstr("sys_host_test_gone{iface=\"eth1\"} 3\n"));

  // Several at once: every series the predicate refuses.
  gone.Set({"eth2"}, 4);
  gone.Set({"lo"}, 5);
  // The gauge holds eth1, eth2 and lo at this point, so keeping only lo removes two.
  EXPECT_EQ(gone.DeleteUnless([](const std::vector<std::string>& l) { return l[0] == "lo"; }), 2u);
  EXPECT_EQ(gone.Snapshot(), (std::map<std::vector<std::string>, double>{{{"lo"}, 5}}));
  // A predicate that keeps everything removes nothing and reports zero.
  EXPECT_EQ(gone.DeleteUnless([](const std::vector<std::string>&) { return true; }), 0u);
}

}  // namespace
}  // namespace framework::metrics
