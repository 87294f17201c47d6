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

// Serialized protobuf message, stored below as the data of a server's node.
std::string Payload(const std::string& ip, uint32_t port) {
  ::nameservice::NameNodeContent c;
  c.set_ip(ip);
  c.set_port(port);
  return c.SerializeAsString();
}

// Replaces the process-wide configuration, which outlives a single test, so each test calls this
// before reading any names.
void UseConfig(const std::string& zk, const std::string& gray) {
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Zk = zk;
  cfg->Heartbeat = config::HeartbeatConfig{"", "/ns/hbs"};
  cfg->Transfer = config::TransferConfig{"", "/ns/transfer", gray};
  config::Publish(cfg);
}

TEST(ShortNamesTest, GrayOnlyWhenSet) {
  UseConfig("", "");
  // ElementsAre also checks the order and that no third pair is present.
  EXPECT_THAT(ShortNames(), ::testing::ElementsAre(::testing::Pair("heartbeatns", "/ns/hbs"),
                                                   ::testing::Pair("transferns", "/ns/transfer")));
  UseConfig("", "/ns/gray");
  EXPECT_EQ(ShortNames().size(), 3u);
  EXPECT_EQ(ShortNames().back(),
            std::make_pair(std::string("transfergray"), std::string("/ns/gray")));
}

// Start-up fetches every short name with a watch; a refresh pass reads the "zk" setting of its
// moment: after it points at another ensemble, the next pass lists that ensemble's servers.
TEST(InitNameServiceTest, RefreshesFollowTheCurrentZk) {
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
  framework::nameservice::NameContainer names;
  InitNameService(names);
  EXPECT_EQ(names.GetName("transferns")->first, "10.0.0.1");
  // The errors say why there is no server.
  EXPECT_EQ(names.GetName("heartbeatns").status().message(),
            "shortname length to zk node empty: heartbeatns: no server is registered under "
            "/ns/hbs of ZooKeeper " +
                (*first)->connect_string());
  EXPECT_EQ(names.GetName("transfergray").status().message(),
            "shortname to zk node empty: transfergray: not fetched from ZooKeeper yet");

  config::Edit([&](config::GlobalConfig& c) { c.Zk = (*second)->connect_string(); });
  RefreshOnce(names, ShortNames());
  EXPECT_EQ(names.GetName("transferns")->first, "10.0.0.2");
}

}  // namespace
}  // namespace agent::ns
