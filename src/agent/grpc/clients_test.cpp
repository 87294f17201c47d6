// SPDX-License-Identifier: Apache-2.0
// The Transfer client against the stand-in upstream on loopback: what an update sends and logs,
// its errors, the pooled connections it reuses, closes and leaves, and the gray and text-valued
// senders.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "agent/config/config.h"
#include "agent/grpc/call.h"
#include "agent/grpc/clients_test_support.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/upstream.h"
#include "framework/log/log.h"
#include "framework/metrics/gauge.h"
#include "framework/nameservice/name_container.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "re2/re2.h"
#include "tests/support/upstream.h"
#include "tools/upstream-sim/upstream_sim.h"

namespace agent::rpc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(ClientsTest, UpdateSendsTheBatchWithAddressSessionAndToken) {
  int64_t success_before = counters_.TransferSuccessNum.load();
  size_t before = sim_->TransferRequests().size();
  std::vector<record::MetricValue> batch = Batch(3);
  ASSERT_TRUE(up_.Update(batch, 0).ok());
  std::vector<tessel3::TransferRequest> got = sim_->TransferRequests();
  ASSERT_EQ(got.size(), before + 1);
  const tessel3::TransferRequest& req = got.back();
  EXPECT_EQ(req.ip(), "10.1.1.1");
  EXPECT_TRUE(RE2::FullMatch(req.sessionid(),
                             "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << req.sessionid();
  EXPECT_EQ(req.token(), kToken);
  ASSERT_EQ(req.metricvalues_size(), 3);
  for (int i = 0; i < 3; ++i) {
    const auto& m = req.metricvalues(i);
    EXPECT_EQ(m.metric(), batch[i].Metric);
    EXPECT_EQ(m.endpoint(), batch[i].Endpoint);
    EXPECT_EQ(m.tags(), batch[i].Tags);
    EXPECT_EQ(m.value(), batch[i].Value);
    EXPECT_EQ(m.timestamp(), batch[i].Timestamp);
    EXPECT_EQ(m.metrictype(), "gauge");
    EXPECT_EQ(m.frequency(), 60);
  }
  EXPECT_EQ(counters_.TransferSuccessNum.load(), success_before + 3);
  EXPECT_GE(counters_.TransferMaxLatency.load(), counters_.TransferCurrentLatency.load());

  // A second call gets a new session.
  ASSERT_TRUE(up_.Update(Batch(1), 0).ok());
  EXPECT_NE(sim_->TransferRequests().back().sessionid(), req.sessionid());

  std::string log = LogText();
  EXPECT_THAT(
      log, HasSubstr("[DEBUG][grpc][Update] request to transfer: " + sim_->address() + ",body: "));
  EXPECT_THAT(log, HasSubstr("[DEBUG][grpc][Update] response from transfer: " + sim_->address() +
                             ",body: {\"Total\":3,\"Invalid\":0,\"Latency\":"));
  EXPECT_THAT(log, Not(HasSubstr(kToken)));
}

TEST_F(ClientsTest, ManySequentialCallsReuseOneConnection) {
  std::vector<std::string> addrs;
  for (const auto& [addr, n] : up_.transfer_pool().GetConnNums()) addrs.push_back(addr);
  up_.transfer_pool().ClearConn(addrs);
  int64_t created = counters_.TransferCreateGrpcConnections.load();
  framework::log::SetLogLevel("INFO");
  std::vector<record::MetricValue> batch = Batch(1);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(up_.Update(batch, 0).ok()) << i;
  EXPECT_EQ(counters_.TransferCreateGrpcConnections.load(), created + 1);
  std::vector<framework::metrics::GaugeVec*> gauges = registry_.Gauges();
  auto gauge = std::find_if(gauges.begin(), gauges.end(), [](framework::metrics::GaugeVec* g) {
    return g->full_name() == "transfer_connections_create";
  });
  ASSERT_NE(gauge, gauges.end());
  EXPECT_EQ((*gauge)->Get({"TransferCreate"}),
            static_cast<double>(counters_.TransferCreateGrpcConnections.load()));
  EXPECT_THAT(up_.transfer_pool().GetConnNums(),
              ::testing::ElementsAre(::testing::Pair(sim_->address(), 1)));
}

TEST_F(ClientsTest, UpdateErrors) {
  int64_t calls = sim_->CallCount(upstream_sim::kUpdateMethod);
  int64_t created = counters_.TransferCreateGrpcConnections.load();
  EXPECT_TRUE(up_.Update({}, 0).ok());  // nothing to send: no call, no connection
  EXPECT_EQ(sim_->CallCount(upstream_sim::kUpdateMethod), calls);
  EXPECT_EQ(counters_.TransferCreateGrpcConnections.load(), created);

  UseConfig("");  // no fixed address, and no Transfer server in the name service
  Register("transferns", "");
  EXPECT_EQ(up_.Update(Batch(1), 0).message(), "get transfer addr from zk failed");
  Register("transferns", sim_->address());
  EXPECT_TRUE(up_.Update(Batch(1), 0).ok());  // through the name service

  sim_->FailNext(1);
  absl::Status st = up_.Update(Batch(1), 0);
  EXPECT_THAT(std::string(st.message()), HasSubstr("rpc error: code = Unavailable desc = "));

  // A reply that rejects every record is still a delivery.
  int64_t success = counters_.TransferSuccessNum.load();
  sim_->SetInvalid(-1);
  EXPECT_TRUE(up_.Update(Batch(4), 0).ok());
  EXPECT_EQ(counters_.TransferSuccessNum.load(), success + 4);
}

// A server that stops answering (here: it answers after the deadline) while another is listed:
// the call that ran out its deadline closes the pooled connection it used and the server's idle
// ones, the server is avoided, and the retry goes to the other server.
TEST_F(ClientsTest, AServerThatDoesNotAnswerIsLeftForAnotherListedOne) {
  std::unique_ptr<upstream_sim::UpstreamSim> other = test_support::StartUpstream();
  ASSERT_NE(other, nullptr);
  auto cfg = std::make_shared<config::GlobalConfig>(*config::Config());
  cfg->Transfer->Addr = "";
  cfg->Transfer->Timeout = 1;
  config::Publish(cfg);
  Register("transferns", sim_->address());
  ASSERT_TRUE(up_.Update(Batch(1), 0).ok());  // a pooled connection to the first server
  ASSERT_THAT(up_.transfer_pool().GetConnNums()[sim_->address()], ::testing::Ge(1));
  std::vector<std::string> names = {"/ns/transferns/a", "/ns/transferns/b"};
  std::vector<::nameservice::NameNodeContent> contents(2);
  for (int i = 0; i < 2; ++i) {
    const std::string addr = i == 0 ? sim_->address() : other->address();
    contents[i].set_ip("127.0.0.1");
    contents[i].set_port(static_cast<uint32_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  }
  names_.SetNameBatch("transferns", names, contents);

  sim_->SetDelay(absl::Seconds(3));
  const absl::Status first = up_.Update(Batch(1), 0);  // its idle connection is taken first
  sim_->SetDelay(absl::ZeroDuration());
  EXPECT_TRUE(absl::IsUnavailable(first)) << first;
  EXPECT_THAT(std::string(first.message()), HasSubstr("code = DeadlineExceeded"));
  EXPECT_EQ(up_.transfer_pool().GetConnNums().count(sim_->address()), 0u);
  EXPECT_THAT(up_.transfer_failures().Current(), ::testing::ElementsAre(sim_->address()));
  for (int i = 0; i < 5; ++i) {
    const size_t before = other->TransferRequests().size();
    ASSERT_TRUE(up_.Update(Batch(1), 1).ok());
    EXPECT_EQ(other->TransferRequests().size(), before + 1) << "retry " << i;
  }
}

TEST_F(ClientsTest, RetriesLogNoRequestLine) {
  ASSERT_TRUE(up_.Update(Batch(2), 1).ok());
  std::string log = LogText();
  EXPECT_THAT(log, Not(HasSubstr("[grpc][Update] request to transfer")));
  EXPECT_THAT(log, HasSubstr("[grpc][Update] response from transfer"));
}

TEST_F(ClientsTest, GrayAndTextValuedSenders) {
  int64_t calls = sim_->CallCount(upstream_sim::kUpdateMethod);
  EXPECT_TRUE(up_.UpdateGary({}).ok());  // an empty batch is still sent to the gray deployment
  EXPECT_EQ(sim_->CallCount(upstream_sim::kUpdateMethod), calls + 1);
  Register("transfergray", "");
  EXPECT_EQ(up_.UpdateGary(Batch(1)).message(), "get UpdateGary addr from zk failed");

  tessel3::TransferStringRequest::MetricValue text;
  text.set_metric("sys.host.custom");
  text.set_value("up");
  text.set_timestamp(5);
  ASSERT_TRUE(up_.StringUpdate({text}).ok());
  const tessel3::TransferStringRequest req = sim_->StringRequests().back();
  EXPECT_EQ(req.token(), kToken);
  EXPECT_EQ(req.metricvalues(0).value(), "up");
  std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("[grpc][UpdateGary] get transfer addr from zk failed:"));
  EXPECT_THAT(log, HasSubstr(",body: {\"sessionid\":\"" + req.sessionid() +
                             "\",\"ip\":\"10.1.1.1\",\"metricvalues\":[{\"metric\":\"sys.host."
                             "custom\",\"endpoint\":\"\",\"tags\":\"\",\"value\":\"up\","
                             "\"timestamp\":5}]}"));
  EXPECT_THAT(log, HasSubstr("[INFO][grpc][StringUpdate] response from transfer: " +
                             sim_->address() + ",body: {\"Total\":1,\"Invalid\":0,"));
  EXPECT_THAT(log, Not(HasSubstr(kToken)));
}

// A server that leaves the name service's list loses its idle connections at once (through the
// container's change hook), not at the next expiry pass.
TEST_F(ClientsTest, AServerThatLeavesTheListLosesItsIdleConnections) {
  framework::nameservice::NameContainer names;
  Upstream up(counters_, names, registry_);
  names.SetOnChange([&up](const std::string& short_name, const std::set<std::string>& servers) {
    up.ServersChanged(short_name, servers);
  });
  UseConfig("");
  ::nameservice::NameNodeContent c;
  c.set_ip("127.0.0.1");
  c.set_port(
      static_cast<uint32_t>(std::stoi(sim_->address().substr(sim_->address().rfind(':') + 1))));
  names.SetNameBatch("transferns", {"/ns/transferns/a"}, {c});
  ASSERT_TRUE(up.Update(Batch(1), 0).ok());
  EXPECT_THAT(up.transfer_pool().GetConnNums(),
              ::testing::ElementsAre(::testing::Pair(sim_->address(), 1)));
  names.SetNameBatch("transferns", {"/ns/transferns/a"}, {c});  // the same list: nothing closes
  EXPECT_EQ(up.transfer_pool().GetConnNums().size(), 1u);
  names.ClearNameValues("transferns");
  EXPECT_TRUE(up.transfer_pool().GetConnNums().empty());
  names.SetOnChange(nullptr);
}

// The TCP user time-out of the connection to a server's port (the first socket of this process
// connected to it), or -1.
int UserTimeoutTo(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // gRPC's sockets are dual-stack: an IPv4 peer may show as a mapped IPv6 address.
    int peer_port = -1;
    if (peer.ss_family == AF_INET)
      peer_port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    if (peer.ss_family == AF_INET6) {
      peer_port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    }
    if (peer_port != port) continue;
    int timeout = -2;
    socklen_t size = sizeof(timeout);
    if (getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, &size) == 0) return timeout;
  }
  return -1;
}

