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
    if (!st.ok()) {
      static log::RepeatLimit limit;
      log::ERRORF_LIMITED(
          limit,
          "[nameservice][updateNames]fetch node name error: %s, zk server: %s, short name: %s",
          st.message(), zk, short_name);
    }
  }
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

void TransferKnown::Look(framework::nameservice::NameContainer& names) {
  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  if (!cfg->Transfer || !cfg->Transfer->Enabled || !cfg->Transfer->Addr.empty()) return;
  absl::StatusOr<std::vector<framework::nameservice::NameNodeContent>> listed =
      names.GetNameBatch("transferns");
  std::lock_guard<std::mutex> lock(mu_);
  if (listed.ok()) {
    if (told_.empty()) return;
    told_.clear();
    AGENT_STDERR("[INFO][ns] Transfer servers are known again:", listed->size());
    log::INFO("[ns] Transfer servers are known again:", listed->size());
    return;
  }
  std::string why(listed.status().message());
  if (why == told_) return;
  told_ = why;
  AGENT_STDERR("[WARN][ns] no Transfer server is known:", why);
  log::WARN("[ns] no Transfer server is known:", why);
}

}  // namespace agent::ns
