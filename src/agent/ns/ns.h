// SPDX-License-Identifier: Apache-2.0
// Start of the name service: which short names exist and the five-minute refresh.
#ifndef AGENT_NS_NS_H_
#define AGENT_NS_NS_H_

#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"

namespace agent::ns {

// (short name, ZooKeeper path) pairs taken from the current configuration: "heartbeatns",
// "transferns" and, when "transfer" "gray" is set, "transfergray".
std::vector<std::pair<std::string, std::string>> ShortNames();

// Fetches every short name once with a watch, then starts the refresh task (every 300 s of
// `clock`, a fetch without watch with the "zk" setting of that moment).
void InitNameService(common::Clock& clock = common::SystemClock());

// One refresh pass over `names` (what the refresh task does after each sleep).
void RefreshOnce(const std::vector<std::pair<std::string, std::string>>& names);

}  // namespace agent::ns

#endif  // AGENT_NS_NS_H_
