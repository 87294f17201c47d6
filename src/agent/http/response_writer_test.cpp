// SPDX-License-Identifier: Apache-2.0
// The bytes of the listener's answers: status line, fields, length, what becomes of the
// connection, and the refusals and interim answer it sends on its own.
#include "agent/http/response_writer.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "agent/http/router.h"
#include "agent/http/status_text.h"
#include "gtest/gtest.h"

namespace agent::http {
namespace {

TEST(KeepAliveValueTest, WholeSecondsAtLeastOne) {
  struct Case {
    absl::Duration keep_alive;
    int max_requests;
    const char* value;
  };
  const Case cases[] = {
      {absl::Seconds(2), 100, "timeout=2, max=100"},
      {absl::Seconds(90), 7, "timeout=90, max=7"},
      {absl::Milliseconds(2500), 1, "timeout=2, max=1"},
      {absl::Milliseconds(300), 5, "timeout=1, max=5"},
      {absl::ZeroDuration(), 5, "timeout=1, max=5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeepAliveValue(c.keep_alive, c.max_requests), c.value) << c.keep_alive;
  }
}

TEST(WriteResponseTest, FramingTable) {
  struct Case {
    const char* name;
    int status;
    const char* content_type;
    const char* body;
    std::vector<std::pair<std::string, std::string>> headers;
    Framing framing;
    const char* bytes;
  };
  const Case cases[] = {
      {"kept",
       200,
       "text/plain; charset=utf-8",
       "hi",
       {},
       {.keep = true},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
       "Keep-Alive: timeout=2, max=100\r\n\r\nhi"},
      {"closed",
       404,
       "text/plain; charset=utf-8",
       "404 page not found",
       {},
       {.keep = false},
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 18\r\nConnection: close\r\n\r\n404 page not found"},
      {"kept for HTTP/1.0",
       200,
       "application/json; charset=utf-8",
       "{}",
       {},
       {.keep = true, .http10 = true},
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n"
       "Connection: keep-alive\r\nKeep-Alive: timeout=2, max=100\r\n\r\n{}"},
      {"closed for HTTP/1.0",
       200,
       "",
       "x",
       {},
       {.keep = false, .http10 = true},
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx"},
      {"HEAD tells the length and sends no body",
       200,
       "text/plain; charset=utf-8",
       "hello",
       {},
       {.keep = true, .head_only = true},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n"
       "Keep-Alive: timeout=2, max=100\r\n\r\n"},
      {"fields in order before the type",
       301,
       "text/html; charset=utf-8",
       "",
       {{"Location", "/a/"}, {"X-Extra", "1"}},
       {.keep = false},
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/\r\nX-Extra: 1\r\n"
       "Content-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"a status without a phrase",
       299,
       "",
       "",
       {},
       {.keep = false},
       "HTTP/1.1 299 \r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response res;
    res.status = c.status;
    res.content_type = c.content_type;
    res.body = c.body;
    res.headers = c.headers;
    std::string out = "before|";
    WriteResponse(res, c.framing, "timeout=2, max=100", &out);
    EXPECT_EQ(out, absl::StrCat("before|", c.bytes));
  }
}

TEST(RefusalAnswerTest, StatusAndPhraseAsTextThenClose) {
  struct Case {
    int status;
    const char* bytes;
  };
  const Case cases[] = {
      {400,
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 11\r\nConnection: close\r\n\r\nBad Request"},
      {431,
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 31\r\nConnection: close\r\n\r\nRequest Header Fields Too Large"},
      {505,
       "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 26\r\nConnection: close\r\n\r\nHTTP Version Not Supported"},
  };
  for (const Case& c : cases) EXPECT_EQ(RefusalAnswer(c.status), c.bytes) << c.status;
}

TEST(ContinueAnswerTest, InterimStatusLineAndNoFields) {
  EXPECT_EQ(kContinueAnswer, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(kContinueAnswer, absl::StrCat("HTTP/1.1 100 ", StatusText(100), "\r\n\r\n"));
}

}  // namespace
}  // namespace agent::http
