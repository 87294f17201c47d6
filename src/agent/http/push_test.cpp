// SPDX-License-Identifier: Apache-2.0
// The pushes of local programs, POST /api/update and POST /api/upload, served against the
// stand-in upstream; and the float text of their log lines.
#include "agent/http/push.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agent/http/router.h"
#include "agent/http/testing/routes_fixture.h"
#include "agent/http/testing/served.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "httplib.h"
#include "proto/tessel3.pb.h"
#include "tools/upstream-sim/upstream_sim.h"

namespace agent::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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

}  // namespace
}  // namespace agent::http
