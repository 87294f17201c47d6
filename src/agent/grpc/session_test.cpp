// SPDX-License-Identifier: Apache-2.0
// The client session against a server made frame by frame: what a call sends, and the status it
// reads from every kind of answer a server (or a broken one) can give.
#include "agent/grpc/session.h"

#include <nghttp2/nghttp2.h>
#include <zlib.h>

#include <functional>
#include <memory>
#include <string>

#include "agent/grpc/testing/h2_peer.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::rpc {
namespace {

using testing::H2Peer;
using ::testing::HasSubstr;

struct Link {
  explicit Link(bool window_updates = true) : server(window_updates) {}
  std::unique_ptr<Session> client = Session::Create();
  H2Peer server;

  // Moves bytes both ways until neither side has more to say.
  void Pump() {
    for (int i = 0; i < 1000; ++i) {
      std::string c;
      ASSERT_TRUE(client->Output(&c, 1 << 20));
      if (!c.empty()) {
        ASSERT_TRUE(server.Receive(c));
      }
      const std::string s = server.Output();
      if (!s.empty()) client->Receive(reinterpret_cast<const uint8_t*>(s.data()), s.size());
      if (c.empty() && s.empty()) return;
    }
    FAIL() << "the two sides never went quiet";
  }
  bool Start(const std::string& message = "req") {
    return client->Start("127.0.0.1:7000", "/tessel3.Transfer/Update", "test-agent", message,
                         absl::Milliseconds(1500));
  }
};

const H2Peer::Headers kOkHeaders = {{":status", "200"}, {"content-type", "application/grpc"}};

// `plain` compressed as gzip or as zlib's format (gRPC's "deflate").
std::string Deflate(const std::string& plain, bool gzip) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, plain.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A reply compressed in `encoding`: headers naming it, the message (flag 1) and OK trailers.
std::function<void(H2Peer&)> Compressed(const std::string& encoding, std::string message) {
  return [encoding, message = std::move(message)](H2Peer& s) {
    H2Peer::Headers h = kOkHeaders;
    h.emplace_back("grpc-encoding", encoding);
    s.SendHeaders(h, false);
    s.SendData(H2Peer::Message(message, 1), false);
    s.SendHeaders({{"grpc-status", "0"}}, true);
  };
}

TEST(GrpcTimeoutTest, RoundsUpInTheFinestUnitThatFits) {
  struct Case {
    absl::Duration timeout;
    const char* want;
  } cases[] = {{absl::Nanoseconds(1), "1n"},
               {absl::Milliseconds(1500), "1500000u"},
               {absl::Seconds(30), "30000000u"},
               {absl::Seconds(100), "100000m"},
               {absl::Seconds(100) + absl::Nanoseconds(1), "100001m"},
               {absl::Hours(24 * 365), "31536000S"},
               {absl::ZeroDuration(), "1n"}};
  for (const Case& c : cases) EXPECT_EQ(GrpcTimeout(c.timeout), c.want) << c.timeout;
}

TEST(SessionTest, ACallSendsTheGrpcRequest) {
  Link link;
  ASSERT_TRUE(link.Start("hello"));
  link.Pump();
  const auto& h = link.server.request_headers();
  EXPECT_EQ(h.at(":method"), "POST");
  EXPECT_EQ(h.at(":scheme"), "http");
  EXPECT_EQ(h.at(":path"), "/tessel3.Transfer/Update");
  EXPECT_EQ(h.at(":authority"), "127.0.0.1:7000");
  EXPECT_EQ(h.at("content-type"), "application/grpc");
  EXPECT_EQ(h.at("te"), "trailers");
  EXPECT_EQ(h.at("grpc-timeout"), "1500000u");
  EXPECT_EQ(h.at("user-agent"), "test-agent");
  EXPECT_EQ(h.at("grpc-accept-encoding"), "identity,deflate,gzip");
  EXPECT_EQ(link.server.request_body(), H2Peer::Message("hello"));
  EXPECT_TRUE(link.server.request_ended());
  EXPECT_TRUE(link.client->call_open());
}

// Every way a server can end a call, and the status the caller then sees.
TEST(SessionTest, TheStatusComesFromWhatTheServerSent) {
  const std::string big(kMaxMessageBytes + 1, 'x');
  struct Case {
    const char* name;
    std::function<void(H2Peer&)> answer;
    Code want;
    const char* message;  // a part of the status message
    const char* reply;    // when OK
  } cases[] = {
      {"reply and trailers",
       [](H2Peer& s) {
         s.SendHeaders(kOkHeaders, false);
         s.SendData(H2Peer::Message("pong"), false);
         s.SendHeaders({{"grpc-status", "0"}}, true);
       },
       Code::kOk, "", "pong"},
      {"an empty reply message",
       [](H2Peer& s) {
         s.SendHeaders(kOkHeaders, false);
         s.SendData(H2Peer::Message(""), false);
         s.SendHeaders({{"grpc-status", "0"}}, true);
       },
       Code::kOk, "", ""},
      {"trailers only, the message percent-encoded",
       [](H2Peer& s) {
         s.SendHeaders({{":status", "200"},
                        {"content-type", "application/grpc"},
                        {"grpc-status", "16"},
                        {"grpc-message", "bad %C3%BC 100%25%0A and 50% off"}},
                       true);
       },
       Code::kUnauthenticated, "bad \xC3\xBC 100%\n and 50% off", nullptr},
      {"OK without a message",
       [](H2Peer& s) {
         s.SendHeaders(kOkHeaders, false);
         s.SendHeaders({{"grpc-status", "0"}}, true);
       },
       Code::kInternal, "No message returned", nullptr},
      {"two messages",
       [](H2Peer& s) {
         s.SendHeaders(kOkHeaders, false);
         s.SendData(H2Peer::Message("a") + H2Peer::Message("b"), false);
         s.SendHeaders({{"grpc-status", "0"}}, true);
       },
       Code::kInternal, "more than one message", nullptr},
      {"a message cut short",
       [](H2Peer& s) {
         s.SendHeaders(kOkHeaders, false);
         s.SendData(H2Peer::Message("abcdef").substr(0, 8), false);
         s.SendHeaders({{"grpc-status", "0"}}, true);
       },
       Code::kInternal, "inside its message", nullptr},
      {"a compressed message without its encoding",
       [](H2Peer& s) {
         s.SendHeaders(kOkHeaders, false);
         s.SendData(H2Peer::Message("zz", 1), false);
         s.SendHeaders({{"grpc-status", "0"}}, true);
       },
       Code::kInternal, "unknown encoding", nullptr},
      {"a gzip message", Compressed("gzip", Deflate("zipped", true)), Code::kOk, "", "zipped"},
      {"a deflate message", Compressed("deflate", Deflate("squeezed", false)), Code::kOk, "",
       "squeezed"},
      {"a message that does not inflate", Compressed("gzip", "not gzip"), Code::kInternal,
       "does not inflate as gzip", nullptr},
      {"a message that inflates beyond the limit",
       Compressed("gzip", Deflate(std::string(kMaxMessageBytes + 1, '\0'), true)),
       Code::kResourceExhausted, "larger than max", nullptr},
      {"a message in an encoding never accepted", Compressed("snappy", "x"), Code::kInternal,
       "unknown encoding: snappy", nullptr},
      {"a reply over the limit",
       [&big](H2Peer& s) {
         s.SendHeaders(kOkHeaders, false);
         s.SendData(H2Peer::Message(big).substr(0, 5), false);
       },
       Code::kResourceExhausted, "larger than max (4194305 vs. 4194304)", nullptr},
      {"a status that is no number",
       [](H2Peer& s) {
         s.SendHeaders(kOkHeaders, false);
         s.SendHeaders({{"grpc-status", "014"}}, true);
       },
       Code::kUnknown, "", nullptr},
      {"HTTP 404 without grpc-status",
       [](H2Peer& s) {
         s.SendHeaders({{":status", "404"}, {"content-type", "text/html"}}, true);
       },
       Code::kUnimplemented, "HTTP status 404", nullptr},
      {"HTTP 503 without grpc-status",
       [](H2Peer& s) {
         s.SendHeaders({{":status", "503"}}, true);
       },
       Code::kUnavailable, "HTTP status 503", nullptr},
      {"HTTP 200 without grpc-status",
       [](H2Peer& s) {
         s.SendHeaders(kOkHeaders, false);
         s.SendData(H2Peer::Message("x"), true);
       },
       Code::kUnknown, "without grpc-status", nullptr},
      {"a reset before any answer", [](H2Peer& s) { s.Reset(NGHTTP2_INTERNAL_ERROR); },
       Code::kInternal, "INTERNAL_ERROR", nullptr},
      {"a reset after the headers",
       [](H2Peer& s) {
         s.SendHeaders(kOkHeaders, false);
         s.Reset(NGHTTP2_CANCEL);
       },
       Code::kCancelled, "CANCEL", nullptr},
      {"calm down", [](H2Peer& s) { s.Reset(NGHTTP2_ENHANCE_YOUR_CALM); }, Code::kResourceExhausted,
       "ENHANCE_YOUR_CALM", nullptr},
      {"a reset with no error after the whole answer",
       [](H2Peer& s) {
         s.SendHeaders(kOkHeaders, false);
         s.SendData(H2Peer::Message("done"), false);
         s.SendHeaders({{"grpc-status", "0"}}, true);
         s.Reset(NGHTTP2_NO_ERROR);
       },
       Code::kOk, "", "done"},
      {"headers over the limit",
       [](H2Peer& s) {
         s.SendHeaders({{":status", "200"},
                        {"content-type", "application/grpc"},
                        {"x-pad", std::string(kMaxHeaderBytes, 'a')}},
                       false);
       },
       Code::kInternal, "reply headers over 16384 bytes", nullptr},
      {"GOAWAY before the call was taken up", [](H2Peer& s) { s.GoAway(0, NGHTTP2_NO_ERROR); },
       Code::kUnavailable, "REFUSED_STREAM", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    ASSERT_TRUE(link.Start());
    link.Pump();
    c.answer(link.server);
    link.Pump();
    ASSERT_TRUE(link.client->call_done());
    EXPECT_EQ(link.client->status().code, c.want) << link.client->status().message;
    EXPECT_THAT(link.client->status().message, HasSubstr(c.message));
    if (c.reply != nullptr) {
      EXPECT_EQ(link.client->TakeReply(), c.reply);
    }
  }
}

TEST(SessionTest, AReplyOverTheLimitIsResetWithoutBeingRead) {
  Link link;
  ASSERT_TRUE(link.Start());
  link.Pump();
  link.server.SendHeaders(kOkHeaders, false);
  link.server.SendData(H2Peer::Message(std::string(kMaxMessageBytes + 1, 'x')), false);
  link.Pump();
  EXPECT_EQ(link.client->status().code, Code::kResourceExhausted);
  EXPECT_EQ(link.server.resets(), 1);
  EXPECT_EQ(link.server.last_reset_code(), static_cast<uint32_t>(NGHTTP2_CANCEL));
  // The connection takes the next call.
  ASSERT_TRUE(link.Start());
  link.Pump();
  link.server.SendHeaders(kOkHeaders, false);
  link.server.SendData(H2Peer::Message("next"), false);
  link.server.SendHeaders({{"grpc-status", "0"}}, true);
  link.Pump();
  EXPECT_TRUE(link.client->status().ok()) << link.client->status().message;
  EXPECT_EQ(link.client->TakeReply(), "next");
}

TEST(SessionTest, AGoawayLetsTheCallInHandFinishAndTakesNoMore) {
  Link link;
  ASSERT_TRUE(link.Start());
  link.Pump();
  link.server.GoAway(link.server.stream(), NGHTTP2_NO_ERROR);
  link.server.SendHeaders(kOkHeaders, false);
  link.server.SendData(H2Peer::Message("last"), false);
  link.server.SendHeaders({{"grpc-status", "0"}}, true);
  link.Pump();
  EXPECT_TRUE(link.client->status().ok()) << link.client->status().message;
  EXPECT_FALSE(link.client->refused());
  EXPECT_TRUE(link.client->goaway());
  EXPECT_FALSE(link.client->CanStart());
  EXPECT_FALSE(link.Start());
}

TEST(SessionTest, ARefusedStreamMayBeMadeAgain) {
  Link link;
  ASSERT_TRUE(link.Start());
  link.Pump();
  link.server.Reset(NGHTTP2_REFUSED_STREAM);
  link.Pump();
  EXPECT_EQ(link.client->status().code, Code::kUnavailable);
  EXPECT_TRUE(link.client->refused());
}

TEST(SessionTest, AnAnswerBeforeTheWholeRequestStopsTheRequest) {
  Link link(/*window_updates=*/false);
  // More than the server's first window (64 KiB): the rest waits for a WINDOW_UPDATE.
  ASSERT_TRUE(link.Start(std::string(200 * 1024, 'r')));
  link.Pump();
  EXPECT_FALSE(link.server.request_ended());
  link.server.SendHeaders({{":status", "200"},
                           {"content-type", "application/grpc"},
                           {"grpc-status", "12"},
                           {"grpc-message", "unknown method"}},
                          true);
  link.Pump();
  EXPECT_EQ(link.client->status().code, Code::kUnimplemented);
  EXPECT_EQ(link.server.resets(), 1);
  EXPECT_EQ(link.server.last_reset_code(), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
}

TEST(SessionTest, CancelResetsTheStreamAndDecidesTheStatus) {
  Link link;
  ASSERT_TRUE(link.Start());
  link.Pump();
  link.client->Cancel(Status(Code::kDeadlineExceeded, "Deadline Exceeded"));
  link.Pump();
  EXPECT_EQ(link.client->status().code, Code::kDeadlineExceeded);
  EXPECT_EQ(link.server.last_reset_code(), static_cast<uint32_t>(NGHTTP2_CANCEL));
  // What the server still sends for that stream changes nothing.
  link.server.SendHeaders(kOkHeaders, true);
  link.Pump();
  EXPECT_EQ(link.client->status().code, Code::kDeadlineExceeded);
}

TEST(SessionTest, PingsAreCountedUntilTheServerSendsSomething) {
  Link link;
  ASSERT_TRUE(link.Start());
  link.client->Ping();
  EXPECT_TRUE(link.client->ping_unanswered());
  link.Pump();
  EXPECT_FALSE(link.client->ping_unanswered());
  EXPECT_EQ(link.server.pings(), 1);
  link.client->Ping();
  link.Pump();
  EXPECT_EQ(link.client->pings_without_data(), 2);
  link.server.SendHeaders(kOkHeaders, false);
  link.Pump();
  EXPECT_EQ(link.client->pings_without_data(), 0);
}

TEST(SessionTest, BytesThatAreNoHttp2EndTheCall) {
  Link link;
  ASSERT_TRUE(link.Start());
  link.Pump();
  const std::string junk = "HTTP/1.1 400 Bad Request\r\n\r\n";
  link.client->Receive(reinterpret_cast<const uint8_t*>(junk.data()), junk.size());
  std::string out;
  link.client->Output(&out, 1 << 20);
  ASSERT_TRUE(link.client->call_done());
  EXPECT_EQ(link.client->status().code, Code::kUnavailable);
  EXPECT_FALSE(link.client->CanStart());
}

}  // namespace
}  // namespace agent::rpc
