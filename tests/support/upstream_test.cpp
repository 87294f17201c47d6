// SPDX-License-Identifier: Apache-2.0
#include "tests/support/upstream.h"

#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "gtest/gtest-spi.h"
#include "gtest/gtest.h"

namespace test_support {
namespace {

TEST(StartUpstreamTest, ServesOnAFreeLoopbackPort) {
  std::unique_ptr<upstream_sim::UpstreamSim> sim = StartUpstream();
  ASSERT_NE(sim, nullptr);
  EXPECT_GT(sim->port(), 0);
  EXPECT_EQ(sim->address(), absl::StrCat("127.0.0.1:", sim->port()));

  std::unique_ptr<upstream_sim::UpstreamSim> other = StartUpstream();
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other->port(), sim->port());
}

// A stand-in that cannot start with the options given fails the test with its reason instead of
// leaving a null behind unexplained.
TEST(StartUpstreamTest, SaysWhyItDidNotStart) {
  struct Case {
    const char* label;
    std::string listen;
    std::string klog_file;
    const char* want;  // in the failure
  };
  const Case cases[] = {
      {"no port in the address", "127.0.0.1", "", "did not start on 127.0.0.1: "},
      {"an answer file that is not there", "127.0.0.1:0", "/nonexistent/klog.json",
       "/nonexistent/klog.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    upstream_sim::Options options;
    options.listen = c.listen;
    options.klog_file = c.klog_file;
    std::unique_ptr<upstream_sim::UpstreamSim> sim;
    EXPECT_NONFATAL_FAILURE(sim = StartUpstream(options), c.want);
    EXPECT_EQ(sim, nullptr);
  }
}

// The port of a running stand-in is taken: a second one there fails (the stand-in's servers do
// not share a port).
TEST(StartUpstreamTest, APortInUseIsAFailure) {
  std::unique_ptr<upstream_sim::UpstreamSim> first = StartUpstream();
  ASSERT_NE(first, nullptr);
  upstream_sim::Options options;
  options.listen = first->address();
  std::unique_ptr<upstream_sim::UpstreamSim> second;
  EXPECT_NONFATAL_FAILURE(second = StartUpstream(options), "did not start on " + first->address());
  EXPECT_EQ(second, nullptr);
}

}  // namespace
}  // namespace test_support
