// SPDX-License-Identifier: Apache-2.0
#include "agent/ns/ns.h"

#include <cstdlib>
#include <thread>

#include "absl/strings/numbers.h"
#include "agent/config/config.h"
#include "framework/log/log.h"
#include "framework/nameservice/name_container.h"

namespace agent::ns {

namespace log = framework::log;

std::vector<std::pair<std::string, std::string>> ShortNames() {
  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  std::vector<std::pair<std::string, std::string>> names = {{"heartbeatns", cfg->heartbeat().Ns},
                                                            {"transferns", cfg->transfer().Ns}};
  if (!cfg->transfer().Gray.empty()) names.emplace_back("transfergray", cfg->transfer().Gray);
  return names;
}

void RefreshOnce(const std::vector<std::pair<std::string, std::string>>& names) {
  std::string zk = config::Config()->Zk;
  for (const auto& [short_name, path] : names) {
    absl::Status st = framework::nameservice::Container().FetchZkListName(zk, short_name, path);
    if (!st.ok()) {
      log::ERRORF(
          "[nameservice][updateNames]fetch node name error: %s, zk server: %s, short name: %s",
          st.message(), zk, short_name);
    }
  }
  if (log::IsEnabled(log::Level::kDebug)) {
    log::DEBUG("[nameservice][updateNames] name container info:",
               framework::nameservice::Container().Dump());
  }
}

void InitNameService(common::Clock& clock) {
  std::vector<std::pair<std::string, std::string>> names = ShortNames();
  std::string zk = config::Config()->Zk;
  for (const auto& [short_name, path] : names) {
    absl::Status st = framework::nameservice::Container().FetchZkName(zk, short_name, path);
    if (!st.ok()) log::ERROR("[update_names]fetch node name error: ", st);
  }
  if (log::IsEnabled(log::Level::kDebug)) {
    log::DEBUG("[update_names]name container info:", framework::nameservice::Container().Dump());
  }
  // Whole-process tests shorten the period so that a start without ZooKeeper is over in seconds.
  int64_t period = 300;
  if (const char* env = std::getenv("AGENT_NS_REFRESH_SECONDS");
      env != nullptr && absl::SimpleAtoi(env, &period) && period >= 1) {
    log::INFO("[update_names] refresh period from AGENT_NS_REFRESH_SECONDS:", period);
  } else {
    period = 300;
  }
  std::thread([names, period, &clock] {
    for (;;) {
      clock.SleepFor(absl::Seconds(period));
      RefreshOnce(names);
    }
  }).detach();
}

}  // namespace agent::ns
