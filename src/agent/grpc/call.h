// SPDX-License-Identifier: Apache-2.0
// Pieces shared by the upstream clients: deadlines, error texts, log copies of messages.
#ifndef AGENT_GRPC_CALL_H_
#define AGENT_GRPC_CALL_H_

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "agent/grpc/channel.h"
#include "google/protobuf/message.h"
#include "proto/methods.h"
#include "proto/tessel3.pb.h"

namespace agent::rpc {

// A call's deadline on the monotonic clock: now plus `timeout_seconds` (0 or less: already
// passed; more than a year counts as a year).
absl::Duration DeadlineIn(int64_t timeout_seconds);

// The message in the Protocol Buffers text format on one line.
std::string ShortText(const google::protobuf::Message& m);
// Records in a log copy of a request: as many as fit in this many bytes (a log line carries at
// most 4 KiB of outside text); the rest are told by their number.
inline constexpr size_t kLogCopyBytes = 4096;

// A transfer request in text form without its token: its records up to kLogCopyBytes, then
// " ...(N records)" when some were left out.
std::string TextWithoutToken(const tessel3::TransferRequest& req);

// JSON form of a message: the schema's field names as keys, in declaration order, zero-valued
// fields left out, 64-bit integers as JSON numbers.
std::string MessageJson(const google::protobuf::Message& m);

// Log copy of a Transfer reply: "Total", "Invalid", "Latency", "Message", "SessionId", always all.
template <typename Response>
std::string ResponseCopy(const Response& r);
extern template std::string ResponseCopy(const tessel3::TransferResponse&);
extern template std::string ResponseCopy(const tessel3::TransferStringResponse&);

// A connection for one call to a Transfer server (the gRPC client's ordinary proxy handling). On
// failure logs "<tag> connection to transfer <addr> failed: <error>".
absl::StatusOr<std::shared_ptr<Channel>> OpenOneShot(const char* tag, const std::string& addr);

// Logs "<tag> sender to transfer: <addr> failed: <error>" for a failed Transfer call and returns
// the error with the client's text: Unavailable when the server did not answer (deadline,
// unavailable), Unknown when it answered with an error.
absl::Status SendFailed(const char* tag, const std::string& addr, const Status& status);

}  // namespace agent::rpc

#endif  // AGENT_GRPC_CALL_H_
