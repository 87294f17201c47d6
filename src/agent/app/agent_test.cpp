// SPDX-License-Identifier: Apache-2.0
// The whole agent in this process against a real ZooKeeper and the stand-in upstream (in
// process, real gRPC on loopback): records arrive, a stop joins every thread the agent started,
// a second agent runs after the first, delivery begins once ZooKeeper is back, and a batch
// spooled while the agent runs is resent.
#include "agent/app/agent.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "agent/app/agent_test_support.h"
#include "common/random.h"
#include "common/testing/eventually.h"
#include "gtest/gtest.h"
#include "tools/upstream-sim/upstream_sim.h"

namespace agent::app {
namespace {

using ::common::testing::Eventually;

// Names of the threads of this process now.
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(absl::StrCat("/proc/self/task/", e->d_name, "/comm"));
      std::string name;
      std::getline(comm, name);
      out.insert(name);
    }
    closedir(d);
  }
  return out;
}

// Threads in `now` beyond those in `before`.
std::multiset<std::string> Added(const std::multiset<std::string>& now,
                                 const std::multiset<std::string>& before) {
  std::multiset<std::string> out;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                      std::inserter(out, out.begin()));
  return out;
}

// The last `max_lines` lines of the agent's log files under `log_dir` that contain one of
// `words`: what a failed timing check shows of the agent's side.
std::string LogLinesWith(const std::string& log_dir, const std::vector<std::string>& words,
                         size_t max_lines) {
  std::vector<std::string> lines;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir, ec)) {
    if (entry.path().extension() == ".log") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      for (const std::string& w : words) {
        if (absl::StrContains(line, w)) {
          lines.push_back(line.substr(0, 300));
          break;
        }
      }
    }
  }
  if (lines.size() > max_lines) lines.erase(lines.begin(), lines.end() - max_lines);
  return absl::StrJoin(lines, "\n");
}

// Threads of the gRPC library's own process-wide pools (timers, event engine, executors), which it
// starts once it has served calls and grows on demand up to their caps; they live until the
// library shuts down.
bool GrpcOwned(const std::string& name) {
  for (const char* prefix :
       {"grpc", "event_engine", "default-executo", "resolver-execut", "timer_manager"}) {
    if (absl::StartsWith(name, prefix)) return true;
  }
  return false;
}

// Two agents, one after the other, in one process: each delivers, answers on its port and stops;
// afterwards no thread the agent started is left, whichever of gRPC's own threads the stand-in
// server in this process added.
TEST_F(AgentTest, TwoAgentsOneAfterTheOtherLeaveNoThreadBehind) {
  UseConfig();
  std::multiset<std::string> before = ThreadNames();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int64_t received = LoadRecords();
    {
      Agent agent(Options());
      ASSERT_TRUE(agent.Start().ok());
      EXPECT_GT(agent.http_port(), 0);
      EXPECT_GT(ThreadNames().size(), before.size());
      EXPECT_TRUE(
          Eventually([&] { return LoadRecords() > received; }, Within(std::chrono::seconds(60))))
          << "no load record arrived";
      EXPECT_GT(agent.counters().BuiltInProcesNum.load(), 0);
      // The stand-in has the records before its answer reaches the agent.
      EXPECT_TRUE(Eventually([&] { return agent.counters().TransferSuccessNum.load() > 0; },
                             Within(std::chrono::seconds(30))));
      agent.Stop(agent.StopDeadline());
      EXPECT_EQ(agent.scheduler().threads(), 0);
    }
    std::multiset<std::string> added;
    Eventually(
        [&] {
          added = Added(ThreadNames(), before);
          return std::all_of(added.begin(), added.end(), GrpcOwned);
        },
        Within(std::chrono::seconds(60)));
    for (const std::string& name : added) EXPECT_TRUE(GrpcOwned(name)) << name;
    before = ThreadNames();
  }
  const std::string fatal = dir_.Join("log/fatal.log");
  std::ifstream in(fatal);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

