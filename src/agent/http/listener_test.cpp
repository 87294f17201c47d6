// SPDX-License-Identifier: Apache-2.0
// The listener in process on a free loopback port: the router's conventions on the wire, the
// framing of requests and answers, time-outs, the memory budget and accepting.
#include "agent/http/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agent/http/router.h"
#include "agent/http/testing/served.h"
#include "common/proc_pid.h"
#include "common/testing/eventually.h"
#include "gmock/gmock.h"
#include "gtest/gtest-spi.h"
#include "gtest/gtest.h"
#include "httplib.h"

namespace agent::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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

}  // namespace
}  // namespace agent::http
