// SPDX-License-Identifier: Apache-2.0
// The fixture of the listener's tests: a router of test routes, for the router's conventions on
// the wire and the listener's limits.
#ifndef AGENT_HTTP_TESTING_LISTENER_FIXTURE_H_
#define AGENT_HTTP_TESTING_LISTENER_FIXTURE_H_

#include <stdexcept>
#include <string>

#include "absl/strings/str_cat.h"
#include "agent/http/router.h"
#include "gtest/gtest.h"

namespace agent::http {

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("GET", "/a",
                   [](const Request& req, Response& res) { res.Text(200, "a:" + req.Param("q")); });
    router_.Handle("POST", "/p", [](const Request& req, Response& res) {
      if (!req.body_status.ok()) {
        res.Text(400, std::string(req.body_status.message()));
        return;
      }
      res.Text(200, absl::StrCat("got ", req.body.size()));
    });
    router_.Handle("GET", "/json", [](const Request&, Response& res) { res.Json(200, "{}"); });
    router_.Handle("GET", "/throw", [](const Request&, Response&) -> void {
      throw std::runtime_error("handler failed");
    });
    router_.Handle(
        "GET", "/local", [](const Request&, Response& res) { res.Text(200, "ok"); },
        Access::kLocalOnly);
  }
  Router router_;
};

}  // namespace agent::http

#endif  // AGENT_HTTP_TESTING_LISTENER_FIXTURE_H_
