// SPDX-License-Identifier: Apache-2.0
#include "agent/config/local_ip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "agent/config/config.h"
#include "common/file.h"
#include "common/net.h"
#include "common/strings.h"
#include "framework/log/log.h"
#include "re2/re2.h"

namespace agent::config {
namespace {

std::optional<uint32_t> ParseV4(std::string_view addr) {
  std::string text(addr);
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return ntohl(v4.s_addr);
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    uint32_t host;
    std::memcpy(&host, &v6.s6_addr[12], 4);
    return ntohl(host);
  }
  return std::nullopt;
}

// Opens a TCP connection within `timeout` (or until `stop` is raised) and returns the local
// address as "ip:port" (IPv6 in brackets), the way the connection reports it.
absl::StatusOr<std::string> DialLocalAddr(const std::string& addr, absl::Duration timeout,
                                          common::StopFlag* stop) {
  std::string local;
  absl::Status st = common::net::DialTcp(
      addr, timeout, /*numeric=*/false,
      [&](int fd) {
        sockaddr_storage ss;
        socklen_t len = sizeof(ss);
        char buf[INET6_ADDRSTRLEN];
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
          return std::string(strerror(errno));
        if (ss.ss_family != AF_INET) {
          // The agent's address is an IPv4 address; a connection made over IPv6 cannot tell it.
          auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
          inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof(buf));
          return absl::StrCat("local address [", buf, "] is not an IPv4 address");
        }
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf));
        local = absl::StrCat(buf, ":", ntohs(sin->sin_port));
        return std::string();
      },
      stop);
  if (!st.ok()) return st;
  return local;
}

}  // namespace

bool LooksConfigured(std::string_view ip) {
  // Static, so the expression is compiled once, on first use. PartialMatch looks for four dotted
  // groups of digits anywhere in `ip` and checks no ranges.
  static const re2::RE2 kDotted(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})");
  return re2::RE2::PartialMatch(ip, kDotted);
}

bool isPriviteIP(std::string_view addr) {
  std::optional<uint32_t> v4 = ParseV4(addr);
  if (!v4) return false;
  uint32_t a = *v4;
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
}

bool checkAddr(std::string_view addr) {
  if (addr.empty() || addr == "0.0.0.0" || addr == "::") return false;
  return isPriviteIP(addr);
}

std::optional<std::string> getSSHAddr(const std::string& path) {
  absl::StatusOr<std::string> text = common::file::ToString(path);
  if (!text.ok()) {
    // A host without an SSH server has no such file: the address is resolved another way.
    if (absl::IsNotFound(text.status())) {
      framework::log::INFOF("[config][getSSHAddr] read %s failed:%s\n", path,
                            text.status().message());
    } else {
      framework::log::ERRORF("[config][getSSHAddr] read %s failed:%s\n", path,
                             text.status().message());
    }
    return std::nullopt;
  }
  return ParseSshListenAddress(*text);
}

std::optional<std::string> ParseSshListenAddress(std::string_view text) {
  common::file::LineReader reader{text};
  std::string line;
  // Returns the first acceptable address and leaves later lines unread; reaching the end without
  // one gives nullopt, after which ResolveLocalIp turns to dialling.
  for (;;) {
    absl::StatusOr<bool> more = reader.ReadLine(&line);
    if (!more.ok()) {
      framework::log::ERROR("[config][getSSHAddr] read line failed:", more.status());
      return std::nullopt;
    }
    if (!*more) return std::nullopt;
    std::string_view trimmed = line;
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
    if (!trimmed.starts_with("ListenAddress")) continue;
    std::vector<absl::string_view> parts = absl::StrSplit(common::AV(trimmed), ' ');
    if (parts.size() == 2 && checkAddr(common::SV(parts[1]))) return std::string(parts[1]);
  }
}

absl::StatusOr<std::string> ResolveLocalIp(const std::string& zk, const ResolveOptions& options) {
  if (std::optional<std::string> ssh = getSSHAddr(options.sshd_config)) {
    framework::log::INFOF("[INFO][config][InitLocalIp] Get ssh Addr:%s\n", *ssh);
    return *ssh;
  }
  common::Clock& clock = options.clock != nullptr ? *options.clock : common::SystemClock();
  for (absl::string_view server : absl::StrSplit(zk, ',')) {
    std::string addr(server);
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (options.stop != nullptr && options.stop->raised()) {
        return absl::CancelledError("stopped while resolving the local address");
      }
      absl::StatusOr<std::string> local = DialLocalAddr(addr, options.dial_timeout, options.stop);
      if (local.ok()) {
        std::string ip = local->substr(0, local->find(':'));
        if (options.startup) {
          AGENT_STDERR("[INFO][config][InitLocalIp] get local ip success:", ip);
        } else {
          framework::log::INFO("[INFO][config][InitLocalIp] get local ip success:", ip);
        }
        return ip;
      }
      AGENT_STDERR("[ERROR][config][InitLocalIp] get local addr failed", local.status(),
                   "dial count:", attempt);
      if (options.stop != nullptr) {
        if (!clock.SleepFor(options.pause, *options.stop)) {
          return absl::CancelledError("stopped while resolving the local address");
        }
      } else {
        clock.SleepFor(options.pause);
      }
    }
    AGENT_STDERR("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk=", addr);
  }
  AGENT_STDERR("[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
  return absl::UnavailableError("get local addr failed from all zk in ZkList");
}

absl::Status InitLocalIp(const ResolveOptions& options) {
  absl::StatusOr<std::string> ip = ResolveLocalIp(Config()->Zk, options);
  if (!ip.ok()) return ip.status();
  Edit([&](GlobalConfig& c) { c.Ip = *ip; });
  return absl::OkStatus();
}

}  // namespace agent::config
