// SPDX-License-Identifier: Apache-2.0
#include "agent/http/request_target.h"

#include "absl/strings/str_split.h"
#include "common/hex.h"

namespace agent::http {

using common::HexValue;
using common::PercentEscapeAt;

std::string PercentDecode(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (PercentEscapeAt(s, i)) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (query && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void ParseQuery(std::string_view query, std::multimap<std::string, std::string>* params) {
  for (absl::string_view piece :
       absl::StrSplit(absl::string_view(query.data(), query.size()), '&', absl::SkipEmpty())) {
    const std::string_view pair(piece.data(), piece.size());
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      params->emplace(PercentDecode(pair, true), "");
    } else {
      params->emplace(PercentDecode(pair.substr(0, eq), true),
                      PercentDecode(pair.substr(eq + 1), true));
    }
  }
}

void ReadTarget(std::string_view target, Request* req) {
  if (!target.empty() && target[0] != '/' && target != "*") {
    // absolute-form: what follows the authority.
    const size_t scheme = target.find("://");
    target.remove_prefix(scheme == std::string_view::npos ? target.size() : scheme + 3);
    const size_t path = target.find_first_of("/?");
    target = path == std::string_view::npos ? std::string_view() : target.substr(path);
  }
  const size_t q = target.find('?');
  req->path = PercentDecode(target.substr(0, q), false);
  if (req->path.empty()) req->path.push_back('/');
  if (q != std::string_view::npos) {
    req->query = std::string(target.substr(q + 1));
    ParseQuery(req->query, &req->params);
  }
}

}  // namespace agent::http
