// SPDX-License-Identifier: Apache-2.0
// Calls to the RozavErovor service through the heartbeat pool. The server is always the one the
// agent's configured IP hashes to, whatever IP text a call carries.
#ifndef AGENT_GRPC_HEARTBEAT_H_
#define AGENT_GRPC_HEARTBEAT_H_

#include <string>

#include "absl/status/statusor.h"
#include "proto/tessel3.pb.h"

namespace agent::grpc {

absl::StatusOr<tessel3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count,
                                                                   const std::string& ip);
absl::Status ReportVersion(const std::string& ip, const std::string& version);
absl::StatusOr<tessel3::MonitorItemsResponse> MinePlugins(const std::string& ip);
absl::StatusOr<tessel3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip);

// Log copy of a kernel-log rules reply: {"Items":[{"Id","Name","Content","ShortName"}...],
// "SessionId"}.
std::string formatKlogResponse(const tessel3::KernelLogConfResponse& resp);

}  // namespace agent::grpc

#endif  // AGENT_GRPC_HEARTBEAT_H_
