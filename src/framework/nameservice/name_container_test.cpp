// SPDX-License-Identifier: Apache-2.0
#include "framework/nameservice/name_container.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "common/clock.h"
#include "common/random.h"
#include "common/testing/eventually.h"
#include "common/thread.h"
#include "framework/log/log_capture.h"
#include "framework/zookeeper/zk.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/zk_server.h"

namespace framework::nameservice {
namespace {

using ::testing::UnorderedElementsAre;

std::string Payload(const std::string& ip, uint32_t port) {
  NameNodeContent c;
  c.set_ip(ip);
  c.set_port(port);
  return c.SerializeAsString();
}

// Servers 10.0.0.1:9000, 10.0.0.2:9000 ... (n of them).
std::vector<NameNodeContent> Servers(int n) {
  std::vector<NameNodeContent> out(n);
  for (int i = 0; i < n; ++i) {
    out[i].set_ip(absl::StrCat("10.0.0.", i + 1));
    out[i].set_port(9000);
  }
  return out;
}

// Addresses currently listed under `short_name`, or the lookup's error text.
std::vector<std::string> Listed(NameContainer& names, const std::string& short_name) {
  absl::StatusOr<std::vector<NameNodeContent>> batch = names.GetNameBatch(short_name);
  if (!batch.ok()) return {std::string(batch.status().message())};
  std::vector<std::string> out;
  for (const auto& c : *batch) out.push_back(absl::StrCat(c.ip(), ":", c.port()));
  return out;
}

// Polls until the listed addresses equal `want` (bounded); the watch works asynchronously.
bool WaitListed(NameContainer& names, const std::string& short_name,
                std::vector<std::string> want) {
  std::sort(want.begin(), want.end());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<std::string> got = Listed(names, short_name);
    std::sort(got.begin(), got.end());
    if (got == want) return true;
    absl::SleepFor(absl::Milliseconds(50));
  }
  return false;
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

TEST(ZkWrapperTest, ServerListAndInvalidPath) {
  EXPECT_EQ(zookeeper::ServerList("zk1,zk2:2182"),
            (std::vector<std::string>{"zk1:2181", "zk2:2182"}));
  EXPECT_EQ(zookeeper::ServerList("[::1]"), (std::vector<std::string>{"[::1]:2181"}));
  NameContainer names({nullptr, {}, absl::Milliseconds(20)});
  absl::StatusOr<std::shared_ptr<zookeeper::ZkConn>> none = names.zk().Get("127.0.0.1:1");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), "connect zk server[\"[127.0.0.1:1]\"] timeout 10s");
  EXPECT_EQ(names.zk().Get("").status().message(), "connection string is empty");
  // A name that does not resolve is named as the cause.
  absl::StatusOr<std::shared_ptr<zookeeper::ZkConn>> unknown =
      names.zk().Get("no-such-host.invalid:2181");
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(std::string(unknown.status().message()),
              ::testing::StartsWith("connect zk server[\"[no-such-host.invalid:2181]\"] "
                                    "failed:host no-such-host.invalid does not resolve ("));
  // Among names that do: the list opens, and its time-out names the one that does not.
  unknown = names.zk().Get("127.0.0.1:1,no-such-host.invalid:2181");
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(
      std::string(unknown.status().message()),
      ::testing::StartsWith("connect zk server[\"[127.0.0.1:1 no-such-host.invalid:2181]\"] "
                            "timeout 10s: host no-such-host.invalid does not resolve ("));
  EXPECT_THAT(std::string(unknown.status().message()),
              ::testing::Not(::testing::HasSubstr("127.0.0.1 does")));
  EXPECT_EQ(zookeeper::WhyNotOpened({"127.0.0.1:2181", "[::1]:2181"}, EINVAL), strerror(EINVAL));
  // Once closed, nothing more is opened.
  names.zk().Close();
  EXPECT_EQ(names.zk().Get("127.0.0.1:1").status().message(), "zookeeper connections closed");
}

