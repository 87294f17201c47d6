// SPDX-License-Identifier: Apache-2.0
// The history task: keeps the samples that the rate collectors compare fresh.
#ifndef AGENT_CRON_HISTORY_H_
#define AGENT_CRON_HISTORY_H_

#include <cstdint>
#include <string>

#include "common/clock.h"

namespace agent::cron {

struct HistoryOptions {
  common::Clock* clock = nullptr;  // nullptr: the system clock
  int64_t max_passes = -1;         // -1: forever (tests bound it)
  std::string proc_root = "/proc";
  std::string sys_root = "/sys";
};

// The interface refresher: reads the interfaces, then sleeps "interval" "net" seconds (a value
// below 1 is written back as 60 first), read anew on every pass.
void RunIfaceHistory(const HistoryOptions& options = {});
// The one-second loop: CPU and block-device samples.
void RunSecondHistory(const HistoryOptions& options = {});

// The CPU-table refreshers: the agent itself (and its updater), then a sleep of "interval"
// "agent" seconds (10 written back when below 1); and the watched processes, then a sleep of half
// the "transfer" "interval" (60 written back when below 1), at least one second.
void RunProcessHistory(const HistoryOptions& options = {});
void RunWatchedProcessHistory(const HistoryOptions& options = {});

// Starts the interface refresher as its own task and runs the one-second loop; never returns.
void InitDataHistory();

}  // namespace agent::cron

#endif  // AGENT_CRON_HISTORY_H_
