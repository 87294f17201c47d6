// SPDX-License-Identifier: Apache-2.0
// The Transfer client, the heartbeat client and the relays against a real gRPC server on
// loopback (the stand-in upstream, in process).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "absl/strings/str_cat.h"
#include "agent/config/config.h"
#include "agent/grpc/call.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/relay.h"
#include "agent/grpc/upstream.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log.h"
#include "framework/log/log_capture.h"
#include "framework/metrics/gauge.h"
#include "framework/nameservice/name_container.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "re2/re2.h"
#include "tests/support/upstream.h"
#include "tools/upstream-sim/upstream_sim.h"

namespace agent::grpc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kToken[] = "0123456789";

std::vector<record::MetricValue> Batch(int n) {
  std::vector<record::MetricValue> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    out.push_back({"sys.host.cpu.usage", "10.1.1.1", absl::StrCat("cpu=cpu", i), 1.5 + i,
                   1765786965, "gauge", 60});
  }
  return out;
}

class ClientsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new common::testing::TempDir();
    upstream_sim::Options options;
    options.klog_file = dir_->WriteFile("klog.json", "[]");
    sim_ = test_support::StartUpstream(options).release();
    ASSERT_NE(sim_, nullptr);
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_TRUE(log_.ok());
    UseConfig(sim_->address());
    Register("heartbeatns", sim_->address());
    Register("transfergray", sim_->address());
    sim_->FailNext(0);
    sim_->SetInvalid(0);
  }

  // A configuration whose Transfer address is fixed to `addr` ("" uses the name service).
  static void UseConfig(const std::string& addr, const std::string& token = kToken) {
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Ip = "10.1.1.1";
    cfg->Transfer = config::TransferConfig{addr, "", "", true, 60, 5, token};
    cfg->Heartbeat = config::HeartbeatConfig{"", "", true, 60, 5, 30};
    config::Publish(cfg);
  }
  void Register(const std::string& short_name, const std::string& addr) {
    std::vector<::nameservice::NameNodeContent> contents;
    std::vector<std::string> names;
    if (!addr.empty()) {
      size_t colon = addr.rfind(':');
      ::nameservice::NameNodeContent c;
      c.set_ip(addr.substr(0, colon));
      c.set_port(static_cast<uint32_t>(std::stoi(addr.substr(colon + 1))));
      contents.push_back(c);
      names.push_back("/ns/" + short_name + "/node");
    }
    names_.SetNameBatch(short_name, names, contents);
  }
  // Everything the logger wrote so far in this test.
  std::string LogText() { return log_.Text(); }

  static common::testing::TempDir* dir_;
  static upstream_sim::UpstreamSim* sim_;
  framework::log::LogCapture log_;
  stats::Counters counters_;
  framework::nameservice::NameContainer names_;
  framework::metrics::Registry registry_;
  Upstream up_{counters_, names_, registry_};
};
common::testing::TempDir* ClientsTest::dir_ = nullptr;
upstream_sim::UpstreamSim* ClientsTest::sim_ = nullptr;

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

tessel3::TransferRequest RelayRequest(int n, const std::string& token = kToken) {
  tessel3::TransferRequest req;
  req.set_token(token);
  req.set_sessionid("client-session");
  FillRequest(Batch(n), &req);
  return req;
}

