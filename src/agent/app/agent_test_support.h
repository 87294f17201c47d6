// SPDX-License-Identifier: Apache-2.0
// The fixture of the whole agent's tests: the agent in this process against a real ZooKeeper
// and the stand-in upstream (in process, real gRPC on loopback), with every file under the
// test's directory.
#ifndef AGENT_APP_AGENT_TEST_SUPPORT_H_
#define AGENT_APP_AGENT_TEST_SUPPORT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "agent/app/agent.h"
#include "agent/config/config.h"
#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log.h"
#include "gtest/gtest.h"
#include "tests/support/suite_servers.h"
#include "tests/support/upstream.h"
#include "tests/support/zk_server.h"
#include "tools/upstream-sim/upstream_sim.h"

namespace agent::app {

// Waits in real time for at most `limit`, looking every 20 ms (the agent's own threads are what
// these tests time).
inline common::testing::Poll Within(std::chrono::seconds limit) {
  return {.limit = limit, .every = std::chrono::milliseconds(20)};
}

class AgentTest : public test_support::ZkSuite<AgentTest> {
 protected:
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

  common::testing::TempDir dir_;
  std::unique_ptr<upstream_sim::UpstreamSim> sim_;
};

}  // namespace agent::app

#endif  // AGENT_APP_AGENT_TEST_SUPPORT_H_
