// SPDX-License-Identifier: Apache-2.0
// TCP dialling with a time limit, for the few places that open a connection themselves.
#ifndef COMMON_NET_H_
#define COMMON_NET_H_

#include <functional>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "common/clock.h"

namespace common::net {

// "host:port" split the way a dialler needs it; an IPv6 host loses its brackets. The host may be
// a name.
absl::StatusOr<std::pair<std::string, std::string>> SplitHostPort(const std::string& addr);

// Connects to `addr` ("host:port") within `timeout` for each address the host resolves to, in
// turn, until `on_connected` (given the connected descriptor, which is closed afterwards) returns
// an empty text; a text it returns counts as that address's error. With `numeric` the host must be
// an IP literal and no name lookup (which may block) is made. The error reads "dial tcp <addr>:
// <last error>", or "dial tcp: lookup <host>: <reason>" when the host does not resolve.
// A raised `cut` ends a connect under way at once ("operation canceled").
absl::Status DialTcp(const std::string& addr, absl::Duration timeout, bool numeric,
                     const std::function<std::string(int fd)>& on_connected,
                     StopFlag* cut = nullptr);

}  // namespace common::net

#endif  // COMMON_NET_H_
