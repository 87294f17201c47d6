// SPDX-License-Identifier: Apache-2.0
// The local HTTP interface in process: a listener on a free loopback port, the real router and
// push handlers, and the stand-in upstream behind them over gRPC.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "agent/config/config.h"
#include "agent/config/klog.h"
#include "agent/cron/watch_sync.h"
#include "agent/funcs/klog.h"
#include "agent/funcs/watch_lists.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/upstream.h"
#include "agent/http/listener.h"
#include "agent/http/push.h"
#include "agent/http/router.h"
#include "agent/http/routes.h"
#include "agent/http/stats.h"
#include "agent/toolkits/sys/klog.h"
#include "common/clock.h"
#include "common/proc_pid.h"
#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log_capture.h"
#include "framework/nameservice/name_container.h"
#include "gmock/gmock.h"
#include "gtest/gtest-spi.h"
#include "gtest/gtest.h"
#include "httplib.h"
#include "re2/re2.h"
#include "simdjson.h"
#include "tests/support/upstream.h"
#include "tools/upstream-sim/upstream_sim.h"

namespace agent::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kAgentToken[] = "7391046285";

// A listener serving `router` on 127.0.0.1 from its own thread.
class Served {
 public:
  Served(const Router* router, ListenerOptions options = {}) : listener_(router, options) {
    absl::Status st = listener_.Bind("127.0.0.1", 0);
    EXPECT_TRUE(st.ok()) << st;
    thread_ = std::thread([this] { serve_status_ = listener_.Serve(); });
  }
  ~Served() {
    listener_.Stop();
    thread_.join();
    EXPECT_TRUE(serve_status_.ok()) << serve_status_;
  }
  int port() const { return listener_.port(); }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(10, 0);
    return c;
  }
  Listener& listener() { return listener_; }

 private:
  Listener listener_;
  std::thread thread_;
  absl::Status serve_status_;
};

// A raw connection for what a client library hides: pipelining, idle time-outs, bodies that
// announce more than they send.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  }
  ~RawConn() { close(fd_); }
  void Send(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << strerror(errno);
      sent += static_cast<size_t>(n);
    }
  }
  // False when the connection is gone.
  bool TrySend(const std::string& data) {
    return send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(data.size());
  }
  // Everything the server sends until it closes the connection (or `limit` passes: then the
  // text so far and closed() stays false).
  std::string ReadUntilClosed(std::chrono::milliseconds limit) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof(buf));
      if (n <= 0) {
        closed_ = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // What the server sent until `text` arrived (bounded by 10 s).
  std::string ReadUntil(const std::string& text) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof(buf));
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// A loopback address where nothing listens.
std::string UnusedLoopbackAddress() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return absl::StrCat("127.0.0.1:", ntohs(a.sin_port));
}

// The stat file of this process's thread named `name`, opened (-1 when there is none).
int OpenThreadStat(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got == name) return open((task.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
  }
  return -1;
}

// CPU time (user and system) of the thread whose stat file `fd` is, in ms; -1 when unreadable.
// Needs no new descriptor.
double ThreadCpuMs(int fd) {
  char buf[1024];
  const ssize_t n = pread(fd, buf, sizeof(buf), 0);
  if (n <= 0) return -1;
  absl::StatusOr<common::proc::PidStat> stat =
      common::proc::ParsePidStat(std::string_view(buf, static_cast<size_t>(n)));
  if (!stat.ok()) return -1;
  return 1000.0 * static_cast<double>(stat->utime + stat->stime) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------------------------------------
// Router conventions and the listener's limits, with a router of test routes.

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("GET", "/a",
                   [](const Request& req, Response& res) { res.Text(200, "a:" + req.Param("q")); });
    router_.Handle("POST", "/p", [](const Request& req, Response& res) {
      if (!req.body_status.ok()) {
        res.Text(400, std::string(req.body_status.message()));
        return;
      }
      res.Text(200, absl::StrCat("got ", req.body.size()));
    });
    router_.Handle("GET", "/json", [](const Request&, Response& res) { res.Json(200, "{}"); });
    router_.Handle("GET", "/throw", [](const Request&, Response&) -> void {
      throw std::runtime_error("handler failed");
    });
    router_.Handle(
        "GET", "/local", [](const Request&, Response& res) { res.Text(200, "ok"); },
        Access::kLocalOnly);
  }
  Router router_;
};

TEST_F(ListenerTest, RouterConventions) {
  Served s(&router_);
  httplib::Client c = s.Client();
  c.set_follow_location(false);
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;      // exact; nullptr: not compared
    const char* location;  // nullptr: no Location header expected
    const char* type;      // Content-Type prefix; nullptr: not compared
  };
  const Case cases[] = {
      {"GET", "/a?q=1", 200, "a:1", nullptr, "text/plain; charset=utf-8"},
      {"GET", "/json", 200, "{}", nullptr, "application/json; charset=utf-8"},
      {"GET", "/nope", 404, "404 page not found", nullptr, "text/plain"},
      // A route of another method is not found either.
      {"GET", "/p", 404, "404 page not found", nullptr, nullptr},
      {"DELETE", "/a", 404, "404 page not found", nullptr, nullptr},
      // Trailing slash: 301 for GET, 307 otherwise, the query kept.
      {"GET", "/a/?q=2&r=3", 301, nullptr, "/a?q=2&r=3", nullptr},
      {"GET", "/a/", 301, nullptr, "/a", nullptr},
      {"POST", "/p/?x=1", 307, nullptr, "/p?x=1", nullptr},
      // The loopback peer may use an operator route.
      {"GET", "/local", 200, "ok", nullptr, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(absl::StrCat(k.method, " ", k.path));
    httplib::Result r = std::string(k.method) == "GET"      ? c.Get(k.path)
                        : std::string(k.method) == "DELETE" ? c.Delete(k.path)
                                                            : c.Post(k.path, "x", "text/plain");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, k.status);
    if (k.body) {
      EXPECT_EQ(r->body, k.body);
    }
    if (k.location) {
      EXPECT_EQ(r->get_header_value("Location"), k.location);
    } else {
      EXPECT_FALSE(r->has_header("Location"));
    }
    if (k.type) {
      EXPECT_THAT(r->get_header_value("Content-Type"), ::testing::StartsWith(k.type));
    }
  }
}

TEST_F(ListenerTest, ThrowingHandlerGives500AndTheNextRequestIsServed) {
  Served s(&router_);
  httplib::Client c = s.Client();
  httplib::Result r = c.Get("/throw");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  r = c.Get("/a?q=after");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "a:after");
}

TEST_F(ListenerTest, BodiesOverTheCapAreNotRead) {
  ListenerOptions o;
  o.max_body_bytes = 1000;
  Served s(&router_, o);
  httplib::Client c = s.Client();
  // Within the cap, both ways of sending a body.
  httplib::Result r = c.Post("/p", std::string(1000, 'x'), "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got 1000");
  auto chunks = [](int total) {
    return [total](size_t offset, httplib::DataSink& sink) {
      if (offset >= static_cast<size_t>(total)) {
        sink.done();
        return true;
      }
      std::string piece(std::min<size_t>(300, total - offset), 'y');
      return sink.write(piece.data(), piece.size());
    };
  };
  r = c.Post("/p", chunks(900), "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got 900");
  // Over the cap: announced by Content-Length, and sent chunked (no length known beforehand).
  r = c.Post("/p", std::string(1001, 'x'), "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "request body too large");
  httplib::Client c2 = s.Client();
  r = c2.Post("/p", chunks(3000), "text/plain");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "request body too large");
}

TEST_F(ListenerTest, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  Served s(&router_);
  RawConn conn(s.port());
  conn.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_THAT(conn.ReadUntil("\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 100 Continue"));
  conn.Send("hello");
  EXPECT_THAT(conn.ReadUntil("got 5"), HasSubstr("HTTP/1.1 200"));
}

