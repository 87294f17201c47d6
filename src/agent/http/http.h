// SPDX-License-Identifier: Apache-2.0
// Start-up of the local HTTP interface: the main, loopback and bare-metal listeners.
#ifndef AGENT_HTTP_HTTP_H_
#define AGENT_HTTP_HTTP_H_

#include <functional>

#include "absl/status/status.h"

namespace agent::http {

// Called when the main or the loopback listener cannot be opened or fails; it does not return
// (the agent's stop path, then exit status 1).
using FatalHandler = std::function<void()>;

// Opens the listeners when the interface is enabled and serves the loopback one in the calling
// thread; returns at once when it is disabled. On a listener failure it writes the error line
// to standard error and calls `on_fatal`.
void StartHttp(const FatalHandler& on_fatal);

// Opens the bare-metal relay listener on 192.168.101.1 and serves it; returns only when that
// fails (typically: the address is not on this host).
absl::Status startHttp4BareMetal();

}  // namespace agent::http

#endif  // AGENT_HTTP_HTTP_H_
