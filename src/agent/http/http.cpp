// SPDX-License-Identifier: Apache-2.0
#include "agent/http/http.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "agent/config/config.h"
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

absl::Status FatalLine(const absl::Status& st) {
  AGENT_STDERR("[ERROR][http][StartHttp] " + std::string(st.message()));
  return st;
}

}  // namespace

absl::Status startHttp4BareMetal(Listener& listener) {
  const int port = config::Config()->http().ListenPort;
  const std::string address = absl::StrCat(kBareMetalHost, ":", port);
  absl::Status st = listener.Bind(kBareMetalHost, port);
  if (st.ok()) st = listener.Serve();
  if (absl::IsNotFound(st)) {
    // Most hosts have no bare-metal guests and so not this address: nothing is wrong.
    log::INFOF("[http][startHttp4BareMetal] http server listen %s failed, err: %s\n", address,
               st.message());
  } else if (!st.ok()) {
    log::ERRORF("[http][startHttp4BareMetal] http server listen %s failed, err: %s\n", address,
                st.message());
  }
  return st;
}

HttpServer::HttpServer(Services services) : services_(services) {
  AddProfiling(main_router_);
  router(main_router_, services_);
  AddProfiling(bare_metal_router_);
  router4BareMetal(bare_metal_router_, services_);
}

HttpServer::~HttpServer() { Stop(); }

int HttpServer::loopback_port() const { return loopback_ != nullptr ? loopback_->port() : 0; }

absl::Status HttpServer::Start(FatalHandler on_fatal) {
  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  if (!cfg->http().Enabled) return absl::OkStatus();
  on_fatal_ = std::move(on_fatal);
  const int port = cfg->http().ListenPort;
  const std::string main_host = cfg->Ip;
  const std::string main_address = absl::StrCat(main_host, ":", port);
  const std::string loopback_address = absl::StrCat(kLoopbackHost, ":", port);

  AGENT_STDERR("[INFO][http][StartHttp] http listening " + main_address + " " + loopback_address);

  // An address of 127.0.0.1 is the loopback listener itself, and 0.0.0.0 already takes loopback
  // connections: one listener serves both.
  const bool separate_main = main_host != kLoopbackHost && main_host != "0.0.0.0";
  const std::string loopback_host = separate_main ? kLoopbackHost : main_host;

  // Both listeners hold their addresses before the relay's listener tries its own, so a relay
  // address that one of them already covers fails there, never here.
  if (separate_main) {
    main_ = std::make_unique<Listener>(&main_router_, WithWorkers(8));
    if (absl::Status st = main_->Bind(main_host, port); !st.ok()) return FatalLine(st);
  }
  // A wildcard listener holds the port on every address, 192.168.101.1 included: it answers the
  // guests there itself, with the relay's routes.
  ListenerOptions loopback_options = WithWorkers(8);
  if (main_host == "0.0.0.0") {
    loopback_options.local_routers.emplace_back(kBareMetalHost, &bare_metal_router_);
  }
  loopback_ = std::make_unique<Listener>(&main_router_, loopback_options);
  if (absl::Status st = loopback_->Bind(loopback_host, port); !st.ok()) return FatalLine(st);

  std::lock_guard<std::mutex> lock(mu_);
  // The main and loopback listeners share one thread.
  threads_.emplace_back([this] { Serve(); });
  if (main_host != "0.0.0.0") {
    // Guests share nothing with the host's own programs: a pool of their own.
    bare_metal_ = std::make_unique<Listener>(&bare_metal_router_, WithWorkers(4));
    threads_.emplace_back([this, port] {
      absl::Status st = startHttp4BareMetal(*bare_metal_);
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      const std::string address = absl::StrCat(kBareMetalHost, ":", port);
      if (absl::IsNotFound(st)) {
        log::INFOF("[http][StartHttp] listen address: %s for BareMetal failed, err: %s\n", address,
                   st.message());
      } else {
        log::ERRORF("[http][StartHttp] listen address: %s for BareMetal failed, err: %s\n", address,
                    st.message());
      }
    });
  }
  return absl::OkStatus();
}

void HttpServer::Serve() {
  std::vector<Listener*> listeners = {loopback_.get()};
  if (main_ != nullptr) listeners.push_back(main_.get());
  absl::Status st = Listener::ServeAll(listeners);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
  }
  st = FatalLine(st.ok() ? absl::UnknownError("http server closed") : st);
  if (on_fatal_) on_fatal_(st);
}

void HttpServer::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  for (Listener* l : {main_.get(), loopback_.get(), bare_metal_.get()}) {
    if (l != nullptr) l->Stop();
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace agent::http
