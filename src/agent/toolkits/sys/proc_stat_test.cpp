// SPDX-License-Identifier: Apache-2.0
#include "agent/toolkits/sys/proc_stat.h"

#include <string>

#include "common/testing/temp_dir.h"
#include "framework/log/log_capture.h"
#include "gtest/gtest.h"

namespace agent::toolkits::sys {
namespace {

TEST(ProcStatTest, ParsesCpuLinesAndCounters) {
  common::testing::TempDir root;
  root.WriteFile("stat",
                 "cpu  1 2 3 4 5 6 7 8 9 10 11\n"
                 "cpu0 100 0 50 1000 5 0 2 0 0 0\n"
                 "cpu1 10 x 20\n"  // a malformed counter is skipped, the rest used
                 "cp 1 2\n"        // shorter than "cpu": ignored
                 "cpu9\n"          // fewer than two fields: ignored
                 "ctxt 123\nprocesses 45\nprocs_running 3\nprocs_blocked bad\n");
  framework::log::LogCapture log;
  absl::StatusOr<ProcStat> ps = CurrentProcStat(root.path());
  ASSERT_TRUE(ps.ok()) << ps.status();
  ASSERT_EQ(ps->Cpus.size(), 3u);
  const CpuUsage& c0 = *ps->Cpus.at("cpu0");
  EXPECT_EQ(c0.User, 100u);
  EXPECT_EQ(c0.Nice, 0u);
  EXPECT_EQ(c0.System, 50u);
  EXPECT_EQ(c0.Idle, 1000u);
  EXPECT_EQ(c0.Iowait, 5u);
  EXPECT_EQ(c0.SoftIrq, 2u);
  EXPECT_EQ(c0.Total, 1157u);
  const CpuUsage& all = *ps->Cpus.at("cpu");
  EXPECT_EQ(all.Guest, 9u);
  EXPECT_EQ(all.Total, 66u);  // columns 10 and 11 count in the total only
  const CpuUsage& c1 = *ps->Cpus.at("cpu1");
  EXPECT_EQ(c1.User, 10u);
  EXPECT_EQ(c1.Nice, 0u);
  EXPECT_EQ(c1.System, 20u);
  EXPECT_EQ(c1.Total, 30u);
  EXPECT_EQ(ps->Ctxt, 123u);
  EXPECT_EQ(ps->Processes, 45u);
  EXPECT_EQ(ps->ProcsRunning, 3u);
  EXPECT_EQ(ps->ProcsBlocked, 0u);
  EXPECT_NE(log.Text().find("[funcs][parseCpuFields] strconv.ParseUint failed: strconv.ParseUint: "
                            "parsing \"x\": invalid syntax"),
            std::string::npos);

  EXPECT_FALSE(CurrentProcStat(root.Join("missing")).ok());
}

TEST(ProcStatTest, LongLinesAndLeadingSpaceAsTheKernelWritesThem) {
  std::string intr = "intr 9000";
  for (int i = 0; i < 300; ++i) intr += " " + std::to_string(i);
  const std::string text = "cpu  10 0 10 80 0 0 0 0 0 0\n" + intr +
                           "\n"
                           "  cpu3 1 1 1 1\n"  // told apart by its first field, whatever the indent
                           "ctxt 77\n"
                           "btime 1700000000\n"
                           "processes 9\n"
                           "softirq 500 1 2 3 4 5 6 7 8 9 10\n"
                           "procs_running 2\nprocs_blocked 1\n";
  const ProcStat ps = ParseProcStat(text);
  ASSERT_EQ(ps.Cpus.size(), 2u);
  EXPECT_EQ(ps.Cpus.at("cpu")->Total, 100u);
  EXPECT_EQ(ps.Cpus.at("cpu3")->Total, 4u);
  EXPECT_EQ(ps.Ctxt, 77u);
  EXPECT_EQ(ps.Processes, 9u);
  EXPECT_EQ(ps.ProcsRunning, 2u);
  EXPECT_EQ(ps.ProcsBlocked, 1u);
}

}  // namespace
}  // namespace agent::toolkits::sys
