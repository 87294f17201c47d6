// SPDX-License-Identifier: Apache-2.0
// The name container through ZooKeeper's outages: an ensemble member without quorum, sessions
// that expire, and an ensemble with one server down.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "common/clock.h"
#include "common/testing/eventually.h"
#include "framework/nameservice/name_container.h"
#include "framework/nameservice/name_container_test_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/zk_server.h"

namespace framework::nameservice {
namespace {

using ::testing::UnorderedElementsAre;

// A stand-in for an ensemble member without quorum on `port`: it takes every connection, answers
// "srvr" as such a server does and closes; it counts the connections.
class NotServing {
 public:
  explicit NotServing(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd_, 64) == 0;
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted_;
        char buf[64];
        pollfd p = {c, POLLIN, 0};
        if (poll(&p, 1, 200) > 0 && recv(c, buf, sizeof(buf), 0) == 4 &&
            std::string(buf, 4) == "srvr") {
          static const char kReply[] =
              "This ZooKeeper instance is not currently serving requests\n";
          send(c, kReply, sizeof(kReply) - 1, MSG_NOSIGNAL);
        }
        close(c);
      }
    });
  }
  ~NotServing() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  bool ok() const { return ok_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// While no server of the ensemble serves, the client is held back: a few looks a second at
// most instead of an attempt every 50 ms; once the server serves again the connection is back
// within moments, with its session, and the watch armed before the outage follows the list
// again.
TEST(ZkBackoffTest, NoServerServingHoldsAttemptsBackAndTheSessionComesBack) {
  auto server = test_support::ZkServer::Start();
  ASSERT_TRUE(server.ok()) << server.status();
  const std::string path = "/ns/backoff/transfer";
  {
    auto client = test_support::ZkTestClient::Connect((*server)->connect_string());
    ASSERT_TRUE(client.ok()) << client.status();
    ASSERT_TRUE((*client)->CreatePath(path).ok());
    ASSERT_TRUE((*client)->Create(path + "/a", Payload("10.0.0.1", 9000)).ok());
  }
  NameContainer names;
  ASSERT_TRUE(names.FetchZkName((*server)->connect_string(), "transferns", path).ok());
  auto conn = names.zk().Get((*server)->connect_string());
  ASSERT_TRUE(conn.ok()) << conn.status();
  const std::pair<int64_t, std::string> session = (*conn)->Session();
  (*server)->Stop();
  {
    NotServing stand_in((*server)->port());
    ASSERT_TRUE(stand_in.ok());
    // What is measured is a rate: the attempts the stand-in sees in ten seconds. Left alone the
    // client tries again every 50 ms (about 200 here).
    absl::SleepFor(absl::Seconds(10));
    EXPECT_LT(stand_in.accepted(), 40);
    EXPECT_TRUE((*conn)->parked());
  }
  const absl::Duration back = common::SystemClock().Monotonic();
  ASSERT_TRUE((*server)->Restart().ok());
  EXPECT_TRUE(
      common::testing::Eventually([&] { return !(*conn)->parked(); }, std::chrono::seconds(15)));
  EXPECT_TRUE(common::testing::Eventually([&] { return (*conn)->GetNode(path).ok(); },
                                          std::chrono::seconds(15)));
  EXPECT_LT(common::SystemClock().Monotonic() - back, absl::Seconds(15));
  EXPECT_EQ((*conn)->Session(), session);
  // No refresh runs: only the watch, armed again after the outage, brings the new server in.
  auto client = test_support::ZkTestClient::Connect((*server)->connect_string());
  ASSERT_TRUE(client.ok()) << client.status();
  ASSERT_TRUE((*client)->Create(path + "/b", Payload("10.0.0.2", 9000)).ok());
  EXPECT_TRUE(WaitListed(names, "transferns", {"10.0.0.1:9000", "10.0.0.2:9000"}));
}

// The server is away for longer than the session time-out, so the session ends: every watched
// short name (the agent's three) has to be watched again on the new connection. No refresh runs
// here. Two expiries in a row: the connection made after the first one goes through the second
// the same way.
TEST(ZkExpiryTest, EveryShortNameFollowsAfterSessionExpiry) {
  auto server = test_support::ZkServer::Start();
  ASSERT_TRUE(server.ok()) << server.status();
  const std::string hosts = (*server)->connect_string();
  struct Service {
    std::string short_name;
    std::string path;
    std::string ip_prefix;  // node n<i> is server <ip_prefix><i + 1>:9000
  };
  const std::vector<Service> services = {{"transferns", "/ns/expiry/transfer", "10.0.3."},
                                         {"heartbeatns", "/ns/expiry/heartbeat", "10.0.4."},
                                         {"transfergray", "/ns/expiry/gray", "10.0.5."}};
  auto address = [](const Service& s, int i) { return absl::StrCat(s.ip_prefix, i + 1, ":9000"); };
  auto node = [](const Service& s, int i) { return absl::StrCat(s.path, "/n", i); };
  {
    auto client = test_support::ZkTestClient::Connect(hosts);
    ASSERT_TRUE(client.ok()) << client.status();
    for (const Service& s : services) {
      ASSERT_TRUE((*client)->CreatePath(s.path).ok());
      ASSERT_TRUE((*client)->Create(node(s, 0), Payload(s.ip_prefix + "1", 9000)).ok());
    }
  }  // closed, so that only the agent's session has to expire
  NameContainer names;
  for (const Service& s : services) {
    ASSERT_TRUE(names.FetchZkName(hosts, s.short_name, s.path).ok());
    EXPECT_THAT(Listed(names, s.short_name), UnorderedElementsAre(address(s, 0)));
  }

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(absl::StrCat("expiry ", round));
    auto before = names.zk().Get(hosts);
    ASSERT_TRUE(before.ok()) << before.status();
    absl::Status restarted = (*server)->RestartExpiringSessions();
    ASSERT_TRUE(restarted.ok()) << restarted;
    // The agent's connection reaches the server again and learns that its session expired.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!(*before)->Disconnected() && std::chrono::steady_clock::now() < deadline) {
      absl::SleepFor(absl::Milliseconds(50));
    }
    ASSERT_TRUE((*before)->Disconnected()) << "the session did not expire";

    // A server joins each service, then the older one leaves.
    auto client = test_support::ZkTestClient::Connect(hosts);
    ASSERT_TRUE(client.ok()) << client.status();
    for (const Service& s : services) {
      ASSERT_TRUE((*client)
                      ->Create(node(s, round), Payload(absl::StrCat(s.ip_prefix, round + 1), 9000))
                      .ok());
    }
    for (const Service& s : services) {
      EXPECT_TRUE(WaitListed(names, s.short_name, {address(s, round - 1), address(s, round)}))
          << s.short_name;
    }
    for (const Service& s : services) ASSERT_TRUE((*client)->Delete(node(s, round - 1)).ok());
    for (const Service& s : services) {
      EXPECT_TRUE(WaitListed(names, s.short_name, {address(s, round)})) << s.short_name;
    }

    auto after = names.zk().Get(hosts);
    ASSERT_TRUE(after.ok()) << after.status();
    EXPECT_NE(after->get(), before->get());
    EXPECT_FALSE((*after)->Disconnected());
  }
}

