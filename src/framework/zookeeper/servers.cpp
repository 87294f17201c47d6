// SPDX-License-Identifier: Apache-2.0
// The server list of a connection string and why none of it could be opened.
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "framework/zookeeper/zk.h"

namespace framework::zookeeper {

std::string UnresolvedHosts(const std::vector<std::string>& servers) {
  std::vector<std::string> unresolved;
  for (const std::string& server : servers) {
    std::string host = server.substr(0, server.rfind(':'));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (found != nullptr) freeaddrinfo(found);
    if (rc != 0) {
      unresolved.push_back(
          absl::StrCat("host ", host, " does not resolve (", gai_strerror(rc), ")"));
    }
  }
  return absl::StrJoin(unresolved, "; ");
}

std::string WhyNotOpened(const std::vector<std::string>& servers, int open_errno) {
  // The client's own errno for a name that does not resolve is ENOENT or EINVAL, which says
  // nothing of it: look the names up again to say which one.
  std::string unresolved = UnresolvedHosts(servers);
  return unresolved.empty() ? strerror(open_errno) : unresolved;
}

std::vector<std::string> ServerList(const std::string& conn_str) {
  std::vector<std::string> servers;
  for (absl::string_view s : absl::StrSplit(conn_str, ',')) {
    std::string server(s);
    // A server without a port uses ZooKeeper's default port. An IPv6 address in brackets keeps
    // its colons inside the brackets.
    size_t close = server.rfind(']');
    size_t colon = server.rfind(':');
    if (colon == std::string::npos || (close != std::string::npos && colon < close)) {
      server += ":2181";
    }
    servers.push_back(std::move(server));
  }
  return servers;
}

ZkPool::ZkPool(Executor post, absl::Duration event_wait, Backoff backoff)
    : post_(std::move(post)), event_wait_(event_wait), backoff_(backoff) {}

ZkPool::~ZkPool() { Close(); }

}  // namespace framework::zookeeper
