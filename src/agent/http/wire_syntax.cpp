// SPDX-License-Identifier: Apache-2.0
#include "agent/http/wire_syntax.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "absl/strings/ascii.h"
#include "common/hex.h"

namespace agent::http {

using common::PercentEscapeAt;
namespace {

bool ValidRegName(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (absl::ascii_isalnum(static_cast<unsigned char>(c))) continue;
    if (c == '%') {
      if (!PercentEscapeAt(s, i)) return false;
      i += 2;
      continue;
    }
    if (std::string_view("-._~!$&'()*+,;=").find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (absl::ascii_tolower(static_cast<unsigned char>(a[i])) !=
        absl::ascii_tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

bool IsValueChar(char c) { return c == '\t' || !IsControl(c); }

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ParseDecimal(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

size_t QuotedStringLength(std::string_view s) {
  if (s.empty() || s[0] != '"') return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (++i >= s.size() || !IsValueChar(s[i])) return 0;
      continue;
    }
    if (!IsValueChar(c)) return 0;
  }
  return 0;
}

bool ValidChunkExtensions(std::string_view s) {
  while (!s.empty()) {
    if (s[0] != ';') return false;
    s.remove_prefix(1);
    size_t n = 0;
    while (n < s.size() && IsTokenChar(s[n])) ++n;
    if (n == 0) return false;
    s.remove_prefix(n);
    if (s.empty() || s[0] != '=') continue;
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '"') {
      n = QuotedStringLength(s);
    } else {
      n = 0;
      while (n < s.size() && IsTokenChar(s[n])) ++n;
    }
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

bool IsTokenChar(char c) {
  return absl::ascii_isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ValidHost(std::string_view host) {
  if (host.empty()) return true;
  std::string_view port;
  if (host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string literal(host.substr(1, close - 1));
    in6_addr a6;
    if (inet_pton(AF_INET6, literal.c_str(), &a6) != 1) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    const size_t colon = host.find(':');
    std::string_view name = host.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      if (name.empty()) return false;
    }
    if (!ValidRegName(name)) return false;
  }
  if (port.size() > 5) return false;
  return std::all_of(port.begin(), port.end(),
                     [](char c) { return absl::ascii_isdigit(static_cast<unsigned char>(c)); });
}

}  // namespace agent::http
