// SPDX-License-Identifier: Apache-2.0
#include "agent/record/metric_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "common/json.h"
#include "common/json_read.h"

namespace agent::record {
namespace {

template <typename List>
std::string JoinTags(const List& tags) {
  std::string out;
  bool first = true;
  for (const auto& t : tags) {
    if (!first) out.push_back(',');
    first = false;
    out.append(t);
  }
  return out;
}

template <typename List>
MetricValue Make(std::string_view name, double value, std::string_view metric_type,
                 const List& tags) {
  MetricValue m;
  m.Metric = std::string(name);
  m.MetricType = std::string(metric_type);
  m.Value = RoundOneDecimal(value);
  m.Tags = JoinTags(tags);
  return m;
}

}  // namespace

double RoundOneDecimal(double v) {
  // Integers (and every double from 2^52 up) have nothing after the point to round.
  if (!std::isfinite(v) || v == std::trunc(v)) return v;
  // to_chars with a precision rounds the exact binary value, as printf("%.1f") does.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, 1);
  double out = v;
  std::from_chars(buf, r.ptr, out);
  return out;
}

MetricValue NewMetricValue(std::string_view name, double value, std::string_view metric_type,
                           std::span<const std::string> tags) {
  return Make(name, value, metric_type, tags);
}

MetricValue NewMetricValue(std::string_view name, double value, std::string_view metric_type,
                           std::initializer_list<std::string_view> tags) {
  return Make(name, value, metric_type, tags);
}

bool AppendJson(std::string* out, const MetricValue& m) {
  if (!std::isfinite(m.Value)) return false;
  size_t start = out->size();
  out->push_back('{');
  auto key = [&](std::string_view k) {
    if (out->size() != start + 1) out->push_back(',');
    out->append(k);
  };
  if (!m.Metric.empty()) {
    key("\"Metric\":");
    common::json::AppendString(out, m.Metric);
  }
  if (!m.Endpoint.empty()) {
    key("\"Endpoint\":");
    common::json::AppendString(out, m.Endpoint);
  }
  if (!m.Tags.empty()) {
    key("\"Tags\":");
    common::json::AppendString(out, m.Tags);
  }
  // Negative zero is not a zero value for the encoder: it is written as -0.
  if (m.Value != 0 || std::signbit(m.Value)) {
    key("\"Value\":");
    common::json::AppendDouble(out, m.Value);
  }
  if (m.Timestamp != 0) {
    key("\"Timestamp\":");
    common::json::AppendInt(out, m.Timestamp);
  }
  if (!m.MetricType.empty()) {
    key("\"MetricType\":");
    common::json::AppendString(out, m.MetricType);
  }
  if (m.Frequency != 0) {
    key("\"Frequency\":");
    common::json::AppendInt(out, m.Frequency);
  }
  out->push_back('}');
  return true;
}

std::string ToJson(const MetricValue& m) {
  std::string out;
  out.reserve(160);
  AppendJson(&out, m);
  return out;
}

absl::Status DecodeRecordFields(simdjson::dom::element e, const RecordFields& f) {
  static constexpr std::string_view kFields[] = {"Metric",    "Endpoint",   "Tags",     "Value",
                                                 "Timestamp", "MetricType", "Frequency"};
  if (e.type() != simdjson::dom::element_type::OBJECT) {
    return common::json::TypeError(e, "MetricValue", "object");
  }
  for (auto [k, v] : simdjson::dom::object(e)) {
    absl::Status st;
    switch (common::json::FindField(k, kFields)) {
      case 0:
        st = common::json::ReadString(v, "Metric", f.metric);
        break;
      case 1:
        st = common::json::ReadString(v, "Endpoint", f.endpoint);
        break;
      case 2:
        st = common::json::ReadString(v, "Tags", f.tags);
        break;
      case 3:
        st = common::json::ReadDouble(v, "Value", f.value);
        break;
      case 4:
        st = common::json::ReadInt64(v, "Timestamp", f.timestamp);
        break;
      case 5:
        st = common::json::ReadString(v, "MetricType", f.metric_type);
        break;
      case 6:
        st = common::json::ReadInt64(v, "Frequency", f.frequency);
        break;
      default:
        break;
    }
    if (!st.ok()) return st;
  }
  return absl::OkStatus();
}

absl::Status DecodeMetricValue(simdjson::dom::element e, MetricValue* out) {
  *out = MetricValue();
  return DecodeRecordFields(e, {&out->Metric, &out->Endpoint, &out->Tags, &out->Value,
                                &out->Timestamp, &out->MetricType, &out->Frequency});
}

namespace {

// Integer literals the parser would read wrongly: values from 1e19 up to 1e21 are written as plain
// digits (as the spool and the peers have always had them), which the parser refuses as integers
// beyond 64 bits, and a "Value" of "-0", which it reads as the integer 0 and so loses the sign
// (integer fields keep reading -0 as 0). This copy of the text gives every such literal outside
// strings a ".0", so that it reads as the number it is; nullopt when there is none.
std::optional<std::string> WidenIntegers(std::string_view json) {
  std::string out;
  bool changed = false;
  size_t i = 0;
  // The member name the next value belongs to (empty inside arrays and after a value).
  std::string_view key;
  while (i < json.size()) {
    const char c = json[i];
    if (c == '"') {
      const size_t start = i++;
      while (i < json.size() && json[i] != '"') i += json[i] == '\\' ? 2 : 1;
      i = std::min(i + 1, json.size());
      std::string_view text = json.substr(start, i - start);
      out.append(text);
      size_t next = i;
      while (next < json.size() && absl::ascii_isspace(static_cast<unsigned char>(json[next]))) {
        ++next;
      }
      key = next < json.size() && json[next] == ':' && text.size() >= 2
                ? text.substr(1, text.size() - 2)
                : std::string_view();
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      if (c == ',' || c == '{' || c == '[' || c == ']' || c == '}') key = std::string_view();
      out.push_back(c);
      ++i;
      continue;
    }
    size_t end = i + (c == '-' ? 1 : 0);
    size_t digits = 0;
    while (end < json.size() && json[end] >= '0' && json[end] <= '9') ++end, ++digits;
    const bool fraction_or_exponent =
        end < json.size() && (json[end] == '.' || json[end] == 'e' || json[end] == 'E');
    const bool negative_zero =
        c == '-' && digits == 1 && json[i + 1] == '0' &&
        absl::EqualsIgnoreCase(absl::string_view(key.data(), key.size()), "Value");
    out.append(json.substr(i, end - i));
    if ((digits >= 19 || negative_zero) && !fraction_or_exponent) {
      out.append(".0");
      changed = true;
    }
    key = std::string_view();
    i = end;
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace

simdjson::error_code ParseJsonNumbersWidened(simdjson::dom::parser& parser, std::string_view json,
                                             simdjson::dom::element* out) {
  // A "-0" is rare; only a text that holds one pays for the copy.
  std::optional<std::string> widened;
  if (json.find("-0") != std::string_view::npos) widened = WidenIntegers(json);
  std::string_view text = widened ? std::string_view(*widened) : json;
  // The parser copies the text into its own buffer: the element does not refer to `widened`.
  auto err = parser.parse(text.data(), text.size(), true).get(*out);
  if (err == simdjson::NUMBER_ERROR && !widened) {
    widened = WidenIntegers(json);
    if (widened) err = parser.parse(widened->data(), widened->size(), true).get(*out);
  }
  return err;
}

absl::Status ParseMetricValue(simdjson::dom::parser& parser, std::string_view json,
                              MetricValue* out) {
  simdjson::dom::element e;
  auto err = ParseJsonNumbersWidened(parser, json, &e);
  if (err) return absl::InvalidArgumentError(simdjson::error_message(err));
  return DecodeMetricValue(e, out);
}

}  // namespace agent::record
