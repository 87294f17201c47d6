// SPDX-License-Identifier: Apache-2.0
// Process-state counts over a fixture tree and over this machine, the top processes' records and
// the kernel log's.
#include "agent/funcs/process.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agent/config/klog.h"
#include "agent/funcs/klog.h"
#include "agent/funcs/top.h"
#include "agent/toolkits/sys/klog.h"
#include "common/testing/temp_dir.h"
#include "gtest/gtest.h"

namespace agent::funcs {
namespace {

std::string Stat(int pid, const std::string& comm, char state, int ppid) {
  return absl::StrCat(pid, " (", comm, ") ", std::string(1, state), " ", ppid,
                      " 1 1 0 -1 0 0 0 0 0 5 5 0 0 20 0 1 0 100 4096 10 0 0 0 0 0\n");
}

std::map<std::string, double> ByMetric(const std::vector<MetricValue>& records) {
  std::map<std::string, double> out;
  for (const MetricValue& m : records) out[m.Metric] = m.Value;
  return out;
}

TEST(ProcessStatusTest, CountsUserProcessesByState) {
  common::testing::TempDir dir;
  dir.WriteFile("2/stat", Stat(2, "kthreadd", 'S', 0));
  dir.WriteFile("3/stat", Stat(3, "kworker/0:0", 'I', 2));  // a kernel thread: left out
  dir.WriteFile("4/stat", Stat(4, "ksoftirqd) R 1 (", 'D', 2));
  dir.WriteFile("10/stat", Stat(10, "busy", 'R', 1));
  dir.WriteFile("11/stat", Stat(11, "sleepy one", 'S', 1));
  dir.WriteFile("12/stat", Stat(12, "a) Z 1 (", 'S', 1));
  dir.WriteFile("13/stat", Stat(13, "zombie", 'Z', 10));
  dir.WriteFile("14/stat", Stat(14, "disk", 'D', 1));
  dir.WriteFile("15/stat", Stat(15, "stopped", 'T', 1));  // counted, not reported
  dir.WriteFile("16/cmdline", "");                        // ended before its stat was read
  std::optional<std::vector<MetricValue>> records = ProcessStatus(dir.path());
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 4u);
  EXPECT_EQ(ByMetric(*records), (std::map<std::string, double>{
                                    {"sys.host.process.count.status.d", 1},
                                    {"sys.host.process.count.status.r", 1},
                                    {"sys.host.process.count.status.s", 3},
                                    {"sys.host.process.count.status.z", 1},
                                }));
  for (const MetricValue& m : *records) {
    EXPECT_EQ(m.Tags, "");
    EXPECT_EQ(m.MetricType, "gauge");
  }
}

TEST(ProcessStatusTest, UnreadableTreeGivesNothing) {
  EXPECT_FALSE(ProcessStatus("/nonexistent/proc").has_value());
}

TEST(ProcessStatusTest, ThisMachine) {
  std::optional<std::vector<MetricValue>> records = ProcessStatus();
  ASSERT_TRUE(records.has_value());
  std::map<std::string, double> got = ByMetric(*records);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_GE(got["sys.host.process.count.status.r"], 1);  // this test itself
  EXPECT_GE(got["sys.host.process.count.status.s"], 1);
}

TEST(TopRecordsTest, ThreeRecordsPerEntryWithSafeTags) {
  std::vector<MetricValue> got =
      TopRecords({{70000, "cc1plus", "root", 99.5, 0.5, 7}, {12, "a,b", "us,er", 0, 0, 0}});
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].Metric, "sys.host.topprocess.cpu.usage");
  EXPECT_EQ(got[0].Tags, "pid=70000,process=cc1plus,user=root");
  EXPECT_EQ(got[0].Value, 99.5);
  EXPECT_EQ(got[1].Metric, "sys.host.topprocess.memory.usage");
  EXPECT_EQ(got[1].Value, 0.5);
  EXPECT_EQ(got[2].Metric, "sys.host.topprocess.open.file");
  EXPECT_EQ(got[2].Value, 7);
  EXPECT_EQ(got[3].Tags, "pid=12,process=a_b,user=us_er");
}

