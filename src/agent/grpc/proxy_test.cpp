// SPDX-License-Identifier: Apache-2.0
#include "agent/grpc/proxy.h"

#include <map>
#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace agent::rpc {
namespace {

// Checks proxy selection, the exclusion lists and the tunnel handshake through tables of cases,
// without touching the real environment or a network. EnvOf turns a map into the variable reader
// that ProxyFor expects; the closure owns the map, so the pointers it returns stay valid as long
// as that reader lives. A name missing from the map reads as nullptr, while an empty value stays
// an empty string, so the tests can tell the two apart.
Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(ProxyTest, TheFirstSetVariableNamesTheProxy) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* want;  // Name(), or nullptr for none
    const char* auth;
  } cases[] = {
      {{}, nullptr, ""},
      {{{"http_proxy", "http://p1:3128"}}, "p1:3128", ""},
      {{{"https_proxy", "p2:8080"}, {"http_proxy", "http://p1:3128"}}, "p2:8080", ""},
      {{{"grpc_proxy", "http://p0"}, {"https_proxy", "p2:8080"}}, "p0:443", ""},
      {{{"grpc_proxy", ""}, {"http_proxy", "http://p1:3128/"}}, "p1:3128", ""},
      {{{"http_proxy", "http://user:pw@[::1]:3128"}}, "[::1]:3128", "Basic dXNlcjpwdw=="},
      {{{"http_proxy", "https://p1:3128"}}, nullptr, ""},  // TLS to a proxy is not spoken
      {{{"http_proxy", "http://:3128"}}, nullptr, ""},
      {{{"http_proxy", "http://p1:99999"}}, nullptr, ""},
  };
  for (const Case& c : cases) {
    // No exclusion variable is set in these cases, so the outcome depends on the proxy setting
    // alone.
    std::optional<Proxy> p = ProxyFor("10.1.2.3", EnvOf(c.env));
    if (c.want == nullptr) {
      // The streamed Name() is evaluated only when the expectation fails, which is when p holds a
      // value.
      EXPECT_FALSE(p.has_value()) << p->Name();
      continue;
    }
    // ASSERT and not EXPECT, because the lines below dereference p.
    ASSERT_TRUE(p.has_value()) << c.want;
    EXPECT_EQ(p->Name(), c.want);
    EXPECT_EQ(p->authorization, c.auth);
  }
}

TEST(ProxyTest, NoProxyLists) {
  struct Case {
    const char* host;
    const char* list;
    bool excluded;
  } cases[] = {{"example.com", "example.com", true},
               {"a.example.com", "example.com", true},
               {"a.example.com", ".example.com", true},
               {"example.com", ".example.com", true},
               {"badexample.com", "example.com", false},
               {"EXAMPLE.com", " other.org , Example.COM ", true},
               {"10.1.2.3", "10.1.0.0/16", true},
               {"10.2.2.3", "10.1.0.0/16", false},
               {"10.1.2.3", "10.1.2.3", true},
               {"::1", "::1/128", true},
               {"::1", "10.0.0.0/8", false},
               {"10.1.2.3", "*", true},
               {"10.1.2.3", "", false},
               {"10.1.2.3", "10.1.2.3/40", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.host, c.list), c.excluded) << c.host << " in " << c.list;
  }
  // no_grpc_proxy is read before no_proxy.
  Getenv env = EnvOf({{"http_proxy", "p:1"}, {"no_grpc_proxy", "10.0.0.0/8"}, {"no_proxy", "*"}});
  EXPECT_FALSE(ProxyFor("10.1.2.3", env).has_value());
  // This would fail if no_proxy were read as well, since its "*" excludes every host.
  EXPECT_TRUE(ProxyFor("192.0.2.1", env).has_value());
}

TEST(ProxyTest, TheTunnelRequestAndItsAnswer) {
  Proxy p{"proxy", "3128", "Basic dXNlcjpwdw=="};
  EXPECT_EQ(ConnectRequest("10.1.2.3:7000", p),
            "CONNECT 10.1.2.3:7000 HTTP/1.1\r\nHost: 10.1.2.3:7000\r\n"
            "Proxy-Authorization: Basic dXNlcjpwdw==\r\n\r\n");
  struct Case {
    std::string in;
    // Length of the head with its blank line: the first status line has 35 characters, plus 4
    // makes 39, and the trailing "PRI" is left uncounted. 0 means more input is needed.
    size_t want;
    const char* error;  // a part of it; "" for none
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\nPRI", 39, ""},
      {"HTTP/1.0 200 OK\r\nVia: x\r\n\r\n", 27, ""},
      {"HTTP/1.1 200 Connection est", 0, ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 46, "407 Proxy Authentication"},
      {"SSH-2.0-OpenSSH\r\n\r\n", 19, "refused the tunnel"},
      {std::string(9000, 'a'), 9000, "over 8192 bytes"},
  };
  for (const Case& c : cases) {
    std::string error;
    // Input is cut to 40 characters in messages because one case is 9000 long.
    EXPECT_EQ(ReadConnectReply(c.in, &error), c.want) << c.in.substr(0, 40);
    // An empty expected text has to be compared exactly: find("") succeeds on any string and would
    // prove nothing.
    if (*c.error == '\0') {
      EXPECT_EQ(error, "") << c.in.substr(0, 40);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace agent::rpc
