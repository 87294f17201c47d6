// SPDX-License-Identifier: Apache-2.0
// The name container's ZooKeeper connections: server lists and connection errors, the client's
// own lines, the pooled connection and its path checks, a session that ended, and connects cut
// short by a stop.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "common/clock.h"
#include "framework/nameservice/name_container.h"
#include "framework/nameservice/name_container_test_support.h"
#include "framework/zookeeper/zk.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/zk_server.h"

namespace framework::nameservice {
namespace {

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

TEST_F(ZkNameTest, GetNodeNeedsAPath) {
  auto conn = names_.zk().Get(zk_->connect_string());
  ASSERT_TRUE(conn.ok()) << conn.status();
  EXPECT_EQ((*conn)->GetNode("").status().message(), "Invalid Path");
  EXPECT_EQ((*conn)->ListChildren("").status().message(), "Invalid Path");
  ASSERT_TRUE(client_->CreatePath("/ns/data").ok());
  ASSERT_TRUE(client_->Set("/ns/data", "payload").ok());
  EXPECT_EQ(*(*conn)->GetNode("/ns/data"), "payload");
  EXPECT_FALSE((*conn)->GetNode("/ns/missing").ok());
  // The same connection string gives the same pooled connection.
  EXPECT_EQ(names_.zk().Get(zk_->connect_string())->get(), conn->get());
}

// A pooled connection whose session ended is replaced the next time it is used.
TEST_F(ZkNameTest, ExpiredSessionIsReplacedOnUse) {
  ASSERT_TRUE(client_->CreatePath("/ns/expire").ok());
  ASSERT_TRUE(client_->Set("/ns/expire", "v1").ok());
  auto conn = names_.zk().Get(zk_->connect_string());
  ASSERT_TRUE(conn.ok());
  auto [id, password] = (*conn)->Session();
  ASSERT_TRUE(test_support::ZkTestClient::ExpireSession(zk_->connect_string(), id, password).ok());
  absl::Duration deadline = common::SystemClock().Monotonic() + absl::Seconds(15);
  while (!(*conn)->Disconnected() && common::SystemClock().Monotonic() < deadline) {
    (void)(*conn)->GetNode("/ns/expire");  // contact makes the client learn of the expiry
    absl::SleepFor(absl::Milliseconds(50));
  }
  ASSERT_TRUE((*conn)->Disconnected());
  EXPECT_EQ(*(*conn)->GetNode("/ns/expire"), "v1");  // served by a fresh connection
  auto fresh = names_.zk().Get(zk_->connect_string());
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh->get(), conn->get());
  EXPECT_FALSE((*fresh)->Disconnected());
}

// A stop cancels connecting: an attempt at an unreachable server gives up within about one event
// wait (instead of its ten), later ones at once; a connection already made keeps serving.
TEST_F(ZkNameTest, CancelledConnectsEndWithinAWaitAndLiveConnectionsServe) {
  ASSERT_TRUE(client_->CreatePath("/ns/cancel").ok());
  ASSERT_TRUE(client_->Set("/ns/cancel", "kept").ok());
  auto live = names_.zk().Get(zk_->connect_string());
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
  EXPECT_EQ(names_.zk().Get(zk_->connect_string())->get(), live->get());
}

}  // namespace
}  // namespace framework::nameservice
