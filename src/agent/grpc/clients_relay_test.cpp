// SPDX-License-Identifier: Apache-2.0
// The relays of a client's batch to Transfer and to the gray deployment: the result maps they
// answer with, and what they fill in of the request.
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "agent/grpc/clients_test_support.h"
#include "agent/grpc/relay.h"
#include "agent/grpc/upstream.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::rpc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

tessel3::TransferRequest RelayRequest(int n, const std::string& token = kToken) {
  tessel3::TransferRequest req;
  req.set_token(token);
  req.set_sessionid("client-session");
  FillRequest(Batch(n), &req);
  return req;
}

TEST_F(ClientsTest, RelayResultMaps) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    tessel3::TransferRequest req;
    std::string want_map;
    std::string want_error;
  } cases[] = {
      {"empty", [] {}, RelayRequest(0),
       R"({"Message":"empty point","RetCode":110104,"SessionId":"client-session","Total":0,"Valid":0})",
       ""},
      {"no address",
       [this] {
         UseConfig("");
         Register("transferns", "");
       },
       RelayRequest(2),
       R"({"Message":"get transfer addr from zk failed","RetCode":110105,)"
       R"("SessionId":"client-session","Total":2,"Valid":0})",
       "get transfer addr from zk failed"},
      {"bad address", [] { UseConfig("not-an-address"); }, RelayRequest(2),
       R"({"Message":"dial tcp: address not-an-address: missing or invalid port in address",)"
       R"("RetCode":110106,"SessionId":"client-session","Total":2,"Valid":0})",
       "dial tcp: address not-an-address: missing or invalid port in address"},
      {"no token", [] {}, RelayRequest(2, ""),
       R"({"Message":"Third part request token is empty","RetCode":110107,)"
       R"("SessionId":"client-session","Total":2,"Valid":0})",
       "Third part request token is empty"},
      {"all invalid", [] { sim_->SetInvalid(-1); }, RelayRequest(5),
       R"({"Invalid":5,"Message":"points total:5,invalid num:5","RetCode":110109,)"
       R"("SessionId":"client-session","Total":5,"Valid":0})",
       "points total:5,invalid num:5"},
      {"some invalid", [] { sim_->SetInvalid(2); }, RelayRequest(5),
       R"({"Invalid":2,"Message":"points total:5,invalid num:2","SessionId":"client-session",)"
       R"("Total":5,"Valid":3})",
       ""},
      {"delivered", [] {}, RelayRequest(5), R"({"SessionId":"client-session","Total":5,"Valid":5})",
       ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseConfig(sim_->address());
    sim_->SetInvalid(0);
    c.arrange();
    auto [st, map] = up_.ThirdPartUpload(c.req, 0);
    EXPECT_EQ(ResultMapJson(map), c.want_map);
    EXPECT_EQ(std::string(st.message()), c.want_error);
  }

  // The call fails: 110108 with the client's error text.
  UseConfig(sim_->address());
  sim_->FailNext(1);
  tessel3::TransferRequest req = RelayRequest(1);
  auto [st, map] = up_.ThirdPartUpload(req, 0);
  EXPECT_EQ(std::get<int64_t>(map["RetCode"]), 110108);
  EXPECT_THAT(std::get<std::string>(map["Message"]), HasSubstr("rpc error: code = Unavailable"));
  EXPECT_EQ(std::get<std::string>(map["Message"]), std::string(st.message()));
}

TEST_F(ClientsTest, RelayFillsAddressAndSessionInPlace) {
  int64_t success = counters_.ThirdPartSuccessNum.load();
  tessel3::TransferRequest req = RelayRequest(2);
  req.clear_sessionid();
  auto [st, map] = up_.ThirdPartUpload(req, 0);
  ASSERT_TRUE(st.ok()) << st;
  EXPECT_EQ(std::get<std::string>(map["SessionId"]), "");  // the map keeps what the client gave
  EXPECT_EQ(req.sessionid().size(), 36u);
  EXPECT_EQ(req.ip(), "10.1.1.1");
  const tessel3::TransferRequest sent = sim_->TransferRequests().back();
  EXPECT_EQ(sent.sessionid(), req.sessionid());
  EXPECT_EQ(sent.token(), kToken);  // the client's own token travels on
  EXPECT_EQ(counters_.ThirdPartSuccessNum.load(), success + 2);

  // The gray relay of the same object sends what the first one filled in, and keys its session
  // "SessionID"; it never writes a RetCode.
  sim_->SetInvalid(-1);
  auto [gray_st, gray] = up_.ThirdPartGaryUpload(req, 0);
  EXPECT_EQ(ResultMapJson(gray),
            R"({"Invalid":2,"Message":"points total:2,invalid num:2","SessionID":")" +
                req.sessionid() + R"(","Total":2})");
  EXPECT_EQ(gray_st.message(), "points total:2,invalid num:2");
  EXPECT_EQ(sim_->TransferRequests().back().sessionid(), req.sessionid());
  tessel3::TransferRequest empty;
  auto [empty_st, empty_map] = up_.ThirdPartGaryUpload(empty, 0);
  EXPECT_TRUE(empty_st.ok());
  EXPECT_EQ(ResultMapJson(empty_map), R"({"Invalid":0,"SessionID":"","Total":0})");
  Register("transfergray", "");
  auto [none_st, none_map] = up_.ThirdPartGaryUpload(req, 0);
  EXPECT_EQ(none_st.message(), "get UpdateGary addr from zk failed");
  EXPECT_EQ(std::get<std::string>(none_map["Message"]), "get transfer addr from zk failed");
  std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("[INFO][grpc][ThirdPartUpdate] request to transfer: "));
  EXPECT_THAT(log, Not(HasSubstr(kToken)));
}

}  // namespace
}  // namespace agent::rpc
