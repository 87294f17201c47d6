// SPDX-License-Identifier: Apache-2.0
// The value of one hexadecimal digit, for chunk sizes, percent-escapes and host names.
#ifndef AGENT_HTTP_HEX_H_
#define AGENT_HTTP_HEX_H_

namespace agent::http {

// 0 to 15 for "0"-"9", "a"-"f" and "A"-"F"; -1 for any other character.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace agent::http

#endif  // AGENT_HTTP_HEX_H_
