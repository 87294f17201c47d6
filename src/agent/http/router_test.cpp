// SPDX-License-Identifier: Apache-2.0
// The router on requests as a listener hands them over: who is a local peer, which routes
// answer whom, and what redirects copy.
#include "agent/http/router.h"

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace agent::http {
namespace {

TEST(LocalPeerTest, AddressPairs) {
  struct Case {
    const char* remote;
    const char* local;
    bool local_peer;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.8.9.10", "10.0.0.5", true},
      {"::1", "::1", true},
      {"::ffff:127.0.0.1", "::ffff:10.0.0.5", true},
      {"10.0.0.5", "10.0.0.5", true},             // a program on this host using its address
      {"::ffff:10.0.0.5", "10.0.0.5", true},      // the same, mapped into IPv6
      {"10.0.0.6", "10.0.0.5", false},            // another host
      {"192.168.101.2", "192.168.101.1", false},  // a guest of the bare-metal relay
      {"128.0.0.1", "10.0.0.5", false},           // just outside 127/8
      {"2001:db8::1", "2001:db8::2", false},
      {"2001:db8::2", "2001:db8::2", true},
      {"fe80::1", "fe80::2", false},  // IPv6 link-local: another host on the link
      {"fe80::1", "::1", false},
      {"febf::1", "2001:db8::2", false},  // the last of fe80::/10
      {"::ffff:10.0.0.6", "10.0.0.5", false},
      {"", "", false},
      {"not an address", "not an address", false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(IsLocalPeer(k.remote, k.local), k.local_peer) << k.remote << " on " << k.local;
  }
}

// Routes that change what the agent does answer only programs of this host, not pages a browser
// on it shows (cross-site requests, DNS rebinding).
TEST(RouterTest, ChangesOnlyFromThisHostsOwnPrograms) {
  Router r;
  r.Handle(
      "GET", "/change", [](const Request&, Response& res) { res.Text(200, "changed"); },
      Access::kLocalChange);
  r.Handle(
      "GET", "/read", [](const Request&, Response& res) { res.Text(200, "read"); },
      Access::kLocalOnly);
  struct Case {
    const char* name;
    const char* remote;
    const char* local;
    const char* host;
    std::vector<std::pair<std::string, std::string>> headers;
    int change;  // status of /change
    int read;    // status of /read
  };
  const Case cases[] = {
      {"script on loopback", "127.0.0.1", "127.0.0.1", "127.0.0.1:1988", {}, 200, 200},
      {"localhost", "127.0.0.1", "127.0.0.1", "LocalHost:1988", {}, 200, 200},
      {"IPv6 loopback", "::1", "::1", "[::1]:1988", {}, 200, 200},
      {"host address", "10.0.0.5", "10.0.0.5", "10.0.0.5:1988", {}, 200, 200},
      {"host address, loopback peer", "127.0.0.1", "10.0.0.5", "10.0.0.5", {}, 200, 200},
      {"HTTP/1.0 without Host", "127.0.0.1", "127.0.0.1", "", {}, 403, 200},
      {"rebound name", "127.0.0.1", "127.0.0.1", "evil.example:1988", {}, 403, 200},
      {"another address of the host", "127.0.0.1", "10.0.0.5", "10.0.0.6", {}, 403, 200},
      {"page with an Origin",
       "127.0.0.1",
       "127.0.0.1",
       "127.0.0.1:1988",
       {{"origin", "http://evil.example"}},
       403,
       200},
      {"page of this very origin",
       "127.0.0.1",
       "127.0.0.1",
       "127.0.0.1:1988",
       {{"origin", "http://127.0.0.1:1988"}},
       403,
       200},
      {"cross-site fetch",
       "127.0.0.1",
       "127.0.0.1",
       "127.0.0.1:1988",
       {{"sec-fetch-site", "Cross-Site"}},
       403,
       200},
      {"same-origin fetch",
       "127.0.0.1",
       "127.0.0.1",
       "127.0.0.1:1988",
       {{"sec-fetch-site", "same-origin"}},
       200,
       200},
      {"typed into the address bar",
       "127.0.0.1",
       "127.0.0.1",
       "127.0.0.1:1988",
       {{"sec-fetch-site", "none"}},
       200,
       200},
      {"page of another port",
       "127.0.0.1",
       "127.0.0.1",
       "127.0.0.1:1988",
       {{"sec-fetch-site", "same-site"}},
       403,
       200},
      {"another host", "10.0.0.6", "10.0.0.5", "10.0.0.5:1988", {}, 403, 403},
      {"link-local peer", "fe80::1", "fe80::2", "[fe80::2]:1988", {}, 403, 403},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Request req;
    req.method = "GET";
    req.remote_addr = k.remote;
    req.local_addr = k.local;
    req.host = k.host;
    req.headers = k.headers;
    req.path = "/change";
    EXPECT_EQ(r.Serve(req).status, k.change);
    req.path = "/read";
    EXPECT_EQ(r.Serve(req).status, k.read);
  }
  Request named;
  named.method = "GET";
  named.path = "/change";
  named.remote_addr = named.local_addr = "127.0.0.1";
  named.host = "buildhost:1988";
  EXPECT_TRUE(IsSameHostRequest(named, "BuildHost"));
  EXPECT_FALSE(IsSameHostRequest(named, "otherhost"));
}

// A redirect copies the path and query into Location and an HTML body: both escaped.
TEST(RouterTest, RedirectsEscapeWhatTheyCopy) {
  Router r;
  r.Handle("GET", "/dir name/x", [](const Request&, Response& res) { res.Text(200, ""); });
  Request req;
  req.method = "GET";
  req.path = "/dir name/x/";
  req.query = "q=\"><script>x</script>&r=%0d%0aSet-Cookie:1";
  Response res = r.Serve(req);
  EXPECT_EQ(res.status, 301);
  ASSERT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.headers[0].second,
            "/dir%20name/x?q=%22%3E%3Cscript%3Ex%3C/script%3E&r=%0d%0aSet-Cookie:1");
  EXPECT_EQ(res.body,
            "<a href=\"/dir%20name/x?q=%22%3E%3Cscript%3Ex%3C/script%3E&amp;r=%0d%0aSet-Cookie:1\">"
            "Moved Permanently</a>.\n\n");
  // A decoded line end in the path is encoded again.
  r.Handle("GET", "/a\r\nb", [](const Request&, Response& res) { res.Text(200, ""); });
  req.path = "/a\r\nb/";
  req.query = "";
  res = r.Serve(req);
  EXPECT_EQ(res.headers[0].second, "/a%0D%0Ab");
}

}  // namespace
}  // namespace agent::http
