// SPDX-License-Identifier: Apache-2.0
// The agent's routes in process: a listener on a free loopback port, the real router, and the
// stand-in upstream behind it over gRPC. The pushes have their own file (push_test.cpp).
#include "agent/http/routes.h"

#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "agent/config/config.h"
#include "agent/http/router.h"
#include "agent/http/stats.h"
#include "agent/http/testing/routes_fixture.h"
#include "agent/http/testing/served.h"
#include "common/clock.h"
#include "common/testing/temp_dir.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "httplib.h"
#include "re2/re2.h"
#include "simdjson.h"

namespace agent::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Who may use each of the agent's routes. The list is checked against the router both ways, so
// a route added without a line here fails until someone decides who may use it; every route
// that changes what the agent does or where it sends refuses cross-site and foreign-Host
// requests.
TEST_F(RoutesTest, EveryRouteHasItsAccessAndChangesAreRefusedToPagesAndRebinding) {
  using Key = std::pair<std::string, std::string>;
  const std::map<Key, Access> want = {
      {{"GET", "/api"}, Access::kAnyone},
      {{"GET", "/api/cache"}, Access::kAnyone},
      {{"GET", "/api/collect"}, Access::kAnyone},
      {{"GET", "/api/config"}, Access::kAnyone},
      {{"GET", "/api/metrics"}, Access::kAnyone},
      {{"GET", "/api/reload"}, Access::kLocalChange},
      {{"GET", "/api/stats"}, Access::kAnyone},
      {{"GET", "/api/version"}, Access::kAnyone},
      {{"GET", "/debug/transfer"}, Access::kLocalChange},
      {{"GET", "/debug/zk"}, Access::kLocalChange},
      {{"POST", "/api/update"}, Access::kLocalChange},
      // Other hosts relay their batches here, with their own token.
      {{"POST", "/api/upload"}, Access::kAnyone},
      {{"GET", "/debug/pprof/"}, Access::kLocalOnly},
      {{"GET", "/debug/pprof/block"}, Access::kLocalOnly},
      {{"GET", "/debug/pprof/cmdline"}, Access::kLocalOnly},
      {{"GET", "/debug/pprof/heap"}, Access::kLocalOnly},
      {{"GET", "/debug/pprof/mutex"}, Access::kLocalOnly},
      {{"GET", "/debug/pprof/profile"}, Access::kLocalOnly},
      {{"GET", "/debug/pprof/symbol"}, Access::kLocalOnly},
      {{"POST", "/debug/pprof/symbol"}, Access::kLocalOnly},
      {{"GET", "/debug/pprof/threadcreate"}, Access::kLocalOnly},
      {{"GET", "/debug/pprof/threads"}, Access::kLocalOnly},
      {{"GET", "/debug/pprof/trace"}, Access::kLocalOnly},
  };
  std::map<Key, Access> got;
  std::vector<Router::RouteInfo> changing;
  for (const Router::RouteInfo& route : router_->Routes()) {
    got[{route.method, route.path + (route.prefix ? "*" : "")}] = route.access;
    if (route.access == Access::kLocalChange) changing.push_back(route);
  }
  EXPECT_EQ(got, want);
  ASSERT_FALSE(changing.empty());

  // Requests from this host that a browser's page (or a name rebound to this host) would make.
  struct Refused {
    const char* name;
    const char* host;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Refused refused[] = {
      {"page with an Origin", "127.0.0.1:1988", {{"origin", "http://evil.example"}}},
      {"cross-site fetch", "127.0.0.1:1988", {{"sec-fetch-site", "cross-site"}}},
      {"same-site fetch", "127.0.0.1:1988", {{"sec-fetch-site", "same-site"}}},
      {"rebound name", "evil.example:1988", {}},
      {"no Host", "", {}},
  };
  for (const Router::RouteInfo& route : changing) {
    for (const Refused& r : refused) {
      SCOPED_TRACE(route.method + " " + route.path + ": " + r.name);
      Request req;
      req.method = route.method;
      req.path = route.path;
      req.query = "addr=127.0.0.1:2181";
      req.params.emplace("addr", "127.0.0.1:2181");
      req.body = "[]";
      req.remote_addr = req.local_addr = "127.0.0.1";
      req.host = r.host;
      req.headers = r.headers;
      Response res = router_->Serve(req);
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body, "forbidden");
    }
    // And from another host, whatever it sends.
    Request far;
    far.method = route.method;
    far.path = route.path;
    far.remote_addr = "10.0.0.6";
    far.local_addr = "10.0.0.5";
    far.host = "10.0.0.5:1988";
    EXPECT_EQ(router_->Serve(far).status, 403) << route.path;
  }
  // Nothing refused was applied.
  EXPECT_EQ(config::Config()->Zk, "");
}