TEST(ZkEnsembleTest, LookupsSurviveOneServerDown) {
  auto ensemble = test_support::ZkEnsemble::Start(3);
  ASSERT_TRUE(ensemble.ok()) << ensemble.status();
  const std::string hosts = (*ensemble)->connect_string();
  auto client = test_support::ZkTestClient::Connect(hosts);
  ASSERT_TRUE(client.ok()) << client.status();
  const std::string path = "/ns/ensemble/transfer";
  ASSERT_TRUE((*client)->CreatePath(path).ok());
  ASSERT_TRUE((*client)->Create(path + "/a", Payload("10.0.2.1", 9000)).ok());
  NameContainer names;
  ASSERT_TRUE(names.FetchZkName(hosts, "transferns", path).ok());
  EXPECT_THAT(Listed(names, "transferns"), UnorderedElementsAre("10.0.2.1:9000"));

  (*ensemble)->StopServer(0);
  // A new Transfer node registers while one server is down: the watch still delivers it, and a
  // fresh listing through the same connection string works.
  // The test client may have been on the stopped server (or the stopped server may have led):
  // its write is retried until the other two serve it, as any ZooKeeper client has to.
  absl::Status created = absl::UnavailableError("not tried");
  for (int attempt = 0; attempt < 100 && !created.ok(); ++attempt) {
    if (attempt > 0) absl::SleepFor(absl::Milliseconds(100));
    created = (*client)->Create(path + "/b", Payload("10.0.2.2", 9000)).status();
    if (absl::IsAlreadyExists(created)) created = absl::OkStatus();  // the lost reply did land
  }
  ASSERT_TRUE(created.ok()) << created;
  EXPECT_TRUE(WaitListed(names, "transferns", {"10.0.2.1:9000", "10.0.2.2:9000"}));
  NameContainer fresh;
  ASSERT_TRUE(fresh.FetchZkListName(hosts, "transferns", path).ok());
  EXPECT_THAT(Listed(fresh, "transferns"), UnorderedElementsAre("10.0.2.1:9000", "10.0.2.2:9000"));
  EXPECT_TRUE(fresh.GetName("transferns").ok());
}

}  // namespace
}  // namespace framework::nameservice