TEST_F(ClientsTest, RelayResultMaps) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    tessel3::TransferRequest req;
    std::string want_map;
    std::string want_error;
  } cases[] = {
      {"empty", [] {}, RelayRequest(0),
       R"({"Message":"empty point","RetCode":110104,"SessionId":"client-session","Total":0,"Valid":0})",
       ""},
      {"no address",
       [this] {
         UseConfig("");
         Register("transferns", "");
       },
       RelayRequest(2),
       R"({"Message":"get transfer addr from zk failed","RetCode":110105,)"
       R"("SessionId":"client-session","Total":2,"Valid":0})",
       "get transfer addr from zk failed"},
      {"bad address", [] { UseConfig("not-an-address"); }, RelayRequest(2),
       R"({"Message":"dial tcp: address not-an-address: missing or invalid port in address",)"
       R"("RetCode":110106,"SessionId":"client-session","Total":2,"Valid":0})",
       "dial tcp: address not-an-address: missing or invalid port in address"},
      {"no token", [] {}, RelayRequest(2, ""),
       R"({"Message":"Third part request token is empty","RetCode":110107,)"
       R"("SessionId":"client-session","Total":2,"Valid":0})",
       "Third part request token is empty"},
      {"all invalid", [] { sim_->SetInvalid(-1); }, RelayRequest(5),
       R"({"Invalid":5,"Message":"points total:5,invalid num:5","RetCode":110109,)"
       R"("SessionId":"client-session","Total":5,"Valid":0})",
       "points total:5,invalid num:5"},
      {"some invalid", [] { sim_->SetInvalid(2); }, RelayRequest(5),
       R"({"Invalid":2,"Message":"points total:5,invalid num:2","SessionId":"client-session",)"
       R"("Total":5,"Valid":3})",
       ""},
      {"delivered", [] {}, RelayRequest(5), R"({"SessionId":"client-session","Total":5,"Valid":5})",
       ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseConfig(sim_->address());
    sim_->SetInvalid(0);
    c.arrange();
    auto [st, map] = up_.ThirdPartUpload(c.req, 0);
    EXPECT_EQ(ResultMapJson(map), c.want_map);
    EXPECT_EQ(std::string(st.message()), c.want_error);
  }

  // The call fails: 110108 with the client's error text.
  UseConfig(sim_->address());
  sim_->FailNext(1);
  tessel3::TransferRequest req = RelayRequest(1);
  auto [st, map] = up_.ThirdPartUpload(req, 0);
  EXPECT_EQ(std::get<int64_t>(map["RetCode"]), 110108);
  EXPECT_THAT(std::get<std::string>(map["Message"]), HasSubstr("rpc error: code = Unavailable"));
  EXPECT_EQ(std::get<std::string>(map["Message"]), std::string(st.message()));
}

TEST_F(ClientsTest, RelayFillsAddressAndSessionInPlace) {
  int64_t success = counters_.ThirdPartSuccessNum.load();
  tessel3::TransferRequest req = RelayRequest(2);
  req.clear_sessionid();
  auto [st, map] = up_.ThirdPartUpload(req, 0);
  ASSERT_TRUE(st.ok()) << st;
  EXPECT_EQ(std::get<std::string>(map["SessionId"]), "");  // the map keeps what the client gave
  EXPECT_EQ(req.sessionid().size(), 36u);
  EXPECT_EQ(req.ip(), "10.1.1.1");
  const tessel3::TransferRequest sent = sim_->TransferRequests().back();
  EXPECT_EQ(sent.sessionid(), req.sessionid());
  EXPECT_EQ(sent.token(), kToken);  // the client's own token travels on
  EXPECT_EQ(counters_.ThirdPartSuccessNum.load(), success + 2);

  // The gray relay of the same object sends what the first one filled in, and keys its session
  // "SessionID"; it never writes a RetCode.
  sim_->SetInvalid(-1);
  auto [gray_st, gray] = up_.ThirdPartGaryUpload(req, 0);
  EXPECT_EQ(ResultMapJson(gray),
            R"({"Invalid":2,"Message":"points total:2,invalid num:2","SessionID":")" +
                req.sessionid() + R"(","Total":2})");
  EXPECT_EQ(gray_st.message(), "points total:2,invalid num:2");
  EXPECT_EQ(sim_->TransferRequests().back().sessionid(), req.sessionid());
  tessel3::TransferRequest empty;
  auto [empty_st, empty_map] = up_.ThirdPartGaryUpload(empty, 0);
  EXPECT_TRUE(empty_st.ok());
  EXPECT_EQ(ResultMapJson(empty_map), R"({"Invalid":0,"SessionID":"","Total":0})");
  Register("transfergray", "");
  auto [none_st, none_map] = up_.ThirdPartGaryUpload(req, 0);
  EXPECT_EQ(none_st.message(), "get UpdateGary addr from zk failed");
  EXPECT_EQ(std::get<std::string>(none_map["Message"]), "get transfer addr from zk failed");
  std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("[INFO][grpc][ThirdPartUpdate] request to transfer: "));
  EXPECT_THAT(log, Not(HasSubstr(kToken)));
}

