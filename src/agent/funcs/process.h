// SPDX-License-Identifier: Apache-2.0
// Process collectors: counts of user-space processes by state.
#ifndef AGENT_FUNCS_PROCESS_H_
#define AGENT_FUNCS_PROCESS_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "agent/funcs/process_cpu.h"
#include "agent/funcs/record.h"
#include "agent/funcs/watch_lists.h"
#include "agent/toolkits/sys/proc.h"
#include "common/clock.h"
#include "common/expiring_map.h"

namespace agent::funcs {

// "sys.host.process.count.status.r", ".d", ".s" and ".z": user-space processes (kernel threads,
// children of pid 2, left out) by the first letter of their state. Nothing when the process list
// cannot be read; a process that ends meanwhile is left out alone.
std::optional<std::vector<MetricValue>> ProcessStatus(
    const std::string& proc_root = toolkits::sys::kProcRoot);

// A running process as the watch matches it.
struct ProcessEntry {
  int32_t pid = 0;
  std::vector<std::string> args;
};

// The processes of `all` (pids, in order) that `watched` matches: type 1 the last path element
// of the first argument equals the name, type 2 the name occurs in the arguments after the first
// joined with blanks. A single argument holding blanks is split at them first. A process that
// ended meanwhile is left out alone; another read failure fails the whole name.
absl::StatusOr<std::vector<ProcessEntry>> getInfoByProcName(
    const MonitorProcess& watched, const std::vector<int32_t>& all,
    const std::string& proc_root = toolkits::sys::kProcRoot);

// getInfoByProcName in two steps, so that one round reads each argument list once for all
// watched names: the argument lists of `all` (ended processes and empty lists left out, a
// single argument holding blanks split at them, other read failures kept), then the matches of
// one name among them.
struct ProcessArgs {
  int32_t pid = 0;
  absl::StatusOr<std::vector<std::string>> args;
};
std::vector<ProcessArgs> ReadProcessArgs(const std::vector<int32_t>& all,
                                         const std::string& proc_root = toolkits::sys::kProcRoot);
absl::StatusOr<std::vector<ProcessEntry>> MatchProcName(const MonitorProcess& watched,
                                                        const std::vector<ProcessArgs>& all);

// The history of one watched (name, type): the tag its records carry, and whether it keeps
// spawning new instances (then per-instance tags carry pid -1).
struct ProcHistoryWithName {
  std::string Name;
  int32_t Type = 0;
  std::string Tag;
  std::shared_ptr<common::ExpiringMap<int32_t, bool>> ThreadsMap;
  int64_t sleepTime = 0;
  int64_t newThreadNum = 0;
  bool status = true;
  bool newCreate = true;
};

// The records of the watched processes, with the history that ProcessMetricsSafe keeps between
// rounds (one instance per process; tests make their own).
class ProcessWatch {
 public:
  // `cpu` gives each process's CPU figure.
  std::vector<MetricValue> Collect(const MonitorProcessList& watched, const ProcessCpuTable& cpu,
                                   common::Clock& clock,
                                   const std::string& proc_root = toolkits::sys::kProcRoot);

 private:
  ProcHistoryWithName getProcRecordByName(const MonitorProcess& watched, absl::Time now);
  void setProcRecord(ProcHistoryWithName& record, int64_t& stable, int32_t pid, absl::Time now);

  std::mutex mu_;  // one round at a time
  common::ExpiringMap<std::pair<std::string, int32_t>, ProcHistoryWithName> store_{absl::Hours(8),
                                                                                   absl::Hours(24)};
};

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_PROCESS_H_
