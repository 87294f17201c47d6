// SPDX-License-Identifier: Apache-2.0
// The socket calls of a listener: binding its listening socket, naming the ends of a connection,
// and the texts of their errors.
#ifndef AGENT_HTTP_SOCKETS_H_
#define AGENT_HTTP_SOCKETS_H_

#include <sys/socket.h>

#include <string>

#include "absl/status/statusor.h"

namespace agent::http {

// "address already in use": the system's text with a lower-case first letter, as operators know
// it from other daemons' listen errors.
std::string ErrnoText(int err);

// One end of a connection: "127.0.0.1" or "::1", and its port.
struct Endpoint {
  std::string ip;
  int port = 0;
};
Endpoint EndpointOf(const sockaddr_storage& ss);
// The local end of socket `fd`.
Endpoint LocalEndpoint(int fd);

// A non-blocking listening socket bound to host:port (an IPv4 or IPv6 address; port 0 picks a
// free one). The error reads as "listen tcp 127.0.0.1:1988: bind: address already in use"; it is
// NotFound for an address this host does not have.
absl::StatusOr<int> ListenOn(const std::string& host, int port);

}  // namespace agent::http

#endif  // AGENT_HTTP_SOCKETS_H_
