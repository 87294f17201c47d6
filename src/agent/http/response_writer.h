// SPDX-License-Identifier: Apache-2.0
// Framing the listener's answers as HTTP/1.1: status line, fields, length and what becomes of
// the connection.
#ifndef AGENT_HTTP_RESPONSE_WRITER_H_
#define AGENT_HTTP_RESPONSE_WRITER_H_

#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "agent/http/router.h"

namespace agent::http {

// The interim answer to "Expect: 100-continue".
inline constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// What an answer tells of its connection and whether it carries its body.
struct Framing {
  bool keep = false;       // the connection carries another request ("Connection: close" if not)
  bool http10 = false;     // to an HTTP/1.0 client, which keeps the connection only when told so
  bool head_only = false;  // the answer to HEAD ends with its head (its length is still told)
};

// The value of the Keep-Alive field of kept connections: "timeout=2, max=100" (the time-out in
// whole seconds, at least 1).
std::string KeepAliveValue(absl::Duration keep_alive, int max_requests);

// Appends `res` to `out` as one answer; `keep_alive` is the Keep-Alive value it carries when the
// connection is kept.
void WriteResponse(const Response& res, const Framing& framing, const std::string& keep_alive,
                   std::string* out);

// The answer to a request that cannot be read further (`status` and its reason phrase as plain
// text); the connection ends after it.
std::string RefusalAnswer(int status);

}  // namespace agent::http

#endif  // AGENT_HTTP_RESPONSE_WRITER_H_
