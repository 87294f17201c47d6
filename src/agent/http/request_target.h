// SPDX-License-Identifier: Apache-2.0
// The request target as the router sees it: the path and query of what the request line names,
// percent-decoded.
#ifndef AGENT_HTTP_REQUEST_TARGET_H_
#define AGENT_HTTP_REQUEST_TARGET_H_

#include <map>
#include <string>
#include <string_view>

#include "agent/http/router.h"

namespace agent::http {

// Percent-decoding; in query text "+" also stands for a blank. A "%" not followed by two hex
// digits stays as it is.
std::string PercentDecode(std::string_view s, bool query);

// Adds the parameters of query text ("a=1&b&c=%20") to `params`, names and values decoded; a
// pair without "=" has the empty value, empty pairs are skipped.
void ParseQuery(std::string_view query, std::multimap<std::string, std::string>* params);

// Sets the path (decoded; "/" when empty), the raw query and its parameters of `req` from a
// target as the wire reader accepts it: origin-form, absolute-form (only what follows the
// authority counts: "http://a:1" is "/") or "*".
void ReadTarget(std::string_view target, Request* req);

}  // namespace agent::http

#endif  // AGENT_HTTP_REQUEST_TARGET_H_
