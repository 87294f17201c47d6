// SPDX-License-Identifier: Apache-2.0
// Fills the watch lists (processes, ports, kernel-log rules) from the RozavErovor service: at start
// and then every alive interval. Each list is published whole; a failed call keeps the previous
// lists and is tried again next period. Plugin scripts in the answer are ignored: nothing is
// downloaded or run.
#ifndef AGENT_CRON_WATCH_SYNC_H_
#define AGENT_CRON_WATCH_SYNC_H_

#include <cstdint>
#include <string>

#include "common/clock.h"
#include "proto/tessel3.pb.h"

namespace agent::cron {

// Longest lists kept; entries beyond are left out (with a warning).
inline constexpr size_t kMaxWatchedProcesses = 1000;
inline constexpr size_t kMaxWatchedPorts = 1000;
inline constexpr size_t kMaxKlogRules = 1000;

// Publishes the lists of one monitor-items answer: processes without a name dropped, (name,
// type) pairs once, ports outside 1-65535 dropped, each port once.
void PublishMonitorItems(const tessel3::MonitorItemsResponse& items);
// Publishes the rules of one kernel-log answer when they differ from the current list: rules
// without Name or ShortName dropped, each Name once, at most kMaxKlogRules kept (before any is
// compiled); a Name that is not a usable pattern stays listed and matches nothing (logged once
// per change of the list). Sets the loaded flag when a rule is left.
void PublishKlogRules(const tessel3::KernelLogConfResponse& rules);

// One round: both questions, with the agent's address.
void SyncWatchListsOnce();

struct WatchSyncOptions {
  common::Clock* clock = nullptr;  // nullptr: the system clock
  int64_t max_rounds = -1;         // stop after this many rounds; -1: never (tests bound it)
};
// A round at once, then one every "heartbeat" "alive_interval" seconds (60 when below 1).
void SyncWatchLists(const WatchSyncOptions& options = {});

}  // namespace agent::cron

#endif  // AGENT_CRON_WATCH_SYNC_H_
