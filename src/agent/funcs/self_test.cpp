// SPDX-License-Identifier: Apache-2.0
// The agent's own health collectors: spool size walked in process, reachability of an address,
// its own process figures, retry counters.
#include "agent/funcs/self.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "absl/strings/str_cat.h"
#include "agent/config/config.h"
#include "agent/funcs/process_cpu.h"
#include "agent/toolkits/sys/process.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::funcs {
namespace {

std::map<std::string, double> ByMetric(const std::vector<MetricValue>& records) {
  std::map<std::string, double> out;
  for (const MetricValue& m : records) out[m.Metric] = m.Value;
  return out;
}

void WriteBytes(const std::string& path, size_t n) {
  std::ofstream(path, std::ios::binary) << std::string(n, 'x');
}

TEST(DirectorySizeTest, ApparentSizeWithoutLinksFollowedAndHardLinksOnce) {
  common::testing::TempDir dir;
  const std::string spool = dir.Join("spool dir;x");
  std::filesystem::create_directories(spool + "/sub");
  WriteBytes(spool + "/a", 1000);
  WriteBytes(spool + "/sub/b", 24);
  WriteBytes(dir.Join("outside"), 5 << 20);
  std::filesystem::create_symlink(dir.Join("outside"), spool + "/link");
  std::filesystem::create_directory_symlink(dir.path(), spool + "/dirlink");
  std::filesystem::create_hard_link(spool + "/a", spool + "/a2");
  absl::StatusOr<uint64_t> size = DirectorySize(spool);
  ASSERT_TRUE(size.ok()) << size.status();
  uint64_t want = 1000 + 24;
  for (const char* p : {"", "/sub", "/link", "/dirlink"}) {
    struct stat st {};
    ASSERT_EQ(lstat((spool + p).c_str(), &st), 0);
    want += static_cast<uint64_t>(st.st_size);
  }
  EXPECT_EQ(*size, want);
  EXPECT_TRUE(absl::IsNotFound(DirectorySize(dir.Join("missing")).status()));
}

TEST(FilledDataMetricsTest, WholeMebibytesOfTheSpool) {
  common::testing::TempDir dir;
  const std::string spool = dir.Join("spool dir;x");
  std::filesystem::create_directories(spool);
  WriteBytes(spool + "/20260101", 1572864);
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Resender = config::ResenderConfig{true, 60, 3600, spool, dir.Join("gray")};
  config::Publish(cfg);
  EXPECT_EQ(ByMetric(*FilledDataMetrics())["sys.host.filled.data.volume"], 1);
  cfg = std::make_shared<config::GlobalConfig>();
  cfg->Resender = config::ResenderConfig{true, 60, 3600, dir.Join("missing"), ""};
  config::Publish(cfg);
  EXPECT_EQ(ByMetric(*FilledDataMetrics())["sys.host.filled.data.volume"], 0);
}

// A one-shot HTTP server on loopback answering every connection with `reply`.
class TinyServer {
 public:
  explicit TinyServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 4);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)!read(c, buf, sizeof(buf));
      (void)!write(c, reply_.data(), reply_.size());
      close(c);
    });
  }
  ~TinyServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(CheckAddrTest, AnyAnswerCounts) {
  TinyServer not_found("HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnope!");
  EXPECT_TRUE(CheckAddr(absl::StrCat("http://127.0.0.1:", not_found.port(), "/pkg")));
  int closed_port = 0;
  {
    TinyServer gone("");
    closed_port = gone.port();
    // Its one connection is taken below by nobody: the server is closed when this block ends.
  }
  EXPECT_FALSE(CheckAddr(absl::StrCat("http://127.0.0.1:", closed_port, "/pkg")));
  EXPECT_FALSE(CheckAddr("ftp://127.0.0.1/pkg"));
  EXPECT_FALSE(CheckAddr("file:///etc/passwd"));
  EXPECT_FALSE(CheckAddr("not an address"));
  EXPECT_TRUE(CheckAddr(""));
}

// Whatever else runs on the host: the updater lookup is handed in.
TEST(AgentMetricsTest, OwnFiguresWithAndWithoutUpdater) {
  const int32_t me = static_cast<int32_t>(getpid());
  absl::StatusOr<common::proc::PidStat> st = toolkits::sys::ReadStat(me);
  ASSERT_TRUE(st.ok());
  ProcessCpuTable table(common::SystemClock());
  table.addProcessStat(me, 12.5, st->starttime);
  framework::log::LogCapture capture;
  ASSERT_TRUE(capture.ok());
  FailureTeller missing;
  auto none = [] { return absl::StatusOr<std::string>(absl::NotFoundError("process not exist")); };
  const int64_t before = *GetMemUsage(me);
  std::optional<std::vector<MetricValue>> records = AgentMetrics(table, none, missing);
  const int64_t after = *GetMemUsage(me);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].Metric, "sys.host.agent.alive");
  EXPECT_EQ((*records)[0].Value, 1);
  EXPECT_EQ((*records)[1].Metric, "sys.host.agent.cpu.usage");
  EXPECT_EQ((*records)[1].Value, 12.5);
  EXPECT_EQ((*records)[2].Metric, "sys.host.agent.memory.used");
  // The live figure, read between the two readings around the call.
  EXPECT_GE((*records)[2].Value, static_cast<double>(std::min(before, after)));
  EXPECT_LE((*records)[2].Value, static_cast<double>(std::max(before, after)));
  EXPECT_GT((*records)[2].Value, 0);  // a sanitizer build holds more than a MiB

  // An updater found: its CPU entry and memory too (this very process stands in for it).
  auto found = [me] { return absl::StatusOr<std::string>(std::to_string(me)); };
  records = AgentMetrics(table, found, missing);
  ASSERT_EQ(records->size(), 5u);
  EXPECT_EQ((*records)[3].Metric, "sys.host.agentupdate.cpu.usage");
  EXPECT_EQ((*records)[3].Value, 12.5);
  EXPECT_EQ((*records)[4].Metric, "sys.host.agentupdate.memory.used");
  EXPECT_GT((*records)[4].Value, 0);

  // A host without the updater is told once per change, not at every collection: three stretches
  // of failed lookups (one call, two, two) with successes between them are three lines.
  for (int i = 0; i < 2; ++i) AgentMetrics(table, none, missing);
  AgentMetrics(table, found, missing);
  for (int i = 0; i < 2; ++i) AgentMetrics(table, none, missing);
  const std::string text = capture.Text();
  const std::string line =
      "[ERROR][funcs][AgentMetrics] get agent update pid failed: process not exist\n";
  size_t told = 0;
  for (size_t p = text.find(line); p != std::string::npos; p = text.find(line, p + 1)) ++told;
  EXPECT_EQ(told, 3u) << text;
}

TEST(AgentRetryTest, BothCounters) {
  stats::Counters counters;
  counters.TransferRetryNum.store(3);
  counters.TransferGrayRetryNum.store(4);
  std::optional<std::vector<MetricValue>> records = AgentRetry(counters);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].Metric, "sys.host.agent.retry");
  EXPECT_EQ((*records)[0].Value, 3);
  EXPECT_EQ((*records)[1].Metric, "sys.host.agent.gray.retry");
  EXPECT_EQ((*records)[1].Value, 4);
}

}  // namespace
}  // namespace agent::funcs