TEST_F(ListenerTest, RequestsOnTheWire) {
  router_.Handle("GET", "/dir name/x", [](const Request& req, Response& res) {
    res.Text(200, "path:" + req.path + " q:" + req.Param("q") + " r:" + req.Param("r"));
  });
  // A refusal must come at once, not from a time-out.
  ListenerOptions o;
  o.io_timeout = absl::Seconds(60);
  Served s(&router_, o);
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;  // the first line of the answer
    const char* body;         // a part of the answer
    bool closed;              // the server ends the connection after it
  };
  // Each refused request is followed by one that must never be answered (smuggled).
  const std::string smuggled = "GET /a?q=smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const Case cases[] = {
      {"query decoding", "GET /a?q=a+b%2Fc HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
       "a:a b/c", false},
      {"path decoding", "GET /dir%20name/x?r=1&q HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
       "path:/dir name/x q: r:1", false},
      {"absolute-form", "GET http://127.0.0.1/a?q=abs HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK", "a:abs", false},
      {"header names in any case", "POST /p HTTP/1.1\r\nhOST: x\r\ncontent-LENGTH:  3\r\n\r\nabc",
       "HTTP/1.1 200 OK", "got 3", false},
      {"chunked with extension and trailer",
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n"
       "A\r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\n",
       "HTTP/1.1 200 OK", "got 13", false},
      {"HTTP/1.0 closes", "GET /a?q=old HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "a:old", true},
      {"HTTP/1.0 keep-alive is told", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK", "Connection: keep-alive\r\nKeep-Alive: timeout=2, max=100", false},
      {"client asks to close", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK", "Connection: close", true},
      {"close among the options",
       "GET /a HTTP/1.1\r\nHost: x\r\nConnection: te, close\r\n\r\n" + smuggled, "HTTP/1.1 200 OK",
       "Connection: close", true},
      {"not a request line", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request", "", true},
      {"not a request line, no line end", "\x16\x03\x01\x02\x00", "HTTP/1.1 400 Bad Request", "",
       true},
      {"target without /", "GET a HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "",
       true},
      {"other version", "GET /a HTTP/2.0\r\nHost: x\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported", "", true},
      {"header without colon", "GET /a HTTP/1.1\r\nHost: x\r\nbroken\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "", true},
      {"missing Host", "GET /a HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "", true},
      {"long header", "GET /a HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "", true},
      {"long target", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 414 URI Too Long", "", true},
      {"bad length", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3x\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request", "", true},
      {"two lengths",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 400 Bad Request", "", true},
      {"space before the colon",
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\nContent-Length: 3\r\n\r\n"
       "0\r\n\r\n" +
           smuggled,
       "HTTP/1.1 400 Bad Request", "", true},
      {"length and chunked",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n" +
           smuggled,
       "HTTP/1.1 400 Bad Request", "", true},
      {"VT before chunked",
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \x0b"
       "chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       "HTTP/1.1 400 Bad Request", "", true},
      {"final coding not chunked",
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request", "", true},
      {"chunked in HTTP/1.0",
       "POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request", "", true},
      {"unknown coding before chunked",
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", "", true},
      {"bad chunk size", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request", "", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawConn conn(s.port());
    conn.Send(k.request);
    std::string reply;
    if (k.closed) {
      reply = conn.ReadUntilClosed(std::chrono::seconds(10));
      EXPECT_TRUE(conn.closed());
      EXPECT_EQ(Count(reply, "HTTP/1.1 "), 1) << reply;
      EXPECT_THAT(reply, Not(HasSubstr("smuggled")));
    } else {
      // The connection stays usable: a second request on it is answered.
      reply = conn.ReadUntil(k.body);
      conn.Send("GET /a?q=again HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_THAT(conn.ReadUntilClosed(std::chrono::seconds(10)), HasSubstr("a:again"));
    }
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), k.status_line) << reply;
    EXPECT_THAT(reply, HasSubstr(k.body));
  }
}

TEST_F(ListenerTest, AtMostMaxRequestsPerConnection) {
  ListenerOptions o;
  o.max_requests = 3;
  Served s(&router_, o);
  RawConn conn(s.port());
  std::string four;
  for (int i = 0; i < 4; ++i) four += absl::StrCat("GET /a?q=", i, " HTTP/1.1\r\nHost: x\r\n\r\n");
  conn.Send(four);
  std::string reply = conn.ReadUntilClosed(std::chrono::seconds(10));
  EXPECT_TRUE(conn.closed());
  EXPECT_EQ(Count(reply, "HTTP/1.1 200"), 3) << reply;
  EXPECT_THAT(reply, HasSubstr("a:2"));
  EXPECT_THAT(reply, Not(HasSubstr("a:3")));
  EXPECT_THAT(reply, HasSubstr("Connection: close"));
}

TEST_F(ListenerTest, IdleConnectionsAreClosedAfterTheirTimeOuts) {
  ListenerOptions o;
  o.io_timeout = absl::Milliseconds(300);
  o.keep_alive = absl::Milliseconds(200);
  Served s(&router_, o);
  {
    // Nothing sent: closed after the first-request time-out.
    RawConn conn(s.port());
    EXPECT_EQ(conn.ReadUntilClosed(std::chrono::seconds(10)), "");
    EXPECT_TRUE(conn.closed());
  }
  {
    // One request answered, then closed after the keep-alive time-out.
    RawConn conn(s.port());
    conn.Send("GET /a?q=k HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string reply = conn.ReadUntilClosed(std::chrono::seconds(10));
    EXPECT_TRUE(conn.closed());
    EXPECT_EQ(Count(reply, "HTTP/1.1 200"), 1);
    EXPECT_THAT(reply, HasSubstr("a:k"));
  }
  // Wait (bounded) for the listener to forget both.
  for (int i = 0; i < 200 && s.listener().connections() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(s.listener().connections(), 0);
}

TEST_F(ListenerTest, IdleConnectionsHoldNoWorker) {
  ListenerOptions o;
  o.workers = 2;
  Served s(&router_, o);
  // More idle keep-alive connections than workers, each after one request.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<RawConn>(s.port()));
    idle.back()->Send(absl::StrCat("GET /a?q=idle", i, " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(idle.back()->ReadUntil(absl::StrCat("a:idle", i)), HasSubstr("200 OK"));
  }
  httplib::Client c = s.Client();
  c.set_keep_alive(true);
  httplib::Result r = c.Get("/a?q=fresh");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->body, "a:fresh");
  EXPECT_EQ(s.listener().connections(), 7);
}

// Peers that stall or trickle wait in the parker, not in a worker, whatever their framing: with
// one worker and several of each kind stalled at once, other requests are answered; each stalled
// request is served whole once the rest of it comes.
TEST_F(ListenerTest, StalledPeersHoldNoWorker) {
  router_.Handle("GET", "/big", [](const Request&, Response& res) {
    res.Text(200, std::string(size_t{8} << 20, 'b'));
  });
  ListenerOptions o;
  o.workers = 1;
  o.io_timeout = absl::Seconds(60);
  Served s(&router_, o);
  struct Stall {
    const char* name;
    std::string first;  // sent, then the peer stalls
    std::string rest;   // completes the request
    const char* answer;
  };
  const std::string big(100000, 'z');
  const Stall stalls[] = {
      {"blank line", "\r\n", "GET /a?q=blank HTTP/1.1\r\nHost: x\r\n\r\n", "a:blank"},
      {"part of the head", "GET /a?q=head HTTP/1.1\r\nHo", "st: x\r\n\r\n", "a:head"},
      {"part of a body", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", "defghij",
       "got 10"},
      {"chunked, one chunk so far",
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n",
       "2\r\nyz\r\n0\r\n\r\n", "got 3"},
      {"waits for 100 Continue",
       "POST /p HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", "ok",
       "got 2"},
      {"large body in part",
       absl::StrCat("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: ", 2 * big.size(), "\r\n\r\n",
                    big),
       big, "got 200000"},
      {"second of two pipelined",
       "GET /a?q=one HTTP/1.1\r\nHost: x\r\n\r\nGET /a?q=two HTTP/1.1\r\nHo", "st: x\r\n\r\n",
       "a:two"},
  };
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int copy = 0; copy < 8; ++copy) {
    for (const Stall& k : stalls) {
      conns.push_back(std::make_unique<RawConn>(s.port()));
      conns.back()->Send(k.first);
    }
  }
  // A peer that never reads its 8 MiB answer.
  RawConn reader_stalled(s.port());
  reader_stalled.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  httplib::Client c = s.Client();
  c.set_read_timeout(std::chrono::seconds(20));
  for (int i = 0; i < 3; ++i) {
    httplib::Result r = c.Get(absl::StrCat("/a?q=fresh", i));
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->body, absl::StrCat("a:fresh", i));
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    const Stall& k = stalls[i % std::size(stalls)];
    SCOPED_TRACE(k.name);
    conns[i]->Send(k.rest);
    EXPECT_THAT(conns[i]->ReadUntil(k.answer), HasSubstr(k.answer));
  }
  EXPECT_THAT(reader_stalled.ReadUntil("bbbbbbbbbb"), HasSubstr("200 OK"));
}

// One deadline for the whole request, not one per read: a peer that sends a byte now and then,
// or one that never stops sending, is closed when the request's time is up.
TEST_F(ListenerTest, ATricklingRequestEndsAtItsDeadline) {
  ListenerOptions o;
  o.io_timeout = absl::Milliseconds(300);
  Served s(&router_, o);
  const std::string extension = ";e=" + std::string(4000, 'v');
  struct Trickle {
    const char* name;
    std::string head;
    std::string each;
    int pause_ms;
  } trickles[] = {
      {"a field a byte at a time", "GET /a HTTP/1.1\r\nX: ", "x", 50},
      {"a chunk a byte at a time",
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffff\r\n", "y", 50},
      {"a steady stream of small chunks",
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "1" + extension + "\r\nz\r\n", 1},
  };
  for (const Trickle& t : trickles) {
    SCOPED_TRACE(t.name);
    RawConn conn(s.port());
    conn.Send(t.head);
    // For up to 5 s: far more than the request's 300 ms.
    bool closed = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!closed && std::chrono::steady_clock::now() < end) {
      if (!conn.TrySend(t.each)) {
        closed = true;
        break;
      }
      conn.ReadUntilClosed(std::chrono::milliseconds(t.pause_ms));
      closed = conn.closed();
    }
    EXPECT_TRUE(closed);
  }
}

// After an answer the connection may stay idle for the keep-alive time; the next request then has
// the whole I/O time-out from its first byte.
TEST_F(ListenerTest, TheNextRequestHasItsOwnDeadline) {
  ListenerOptions o;
  o.io_timeout = absl::Milliseconds(1500);
  o.keep_alive = absl::Milliseconds(1000);
  Served s(&router_, o);
  RawConn conn(s.port());
  conn.Send("GET /a?q=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(conn.ReadUntil("a:1"), HasSubstr("200 OK"));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // idle, within keep-alive
  conn.Send("GET /a?q=2 HTTP/1.1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(900));  // past idle start + I/O time
  conn.Send("Host: x\r\n\r\n");
  EXPECT_THAT(conn.ReadUntil("a:2"), HasSubstr("200 OK"));
}

// Large bodies take one of a few places; small requests never wait for them, and every large
// body is read in its turn.
TEST_F(ListenerTest, LargeBodiesTakeTurnsAndSmallRequestsPass) {
  ListenerOptions o;
  o.max_body_bytes = 100000;
  o.max_buffered_bytes = 256 * 1024;  // one large-body place
  o.io_timeout = absl::Seconds(60);
  Served s(&router_, o);
  const std::string part(70000, 'p');
  std::vector<std::unique_ptr<RawConn>> large;
  for (int i = 0; i < 4; ++i) {
    large.push_back(std::make_unique<RawConn>(s.port()));
    large.back()->Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 90000\r\n\r\n" + part);
  }
  RawConn chunked(s.port());
  chunked.Send("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  httplib::Client c = s.Client();
  for (int i = 0; i < 3; ++i) {
    httplib::Result r = c.Post("/p", std::string(1000, 'q'), "text/plain");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->body, "got 1000");
  }
  for (auto& conn : large) conn->Send(std::string(20000, 'r'));
  for (auto& conn : large) EXPECT_THAT(conn->ReadUntil("got 90000"), HasSubstr("200 OK"));
  chunked.Send("3\r\nabc\r\n0\r\n\r\n");
  EXPECT_THAT(chunked.ReadUntil("got 3"), HasSubstr("200 OK"));
}

// The answer to HEAD has no body, so the next answer on the connection is read as such.
TEST_F(ListenerTest, HeadAnswersEndWithTheirHead) {
  Served s(&router_);
  RawConn conn(s.port());
  conn.Send(
      "HEAD /nope HTTP/1.1\r\nHost: x\r\n\r\nGET /a?q=after HTTP/1.1\r\nHost: x\r\n"
      "Connection: close\r\n\r\n");
  std::string reply = conn.ReadUntilClosed(std::chrono::seconds(10));
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(reply, HasSubstr("Content-Length: 18\r\n"));
  EXPECT_THAT(reply, Not(HasSubstr("404 page not found")));
  EXPECT_THAT(reply, HasSubstr("\r\n\r\nHTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reply, ::testing::EndsWith("a:after"));
}

// The listener at the process's descriptor limit: while accept() fails for want of a descriptor
// the I/O thread rests instead of spinning, and serves the waiting peer once descriptors are back.
// The limit is the whole process's, so nothing else may run in the window: a sanitizer's checks,
// in any thread, open a pipe and report a false fault when they cannot. Hence the test below runs
// this in a process of its own, where no thread that earlier tests left behind (gRPC's) can run.
void AcceptingRestsWhileOutOfDescriptors(const Router* router) {
  Served s(router);
  {
    RawConn first(s.port());
    first.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_THAT(first.ReadUntil("a:"), HasSubstr("200 OK"));
  }
  // The server is done with that connection before the descriptors run out.
  ASSERT_TRUE(common::testing::Eventually([&] { return s.listener().connections() == 0; }));
  const int stat_fd = OpenThreadStat("agent-http-io");
  ASSERT_GE(stat_fd, 0);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.port()));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // No descriptor is left for the listener to accept with.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // Descriptor 0 is open, so a limit of 1 leaves none free (poll() needs its one).
  ASSERT_NE(fcntl(0, F_GETFD), -1);
  rlimit low = old;
  low.rlim_cur = 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);  // queued by the kernel
  const std::string request = "GET /a?q=late HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  const double cpu_before = ThreadCpuMs(stat_fd);
  pollfd p{fd, POLLIN, 0};
  const int answered = poll(&p, 1, 600);  // the window the loop's CPU is measured over
  const double cpu = ThreadCpuMs(stat_fd) - cpu_before;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  close(stat_fd);
  EXPECT_EQ(answered, 0);
  EXPECT_GE(cpu_before, 0);
  // A loop that tried again at once would have spent the whole window.
  EXPECT_LT(cpu, 150);
  // With descriptors again, the waiting peer is served.
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.find("a:late") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  EXPECT_THAT(got, HasSubstr("200 OK"));
  EXPECT_THAT(got, HasSubstr("a:late"));
}

// Runs `checks` and ends the process: status 0 when every check in them held. Each failure is
// written to standard error, which the parent of a death test shows.
[[noreturn]] void ExitWithChecksOf(const std::function<void()>& checks) {
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
    checks();
  }
  for (int i = 0; i < failures.size(); ++i) {
    const ::testing::TestPartResult& f = failures.GetTestPartResult(i);
    fprintf(stderr, "%s:%d: %s\n", f.file_name() != nullptr ? f.file_name() : "?", f.line_number(),
            f.message());
  }
  fprintf(stderr, "%s\n", failures.size() == 0 ? "every check held" : "a check failed");
  _exit(failures.size() == 0 ? 0 : 1);
}

TEST_F(ListenerTest, OutOfDescriptorsAcceptingRestsAndResumes) {
  // "threadsafe": the binary is started again for this test alone; only its fixture has run there.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWithChecksOf([&] { AcceptingRestsWhileOutOfDescriptors(&router_); }),
              ::testing::ExitedWithCode(0), "every check held");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(ListenerTest, ListenersServedFromOneThread) {
  ListenerOptions o;
  o.io_timeout = absl::Milliseconds(300);
  Listener a(&router_, o), b(&router_, o);
  ASSERT_TRUE(a.Bind("127.0.0.1", 0).ok());
  ASSERT_TRUE(b.Bind("127.0.0.1", 0).ok());
  absl::Status served = absl::UnknownError("not returned");
  std::thread t([&] { served = Listener::ServeAll({&a, &b}); });
  for (int port : {a.port(), b.port()}) {
    RawConn c(port);
    c.Send("GET /a?q=" + std::to_string(port) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(c.ReadUntil("a:" + std::to_string(port)), HasSubstr("200 OK"));
  }
  // Each keeps its own deadlines: an idle connection to either is closed after its time-out.
  {
    RawConn idle(a.port());
    idle.Send("GET /a HTTP/1.1\r\nHost: x\r\n");  // never finished
    idle.ReadUntilClosed(std::chrono::seconds(10));
    EXPECT_TRUE(idle.closed());
  }
  // Stopping one leaves the other serving.
  a.Stop();
  {
    RawConn c(b.port());
    c.Send("GET /a?q=after HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(c.ReadUntil("a:after"), HasSubstr("200 OK"));
  }
  b.Stop();
  t.join();
  EXPECT_TRUE(served.ok()) << served;
}

TEST_F(ListenerTest, TakenPortFailsToBind) {
  Served s(&router_);
  Listener second(&router_, {});
  absl::Status st = second.Bind("127.0.0.1", s.port());
  EXPECT_EQ(st.message(),
            absl::StrCat("listen tcp 127.0.0.1:", s.port(), ": bind: address already in use"));
}

// The bounds of outside input at their edges, one table: at the cap everything is taken, one
// more and the input is refused or cut to the cap. The caps are written here as the numbers
// operators read in the documentation, not taken from the constants under test.
TEST(CapsTest, EveryCapAtItsEdge) {
  Router router;
  router.Handle("POST", "/p", [](const Request& req, Response& res) {
    res.Text(req.body_status.ok() ? 200 : 400, absl::StrCat("got ", req.body.size()));
  });
  router.Handle("GET", "/a", [](const Request&, Response& res) { res.Text(200, "a"); });
  ListenerOptions o;
  o.max_body_bytes = 1000;
  o.max_connections = 8;
  Served s(&router, o);
  auto post = [&s](const std::string& body, bool chunked) {
    httplib::Client c = s.Client();
    httplib::Result r = chunked
                            ? c.Post(
                                  "/p",
                                  [body](size_t offset, httplib::DataSink& sink) {
                                    if (offset >= body.size()) {
                                      sink.done();
                                      return true;
                                    }
                                    const size_t n = std::min<size_t>(300, body.size() - offset);
                                    return sink.write(body.data() + offset, n);
                                  },
                                  "text/plain")
                            : c.Post("/p", body, "text/plain");
    return r && r->status == 200 && r->body == absl::StrCat("got ", body.size());
  };
  struct Cap {
    const char* name;
    int64_t cap;
    // True when all of `n` is taken.
    std::function<bool(int64_t n)> whole;
  };
  funcs::WatchLists lists;
  config::KlogRules klog_rules;
  const Cap caps[] = {
      {"request body by Content-Length", 1000,
       [&](int64_t n) { return post(std::string(n, 'b'), false); }},
      {"request body chunked", 1000, [&](int64_t n) { return post(std::string(n, 'c'), true); }},
      {"open connections", 8,
       [&](int64_t n) {
         // The connections of the cases before are closed by their clients; the listener may
         // not have seen it yet.
         auto wait_closed = [&] {
           for (int i = 0; i < 500 && s.listener().connections() > 0; ++i) {
             std::this_thread::sleep_for(std::chrono::milliseconds(10));
           }
         };
         wait_closed();
         std::vector<std::unique_ptr<RawConn>> conns;
         for (int64_t i = 0; i < n; ++i) conns.push_back(std::make_unique<RawConn>(s.port()));
         int answered = 0;
         for (auto& c : conns) {
           c->Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
           if (c->ReadUntil("\r\n\r\na").find("200 OK") != std::string::npos) ++answered;
         }
         conns.clear();
         wait_closed();
         return answered == n;
       }},
      {"watched processes", 1000,
       [&](int64_t n) {
         tessel3::MonitorItemsResponse items;
         for (int64_t i = 0; i < n; ++i) {
           auto* p = items.add_monitorprocesses();
           p->set_processname(absl::StrCat("p", i));
           p->set_processtype(1);
         }
         cron::PublishMonitorItems(items, lists);
         return static_cast<int64_t>(lists.MonitorProcesses()->size()) == n;
       }},
      {"watched ports", 1000,
       [&](int64_t n) {
         tessel3::MonitorItemsResponse items;
         for (int64_t i = 0; i < n; ++i) items.add_monitorports(static_cast<uint32_t>(i + 1));
         cron::PublishMonitorItems(items, lists);
         return static_cast<int64_t>(lists.MonitorPorts()->size()) == n;
       }},
      {"kernel-log rules", 1000,
       [&](int64_t n) {
         tessel3::KernelLogConfResponse rules;
         for (int64_t i = 0; i < n; ++i) {
           auto* k = rules.add_klogconfs();
           k->set_name(absl::StrCat("rule ", i));
           k->set_shortname(absl::StrCat("r", i));
         }
         cron::PublishKlogRules(rules, klog_rules);
         return static_cast<int64_t>(klog_rules.Get()->size()) == n;
       }},
      {"kernel-log records a collection keeps in memory (the rest to the spool)",
       funcs::kKlogRecordsInMemory,
       [&](int64_t n) {
         auto rules = std::make_shared<config::KlogConfs>();
         rules->push_back({1, "Out of memory", "", "oom", nullptr, ""});
         config::KlogRules one_rule;
         one_rule.Publish(rules);
         toolkits::sys::KernelLogAlarm alarm;
         for (int64_t i = 0; i < n; ++i) alarm.appendData("Out of memory");
         int64_t spilled = 0;
         const int64_t kept = static_cast<int64_t>(
             funcs::KernelLog(one_rule, alarm, nullptr, [&](std::vector<record::MetricValue> c) {
               spilled += static_cast<int64_t>(c.size());
             })->size());
         return kept == n && spilled == 0;
       }},
  };
  for (const Cap& c : caps) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.whole(c.cap));
    EXPECT_FALSE(c.whole(c.cap + 1));
  }
}

TEST(GoFloatTextTest, ShortestDigitsAndExponentForm) {
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},
      {0, "0"},
      {-0.0, "-0"},
      {123456, "123456"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {1e100, "1e+100"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(GoFloatText(v), text) << v;
  EXPECT_EQ(GoFloatText(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(GoFloatText(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(GoFloatText(std::nan("")), "NaN");
}

TEST(LocalPeerTest, AddressPairs) {
  struct Case {
    const char* remote;
    const char* local;
    bool local_peer;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.8.9.10", "10.0.0.5", true},
      {"::1", "::1", true},
      {"::ffff:127.0.0.1", "::ffff:10.0.0.5", true},
      {"10.0.0.5", "10.0.0.5", true},             // a program on this host using its address
      {"::ffff:10.0.0.5", "10.0.0.5", true},      // the same, mapped into IPv6
      {"10.0.0.6", "10.0.0.5", false},            // another host
      {"192.168.101.2", "192.168.101.1", false},  // a guest of the bare-metal relay
      {"128.0.0.1", "10.0.0.5", false},           // just outside 127/8
      {"2001:db8::1", "2001:db8::2", false},
      {"2001:db8::2", "2001:db8::2", true},
      {"fe80::1", "fe80::2", false},  // IPv6 link-local: another host on the link
      {"fe80::1", "::1", false},
      {"febf::1", "2001:db8::2", false},  // the last of fe80::/10
      {"::ffff:10.0.0.6", "10.0.0.5", false},
      {"", "", false},
      {"not an address", "not an address", false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(IsLocalPeer(k.remote, k.local), k.local_peer) << k.remote << " on " << k.local;
  }
}

// Routes that change what the agent does answer only programs of this host, not pages a browser
// on it shows (cross-site requests, DNS rebinding).
TEST(RouterTest, ChangesOnlyFromThisHostsOwnPrograms) {
  Router r;
  r.Handle(
      "GET", "/change", [](const Request&, Response& res) { res.Text(200, "changed"); },
      Access::kLocalChange);
  r.Handle(
      "GET", "/read", [](const Request&, Response& res) { res.Text(200, "read"); },
      Access::kLocalOnly);
  struct Case {
    const char* name;
    const char* remote;
    const char* local;
    const char* host;
    std::vector<std::pair<std::string, std::string>> headers;
    int change;  // status of /change
    int read;    // status of /read
  };
  const Case cases[] = {
      {"script on loopback", "127.0.0.1", "127.0.0.1", "127.0.0.1:1988", {}, 200, 200},
      {"localhost", "127.0.0.1", "127.0.0.1", "LocalHost:1988", {}, 200, 200},
      {"IPv6 loopback", "::1", "::1", "[::1]:1988", {}, 200, 200},
      {"host address", "10.0.0.5", "10.0.0.5", "10.0.0.5:1988", {}, 200, 200},
      {"host address, loopback peer", "127.0.0.1", "10.0.0.5", "10.0.0.5", {}, 200, 200},
      {"HTTP/1.0 without Host", "127.0.0.1", "127.0.0.1", "", {}, 403, 200},
      {"rebound name", "127.0.0.1", "127.0.0.1", "evil.example:1988", {}, 403, 200},
      {"another address of the host", "127.0.0.1", "10.0.0.5", "10.0.0.6", {}, 403, 200},
      {"page with an Origin",
       "127.0.0.1",
       "127.0.0.1",
       "127.0.0.1:1988",
       {{"origin", "http://evil.example"}},
       403,
       200},
      {"page of this very origin",
       "127.0.0.1",
       "127.0.0.1",
       "127.0.0.1:1988",
       {{"origin", "http://127.0.0.1:1988"}},
       403,
       200},
      {"cross-site fetch",
       "127.0.0.1",
       "127.0.0.1",
       "127.0.0.1:1988",
       {{"sec-fetch-site", "Cross-Site"}},
       403,
       200},
      {"same-origin fetch",
       "127.0.0.1",
       "127.0.0.1",
       "127.0.0.1:1988",
       {{"sec-fetch-site", "same-origin"}},
       200,
       200},
      {"typed into the address bar",
       "127.0.0.1",
       "127.0.0.1",
       "127.0.0.1:1988",
       {{"sec-fetch-site", "none"}},
       200,
       200},
      {"page of another port",
       "127.0.0.1",
       "127.0.0.1",
       "127.0.0.1:1988",
       {{"sec-fetch-site", "same-site"}},
       403,
       200},
      {"another host", "10.0.0.6", "10.0.0.5", "10.0.0.5:1988", {}, 403, 403},
      {"link-local peer", "fe80::1", "fe80::2", "[fe80::2]:1988", {}, 403, 403},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Request req;
    req.method = "GET";
    req.remote_addr = k.remote;
    req.local_addr = k.local;
    req.host = k.host;
    req.headers = k.headers;
    req.path = "/change";
    EXPECT_EQ(r.Serve(req).status, k.change);
    req.path = "/read";
    EXPECT_EQ(r.Serve(req).status, k.read);
  }
  Request named;
  named.method = "GET";
  named.path = "/change";
  named.remote_addr = named.local_addr = "127.0.0.1";
  named.host = "buildhost:1988";
  EXPECT_TRUE(IsSameHostRequest(named, "BuildHost"));
  EXPECT_FALSE(IsSameHostRequest(named, "otherhost"));
}

// A redirect copies the path and query into Location and an HTML body: both escaped.
TEST(RouterTest, RedirectsEscapeWhatTheyCopy) {
  Router r;
  r.Handle("GET", "/dir name/x", [](const Request&, Response& res) { res.Text(200, ""); });
  Request req;
  req.method = "GET";
  req.path = "/dir name/x/";
  req.query = "q=\"><script>x</script>&r=%0d%0aSet-Cookie:1";
  Response res = r.Serve(req);
  EXPECT_EQ(res.status, 301);
  ASSERT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.headers[0].second,
            "/dir%20name/x?q=%22%3E%3Cscript%3Ex%3C/script%3E&r=%0d%0aSet-Cookie:1");
  EXPECT_EQ(res.body,
            "<a href=\"/dir%20name/x?q=%22%3E%3Cscript%3Ex%3C/script%3E&amp;r=%0d%0aSet-Cookie:1\">"
            "Moved Permanently</a>.\n\n");
  // A decoded line end in the path is encoded again.
  r.Handle("GET", "/a\r\nb", [](const Request&, Response& res) { res.Text(200, ""); });
  req.path = "/a\r\nb/";
  req.query = "";
  res = r.Serve(req);
  EXPECT_EQ(res.headers[0].second, "/a%0D%0Ab");
}

// ---------------------------------------------------------------------------------------------
// The agent's routes against the stand-in upstream.

class RoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new common::testing::TempDir();
    upstream_sim::Options options;
    options.klog_file = dir_->WriteFile("klog.json", "[]");
    sim_ = test_support::StartUpstream(options).release();
    ASSERT_NE(sim_, nullptr);
    parts_ = new Parts();
    router_ = new Router();
    AddProfiling(*router_);
    router(*router_, parts_->services);
  }
  static void TearDownTestSuite() {
    delete router_;
    delete parts_;
    delete sim_;
    delete dir_;
  }

  // What the routes work with, as the agent hands it to them.
  struct Parts {
    stats::Counters counters;
    framework::nameservice::NameContainer names;
    framework::metrics::Registry metrics;
    grpc::Upstream up{counters, names, metrics};
    funcs::Collectors collectors{counters, metrics};
    StatsTable stats{counters, up};
    Services services{counters, up, collectors, stats, metrics};
  };

  void SetUp() override {
    ASSERT_TRUE(log_.ok());
    UseConfig("");
    sim_->FailNext(0);
    sim_->SetInvalid(0);
    served_ = std::make_unique<Served>(router_);
  }
  void TearDown() override { served_.reset(); }

  // Transfer fixed to the sim; a gray deployment at `gray_addr` (default: the same sim) when
  // `gray` is set.
  static void UseConfig(const std::string& gray, std::string gray_addr = "") {
    if (gray_addr.empty()) gray_addr = sim_->address();
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Ip = "10.1.1.1";
    cfg->Transfer = config::TransferConfig{sim_->address(), "", gray, true, 60, 5, kAgentToken};
    cfg->Http = config::HttpConfig{true, 1988};
    cfg->Heartbeat = config::HeartbeatConfig{"", "/ns/heartbeat", true, 60, 5, 60};
    config::Publish(cfg);
    // The RozavErovor service (for the guest relay) is the sim too.
    {
      std::vector<::nameservice::NameNodeContent> hbs(1);
      const std::string addr = sim_->address();
      const size_t colon = addr.rfind(':');
      hbs[0].set_ip(addr.substr(0, colon));
      hbs[0].set_port(static_cast<uint32_t>(std::stoi(addr.substr(colon + 1))));
      parts_->names.SetNameBatch("heartbeatns", {"/ns/heartbeat/node"}, hbs);
    }
    if (!gray.empty()) {
      std::vector<::nameservice::NameNodeContent> contents(1);
      size_t colon = gray_addr.rfind(':');
      contents[0].set_ip(gray_addr.substr(0, colon));
      contents[0].set_port(static_cast<uint32_t>(std::stoi(gray_addr.substr(colon + 1))));
      parts_->names.SetNameBatch(gray, {"/ns/" + gray + "/node"}, contents);
    }
  }

  httplib::Result Post(const std::string& path, const std::string& body) {
    httplib::Client c = served_->Client();
    return c.Post(path, body, "application/json");
  }
  httplib::Result Get(const std::string& path) {
    httplib::Client c = served_->Client();
    return c.Get(path);
  }

  static common::testing::TempDir* dir_;
  static upstream_sim::UpstreamSim* sim_;
  static Router* router_;
  static Parts* parts_;
  std::unique_ptr<Served> served_;
  framework::log::LogCapture log_;
};

// Who may use each of the agent's routes. The list is checked against the router both ways, so
// a route added without a line here fails until someone decides who may use it; every route
// that changes what the agent does or where it sends refuses cross-site and foreign-Host
// requests.
TEST_F(RoutesTest, EveryRouteHasItsAccessAndChangesAreRefusedToPagesAndRebinding) {
  using Key = std::pair<std::string, std::string>;
  const std::map<Key, Access> want = {
      {{"GET", "/api"}, Access::kAnyone},
      {{"GET", "/api/cache"}, Access::kAnyone},
      {{"GET", "/api/collect"}, Access::kAnyone},
      {{"GET", "/api/config"}, Access::kAnyone},
      {{"GET", "/api/metrics"}, Access::kAnyone},
      {{"GET", "/api/reload"}, Access::kLocalChange},
      {{"GET", "/api/stats"}, Access::kAnyone},
      {{"GET", "/api/version"}, Access::kAnyone},
      {{"GET", "/debug/transfer"}, Access::kLocalChange},
      {{"GET", "/debug/zk"}, Access::kLocalChange},
      {{"POST", "/api/update"}, Access::kLocalChange},
      // Other hosts relay their batches here, with their own token.
      {{"POST", "/api/upload"}, Access::kAnyone},
      {{"GET", "/debug/pprof/"}, Access::kLocalOnly},
      {{"GET", "/debug/pprof/block"}, Access::kLocalOnly},
      {{"GET", "/debug/pprof/cmdline"}, Access::kLocalOnly},
      {{"GET", "/debug/pprof/heap"}, Access::kLocalOnly},
      {{"GET", "/debug/pprof/mutex"}, Access::kLocalOnly},
      {{"GET", "/debug/pprof/profile"}, Access::kLocalOnly},
      {{"GET", "/debug/pprof/symbol"}, Access::kLocalOnly},
      {{"POST", "/debug/pprof/symbol"}, Access::kLocalOnly},
      {{"GET", "/debug/pprof/threadcreate"}, Access::kLocalOnly},
      {{"GET", "/debug/pprof/threads"}, Access::kLocalOnly},
      {{"GET", "/debug/pprof/trace"}, Access::kLocalOnly},
  };
  std::map<Key, Access> got;
  std::vector<Router::RouteInfo> changing;
  for (const Router::RouteInfo& route : router_->Routes()) {
    got[{route.method, route.path + (route.prefix ? "*" : "")}] = route.access;
    if (route.access == Access::kLocalChange) changing.push_back(route);
  }
  EXPECT_EQ(got, want);
  ASSERT_FALSE(changing.empty());

  // Requests from this host that a browser's page (or a name rebound to this host) would make.
  struct Refused {
    const char* name;
    const char* host;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Refused refused[] = {
      {"page with an Origin", "127.0.0.1:1988", {{"origin", "http://evil.example"}}},
      {"cross-site fetch", "127.0.0.1:1988", {{"sec-fetch-site", "cross-site"}}},
      {"same-site fetch", "127.0.0.1:1988", {{"sec-fetch-site", "same-site"}}},
      {"rebound name", "evil.example:1988", {}},
      {"no Host", "", {}},
  };
  for (const Router::RouteInfo& route : changing) {
    for (const Refused& r : refused) {
      SCOPED_TRACE(route.method + " " + route.path + ": " + r.name);
      Request req;
      req.method = route.method;
      req.path = route.path;
      req.query = "addr=127.0.0.1:2181";
      req.params.emplace("addr", "127.0.0.1:2181");
      req.body = "[]";
      req.remote_addr = req.local_addr = "127.0.0.1";
      req.host = r.host;
      req.headers = r.headers;
      Response res = router_->Serve(req);
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body, "forbidden");
    }
    // And from another host, whatever it sends.
    Request far;
    far.method = route.method;
    far.path = route.path;
    far.remote_addr = "10.0.0.6";
    far.local_addr = "10.0.0.5";
    far.host = "10.0.0.5:1988";
    EXPECT_EQ(router_->Serve(far).status, 403) << route.path;
  }
  // Nothing refused was applied.
  EXPECT_EQ(config::Config()->Zk, "");
}
common::testing::TempDir* RoutesTest::dir_ = nullptr;
upstream_sim::UpstreamSim* RoutesTest::sim_ = nullptr;
Router* RoutesTest::router_ = nullptr;
RoutesTest::Parts* RoutesTest::parts_ = nullptr;

TEST_F(RoutesTest, ApiIndexAndVersion) {
  httplib::Result r = Get("/api");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(
      r->body,
      "{\"/api/cache\":\"缓存查询\",\"/api/collect\":\"查看所有的监控项\","
      "\"/api/config\":\"查看配置文件\",\"/api/metrics\":\"获取监控数据\","
      "\"/api/reload\":\"重新加载配置\",\"/api/stats\":\"查看统计信息\","
      "\"/api/update\":\"上传监控数据\",\"/api/upload\":\"上传监控数据(新)\","
      "\"/api/version\":\"查看版本信息\",\"/debug/pprof\":\"pprof性能检测\","
      "\"/debug/transfer\":\"用于配置动态修改调试\",\"/debug/zk\":\"用于配置动态修改zk地址\"}");
  r = Get("/api/version");
  ASSERT_TRUE(r);
  EXPECT_TRUE(RE2::FullMatch(
      r->body, R"(\{"commitNo":"[0-9a-f]{40}","status":"running","version":"\d+\.\d+\.\d+"\})"))
      << r->body;
}

TEST_F(RoutesTest, MetricsAreTheTextFormat) {
  httplib::Result r = Get("/api/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(r->body, HasSubstr("# TYPE process_resident_memory_bytes gauge"));
}

TEST_F(RoutesTest, ConfigNeverShowsTheToken) {
  httplib::Result r = Get("/api/config");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_THAT(r->body, HasSubstr("\"10.1.1.1\""));
  EXPECT_THAT(r->body, Not(HasSubstr(kAgentToken)));
}

TEST_F(RoutesTest, DebugRoutesChangeTheRecordInMemory) {
  httplib::Result r = Get("/debug/zk?addr=10.0.0.1:2181,10.0.0.2:2181");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "\"10.0.0.1:2181,10.0.0.2:2181\"");
  EXPECT_EQ(config::Config()->Zk, "10.0.0.1:2181,10.0.0.2:2181");
  r = Get("/debug/transfer?addr=/ns/other");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "\"/ns/other\"");
  EXPECT_EQ(config::Config()->transfer().Ns, "/ns/other");
  EXPECT_EQ(config::Config()->transfer().Addr, sim_->address());  // the rest stays
  // Empty or malformed values are refused; the settings stay.
  const std::pair<const char*, bool> refused[] = {
      {"/debug/zk", true},
      {"/debug/zk?addr=", true},
      {"/debug/zk?addr=10.0.0.1", true},
      {"/debug/zk?addr=10.0.0.1:0", true},
      {"/debug/zk?addr=10.0.0.1:65536", true},
      {"/debug/zk?addr=10.0.0.1:2181,", true},
      {"/debug/zk?addr=:2181", true},
      {"/debug/zk?addr=a%20b:2181", true},
      {"/debug/zk?addr=10.0.0.1:2181/ns//x", true},
      {"/debug/transfer", false},
      {"/debug/transfer?addr=", false},
      {"/debug/transfer?addr=ns/other", false},
      {"/debug/transfer?addr=/ns/", false},
      {"/debug/transfer?addr=/ns/../x", false},
      {"/debug/transfer?addr=/ns/a%0Ab", false},
  };
  for (const auto& [target, zk] : refused) {
    SCOPED_TRACE(target);
    r = Get(target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, zk ? R"x({"Message":"addr is not a ZooKeeper server list )x"
                            R"x((host:port[,host:port...][/path])","RetCode":110102})x"
                          : R"x({"Message":"addr is not a ZooKeeper node path (/a/b)",)x"
                            R"x("RetCode":110102})x");
  }
  EXPECT_EQ(config::Config()->Zk, "10.0.0.1:2181,10.0.0.2:2181");
  EXPECT_EQ(config::Config()->transfer().Ns, "/ns/other");
  // Well-formed values of other shapes are taken.
  for (const char* zk : {"zk-1.example:2181", "[::1]:2181,127.0.0.1:2182/chroot/x"}) {
    r = Get(std::string("/debug/zk?addr=") + zk);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << zk;
    EXPECT_EQ(config::Config()->Zk, zk);
  }
  r = Get("/api/cache?type=other");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "\"No this Map\"");
}

TEST_F(RoutesTest, UpdateBodies) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* reply;
    int numeric_calls;  // Update calls the sim answers
    int text_calls;     // StringUpdate calls
  };
  const std::string rec =
      R"("Metric":"app.req.total","Endpoint":"web1","Tags":"a=b","Timestamp":17)";
  const Case cases[] = {
      {"empty list", "[]", 200, "success", 0, 0},
      {"numeric",
       "[{" + rec + R"(,"Value":1.5,"MetricType":"gauge","Frequency":60},{)" + rec +
           R"(,"Value":-2}])",
       200, "success", 1, 0},
      {"value beyond 64 bits", "[{" + rec + R"(,"Value":20000000000000000000}])", 200, "success", 1,
       0},
      {"keys in any case", R"([{"metric":"m","ENDPOINT":"e","value":3,"extra":true}])", 200,
       "success", 1, 0},
      {"text", "[{" + rec + R"(,"Value":"12"}])", 200, "success", 0, 1},
      {"mixed", "[{" + rec + R"(,"Value":12},{)" + rec + R"(,"Value":"12"}])", 400,
       "value type is not unique,valid is float64 or string", 0, 0},
      {"bool value", "[{" + rec + R"(,"Value":true}])", 400, "value type is not float64 or string",
       0, 0},
      {"not json", "{{", 400, "value type is not float64 or string", 0, 0},
      {"object", "{" + rec + "}", 400, "value type is not float64 or string", 0, 0},
      {"numeric without endpoint", R"([{"Metric":"m","Value":1}])", 400,
       "metric and endpoint is null", 0, 0},
      {"text without metric", R"([{"Endpoint":"e","Value":"x"}])", 400,
       "metric and endpoint is null", 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    int64_t numeric = sim_->CallCount(upstream_sim::kUpdateMethod);
    int64_t text = sim_->CallCount(upstream_sim::kStringUpdateMethod);
    httplib::Result r = Post("/api/update", k.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.reply);
    EXPECT_THAT(r->get_header_value("Content-Type"), ::testing::StartsWith("text/plain"));
    EXPECT_EQ(sim_->CallCount(upstream_sim::kUpdateMethod) - numeric, k.numeric_calls);
    EXPECT_EQ(sim_->CallCount(upstream_sim::kStringUpdateMethod) - text, k.text_calls);
  }
}

TEST_F(RoutesTest, UpdatePassesRecordsOnAsDecoded) {
  httplib::Result r = Post("/api/update", R"([{"Metric":"app.req.total","Endpoint":"web1",
      "Tags":"a=b","Value":2.25,"Timestamp":0,"MetricType":"counter","Frequency":15},
      {"Metric":"x","Endpoint":"web2","Value":7}])");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->body, "success");
  const tessel3::TransferRequest req = sim_->TransferRequests().back();
  EXPECT_EQ(req.ip(), "10.1.1.1");
  EXPECT_EQ(req.token(), kAgentToken);
  ASSERT_EQ(req.metricvalues_size(), 2);
  EXPECT_EQ(req.metricvalues(0).metric(), "app.req.total");
  EXPECT_EQ(req.metricvalues(0).tags(), "a=b");
  EXPECT_EQ(req.metricvalues(0).value(), 2.25);
  EXPECT_EQ(req.metricvalues(0).timestamp(), 0);  // not filled in
  EXPECT_EQ(req.metricvalues(0).metrictype(), "counter");
  EXPECT_EQ(req.metricvalues(0).frequency(), 15);
  EXPECT_EQ(req.metricvalues(1).endpoint(), "web2");
  EXPECT_EQ(req.metricvalues(1).value(), 7);

  r = Post("/api/update", R"([{"Metric":"t.x","Endpoint":"web3","Value":"up","Timestamp":5}])");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->body, "success");
  const tessel3::TransferStringRequest sreq = sim_->StringRequests().back();
  ASSERT_EQ(sreq.metricvalues_size(), 1);
  EXPECT_EQ(sreq.metricvalues(0).value(), "up");
  EXPECT_EQ(sreq.metricvalues(0).timestamp(), 5);
}

TEST_F(RoutesTest, UpdateFailuresOfTheUpstreamAreTold) {
  sim_->FailNext(100);
  httplib::Result r = Post("/api/update", R"([{"Metric":"m","Endpoint":"e","Value":1}])");
  sim_->FailNext(0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body, "success");
  EXPECT_FALSE(r->body.empty());
}

TEST_F(RoutesTest, UpdateWithGraySendsNumericRecordsTwiceAndTextOnce) {
  UseConfig("transfergray");
  int64_t numeric = sim_->CallCount(upstream_sim::kUpdateMethod);
  int64_t text = sim_->CallCount(upstream_sim::kStringUpdateMethod);
  httplib::Result r = Post("/api/update", R"([{"Metric":"m","Endpoint":"e","Value":1}])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "success");
  EXPECT_EQ(sim_->CallCount(upstream_sim::kUpdateMethod) - numeric, 2);
  // One decoded request serves both sends: the same records, each send its own session.
  const std::vector<tessel3::TransferRequest> sent = sim_->TransferRequests();
  ASSERT_GE(sent.size(), 2u);
  const tessel3::TransferRequest& main = sent[sent.size() - 2];
  const tessel3::TransferRequest& gray = sent.back();
  ASSERT_EQ(gray.metricvalues_size(), 1);
  EXPECT_EQ(gray.metricvalues(0).SerializeAsString(), main.metricvalues(0).SerializeAsString());
  EXPECT_EQ(gray.metricvalues(0).metric(), "m");
  EXPECT_EQ(gray.token(), main.token());
  EXPECT_EQ(gray.sessionid().size(), 36u);
  EXPECT_NE(gray.sessionid(), main.sessionid());
  r = Post("/api/update", R"([{"Metric":"m","Endpoint":"e","Value":"t"}])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "success");
  EXPECT_EQ(sim_->CallCount(upstream_sim::kStringUpdateMethod) - text, 1);
}

TEST_F(RoutesTest, UploadChecks) {
  struct Case {
    const char* name;
    std::string records;  // the MetricValues array
    int64_t code;
    const char* message;
  };
  auto record = [](const std::string& metric, const std::string& endpoint, int64_t ts,
                   const std::string& tags) {
    return absl::StrCat(R"({"Metric":")", metric, R"(","Endpoint":")", endpoint,
                        R"(","Value":1,"Timestamp":)", ts, R"(,"Tags":")", tags, R"("})");
  };
  const Case cases[] = {
      {"no metric", "[" + record("", "e", 5, "") + "]", 110103, "metric or endpoint is null"},
      {"no endpoint", "[" + record("app.req.total", "", 5, "") + "]", 110103,
       "metric or endpoint is null"},
      {"endpoint with |", "[" + record("app.req.total", "a|b", 5, "") + "]", 110110,
       "Endpoint contains invalid character, /n or |"},
      {"endpoint with line feed", "[" + record("app.req.total", "a\\nb", 5, "") + "]", 110110,
       "Endpoint contains invalid character, /n or |"},
      {"two runs", "[" + record("cpu.idle", "e", 5, "") + "]", 110111, "metric invalid"},
      {"upper case", "[" + record("App.req.total", "e", 5, "") + "]", 110111, "metric invalid"},
      {"double point", "[" + record("a..b.c", "e", 5, "") + "]", 110111, "metric invalid"},
      {"closing point", "[" + record("app.req.total.", "e", 5, "") + "]", 110111, "metric invalid"},
      {"time zero", "[" + record("app.req.total", "e", 0, "") + "]", 110112,
       "timestamp invalid, less than or equal zero"},
      {"tag without =", "[" + record("app.req.total", "e", 5, "ab") + "]", 110113,
       "tags invalid, not in a=b format"},
      {"tag with :", "[" + record("app.req.total", "e", 5, "a:b=c") + "]", 110113,
       "tags invalid, not in a=b format"},
      {"tag starting with =", "[" + record("app.req.total", "e", 5, "=a") + "]", 110113,
       "tags invalid, not in a=b format"},
      {"tag ending with =", "[" + record("app.req.total", "e", 5, "a=") + "]", 110113,
       "tags invalid, not in a=b format"},
      // Only the first failing record is told; the order of the checks decides.
      {"first failure only",
       "[" + record("db_conn_count", "e", 5, "a=b,=c") + "," + record("cpu.idle", "e", 0, "") +
           "," + record("", "e", 5, "") + "]",
       110111, "metric invalid"},
      {"metric before time", "[" + record("cpu.idle", "e", 0, ":") + "]", 110111, "metric invalid"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    int64_t failed = parts_->counters.ThirdPartFailedNum.load();
    int64_t calls = sim_->CallCount(upstream_sim::kUpdateMethod);
    httplib::Result r =
        Post("/api/upload", R"({"SessionId":"s-1","Token":"t","MetricValues":)" + k.records + "}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    const int total = Count(k.records, "\"Metric\"");
    EXPECT_EQ(r->body, absl::StrCat(R"({"Message":")", k.message, R"(","RetCode":)", k.code,
                                    R"(,"SessionId":"s-1","Total":)", total, "}"));
    EXPECT_EQ(parts_->counters.ThirdPartFailedNum.load() - failed, 1);
    EXPECT_EQ(sim_->CallCount(upstream_sim::kUpdateMethod), calls);
  }
}

TEST_F(RoutesTest, UploadBodiesThatAreNotABatch) {
  const std::string token_as_number = "918273645501";
  const std::string cases[] = {
      "not json",
      "[]",
      R"({"MetricValues":[{"Metric":"app.req.total","Endpoint":"e","Value":"1","Timestamp":5}]})",
      R"({"SessionId":5})",
      // A token sent as a number: the decode error must not show it.
      R"({"Token":)" + token_as_number + "}",
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body);
    int64_t failed = parts_->counters.ThirdPartFailedNum.load();
    httplib::Result r = Post("/api/upload", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, R"({"Message":"Invalid data Format","RetCode":110102})");
    EXPECT_EQ(parts_->counters.ThirdPartFailedNum.load() - failed, 1);
  }
  const std::string logged = log_.Text();
  EXPECT_THAT(logged, HasSubstr("[http][Upload] Invalid data Format: "));
  EXPECT_THAT(logged, Not(HasSubstr(token_as_number)));
}

TEST_F(RoutesTest, UploadRelaysAndAnswersWithTotalAndSession) {
  int64_t failed = parts_->counters.ThirdPartFailedNum.load();
  const std::string body = R"({"SessionId":"sess-9","Token":"client-token","MetricValues":[
      {"Metric":"app.req.total","Endpoint":"web1","Value":3,"Timestamp":100,"Tags":""},
      {"Metric":"db_conn_count","Endpoint":"web1","Value":4,"Timestamp":100,"Tags":"a=b,c"}]})";
  httplib::Result r = Post("/api/upload", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"Message":"ok","RetCode":0,"SessionId":"sess-9","Total":2})");
  EXPECT_EQ(parts_->counters.ThirdPartFailedNum.load(), failed);
  const tessel3::TransferRequest req = sim_->TransferRequests().back();
  EXPECT_EQ(req.sessionid(), "sess-9");
  EXPECT_EQ(req.token(), "client-token");
  EXPECT_EQ(req.ip(), "10.1.1.1");  // filled in by the relay
  ASSERT_EQ(req.metricvalues_size(), 2);
  EXPECT_EQ(req.metricvalues(1).tags(), "a=b,c");

  // Records the upstream marks invalid: the reply says so without changing code and message.
  sim_->SetInvalid(1);
  r = Post("/api/upload", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body,
            R"({"Invalid":1,"Message":"ok","RetCode":0,"SessionId":"sess-9","Total":2,"Valid":1})");
  EXPECT_THAT(log_.Text(), Not(HasSubstr("client-token")));
}

// Where the unreachable gray deployment of the test below lives.
const std::string& UnusedGray() {
  static const std::string addr = UnusedLoopbackAddress();
  return addr;
}

TEST_F(RoutesTest, UploadRelayFailuresMoveOneCounterEach) {
  const std::string body = R"({"SessionId":"s","Token":"tok","MetricValues":[
      {"Metric":"app.req.total","Endpoint":"web1","Value":3,"Timestamp":100}]})";
  // The main relay fails: its object is the reply, the failure counter moves.
  int64_t failed = parts_->counters.ThirdPartFailedNum.load();
  int64_t gray_failed = parts_->counters.ThirdPartGrayFailedNum.load();
  sim_->FailNext(1);
  httplib::Result r = Post("/api/upload", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_THAT(r->body, HasSubstr("\"RetCode\":110108"));
  EXPECT_EQ(parts_->counters.ThirdPartFailedNum.load() - failed, 1);
  EXPECT_EQ(parts_->counters.ThirdPartGrayFailedNum.load(), gray_failed);

  // With a gray deployment that cannot be reached (the main relay succeeds first): the gray
  // relay's object is the reply and only the gray counter moves.
  UseConfig("transfergray", UnusedGray());
  int64_t calls = sim_->CallCount(upstream_sim::kUpdateMethod);
  failed = parts_->counters.ThirdPartFailedNum.load();
  r = Post("/api/upload", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(sim_->CallCount(upstream_sim::kUpdateMethod) - calls, 1);
  EXPECT_EQ(r->status, 400);
  EXPECT_THAT(r->body, Not(HasSubstr("\"RetCode\":0")));
  EXPECT_THAT(r->body, HasSubstr("Connection refused"));
  EXPECT_EQ(parts_->counters.ThirdPartGrayFailedNum.load() - gray_failed, 1);
  EXPECT_EQ(parts_->counters.ThirdPartFailedNum.load(), failed);
}

TEST_F(RoutesTest, OverCapBodies) {
  // /api/update has its own reply for a body it will not read; /api/upload its read failure.
  RawConn a(served_->port());
  const std::string over(kMaxBodyBytes + 1, ' ');
  a.Send(absl::StrCat("POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ",
                      over.size(), "\r\n\r\n", over));
  std::string reply = a.ReadUntilClosed(std::chrono::seconds(10));
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 413"));
  EXPECT_THAT(reply, ::testing::EndsWith("\r\n\r\nrequest body too large"));

  int64_t failed = parts_->counters.ThirdPartFailedNum.load();
  RawConn b(served_->port());
  b.Send(absl::StrCat("POST /api/upload HTTP/1.1\r\nHost: x\r\nContent-Length: ", over.size(),
                      "\r\n\r\n", over));
  reply = b.ReadUntilClosed(std::chrono::seconds(10));
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 400"));
  EXPECT_THAT(reply, ::testing::EndsWith(R"({"Message":"Error data","RetCode":110101})"));
  EXPECT_EQ(parts_->counters.ThirdPartFailedNum.load() - failed, 1);
}

// The guest relay's replies and the failure counter, beside the main listener's /api/upload:
// only a refused time stamp and a failed relay count as failed third-party requests; an upstream
// that fails answers 110114 for the heartbeat and the lists, 110101 for the rules.
TEST_F(RoutesTest, GuestRelayRepliesAndCounters) {
  Router guest;
  router4BareMetal(guest, parts_->services);
  Served relay(&guest);
  auto batch = [](const std::string& endpoint, int64_t ts) {
    return absl::StrCat(R"({"SessionId":"g-1","Token":"t","MetricValues":[{"Metric":"Cpu_Idle",)",
                        R"("Endpoint":")", endpoint, R"(","Value":1,"Timestamp":)", ts, "}]}");
  };
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    bool upstream_fails;
    int status;
    std::string reply;  // exact; "" when only the code is compared
    int64_t code;
    int64_t failed;  // change of ThirdPartFailedNum
  };
  const Case cases[] = {
      {"upload", "/upload", batch("guest", 5), false, 200,
       R"({"Message":"ok","RetCode":0,"SessionId":"g-1","Total":1})", 0, 0},
      {"upload, body not a batch", "/upload", "[1]", false, 400,
       R"({"Message":"Invalid data Format","RetCode":110102})", 110102, 0},
      {"upload, no endpoint", "/upload", batch("", 5), false, 400,
       R"({"Message":"metric or endpoint is null","RetCode":110103,"SessionId":"g-1","Total":1})",
       110103, 0},
      {"upload, endpoint with |", "/upload", batch("a|b", 5), false, 400,
       R"({"Message":"Endpoint contains invalid character, /n or |","RetCode":110110,)"
       R"("SessionId":"g-1","Total":1})",
       110110, 0},
      {"upload, time zero", "/upload", batch("guest", 0), false, 400,
       R"({"Message":"timestamp invalid, less than or equal zero","RetCode":110112,)"
       R"("SessionId":"g-1","Total":1})",
       110112, 1},
      {"upload, relay fails", "/upload", batch("guest", 5), true, 400, "", 110108, 1},
      {"heartbeat", "/heartbeat", R"({"Count":3})", false, 200, R"({"Message":"ok","RetCode":0})",
       0, 0},
      {"heartbeat, body not JSON", "/heartbeat", "count=3", false, 400,
       R"({"Message":"Invalid data Format","RetCode":110102})", 110102, 0},
      {"heartbeat, upstream fails", "/heartbeat", "{}", true, 400,
       R"({"Message":"Invalid data Format","RetCode":110114})", 110114, 0},
      {"process lists", "/process", "{}", false, 200,
       R"({"Message":"ok","Port":null,"Process":null,"RetCode":0})", 0, 0},
      {"process lists, body not JSON", "/process", "x", false, 400,
       R"({"Message":"Invalid data Format","RetCode":110102})", 110102, 0},
      {"process lists, upstream fails", "/process", "{}", true, 400,
       R"({"Message":"Invalid data Format","RetCode":110114})", 110114, 0},
      {"rules, any body", "/klog", "not JSON", false, 200, "", 0, 0},
      {"rules, upstream fails", "/klog", "{}", true, 400,
       R"({"Message":"Error data","RetCode":110101})", 110101, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sim_->FailNext(k.upstream_fails ? 1 : 0);
    const int64_t failed = parts_->counters.ThirdPartFailedNum.load();
    httplib::Client c = relay.Client();
    httplib::Result r = c.Post(k.path, k.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (!k.reply.empty()) {
      EXPECT_EQ(r->body, k.reply);
    }
    EXPECT_THAT(r->body, HasSubstr(absl::StrCat("\"RetCode\":", k.code)));
    EXPECT_EQ(parts_->counters.ThirdPartFailedNum.load() - failed, k.failed);
  }
  sim_->FailNext(0);
}

TEST_F(RoutesTest, StatsCarryTheCounters) {
  parts_->counters.ThirdPartFailedNum.store(7);
  parts_->counters.ThirdPartGrayFailedNum.store(3);
  httplib::Result r = Get("/api/stats");
  ASSERT_TRUE(r);
  simdjson::dom::parser p;
  simdjson::dom::element root;
  ASSERT_EQ(p.parse(r->body).get(root), simdjson::SUCCESS) << r->body;
  const char* groups[] = {"buildin", "data",      "hbsconninfo", "plugin",
                          "proc",    "thirdpart", "transfer",    "transferconninfo"};
  for (const char* g : groups) {
    simdjson::dom::object o;
    EXPECT_EQ(root[g].get(o), simdjson::SUCCESS) << g;
    EXPECT_GT(o.size(), 0u) << g;
  }
  int64_t v = -1;
  ASSERT_EQ(root["thirdpart"][StatKey("thirdpart.failed.req")].get(v), simdjson::SUCCESS);
  EXPECT_EQ(v, 7);
  ASSERT_EQ(root["thirdpart"][StatKey("thirdpart.gray.failed.req")].get(v), simdjson::SUCCESS);
  EXPECT_EQ(v, 3);
  ASSERT_EQ(root["proc"][StatKey("collect.tasks")].get(v), simdjson::SUCCESS);
  EXPECT_GT(v, 1);  // this test runs several threads
  int64_t mem = 0;
  ASSERT_EQ(root["proc"][StatKey("collect.memUsage(m)")].get(mem), simdjson::SUCCESS);
  EXPECT_GT(mem, 0);
}

// The process's CPU share over its life, in percent of one CPU: between what this test reads
// before and after the request.
TEST_F(RoutesTest, StatsCpuPercentIsAPercentage) {
  auto own_percent = [] {
    std::string stat = common::testing::ReadAll("/proc/self/stat");
    std::vector<std::string> f = absl::StrSplit(stat.substr(stat.rfind(')') + 2), ' ');
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double cpu = (std::stod(f[11]) + std::stod(f[12])) / hz;
    double btime = 0;
    for (absl::string_view line : absl::StrSplit(common::testing::ReadAll("/proc/stat"), '\n')) {
      if (absl::StartsWith(line, "btime ")) btime = std::stod(std::string(line.substr(6)));
    }
    const double alive = absl::ToDoubleSeconds(common::SystemClock().Now() - absl::UnixEpoch()) -
                         (btime + std::stod(f[19]) / hz);
    return cpu / alive * 100;
  };
  // Busy for a while, so that the share is far from zero.
  const absl::Duration until = common::SystemClock().Monotonic() + absl::Milliseconds(300);
  volatile uint64_t spin = 0;
  while (common::SystemClock().Monotonic() < until) spin = spin + 1;
  const double low = own_percent();
  httplib::Result r = Get("/api/stats");
  const double high = own_percent();
  ASSERT_TRUE(r);
  simdjson::dom::parser p;
  simdjson::dom::element root;
  ASSERT_EQ(p.parse(r->body).get(root), simdjson::SUCCESS) << r->body;
  double got = -1;
  ASSERT_EQ(root["proc"][StatKey("collect.cpuPercent")].get(got), simdjson::SUCCESS);
  EXPECT_GT(low, 1.0);
  EXPECT_GE(got, std::min(low, high) - 1);
  EXPECT_LE(got, std::max(low, high) + 1);
}

TEST_F(RoutesTest, ProfilingIndexAndLimits) {
  httplib::Result r = Get("/debug/pprof/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_THAT(r->body, HasSubstr("profile"));
  r = Get("/debug/pprof/cmdline");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_THAT(r->body, HasSubstr("agent_http_test"));
}

}  // namespace
}  // namespace agent::http
