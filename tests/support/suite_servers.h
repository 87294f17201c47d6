// SPDX-License-Identifier: Apache-2.0
// Servers a whole test suite shares, started before its first test and ended after its last:
// a ZooKeeper server and the stand-in upstream. A fixture takes one as its base,
// `class FooTest : public test_support::ZkSuite<FooTest>`, which gives each suite a server of
// its own (the template argument keeps the statics apart).
#ifndef TESTS_SUPPORT_SUITE_SERVERS_H_
#define TESTS_SUPPORT_SUITE_SERVERS_H_

#include "common/testing/temp_dir.h"
#include "gtest/gtest.h"
#include "tests/support/upstream.h"
#include "tests/support/zk_server.h"

namespace test_support {

template <typename Suite>
class ZkSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = ZkServer::Start();
    ASSERT_TRUE(server.ok()) << server.status();
    zk_ = server->release();
  }
  static void TearDownTestSuite() {
    delete zk_;
    zk_ = nullptr;
  }
  static inline ZkServer* zk_ = nullptr;
};

// The stand-in answers with no kernel-log rules (its file in a directory of the suite's own).
template <typename Suite>
class UpstreamSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new common::testing::TempDir();
    upstream_sim::Options options;
    options.klog_file = dir_->WriteFile("klog.json", "[]");
    sim_ = StartUpstream(options).release();
    ASSERT_NE(sim_, nullptr);
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  static inline common::testing::TempDir* dir_ = nullptr;
  static inline upstream_sim::UpstreamSim* sim_ = nullptr;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_SUITE_SERVERS_H_
