// SPDX-License-Identifier: Apache-2.0
// The name container's lists in memory: the errors of a lookup, the choice among the servers of
// a short name and of those to avoid, the change hook, and the nodes it forgets.
#include "framework/nameservice/name_container.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "common/random.h"
#include "gtest/gtest.h"

namespace framework::nameservice {
namespace {

// Servers 10.0.0.1:9000, 10.0.0.2:9000 ... (n of them).
std::vector<NameNodeContent> Servers(int n) {
  std::vector<NameNodeContent> out(n);
  for (int i = 0; i < n; ++i) {
    out[i].set_ip(absl::StrCat("10.0.0.", i + 1));
    out[i].set_port(9000);
  }
  return out;
}

TEST(NameContainerTest, LookupErrors) {
  NameContainer::Options quick;
  quick.event_wait = absl::Milliseconds(10);  // an unreachable ensemble gives up at once
  NameContainer names(quick);
  const std::string never =
      "shortname to zk node empty: transfergray: not fetched from ZooKeeper yet";
  EXPECT_EQ(names.GetName("transfergray").status().message(), never);
  EXPECT_EQ(names.GetNameBatch("transfergray").status().message(), never);
  names.SetNameBatch("transferns", {}, {});
  EXPECT_EQ(names.GetName("transferns").status().message(),
            "shortname length to zk node empty: transferns: not fetched from ZooKeeper yet");
  // A fetch that failed is the cause until one works.
  ASSERT_FALSE(names.FetchZkListName("127.0.0.1:1", "transfergray", "/ns/gray").ok());
  const std::string refused =
      "shortname to zk node empty: transfergray: connect zk server[\"[127.0.0.1:1]\"] timeout 10s";
  EXPECT_EQ(names.GetName("transfergray").status().message(), refused);
  // A fetch cut short by the stop leaves the cause as it was.
  names.CancelConnects();
  EXPECT_TRUE(absl::IsCancelled(names.FetchZkListName("127.0.0.1:1", "transfergray", "/ns/gray")));
  EXPECT_EQ(names.GetName("transfergray").status().message(), refused);
  names.SetName("transferns", "/ns/t/a", NameNodeContent());
  auto got = names.GetName("transferns");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->first, "");
  EXPECT_EQ(got->second, 0u);
  names.ClearNameValues("transferns");
  EXPECT_EQ(names.GetName("transferns").status().message(),
            "shortname length to zk node empty: transferns: not fetched from ZooKeeper yet");
}

TEST(NameContainerTest, RandomChoiceAmongServers) {
  common::FixedRandom random({0, 1, 2});
  NameContainer names({&random});
  std::vector<NameNodeContent> contents = Servers(3);
  names.SetNameBatch("transferns", {"/t/a", "/t/b", "/t/c"}, contents);
  EXPECT_EQ(names.GetName("transferns")->first, "10.0.0.1");
  EXPECT_EQ(names.GetName("transferns")->first, "10.0.0.2");
  EXPECT_EQ(names.GetName("transferns")->first, "10.0.0.3");
}

// Servers to avoid are chosen only when every listed server is one of them.
TEST(NameContainerTest, AvoidedServersAreChosenOnlyWhenNothingElseIsListed) {
  common::FixedRandom random({0, 1, 0});
  NameContainer names({&random});
  std::vector<NameNodeContent> contents = Servers(3);
  names.SetNameBatch("transferns", {"/t/a", "/t/b", "/t/c"}, contents);
  // Of b and c, the draws 0 and 1 pick b, then c.
  EXPECT_EQ(names.GetName("transferns", {"10.0.0.1:9000"})->first, "10.0.0.2");
  EXPECT_EQ(names.GetName("transferns", {"10.0.0.1:9000"})->first, "10.0.0.3");
  EXPECT_EQ(names.GetName("transferns", {"10.0.0.1:9000", "10.0.0.2:9000", "10.0.0.3:9000"})->first,
            "10.0.0.1");
}

// The change hook hears of every short name whose set of servers changed, with the new set, and
// of nothing else; a hook being replaced is waited for.
TEST(NameContainerTest, ChangesOfTheServersAreTold) {
  NameContainer names;
  std::vector<std::pair<std::string, std::set<std::string>>> told;
  names.SetOnChange([&told](const std::string& short_name, const std::set<std::string>& servers) {
    told.emplace_back(short_name, servers);
  });
  std::vector<NameNodeContent> contents = Servers(2);
  names.SetNameBatch("transferns", {"/t/a", "/t/b"}, contents);
  names.SetNameBatch("transferns", {"/t/b2", "/t/a2"}, {contents[1], contents[0]});  // same set
  names.SetNameBatch("transferns", {"/t/a"}, {contents[0]});
  names.ClearNameValues("heartbeatns");  // was empty: no change
  names.ClearNameValues("transferns");
  using Told = std::vector<std::pair<std::string, std::set<std::string>>>;
  EXPECT_EQ(told, (Told{{"transferns", {"10.0.0.1:9000", "10.0.0.2:9000"}},
                        {"transferns", {"10.0.0.1:9000"}},
                        {"transferns", {}}}));
  names.SetOnChange(nullptr);
  names.SetNameBatch("transferns", {"/t/a"}, {contents[0]});
  EXPECT_EQ(told.size(), 3u);
}

// Servers register sequential nodes, so a restart brings a new node name: a name that left
// every list is forgotten, one another short name still lists is kept.
TEST(NameContainerTest, NodesThatLeftEveryListAreForgotten) {
  NameContainer names;
  std::vector<NameNodeContent> contents = Servers(2);
  for (int i = 0; i < 1000; ++i) {
    names.SetNameBatch("transferns", {absl::StrCat("/t/n", i), "/t/kept"}, contents);
  }
  EXPECT_EQ(names.NodeCount(), 2u);
  names.SetNameBatch("heartbeatns", {"/t/kept"}, {contents[1]});
  names.ClearNameValues("transferns");
  EXPECT_EQ(names.NodeCount(), 1u);
  absl::StatusOr<std::pair<std::string, uint32_t>> kept = names.GetName("heartbeatns");
  ASSERT_TRUE(kept.ok()) << kept.status();
  EXPECT_EQ(kept->first, contents[1].ip());
}

}  // namespace
}  // namespace framework::nameservice
