// SPDX-License-Identifier: Apache-2.0
// Decimal number parsing with the error texts the agent's logs have always carried
// ("strconv.ParseUint: parsing \"x\": invalid syntax").
#ifndef COMMON_NUMBERS_H_
#define COMMON_NUMBERS_H_

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "common/strings.h"

namespace common {

inline absl::Status NumError(std::string_view fn, std::string_view s, std::errc ec) {
  return absl::InvalidArgumentError(absl::StrCat(
      AV(fn), ": parsing \"", AV(s),
      "\": ", ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
}

// Unsigned decimal, no sign.
inline absl::StatusOr<uint64_t> ParseUint(std::string_view s,
                                          std::string_view fn = "strconv.ParseUint") {
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return NumError(fn, s, r.ptr == s.data() + s.size() ? r.ec : std::errc::invalid_argument);
  }
  return v;
}

// Signed decimal with an optional "+" or "-".
inline absl::StatusOr<int64_t> ParseInt(std::string_view s,
                                        std::string_view fn = "strconv.ParseInt") {
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  const bool double_sign = digits.size() < s.size() && !digits.empty() && digits[0] == '-';
  if (digits.empty() || double_sign || r.ec != std::errc() ||
      r.ptr != digits.data() + digits.size()) {
    return NumError(fn, s,
                    r.ptr == digits.data() + digits.size() ? r.ec : std::errc::invalid_argument);
  }
  return v;
}

// Decimal floating point; any failure reads as invalid syntax.
inline absl::StatusOr<double> ParseFloat(std::string_view s,
                                         std::string_view fn = "strconv.ParseFloat") {
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return NumError(fn, s, std::errc::invalid_argument);
  }
  return v;
}

// Signed decimal that never fails: text that is not a number gives 0, a value beyond the range
// gives the nearest limit.
inline int64_t ParseIntSaturated(std::string_view s) {
  absl::StatusOr<int64_t> v = ParseInt(s);
  if (v.ok()) return *v;
  bool all_digits = !s.empty();
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i == s.size()) all_digits = false;
  for (; i < s.size(); ++i) all_digits = all_digits && s[i] >= '0' && s[i] <= '9';
  if (!all_digits) return 0;
  return s[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

}  // namespace common

#endif  // COMMON_NUMBERS_H_
