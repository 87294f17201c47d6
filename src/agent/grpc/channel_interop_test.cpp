// SPDX-License-Identifier: Apache-2.0
// The agent's gRPC client against servers it did not write: the stand-in upstream (gRPC C++),
// an upstream on Python's grpcio, and bare sockets that misbehave (silent, resetting, speaking
// HTTP/1.1), plus an HTTP CONNECT proxy for single-call channels.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agent/grpc/call.h"
#include "agent/grpc/channel.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "proto/tessel3.pb.h"
#include "simdjson.h"
#include "tests/support/py_upstream.h"
#include "tests/support/upstream.h"

namespace agent::rpc {
namespace {

using test_support::PyUpstream;
using ::testing::HasSubstr;

constexpr char kCases[] = "/interop.Cases/Do";

std::unique_ptr<Channel> OpenOrDie(const std::string& target, ChannelOptions options = {}) {
  absl::StatusOr<std::unique_ptr<Channel>> c = Channel::Open(target, std::move(options));
  EXPECT_TRUE(c.ok()) << c.status();
  return c.ok() ? *std::move(c) : nullptr;
}

std::unique_ptr<PyUpstream> StartPy(std::vector<std::string> args = {}) {
  absl::StatusOr<std::unique_ptr<PyUpstream>> server = PyUpstream::Start(std::move(args));
  EXPECT_TRUE(server.ok()) << server.status();
  return server.ok() ? *std::move(server) : nullptr;
}

tessel3::TransferRequest Batch(int n, const std::string& token = "0123456789") {
  tessel3::TransferRequest req;
  req.set_ip("127.0.0.9");
  req.set_sessionid("00000000-0000-4000-8000-000000000000");
  req.set_token(token);
  for (int i = 0; i < n; ++i) {
    auto* m = req.add_metricvalues();
    m->set_metric(absl::StrCat("interop.m", i));
    m->set_value(i);
    m->set_timestamp(1765786965);
  }
  return req;
}

// A listener on 127.0.0.1 (on `port`, or a free one) whose connections get `serve` (on the
// listener's own thread, one at a time); `serve` returns when the peer closed or the listener is
// being stopped.
class RawPeer {
 public:
  explicit RawPeer(std::function<void(int fd, const std::atomic<bool>& stop)> serve, int port = 0)
      : serve_(std::move(serve)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        serve_(c, stop_);
        close(c);
      }
    });
  }
  ~RawPeer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string address() const { return absl::StrCat("127.0.0.1:", port_); }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

  // Reads what comes until `want` bytes arrived, the peer closed or the listener stops (at most
  // 20 s); what was read.
  static std::string ReadSome(int fd, size_t want, const std::atomic<bool>& stop) {
    std::string in;
    for (int i = 0; i < 400 && !stop && in.size() < want; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    return in;
  }

 private:
  std::function<void(int, const std::atomic<bool>&)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// An HTTP CONNECT proxy: tunnels to the target its request names, or refuses with `refusal`.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::string refusal = "")
      : peer_([this, refusal](int fd, const std::atomic<bool>& stop) {
          std::string head = RawPeer::ReadSome(fd, 1, stop);
          while (head.find("\r\n\r\n") == std::string::npos && !stop) {
            std::string more = RawPeer::ReadSome(fd, 1, stop);
            if (more.empty()) return;
            head += more;
          }
          {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(head.substr(0, head.find("\r\n\r\n") + 4));
          }
          if (!refusal.empty()) {
            send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
            return;
          }
          // "CONNECT 127.0.0.1:port HTTP/1.1"
          const std::string target = head.substr(8, head.find(' ', 8) - 8);
          const int port = std::stoi(target.substr(target.rfind(':') + 1));
          const int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(static_cast<uint16_t>(port));
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(up);
            return;
          }
          const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
          send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
          Relay(fd, up, stop);
          close(up);
        }) {}
  std::string address() const { return peer_.address(); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  static void Relay(int a, int b, const std::atomic<bool>& stop) {
    for (int i = 0; i < 2000 && !stop; ++i) {  // at most 100 s
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      for (int k = 0; k < 2; ++k) {
        if (p[k].revents == 0) continue;
        char buf[16384];
        const ssize_t n = recv(p[k].fd, buf, sizeof(buf), 0);
        if (n <= 0) return;
        send(p[1 - k].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
  }
  std::mutex mu_;
  std::vector<std::string> requests_;  // mu_: written on the peer's thread
  RawPeer peer_;
};

absl::Duration In(absl::Duration d) { return common::SystemClock().Monotonic() + d; }

Status Do(Channel& c, const std::string& command, std::string* reply,
          absl::Duration timeout = absl::Seconds(10)) {
  return c.CallRaw(kCases, command, reply, In(timeout));
}

class InteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { py_ = StartPy().release(); }
  static void TearDownTestSuite() {
    delete py_;
    py_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(py_, nullptr); }
  static inline PyUpstream* py_ = nullptr;
};

TEST_F(InteropTest, UpdateReachesBothServersWhole) {
  std::unique_ptr<upstream_sim::UpstreamSim> sim = test_support::StartUpstream();
  ASSERT_NE(sim, nullptr);
  for (const std::string& target : {sim->address(), py_->address()}) {
    SCOPED_TRACE(target);
    std::unique_ptr<Channel> c = OpenOrDie(target);
    ASSERT_NE(c, nullptr);
    tessel3::TransferResponse resp;
    Status st = c->Call(tessel3::kUpdateMethod, Batch(3), &resp, In(absl::Seconds(10)));
    ASSERT_TRUE(st.ok()) << RpcErrorText(st);
    EXPECT_EQ(resp.total(), 3);
    EXPECT_EQ(resp.sessionid(), "00000000-0000-4000-8000-000000000000");
  }
  ASSERT_EQ(sim->TransferRequests().size(), 1u);
  EXPECT_EQ(sim->TransferRequests()[0].SerializeAsString(), Batch(3).SerializeAsString());
}

// What the Python server saw: our user agent, our deadline, the records.
TEST_F(InteropTest, TheServerSeesTheDeadlineAndTheRequest) {
  std::unique_ptr<Channel> c = OpenOrDie(py_->address());
  tessel3::TransferResponse resp;
  Status st = c->Call(tessel3::kUpdateMethod, Batch(5), &resp, In(absl::Seconds(8)));
  ASSERT_TRUE(st.ok()) << RpcErrorText(st);
  simdjson::dom::parser parser;
  simdjson::dom::element seen = parser.parse(resp.message());
  EXPECT_EQ(int64_t(seen["records"]), 5);
  EXPECT_EQ(std::string_view(seen["token"]), "0123456789");
  EXPECT_THAT(std::string(std::string_view(seen["user_agent"])), HasSubstr("nghttp2/"));
  const double remaining = double(seen["remaining_s"]);
  EXPECT_GT(remaining, 4.0);
  EXPECT_LE(remaining, 8.1);
}

// The other methods of both services, against the stand-in.
TEST_F(InteropTest, EveryMethodAnswers) {
  std::unique_ptr<upstream_sim::UpstreamSim> sim = test_support::StartUpstream();
  ASSERT_NE(sim, nullptr);
  std::unique_ptr<Channel> c = OpenOrDie(sim->address());
  tessel3::TransferStringRequest sreq;
  sreq.set_token("t");
  sreq.add_metricvalues()->set_value("text");
  tessel3::TransferStringResponse sresp;
  EXPECT_TRUE(c->Call(tessel3::kStringUpdateMethod, sreq, &sresp, In(absl::Seconds(10))).ok());
  tessel3::HeartbeatAliveRequest alive;
  alive.set_ip("127.0.0.9");
  alive.set_count(3);
  tessel3::HeartbeatAliveResponse alive_resp;
  EXPECT_TRUE(
      c->Call(tessel3::kHeartbeatAliveMethod, alive, &alive_resp, In(absl::Seconds(10))).ok());
  tessel3::ReportVersionRequest version;
  tessel3::ReportVersionResponse version_resp;
  EXPECT_TRUE(
      c->Call(tessel3::kReportVersionMethod, version, &version_resp, In(absl::Seconds(10))).ok());
  tessel3::MonitorItemsRequest items;
  tessel3::MonitorItemsResponse items_resp;
  EXPECT_TRUE(
      c->Call(tessel3::kMonitorItemsMethod, items, &items_resp, In(absl::Seconds(10))).ok());
  EXPECT_EQ(sim->CallCount(upstream_sim::kStringUpdateMethod), 1);
  EXPECT_EQ(sim->CallCount(upstream_sim::kHeartbeatAliveMethod), 1);
  ASSERT_EQ(sim->AliveRequests().size(), 1u);
  EXPECT_EQ(sim->AliveRequests()[0].count(), 3);
  EXPECT_EQ(sim->CallCount(upstream_sim::kReportVersionMethod), 1);
  EXPECT_EQ(sim->CallCount(upstream_sim::kMonitorItemsMethod), 1);
  // A method the server does not have: a trailers-only answer, and the connection goes on.
  EXPECT_EQ(c->Call("/tessel3.Transfer/Nope", version, &version_resp, In(absl::Seconds(10))).code,
            Code::kUnimplemented);
  EXPECT_TRUE(
      c->Call(tessel3::kReportVersionMethod, version, &version_resp, In(absl::Seconds(10))).ok());
}

// One channel, many cases in turn: each outcome leaves the channel usable for the next.
TEST_F(InteropTest, OutcomesOfCallsToThePythonServer) {
  std::unique_ptr<Channel> c = OpenOrDie(py_->address());
  struct Case {
    const char* name;
    std::string request;
    absl::Duration timeout;
    Code want;
    std::string message;  // a part of it
    size_t reply_size;    // when OK
  } cases[] = {
      {"plain", "{}", absl::Seconds(10), Code::kOk, "", 2},
      {"a status with a message beyond ASCII", R"({"abort": [9, "bad \u00fc 100%\n"]})",
       absl::Seconds(10), Code::kFailedPrecondition, "bad \xC3\xBC 100%\n", 0},
      {"an error after a while", R"({"sleep_s": 0.2, "abort": [14, "later"]})", absl::Seconds(10),
       Code::kUnavailable, "later", 0},
      {"a reply of 1 MiB", R"({"reply_bytes": 1048576})", absl::Seconds(10), Code::kOk, "",
       1048576},
      {"a reply of the largest size", R"({"reply_bytes": 4194304})", absl::Seconds(20), Code::kOk,
       "", 4194304},
      {"a reply over the limit", R"({"reply_bytes": 4194305})", absl::Seconds(20),
       Code::kResourceExhausted, "larger than max (4194305 vs. 4194304)", 0},
      {"a compressed reply", R"({"compress": true, "reply_bytes": 1000})", absl::Seconds(10),
       Code::kOk, "", 1000},
      {"trailers over the limit", R"({"trailing_metadata_bytes": 20000})", absl::Seconds(10),
       Code::kInternal, "over 16384 bytes", 0},
      {"a request of 3.9 MB", std::string(3900000, 'y'), absl::Seconds(20), Code::kOk, "", 7},
      {"a deadline that passes", R"({"sleep_s": 5})", absl::Milliseconds(300),
       Code::kDeadlineExceeded, "Deadline Exceeded", 0},
      {"and the next call after it", "{}", absl::Seconds(10), Code::kOk, "", 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string reply;
    const absl::Duration start = c->Now();
    Status st = Do(*c, k.request, &reply, k.timeout);
    EXPECT_EQ(st.code, k.want) << RpcErrorText(st);
    EXPECT_THAT(st.message, HasSubstr(k.message));
    if (st.ok()) {
      EXPECT_EQ(reply.size(), k.reply_size);
    }
    // Never past the deadline by more than a moment.
    EXPECT_LT(c->Now() - start, k.timeout + absl::Seconds(1));
  }
}

TEST_F(InteropTest, ADeadlineAlreadyPassedSendsNothing) {
  std::unique_ptr<upstream_sim::UpstreamSim> sim = test_support::StartUpstream();
  ASSERT_NE(sim, nullptr);
  std::unique_ptr<Channel> c = OpenOrDie(sim->address());
  tessel3::TransferResponse resp;
  Status st = c->Call(tessel3::kUpdateMethod, Batch(1), &resp, DeadlineIn(0));
  EXPECT_EQ(st.code, Code::kDeadlineExceeded);
  EXPECT_EQ(c->GetState(), Channel::State::kIdle);  // not even connected
  EXPECT_EQ(sim->CallCount(upstream_sim::kUpdateMethod), 0);
}

// The stand-in, each of its replies `delay` late.
std::unique_ptr<upstream_sim::UpstreamSim> SlowSim(absl::Duration delay) {
  upstream_sim::Options options;
  options.delay = delay;
  return test_support::StartUpstream(options);
}

TEST_F(InteropTest, AServerThatIsSlowerThanTheDeadline) {
  std::unique_ptr<upstream_sim::UpstreamSim> sim = SlowSim(absl::Seconds(3));
  ASSERT_NE(sim, nullptr);
  std::unique_ptr<Channel> c = OpenOrDie(sim->address());
  tessel3::TransferResponse resp;
  const absl::Duration start = c->Now();
  Status st = c->Call(tessel3::kUpdateMethod, Batch(1), &resp, In(absl::Milliseconds(500)));
  EXPECT_EQ(st.code, Code::kDeadlineExceeded) << st.message;
  EXPECT_GE(c->Now() - start, absl::Milliseconds(500));
  EXPECT_LT(c->Now() - start, absl::Seconds(3));
}

TEST_F(InteropTest, AServerStoppedDuringACall) {
  std::unique_ptr<upstream_sim::UpstreamSim> sim = SlowSim(absl::Seconds(5));
  ASSERT_NE(sim, nullptr);
  std::unique_ptr<Channel> c = OpenOrDie(sim->address());
  std::thread stopper([&] {
    // Once the call is in the server's hands.
    for (int i = 0; i < 200 && sim->CallCount(upstream_sim::kUpdateMethod) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sim->Stop();
  });
  tessel3::TransferResponse resp;
  Status st = c->Call(tessel3::kUpdateMethod, Batch(1), &resp, In(absl::Seconds(20)));
  stopper.join();
  EXPECT_EQ(st.code, Code::kUnavailable) << st.message;
}

TEST_F(InteropTest, AServerRestartedBetweenCalls) {
  std::unique_ptr<PyUpstream> py = StartPy();
  ASSERT_NE(py, nullptr);
  std::unique_ptr<Channel> c = OpenOrDie(py->address());
  std::string reply;
  ASSERT_TRUE(Do(*c, "{}", &reply).ok());
  const int port = py->port();
  py->Kill();
  py = StartPy({"--port", std::to_string(port)});
  ASSERT_NE(py, nullptr);
  // The old connection's end is read before the call: it goes on a new one.
  Status st = Do(*c, "{}", &reply);
  EXPECT_TRUE(st.ok()) << RpcErrorText(st);
}

// The server ends connections after an age (GOAWAY, then close): a call on the channel later
// goes on a new connection; a call under way when the GOAWAY comes finishes.
TEST_F(InteropTest, GoawayFromTheServer) {
  std::unique_ptr<PyUpstream> py = StartPy({"--max-age-ms", "300", "--max-age-grace-ms", "3000"});
  ASSERT_NE(py, nullptr);
  std::unique_ptr<Channel> c = OpenOrDie(py->address());
  std::string reply;
  ASSERT_TRUE(Do(*c, "{}", &reply).ok());
  Status during = Do(*c, R"({"sleep_s": 1})", &reply);  // the age passes during it
  EXPECT_TRUE(during.ok()) << RpcErrorText(during);
  for (int i = 0; i < 3; ++i) {
    Status st = Do(*c, "{}", &reply);
    EXPECT_TRUE(st.ok()) << i << ": " << RpcErrorText(st);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the next age
  }
}

// A server that pings (and closes a connection whose pings go unanswered): pings during a call
// are answered; an idle connection it closed is replaced for the next call.
TEST_F(InteropTest, KeepalivePingsFromTheServer) {
  std::unique_ptr<PyUpstream> py =
      StartPy({"--keepalive-ms", "200", "--keepalive-timeout-ms", "500"});
  ASSERT_NE(py, nullptr);
  std::unique_ptr<Channel> c = OpenOrDie(py->address());
  std::string reply;
  Status st = Do(*c, R"({"sleep_s": 1.5})", &reply);
  EXPECT_TRUE(st.ok()) << RpcErrorText(st);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // idle: nobody answers pings
  st = Do(*c, "{}", &reply);
  EXPECT_TRUE(st.ok()) << RpcErrorText(st);
}

TEST_F(InteropTest, Ipv6Loopback) {
  std::unique_ptr<PyUpstream> py = StartPy({"--host", "::1"});
  ASSERT_NE(py, nullptr);
  std::unique_ptr<Channel> c = OpenOrDie(py->address());
  std::string reply;
  Status st = Do(*c, "{}", &reply);
  EXPECT_TRUE(st.ok()) << RpcErrorText(st);
}

TEST(BrokenPeerTest, ARefusedConnectionThenBackOff) {
  int port = 0;
  std::unique_ptr<Channel> c;
  {
    RawPeer gone([](int, const std::atomic<bool>&) {});
    port = gone.port();
    c = OpenOrDie(gone.address());
  }  // the port is free again: connections are refused
  std::string reply;
  Status st = c->CallRaw(kCases, "{}", &reply, In(absl::Seconds(10)));
  EXPECT_EQ(st.code, Code::kUnavailable);
  EXPECT_THAT(st.message, HasSubstr("Connection refused"));
  EXPECT_EQ(c->GetState(), Channel::State::kTransientFailure);
  // A listener on that port now; the channel, in back-off, does not try it: the next call fails
  // at once with the last failure (a connection would have been accepted and left unanswered).
  RawPeer back([](int fd, const std::atomic<bool>& stop) { RawPeer::ReadSome(fd, 1 << 30, stop); },
               port);
  Status again = c->CallRaw(kCases, "{}", &reply, In(absl::Seconds(10)));
  EXPECT_EQ(again.code, Code::kUnavailable);
  EXPECT_THAT(again.message, HasSubstr("Connection refused"));
  EXPECT_EQ(back.accepted(), 0);
}

TEST(BrokenPeerTest, MisbehavingServers) {
  struct Case {
    const char* name;
    std::function<void(int, const std::atomic<bool>&)> serve;
    Code want;
    const char* message;
  } cases[] = {
      {"accepts and never answers",
       [](int fd, const std::atomic<bool>& stop) { RawPeer::ReadSome(fd, 1 << 30, stop); },
       Code::kDeadlineExceeded, "Deadline Exceeded"},
      {"resets the connection mid-call",
       [](int fd, const std::atomic<bool>& stop) {
         RawPeer::ReadSome(fd, 30, stop);
         linger l{1, 0};  // close with RST
         setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
       },
       Code::kUnavailable, "Connection reset by peer"},
      {"closes mid-call",
       [](int fd, const std::atomic<bool>& stop) { RawPeer::ReadSome(fd, 30, stop); },
       Code::kUnavailable, "Socket closed"},
      {"speaks HTTP/1.1",
       [](int fd, const std::atomic<bool>& stop) {
         RawPeer::ReadSome(fd, 30, stop);
         const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
         send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
         RawPeer::ReadSome(fd, 1 << 30, stop);
       },
       Code::kUnavailable, "HTTP/2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawPeer peer(k.serve);
    std::unique_ptr<Channel> c = OpenOrDie(peer.address());
    std::string reply;
    const absl::Duration start = c->Now();
    Status st = c->CallRaw(kCases, "{}", &reply, In(absl::Seconds(2)));
    EXPECT_EQ(st.code, k.want) << st.message;
    EXPECT_THAT(st.message, HasSubstr(k.message));
    EXPECT_LT(c->Now() - start, absl::Seconds(3));
  }
}

TEST(ProxyChannelTest, SingleCallChannelsGoThroughTheProxyPooledOnesNever) {
  std::unique_ptr<upstream_sim::UpstreamSim> sim = test_support::StartUpstream();
  ASSERT_NE(sim, nullptr);
  ConnectProxy proxy;
  const std::string proxy_url = "http://u:p@" + proxy.address();
  ChannelOptions via;
  via.use_proxy = true;
  via.getenv = [&](const char* name) -> const char* {
    return std::string_view(name) == "http_proxy" ? proxy_url.c_str() : nullptr;
  };
  std::unique_ptr<Channel> c = OpenOrDie(sim->address(), via);
  tessel3::TransferResponse resp;
  Status st = c->Call(tessel3::kUpdateMethod, Batch(2), &resp, In(absl::Seconds(10)));
  ASSERT_TRUE(st.ok()) << RpcErrorText(st);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0],
            absl::StrCat("CONNECT ", sim->address(), " HTTP/1.1\r\nHost: ", sim->address(),
                         "\r\nProxy-Authorization: Basic dTpw\r\n\r\n"));
  // The same environment without proxy use: straight to the server.
  ChannelOptions direct = via;
  direct.use_proxy = false;
  std::unique_ptr<Channel> d = OpenOrDie(sim->address(), direct);
  EXPECT_TRUE(d->Call(tessel3::kUpdateMethod, Batch(2), &resp, In(absl::Seconds(10))).ok());
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(sim->TransferRequests().size(), 2u);
}

TEST(ProxyChannelTest, ARefusingProxyFailsTheCall) {
  ConnectProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
  const std::string proxy_url = proxy.address();
  ChannelOptions via;
  via.use_proxy = true;
  via.getenv = [&](const char* name) -> const char* {
    return std::string_view(name) == "grpc_proxy" ? proxy_url.c_str() : nullptr;
  };
  std::unique_ptr<Channel> c = OpenOrDie("127.0.0.1:9", via);
  std::string reply;
  Status st = c->CallRaw(kCases, "{}", &reply, In(absl::Seconds(10)));
  EXPECT_EQ(st.code, Code::kUnavailable);
  EXPECT_THAT(st.message, HasSubstr("407 Proxy Authentication Required"));
}

}  // namespace
}  // namespace agent::rpc