TEST_F(ClientsTest, HeartbeatCallsCarryTheirIpButHashTheAgentIp) {
  auto resp = up_.MineHeartbeatAlive(7, "10.1.2.3-mini");
  ASSERT_TRUE(resp.ok()) << resp.status();
  const tessel3::HeartbeatAliveRequest req = sim_->AliveRequests().back();
  EXPECT_EQ(req.ip(), "10.1.2.3-mini");
  EXPECT_EQ(req.count(), 7);
  EXPECT_EQ(req.sessionid().size(), 36u);
  EXPECT_EQ(resp->count(), 7);
  EXPECT_THAT(LogText(),
              HasSubstr("[INFO][grpc][MineHeartbeatAlive] response from hbs " + sim_->address() +
                        ",body: {\"Ip\":\"10.1.2.3-mini\",\"Count\":7,"));

  Register("heartbeatns", "");
  EXPECT_FALSE(up_.MineHeartbeatAlive(8, "10.1.1.1").ok());
  EXPECT_FALSE(up_.ReportVersion("10.1.1.1", "2.4.1").ok());
}

TEST_F(ClientsTest, KernelLogRulesAreReturnedWhole) {
  std::ofstream(dir_->Join("klog.json"))
      << R"([{"Id":1,"Name":"oom","Content":"Out of memory","ModifyTime":1700000000,"ShortName":"oom"},)"
         R"({"Id":2,"Name":"io","Content":"I/O error","ModifyTime":1700000001,"ShortName":"io"}])";
  auto resp = up_.MineKernelLogKeywords("10.1.1.1");
  ASSERT_TRUE(resp.ok()) << resp.status();
  ASSERT_EQ(resp->klogconfs_size(), 2);
  EXPECT_EQ(resp->klogconfs(1).modifytime(), 1700000001);
  std::string copy = formatKlogResponse(*resp);
  EXPECT_EQ(copy, R"({"Items":[{"Id":1,"Name":"oom","Content":"Out of memory","ShortName":"oom"},)"
                  R"({"Id":2,"Name":"io","Content":"I/O error","ShortName":"io"}],"SessionId":")" +
                      resp->sessionid() + "\"}");
  EXPECT_THAT(LogText(), HasSubstr("[DEBUG][grpc][MineKernelLogKeywords] request to hbs " +
                                   sim_->address() + ",body: {\"Ip\":\"10.1.1.1\",\"SessionId\":"));
  tessel3::KernelLogConfResponse none;
  EXPECT_EQ(formatKlogResponse(none), R"({"Items":[],"SessionId":""})");
}

// A reply several times HTTP/2's first flow-control window (64 KiB) arrives whole: the channel
// grows no window by probing the path, so the reply is read through the window updates alone.
TEST_F(ClientsTest, RepliesBeyondTheFirstWindowArriveWhole) {
  constexpr int kRules = 3000;
  const std::string content(120, 'x');
  {
    std::ofstream out(dir_->Join("klog.json"));
    out << "[";
    for (int i = 0; i < kRules; ++i) {
      out << (i > 0 ? "," : "") << R"({"Id":)" << i << R"(,"Name":"r)" << i << R"(","Content":")"
          << content << i << R"(","ShortName":"s"})";
    }
    out << "]";
  }
  auto resp = up_.MineKernelLogKeywords("10.1.1.1");
  ASSERT_TRUE(resp.ok()) << resp.status();
  EXPECT_GT(resp->ByteSizeLong(), 5u * 65535);
  ASSERT_EQ(resp->klogconfs_size(), kRules);
  EXPECT_EQ(resp->klogconfs(kRules - 1).content(), content + std::to_string(kRules - 1));
  std::ofstream(dir_->Join("klog.json")) << "[]";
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

TEST(SetDeadlineTest, ExtremeTimeoutsAreClamped) {
  using std::chrono::system_clock;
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
    ::grpc::ClientContext ctx;
    system_clock::time_point before = system_clock::now();
    SetDeadline(&ctx, c.seconds);
    system_clock::time_point after = system_clock::now();
    EXPECT_GE(ctx.deadline(), before + std::chrono::seconds(c.want_seconds)) << c.seconds;
    EXPECT_LE(ctx.deadline(), after + std::chrono::seconds(c.want_seconds)) << c.seconds;
  }
}

TEST(ProtoJsonTest, ZeroFieldsLeftOut) {
  tessel3::HeartbeatAliveRequest req;
  req.set_count(3);
  EXPECT_EQ(MessageJson(req), R"({"Count":3})");
  tessel3::MonitorItemsResponse items;
  items.add_monitorports(22);
  items.add_monitorprocesses()->set_processname("sshd");
  EXPECT_EQ(MessageJson(items),
            R"({"MonitorProcesses":[{"ProcessName":"sshd"}],"MonitorPorts":[22]})");
}

}  // namespace
}  // namespace agent::grpc
