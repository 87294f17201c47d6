// SPDX-License-Identifier: Apache-2.0
// The whole agent's stop: what it spools of the kernel-log matches and of a collection pass that
// ends after the queue closed, and lookups of an unreachable ZooKeeper it does not wait for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "agent/app/agent.h"
#include "agent/app/agent_test_support.h"
#include "agent/config/config.h"
#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"
#include "gtest/gtest.h"

namespace agent::app {
namespace {

using ::common::testing::Eventually;

// Kernel-log matches noted since the collector last ran exist only in the agent's memory: the
// stop writes them to the spool as the collector would have stamped them.
TEST_F(AgentTest, StopSpoolsTheKernelLogMatchesNotCollectedYet) {
  // The kernel-log collector runs only after an hour: the matches are still noted at the stop.
  UseConfig([](std::string& text) {
    absl::StrReplaceAll({{R"("interval":1,"timeout":3,)", R"("interval":3600,"timeout":3,)"}},
                        &text);
  });
  ASSERT_EQ(config::Config()->transfer().Interval, 3600);
  Agent agent(Options());
  ASSERT_TRUE(agent.Start().ok());
  auto rules = std::make_shared<config::KlogConfs>();
  rules->push_back({1, "Out of memory", "", "oom", nullptr});
  rules->push_back({2, "segfault", "", "segv", nullptr});
  agent.collectors().klog_rules.Publish(rules);
  // What the follower notes when lines match.
  for (int i = 0; i < 3; ++i) agent.collectors().klog_alarm.appendData("Out of memory");
  agent.Stop(agent.StopDeadline());

  std::vector<std::string> kernel;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Join("spool"), ec)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (absl::StrContains(line, "sys.host.kernel.log")) kernel.push_back(line);
    }
  }
  // (No spool directory: nothing was spooled.)
  ASSERT_EQ(kernel.size(), 3u) << absl::StrJoin(kernel, "\n");
  for (const std::string& line : kernel) {
    EXPECT_TRUE(absl::StrContains(line, R"("Tags":"type=oom")")) << line;
    EXPECT_TRUE(absl::StrContains(line, R"("Value":1)")) << line;
    EXPECT_TRUE(absl::StrContains(line, R"("Endpoint":"127.0.0.1")")) << line;
    EXPECT_TRUE(absl::StrContains(line, R"("Frequency":3600)")) << line;
  }
}

// A collection pass still running when the stop closes the queue: its records are refused by the
// closed queue and must still reach the spool. The pass is held in the read of one file of the
// host tree (a FIFO that the test writes once the scheduler is stopping): the pass of a group that
// runs on a worker, and that of a quick group, which runs on the scheduler's timer and leaves
// what the queue refuses for a worker run that the stop drops.
TEST_F(AgentTest, RecordsOfAPassThatEndsAfterTheQueueClosedAreSpooled) {
  struct Case {
    const char* file;  // under the host tree
    const char* text;
    const char* record;  // the start of its spooled line
  };
  const Case cases[] = {
      {"sys/fs/file-nr", "4321\t0\t100000\n",
       R"({"Metric":"sys.host.open.file.used","Endpoint":"127.0.0.1","Value":4321,)"},
      {"loadavg", "1.5 4.5 7.5 1/100 12345\n",
       R"({"Metric":"sys.host.loadavg1min","Endpoint":"127.0.0.1","Value":1.5,)"},
  };
  UseConfig();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    common::testing::TempDir host;
    host.WriteFile("sys/fs/file-max", "100000\n");
    const std::string fifo = host.Join(c.file);
    std::filesystem::create_directories(std::filesystem::path(fifo).parent_path());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    AgentOptions o = Options();
    o.proc_root = host.path();
    Agent agent(o);
    ASSERT_TRUE(agent.Start().ok());
    // The first pass opens the FIFO: from then on it can be opened for writing without waiting,
    // and the pass waits in its read for the text.
    int fd = -1;
    Eventually(
        [&] {
          fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return fd >= 0;
        },
        Within(std::chrono::seconds(60)));
    std::thread stop([&agent] { agent.Stop(agent.StopDeadline()); });
    // The queue closes before the scheduler stops; the pass ends after both.
    const bool stopping = Eventually([&] { return agent.scheduler().stop_flag().raised(); },
                                     Within(std::chrono::seconds(60)));
    EXPECT_TRUE(agent.queue()->receiveQueue.closed());
    if (fd >= 0) {
      EXPECT_EQ(write(fd, c.text, strlen(c.text)), static_cast<ssize_t>(strlen(c.text)));
      close(fd);
    }
    stop.join();
    ASSERT_GE(fd, 0) << "no pass opened " << fifo;
    ASSERT_TRUE(stopping);
    int spooled = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Join("spool"), ec)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) spooled += absl::StartsWith(line, c.record);
    }
    EXPECT_EQ(spooled, 1) << "spooled lines of " << c.record;
  }
}

// With ZooKeeper unreachable every name lookup waits ten seconds for its connection; a stop does
// not wait them out (the name-service refresh is under way: each of its two names takes ten).
TEST_F(AgentTest, StopDoesNotWaitForLookupsOfAnUnreachableZooKeeper) {
  UseConfig();
  zk_->Stop();
  AgentOptions o = Options();
  o.ns_refresh = absl::Seconds(2);  // first run within 2 s of the start, then back to back
  Agent agent(o);
  ASSERT_TRUE(agent.Start().ok());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto begin = std::chrono::steady_clock::now();
  agent.Stop(agent.StopDeadline());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_LT(seconds, 5) << "the stop took " << seconds << " s";
}

}  // namespace
}  // namespace agent::app