TEST_F(RoutesTest, ApiIndexAndVersion) {
  httplib::Result r = Get("/api");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(
      r->body,
      "{\"/api/cache\":\"缓存查询\",\"/api/collect\":\"查看所有的监控项\","
      "\"/api/config\":\"查看配置文件\",\"/api/metrics\":\"获取监控数据\","
      "\"/api/reload\":\"重新加载配置\",\"/api/stats\":\"查看统计信息\","
      "\"/api/update\":\"上传监控数据\",\"/api/upload\":\"上传监控数据(新)\","
      "\"/api/version\":\"查看版本信息\",\"/debug/pprof\":\"pprof性能检测\","
      "\"/debug/transfer\":\"用于配置动态修改调试\",\"/debug/zk\":\"用于配置动态修改zk地址\"}");
  r = Get("/api/version");
  ASSERT_TRUE(r);
  EXPECT_TRUE(RE2::FullMatch(
      r->body, R"(\{"commitNo":"[0-9a-f]{40}","status":"running","version":"\d+\.\d+\.\d+"\})"))
      << r->body;
}

TEST_F(RoutesTest, MetricsAreTheTextFormat) {
  httplib::Result r = Get("/api/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(r->body, HasSubstr("# TYPE process_resident_memory_bytes gauge"));
}

TEST_F(RoutesTest, ConfigNeverShowsTheToken) {
  httplib::Result r = Get("/api/config");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_THAT(r->body, HasSubstr("\"10.1.1.1\""));
  EXPECT_THAT(r->body, Not(HasSubstr(kAgentToken)));
}

TEST_F(RoutesTest, DebugRoutesChangeTheRecordInMemory) {
  httplib::Result r = Get("/debug/zk?addr=10.0.0.1:2181,10.0.0.2:2181");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "\"10.0.0.1:2181,10.0.0.2:2181\"");
  EXPECT_EQ(config::Config()->Zk, "10.0.0.1:2181,10.0.0.2:2181");
  r = Get("/debug/transfer?addr=/ns/other");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "\"/ns/other\"");
  EXPECT_EQ(config::Config()->transfer().Ns, "/ns/other");
  EXPECT_EQ(config::Config()->transfer().Addr, sim_->address());  // the rest stays
  // Empty or malformed values are refused; the settings stay.
  const std::pair<const char*, bool> refused[] = {
      {"/debug/zk", true},
      {"/debug/zk?addr=", true},
      {"/debug/zk?addr=10.0.0.1", true},
      {"/debug/zk?addr=10.0.0.1:0", true},
      {"/debug/zk?addr=10.0.0.1:65536", true},
      {"/debug/zk?addr=10.0.0.1:2181,", true},
      {"/debug/zk?addr=:2181", true},
      {"/debug/zk?addr=a%20b:2181", true},
      {"/debug/zk?addr=10.0.0.1:2181/ns//x", true},
      {"/debug/transfer", false},
      {"/debug/transfer?addr=", false},
      {"/debug/transfer?addr=ns/other", false},
      {"/debug/transfer?addr=/ns/", false},
      {"/debug/transfer?addr=/ns/../x", false},
      {"/debug/transfer?addr=/ns/a%0Ab", false},
  };
  for (const auto& [target, zk] : refused) {
    SCOPED_TRACE(target);
    r = Get(target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, zk ? R"x({"Message":"addr is not a ZooKeeper server list )x"
                            R"x((host:port[,host:port...][/path])","RetCode":110102})x"
                          : R"x({"Message":"addr is not a ZooKeeper node path (/a/b)",)x"
                            R"x("RetCode":110102})x");
  }
  EXPECT_EQ(config::Config()->Zk, "10.0.0.1:2181,10.0.0.2:2181");
  EXPECT_EQ(config::Config()->transfer().Ns, "/ns/other");
  // Well-formed values of other shapes are taken.
  for (const char* zk : {"zk-1.example:2181", "[::1]:2181,127.0.0.1:2182/chroot/x"}) {
    r = Get(std::string("/debug/zk?addr=") + zk);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << zk;
    EXPECT_EQ(config::Config()->Zk, zk);
  }
  r = Get("/api/cache?type=other");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "\"No this Map\"");
}

