// SPDX-License-Identifier: Apache-2.0
#include "agent/ns/ns.h"

#include "absl/strings/str_cat.h"
#include "agent/config/config.h"
#include "framework/nameservice/name_container.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/zk_server.h"

namespace agent::ns {
namespace {

using framework::nameservice::Container;

std::string Payload(const std::string& ip, uint32_t port) {
  ::nameservice::NameNodeContent c;
  c.set_ip(ip);
  c.set_port(port);
  return c.SerializeAsString();
}

void UseConfig(const std::string& zk, const std::string& gray) {
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Zk = zk;
  cfg->Heartbeat = config::HeartbeatConfig{"", "/ns/hbs"};
  cfg->Transfer = config::TransferConfig{"", "/ns/transfer", gray};
  config::Publish(cfg);
}

TEST(ShortNamesTest, GrayOnlyWhenSet) {
  UseConfig("", "");
  EXPECT_THAT(ShortNames(), ::testing::ElementsAre(::testing::Pair("heartbeatns", "/ns/hbs"),
                                                   ::testing::Pair("transferns", "/ns/transfer")));
  UseConfig("", "/ns/gray");
  EXPECT_EQ(ShortNames().size(), 3u);
  EXPECT_EQ(ShortNames().back(),
            std::make_pair(std::string("transfergray"), std::string("/ns/gray")));
}

// The refresh task reads the "zk" setting at every pass: after it points at another ensemble,
// the next pass (300 s later) lists that ensemble's servers.
TEST(InitNameServiceTest, RefreshEveryFiveMinutesWithTheCurrentZk) {
  auto first = test_support::ZkServer::Start();
  ASSERT_TRUE(first.ok()) << first.status();
  auto second = test_support::ZkServer::Start();
  ASSERT_TRUE(second.ok()) << second.status();
  for (auto* server : {first->get(), second->get()}) {
    auto client = test_support::ZkTestClient::Connect(server->connect_string());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE((*client)->CreatePath("/ns/transfer").ok());
    ASSERT_TRUE((*client)->CreatePath("/ns/hbs").ok());
    std::string ip = server == first->get() ? "10.0.0.1" : "10.0.0.2";
    ASSERT_TRUE((*client)->Create("/ns/transfer/a", Payload(ip, 9000)).ok());
  }
  UseConfig((*first)->connect_string(), "");
  // The refresh task never ends, so its clock must outlive the test.
  common::ManualClock& clock = *new common::ManualClock();
  InitNameService(clock);
  EXPECT_EQ(Container().GetName("transferns")->first, "10.0.0.1");
  EXPECT_EQ(Container().GetName("heartbeatns").status().message(),
            "shortname length to zk node empty");
  EXPECT_EQ(framework::nameservice::GetInstance("transfergray"),
            std::make_pair(std::string(), uint32_t{0}));

  ASSERT_TRUE(clock.WaitForSleepers(1));
  config::Update([&](config::GlobalConfig& c) { c.Zk = (*second)->connect_string(); });
  clock.Advance(absl::Seconds(299));
  EXPECT_EQ(Container().GetName("transferns")->first, "10.0.0.1");
  clock.Advance(absl::Seconds(1));
  // The pass runs on the refresh thread; it sleeps again once it is done.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  absl::Time deadline = absl::Now() + absl::Seconds(20);
  while (Container().GetName("transferns")->first != "10.0.0.2" && absl::Now() < deadline) {
    absl::SleepFor(absl::Milliseconds(20));
  }
  EXPECT_EQ(Container().GetName("transferns")->first, "10.0.0.2");
}

}  // namespace
}  // namespace agent::ns
