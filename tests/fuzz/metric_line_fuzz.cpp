// SPDX-License-Identifier: Apache-2.0
// Spool lines and pushed records: reading never crashes, and a record that reads writes back to
// a line that reads to the same record.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/record/metric_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static simdjson::dom::parser parser;
  std::string line(reinterpret_cast<const char*>(data), size);
  agent::record::MetricValue m;
  if (!agent::record::ParseMetricValue(parser, line, &m).ok()) return 0;
  std::string out;
  if (!agent::record::AppendJson(&out, m)) return 0;  // a value JSON cannot carry
  agent::record::MetricValue back;
  if (!agent::record::ParseMetricValue(parser, out, &back).ok()) __builtin_trap();
  // Texts may change only where invalid UTF-8 was replaced; numbers must survive.
  if (back.Timestamp != m.Timestamp || back.Frequency != m.Frequency || back.Value != m.Value) {
    __builtin_trap();
  }
  return 0;
}
