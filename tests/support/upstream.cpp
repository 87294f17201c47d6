// SPDX-License-Identifier: Apache-2.0
#include "tests/support/upstream.h"

#include <utility>

#include "absl/status/statusor.h"
#include "gtest/gtest.h"

namespace test_support {

std::unique_ptr<upstream_sim::UpstreamSim> StartUpstream(const upstream_sim::Options& options) {
  absl::StatusOr<std::unique_ptr<upstream_sim::UpstreamSim>> sim =
      upstream_sim::UpstreamSim::Start(options);
  if (!sim.ok()) {
    ADD_FAILURE() << "the stand-in upstream did not start on " << options.listen << ": "
                  << sim.status();
    return nullptr;
  }
  return std::move(*sim);
}

}  // namespace test_support
