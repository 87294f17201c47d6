// SPDX-License-Identifier: Apache-2.0
// The name container's watches on a real ZooKeeper: the list followed as nodes come and go, on
// the container's own thread and after a random pause, a refresh that never puts an older list
// back, and a listing without a watch.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "common/clock.h"
#include "common/random.h"
#include "common/testing/eventually.h"
#include "common/thread.h"
#include "framework/log/log_capture.h"
#include "framework/nameservice/name_container.h"
#include "framework/nameservice/name_container_test_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace framework::nameservice {
namespace {

using ::testing::UnorderedElementsAre;

TEST_F(ZkNameTest, WatchFollowsAddedAndDeletedNodes) {
  const std::string path = "/ns/watch/transfer";
  ASSERT_TRUE(client_->CreatePath(path).ok());
  ASSERT_TRUE(client_->Create(path + "/a", Payload("10.0.0.1", 9000)).ok());
  ASSERT_TRUE(client_->Create(path + "/b", Payload("10.0.0.2", 9000)).ok());
  ASSERT_TRUE(client_->Create(path + "/bad", "not a name node").ok());  // skipped
  NameContainer names;
  ASSERT_TRUE(names.FetchZkName(zk_->connect_string(), "transferns", path).ok());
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
                          path + " of ZooKeeper " + zk_->connect_string()}));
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
  ASSERT_TRUE(names.FetchZkName(zk_->connect_string(), "transferns", path).ok());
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
  ASSERT_TRUE(names->FetchZkName(zk_->connect_string(), "transferns", path).ok());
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
  ASSERT_TRUE(names.FetchZkName(zk_->connect_string(), "transferns", path).ok());
  EXPECT_THAT(Listed(names, "transferns"), UnorderedElementsAre("10.0.5.1:9000"));

  absl::Status refreshed = absl::UnknownError("not run");
  std::thread refresh([&] {
    in_refresh = true;
    refreshed = names.FetchZkListName(zk_->connect_string(), "transferns", path);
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
  ASSERT_TRUE(names.FetchZkListName(zk_->connect_string(), "transferns", path).ok());
  EXPECT_THAT(Listed(names, "transferns"), UnorderedElementsAre("10.0.5.3:9000", "10.0.5.2:9000"));
}

TEST_F(ZkNameTest, ListWithoutWatchLeavesTheListOnError) {
  const std::string path = "/ns/list/heartbeat";
  ASSERT_TRUE(client_->CreatePath(path).ok());
  ASSERT_TRUE(client_->Create(path + "/a", Payload("10.0.1.1", 7000)).ok());
  NameContainer names;
  ASSERT_TRUE(names.FetchZkListName(zk_->connect_string(), "heartbeatns", path).ok());
  EXPECT_THAT(Listed(names, "heartbeatns"), UnorderedElementsAre("10.0.1.1:7000"));
  EXPECT_FALSE(names.FetchZkListName(zk_->connect_string(), "heartbeatns", "/ns/none").ok());
  EXPECT_THAT(Listed(names, "heartbeatns"), UnorderedElementsAre("10.0.1.1:7000"));
  EXPECT_FALSE(names.FetchZkName(zk_->connect_string(), "heartbeatns", "/ns/none").ok());
}

}  // namespace
}  // namespace framework::nameservice
