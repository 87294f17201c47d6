// SPDX-License-Identifier: Apache-2.0
// The request reader on raw bytes: what RFC 9112 frames as one request, and what it refuses.
#include "agent/http/wire.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace agent::http {
namespace {

// Exercises the reader through tables of raw requests and the state, status or content expected of
// them. Read plays the listener: it feeds the bytes whole or singly, offers unconsumed ones again
// and returns an Outcome. The framing and body-cap tables run in both modes, so that the result
// cannot depend on how the bytes are split. Further tests look at when a refusal comes, what a
// request says about its connection, and how one reader serves successive requests. ValidHost is
// tested directly.
struct Outcome {
  RequestReader::State state;
  int status = 0;  // kError only
  WireRequest request;
  size_t consumed = 0;
};

// Feeds `raw` whole, or one byte at a time (as a trickling peer sends it); both must agree.
Outcome Read(const std::string& raw, bool bytewise, const WireLimits& limits = {}) {
  // A fresh reader for each call, so no state carries over between cases or between the two modes.
  RequestReader reader(limits);
  Outcome out;
  std::string pending;
  size_t offered = 0;
  auto feed = [&] {
    // As a listener does: bytes not consumed are offered again with what follows.
    while (true) {
      const size_t used = reader.Feed(pending);
      // What is left in pending starts at the first unconsumed byte, as Feed requires; an
      // unfinished line therefore grows here until its end arrives.
      pending.erase(0, used);
      out.consumed += used;
      // Feed also stops after the head with bytes still unread, so the loop runs on until nothing
      // is consumed or the state is final.
      if (used == 0 || reader.state() == RequestReader::State::kComplete ||
          reader.state() == RequestReader::State::kError) {
        break;
      }
    }
  };
  if (bytewise) {
    // Stops offering bytes once the state is final, so a refusal in mid-line ends the case without
    // the rest of `raw`.
    while (offered < raw.size() && reader.state() != RequestReader::State::kComplete &&
           reader.state() != RequestReader::State::kError) {
      pending.push_back(raw[offered++]);
      feed();
    }
  } else {
    pending = raw;
    feed();
  }
  out.state = reader.state();
  // Read before any Take, which resets the reader; an unfinished request leaves both status and
  // request at their defaults.
  if (out.state == RequestReader::State::kError) out.status = reader.error_status();
  if (out.state == RequestReader::State::kComplete) out.request = reader.Take();
  return out;
}

// Short names for the tables below, where the state stands in nearly every row.
constexpr auto kComplete = RequestReader::State::kComplete;
constexpr auto kError = RequestReader::State::kError;
constexpr auto kHead = RequestReader::State::kHead;
constexpr auto kBody = RequestReader::State::kBody;

// A literal with the NULs it holds.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
  // N counts the literal's terminating NUL, hence N - 1. Building the string from a bare pointer
  // would stop at the first NUL and lose the very byte under test.
  return std::string(s, N - 1);
}

// Deliberately without the empty line that ends a head: a case appends its own fields and then
// "\r\n". It already holds a Host, so appending another one tests repetition.
const std::string kGet = "GET /a HTTP/1.1\r\nHost: h\r\n";

// A row of the framing table. `status` is compared for kError and `body` for kComplete; in other
// rows they are mere fillers.
struct Case {
  const char* name;
  std::string raw;
  RequestReader::State state;
  int status;        // for kError
  const char* body;  // for kComplete: the de-chunked body
};

