// SPDX-License-Identifier: Apache-2.0
// HTTP CONNECT proxies for connections opened for a single call, chosen from the environment the
// way gRPC clients choose them: the first set of grpc_proxy, https_proxy and http_proxy names the
// proxy ("http://[user:password@]host[:port]", or "host:port"; the port defaults to 443), and the
// first set of no_grpc_proxy and no_proxy lists the hosts reached directly.
#ifndef AGENT_GRPC_PROXY_H_
#define AGENT_GRPC_PROXY_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace agent::rpc {

struct Proxy {
  std::string host;  // without brackets
  std::string port;
  std::string authorization;  // the Proxy-Authorization value ("Basic ..."), or empty
  std::string Name() const;   // host:port, an IPv6 host in brackets
};

// Reads one environment variable: nullptr when it is not set.
using Getenv = std::function<const char*(const char* name)>;

// The proxy to reach `target_host` through, or none. A proxy setting that cannot be used (another
// scheme, no host) is logged once and means no proxy.
std::optional<Proxy> ProxyFor(std::string_view target_host, const Getenv& getenv);

// True when `host` is excluded by the list `no_proxy`: entries split by commas, "*" for every
// host, "name" for that host and its subdomains (".name" the same), "address/bits" for the IP
// addresses in that network.
bool NoProxyMatches(std::string_view host, std::string_view no_proxy);

// The request that asks the proxy for a tunnel to `target` (host:port).
std::string ConnectRequest(std::string_view target, const Proxy& proxy);

// Reads the proxy's answer at the start of `in`. 0 while its head is not complete; otherwise the
// head's length, with `error` empty for a 2xx answer and describing the refusal else. A head over
// 8 KiB is refused.
size_t ReadConnectReply(std::string_view in, std::string* error);

}  // namespace agent::rpc

#endif  // AGENT_GRPC_PROXY_H_
