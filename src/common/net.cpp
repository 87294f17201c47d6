// SPDX-License-Identifier: Apache-2.0
#include "common/net.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"

namespace common::net {

absl::StatusOr<std::pair<std::string, std::string>> SplitHostPort(const std::string& addr) {
  if (addr.empty()) return absl::InvalidArgumentError("dial tcp: missing address");
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return absl::InvalidArgumentError(
        absl::StrCat("dial tcp: address ", addr, ": missing port in address"));
  }
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::make_pair(host, addr.substr(colon + 1));
}

namespace {

// 0 when `fd` connected within `timeout`; otherwise the errno of the failure.
int ConnectWithin(int fd, const sockaddr* sa, socklen_t len, absl::Duration timeout,
                  StopFlag* cut) {
  if (cut != nullptr && cut->raised()) return ECANCELED;
  if (connect(fd, sa, len) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd pfd[2] = {{fd, POLLOUT, 0}, {cut != nullptr ? cut->WakeFd() : -1, POLLIN, 0}};
  const int ms = static_cast<int>(absl::ToInt64Milliseconds(timeout));
  int n;
  do {
    n = poll(pfd, 2, ms);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return ETIMEDOUT;
  if (n < 0) return errno;
  if (pfd[0].revents == 0) return ECANCELED;
  int err = 0;
  socklen_t err_len = sizeof(err);
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len);
  return err;
}

}  // namespace

absl::Status DialTcp(const std::string& addr, absl::Duration timeout, bool numeric,
                     const std::function<std::string(int fd)>& on_connected, StopFlag* cut) {
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return hp.status();
  addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  if (numeric) hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res);
  if (gai != 0) {
    return absl::UnavailableError(
        absl::StrCat("dial tcp: lookup ", hp->first, ": ", gai_strerror(gai)));
  }
  std::string last_error = "no address";
  bool done = false;
  for (addrinfo* ai = res; ai != nullptr && !done; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_error = strerror(errno);
      continue;
    }
    const int err = ConnectWithin(fd, ai->ai_addr, ai->ai_addrlen, timeout, cut);
    if (err == 0) {
      last_error = on_connected(fd);
      done = last_error.empty();
    } else {
      last_error = absl::StrCat("connect: ", strerror(err));
    }
    close(fd);
  }
  freeaddrinfo(res);
  if (!done) return absl::UnavailableError(absl::StrCat("dial tcp ", addr, ": ", last_error));
  return absl::OkStatus();
}

}  // namespace common::net
