// SPDX-License-Identifier: Apache-2.0
#include "agent/grpc/status.h"

#include <algorithm>

#include "common/hex.h"

namespace agent::rpc {

// Translates between a gRPC outcome as a server expresses it and the agent's Code, and gives codes
// their text for error messages. A reply is read from its grpc-status text, or failing that from
// its HTTP status or the HTTP/2 reset code. The functions share no state and report no errors of
// their own: input they do not recognise becomes a fallback code, kUnknown for the two kinds of
// status and kInternal for resets. DecodeGrpcMessage turns the accompanying message into bounded
// text.
const char* CodeName(Code code) {
  switch (code) {
    case Code::kOk:
      return "OK";
    case Code::kCancelled:
      return "Canceled";
    case Code::kUnknown:
      return "Unknown";
    case Code::kInvalidArgument:
      return "InvalidArgument";
    case Code::kDeadlineExceeded:
      return "DeadlineExceeded";
    case Code::kNotFound:
      return "NotFound";
    case Code::kAlreadyExists:
      return "AlreadyExists";
    case Code::kPermissionDenied:
      return "PermissionDenied";
    case Code::kResourceExhausted:
      return "ResourceExhausted";
    case Code::kFailedPrecondition:
      return "FailedPrecondition";
    case Code::kAborted:
      return "Aborted";
    case Code::kOutOfRange:
      return "OutOfRange";
    case Code::kUnimplemented:
      return "Unimplemented";
    case Code::kInternal:
      return "Internal";
    case Code::kUnavailable:
      return "Unavailable";
    case Code::kDataLoss:
      return "DataLoss";
    case Code::kUnauthenticated:
      return "Unauthenticated";
  }
  // Reached by a Code cast from a number that has no enumerator, such as 99.
  return "Unknown";
}

Code CodeFromGrpcStatus(std::string_view value) {
  // Two characters at most keep n within 99, so the sum below cannot overflow.
  if (value.empty() || value.size() > 2) return Code::kUnknown;
  // A padded number such as "01" is refused, while a lone "0" passes and means kOk.
  if (value.size() == 2 && value[0] == '0') return Code::kUnknown;
  int n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return Code::kUnknown;
    // "14" gives 1, then 1 * 10 + 4 = 14, which is kUnavailable.
    n = n * 10 + (c - '0');
  }
  return n <= 16 ? static_cast<Code>(n) : Code::kUnknown;
}

Code CodeFromHttpStatus(int http_status) {
  switch (http_status) {
    case 400:
      return Code::kInternal;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::kUnavailable;
    // Even a 200 lands here, because without grpc-status it does not prove that the call
    // succeeded.
    default:
      return Code::kUnknown;
  }
}

Code CodeFromResetStream(uint32_t h2_error) {
  switch (h2_error) {
    case 0x7:  // REFUSED_STREAM: the server did not begin the call
      return Code::kUnavailable;
    case 0x8:  // CANCEL
      return Code::kCancelled;
    case 0xb:  // ENHANCE_YOUR_CALM
      return Code::kResourceExhausted;
    case 0xc:  // INADEQUATE_SECURITY
      return Code::kPermissionDenied;
    default:
      return Code::kInternal;
  }
}

std::string DecodeGrpcMessage(std::string_view value, size_t limit) {
  std::string out;
  // Decoding never lengthens the text, so this is enough unless the "..." is added, which comes on
  // top of the limit.
  out.reserve(std::min(value.size(), limit));
  for (size_t i = 0; i < value.size(); ++i) {
    // Tested only while input is left: with limit 3, "abc" stays whole and "abcdef" becomes
    // "abc...". The limit counts bytes, so the cut can split a UTF-8 character.
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    if (common::PercentEscapeAt(value, i)) {
      // "%C3" gives 12 * 16 + 3 = 195, the byte 0xC3. The output is not scanned again, so "%2541"
      // becomes "%41" and not "A".
      out.push_back(
          static_cast<char>(common::HexValue(value[i + 1]) * 16 + common::HexValue(value[i + 2])));
      // Together with the loop's own increment this passes the three characters of the escape.
      i += 2;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

}  // namespace agent::rpc
