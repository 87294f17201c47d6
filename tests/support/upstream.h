// SPDX-License-Identifier: Apache-2.0
// The stand-in upstream (tools/upstream-sim) for unit tests: started in the test's own process,
// on a free port of 127.0.0.1 unless the options name another address.
#ifndef TESTS_SUPPORT_UPSTREAM_H_
#define TESTS_SUPPORT_UPSTREAM_H_

#include <memory>

#include "tools/upstream-sim/upstream_sim.h"

namespace test_support {

// Starts the stand-in with `options`. When it cannot start, records a failure of the running
// test that says where it was to listen and why it did not, and returns null (the caller then
// stops with ASSERT_NE(..., nullptr)).
std::unique_ptr<upstream_sim::UpstreamSim> StartUpstream(
    const upstream_sim::Options& options = upstream_sim::Options());

}  // namespace test_support

#endif  // TESTS_SUPPORT_UPSTREAM_H_
