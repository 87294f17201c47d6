// SPDX-License-Identifier: Apache-2.0
// The whole agent in this process against a real ZooKeeper and the stand-in upstream (in
// process, real gRPC on loopback): records arrive, a stop joins every thread the agent started,
// a second agent runs after the first, and the fatal errors of start-up and of a running agent
// reach their owner instead of ending the process.
#include "agent/app/agent.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "agent/config/config.h"
#include "common/random.h"
#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/upstream.h"
#include "tests/support/zk_server.h"
#include "tools/upstream-sim/upstream_sim.h"

namespace agent::app {
namespace {

using ::common::testing::Eventually;
using ::testing::HasSubstr;
using ::testing::Not;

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

// Waits in real time for at most `limit`, looking every 20 ms (the agent's own threads are what
// these tests time).
common::testing::Poll Within(std::chrono::seconds limit) {
  return {.limit = limit, .every = std::chrono::milliseconds(20)};
}

class AgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = test_support::ZkServer::Start();
    ASSERT_TRUE(server.ok()) << server.status();
    zk_ = server->release();
  }
  static void TearDownTestSuite() {
    delete zk_;
    zk_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(zk_, nullptr);
    if (!zk_->running()) {
      ASSERT_TRUE(zk_->Restart().ok());
    }
    framework::log::Options log{dir_.Join("log"), "agent", ".log", 10, "INFO", nullptr};
    ASSERT_TRUE(framework::log::OpenLogger(log).ok());
    StartSim();
  }
  void TearDown() override {
    sim_.reset();
    framework::log::Shutdown();
    config::Publish(std::make_shared<config::GlobalConfig>());
  }

  // The stand-in upstream, registered at the test's ZooKeeper (in place of the one running);
  // calls of `fail_method`, when given, count against its FailNext.
  void StartSim(const std::string& fail_method = "") {
    sim_.reset();
    upstream_sim::Options options;
    options.zk = zk_->connect_string();
    options.transfer_path = "/ns/transfer";
    options.hbs_path = "/ns/heartbeat";
    options.klog_file = dir_.WriteFile("klog.json", "[]");
    options.fail_method = fail_method;
    sim_ = test_support::StartUpstream(options);
    ASSERT_NE(sim_, nullptr);
  }

  // A configuration with every file under the test's directory, every interval 1 s, and the
  // name service at the test's ZooKeeper; `edit` changes its JSON text before it is parsed.
  void UseConfig(const std::function<void(std::string&)>& edit = nullptr) {
    absl::StatusOr<int> port = test_support::PickFreePort();
    ASSERT_TRUE(port.ok());
    std::string text = absl::StrCat(
        R"({"ip":"127.0.0.1","zk":")", zk_->connect_string(), R"(",)",
        R"("heartbeat":{"ns":"/ns/heartbeat","timeout":3,"alive_interval":1},)",
        R"("transfer":{"ns":"/ns/transfer","enabled":true,"interval":1,"timeout":3,)",
        R"("token":"0123456789"},)",
        R"("interval":{"cpu":1,"net":1,"mem":1,"load":1,"diskio":1,"agent":1},)",
        R"("log":{"logdir":")", dir_.Join("log"),
        R"(","logprefix":"agent","logsuffix":".log","logsize":10,"logtotalsize":100,)",
        R"("loglevel":"INFO","logretention":86400},)", R"("http":{"enabled":true,"listen_port":)",
        *port, "},", R"("package":{"size":100,"frequency":1,"queuelen":1000},)",
        R"("resend":{"enabled":true,"splittime":60,"retentiontime":3600,"datadir":")",
        dir_.Join("spool"), R"(","datadirgray":")", dir_.Join("gray"), R"("}})");
    if (edit) edit(text);
    absl::StatusOr<config::GlobalConfig> cfg = config::ParseConfig(text);
    ASSERT_TRUE(cfg.ok()) << cfg.status();
    config::Publish(std::make_shared<config::GlobalConfig>(*cfg));
  }

  AgentOptions Options() {
    AgentOptions o;
    o.cpu_group = false;  // the test process stays where it is
    o.messages_path = dir_.Join("messages");
    o.kmsg_path = dir_.Join("kmsg");  // never the host's own
    o.ns_refresh = absl::Seconds(5);
    return o;
  }

  int64_t LoadRecords() {
    int64_t n = 0;
    for (const auto& req : sim_->TransferRequests()) {
      for (const auto& m : req.metricvalues()) n += m.metric() == "sys.host.loadavg1min";
    }
    return n;
  }

  static test_support::ZkServer* zk_;
  common::testing::TempDir dir_;
  std::unique_ptr<upstream_sim::UpstreamSim> sim_;
};

