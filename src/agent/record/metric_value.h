// SPDX-License-Identifier: Apache-2.0
// The metric record every sample travels as, its constructor and its JSON line form.
#ifndef AGENT_RECORD_METRIC_VALUE_H_
#define AGENT_RECORD_METRIC_VALUE_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "simdjson.h"

namespace agent::record {

struct MetricValue {
  std::string Metric;
  std::string Endpoint;
  std::string Tags;
  double Value = 0;
  int64_t Timestamp = 0;
  std::string MetricType;
  int64_t Frequency = 0;

  bool operator==(const MetricValue&) const = default;
};

// The value rounded to one decimal: the exact double rounded to the nearest tenth (a tie to the
// even digit) and read back. NaN and infinities are returned unchanged.
double RoundOneDecimal(double v);

// A record with the name, the rounded value, the type and the tags joined with ",". Endpoint,
// time and frequency are stamped later by the scheduler.
MetricValue NewMetricValue(std::string_view name, double value, std::string_view metric_type,
                           std::span<const std::string> tags);
MetricValue NewMetricValue(std::string_view name, double value, std::string_view metric_type,
                           std::initializer_list<std::string_view> tags = {});

// Appends the JSON form: fields in declaration order, zero-valued fields left out ({} when all are
// zero). Returns false, appending nothing, for a NaN or infinite value, which JSON cannot carry.
bool AppendJson(std::string* out, const MetricValue& m);
std::string ToJson(const MetricValue& m);

// Parses JSON text whose numbers may be written as plain digits beyond 64 bits (1e19 up to 1e21)
// or carry a "Value" of -0: such literals read as the floating-point numbers they are.
simdjson::error_code ParseJsonNumbersWidened(simdjson::dom::parser& parser, std::string_view json,
                                             simdjson::dom::element* out);

// Reads one record from JSON: keys without regard to case, unknown keys ignored, missing keys
// zero, strict types. `parser` is reused between calls (one per thread).
absl::Status ParseMetricValue(simdjson::dom::parser& parser, std::string_view json,
                              MetricValue* out);
// Reads a record from an already parsed JSON object.
absl::Status DecodeMetricValue(simdjson::dom::element e, MetricValue* out);

// Where DecodeRecordFields writes each field of a record; the caller zeroes them first.
struct RecordFields {
  std::string* metric;
  std::string* endpoint;
  std::string* tags;
  double* value;
  int64_t* timestamp;
  std::string* metric_type;
  int64_t* frequency;
};
// DecodeMetricValue for any record form whose fields `f` points at (the same keys, kinds and
// errors), so that a decoder can fill the record it sends without an intermediate copy.
absl::Status DecodeRecordFields(simdjson::dom::element e, const RecordFields& f);

}  // namespace agent::record

#endif  // AGENT_RECORD_METRIC_VALUE_H_
