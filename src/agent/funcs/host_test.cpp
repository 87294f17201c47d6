// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/host.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "agent/funcs/watch_lists.h"
#include "agent/plugins/runner.h"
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

// The one listing of a round counts what the per-port pipeline counted: awk itself is run over
// the same listing of this machine's sockets (with a TCP listener and a bound UDP socket of the
// test's own), for every port in it and a few that are not, plus lines awk splits in its own ways.
TEST(PortMetricsTest, OneListingCountsAsThePerPortPipelineDid) {
  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(listen(tcp, 1), 0);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  plugins::ShellResult run = plugins::RunShell("ss -tlnua 2>/dev/null", absl::Seconds(5), "");
  close(tcp);
  close(udp);
  ASSERT_TRUE(run.error.ok()) << run.error;
  const std::string listing = run.output + "odd\tline\t with tabs 10.0.0.1:4242\t*:*\n" +
                              "9.9.9.9:4243\n" + "a b [::ffff:127.0.0.1]:4244 c\n" +
                              "x 0.0.0.0:44 y\n" + "x 0.0.0.0:4444 y\n";
  common::testing::TempDir dir;
  const std::string file = dir.WriteFile("ss.txt", listing);
  std::set<uint32_t> ports = {1, 44, 4242, 4243, 4244, 4444, 65535};
  for (absl::string_view line : absl::StrSplit(run.output, '\n')) {
    std::vector<absl::string_view> fields =
        absl::StrSplit(line, absl::ByAnyChar(" \t"), absl::SkipEmpty());
    if (fields.size() < 2) continue;
    absl::string_view local = fields[fields.size() - 2];
    uint32_t port = 0;
    size_t colon = local.rfind(':');
    if (colon != absl::string_view::npos && absl::SimpleAtoi(local.substr(colon + 1), &port)) {
      ports.insert(port);
    }
  }
  ASSERT_GE(ports.size(), 9u);  // the test's two sockets at least
  for (uint32_t port : ports) {
    plugins::ShellResult awk = plugins::RunShell(
        absl::StrFormat("awk '$(NF-1)~/:%d$/' %s|wc -l", port, file), absl::Seconds(5), "");
    ASSERT_TRUE(awk.error.ok()) << awk.error;
    size_t want = 0;
    ASSERT_TRUE(absl::SimpleAtoi(absl::StripAsciiWhitespace(awk.output), &want)) << awk.output;
    EXPECT_EQ(CountPortLines(listing, port), want) << "port " << port;
  }
  EXPECT_EQ(CountPortLines(listing, 44), 1u);    // not the ":4444" line
  EXPECT_EQ(CountPortLines(listing, 4243), 1u);  // a one-field line is its own $(NF-1)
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
