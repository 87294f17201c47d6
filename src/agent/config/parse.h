// SPDX-License-Identifier: Apache-2.0
// Reading the configuration file's text into a record. Internal to the module: the public entry
// points are in config.h.
#ifndef AGENT_CONFIG_PARSE_H_
#define AGENT_CONFIG_PARSE_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "agent/config/config.h"

namespace agent::config::detail {

// What a reading of the file finds besides the record: every value of the wrong type, in the
// order of the file, and every key that is not one of the table's.
struct Findings {
  std::vector<absl::Status> errors;
  std::vector<std::string> unknown;  // warning texts, at most kMaxUnknownKeys
  size_t unknown_count = 0;
};

// Reads the file's text into `config`, noting every fault in `found`.
void Parse(std::string_view json, GlobalConfig& config, Findings& found);

}  // namespace agent::config::detail

#endif  // AGENT_CONFIG_PARSE_H_
