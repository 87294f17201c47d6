// SPDX-License-Identifier: Apache-2.0
// The watched processes and ports. Nothing in the configuration file names them: the watch-list
// task fills them from the RozavErovor service, and the collectors read a whole snapshot per round.
#ifndef AGENT_FUNCS_WATCH_LISTS_H_
#define AGENT_FUNCS_WATCH_LISTS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/snapshot.h"

namespace agent::funcs {

// Process types: 1 matches the program name, 2 a text within the arguments.
inline constexpr int32_t kProcessTypeCmd = 1;
inline constexpr int32_t kProcessTypeArg = 2;

struct MonitorProcess {
  std::string ProcessName;
  int32_t ProcessType = 0;

  bool operator==(const MonitorProcess& o) const {
    return ProcessName == o.ProcessName && ProcessType == o.ProcessType;
  }
};

using MonitorProcessList = std::vector<MonitorProcess>;
using MonitorPortList = std::vector<uint32_t>;

// The lists in force. One instance per agent: the watch-list task publishes, the collectors read
// a whole list per round.
class WatchLists {
 public:
  // The current lists, whole; empty before the first load.
  std::shared_ptr<const MonitorProcessList> MonitorProcesses() const { return processes_.Get(); }
  std::shared_ptr<const MonitorPortList> MonitorPorts() const { return ports_.Get(); }
  void PublishMonitorProcesses(std::shared_ptr<const MonitorProcessList> list) {
    processes_.Set(std::move(list));
  }
  void PublishMonitorPorts(std::shared_ptr<const MonitorPortList> list) {
    ports_.Set(std::move(list));
  }

 private:
  common::Snapshot<MonitorProcessList> processes_;
  common::Snapshot<MonitorPortList> ports_;
};

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_WATCH_LISTS_H_
