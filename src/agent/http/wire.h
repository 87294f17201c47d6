// SPDX-License-Identifier: Apache-2.0
// Reading HTTP/1.x requests off the wire, strictly as RFC 9112 frames them: code on bytes only,
// no sockets, no clock. A listener feeds a connection's bytes as they arrive; the reader tells
// when a request is whole, or why it must be refused (and the connection closed).
//
// What is refused (status, then close): a request line that is not "method SP target SP
// HTTP/x.y" (400; 505 for another HTTP version; 414 when too long); a line ending other than
// CRLF, a bare CR, NUL or any other control character but HTAB in the request line, a field
// name or a value (400); a field name that is not a token or is followed by white space; a
// folded line; Content-Length that is not one decimal number or differs between its lines;
// Transfer-Encoding beside Content-Length, in HTTP/1.0, or whose final coding is not chunked
// (400; 501 for a coding applied before chunked); a missing (HTTP/1.1), repeated or invalid
// Host; a chunk size that is not hexadecimal or overflows, a malformed chunk extension, chunk
// data not followed by CRLF (400); heads over their limits (431).
//
// A body over `max_body` is not read: the request is complete with `body_too_large` set and the
// rest of the connection's bytes are not consumed (the listener answers and closes).
#ifndef AGENT_HTTP_WIRE_H_
#define AGENT_HTTP_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The line-level checks (IsTokenChar, ValidHost, ...), shared with tests and fuzzing.
#include "agent/http/wire_syntax.h"

namespace agent::http {

struct WireLimits {
  size_t max_request_line = 8192;  // with its CRLF; longer: 414
  size_t max_field_line = 8192;    // one field line with its CRLF; longer: 431
  size_t max_head = 65536;         // request line and every field line together; more: 431
  int max_fields = 100;            // field lines of the head (and of a trailer); more: 431
  size_t max_body = size_t{8} << 20;
  int max_leading_blank_lines = 4;  // empty lines tolerated before a request line
};

// One request as read.
struct WireRequest {
  std::string method;
  std::string target;  // as sent (origin-form, absolute-form or "*")
  int minor = 1;       // HTTP/1.<minor>
  // Field lines of the head in order: names in lower case, values without surrounding SP/HTAB.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string host;  // the Host value; the authority of an absolute-form target when there is one
  bool keep_alive = true;        // what the request asks for (version and Connection options)
  bool expect_continue = false;  // HTTP/1.1 "Expect: 100-continue"
  bool body_too_large = false;   // the body was not read (over max_body)
  std::string body;              // de-chunked

  // The first value of field `lower_name` ("" when absent).
  std::string_view Field(std::string_view lower_name) const;
};

class RequestReader {
 public:
  enum class State {
    kHead,      // reading the request line and fields
    kBody,      // reading the body
    kComplete,  // a whole request: take it with Take()
    kError,     // refuse with error_status() and close
  };

  explicit RequestReader(const WireLimits& limits = {});

  // Reads what it can of `data`, the bytes that follow those consumed so far, and returns how
  // many it consumed. Parts of a line are not consumed (hand them again with what follows).
  // A feed ends with the head (so that the caller can decide on the body before it is read);
  // nothing past the end of a request is consumed; calls after kComplete or kError consume
  // nothing.
  size_t Feed(std::string_view data);

  State state() const { return state_; }
  bool head_done() const { return state_ != State::kHead && state_ != State::kError; }
  // Some of a request has been read (a leading empty line counts).
  bool started() const { return state_ != State::kHead || head_bytes_ > 0 || blank_lines_ > 0; }
  // Only in kError: 400, 414, 431, 501 or 505.
  int error_status() const { return error_status_; }
  // Why, for a log line or a test ("bare CR", "Transfer-Encoding with Content-Length", ...).
  const std::string& error() const { return error_; }
  // Bytes held: the body so far and the request's fields.
  size_t held() const { return request_.body.size() + head_bytes_; }
  // While reading a body: the most it can come to (its length, or the cap for a chunked one).
  size_t body_bound() const;
  // Makes room for the whole body at once when its length is known (no regrowth on the way).
  void ReserveBody();
  // The request so far (its head once head_done()).
  const WireRequest& request() const { return request_; }

  // The request (in kComplete); the reader starts afresh for the next one.
  WireRequest Take();
  void Reset();

 private:
  enum class BodyPart { kNone, kLength, kChunkSize, kChunkData, kChunkEnd, kTrailer };

  size_t FeedHead(std::string_view data);
  size_t FeedBody(std::string_view data);
  bool RequestLine(std::string_view line);
  bool FieldLine(std::string_view line);
  bool EndOfHead();
  bool ChunkSizeLine(std::string_view line);
  bool Fail(int status, std::string why);

  WireLimits limits_;
  State state_ = State::kHead;
  int error_status_ = 0;
  std::string error_;
  WireRequest request_;
  bool seen_request_line_ = false;
  int blank_lines_ = 0;
  size_t head_bytes_ = 0;
  int fields_ = 0;
  BodyPart part_ = BodyPart::kNone;
  uint64_t remaining_ = 0;  // body bytes of kLength, chunk bytes of kChunkData
};

}  // namespace agent::http

#endif  // AGENT_HTTP_WIRE_H_
