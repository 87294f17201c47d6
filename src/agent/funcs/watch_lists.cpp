// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/watch_lists.h"

#include <utility>

#include "common/snapshot.h"

namespace agent::funcs {
namespace {

common::Snapshot<MonitorProcessList>& Processes() {
  static auto* s = new common::Snapshot<MonitorProcessList>();
  return *s;
}

common::Snapshot<MonitorPortList>& Ports() {
  static auto* s = new common::Snapshot<MonitorPortList>();
  return *s;
}

}  // namespace

std::shared_ptr<const MonitorProcessList> MonitorProcesses() { return Processes().Get(); }
std::shared_ptr<const MonitorPortList> MonitorPorts() { return Ports().Get(); }
void PublishMonitorProcesses(std::shared_ptr<const MonitorProcessList> list) {
  Processes().Set(std::move(list));
}
void PublishMonitorPorts(std::shared_ptr<const MonitorPortList> list) {
  Ports().Set(std::move(list));
}

}  // namespace agent::funcs
