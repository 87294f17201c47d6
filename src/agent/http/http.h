// SPDX-License-Identifier: Apache-2.0
// The local HTTP interface: the main, loopback and bare-metal listeners of one agent.
#ifndef AGENT_HTTP_HTTP_H_
#define AGENT_HTTP_HTTP_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "agent/http/listener.h"
#include "agent/http/routes.h"

namespace agent::http {

// Told when the main or the loopback listener fails while serving (the agent then stops and ends
// with status 1).
using FatalHandler = std::function<void(const absl::Status&)>;

class HttpServer {
 public:
  // `services` must outlive the server.
  explicit HttpServer(Services services);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // When the interface is enabled: binds the main and loopback listeners (an error is returned,
  // after its line on standard error) and serves them, and the bare-metal relay's listener when
  // its address is on this host, on threads of the server's own. A failure of the main or
  // loopback listener while serving is written to standard error and told to `on_fatal`.
  absl::Status Start(FatalHandler on_fatal);
  // Closes the listeners and their connections and joins every thread. Safe to call more than
  // once.
  void Stop();

  // The loopback listener's port (0 before Start or when the interface is disabled).
  int loopback_port() const;

 private:
  // Serves the main and loopback listeners from the calling thread; a failure is fatal.
  void Serve();

  Services services_;
  Router main_router_;
  Router bare_metal_router_;
  FatalHandler on_fatal_;
  std::unique_ptr<Listener> main_;
  std::unique_ptr<Listener> loopback_;
  std::unique_ptr<Listener> bare_metal_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  bool stopping_ = false;  // guarded by mu_
};

// Opens the bare-metal relay listener on 192.168.101.1 with `router` and serves it; returns when
// that fails (typically: the address is not on this host) or the listener is stopped.
absl::Status startHttp4BareMetal(Listener& listener);

}  // namespace agent::http

#endif  // AGENT_HTTP_HTTP_H_
