// SPDX-License-Identifier: Apache-2.0
// Requests, replies and the router shared by every listener of the local HTTP interface.
//
// The router knows nothing of sockets: a listener turns what it read into a Request, the router
// picks the handler and the handler fills a Response. Everything here may be used from any thread
// once the routes are registered (registration itself happens before serving starts).
#ifndef AGENT_HTTP_ROUTER_H_
#define AGENT_HTTP_ROUTER_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "agent/grpc/relay.h"

namespace agent::http {

inline constexpr char kJsonType[] = "application/json; charset=utf-8";
inline constexpr char kTextType[] = "text/plain; charset=utf-8";

// Request bodies larger than this are not read (every transfer encoding).
inline constexpr size_t kMaxBodyBytes = size_t{8} << 20;

struct Request {
  std::string method;                              // "GET", "POST", ...
  std::string path;                                // without the query
  std::string query;                               // the raw query text after "?", "" when none
  std::multimap<std::string, std::string> params;  // decoded query parameters
  std::string body;
  // Why the body could not be read whole (too large, connection failed); OK otherwise.
  absl::Status body_status;
  std::string remote_addr;  // peer address text ("127.0.0.1", "::1")
  std::string local_addr;   // the address the connection was accepted on
  // The authority the request names: Host, or that of an absolute-form target.
  std::string host;
  // Header fields in order, names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a query parameter; "" when absent.
  std::string Param(const std::string& key) const;
  bool HasParam(const std::string& key) const { return params.count(key) > 0; }
  // The first value of header field `lower_name`; nullptr when absent.
  const std::string* Header(std::string_view lower_name) const;
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  void Json(int code, std::string json);
  void Text(int code, std::string text);
  // The RetCode/Message object (or any relay result object): a JSON object, keys ascending.
  void Ret(int code, const rpc::ResultMap& object);
};

// Codes of the RetCode/Message object.
inline constexpr int64_t kRetOk = 0;
inline constexpr int64_t kRetErrorData = 110101;
inline constexpr int64_t kRetInvalidFormat = 110102;
inline constexpr int64_t kRetMetricOrEndpointNull = 110103;
inline constexpr int64_t kRetEndpointInvalid = 110110;
inline constexpr int64_t kRetMetricInvalid = 110111;
inline constexpr int64_t kRetTimestampInvalid = 110112;
inline constexpr int64_t kRetTagsInvalid = 110113;
inline constexpr int64_t kRetUpstreamFailed = 110114;

// Sets "RetCode" and "Message" of `object`.
void SetRet(rpc::ResultMap* object, int64_t code, const std::string& message);

// True when `remote` may use the operator routes on a connection accepted on `local`: the peer is
// on the loopback network (127.0.0.0/8, ::1, or either mapped into IPv6), or it is the address
// the connection came in on (a program on this host talking to the host address).
bool IsLocalPeer(const std::string& remote, const std::string& local);

using Handler = std::function<void(const Request&, Response&)>;

// True when a request to a route that changes the agent's state comes from the agent's own host
// and not from a web page a browser on it shows: no Origin field, no Sec-Fetch-Site other than
// "none" or "same-origin", and a Host that names the listener's address, a loopback address,
// "localhost" or `hostname` (anything else may be a name an attacker's DNS points at this host).
bool IsSameHostRequest(const Request& request, const std::string& hostname);

enum class Access {
  kAnyone,
  kLocalOnly,  // 403 "forbidden" unless IsLocalPeer
  // kLocalOnly, and 403 "forbidden" unless IsSameHostRequest: routes that change what the agent
  // does (a browser on the host is a local peer too).
  kLocalChange,
};

// A redirect target as it may stand in a Location field: bytes a URI may not hold unencoded
// are percent-encoded (a "%" already followed by two hex digits is kept).
std::string UriEscape(std::string_view text);
// Text for HTML: &, <, >, " and ' as character references.
std::string HtmlEscape(std::string_view text);

class Router {
 public:
  void Handle(const std::string& method, const std::string& path, Handler handler,
              Access access = Access::kAnyone);
  // Every path that begins with `prefix` (which ends with "/") and has no exact route.
  void HandlePrefix(const std::string& method, const std::string& prefix, Handler handler,
                    Access access = Access::kAnyone);

  // Picks and runs the handler. No route: 404 "404 page not found" (also when the path exists
  // for another method). A path that differs from a route of the same method only by a
  // trailing "/": 301 (GET) or 307 (other methods) to the route, the query kept. A handler that
  // throws: a report on standard error and 500 with an empty body.
  Response Serve(const Request& request) const;

  // Every route registered, exact ones by (method, path) then prefixes in registration order
  // (`prefix` true, `path` the prefix).
  struct RouteInfo {
    std::string method;
    std::string path;
    bool prefix = false;
    Access access = Access::kAnyone;
  };
  std::vector<RouteInfo> Routes() const;

 private:
  struct Route {
    Handler handler;
    Access access = Access::kAnyone;
  };
  const Route* Find(const std::string& method, const std::string& path) const;

  std::map<std::pair<std::string, std::string>, Route> exact_;  // (method, path)
  std::vector<std::pair<std::pair<std::string, std::string>, Route>> prefixes_;
};

}  // namespace agent::http

#endif  // AGENT_HTTP_ROUTER_H_