// The client's own lines: one, then none for 10 s, then one that tells how many were held back.
TEST(ZkWrapperTest, ClientLinesAreRateLimited) {
  using std::chrono::seconds;
  zookeeper::LineLimiter limiter(seconds(10));
  const std::chrono::steady_clock::time_point t0;
  int64_t left_out = -1;
  EXPECT_TRUE(limiter.Admit(t0 + seconds(100), &left_out));
  EXPECT_EQ(left_out, 0);
  for (int i = 1; i < 10; ++i) EXPECT_FALSE(limiter.Admit(t0 + seconds(100 + i), &left_out));
  EXPECT_TRUE(limiter.Admit(t0 + seconds(110), &left_out));
  EXPECT_EQ(left_out, 9);
  EXPECT_FALSE(limiter.Admit(t0 + seconds(119), &left_out));
  EXPECT_EQ(zookeeper::ClientLogText("ZOO_ERROR@check_events: refused\n", 0),
            "ZOO_ERROR@check_events: refused");
  EXPECT_EQ(zookeeper::ClientLogText("ZOO_ERROR@check_events: refused\r\n", 9),
            "ZOO_ERROR@check_events: refused (9 lines of the client left out before it)");
}

// A stand-in for an ensemble member without quorum on `port`: it takes every connection, answers
// "srvr" as such a server does and closes; it counts the connections.
class NotServing {
 public:
  explicit NotServing(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd_, 64) == 0;
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted_;
        char buf[64];
        pollfd p = {c, POLLIN, 0};
        if (poll(&p, 1, 200) > 0 && recv(c, buf, sizeof(buf), 0) == 4 &&
            std::string(buf, 4) == "srvr") {
          static const char kReply[] =
              "This ZooKeeper instance is not currently serving requests\n";
          send(c, kReply, sizeof(kReply) - 1, MSG_NOSIGNAL);
        }
        close(c);
      }
    });
  }
  ~NotServing() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  bool ok() const { return ok_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// While no server of the ensemble serves, the client is held back: a few looks a second at
// most instead of an attempt every 50 ms; once the server serves again the connection is back
// within moments, with its session, and the watch armed before the outage follows the list
// again.
TEST(ZkBackoffTest, NoServerServingHoldsAttemptsBackAndTheSessionComesBack) {
  auto server = test_support::ZkServer::Start();
  ASSERT_TRUE(server.ok()) << server.status();
  const std::string path = "/ns/backoff/transfer";
  {
    auto client = test_support::ZkTestClient::Connect((*server)->connect_string());
    ASSERT_TRUE(client.ok()) << client.status();
    ASSERT_TRUE((*client)->CreatePath(path).ok());
    ASSERT_TRUE((*client)->Create(path + "/a", Payload("10.0.0.1", 9000)).ok());
  }
  NameContainer names;
  ASSERT_TRUE(names.FetchZkName((*server)->connect_string(), "transferns", path).ok());
  auto conn = names.zk().Get((*server)->connect_string());
  ASSERT_TRUE(conn.ok()) << conn.status();
  const std::pair<int64_t, std::string> session = (*conn)->Session();
  (*server)->Stop();
  {
    NotServing stand_in((*server)->port());
    ASSERT_TRUE(stand_in.ok());
    // What is measured is a rate: the attempts the stand-in sees in ten seconds. Left alone the
    // client tries again every 50 ms (about 200 here).
    absl::SleepFor(absl::Seconds(10));
    EXPECT_LT(stand_in.accepted(), 40);
    EXPECT_TRUE((*conn)->parked());
  }
  const absl::Duration back = common::SystemClock().Monotonic();
  ASSERT_TRUE((*server)->Restart().ok());
  EXPECT_TRUE(
      common::testing::Eventually([&] { return !(*conn)->parked(); }, std::chrono::seconds(15)));
  EXPECT_TRUE(common::testing::Eventually([&] { return (*conn)->GetNode(path).ok(); },
                                          std::chrono::seconds(15)));
  EXPECT_LT(common::SystemClock().Monotonic() - back, absl::Seconds(15));
  EXPECT_EQ((*conn)->Session(), session);
  // No refresh runs: only the watch, armed again after the outage, brings the new server in.
  auto client = test_support::ZkTestClient::Connect((*server)->connect_string());
  ASSERT_TRUE(client.ok()) << client.status();
  ASSERT_TRUE((*client)->Create(path + "/b", Payload("10.0.0.2", 9000)).ok());
  EXPECT_TRUE(WaitListed(names, "transferns", {"10.0.0.1:9000", "10.0.0.2:9000"}));
}

class ZkNameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = test_support::ZkServer::Start();
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = server->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    auto client = test_support::ZkTestClient::Connect(server_->connect_string());
    ASSERT_TRUE(client.ok()) << client.status();
    client_ = std::move(*client);
  }

  static test_support::ZkServer* server_;
  std::unique_ptr<test_support::ZkTestClient> client_;
  NameContainer names_;  // its ZooKeeper connections, for the tests of the wrapper
};
test_support::ZkServer* ZkNameTest::server_ = nullptr;

