// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/host.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "agent/funcs/watch_lists.h"
#include "common/testing/temp_dir.h"
#include "gtest/gtest.h"

namespace agent::funcs {
namespace {

TEST(ProcessPercentTest, Records) {
  common::testing::TempDir proc;
  proc.WriteFile("sys/kernel/pid_max", "1000\n");
  proc.WriteFile("5/task/5/stat", "");
  proc.WriteFile("5/task/6/stat", "");
  auto records = ProcessPercent(proc.path());
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0], NewMetricValue("sys.host.process.count.percent", 0.2, "gauge"));
  EXPECT_EQ((*records)[1], NewMetricValue("sys.host.process.count", 2, "gauge"));
  EXPECT_FALSE(ProcessPercent(proc.Join("none")).has_value());
}

TEST(SocketStatSummaryMetricsTest, ThreeRecordsFromThisHost) {
  auto records = SocketStatSummaryMetrics();
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].Metric, "sys.host.tcp.establish.count");
  EXPECT_EQ((*records)[1].Metric, "sys.host.tcp.timewait.count");
  EXPECT_EQ((*records)[2].Metric, "sys.host.tcp.closewait.count");
}

TEST(PortMetricsTest, ListeningAndClosedPorts) {
  EXPECT_TRUE(PortMetrics({})->empty());
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  uint32_t open_port = ntohs(sa.sin_port);
  uint32_t closed_port = 1;  // nothing listens on tcpmux here
  auto records = PortMetrics({open_port, closed_port});
  close(fd);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].Tags, "port=" + std::to_string(open_port));
  EXPECT_EQ((*records)[0].Value, 1);
  EXPECT_EQ((*records)[1].Tags, "port=1");
  EXPECT_EQ((*records)[1].Value, 0);
}

// An `ss` that prints a little and then hangs: the killed pipeline's output is no reading, so the
// socket summary fails and the port gets no record (rather than zeros, or "down").
TEST(ShellCollectorsTest, ATimedOutPipelineIsAFailedReading) {
  common::testing::TempDir bin;
  std::string ss =
      bin.WriteFile("ss", "#!/bin/sh\necho 'ESTAB 5'\necho 'x 0.0.0.0:22 y'\nexec sleep 30\n");
  ASSERT_EQ(chmod(ss.c_str(), 0755), 0);
  std::string old_path = getenv("PATH");
  setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
  auto summary = SocketStatSummaryMetrics();
  auto ports = PortMetrics({22});
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(summary.has_value());
  ASSERT_TRUE(ports.has_value());
  EXPECT_TRUE(ports->empty());
}

}  // namespace
}  // namespace agent::funcs
