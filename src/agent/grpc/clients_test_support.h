// SPDX-License-Identifier: Apache-2.0
// The fixture of the gRPC clients' tests: the Transfer client, the heartbeat client and the
// relays against a real gRPC server on loopback (the stand-in upstream, in process), and the
// batches they send.
#ifndef AGENT_GRPC_CLIENTS_TEST_SUPPORT_H_
#define AGENT_GRPC_CLIENTS_TEST_SUPPORT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agent/config/config.h"
#include "agent/grpc/upstream.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log_capture.h"
#include "framework/metrics/gauge.h"
#include "framework/nameservice/name_container.h"
#include "gtest/gtest.h"
#include "tests/support/suite_servers.h"
#include "tools/upstream-sim/upstream_sim.h"

namespace agent::rpc {

constexpr char kToken[] = "0123456789";

inline std::vector<record::MetricValue> Batch(int n) {
  std::vector<record::MetricValue> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    out.push_back({"sys.host.cpu.usage", "10.1.1.1", absl::StrCat("cpu=cpu", i), 1.5 + i,
                   1765786965, "gauge", 60});
  }
  return out;
}

class ClientsTest : public test_support::UpstreamSuite<ClientsTest> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.ok());
    UseConfig(sim_->address());
    Register("heartbeatns", sim_->address());
    Register("transfergray", sim_->address());
    sim_->FailNext(0);
    sim_->SetInvalid(0);
  }

  // A configuration whose Transfer address is fixed to `addr` ("" uses the name service).
  static void UseConfig(const std::string& addr, const std::string& token = kToken) {
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Ip = "10.1.1.1";
    cfg->Transfer = config::TransferConfig{addr, "", "", true, 60, 5, token};
    cfg->Heartbeat = config::HeartbeatConfig{"", "", true, 60, 5, 30};
    config::Publish(cfg);
  }
  void Register(const std::string& short_name, const std::string& addr) {
    std::vector<::nameservice::NameNodeContent> contents;
    std::vector<std::string> names;
    if (!addr.empty()) {
      size_t colon = addr.rfind(':');
      ::nameservice::NameNodeContent c;
      c.set_ip(addr.substr(0, colon));
      c.set_port(static_cast<uint32_t>(std::stoi(addr.substr(colon + 1))));
      contents.push_back(c);
      names.push_back("/ns/" + short_name + "/node");
    }
    names_.SetNameBatch(short_name, names, contents);
  }
  // Everything the logger wrote so far in this test.
  std::string LogText() { return log_.Text(); }

  framework::log::LogCapture log_;
  stats::Counters counters_;
  framework::nameservice::NameContainer names_;
  framework::metrics::Registry registry_;
  Upstream up_{counters_, names_, registry_};
};

}  // namespace agent::rpc

#endif  // AGENT_GRPC_CLIENTS_TEST_SUPPORT_H_