TEST_F(ZkNameTest, GetNodeNeedsAPath) {
  auto conn = names_.zk().Get(server_->connect_string());
  ASSERT_TRUE(conn.ok()) << conn.status();
  EXPECT_EQ((*conn)->GetNode("").status().message(), "Invalid Path");
  EXPECT_EQ((*conn)->ListChildren("").status().message(), "Invalid Path");
  ASSERT_TRUE(client_->CreatePath("/ns/data").ok());
  ASSERT_TRUE(client_->Set("/ns/data", "payload").ok());
  EXPECT_EQ(*(*conn)->GetNode("/ns/data"), "payload");
  EXPECT_FALSE((*conn)->GetNode("/ns/missing").ok());
  // The same connection string gives the same pooled connection.
  EXPECT_EQ(names_.zk().Get(server_->connect_string())->get(), conn->get());
}

// A pooled connection whose session ended is replaced the next time it is used.
TEST_F(ZkNameTest, ExpiredSessionIsReplacedOnUse) {
  ASSERT_TRUE(client_->CreatePath("/ns/expire").ok());
  ASSERT_TRUE(client_->Set("/ns/expire", "v1").ok());
  auto conn = names_.zk().Get(server_->connect_string());
  ASSERT_TRUE(conn.ok());
  auto [id, password] = (*conn)->Session();
  ASSERT_TRUE(
      test_support::ZkTestClient::ExpireSession(server_->connect_string(), id, password).ok());
  absl::Duration deadline = common::SystemClock().Monotonic() + absl::Seconds(15);
  while (!(*conn)->Disconnected() && common::SystemClock().Monotonic() < deadline) {
    (void)(*conn)->GetNode("/ns/expire");  // contact makes the client learn of the expiry
    absl::SleepFor(absl::Milliseconds(50));
  }
  ASSERT_TRUE((*conn)->Disconnected());
  EXPECT_EQ(*(*conn)->GetNode("/ns/expire"), "v1");  // served by a fresh connection
  auto fresh = names_.zk().Get(server_->connect_string());
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh->get(), conn->get());
  EXPECT_FALSE((*fresh)->Disconnected());
}

// A stop cancels connecting: an attempt at an unreachable server gives up within about one event
// wait (instead of its ten), later ones at once; a connection already made keeps serving.
TEST_F(ZkNameTest, CancelledConnectsEndWithinAWaitAndLiveConnectionsServe) {
  ASSERT_TRUE(client_->CreatePath("/ns/cancel").ok());
  ASSERT_TRUE(client_->Set("/ns/cancel", "kept").ok());
  auto live = names_.zk().Get(server_->connect_string());
  ASSERT_TRUE(live.ok()) << live.status();
  absl::Status unreachable;
  std::atomic<bool> done{false};
  const absl::Duration begin = common::SystemClock().Monotonic();
  std::thread attempt([&] {
    unreachable = names_.zk().Get("127.0.0.1:1").status();
    done.store(true);
  });
  absl::SleepFor(absl::Milliseconds(300));  // the attempt is under way (it lasts 10 s)
  EXPECT_FALSE(done.load());
  names_.CancelConnects();
  attempt.join();
  EXPECT_LT(common::SystemClock().Monotonic() - begin, absl::Seconds(5));
  EXPECT_TRUE(absl::IsCancelled(unreachable)) << unreachable;
  EXPECT_TRUE(absl::IsCancelled(names_.zk().Get("127.0.0.2:1").status()));
  EXPECT_EQ(*(*live)->GetNode("/ns/cancel"), "kept");
  EXPECT_EQ(names_.zk().Get(server_->connect_string())->get(), live->get());
}

