// SPDX-License-Identifier: Apache-2.0
#include "agent/http/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace agent::http {

std::string ErrnoText(int err) {
  std::string s = strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Endpoint EndpointOf(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    e.port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    e.port = ntohs(a->sin6_port);
  }
  e.ip = buf;
  return e;
}

Endpoint LocalEndpoint(int fd) {
  sockaddr_storage local{};
  socklen_t local_len = sizeof(local);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  return EndpointOf(local);
}

absl::StatusOr<int> ListenOn(const std::string& host, int port) {
  const std::string where = absl::StrCat("listen tcp ", host, ":", port, ": ");
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (inet_pton(AF_INET, host.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) ==
             1) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return absl::InvalidArgumentError(where + "lookup " + host + ": no such host");
  }
  if (port < 0 || port > 65535) return absl::InvalidArgumentError(where + "invalid port");
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return absl::InternalError(where + "socket: " + ErrnoText(errno));
  // SO_REUSEADDR only: a second process must not be able to share the port.
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    close(fd);
    // An address this host does not have is told apart: a host without it is not at fault.
    if (err == EADDRNOTAVAIL) return absl::NotFoundError(where + "bind: " + ErrnoText(err));
    return absl::UnavailableError(where + "bind: " + ErrnoText(err));
  }
  if (listen(fd, 1024) != 0) {
    int err = errno;
    close(fd);
    return absl::UnavailableError(where + "listen: " + ErrnoText(err));
  }
  return fd;
}

}  // namespace agent::http
