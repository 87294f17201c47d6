// SPDX-License-Identifier: Apache-2.0
// From a request as read to the bytes of its answer: the request the router sees, the router of
// the connection's local address, and the answer framed for the connection.
#ifndef AGENT_HTTP_RESPONDER_H_
#define AGENT_HTTP_RESPONDER_H_

#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "agent/http/router.h"
#include "agent/http/wire.h"

namespace agent::http {

class Responder {
 public:
  // `router` serves connections accepted on any address but those of `local_routers`, which are
  // served by theirs; every router must outlive the responder. Kept connections are told
  // `keep_alive` and `max_requests`.
  Responder(const Router* router, std::vector<std::pair<std::string, const Router*>> local_routers,
            absl::Duration keep_alive, int max_requests);

  // Routes `wire`, read on a connection from `remote_ip` accepted on `local_ip`, and appends its
  // answer to `out`; true when the connection may carry another request (never after the `last`
  // one).
  bool Answer(WireRequest wire, const std::string& remote_ip, const std::string& local_ip,
              bool last, std::string* out) const;

 private:
  const Router& RouterFor(const std::string& local_ip) const;

  const Router* router_;
  const std::vector<std::pair<std::string, const Router*>> local_routers_;
  const std::string keep_alive_;
};

}  // namespace agent::http

#endif  // AGENT_HTTP_RESPONDER_H_