TEST_F(ZkNameTest, WatchFollowsAddedAndDeletedNodes) {
  const std::string path = "/ns/watch/transfer";
  ASSERT_TRUE(client_->CreatePath(path).ok());
  ASSERT_TRUE(client_->Create(path + "/a", Payload("10.0.0.1", 9000)).ok());
  ASSERT_TRUE(client_->Create(path + "/b", Payload("10.0.0.2", 9000)).ok());
  ASSERT_TRUE(client_->Create(path + "/bad", "not a name node").ok());  // skipped
  NameContainer names;
  ASSERT_TRUE(names.FetchZkName(server_->connect_string(), "transferns", path).ok());
  EXPECT_THAT(Listed(names, "transferns"), UnorderedElementsAre("10.0.0.1:9000", "10.0.0.2:9000"));

  // No refresh runs here: only the watch can bring the changes in.
  ASSERT_TRUE(client_->Create(path + "/c", Payload("10.0.0.3", 9001)).ok());
  EXPECT_TRUE(WaitListed(names, "transferns", {"10.0.0.1:9000", "10.0.0.2:9000", "10.0.0.3:9001"}));
  ASSERT_TRUE(client_->Delete(path + "/a").ok());
  EXPECT_TRUE(WaitListed(names, "transferns", {"10.0.0.2:9000", "10.0.0.3:9001"}));
  for (const char* child : {"/b", "/c", "/bad"}) ASSERT_TRUE(client_->Delete(path + child).ok());
  EXPECT_TRUE(WaitListed(names, "transferns",
                         {"shortname length to zk node empty: transferns: no server is registered "
                          "under " +
                          path + " of ZooKeeper " + server_->connect_string()}));
  // Servers coming back are seen again: the watch kept re-arming itself.
  ASSERT_TRUE(client_->Create(path + "/d", Payload("10.0.0.4", 9000)).ok());
  EXPECT_TRUE(WaitListed(names, "transferns", {"10.0.0.4:9000"}));
}

// Watch events run on the container's own thread, started with it: the fetches of events come
// from a thread that was there before them, always the same one, and a process that can start no
// more threads still follows the list.
TEST_F(ZkNameTest, WatchEventsRunOnAThreadTheContainerAlreadyHas) {
  const std::string path = "/ns/nothread/transfer";
  ASSERT_TRUE(client_->CreatePath(path).ok());
  ASSERT_TRUE(client_->Create(path + "/a", Payload("10.0.0.1", 9000)).ok());
  framework::log::LogCapture log;  // opened before: a logger's own start is not counted
  ASSERT_TRUE(log.ok());
  std::mutex mu;
  std::vector<pid_t> fetched_on;
  NameContainer names(NameContainer::Options{.before_store = [&](const std::string&) {
    std::lock_guard<std::mutex> lock(mu);
    fetched_on.push_back(static_cast<pid_t>(::gettid()));
  }});
  ASSERT_TRUE(names.FetchZkName(server_->connect_string(), "transferns", path).ok());
  std::set<pid_t> threads_before;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    threads_before.insert(std::stoi(e.path().filename().string()));
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    fetched_on.clear();
  }
  std::atomic<int> refused{0};
  common::SetThreadStartRefusal([&refused](const std::string&) {
    refused.fetch_add(1);
    return true;
  });
  ASSERT_TRUE(client_->Create(path + "/b", Payload("10.0.0.2", 9000)).ok());
  const bool second = WaitListed(names, "transferns", {"10.0.0.1:9000", "10.0.0.2:9000"});
  ASSERT_TRUE(client_->Create(path + "/c", Payload("10.0.0.3", 9000)).ok());
  const bool third =
      WaitListed(names, "transferns", {"10.0.0.1:9000", "10.0.0.2:9000", "10.0.0.3:9000"});
  common::SetThreadStartRefusal(nullptr);
  EXPECT_TRUE(second);
  EXPECT_TRUE(third);
  EXPECT_EQ(refused.load(), 0);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_GE(fetched_on.size(), 2u);
  for (pid_t tid : fetched_on) EXPECT_EQ(tid, fetched_on[0]);
  EXPECT_EQ(threads_before.count(fetched_on[0]), 1u);
}

