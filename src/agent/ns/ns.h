// SPDX-License-Identifier: Apache-2.0
// Start of the name service: which short names exist and the five-minute refresh.
#ifndef AGENT_NS_NS_H_
#define AGENT_NS_NS_H_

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

}  // namespace agent::ns

#endif  // AGENT_NS_NS_H_