TEST(KernelLogTest, RecordsPerRuleAndTheCap) {
  auto rules = std::make_shared<config::KlogConfs>();
  rules->push_back({1, "Out of memory", "", "oom", nullptr});
  rules->push_back({2, "segfault", "", "se,gv", nullptr});
  config::KlogRules current;
  current.Publish(rules);
  toolkits::sys::KernelLogAlarm alarm;
  for (int i = 0; i < 3; ++i) alarm.appendData("Out of memory");
  alarm.appendData("a rule no longer listed");
  std::vector<MetricValue> got = *KernelLog(current, alarm);
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].Metric, "sys.host.kernel.log");
    EXPECT_EQ(got[i].Tags, "type=oom");
    EXPECT_EQ(got[i].Value, 1);
  }
  EXPECT_EQ(got[3].Tags, "type=se_gv");
  EXPECT_EQ(got[3].Value, 0);
  // Taken: the next call reports nothing matched.
  got = *KernelLog(current, alarm);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Value, 0);
  // Without a spill every match is handed back, however many.
  for (int i = 0; i < 1005; ++i) alarm.appendData("segfault");
  got = *KernelLog(current, alarm);
  EXPECT_EQ(got.size(), 1u + 1005u);
  // On the way out only the matches are taken; rules without any give nothing.
  alarm.appendData("segfault");
  alarm.appendData("segfault");
  uint64_t take = 0;
  got = TakeKernelLogMatches(current, alarm, &take);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Tags, "type=se_gv");
  EXPECT_EQ(got[1].Value, 1);
  EXPECT_TRUE(TakeKernelLogMatches(current, alarm, &take).empty());
}

// Past the memory bound of one round (over all rules, in list order) the records go to the spill
// in chunks; none is dropped and no chunk is larger than its bound.
TEST(KernelLogTest, MatchesBeyondTheBoundGoToTheSpillInChunks) {
  auto rules = std::make_shared<config::KlogConfs>();
  rules->push_back({1, "Out of memory", "", "oom", nullptr});
  rules->push_back({2, "segfault", "", "segv", nullptr});
  config::KlogRules current;
  current.Publish(rules);
  struct Case {
    int64_t oom, segv;
    int64_t kept_oom, kept_segv;  // handed back as value-1 records
  };
  const int64_t bound = kKlogRecordsInMemory;
  const Case cases[] = {
      {bound, 0, bound, 0},
      {bound + 1, 3, bound, 0},
      {bound - 10, 2500, bound - 10, 10},
      {5, bound + 3 * kKlogSpillChunk + 7, 5, bound - 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.oom << " " << c.segv);
    toolkits::sys::KernelLogAlarm alarm;
    for (int64_t i = 0; i < c.oom; ++i) alarm.appendData("Out of memory");
    for (int64_t i = 0; i < c.segv; ++i) alarm.appendData("segfault");
    std::map<std::string, int64_t> spilled;
    size_t largest = 0;
    KlogSpill spill = [&](const std::vector<MetricValue>& chunk) {
      largest = std::max(largest, chunk.size());
      for (const MetricValue& m : chunk) {
        ASSERT_EQ(m.Metric, "sys.host.kernel.log");
        ASSERT_EQ(m.Value, 1);
        ++spilled[m.Tags];
      }
    };
    std::vector<MetricValue> got = *KernelLog(current, alarm, nullptr, spill);
    std::map<std::string, int64_t> kept;
    for (const MetricValue& m : got) {
      if (m.Value == 1) ++kept[m.Tags];
    }
    EXPECT_EQ(kept["type=oom"], c.kept_oom);
    EXPECT_EQ(kept["type=segv"], c.kept_segv);
    EXPECT_EQ(spilled["type=oom"], c.oom - c.kept_oom);
    EXPECT_EQ(spilled["type=segv"], c.segv - c.kept_segv);
    EXPECT_LE(largest, static_cast<size_t>(kKlogSpillChunk));
  }
}

}  // namespace
}  // namespace agent::funcs
