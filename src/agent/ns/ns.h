// SPDX-License-Identifier: Apache-2.0
// Start of the name service: which short names exist and the five-minute refresh.
#ifndef AGENT_NS_NS_H_
#define AGENT_NS_NS_H_

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/nameservice/name_container.h"

namespace agent::ns {

// (short name, ZooKeeper path) pairs taken from the current configuration: "heartbeatns",
// "transferns" and, when "transfer" "gray" is set, "transfergray".
std::vector<std::pair<std::string, std::string>> ShortNames();

// Fetches every short name once with a watch (start-up); the refresh is a task of the agent's
// scheduler (every 300 s: RefreshOnce).
void InitNameService(framework::nameservice::NameContainer& names);
// One refresh pass over `short_names`: a fetch without watch with the "zk" setting of that moment.
void RefreshOnce(framework::nameservice::NameContainer& names,
                 const std::vector<std::pair<std::string, std::string>>& short_names);

// Tells whether a Transfer server is known, on standard error (what the journal shows) and in the
// log, once per change: while none is, "[WARN][ns] no Transfer server is known: <why>" (again
// when the reason changes), and "[INFO][ns] Transfer servers are known again: N" once there are.
// Nothing while servers are known from the start, nor when the configuration names the server
// itself ("transfer" "addr") or sends nothing.
class TransferKnown {
 public:
  // Looks at the "transferns" list of `names` (after a fetch, or when it changed).
  void Look(framework::nameservice::NameContainer& names);

 private:
  std::mutex mu_;
  std::string told_;  // the reason told last; empty while servers are known; guarded by mu_
};

}  // namespace agent::ns

#endif  // AGENT_NS_NS_H_