// With every ZooKeeper server down at start the agent starts as usual and begins delivering
// within one name-service refresh (5 s here) of the server coming back.
TEST_F(AgentTest, DeliveryBeginsWithinOneRefreshOfZooKeeperReturning) {
  // One send every 3 s, by the timer alone (no batch fills up). Ten sends that all fail start
  // the send back-off (30 s of batches spooled unsent), and with batches of 100 records a host
  // with many CPUs fills two a second: ten before ZooKeeper is back. Ten sends take 30 s here.
  UseConfig([](std::string& text) {
    EXPECT_EQ(absl::StrReplaceAll({{R"("package":{"size":100,"frequency":1,)",
                                    R"("package":{"size":100000,"frequency":3,)"}},
                                  &text),
              1);
  });
  zk_->Stop();
  // No pauses between a send's attempts: a send that failed while no upstream was known would
  // otherwise hold the batch for up to 33 s of random pauses, whatever the name service does.
  common::FixedRandom no_pauses({});
  AgentOptions o = Options();
  o.random = &no_pauses;
  Agent agent(o);
  ASSERT_TRUE(agent.Start().ok());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(LoadRecords(), 0);
  // Back once it serves again (its own start-up time is not the agent's).
  ASSERT_TRUE(zk_->Restart().ok());
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return LoadRecords() > 0; }, Within(std::chrono::seconds(60))));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  // The refresh period, plus the upstream's reconnection and one send period (3 s).
  EXPECT_LT(seconds, 5 + 10) << "delivery began " << seconds
                             << " s after ZooKeeper came back; the stand-in's nodes now: "
                             << absl::StrJoin(sim_->RegisteredNodes(), " ")
                             << "; the agent's log on ZooKeeper and names:\n"
                             << LogLinesWith(dir_.Join("log"),
                                             {"[zookeeper]", "connect zk", "zk instance",
                                              "node name", "[name_container]", "[nameservice]"},
                                             40)
                             << "\nand on its last sends:\n"
                             << LogLinesWith(dir_.Join("log"), {"[grpc][Update]", "[sendData]"},
                                             20);
  agent.Stop(agent.StopDeadline());
}

// A batch the upstream refused while the agent runs is spooled and resent by the running agent
// as soon as its file may be read, although the resender had found the spool empty before (and
// looks at an empty spool only once a minute of its own accord).
TEST_F(AgentTest, ABatchSpooledWhileRunningIsResentOnceItsFileMayBeRead) {
  StartSim(upstream_sim::kUpdateMethod);
  UseConfig([](std::string& text) {
    absl::StrReplaceAll({{R"("splittime":60)", R"("splittime":1)"}}, &text);
  });
  const std::string spool = dir_.Join("spool");
  auto spooled = [&spool] {
    std::error_code ec;
    std::filesystem::directory_iterator it(spool, ec);
    return !ec && it != std::filesystem::directory_iterator();
  };
  common::FixedRandom no_pauses({});  // the three attempts of a send follow each other
  AgentOptions o = Options();
  o.random = &no_pauses;
  Agent agent(o);
  ASSERT_TRUE(agent.Start().ok());
  // Delivering, and past the resender's first look (1 s after the start), which found no file.
  ASSERT_TRUE(Eventually([&] { return LoadRecords() >= 2; }, Within(std::chrono::seconds(60))));
  ASSERT_FALSE(spooled());
  // The stand-in of an earlier test whose session outlived a ZooKeeper restart may still be
  // listed for a few seconds; a retry would go to it instead of this one.
  ASSERT_TRUE(Eventually(
      [&] {
        auto listed = agent.names().GetNameBatch("transferns");
        return listed.ok() && listed->size() == 1 &&
               absl::StrCat((*listed)[0].ip(), ":", (*listed)[0].port()) == sim_->address();
      },
      Within(std::chrono::seconds(30))));
  const int64_t calls = sim_->CallCount(upstream_sim::kUpdateMethod);
  sim_->FailNext(3);
  ASSERT_TRUE(Eventually([&] { return spooled(); }, Within(std::chrono::seconds(30))));
  EXPECT_GE(sim_->CallCount(upstream_sim::kUpdateMethod), calls + 3);
  const auto stored = std::chrono::steady_clock::now();
  // Delivered in full (the file is deleted then) within a few seconds of its split time.
  ASSERT_TRUE(Eventually([&] { return !spooled(); }, Within(std::chrono::seconds(40))));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stored).count();
  EXPECT_LT(seconds, 30) << "the spooled batch was resent " << seconds << " s after it was stored";
  agent.Stop(agent.StopDeadline());
}

}  // namespace
}  // namespace agent::app
