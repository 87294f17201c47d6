// SPDX-License-Identifier: Apache-2.0
// Hexadecimal digits and percent-escapes, for chunk sizes, targets, URIs and host names.
#ifndef COMMON_HEX_H_
#define COMMON_HEX_H_

#include <cstddef>
#include <string_view>

namespace common {

// 0 to 15 for "0"-"9", "a"-"f" and "A"-"F"; -1 for any other character.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when a percent-escape ("%" and two hexadecimal digits) starts at `s[i]`.
constexpr bool PercentEscapeAt(std::string_view s, size_t i) {
  return i + 2 < s.size() && s[i] == '%' && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0;
}

}  // namespace common

#endif  // COMMON_HEX_H_
