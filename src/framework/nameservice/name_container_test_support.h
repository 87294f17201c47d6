// SPDX-License-Identifier: Apache-2.0
// The fixture of the name container's tests against a real ZooKeeper: a server for the suite, a
// client of the test's own to register name nodes with, and what the container lists.
#ifndef FRAMEWORK_NAMESERVICE_NAME_CONTAINER_TEST_SUPPORT_H_
#define FRAMEWORK_NAMESERVICE_NAME_CONTAINER_TEST_SUPPORT_H_

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "framework/nameservice/name_container.h"
#include "gtest/gtest.h"
#include "tests/support/suite_servers.h"
#include "tests/support/zk_server.h"

namespace framework::nameservice {

inline std::string Payload(const std::string& ip, uint32_t port) {
  NameNodeContent c;
  c.set_ip(ip);
  c.set_port(port);
  return c.SerializeAsString();
}

// Addresses currently listed under `short_name`, or the lookup's error text.
inline std::vector<std::string> Listed(NameContainer& names, const std::string& short_name) {
  absl::StatusOr<std::vector<NameNodeContent>> batch = names.GetNameBatch(short_name);
  if (!batch.ok()) return {std::string(batch.status().message())};
  std::vector<std::string> out;
  for (const auto& c : *batch) out.push_back(absl::StrCat(c.ip(), ":", c.port()));
  return out;
}

// Polls until the listed addresses equal `want` (bounded); the watch works asynchronously.
inline bool WaitListed(NameContainer& names, const std::string& short_name,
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

class ZkNameTest : public test_support::ZkSuite<ZkNameTest> {
 protected:
  void SetUp() override {
    auto client = test_support::ZkTestClient::Connect(zk_->connect_string());
    ASSERT_TRUE(client.ok()) << client.status();
    client_ = std::move(*client);
  }

  std::unique_ptr<test_support::ZkTestClient> client_;
  NameContainer names_;  // its ZooKeeper connections, for the tests of the wrapper
};

}  // namespace framework::nameservice

#endif  // FRAMEWORK_NAMESERVICE_NAME_CONTAINER_TEST_SUPPORT_H_
