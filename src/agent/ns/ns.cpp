// SPDX-License-Identifier: Apache-2.0
#include "agent/ns/ns.h"

#include "agent/config/config.h"
#include "framework/log/log.h"
#include "framework/nameservice/name_container.h"

namespace agent::ns {

namespace log = framework::log;

std::vector<std::pair<std::string, std::string>> ShortNames() {
  // One snapshot serves every read below, so the heartbeat and transfer paths come from the same
  // configuration even if another is published meanwhile.
  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  std::vector<std::pair<std::string, std::string>> names = {{"heartbeatns", cfg->heartbeat().Ns},
                                                            {"transferns", cfg->transfer().Ns}};
  // With an empty gray path the name is left out of the list, so a pass over this list never asks
  // ZooKeeper for it.
  if (!cfg->transfer().Gray.empty()) names.emplace_back("transfergray", cfg->transfer().Gray);
  return names;
}

void RefreshOnce(framework::nameservice::NameContainer& names,
                 const std::vector<std::pair<std::string, std::string>>& short_names) {
  std::string zk = config::Config()->Zk;
  for (const auto& [short_name, path] : short_names) {
    absl::Status st = names.FetchZkListName(zk, short_name, path);
    // A failure is logged and the loop goes on, so one bad path does not keep the remaining names
    // from being fetched.
    if (!st.ok()) {
      log::ERRORF(
          "[nameservice][updateNames]fetch node name error: %s, zk server: %s, short name: %s",
          st.message(), zk, short_name);
    }
  }
  // Arguments are evaluated before the call, so this check avoids building the dump when debug
  // logging is off.
  if (log::IsEnabled(log::Level::kDebug)) {
    log::DEBUG("[nameservice][updateNames] name container info:", names.Dump());
  }
}

void InitNameService(framework::nameservice::NameContainer& names) {
  std::string zk = config::Config()->Zk;
  for (const auto& [short_name, path] : ShortNames()) {
    absl::Status st = names.FetchZkName(zk, short_name, path);
    // The caller gets no status: start-up continues even if every fetch fails.
    if (!st.ok()) log::ERROR("[update_names]fetch node name error: ", st);
  }
  if (log::IsEnabled(log::Level::kDebug)) {
    log::DEBUG("[update_names]name container info:", names.Dump());
  }
}

}  // namespace agent::ns