// With a spread, a fired watch reads ZooKeeper only after its random pause (drawn below the
// spread, in milliseconds): until then the old list stays; the pause is cut when the container
// ends.
TEST_F(ZkNameTest, FiredWatchWaitsItsRandomPauseBeforeReading) {
  const std::string path = "/ns/spread/transfer";
  ASSERT_TRUE(client_->CreatePath(path).ok());
  ASSERT_TRUE(client_->Create(path + "/a", Payload("10.0.0.1", 9000)).ok());
  common::ManualClock clock;
  common::FixedRandom random({2500, 4000});
  auto names = std::make_unique<NameContainer>(
      NameContainer::Options{.random = &random, .watch_spread = absl::Seconds(5), .clock = &clock});
  ASSERT_TRUE(names->FetchZkName(server_->connect_string(), "transferns", path).ok());
  ASSERT_TRUE(client_->Create(path + "/b", Payload("10.0.0.2", 9000)).ok());
  // The watch fired and its fetch sleeps on the clock.
  ASSERT_TRUE(common::testing::Eventually([&] { return clock.sleepers() == 1; }));
  EXPECT_THAT(random.ranges(), ::testing::ElementsAre(5000));
  clock.Advance(absl::Milliseconds(2499));
  EXPECT_THAT(Listed(*names, "transferns"), UnorderedElementsAre("10.0.0.1:9000"));
  clock.Advance(absl::Milliseconds(1));
  EXPECT_TRUE(WaitListed(*names, "transferns", {"10.0.0.1:9000", "10.0.0.2:9000"}));
  // The next change: its fetch waits 4 s; ending the container cuts the pause.
  ASSERT_TRUE(client_->Delete(path + "/a").ok());
  ASSERT_TRUE(common::testing::Eventually([&] { return clock.sleepers() == 1; }));
  names.reset();
  EXPECT_EQ(clock.sleepers(), 0);
}

