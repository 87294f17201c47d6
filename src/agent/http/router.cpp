// SPDX-License-Identifier: Apache-2.0
#include "agent/http/router.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <exception>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "common/hex.h"
#include "framework/log/log.h"

namespace agent::http {

using common::PercentEscapeAt;

std::string Request::Param(const std::string& key) const {
  auto it = params.find(key);
  return it == params.end() ? "" : it->second;
}

const std::string* Request::Header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

void Response::Json(int code, std::string json) {
  status = code;
  content_type = kJsonType;
  body = std::move(json);
}

void Response::Text(int code, std::string text) {
  status = code;
  content_type = kTextType;
  body = std::move(text);
}

void Response::Ret(int code, const rpc::ResultMap& object) {
  Json(code, rpc::ResultMapJson(object));
}

void SetRet(rpc::ResultMap* object, int64_t code, const std::string& message) {
  (*object)["RetCode"] = code;
  (*object)["Message"] = message;
}

namespace {

// The IPv4 address an address text stands for (plain or IPv4-mapped IPv6); false otherwise.
bool V4Of(const std::string& text, in_addr* out) {
  if (inet_pton(AF_INET, text.c_str(), out) == 1) return true;
  in6_addr a6;
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1 || !IN6_IS_ADDR_V4MAPPED(&a6)) return false;
  memcpy(&out->s_addr, &a6.s6_addr[12], 4);
  return true;
}

// The host part of an authority: "[::1]:80" -> "::1", "a:80" -> "a".
std::string_view HostPart(std::string_view authority) {
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool IsLoopbackText(const std::string& host) {
  in_addr v4;
  if (V4Of(host, &v4)) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr a6;
  return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

// The same address written two ways ("::ffff:10.0.0.1" and "10.0.0.1", "::1" and "0::1").
bool SameAddress(const std::string& a, const std::string& b) {
  in_addr a4, b4;
  if (V4Of(a, &a4) && V4Of(b, &b4)) return a4.s_addr == b4.s_addr;
  in6_addr a6, b6;
  return inet_pton(AF_INET6, a.c_str(), &a6) == 1 && inet_pton(AF_INET6, b.c_str(), &b6) == 1 &&
         memcmp(&a6, &b6, sizeof(a6)) == 0;
}

std::string Hostname() {
  char name[256] = {0};
  if (gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

}  // namespace

std::string UriEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // RFC 3986: unreserved, reserved and "%" (when it starts an escape).
  static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool escape_start = PercentEscapeAt(text, i);
    if (absl::ascii_isalnum(static_cast<unsigned char>(c)) ||
        kAllowed.find(c) != std::string_view::npos || escape_start) {
      out.push_back(c);
    } else {
      const auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

bool IsSameHostRequest(const Request& request, const std::string& hostname) {
  if (request.Header("origin") != nullptr) return false;
  // Only a request the user made ("none") or a page of this very origin; "same-site" takes in
  // pages of any port on this host.
  const std::string* site = request.Header("sec-fetch-site");
  if (site != nullptr && !absl::EqualsIgnoreCase(*site, "none") &&
      !absl::EqualsIgnoreCase(*site, "same-origin")) {
    return false;
  }
  const std::string host(HostPart(request.host));
  if (host.empty()) return false;
  if (absl::EqualsIgnoreCase(host, "localhost")) return true;
  if (!hostname.empty() && absl::EqualsIgnoreCase(host, hostname)) return true;
  return IsLoopbackText(host) || SameAddress(host, request.local_addr);
}

bool IsLocalPeer(const std::string& remote, const std::string& local) {
  in_addr v4;
  if (V4Of(remote, &v4)) {
    if ((ntohl(v4.s_addr) >> 24) == 127) return true;
    in_addr lv4;
    return V4Of(local, &lv4) && lv4.s_addr == v4.s_addr;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, remote.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
  in6_addr l6;
  return inet_pton(AF_INET6, local.c_str(), &l6) == 1 && memcmp(&a6, &l6, sizeof(a6)) == 0;
}

void Router::Handle(const std::string& method, const std::string& path, Handler handler,
                    Access access) {
  exact_[{method, path}] = Route{std::move(handler), access};
}

void Router::HandlePrefix(const std::string& method, const std::string& prefix, Handler handler,
                          Access access) {
  prefixes_.push_back({{method, prefix}, Route{std::move(handler), access}});
}

std::vector<Router::RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  for (const auto& [key, route] : exact_)
    out.push_back({key.first, key.second, false, route.access});
  for (const auto& [key, route] : prefixes_) {
    out.push_back({key.first, key.second, true, route.access});
  }
  return out;
}

const Router::Route* Router::Find(const std::string& method, const std::string& path) const {
  auto it = exact_.find({method, path});
  if (it != exact_.end()) return &it->second;
  for (const auto& [key, route] : prefixes_) {
    if (key.first == method && absl::StartsWith(path, key.second)) return &route;
  }
  return nullptr;
}

Response Router::Serve(const Request& request) const {
  Response res;
  const Route* route = Find(request.method, request.path);
  if (route == nullptr) {
    // The same path with the trailing "/" added or taken away.
    std::string other;
    if (absl::EndsWith(request.path, "/") && request.path.size() > 1) {
      other = request.path.substr(0, request.path.size() - 1);
    } else {
      other = request.path + "/";
    }
    if (Find(request.method, other) != nullptr) {
      res.status = request.method == "GET" ? 301 : 307;
      std::string location = UriEscape(other);
      if (!request.query.empty()) absl::StrAppend(&location, "?", UriEscape(request.query));
      res.headers.emplace_back("Location", location);
      if (request.method == "GET") {
        res.content_type = "text/html; charset=utf-8";
        res.body =
            absl::StrCat("<a href=\"", HtmlEscape(location), "\">Moved Permanently</a>.\n\n");
      }
      return res;
    }
    res.Text(404, "404 page not found");
    return res;
  }
  if (route->access != Access::kAnyone &&
      (!IsLocalPeer(request.remote_addr, request.local_addr) ||
       (route->access == Access::kLocalChange && !IsSameHostRequest(request, Hostname())))) {
    res.Text(403, "forbidden");
    return res;
  }
  try {
    route->handler(request, res);
  } catch (const std::exception& e) {
    AGENT_STDERRF("[http] panic recovered: %s %s: %s", request.method, request.path, e.what());
    res = Response();
    res.status = 500;
  } catch (...) {
    AGENT_STDERRF("[http] panic recovered: %s %s: unknown failure", request.method, request.path);
    res = Response();
    res.status = 500;
  }
  return res;
}

}  // namespace agent::http
