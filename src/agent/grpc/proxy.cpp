// SPDX-License-Identifier: Apache-2.0
#include "agent/grpc/proxy.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "common/strings.h"
#include "framework/log/log.h"

namespace agent::rpc {
namespace {

// Decides whether a connection goes through an HTTP CONNECT proxy, and speaks both halves of that
// handshake as plain text. ProxyFor reads the proxy setting first and asks NoProxyMatches about
// the target only when one exists, then splits the setting into credentials, host and port. The
// resulting Proxy feeds ConnectRequest, and ReadConnectReply judges the bytes that come back.
// Nothing here touches a socket: the caller sends the request and passes in what it has received
// so far.
constexpr size_t kMaxReplyHead = 8192;

// An empty value counts as unset, so grpc_proxy="" falls through to the next name. The pointer is
// the getenv callback's own and is not copied.
const char* FirstSet(const Getenv& getenv, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return nullptr;
}

// An address of either family with its length in bits.
struct Ip {
  int family = 0;
  uint8_t bytes[16] = {};
  int bits = 0;
};

// Tries IPv4, then IPv6, with or without brackets. An IPv4 address fills only the first four bytes
// and the rest stay zero, which lets NoProxyMatches compare all 16.
std::optional<Ip> ParseIp(absl::string_view text) {
  Ip ip;
  std::string s(absl::StripSuffix(absl::StripPrefix(text, "["), "]"));
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
    ip.bits = 32;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    ip.bits = 128;
    return ip;
  }
  return std::nullopt;
}

bool InNetwork(const Ip& host, absl::string_view entry) {
  std::pair<absl::string_view, absl::string_view> parts = absl::StrSplit(entry, '/');
  std::optional<Ip> net = ParseIp(parts.first);
  int bits = 0;
  if (!net || net->family != host.family || !absl::SimpleAtoi(parts.second, &bits) || bits < 0 ||
      bits > net->bits) {
    return false;
  }
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8;
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((host.bytes[byte] & mask) != (net->bytes[byte] & mask)) return false;
  }
  return true;
}

}  // namespace

std::string Proxy::Name() const {
  return host.find(':') != std::string::npos ? absl::StrCat("[", host, "]:", port)
                                             : absl::StrCat(host, ":", port);
}

bool NoProxyMatches(std::string_view host_in, std::string_view no_proxy_in) {
  const absl::string_view host = common::AV(host_in), no_proxy = common::AV(no_proxy_in);
  const std::string lower_host = absl::AsciiStrToLower(host);
  const std::optional<Ip> host_ip = ParseIp(host);
  for (absl::string_view raw : absl::StrSplit(no_proxy, ',')) {
    std::string entry = absl::AsciiStrToLower(absl::StripAsciiWhitespace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (host_ip && InNetwork(*host_ip, entry)) return true;
      continue;
    }
    // An IP host is compared by its bytes, so different spellings of one IPv6 address match, and
    // it never reaches the domain suffix rule below.
    if (host_ip) {
      std::optional<Ip> ip = ParseIp(entry);
      if (ip && ip->family == host_ip->family &&
          std::memcmp(ip->bytes, host_ip->bytes, sizeof(ip->bytes)) == 0) {
        return true;
      }
      continue;
    }
    absl::string_view domain = absl::StripPrefix(entry, ".");
    if (lower_host == domain) return true;
    // The equality test above must come first: it leaves only hosts longer than the domain, which
    // keeps the index in range. For badexample.com and example.com the index is 14-11-1=2, a 'd'
    // and not a dot, so there is no match.
    if (absl::EndsWith(lower_host, domain) &&
        lower_host[lower_host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::optional<Proxy> ProxyFor(std::string_view target_host, const Getenv& getenv) {
  const char* setting = FirstSet(getenv, {"grpc_proxy", "https_proxy", "http_proxy"});
  if (setting == nullptr) return std::nullopt;
  const char* no_proxy = FirstSet(getenv, {"no_grpc_proxy", "no_proxy"});
  if (no_proxy != nullptr && NoProxyMatches(target_host, no_proxy)) return std::nullopt;

  absl::string_view rest = setting;
  const size_t scheme_end = rest.find("://");
  if (scheme_end != absl::string_view::npos) {
    // An unsupported scheme ends the search; the later variables are not tried. Only the scheme is
    // logged, as the setting may hold a password.
    if (!absl::EqualsIgnoreCase(rest.substr(0, scheme_end), "http")) {
      static framework::log::RepeatLimit limit;
      framework::log::ERRORF_LIMITED(limit, "[grpc] proxy %s not used: only http:// is supported",
                                     std::string(rest.substr(0, scheme_end)));
      return std::nullopt;
    }
    rest.remove_prefix(scheme_end + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  Proxy proxy;
  // The last '@' is taken, so a password may contain one itself.
  const size_t at = rest.rfind('@');
  if (at != absl::string_view::npos) {
    proxy.authorization = absl::StrCat("Basic ", absl::Base64Escape(rest.substr(0, at)));
    rest.remove_prefix(at + 1);
  }
  absl::string_view host = rest;
  absl::string_view port = "443";
  // A bracketed IPv6 host has colons of its own, so its port is looked for only after the bracket.
  if (absl::StartsWith(rest, "[")) {
    const size_t close = rest.find(']');
    if (close == absl::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    if (absl::StartsWith(rest.substr(close + 1), ":")) port = rest.substr(close + 2);
  } else if (const size_t colon = rest.rfind(':'); colon != absl::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  int port_number = 0;
  if (host.empty() || !absl::SimpleAtoi(port, &port_number) || port_number < 1 ||
      port_number > 65535) {
    static framework::log::RepeatLimit limit;
    framework::log::ERRORF_LIMITED(limit, "[grpc] proxy setting without a usable host and port");
    return std::nullopt;
  }
  proxy.host = std::string(host);
  proxy.port = std::string(port);
  return proxy;
}

std::string ConnectRequest(std::string_view target_in, const Proxy& proxy) {
  const absl::string_view target = common::AV(target_in);
  std::string out = absl::StrCat("CONNECT ", target, " HTTP/1.1\r\nHost: ", target, "\r\n");
  if (!proxy.authorization.empty()) {
    absl::StrAppend(&out, "Proxy-Authorization: ", proxy.authorization, "\r\n");
  }
  out += "\r\n";
  return out;
}

size_t ReadConnectReply(std::string_view in_view, std::string* error) {
  const absl::string_view in = common::AV(in_view);
  const size_t end = in.find("\r\n\r\n");
  if (end == absl::string_view::npos) {
    // The length returned here is not zero, so callers must look at the error and not only at the
    // length.
    if (in.size() > kMaxReplyHead) {
      *error = "proxy reply head over 8192 bytes";
      return in.size();
    }
    return 0;
  }
  const absl::string_view status_line = in.substr(0, in.find("\r\n"));
  // "HTTP/1.1 200 Connection established"
  std::vector<absl::string_view> words = absl::StrSplit(status_line, absl::MaxSplits(' ', 2));
  int code = 0;
  if (words.size() < 2 || !absl::StartsWith(words[0], "HTTP/1.") ||
      !absl::SimpleAtoi(words[1], &code) || code < 200 || code > 299) {
    *error =
        absl::StrCat("proxy refused the tunnel: ", absl::CHexEscape(status_line.substr(0, 200)));
  } else {
    error->clear();
  }
  // Counts the head and its blank line only; bytes after it already belong to the tunnel.
  return end + 4;
}

}  // namespace agent::rpc