// Data a peer leaves unacknowledged (it vanished, or the path is a black hole) ends the
// connection after the keepalive time-out instead of minutes of retransmission back-off.
TEST_F(ClientsTest, ConnectionsCarryATcpUserTimeout) {
  ASSERT_TRUE(up_.Update(Batch(1), 0).ok());
  const int port = std::stoi(sim_->address().substr(sim_->address().rfind(':') + 1));
  EXPECT_EQ(UserTimeoutTo(port), absl::ToInt64Milliseconds(kKeepaliveTimeout));
}

TEST(DeadlineInTest, ExtremeTimeoutsAreClamped) {
  struct Case {
    int64_t seconds;
    int64_t want_seconds;  // from now
  } cases[] = {{std::numeric_limits<int64_t>::max(), int64_t{365} * 24 * 3600},
               {int64_t{1} << 40, int64_t{365} * 24 * 3600},
               {std::numeric_limits<int64_t>::min(), 0},
               {-5, 0},
               {0, 0},
               {7, 7}};
  for (const Case& c : cases) {
    const absl::Duration before = common::SystemClock().Monotonic();
    const absl::Duration deadline = DeadlineIn(c.seconds);
    const absl::Duration after = common::SystemClock().Monotonic();
    EXPECT_GE(deadline, before + absl::Seconds(c.want_seconds)) << c.seconds;
    EXPECT_LE(deadline, after + absl::Seconds(c.want_seconds)) << c.seconds;
  }
}

}  // namespace
}  // namespace agent::rpc
