// SPDX-License-Identifier: Apache-2.0
#include "agent/http/responder.h"

#include "agent/http/request_target.h"
#include "agent/http/response_writer.h"

namespace agent::http {

Responder::Responder(const Router* router,
                     std::vector<std::pair<std::string, const Router*>> local_routers,
                     absl::Duration keep_alive, int max_requests)
    : router_(router),
      local_routers_(std::move(local_routers)),
      keep_alive_(KeepAliveValue(keep_alive, max_requests)) {}

bool Responder::Answer(WireRequest wire, const std::string& remote_ip, const std::string& local_ip,
                       bool last, std::string* out) const {
  Request req;
  req.method = std::move(wire.method);
  Framing framing;
  framing.head_only = req.method == "HEAD";
  ReadTarget(wire.target, &req);
  req.host = std::move(wire.host);
  req.headers = std::move(wire.fields);
  req.body = std::move(wire.body);
  if (wire.body_too_large) {
    req.body_status = absl::ResourceExhaustedError("request body too large");
  }
  req.remote_addr = remote_ip;
  req.local_addr = local_ip;

  Response res = RouterFor(local_ip).Serve(req);
  framing.keep = wire.keep_alive && !last && !wire.body_too_large;
  framing.http10 = wire.minor == 0;
  WriteResponse(res, framing, keep_alive_, out);
  return framing.keep;
}

const Router& Responder::RouterFor(const std::string& local_ip) const {
  for (const auto& [ip, router] : local_routers_) {
    if (ip == local_ip) return *router;
  }
  return *router_;
}

}  // namespace agent::http
