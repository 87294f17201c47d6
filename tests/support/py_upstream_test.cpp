// SPDX-License-Identifier: Apache-2.0
// The grpcio upstream and its fixture, called with gRPC C++: each method, each key of an
// interop.Cases/Do command, the server options that change what a call gets, and how the server
// starts, fails to start and ends.
#include "tests/support/py_upstream.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "proto/tessel3.grpc.pb.h"
#include "simdjson.h"

namespace test_support {
namespace {

using ::testing::HasSubstr;

// Checks a Python gRPC server and the class that runs it by making real calls over loopback. Tests
// on the fixture get a fresh server and channel each; tests of options and of the server's life
// start their own through StartOrFail or PyUpstream::Start. Typed methods go through Call and the
// generated stubs, while raw commands go through CallCases, which copies what came back into a
// CaseResult that outlives the call. The commands and their expected outcomes form the table in
// Cases, which CasesTest runs one entry at a time.
constexpr char kCasesMethod[] = "/interop.Cases/Do";

std::unique_ptr<PyUpstream> StartOrFail(std::vector<std::string> args = {}) {
  // A failed start is recorded with EXPECT, since ASSERT cannot be used in a function that returns
  // a value. Callers get null then and must check for it before using the server.
  absl::StatusOr<std::unique_ptr<PyUpstream>> server = PyUpstream::Start(std::move(args));
  EXPECT_TRUE(server.ok()) << server.status();
  return server.ok() ? *std::move(server) : nullptr;
}

std::shared_ptr<grpc::Channel> ChannelTo(const PyUpstream& server) {
  return grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials());
}

void SetTimeout(grpc::ClientContext* context, std::chrono::milliseconds timeout) {
  // gRPC takes a point in time, not a duration, so the timeout counts from this line and not from
  // the start of the call.
  context->set_deadline(std::chrono::system_clock::now() + timeout);
}

// Calls one unary method of a generated stub with a 10 s deadline.
template <typename Stub, typename Request, typename Reply>
grpc::Status Call(Stub* stub,
                  grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
                  const Request& request, Reply* reply) {
  // A ClientContext serves a single call, so each call makes its own.
  grpc::ClientContext context;
  SetTimeout(&context, std::chrono::seconds(10));
  return (stub->*method)(&context, request, reply);
}

// Evaluates the call once and prints its source text on failure. The loop makes the macro a single
// statement, and the test goes on after a failure.
#define EXPECT_OK(call)                                                    \
  do {                                                                     \
    grpc::Status status_ = (call);                                         \
    EXPECT_TRUE(status_.ok()) << #call << ": " << status_.error_message(); \
  } while (false)

// The outcome of one interop.Cases/Do call.
struct CaseResult {
  // With a status other than OK, reply stays empty.
  grpc::Status status;
  std::string reply;
  std::multimap<std::string, std::string> trailing_metadata;
};

std::multimap<std::string, std::string> Copy(
    const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
  // The string_refs point into memory of the ClientContext, which ends with the call, so both key
  // and value are copied. A multimap keeps entries that repeat a key.
  std::multimap<std::string, std::string> copy;
  for (const auto& [key, value] : metadata) {
    copy.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return copy;
}

// Calls interop.Cases/Do with `request` as the whole message, from this thread.
CaseResult CallCases(const std::shared_ptr<grpc::Channel>& channel, const std::string& request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  // The generic stub sends bytes as they are to a method named by a string, so no generated code
  // is needed. It works through a completion queue, which the code below turns back into a
  // blocking call.
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  SetTimeout(&context, timeout);
  grpc::Slice slice(request);
  grpc::ByteBuffer request_buffer(&slice, 1);
  grpc::CompletionQueue queue;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> call =
      stub.PrepareUnaryCall(&context, kCasesMethod, request_buffer, &queue);
  // PrepareUnaryCall only sets the call up; it must be started before Finish asks for the result.
  call->StartCall();
  grpc::ByteBuffer reply_buffer;
  CaseResult result;
  int tag = 1;
  // Finish only registers where the results go. reply_buffer, result.status and tag are written or
  // handed back later, so they must live until the queue returns the tag.
  call->Finish(&reply_buffer, &result.status, &tag);
  void* got = nullptr;
  bool ok = false;
  // The context's deadline ends the call, and with it this wait.
  EXPECT_TRUE(queue.Next(&got, &ok));
  EXPECT_EQ(got, &tag);
  // A completion queue must be shut down and drained before it is destroyed.
  queue.Shutdown();
  while (queue.Next(&got, &ok)) {  // drained: the one operation has come back
  }
  std::vector<grpc::Slice> slices;
  // A large reply can arrive as several slices, which are joined in order.
  if (result.status.ok() && reply_buffer.Dump(&slices).ok()) {
    for (const grpc::Slice& s : slices) {
      result.reply.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
  }
  // Trailing metadata may be read only after Finish has completed, hence after the queue returned
  // the tag.
  result.trailing_metadata = Copy(context.GetServerTrailingMetadata());
  return result;
}

class PyUpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = StartOrFail();
    // A fatal failure in SetUp keeps the test body from running with a null server_.
    ASSERT_NE(server_, nullptr);
    channel_ = ChannelTo(*server_);
  }

  // Members are destroyed in reverse order: the channel goes first, so the fixture no longer holds
  // it when the server is told to stop.
  std::unique_ptr<PyUpstream> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(PyUpstreamTest, ListensOnLoopbackWithTheReportedPort) {
  EXPECT_GT(server_->port(), 0);
  EXPECT_EQ(server_->address(), absl::StrCat("127.0.0.1:", server_->port()));
}

TEST_F(PyUpstreamTest, UpdateRepliesWithWhatItSaw) {
  tessel3::TransferRequest request;
  request.set_sessionid("sess-7");
  request.set_ip("10.1.2.3");
  request.set_token("tok");
  // Three records named m0, m1 and m2; the reply's total and the "records" key must both come to
  // 3.
  for (int i = 0; i < 3; ++i) request.add_metricvalues()->set_metric(absl::StrCat("m", i));
  tessel3::TransferResponse reply;
  auto stub = tessel3::Transfer::NewStub(channel_);
  grpc::Status status = Call(stub.get(), &tessel3::Transfer::Stub::Update, request, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.total(), 3);
  EXPECT_EQ(reply.invalid(), 0);
  // The same 7 is expected of StringUpdate with a single record, so it does not follow the number
  // of records.
  EXPECT_EQ(reply.latency(), 7);
  EXPECT_EQ(reply.sessionid(), "sess-7");

  // Strings taken from the parsed document point into the parser, so it must outlive them.
  simdjson::dom::parser parser;
  simdjson::dom::element seen;
  ASSERT_EQ(parser.parse(reply.message()).get(seen), simdjson::SUCCESS) << reply.message();
  // These conversions throw when a key is missing or holds another type, which gtest reports as a
  // failure of the test.
  EXPECT_EQ(int64_t(seen["records"]), 3);
  EXPECT_EQ(std::string_view(seen["token"]), "tok");
  EXPECT_EQ(std::string_view(seen["ip"]), "10.1.2.3");
  // The server must have received exactly the serialized size of the request, which has not
  // changed since the call.
  EXPECT_EQ(int64_t(seen["bytes"]), static_cast<int64_t>(request.ByteSizeLong()));
  EXPECT_THAT(std::string(std::string_view(seen["user_agent"])), HasSubstr("grpc-c++/"));
  // grpcio derives the time left from the deadline the call carried: 10 s less transit, give or
  // take its clock conversions.
  double remaining = double(seen["remaining_s"]);
  EXPECT_GT(remaining, 5.0);
  EXPECT_LT(remaining, 11.0);
}

TEST_F(PyUpstreamTest, UpdateWithoutDeadlineReportsNoTimeLeft) {
  tessel3::TransferResponse reply;
  // No deadline is set on purpose, so this bypasses Call, which would add its 10 s.
  grpc::ClientContext context;
  // The temporary stub lives to the end of the statement, which is long enough for a blocking
  // call. The braces make an empty request, hence 0 records below.
  grpc::Status status = tessel3::Transfer::NewStub(channel_)->Update(&context, {}, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  simdjson::dom::parser parser;
  simdjson::dom::element seen;
  ASSERT_EQ(parser.parse(reply.message()).get(seen), simdjson::SUCCESS) << reply.message();
  EXPECT_TRUE(seen["remaining_s"].is_null()) << reply.message();
  EXPECT_EQ(int64_t(seen["records"]), 0);
}

TEST_F(PyUpstreamTest, DeniedTokenIsUnauthenticated) {
  tessel3::TransferRequest request;
  // This token value alone makes the server refuse; the request carries nothing else.
  request.set_token("deny");
  tessel3::TransferResponse reply;
  auto stub = tessel3::Transfer::NewStub(channel_);
  grpc::Status status = Call(stub.get(), &tessel3::Transfer::Stub::Update, request, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(status.error_message(), "invalid token");
}

TEST_F(PyUpstreamTest, OtherMethodsEchoTheirRequest) {
  auto transfer = tessel3::Transfer::NewStub(channel_);
  auto rozav = tessel3::RozavErovor::NewStub(channel_);

  tessel3::TransferStringRequest strings;
  strings.set_sessionid("s1");
  strings.add_metricvalues()->set_value("1.5");
  tessel3::TransferStringResponse strings_reply;
  EXPECT_OK(Call(transfer.get(), &tessel3::Transfer::Stub::StringUpdate, strings, &strings_reply));
  EXPECT_EQ(strings_reply.total(), 1);
  EXPECT_EQ(strings_reply.latency(), 7);
  EXPECT_EQ(strings_reply.sessionid(), "s1");

  tessel3::HeartbeatAliveRequest alive;
  alive.set_ip("10.0.0.9");
  alive.set_count(41);
  alive.set_timestamp(1700000000);
  tessel3::HeartbeatAliveResponse alive_reply;
  EXPECT_OK(Call(rozav.get(), &tessel3::RozavErovor::Stub::HeartbeatAlive, alive, &alive_reply));
  EXPECT_EQ(alive_reply.ip(), "10.0.0.9");
  EXPECT_EQ(alive_reply.count(), 41);
  EXPECT_EQ(alive_reply.timestamp(), 1700000000);

  // The calls whose reply carries the request's session id back (and no lists).
  auto echo_session = [&](auto method, auto request, auto reply, const std::string& id) {
    // Request and reply are the lambda's own copies, so each use starts from the fresh messages
    // passed in. The filled reply is returned for further checks, such as those on empty lists.
    request.set_sessionid(id);
    EXPECT_OK(Call(rozav.get(), method, request, &reply));
    EXPECT_EQ(reply.sessionid(), id);
    return reply;
  };
  echo_session(&tessel3::RozavErovor::Stub::ReportVersion, tessel3::ReportVersionRequest(),
               tessel3::ReportVersionResponse(), "s2");
  EXPECT_EQ(echo_session(&tessel3::RozavErovor::Stub::MonitorItems, tessel3::MonitorItemsRequest(),
                         tessel3::MonitorItemsResponse(), "s3")
                .monitoritems_size(),
            0);
  EXPECT_EQ(echo_session(&tessel3::RozavErovor::Stub::KernelLogConf,
                         tessel3::KernelLogConfRequest(), tessel3::KernelLogConfResponse(), "s4")
                .klogconfs_size(),
            0);
}

// One interop.Cases/Do command and what the call must come back with.
struct Case {
  // Becomes part of the test's name, so it must be unique and may hold only letters, digits and
  // underscores.
  const char* name;
  std::string request;
  // The client's deadline for the call, not a limit on the test.
  std::chrono::milliseconds timeout;
  grpc::StatusCode code;
  std::string message;  // the status message (with `code` not OK)
  std::string reply;    // the whole reply (with `code` OK)
  size_t pad_bytes;     // length of the trailing "x-pad" entry, 0: no such entry
};

std::vector<Case> Cases() {
  const std::chrono::milliseconds kLong = std::chrono::seconds(20);
  // 3,900,000 bytes stay below gRPC's default receive limit of 4 MiB (4,194,304). The text is not
  // JSON, so the server answers with its length, "3900000"; "[1, 2]" is JSON but not an object and
  // likewise gives "6".
  const std::string big(3'900'000, 'y');
  // The numbers in "abort" are gRPC status codes: 3 is INVALID_ARGUMENT and 14 is UNAVAILABLE. The
  // first message has a non-ASCII letter, a percent sign and a newline, which must come through
  // the encoding of the status message unchanged. In "echo" the request itself comes back and its
  // "reply_bytes" has no effect.
  return {
      {"plain", "{}", kLong, grpc::StatusCode::OK, "", "ok", 0},
      {"abort", R"({"abort": [3, "bad \u00fc 100%\n"]})", kLong, grpc::StatusCode::INVALID_ARGUMENT,
       "bad \xc3\xbc 100%\n", "", 0},
      {"abort_after_sleep", R"({"sleep_s": 0.05, "abort": [14, "gone"]})", kLong,
       grpc::StatusCode::UNAVAILABLE, "gone", "", 0},
      {"reply_bytes", R"({"reply_bytes": 100000})", kLong, grpc::StatusCode::OK, "",
       std::string(100000, 'x'), 0},
      // The library takes the reply's encoding out of the metadata it shows: what this case
      // proves is that a gzip reply arrives whole.
      {"compress", R"({"reply_bytes": 70000, "compress": true})", kLong, grpc::StatusCode::OK, "",
       std::string(70000, 'x'), 0},
      {"trailing_metadata", R"({"trailing_metadata_bytes": 3000})", kLong, grpc::StatusCode::OK, "",
       "ok", 3000},
      {"echo", R"({"echo": true, "reply_bytes": 5})", kLong, grpc::StatusCode::OK, "",
       R"({"echo": true, "reply_bytes": 5})", 0},
      {"sleep_past_deadline", R"({"sleep_s": 30})", std::chrono::milliseconds(300),
       grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded", "", 0},
      {"not_json", big, kLong, grpc::StatusCode::OK, "", "3900000", 0},
      {"json_not_an_object", "[1, 2]", kLong, grpc::StatusCode::OK, "", "6", 0},
  };
}

// Deriving from the fixture gives each command its own server, so one case cannot disturb the
// next.
class CasesTest : public PyUpstreamTest, public ::testing::WithParamInterface<Case> {};

TEST_P(CasesTest, CallEndsAsCommanded) {
  const Case& c = GetParam();
  CaseResult result = CallCases(channel_, c.request, c.timeout);
  // Fatal, because after a wrong code the reply and metadata say nothing more.
  ASSERT_EQ(result.status.error_code(), c.code) << result.status.error_message();
  if (c.code != grpc::StatusCode::OK) {
    EXPECT_EQ(result.status.error_message(), c.message);
    return;
  }
  // Size and content are compared apart, and the content with EXPECT_TRUE, so that a mismatch
  // prints 100 characters instead of up to 100,000.
  EXPECT_EQ(result.reply.size(), c.reply.size());
  EXPECT_TRUE(result.reply == c.reply) << result.reply.substr(0, 100);
  auto pad = result.trailing_metadata.find("x-pad");
  // A case without padding also proves that the entry is absent, not merely empty.
  if (c.pad_bytes == 0) {
    EXPECT_EQ(pad, result.trailing_metadata.end());
  } else {
    ASSERT_NE(pad, result.trailing_metadata.end());
    EXPECT_EQ(pad->second, std::string(c.pad_bytes, 'a'));
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, CasesTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Names the tests after their command, such as
                           // CallEndsAsCommanded/plain, instead of by index.
                           return std::string(info.param.name);
                         });

TEST_F(PyUpstreamTest, SleepEndsWithTheCallAndTheServerGoesOn) {
  // The handler returns when the deadline ends its call. Were it still sleeping, the server could
  // not exit within the fixture's few seconds: Python waits for its handler threads at exit.
  EXPECT_EQ(
      CallCases(channel_, R"({"sleep_s": 30})", std::chrono::milliseconds(200)).status.error_code(),
      grpc::StatusCode::DEADLINE_EXCEEDED);
  // Same server and channel as the call that timed out, so this shows that both still work.
  CaseResult next = CallCases(channel_, "{}");
  ASSERT_TRUE(next.status.ok()) << next.status.error_message();
  EXPECT_EQ(next.reply, "ok");
  // With no connection left, the server stops without waiting out its grace.
  channel_.reset();
  // A wait that times out has no value and turns into -1, so it fails the comparison just as a
  // non-zero exit does.
  EXPECT_EQ(server_->Terminate().value_or(-1), 0) << server_->ErrorOutput();
}

TEST(PyUpstreamOptionsTest, MaxRecvRejectsLargerRequests) {
  std::unique_ptr<PyUpstream> server = StartOrFail({"--max-recv", "1000"});
  ASSERT_NE(server, nullptr);
  std::shared_ptr<grpc::Channel> channel = ChannelTo(*server);
  // 900 bytes are within the limit of 1000 and answered with their count; 2000 exceed it and must
  // be refused.
  EXPECT_EQ(CallCases(channel, std::string(900, 'y')).reply, "900");
  EXPECT_EQ(CallCases(channel, std::string(2000, 'y')).status.error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST(PyUpstreamOptionsTest, ServesOnIpv6Loopback) {
  // Needs a machine with an IPv6 loopback address; without one the server cannot start and the
  // test fails.
  std::unique_ptr<PyUpstream> server = StartOrFail({"--host", "::1"});
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->address(), absl::StrCat("[::1]:", server->port()));
  std::shared_ptr<grpc::Channel> channel = ChannelTo(*server);
  EXPECT_EQ(CallCases(channel, "{}").reply, "ok");
}

TEST(PyUpstreamOptionsTest, MaxAgeCutsALongCallAfterItsGrace) {
  std::unique_ptr<PyUpstream> server =
      StartOrFail({"--max-age-ms", "300", "--max-age-grace-ms", "200"});
  ASSERT_NE(server, nullptr);
  // Age and grace add up to about 500 ms, far less than the 15 s the handler sleeps and the 20 s
  // deadline of the call. If the options had no effect, the call would end with OK instead.
  CaseResult result = CallCases(ChannelTo(*server), R"({"sleep_s": 15})");
  EXPECT_EQ(result.status.error_code(), grpc::StatusCode::UNAVAILABLE)
      << result.status.error_message();
}

TEST(PyUpstreamOptionsTest, MaxIdleClosesAnIdleConnection) {
  std::unique_ptr<PyUpstream> server = StartOrFail({"--max-idle-ms", "200"});
  ASSERT_NE(server, nullptr);
  std::shared_ptr<grpc::Channel> channel = ChannelTo(*server);
  // The call makes the channel connect; without it there would be no connection to go idle.
  ASSERT_EQ(CallCases(channel, "{}").reply, "ok");
  // The argument false only looks at the state; true would ask an idle channel to connect again
  // and spoil the check at the end.
  ASSERT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
  // The server's GOAWAY sends the channel back to idle.
  EXPECT_TRUE(channel->WaitForStateChange(
      GRPC_CHANNEL_READY, std::chrono::system_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(channel->GetState(false), GRPC_CHANNEL_IDLE);
}

TEST(PyUpstreamOptionsTest, TakesTheKeepaliveOptions) {
  std::unique_ptr<PyUpstream> server =
      StartOrFail({"--keepalive-ms", "100", "--keepalive-timeout-ms", "500"});
  ASSERT_NE(server, nullptr);
  // The 0.3 s sleep spans several 100 ms keepalive intervals, so the call must outlast the pings.
  EXPECT_EQ(CallCases(ChannelTo(*server), R"({"sleep_s": 0.3})").reply, "ok");
}

TEST(PyUpstreamLifeTest, BadArgumentFailsWithTheServersStandardError) {
  // Uses Start directly, since StartOrFail would count the expected failure against the test.
  absl::StatusOr<std::unique_ptr<PyUpstream>> server =
      PyUpstream::Start({"--keepalive-ms", "soon"});
  ASSERT_FALSE(server.ok());
  // Start leaves a server that closed its output to exit by itself, so its own status 2,
  // argparse's code for bad usage, appears here and not 137 from a kill.
  EXPECT_THAT(server.status().message(), HasSubstr("exit status 2"));
  EXPECT_THAT(server.status().message(),
              HasSubstr("argument --keepalive-ms: invalid int value: 'soon'"));
}

TEST(PyUpstreamLifeTest, PortTakenFailsWithTheServersStandardError) {
  // A listener without SO_REUSEPORT: grpcio sets it on its own sockets, so a second server
  // would share the port instead of failing.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  // The port stays 0 from the initialization, so bind picks a free one and getsockname reads it
  // back.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string port = absl::StrCat(ntohs(addr.sin_port));
  absl::StatusOr<std::unique_ptr<PyUpstream>> server = PyUpstream::Start({"--port", port});
  // Closed only after Start has returned, so the port was taken during the whole attempt.
  close(fd);
  ASSERT_FALSE(server.ok());
  EXPECT_THAT(server.status().message(), HasSubstr("exit status 1"));
  EXPECT_THAT(server.status().message(), HasSubstr("cannot listen on 127.0.0.1:" + port));
}

TEST(PyUpstreamLifeTest, RestartsOnTheSamePortAfterKill) {
  std::unique_ptr<PyUpstream> server = StartOrFail();
  ASSERT_NE(server, nullptr);
  int port = server->port();
  std::shared_ptr<grpc::Channel> channel = ChannelTo(*server);
  // Makes the channel connect before the server is killed, so the next call meets a connection
  // that was lost.
  ASSERT_EQ(CallCases(channel, "{}").reply, "ok");
  server->Kill();
  // A call fails at once by default when the channel cannot connect, so UNAVAILABLE is expected
  // well before the 5 s run out.
  EXPECT_EQ(CallCases(channel, "{}", std::chrono::seconds(5)).status.error_code(),
            grpc::StatusCode::UNAVAILABLE);
  std::unique_ptr<PyUpstream> again = StartOrFail({"--port", absl::StrCat(port)});
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->port(), port);
  // A new channel: the old one may be waiting out its reconnect backoff.
  CaseResult result = CallCases(ChannelTo(*again), "{}");
  EXPECT_EQ(result.reply, "ok") << result.status.error_message();
}

TEST(PyUpstreamLifeTest, EndsCleanlyOnSigterm) {
  std::unique_ptr<PyUpstream> server = StartOrFail();
  ASSERT_NE(server, nullptr);
  // Status 0 shows that the server handled the signal; dying from it would give 128 + 15 = 143.
  EXPECT_EQ(server->Terminate().value_or(-1), 0) << server->ErrorOutput();
}

TEST(PyUpstreamLifeTest, EndsWhenItsStandardInputEnds) {
  std::unique_ptr<PyUpstream> server = StartOrFail();
  ASSERT_NE(server, nullptr);
  // No signal is sent here, so the exit can come only from the server noticing the closed pipe.
  EXPECT_EQ(server->CloseStdin().value_or(-1), 0) << server->ErrorOutput();
}

}  // namespace
}  // namespace test_support
