// SPDX-License-Identifier: Apache-2.0
// The listener and its peers over time: idle, stalled and trickling connections, the deadlines
// of requests, and large bodies under the memory budget.
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "agent/http/listener.h"
#include "agent/http/router.h"
#include "agent/http/testing/listener_fixture.h"
#include "agent/http/testing/served.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "httplib.h"

namespace agent::http {
namespace {

using ::testing::HasSubstr;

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

}  // namespace
}  // namespace agent::http
