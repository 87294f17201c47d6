// SPDX-License-Identifier: Apache-2.0
// The outcome of a unary call: a gRPC status code and its message, and how the codes are read
// from what a server sends (grpc-status, an HTTP status, an HTTP/2 error code).
#ifndef AGENT_GRPC_STATUS_H_
#define AGENT_GRPC_STATUS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace agent::rpc {

// The gRPC status codes, by their numbers on the wire.
enum class Code : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

struct Status {
  Status() = default;
  Status(Code c, std::string m) : code(c), message(std::move(m)) {}
  bool ok() const { return code == Code::kOk; }

  Code code = Code::kOk;
  std::string message;
};

// "Unavailable", "DeadlineExceeded", ...: the names of the codes in error texts.
const char* CodeName(Code code);

// The code a grpc-status value names: decimal digits without a sign for 0 to 16; anything else
// is kUnknown.
Code CodeFromGrpcStatus(std::string_view value);

// The code for a reply without grpc-status, from its HTTP status.
Code CodeFromHttpStatus(int http_status);

// The code for a stream the server reset with this HTTP/2 error code before a status came.
Code CodeFromResetStream(uint32_t h2_error);

// grpc-message as sent (percent-encoded UTF-8) to its text; a "%" not followed by two
// hexadecimal digits stays as it is. At most `limit` bytes of text are kept, then "...".
std::string DecodeGrpcMessage(std::string_view value, size_t limit);

}  // namespace agent::rpc

#endif  // AGENT_GRPC_STATUS_H_
