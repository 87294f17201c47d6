// SPDX-License-Identifier: Apache-2.0
// Test helper: runs the Prometheus project's own checker over an exposition text.
#ifndef FRAMEWORK_METRICS_PROMTOOL_H_
#define FRAMEWORK_METRICS_PROMTOOL_H_

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/testing/temp_dir.h"

namespace framework::metrics {

inline constexpr char kPromtool[] = "/usr/bin/promtool";

inline bool PromtoolInstalled() { return access(kPromtool, X_OK) == 0; }

// `promtool check metrics` over `text`: nullopt when it passes, else its output.
inline std::optional<std::string> PromtoolProblems(const std::string& text) {
  common::testing::TempDir dir;
  const std::string path = dir.WriteFile("metrics.txt", text);
  const std::string cmd =
      std::string(kPromtool) + " check metrics < " + path + " > " + dir.Join("out") + " 2>&1";
  if (std::system(cmd.c_str()) == 0) return std::nullopt;
  return common::testing::ReadAll(dir.Join("out"));
}

}  // namespace framework::metrics

#endif  // FRAMEWORK_METRICS_PROMTOOL_H_