// A refresh that listed the children before a watch stored a newer listing does not put its
// older list back; a listing of the same children version still brings new node data.
TEST_F(ZkNameTest, OlderListingNeverOverwritesNewer) {
  const std::string path = "/ns/order/transfer";
  ASSERT_TRUE(client_->CreatePath(path).ok());
  ASSERT_TRUE(client_->Create(path + "/a", Payload("10.0.5.1", 9000)).ok());
  // The refresh stops between its reads and its store until released; the watch does not.
  static thread_local bool in_refresh = false;
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool released = false;
  NameContainer::Options options;
  options.before_store = [&](const std::string&) {
    if (!in_refresh) return;
    std::unique_lock<std::mutex> lock(mu);
    held = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
  };
  NameContainer names(options);
  ASSERT_TRUE(names.FetchZkName(server_->connect_string(), "transferns", path).ok());
  EXPECT_THAT(Listed(names, "transferns"), UnorderedElementsAre("10.0.5.1:9000"));

  absl::Status refreshed = absl::UnknownError("not run");
  std::thread refresh([&] {
    in_refresh = true;
    refreshed = names.FetchZkListName(server_->connect_string(), "transferns", path);
  });
  bool was_held = false;
  {
    std::unique_lock<std::mutex> lock(mu);
    was_held = cv.wait_for(lock, std::chrono::seconds(15), [&] { return held; });
  }
  // No fatal assertion until the refresh thread is joined.
  absl::Status created = absl::UnknownError("not run");
  bool watch_stored = false;
  if (was_held) {
    created = client_->Create(path + "/b", Payload("10.0.5.2", 9000)).status();
    watch_stored =
        created.ok() && WaitListed(names, "transferns", {"10.0.5.1:9000", "10.0.5.2:9000"});
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  refresh.join();
  ASSERT_TRUE(was_held) << "the refresh never reached its store";
  ASSERT_TRUE(created.ok()) << created;
  EXPECT_TRUE(refreshed.ok()) << refreshed;
  EXPECT_TRUE(watch_stored);
  EXPECT_THAT(Listed(names, "transferns"), UnorderedElementsAre("10.0.5.1:9000", "10.0.5.2:9000"));

  ASSERT_TRUE(client_->Set(path + "/a", Payload("10.0.5.3", 9000)).ok());
  ASSERT_TRUE(names.FetchZkListName(server_->connect_string(), "transferns", path).ok());
  EXPECT_THAT(Listed(names, "transferns"), UnorderedElementsAre("10.0.5.3:9000", "10.0.5.2:9000"));
}

TEST_F(ZkNameTest, ListWithoutWatchLeavesTheListOnError) {
  const std::string path = "/ns/list/heartbeat";
  ASSERT_TRUE(client_->CreatePath(path).ok());
  ASSERT_TRUE(client_->Create(path + "/a", Payload("10.0.1.1", 7000)).ok());
  NameContainer names;
  ASSERT_TRUE(names.FetchZkListName(server_->connect_string(), "heartbeatns", path).ok());
  EXPECT_THAT(Listed(names, "heartbeatns"), UnorderedElementsAre("10.0.1.1:7000"));
  EXPECT_FALSE(names.FetchZkListName(server_->connect_string(), "heartbeatns", "/ns/none").ok());
  EXPECT_THAT(Listed(names, "heartbeatns"), UnorderedElementsAre("10.0.1.1:7000"));
  EXPECT_FALSE(names.FetchZkName(server_->connect_string(), "heartbeatns", "/ns/none").ok());
}

// The server is away for longer than the session time-out, so the session ends: every watched
// short name (the agent's three) has to be watched again on the new connection. No refresh runs
// here. Two expiries in a row: the connection made after the first one goes through the second
// the same way.
TEST(ZkExpiryTest, EveryShortNameFollowsAfterSessionExpiry) {
  auto server = test_support::ZkServer::Start();
  ASSERT_TRUE(server.ok()) << server.status();
  const std::string hosts = (*server)->connect_string();
  struct Service {
    std::string short_name;
    std::string path;
    std::string ip_prefix;  // node n<i> is server <ip_prefix><i + 1>:9000
  };
  const std::vector<Service> services = {{"transferns", "/ns/expiry/transfer", "10.0.3."},
                                         {"heartbeatns", "/ns/expiry/heartbeat", "10.0.4."},
                                         {"transfergray", "/ns/expiry/gray", "10.0.5."}};
  auto address = [](const Service& s, int i) { return absl::StrCat(s.ip_prefix, i + 1, ":9000"); };
  auto node = [](const Service& s, int i) { return absl::StrCat(s.path, "/n", i); };
  {
    auto client = test_support::ZkTestClient::Connect(hosts);
    ASSERT_TRUE(client.ok()) << client.status();
    for (const Service& s : services) {
      ASSERT_TRUE((*client)->CreatePath(s.path).ok());
      ASSERT_TRUE((*client)->Create(node(s, 0), Payload(s.ip_prefix + "1", 9000)).ok());
    }
  }  // closed, so that only the agent's session has to expire
  NameContainer names;
  for (const Service& s : services) {
    ASSERT_TRUE(names.FetchZkName(hosts, s.short_name, s.path).ok());
    EXPECT_THAT(Listed(names, s.short_name), UnorderedElementsAre(address(s, 0)));
  }

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(absl::StrCat("expiry ", round));
    auto before = names.zk().Get(hosts);
    ASSERT_TRUE(before.ok()) << before.status();
    absl::Status restarted = (*server)->RestartExpiringSessions();
    ASSERT_TRUE(restarted.ok()) << restarted;
    // The agent's connection reaches the server again and learns that its session expired.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!(*before)->Disconnected() && std::chrono::steady_clock::now() < deadline) {
      absl::SleepFor(absl::Milliseconds(50));
    }
    ASSERT_TRUE((*before)->Disconnected()) << "the session did not expire";

    // A server joins each service, then the older one leaves.
    auto client = test_support::ZkTestClient::Connect(hosts);
    ASSERT_TRUE(client.ok()) << client.status();
    for (const Service& s : services) {
      ASSERT_TRUE((*client)
                      ->Create(node(s, round), Payload(absl::StrCat(s.ip_prefix, round + 1), 9000))
                      .ok());
    }
    for (const Service& s : services) {
      EXPECT_TRUE(WaitListed(names, s.short_name, {address(s, round - 1), address(s, round)}))
          << s.short_name;
    }
    for (const Service& s : services) ASSERT_TRUE((*client)->Delete(node(s, round - 1)).ok());
    for (const Service& s : services) {
      EXPECT_TRUE(WaitListed(names, s.short_name, {address(s, round)})) << s.short_name;
    }

    auto after = names.zk().Get(hosts);
    ASSERT_TRUE(after.ok()) << after.status();
    EXPECT_NE(after->get(), before->get());
    EXPECT_FALSE((*after)->Disconnected());
  }
}

