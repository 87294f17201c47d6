// SPDX-License-Identifier: Apache-2.0
// The listener in process on a free loopback port: the router's conventions on the wire and the
// framing of requests and answers.
#include "agent/http/listener.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "agent/http/router.h"
#include "agent/http/testing/listener_fixture.h"
#include "agent/http/testing/served.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "httplib.h"

namespace agent::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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
      {"not a request line, no line end", "\x16\x03\x01\x02", "HTTP/1.1 400 Bad Request", "", true},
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

}  // namespace
}  // namespace agent::http
