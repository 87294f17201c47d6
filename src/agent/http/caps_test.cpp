// SPDX-License-Identifier: Apache-2.0
// Every cap of outside input at its edge, through a listener on a free loopback port and the
// publishers and collections that keep what the upstream sends.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agent/config/klog.h"
#include "agent/cron/watch_sync.h"
#include "agent/funcs/klog.h"
#include "agent/funcs/watch_lists.h"
#include "agent/http/listener.h"
#include "agent/http/router.h"
#include "agent/http/testing/served.h"
#include "agent/record/metric_value.h"
#include "agent/toolkits/sys/klog.h"
#include "gtest/gtest.h"
#include "httplib.h"
#include "proto/tessel3.pb.h"

namespace agent::http {
namespace {

// The bounds of outside input at their edges, one table: at the cap everything is taken, one
// more and the input is refused or cut to the cap. The caps are written here as the numbers
// operators read in the documentation, not taken from the constants under test.
TEST(CapsTest, EveryCapAtItsEdge) {
  Router router;
  router.Handle("POST", "/p", [](const Request& req, Response& res) {
    res.Text(req.body_status.ok() ? 200 : 400, absl::StrCat("got ", req.body.size()));
  });
  router.Handle("GET", "/a", [](const Request&, Response& res) { res.Text(200, "a"); });
  ListenerOptions o;
  o.max_body_bytes = 1000;
  o.max_connections = 8;
  Served s(&router, o);
  auto post = [&s](const std::string& body, bool chunked) {
    httplib::Client c = s.Client();
    httplib::Result r = chunked
                            ? c.Post(
                                  "/p",
                                  [body](size_t offset, httplib::DataSink& sink) {
                                    if (offset >= body.size()) {
                                      sink.done();
                                      return true;
                                    }
                                    const size_t n = std::min<size_t>(300, body.size() - offset);
                                    return sink.write(body.data() + offset, n);
                                  },
                                  "text/plain")
                            : c.Post("/p", body, "text/plain");
    return r && r->status == 200 && r->body == absl::StrCat("got ", body.size());
  };
  struct Cap {
    const char* name;
    int64_t cap;
    // True when all of `n` is taken.
    std::function<bool(int64_t n)> whole;
  };
  funcs::WatchLists lists;
  config::KlogRules klog_rules;
  const Cap caps[] = {
      {"request body by Content-Length", 1000,
       [&](int64_t n) { return post(std::string(n, 'b'), false); }},
      {"request body chunked", 1000, [&](int64_t n) { return post(std::string(n, 'c'), true); }},
      {"open connections", 8,
       [&](int64_t n) {
         // The connections of the cases before are closed by their clients; the listener may
         // not have seen it yet.
         auto wait_closed = [&] {
           for (int i = 0; i < 500 && s.listener().connections() > 0; ++i) {
             std::this_thread::sleep_for(std::chrono::milliseconds(10));
           }
         };
         wait_closed();
         std::vector<std::unique_ptr<RawConn>> conns;
         for (int64_t i = 0; i < n; ++i) conns.push_back(std::make_unique<RawConn>(s.port()));
         int answered = 0;
         for (auto& c : conns) {
           c->Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
           if (c->ReadUntil("\r\n\r\na").find("200 OK") != std::string::npos) ++answered;
         }
         conns.clear();
         wait_closed();
         return answered == n;
       }},
      {"watched processes", 1000,
       [&](int64_t n) {
         tessel3::MonitorItemsResponse items;
         for (int64_t i = 0; i < n; ++i) {
           auto* p = items.add_monitorprocesses();
           p->set_processname(absl::StrCat("p", i));
           p->set_processtype(1);
         }
         cron::PublishMonitorItems(items, lists);
         return static_cast<int64_t>(lists.MonitorProcesses()->size()) == n;
       }},
      {"watched ports", 1000,
       [&](int64_t n) {
         tessel3::MonitorItemsResponse items;
         for (int64_t i = 0; i < n; ++i) items.add_monitorports(static_cast<uint32_t>(i + 1));
         cron::PublishMonitorItems(items, lists);
         return static_cast<int64_t>(lists.MonitorPorts()->size()) == n;
       }},
      {"kernel-log rules", 1000,
       [&](int64_t n) {
         tessel3::KernelLogConfResponse rules;
         for (int64_t i = 0; i < n; ++i) {
           auto* k = rules.add_klogconfs();
           k->set_name(absl::StrCat("rule ", i));
           k->set_shortname(absl::StrCat("r", i));
         }
         cron::PublishKlogRules(rules, klog_rules);
         return static_cast<int64_t>(klog_rules.Get()->size()) == n;
       }},
      {"kernel-log records a collection keeps in memory (the rest to the spool)",
       funcs::kKlogRecordsInMemory,
       [&](int64_t n) {
         auto rules = std::make_shared<config::KlogConfs>();
         rules->push_back({1, "Out of memory", "", "oom", nullptr, ""});
         config::KlogRules one_rule;
         one_rule.Publish(rules);
         toolkits::sys::KernelLogAlarm alarm;
         for (int64_t i = 0; i < n; ++i) alarm.appendData("Out of memory");
         int64_t spilled = 0;
         const int64_t kept = static_cast<int64_t>(
             funcs::KernelLog(one_rule, alarm, nullptr, [&](std::vector<record::MetricValue> c) {
               spilled += static_cast<int64_t>(c.size());
             })->size());
         return kept == n && spilled == 0;
       }},
  };
  for (const Cap& c : caps) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.whole(c.cap));
    EXPECT_FALSE(c.whole(c.cap + 1));
  }
}

}  // namespace
}  // namespace agent::http
