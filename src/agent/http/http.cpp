// SPDX-License-Identifier: Apache-2.0
#include "agent/http/http.h"

#include <string>
#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "agent/config/config.h"
#include "agent/http/listener.h"
#include "agent/http/routes.h"
#include "framework/log/log.h"

namespace agent::http {
namespace {

namespace log = framework::log;

constexpr char kLoopbackHost[] = "127.0.0.1";
constexpr char kBareMetalHost[] = "192.168.101.1";

ListenerOptions WithWorkers(int workers) {
  ListenerOptions o;
  o.workers = workers;
  return o;
}

// The routers live as long as the process: listeners hold them by pointer.
const Router& MainRouter() {
  static const Router* r = [] {
    auto* router_ = new Router();
    AddProfiling(*router_);
    router(*router_);
    return router_;
  }();
  return *r;
}

const Router& BareMetalRouter() {
  static const Router* r = [] {
    auto* router_ = new Router();
    AddProfiling(*router_);
    router4BareMetal(*router_);
    return router_;
  }();
  return *r;
}

// Binds and serves one listener; the error of either step.
absl::Status BindAndServe(Listener& listener, const std::string& host, int port) {
  absl::Status st = listener.Bind(host, port);
  if (!st.ok()) return st;
  return listener.Serve();
}

[[noreturn]] void Fatal(const absl::Status& st, const FatalHandler& on_fatal) {
  AGENT_STDERR("[ERROR][http][StartHttp] " + std::string(st.message()));
  if (on_fatal) on_fatal();
  log::ExitProcess(1);
}

}  // namespace

absl::Status startHttp4BareMetal() {
  const int port = config::Config()->http().ListenPort;
  const std::string address = absl::StrCat(kBareMetalHost, ":", port);
  // Guests share nothing with the host's own programs: a pool of their own.
  static Listener* listener = new Listener(&BareMetalRouter(), WithWorkers(4));
  absl::Status st = BindAndServe(*listener, kBareMetalHost, port);
  if (!st.ok()) {
    log::ERRORF("[http][startHttp4BareMetal] http server listen %s failed, err: %s\n", address,
                st.message());
  }
  return st;
}

void StartHttp(const FatalHandler& on_fatal) {
  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  if (!cfg->http().Enabled) return;
  const int port = cfg->http().ListenPort;
  const std::string main_host = cfg->Ip;
  const std::string main_address = absl::StrCat(main_host, ":", port);
  const std::string loopback_address = absl::StrCat(kLoopbackHost, ":", port);
  const Router& main_router = MainRouter();

  AGENT_STDERR("[INFO][http][StartHttp] http listening " + main_address + " " + loopback_address);

  // An address of 127.0.0.1 is the loopback listener itself, and 0.0.0.0 already takes loopback
  // connections: one listener serves both.
  const bool separate_main = main_host != kLoopbackHost && main_host != "0.0.0.0";
  const std::string loopback_host = separate_main ? kLoopbackHost : main_host;

  // Both listeners hold their addresses before the relay's listener tries its own, so a relay
  // address that one of them already covers fails there, never here.
  static Listener* main_listener =
      separate_main ? new Listener(&main_router, WithWorkers(8)) : nullptr;
  if (main_listener != nullptr) {
    if (absl::Status st = main_listener->Bind(main_host, port); !st.ok()) Fatal(st, on_fatal);
  }
  // A wildcard listener holds the port on every address, 192.168.101.1 included: it answers the
  // guests there itself, with the relay's routes.
  ListenerOptions loopback_options = WithWorkers(8);
  if (main_host == "0.0.0.0") {
    loopback_options.local_routers.emplace_back(kBareMetalHost, &BareMetalRouter());
  }
  static Listener* loopback = new Listener(&main_router, loopback_options);
  if (absl::Status st = loopback->Bind(loopback_host, port); !st.ok()) Fatal(st, on_fatal);

  if (main_listener != nullptr) {
    std::thread([on_fatal] {
      absl::Status st = main_listener->Serve();
      Fatal(st.ok() ? absl::UnknownError("http server closed") : st, on_fatal);
    }).detach();
  }
  if (main_host != "0.0.0.0") {
    std::thread([port] {
      absl::Status st = startHttp4BareMetal();
      log::ERRORF("[http][StartHttp] listen address: %s for BareMetal failed, err: %s\n",
                  absl::StrCat(kBareMetalHost, ":", port), st.message());
    }).detach();
  }

  absl::Status st = loopback->Serve();
  Fatal(st.ok() ? absl::UnknownError("http server closed") : st, on_fatal);
}

}  // namespace agent::http
