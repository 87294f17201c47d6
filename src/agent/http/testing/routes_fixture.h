// SPDX-License-Identifier: Apache-2.0
// The agent's routes served against the stand-in upstream, for the tests of the routes and of
// the pushes.
#ifndef AGENT_HTTP_TESTING_ROUTES_FIXTURE_H_
#define AGENT_HTTP_TESTING_ROUTES_FIXTURE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/funcs/mappers.h"
#include "agent/grpc/upstream.h"
#include "agent/http/router.h"
#include "agent/http/routes.h"
#include "agent/http/stats.h"
#include "agent/http/testing/served.h"
#include "agent/stats/counters.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log_capture.h"
#include "framework/metrics/gauge.h"
#include "framework/nameservice/name_container.h"
#include "gtest/gtest.h"
#include "httplib.h"
#include "tests/support/suite_servers.h"
#include "tools/upstream-sim/upstream_sim.h"

namespace agent::http {

inline constexpr char kAgentToken[] = "7391046285";

class RoutesTest : public test_support::UpstreamSuite<RoutesTest> {
 protected:
  static void SetUpTestSuite() {
    UpstreamSuite::SetUpTestSuite();
    if (sim_ == nullptr) return;  // the failure is told
    parts_ = new Parts();
    router_ = new Router();
    AddProfiling(*router_);
    router(*router_, parts_->services);
  }
  static void TearDownTestSuite() {
    delete router_;
    delete parts_;
    UpstreamSuite::TearDownTestSuite();
  }

  // What the routes work with, as the agent hands it to them.
  struct Parts {
    stats::Counters counters;
    framework::nameservice::NameContainer names;
    framework::metrics::Registry metrics;
    rpc::Upstream up{counters, names, metrics};
    funcs::Collectors collectors{counters, metrics};
    StatsTable stats{counters, up};
    Services services{counters, up, collectors, stats, metrics};
  };

  void SetUp() override {
    ASSERT_TRUE(log_.ok());
    UseConfig("");
    sim_->FailNext(0);
    sim_->SetInvalid(0);
    served_ = std::make_unique<Served>(router_);
  }
  void TearDown() override { served_.reset(); }

  // Transfer fixed to the sim; a gray deployment at `gray_addr` (default: the same sim) when
  // `gray` is set.
  static void UseConfig(const std::string& gray, std::string gray_addr = "") {
    if (gray_addr.empty()) gray_addr = sim_->address();
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Ip = "10.1.1.1";
    cfg->Transfer = config::TransferConfig{sim_->address(), "", gray, true, 60, 5, kAgentToken};
    cfg->Http = config::HttpConfig{true, 1988};
    cfg->Heartbeat = config::HeartbeatConfig{"", "/ns/heartbeat", true, 60, 5, 60};
    config::Publish(cfg);
    // The RozavErovor service (for the guest relay) is the sim too.
    {
      std::vector<::nameservice::NameNodeContent> hbs(1);
      const std::string addr = sim_->address();
      const size_t colon = addr.rfind(':');
      hbs[0].set_ip(addr.substr(0, colon));
      hbs[0].set_port(static_cast<uint32_t>(std::stoi(addr.substr(colon + 1))));
      parts_->names.SetNameBatch("heartbeatns", {"/ns/heartbeat/node"}, hbs);
    }
    if (!gray.empty()) {
      std::vector<::nameservice::NameNodeContent> contents(1);
      size_t colon = gray_addr.rfind(':');
      contents[0].set_ip(gray_addr.substr(0, colon));
      contents[0].set_port(static_cast<uint32_t>(std::stoi(gray_addr.substr(colon + 1))));
      parts_->names.SetNameBatch(gray, {"/ns/" + gray + "/node"}, contents);
    }
  }

  httplib::Result Post(const std::string& path, const std::string& body) {
    httplib::Client c = served_->Client();
    return c.Post(path, body, "application/json");
  }
  httplib::Result Get(const std::string& path) {
    httplib::Client c = served_->Client();
    return c.Get(path);
  }

  inline static Router* router_ = nullptr;
  inline static Parts* parts_ = nullptr;
  std::unique_ptr<Served> served_;
  framework::log::LogCapture log_;
};

}  // namespace agent::http

#endif  // AGENT_HTTP_TESTING_ROUTES_FIXTURE_H_
