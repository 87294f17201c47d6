// SPDX-License-Identifier: Apache-2.0
// Relays of complete transfer requests handed over by local programs, with their own token.
#ifndef AGENT_GRPC_RELAY_H_
#define AGENT_GRPC_RELAY_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>

#include "absl/status/status.h"
#include "proto/tessel3.pb.h"

namespace agent::rpc {

// Outcome of a relay for the local client: keys in ascending order, integer or text values.
using ResultMap = std::map<std::string, std::variant<int64_t, std::string>>;
std::string ResultMapJson(const ResultMap& m);

}  // namespace agent::rpc

#endif  // AGENT_GRPC_RELAY_H_