TEST(ZkEnsembleTest, LookupsSurviveOneServerDown) {
  auto ensemble = test_support::ZkEnsemble::Start(3);
  ASSERT_TRUE(ensemble.ok()) << ensemble.status();
  const std::string hosts = (*ensemble)->connect_string();
  auto client = test_support::ZkTestClient::Connect(hosts);
  ASSERT_TRUE(client.ok()) << client.status();
  const std::string path = "/ns/ensemble/transfer";
  ASSERT_TRUE((*client)->CreatePath(path).ok());
  ASSERT_TRUE((*client)->Create(path + "/a", Payload("10.0.2.1", 9000)).ok());
  NameContainer names;
  ASSERT_TRUE(names.FetchZkName(hosts, "transferns", path).ok());
  EXPECT_THAT(Listed(names, "transferns"), UnorderedElementsAre("10.0.2.1:9000"));

  (*ensemble)->StopServer(0);
  // A new Transfer node registers while one server is down: the watch still delivers it, and a
  // fresh listing through the same connection string works.
  // The test client may have been on the stopped server (or the stopped server may have led):
  // its write is retried until the other two serve it, as any ZooKeeper client has to.
  absl::Status created = absl::UnavailableError("not tried");
  for (int attempt = 0; attempt < 100 && !created.ok(); ++attempt) {
    if (attempt > 0) absl::SleepFor(absl::Milliseconds(100));
    created = (*client)->Create(path + "/b", Payload("10.0.2.2", 9000)).status();
    if (absl::IsAlreadyExists(created)) created = absl::OkStatus();  // the lost reply did land
  }
  ASSERT_TRUE(created.ok()) << created;
  EXPECT_TRUE(WaitListed(names, "transferns", {"10.0.2.1:9000", "10.0.2.2:9000"}));
  NameContainer fresh;
  ASSERT_TRUE(fresh.FetchZkListName(hosts, "transferns", path).ok());
  EXPECT_THAT(Listed(fresh, "transferns"), UnorderedElementsAre("10.0.2.1:9000", "10.0.2.2:9000"));
  EXPECT_TRUE(fresh.GetName("transferns").ok());
}

}  // namespace
}  // namespace framework::nameservice
