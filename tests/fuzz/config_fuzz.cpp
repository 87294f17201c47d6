// SPDX-License-Identifier: Apache-2.0
// Configuration files: parsing never crashes, and whatever parses writes back as JSON that
// parses again to the same form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  absl::StatusOr<agent::config::GlobalConfig> cfg = agent::config::ParseConfig(text);
  if (!cfg.ok()) return 0;
  (void)agent::config::Validate(*cfg);
  std::string json = agent::config::ToJson(*cfg);
  absl::StatusOr<agent::config::GlobalConfig> again = agent::config::ParseConfig(json);
  if (!again.ok() || agent::config::ToJson(*again) != json) __builtin_trap();
  return 0;
}
