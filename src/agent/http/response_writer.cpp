// SPDX-License-Identifier: Apache-2.0
#include "agent/http/response_writer.h"

#include <algorithm>
#include <cstdint>

#include "absl/strings/str_cat.h"
#include "agent/http/status_text.h"

namespace agent::http {

std::string KeepAliveValue(absl::Duration keep_alive, int max_requests) {
  return absl::StrCat("timeout=", std::max<int64_t>(1, absl::ToInt64Seconds(keep_alive)),
                      ", max=", max_requests);
}

void WriteResponse(const Response& res, const Framing& framing, const std::string& keep_alive,
                   std::string* out) {
  absl::StrAppend(out, "HTTP/1.1 ", res.status, " ", StatusText(res.status), "\r\n");
  for (const auto& [k, v] : res.headers) absl::StrAppend(out, k, ": ", v, "\r\n");
  if (!res.content_type.empty()) absl::StrAppend(out, "Content-Type: ", res.content_type, "\r\n");
  absl::StrAppend(out, "Content-Length: ", res.body.size(), "\r\n");
  if (!framing.keep) {
    out->append("Connection: close\r\n");
  } else {
    if (framing.http10) out->append("Connection: keep-alive\r\n");
    absl::StrAppend(out, "Keep-Alive: ", keep_alive, "\r\n");
  }
  out->append("\r\n");
  if (!framing.head_only) out->append(res.body);
}

std::string RefusalAnswer(int status) {
  std::string text = StatusText(status);
  return absl::StrCat("HTTP/1.1 ", status, " ", text, "\r\nContent-Type: ", kTextType,
                      "\r\nContent-Length: ", text.size(), "\r\nConnection: close\r\n\r\n", text);
}

}  // namespace agent::http
