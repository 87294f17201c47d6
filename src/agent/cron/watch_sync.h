// SPDX-License-Identifier: Apache-2.0
// Fills the watch lists (processes, ports, kernel-log rules) from the RozavErovor service: at start
// and then every alive interval. Each list is published whole; a failed call keeps the previous
// lists and is tried again next period. Plugin scripts in the answer are ignored: nothing is
// downloaded or run.
#ifndef AGENT_CRON_WATCH_SYNC_H_
#define AGENT_CRON_WATCH_SYNC_H_

#include <cstdint>
#include <string>

#include "agent/config/klog.h"
#include "agent/funcs/mappers.h"
#include "agent/funcs/watch_lists.h"
#include "agent/grpc/upstream.h"
#include "common/scheduler.h"
#include "proto/tessel3.pb.h"

namespace agent::cron {

// Longest lists kept; entries beyond are left out (with a warning).
inline constexpr size_t kMaxWatchedProcesses = 1000;
inline constexpr size_t kMaxWatchedPorts = 1000;
inline constexpr size_t kMaxKlogRules = 1000;

// Publishes the lists of one monitor-items answer into `lists`: processes without a name
// dropped, (name, type) pairs once, ports outside 1-65535 dropped, each port once.
void PublishMonitorItems(const tessel3::MonitorItemsResponse& items, funcs::WatchLists& lists);
// Publishes the rules of one kernel-log answer into `current` when they differ from its list:
// rules without Name or ShortName dropped, each Name once, at most kMaxKlogRules kept (before any
// is compiled); a Name that is not a usable pattern stays listed and matches nothing (logged once
// per change of the list). Sets the loaded flag when a rule is left.
void PublishKlogRules(const tessel3::KernelLogConfResponse& rules, config::KlogRules& current);

// One round: both questions, with the agent's address.
void SyncWatchListsOnce(rpc::Upstream& upstream, funcs::Collectors& collectors);

// Adds the task to `scheduler` on `lane`: a round at the start, then one every "heartbeat"
// "alive_interval" seconds (60 when below 1) after the previous round ended.
void AddWatchSyncTask(common::Scheduler& scheduler, int lane, rpc::Upstream& upstream,
                      funcs::Collectors& collectors);

}  // namespace agent::cron

#endif  // AGENT_CRON_WATCH_SYNC_H_
