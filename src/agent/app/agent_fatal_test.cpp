// SPDX-License-Identifier: Apache-2.0
// The fatal errors of the whole agent: an address that cannot be resolved ends start-up, and a
// later resolution that fails reaches the running agent's owner, instead of ending the process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "agent/app/agent.h"
#include "agent/app/agent_test_support.h"
#include "agent/config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An address that cannot be resolved ends start-up with the error (the entry point then ends
// with status 1): ten dials per server with their lines, then the summary line.
TEST_F(AgentTest, AnUnresolvableAddressIsAFatalStartError) {
  std::vector<std::string> refused;
  std::vector<int> fds;
  for (int i = 0; i < 2; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);  // never listening
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    refused.push_back(absl::StrCat("127.0.0.1:", ntohs(a.sin_port)));
    fds.push_back(fd);
  }
  UseConfig([&](std::string& text) {
    absl::StrReplaceAll({{R"("ip":"127.0.0.1")", R"("ip":"")"},
                         {zk_->connect_string(), absl::StrJoin(refused, ",")}},
                        &text);
  });
  AgentOptions options = Options();
  options.sshd_config = dir_.WriteFile("sshd_config", "Port 22\n");
  options.resolve_pause = absl::Milliseconds(10);
  testing::internal::CaptureStderr();
  absl::Status st;
  {
    Agent agent(options);
    st = agent.Start();
    agent.Stop(agent.StopDeadline());
  }
  const std::string err = testing::internal::GetCapturedStderr();
  for (int fd : fds) close(fd);
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(err, HasSubstr("[INFO][main][main] ip is not configured,resolve it"));
  for (const std::string& zk : refused) {
    int dials = 0;
    const std::string line = "get local addr failed dial tcp " + zk +
                             ": connect: Connection "
                             "refused dial count:";
    for (size_t p = err.find(line); p != std::string::npos; p = err.find(line, p + 1)) ++dials;
    EXPECT_EQ(dials, 10) << zk;
    EXPECT_THAT(
        err,
        HasSubstr("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk= " + zk + "\n"));
  }
  EXPECT_THAT(err, HasSubstr("[ERROR][config][InitLocalIp] get local addr failed from all zk in "
                             "ZkList\n"));
  EXPECT_THAT(err, Not(HasSubstr("start agent success")));
}

// The second resolution (after a while) that finds nothing ends the running agent: its owner is
// told and stops it.
TEST_F(AgentTest, ASecondResolutionThatFailsIsToldToTheOwner) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string refused = absl::StrCat("127.0.0.1:", ntohs(a.sin_port));
  // The first resolution reads the SSH server's address; the second finds the file gone and
  // every server refusing.
  UseConfig([&](std::string& text) {
    absl::StrReplaceAll({{R"("ip":"127.0.0.1")", R"("ip":"")"},
                         {zk_->connect_string(), refused},
                         {R"("http":{"enabled":true)", R"("http":{"enabled":false)"}},
                        &text);
  });
  AgentOptions options = Options();
  options.sshd_config = dir_.WriteFile("sshd_config", "ListenAddress 10.20.30.40\n");
  options.resolve_pause = absl::Milliseconds(10);
  options.address_refresh = absl::Seconds(1);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<absl::Status> told;
  options.on_fatal = [&](const absl::Status& st) {
    std::lock_guard<std::mutex> lock(mu);
    told = st;
    cv.notify_all();
  };
  Agent agent(options);
  ASSERT_TRUE(agent.Start().ok());
  EXPECT_EQ(config::Config()->Ip, "10.20.30.40");
  std::filesystem::remove(options.sshd_config);
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return told.has_value(); }));
  }
  agent.Stop(agent.StopDeadline());
  close(fd);
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->message(), "get local addr failed from all zk in ZkList");
}

}  // namespace
}  // namespace agent::app