test_support::ZkServer* AgentTest::zk_ = nullptr;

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
// afterwards no thread the agent started is left, whichever of gRPC's own threads the calls added.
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

// An address that cannot be resolved ends start-up with the error (the entry point then ends
// with status 1): ten dials per server with their lines, then the summary line.
TEST_F(AgentTest, AnUnresolvableAddressIsAFatalStartError) {
  std::vector<std::string> refused;
  std::vector<int> fds;
  for (int i = 0; i < 2; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);  // never listening
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    refused.push_back(absl::StrCat("127.0.0.1:", ntohs(a.sin_port)));
    fds.push_back(fd);
  }
  UseConfig([&](std::string& text) {
    absl::StrReplaceAll({{R"("ip":"127.0.0.1")", R"("ip":"")"},
                         {zk_->connect_string(), absl::StrJoin(refused, ",")}},
                        &text);
  });
  AgentOptions options = Options();
  options.sshd_config = dir_.WriteFile("sshd_config", "Port 22\n");
  options.resolve_pause = absl::Milliseconds(10);
  testing::internal::CaptureStderr();
  absl::Status st;
  {
    Agent agent(options);
    st = agent.Start();
    agent.Stop(agent.StopDeadline());
  }
  const std::string err = testing::internal::GetCapturedStderr();
  for (int fd : fds) close(fd);
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(err, HasSubstr("[INFO][main][main] ip is not configured,resolve it"));
  for (const std::string& zk : refused) {
    int dials = 0;
    const std::string line = "get local addr failed dial tcp " + zk +
                             ": connect: Connection "
                             "refused dial count:";
    for (size_t p = err.find(line); p != std::string::npos; p = err.find(line, p + 1)) ++dials;
    EXPECT_EQ(dials, 10) << zk;
    EXPECT_THAT(
        err,
        HasSubstr("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk= " + zk + "\n"));
  }
  EXPECT_THAT(err, HasSubstr("[ERROR][config][InitLocalIp] get local addr failed from all zk in "
                             "ZkList\n"));
  EXPECT_THAT(err, Not(HasSubstr("start agent success")));
}

// The second resolution (after a while) that finds nothing ends the running agent: its owner is
// told and stops it.
TEST_F(AgentTest, ASecondResolutionThatFailsIsToldToTheOwner) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string refused = absl::StrCat("127.0.0.1:", ntohs(a.sin_port));
  // The first resolution reads the SSH server's address; the second finds the file gone and
  // every server refusing.
  UseConfig([&](std::string& text) {
    absl::StrReplaceAll({{R"("ip":"127.0.0.1")", R"("ip":"")"},
                         {zk_->connect_string(), refused},
                         {R"("http":{"enabled":true)", R"("http":{"enabled":false)"}},
                        &text);
  });
  AgentOptions options = Options();
  options.sshd_config = dir_.WriteFile("sshd_config", "ListenAddress 10.20.30.40\n");
  options.resolve_pause = absl::Milliseconds(10);
  options.address_refresh = absl::Seconds(1);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<absl::Status> told;
  options.on_fatal = [&](const absl::Status& st) {
    std::lock_guard<std::mutex> lock(mu);
    told = st;
    cv.notify_all();
  };
  Agent agent(options);
  ASSERT_TRUE(agent.Start().ok());
  EXPECT_EQ(config::Config()->Ip, "10.20.30.40");
  std::filesystem::remove(options.sshd_config);
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return told.has_value(); }));
  }
  agent.Stop(agent.StopDeadline());
  close(fd);
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->message(), "get local addr failed from all zk in ZkList");
}

}  // namespace
}  // namespace agent::app