// The guest relay's replies and the failure counter, beside the main listener's /api/upload:
// only a refused time stamp and a failed relay count as failed third-party requests; an upstream
// that fails answers 110114 for the heartbeat and the lists, 110101 for the rules.
TEST_F(RoutesTest, GuestRelayRepliesAndCounters) {
  Router guest;
  router4BareMetal(guest, parts_->services);
  Served relay(&guest);
  auto batch = [](const std::string& endpoint, int64_t ts) {
    return absl::StrCat(R"({"SessionId":"g-1","Token":"t","MetricValues":[{"Metric":"Cpu_Idle",)",
                        R"("Endpoint":")", endpoint, R"(","Value":1,"Timestamp":)", ts, "}]}");
  };
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    bool upstream_fails;
    int status;
    std::string reply;  // exact; "" when only the code is compared
    int64_t code;
    int64_t failed;  // change of ThirdPartFailedNum
  };
  const Case cases[] = {
      {"upload", "/upload", batch("guest", 5), false, 200,
       R"({"Message":"ok","RetCode":0,"SessionId":"g-1","Total":1})", 0, 0},
      {"upload, body not a batch", "/upload", "[1]", false, 400,
       R"({"Message":"Invalid data Format","RetCode":110102})", 110102, 0},
      {"upload, no endpoint", "/upload", batch("", 5), false, 400,
       R"({"Message":"metric or endpoint is null","RetCode":110103,"SessionId":"g-1","Total":1})",
       110103, 0},
      {"upload, endpoint with |", "/upload", batch("a|b", 5), false, 400,
       R"({"Message":"Endpoint contains invalid character, /n or |","RetCode":110110,)"
       R"("SessionId":"g-1","Total":1})",
       110110, 0},
      {"upload, time zero", "/upload", batch("guest", 0), false, 400,
       R"({"Message":"timestamp invalid, less than or equal zero","RetCode":110112,)"
       R"("SessionId":"g-1","Total":1})",
       110112, 1},
      {"upload, relay fails", "/upload", batch("guest", 5), true, 400, "", 110108, 1},
      {"heartbeat", "/heartbeat", R"({"Count":3})", false, 200, R"({"Message":"ok","RetCode":0})",
       0, 0},
      {"heartbeat, body not JSON", "/heartbeat", "count=3", false, 400,
       R"({"Message":"Invalid data Format","RetCode":110102})", 110102, 0},
      {"heartbeat, upstream fails", "/heartbeat", "{}", true, 400,
       R"({"Message":"Invalid data Format","RetCode":110114})", 110114, 0},
      {"process lists", "/process", "{}", false, 200,
       R"({"Message":"ok","Port":null,"Process":null,"RetCode":0})", 0, 0},
      {"process lists, body not JSON", "/process", "x", false, 400,
       R"({"Message":"Invalid data Format","RetCode":110102})", 110102, 0},
      {"process lists, upstream fails", "/process", "{}", true, 400,
       R"({"Message":"Invalid data Format","RetCode":110114})", 110114, 0},
      {"rules, any body", "/klog", "not JSON", false, 200, "", 0, 0},
      {"rules, upstream fails", "/klog", "{}", true, 400,
       R"({"Message":"Error data","RetCode":110101})", 110101, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sim_->FailNext(k.upstream_fails ? 1 : 0);
    const int64_t failed = parts_->counters.ThirdPartFailedNum.load();
    httplib::Client c = relay.Client();
    httplib::Result r = c.Post(k.path, k.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (!k.reply.empty()) {
      EXPECT_EQ(r->body, k.reply);
    }
    EXPECT_THAT(r->body, HasSubstr(absl::StrCat("\"RetCode\":", k.code)));
    EXPECT_EQ(parts_->counters.ThirdPartFailedNum.load() - failed, k.failed);
  }
  sim_->FailNext(0);
}

TEST_F(RoutesTest, StatsCarryTheCounters) {
  parts_->counters.ThirdPartFailedNum.store(7);
  parts_->counters.ThirdPartGrayFailedNum.store(3);
  httplib::Result r = Get("/api/stats");
  ASSERT_TRUE(r);
  simdjson::dom::parser p;
  simdjson::dom::element root;
  ASSERT_EQ(p.parse(r->body).get(root), simdjson::SUCCESS) << r->body;
  const char* groups[] = {"buildin", "data",      "hbsconninfo", "plugin",
                          "proc",    "thirdpart", "transfer",    "transferconninfo"};
  for (const char* g : groups) {
    simdjson::dom::object o;
    EXPECT_EQ(root[g].get(o), simdjson::SUCCESS) << g;
    EXPECT_GT(o.size(), 0u) << g;
  }
  int64_t v = -1;
  ASSERT_EQ(root["thirdpart"][StatKey("thirdpart.failed.req")].get(v), simdjson::SUCCESS);
  EXPECT_EQ(v, 7);
  ASSERT_EQ(root["thirdpart"][StatKey("thirdpart.gray.failed.req")].get(v), simdjson::SUCCESS);
  EXPECT_EQ(v, 3);
  ASSERT_EQ(root["proc"][StatKey("collect.tasks")].get(v), simdjson::SUCCESS);
  EXPECT_GT(v, 1);  // this test runs several threads
  int64_t mem = 0;
  ASSERT_EQ(root["proc"][StatKey("collect.memUsage(m)")].get(mem), simdjson::SUCCESS);
  EXPECT_GT(mem, 0);
}

// The process's CPU share over its life, in percent of one CPU: between what this test reads
// before and after the request.
TEST_F(RoutesTest, StatsCpuPercentIsAPercentage) {
  auto own_percent = [] {
    std::string stat = common::testing::ReadAll("/proc/self/stat");
    std::vector<std::string> f = absl::StrSplit(stat.substr(stat.rfind(')') + 2), ' ');
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double cpu = (std::stod(f[11]) + std::stod(f[12])) / hz;
    double btime = 0;
    for (absl::string_view line : absl::StrSplit(common::testing::ReadAll("/proc/stat"), '\n')) {
      if (absl::StartsWith(line, "btime ")) btime = std::stod(std::string(line.substr(6)));
    }
    const double alive = absl::ToDoubleSeconds(common::SystemClock().Now() - absl::UnixEpoch()) -
                         (btime + std::stod(f[19]) / hz);
    return cpu / alive * 100;
  };
  // Busy for a while, so that the share is far from zero.
  const absl::Duration until = common::SystemClock().Monotonic() + absl::Milliseconds(300);
  volatile uint64_t spin = 0;
  while (common::SystemClock().Monotonic() < until) spin = spin + 1;
  const double low = own_percent();
  httplib::Result r = Get("/api/stats");
  const double high = own_percent();
  ASSERT_TRUE(r);
  simdjson::dom::parser p;
  simdjson::dom::element root;
  ASSERT_EQ(p.parse(r->body).get(root), simdjson::SUCCESS) << r->body;
  double got = -1;
  ASSERT_EQ(root["proc"][StatKey("collect.cpuPercent")].get(got), simdjson::SUCCESS);
  EXPECT_GT(low, 1.0);
  EXPECT_GE(got, std::min(low, high) - 1);
  EXPECT_LE(got, std::max(low, high) + 1);
}

TEST_F(RoutesTest, ProfilingIndexAndLimits) {
  httplib::Result r = Get("/debug/pprof/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_THAT(r->body, HasSubstr("profile"));
  r = Get("/debug/pprof/cmdline");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_THAT(r->body, HasSubstr("agent_http_test"));
}

}  // namespace
}  // namespace agent::http