// Framing rules, accepted and refused cases side by side.
const std::vector<Case>& Cases() {
  // Built on the first call, which comes from a running test, so kGet is already initialised. The
  // vector is never deleted, which avoids any question of destruction order at exit.
  static const auto* cases = new std::vector<Case>{
      // Request line.
      {"plain GET", kGet + "\r\n", kComplete, 0, ""},
      {"one leading empty line", "\r\n" + kGet + "\r\n", kComplete, 0, ""},
      {"five leading empty lines", "\r\n\r\n\r\n\r\n\r\n" + kGet + "\r\n", kError, 400, ""},
      {"lower-case version", "GET /a http/1.1\r\nHost: h\r\n\r\n", kError, 400, ""},
      {"two spaces", "GET  /a HTTP/1.1\r\nHost: h\r\n\r\n", kError, 400, ""},
      {"no version", "GET /a\r\nHost: h\r\n\r\n", kError, 400, ""},
      {"HTTP/2.0", "GET /a HTTP/2.0\r\nHost: h\r\n\r\n", kError, 505, ""},
      {"HTTP/1.2 reads as 1.1", "GET /a HTTP/1.2\r\nHost: h\r\n\r\n", kComplete, 0, ""},
      {"method not a token", "G(T /a HTTP/1.1\r\nHost: h\r\n\r\n", kError, 400, ""},
      {"bare CR in the target", "GET /a\rb HTTP/1.1\r\nHost: h\r\n\r\n", kError, 400, ""},
      {"NUL in the target", Bytes("GET /a\0b HTTP/1.1\r\nHost: h\r\n\r\n"), kError, 400, ""},
      {"fragment in the target", "GET /a#x HTTP/1.1\r\nHost: h\r\n\r\n", kError, 400, ""},
      {"target without /", "GET a HTTP/1.1\r\nHost: h\r\n\r\n", kError, 400, ""},
      {"absolute-form", "GET http://h:1/a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", kComplete, 0, ""},
      {"absolute-form with userinfo", "GET http://u@h/a HTTP/1.1\r\nHost: h\r\n\r\n", kError, 400,
       ""},
      {"asterisk for OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", kComplete, 0, ""},
      {"asterisk for GET", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", kError, 400, ""},
      {"bare LF ends a line", "GET /a HTTP/1.1\nHost: h\r\n\r\n", kError, 400, ""},
      {"request line too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", kError, 414,
       ""},
      // Field lines.
      {"space before the colon", kGet + "Transfer-Encoding : chunked\r\n\r\n", kError, 400, ""},
      {"name not a token", kGet + "X(y): 1\r\n\r\n", kError, 400, ""},
      {"no colon", kGet + "broken\r\n\r\n", kError, 400, ""},
      {"empty name", kGet + ": v\r\n\r\n", kError, 400, ""},
      {"folded line", kGet + "X: a\r\n b\r\n\r\n", kError, 400, ""},
      {"bare CR in a value", kGet + "X: a\rb\r\n\r\n", kError, 400, ""},
      {"NUL in a value", kGet + Bytes("X: a\0b\r\n\r\n"), kError, 400, ""},
      {"VT in a value",
       kGet + "X: \x0b"
              "a\r\n\r\n",
       kError, 400, ""},
      {"HTAB and obs-text in a value", kGet + "X: a\tb \xc3\xa9\r\n\r\n", kComplete, 0, ""},
      {"field line too long", kGet + "X: " + std::string(9000, 'x') + "\r\n\r\n", kError, 431, ""},
      {"head too large",
       kGet +
           [] {
             // Ninety lines of 806 or 807 bytes come to 72620, over the 65536 of max_head, while
             // each stays under max_field_line and their number under max_fields. Only the limit
             // on the whole head can refuse this.
             std::string s;
             for (int i = 0; i < 90; ++i)
               s += absl::StrCat("X", i, ": ", std::string(800, 'x'), "\r\n");
             return s;
           }() +
           "\r\n",
       kError, 431, ""},
      {"too many fields",
       kGet +
           [] {
             std::string s;
             // The Host in kGet is the first field, so X98 is the hundredth and X99 is the one
             // refused. The lines are short enough to keep the size limits out of play.
             for (int i = 0; i < 101; ++i) s += absl::StrCat("X", i, ": 1\r\n");
             return s;
           }() +
           "\r\n",
       kError, 431, ""},
      // Host.
      {"HTTP/1.1 without Host", "GET /a HTTP/1.1\r\n\r\n", kError, 400, ""},
      {"HTTP/1.0 without Host", "GET /a HTTP/1.0\r\n\r\n", kComplete, 0, ""},
      {"two Host fields", kGet + "Host: h\r\n\r\n", kError, 400, ""},
      {"two Host fields in HTTP/1.0", "GET /a HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", kError, 400,
       ""},
      {"Host with a path", "GET /a HTTP/1.1\r\nHost: h/x\r\n\r\n", kError, 400, ""},
      {"Host with a blank", "GET /a HTTP/1.1\r\nHost: h x\r\n\r\n", kError, 400, ""},
      {"Host with a bad port", "GET /a HTTP/1.1\r\nHost: h:8x\r\n\r\n", kError, 400, ""},
      {"Host an IPv6 literal", "GET /a HTTP/1.1\r\nHost: [::1]:1988\r\n\r\n", kComplete, 0, ""},
      {"Host a bad IPv6 literal", "GET /a HTTP/1.1\r\nHost: [::g]\r\n\r\n", kError, 400, ""},
      {"empty Host", "GET /a HTTP/1.1\r\nHost:\r\n\r\n", kComplete, 0, ""},
      // Content-Length.
      {"Content-Length", kGet + "Content-Length: 3\r\n\r\nabc", kComplete, 0, "abc"},
      {"Content-Length twice, same", kGet + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       kComplete, 0, "abc"},
      {"Content-Length twice, different", kGet + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n",
       kError, 400, ""},
      {"Content-Length list", kGet + "Content-Length: 3, 3\r\n\r\nabc", kError, 400, ""},
      {"Content-Length with a sign", kGet + "Content-Length: +3\r\n\r\nabc", kError, 400, ""},
      {"Content-Length negative", kGet + "Content-Length: -1\r\n\r\n", kError, 400, ""},
      {"Content-Length with junk", kGet + "Content-Length: 3x\r\n\r\nabc", kError, 400, ""},
      {"Content-Length empty", kGet + "Content-Length:\r\n\r\n", kError, 400, ""},
      {"Content-Length overflow", kGet + "Content-Length: 99999999999999999999\r\n\r\n", kError,
       400, ""},
      // Transfer-Encoding.
      {"chunked", kGet + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", kComplete, 0,
       "abc"},
      {"chunked in any case", kGet + "Transfer-Encoding: ChUnKeD\r\n\r\n0\r\n\r\n", kComplete, 0,
       ""},
      {"chunked with Content-Length",
       kGet + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       kError, 400, ""},
      {"Content-Length after chunked",
       kGet + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", kError, 400, ""},
      {"chunked in HTTP/1.0", "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       kError, 400, ""},
      {"final coding not chunked", kGet + "Transfer-Encoding: chunked, gzip\r\n\r\n", kError, 400,
       ""},
      {"gzip alone", kGet + "Transfer-Encoding: gzip\r\n\r\n", kError, 400, ""},
      {"gzip before chunked", kGet + "Transfer-Encoding: gzip, chunked\r\n\r\n", kError, 501, ""},
      {"chunked twice", kGet + "Transfer-Encoding: chunked, chunked\r\n\r\n", kError, 400, ""},
      {"empty field after chunked",
       kGet + "Transfer-Encoding: chunked\r\nTransfer-Encoding:\r\n\r\n0\r\n\r\n", kComplete, 0,
       ""},
      {"chunked, then another field with gzip",
       kGet + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", kError, 400, ""},
      {"empty Transfer-Encoding alone", kGet + "Transfer-Encoding:\r\n\r\n", kError, 400, ""},
      {"VT before chunked",
       kGet + "Transfer-Encoding: \x0b"
              "chunked\r\n\r\n",
       kError, 400, ""},
      {"chunked with parameters", kGet + "Transfer-Encoding: chunked;q=1\r\n\r\n", kError, 400, ""},
      // Chunks.
      {"chunk extensions",
       kGet + "Transfer-Encoding: chunked\r\n\r\n3;a=b;c;d=\"x y\"\r\nabc\r\n"
              "0\r\n\r\n",
       kComplete, 0, "abc"},
      {"upper-case hex and leading zeros",
       kGet + "Transfer-Encoding: chunked\r\n\r\n00A\r\n0123456789\r\n0\r\n\r\n", kComplete, 0,
       "0123456789"},
      {"trailer fields", kGet + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nT: 1\r\n\r\n",
       kComplete, 0, "x"},
      {"space after the size", kGet + "Transfer-Encoding: chunked\r\n\r\n3 \r\nabc\r\n0\r\n\r\n",
       kError, 400, ""},
      {"space before an extension",
       kGet + "Transfer-Encoding: chunked\r\n\r\n3 ;a\r\nabc\r\n0\r\n\r\n", kError, 400, ""},
      {"extension without a name",
       kGet + "Transfer-Encoding: chunked\r\n\r\n3;=b\r\nabc\r\n0\r\n\r\n", kError, 400, ""},
      {"unterminated quoted extension",
       kGet + "Transfer-Encoding: chunked\r\n\r\n3;a=\"b\r\nabc\r\n0\r\n\r\n", kError, 400, ""},
      {"bare CR in an extension",
       kGet + "Transfer-Encoding: chunked\r\n\r\n3;a=\rb\r\nabc\r\n0\r\n\r\n", kError, 400, ""},
      {"size not hex", kGet + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", kError, 400, ""},
      {"size with a sign", kGet + "Transfer-Encoding: chunked\r\n\r\n+3\r\nabc\r\n0\r\n\r\n",
       kError, 400, ""},
      {"size overflow", kGet + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\nabc\r\n",
       kError, 400, ""},
      {"data not followed by CRLF", kGet + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n",
       kError, 400, ""},
      {"bare LF after the size", kGet + "Transfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n",
       kError, 400, ""},
      {"folded trailer", kGet + "Transfer-Encoding: chunked\r\n\r\n0\r\nT: 1\r\n x\r\n\r\n", kError,
       400, ""},
  };
  return *cases;
}

TEST(RequestReaderTest, FramingTable) {
  for (const Case& c : Cases()) {
    // The whole feed shows the parser complete lines, the bytewise one shows it every prefix. A
    // check on partial lines that refused a sound prefix, such as a CR still waiting for its LF,
    // would fail only in the second mode.
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(absl::StrCat(c.name, bytewise ? " (byte by byte)" : " (whole)"));
      Outcome got = Read(c.raw, bytewise);
      // The states are cast to int because gtest can print that on failure, while a scoped enum
      // has no readable form by default.
      EXPECT_EQ(static_cast<int>(got.state), static_cast<int>(c.state));
      if (c.state == kError) {
        EXPECT_EQ(got.status, c.status);
      } else if (c.state == kComplete) {
        EXPECT_EQ(got.request.body, c.body);
        // A body over the cap also ends in kComplete, with an empty body; this tells it from a
        // request that really has none.
        EXPECT_FALSE(got.request.body_too_large);
      }
    }
  }
}

// Every refusal happens as soon as the offending line is complete, not when the request ends:
// the peer is answered at once.
TEST(RequestReaderTest, RefusedOnTheOffendingLine) {
  // These inputs break off at or soon after the fault, with no end of the request to follow. "bad
  // field name" stops after its own line, and "bare CR before the line end" has no LF at all, so
  // the error must come from the check on partial lines. A repeated Host is the exception: hosts
  // are counted in EndOfHead, so that row includes the empty line.
  struct Early {
    const char* name;
    std::string raw;
  } cases[] = {
      {"bad field name", kGet + "Transfer-Encoding : chunked\r\n"},
      {"Host repeated needs the head", kGet + "Host: h\r\n\r\n"},
      {"bare CR before the line end", "GET /a\rHTTP"},
      {"not a method", "\x16\x03\x01"},
      {"folded line", kGet + "X: a\r\n "},
  };
  for (const Early& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = Read(c.raw, /*bytewise=*/false);
    EXPECT_EQ(static_cast<int>(got.state), static_cast<int>(kError));
    // One status serves all rows, because none of them touches a limit or an unsupported feature.
    EXPECT_EQ(got.status, 400);
  }
  // Partial but sound so far: more is awaited.
  EXPECT_EQ(static_cast<int>(Read("GET /a HTTP/1.1\r\nHo", false).state), static_cast<int>(kHead));
  // Two of five body bytes have come: both are consumed and the reader stays in kBody, waiting for
  // three more.
  EXPECT_EQ(static_cast<int>(Read(kGet + "Content-Length: 5\r\n\r\nab", false).state),
            static_cast<int>(kBody));
}

TEST(RequestReaderTest, WhatARequestSays) {
  // A row pairs a request with what EndOfHead should derive from its version, Connection, Expect
  // and Host fields, or from its target.
  struct Says {
    const char* name;
    std::string raw;
    bool keep_alive;
    bool expect_continue;
    const char* host;
  } cases[] = {
      {"HTTP/1.1 keeps", kGet + "\r\n", true, false, "h"},
      {"close among options", kGet + "Connection: keep-alive, Close\r\n\r\n", false, false, "h"},
      {"close in a second field", kGet + "Connection: x\r\nConnection: close\r\n\r\n", false, false,
       "h"},
      {"HTTP/1.0 closes", "GET /a HTTP/1.0\r\n\r\n", false, false, ""},
      {"HTTP/1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, false, ""},
      {"Expect in HTTP/1.1", kGet + "Expect: 100-Continue\r\n\r\n", true, true, "h"},
      {"Expect in HTTP/1.0", "GET /a HTTP/1.0\r\nExpect: 100-continue\r\n\r\n", false, false, ""},
      {"absolute-form names the host", "GET http://x.test:1988/a HTTP/1.1\r\nHost: h\r\n\r\n", true,
       false, "x.test:1988"},
  };
  // The option rows mix case and spread options over two Connection fields, since each field line
  // is split and folded separately and a "close" in any of them must count. In HTTP/1.0 the same
  // Expect field must have no effect.
  for (const Says& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = Read(c.raw, false);
    // ASSERT rather than EXPECT: without a complete request Read returns a default one, and the
    // comparisons below would say nothing about the parser.
    ASSERT_EQ(static_cast<int>(got.state), static_cast<int>(kComplete));
    EXPECT_EQ(got.request.keep_alive, c.keep_alive);
    EXPECT_EQ(got.request.expect_continue, c.expect_continue);
    EXPECT_EQ(got.request.host, c.host);
  }
  // Mixed-case names and padded values: "HOST" must satisfy the Host requirement, and "X-A" must
  // be found under its lower-case name with the blanks around "v" gone. The target keeps its query
  // as sent.
  Outcome got = Read("POST /p?q HTTP/1.1\r\nHOST: h\r\nX-A:  v  \r\n\r\n", false);
  ASSERT_EQ(static_cast<int>(got.state), static_cast<int>(kComplete));
  EXPECT_EQ(got.request.method, "POST");
  EXPECT_EQ(got.request.target, "/p?q");
  EXPECT_EQ(got.request.Field("x-a"), "v");
}

// The body cap at its edge, both ways of sending a body; a body over it is not read.
TEST(RequestReaderTest, BodyCapEdges) {
  WireLimits limits;
  // A cap this small lets the cases stand one byte either side of it with short bodies.
  limits.max_body = 10;
  // Encodes one chunk per size and then the closing zero chunk. Sizes are written in hexadecimal,
  // so 10 goes out as "a".
  auto chunked = [](const std::vector<size_t>& sizes) {
    std::string raw = kGet + "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t n : sizes) raw += absl::StrCat(absl::Hex(n), "\r\n", std::string(n, 'x'), "\r\n");
    return raw + "0\r\n\r\n";
  };
  // The sizes meet the cap by both routes. A length of 11 is refused in EndOfHead before any body
  // byte is read. With chunks of 4 and 7 the first is accepted, then the second exceeds the 6
  // bytes of room, and the 4 already held are dropped, hence a body of 0. Chunks of 4 and 6 fill
  // the cap exactly and pass.
  struct Edge {
    const char* name;
    std::string raw;
    bool too_large;
    size_t body;
  } cases[] = {
      {"length at the cap", kGet + "Content-Length: 10\r\n\r\n" + std::string(10, 'x'), false, 10},
      {"length over the cap", kGet + "Content-Length: 11\r\n\r\n" + std::string(11, 'x'), true, 0},
      {"chunks at the cap", chunked({4, 6}), false, 10},
      {"one chunk at the cap", chunked({10}), false, 10},
      {"chunks over the cap", chunked({4, 7}), true, 0},
  };
  for (const Edge& c : cases) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(absl::StrCat(c.name, bytewise ? " (byte by byte)" : ""));
      Outcome got = Read(c.raw, bytewise, limits);
      // Too large is not an error state: the request still completes, so that the caller has its
      // head to answer.
      ASSERT_EQ(static_cast<int>(got.state), static_cast<int>(kComplete));
      EXPECT_EQ(got.request.body_too_large, c.too_large);
      EXPECT_EQ(got.request.body.size(), c.body);
    }
  }
}

// Pipelined requests: a feed stops at the end of one request, the rest is the next one's.
TEST(RequestReaderTest, PipelinedRequestsAreReadOneByOne) {
  // The first request is 49 bytes, 47 of head and 2 of body, and the second is 28, a head with no
  // body. Both lie in one buffer, as when a peer does not wait for the first answer.
  const std::string two = kGet + "Content-Length: 2\r\n\r\nab" + kGet + "\r\n";
  RequestReader reader;
  size_t at = 0;
  // Returns 47 although the body is already there, because a feed ends with the head.
  at += reader.Feed(two);
  ASSERT_EQ(static_cast<int>(reader.state()), static_cast<int>(kBody));  // stopped at the head
  // Takes the 2 body bytes and leaves the second request alone, which puts `at` at 49.
  at += reader.Feed(std::string_view(two).substr(at));
  ASSERT_EQ(static_cast<int>(reader.state()), static_cast<int>(kComplete));
  // Take must come before the next feed: in kComplete the reader consumes nothing, and the second
  // request would never start.
  EXPECT_EQ(reader.Take().body, "ab");
  // Without a body the request completes as its head ends, so a single feed consumes all 28
  // remaining bytes.
  EXPECT_EQ(reader.Feed(std::string_view(two).substr(at)), two.size() - at);
  EXPECT_EQ(static_cast<int>(reader.state()), static_cast<int>(kComplete));
}

TEST(RequestReaderTest, HostValues) {
  // Pairs that differ in one respect: a port needs a name before it, "[::1]" may be followed by a
  // colon but not by other text, brackets hold IPv6 and not IPv4, and "%" needs two hexadecimal
  // digits. "a:123456" fails on its sixth digit and "a:1:2" on its second colon.
  struct HostCase {
    const char* host;
    bool valid;
  } cases[] = {
      {"", true},        {"localhost", true},    {"127.0.0.1:1988", true},
      {"[::1]", true},   {"[::1]:80", true},     {"a-b.c_d~e", true},
      {"x%41y", true},   {":80", false},         {"a b", false},
      {"a/b", false},    {"a@b", false},         {"[::1", false},
      {"[::1]x", false}, {"a:123456", false},    {"a:1:2", false},
      {"x%4", false},    {"[127.0.0.1]", false}, {"a\"b", false},
  };
  // Streams the host into the failure message, since the loop sets no trace to say which row
  // failed.
  for (const HostCase& c : cases) EXPECT_EQ(ValidHost(c.host), c.valid) << c.host;
}

}  // namespace
}  // namespace agent::http
