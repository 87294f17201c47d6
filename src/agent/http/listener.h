// SPDX-License-Identifier: Apache-2.0
// One HTTP listener: a listening socket, a pool of worker threads and a parker.
//
// The parker (the thread in Serve(), one epoll set for the whole listener) accepts connections and
// does every wait on a peer: it reads requests until they are whole (request line, fields and body,
// through the strict wire reader of wire.h), finishes answers the peer does not take at once, and
// drains what a peer still sends after a refusal. A worker is taken only by a whole request, for as
// long as its handler runs, so slow, stalled or trickling peers hold no worker, whatever their
// framing.
//
// Limits: every request must be whole within `io_timeout` of its first byte (the first one within
// `io_timeout` of the connection's opening too); a connection idle after an answer is closed
// after `keep_alive`; at most `max_requests` requests per connection; at most `max_connections`
// open connections (more are closed at once); bodies over `max_body_bytes` are not read (the
// request is answered and the connection closed). Memory of partial requests: half of
// `max_buffered_bytes` for large bodies, in places of `max_body_bytes` each (a body that grows
// past 64 KiB waits for a place, and one that has a place always reads on); the other half for
// the rest (a connection holding more than 16 KiB stops being read while that half is used up;
// the peers wait in their own socket buffers). Small requests never wait for large ones.
#ifndef AGENT_HTTP_LISTENER_H_
#define AGENT_HTTP_LISTENER_H_

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "agent/http/router.h"

namespace agent::http {

struct ListenerOptions {
  int workers = 8;
  absl::Duration io_timeout = absl::Seconds(5);
  absl::Duration keep_alive = absl::Seconds(2);
  int max_requests = 100;
  int max_connections = 4096;
  size_t max_body_bytes = kMaxBodyBytes;
  size_t max_buffered_bytes = size_t{64} << 20;
  // Connections accepted on one of these local addresses are served by its router instead of the
  // listener's own (a wildcard listener that also stands for a more specific one).
  std::vector<std::pair<std::string, const Router*>> local_routers;
};

class Listener {
 public:
  // `router` must outlive the listener.
  Listener(const Router* router, ListenerOptions options);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens on host:port (port 0 picks a free one). The error reads as
  // "listen tcp 127.0.0.1:1988: bind: address already in use".
  absl::Status Bind(const std::string& host, int port);
  int port() const { return port_; }

  // Accepts and serves until Stop() or a failure of the listening socket; returns that failure
  // (OK after Stop()).
  absl::Status Serve();
  // Serve() for several bound listeners from the calling thread, until each is stopped or one
  // fails (that failure is returned).
  static absl::Status ServeAll(const std::vector<Listener*>& listeners);
  // Ends Serve() and waits until it has returned; connections still open are closed with the
  // listener. Safe to call more than once and from any thread but a worker.
  void Stop();

  // Open connections (parked or being served).
  int connections() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace agent::http

#endif  // AGENT_HTTP_LISTENER_H_
