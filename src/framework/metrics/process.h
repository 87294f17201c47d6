// SPDX-License-Identifier: Apache-2.0
// Figures of one process read from its /proc directory, shared by the metrics exposition and the
// statistics route.
#ifndef FRAMEWORK_METRICS_PROCESS_H_
#define FRAMEWORK_METRICS_PROCESS_H_

#include <string>

#include "absl/status/statusor.h"

namespace framework::metrics {

struct ProcessFigures {
  double cpu_seconds = 0;         // user + system time
  double start_time_seconds = 0;  // Unix seconds
  double virtual_bytes = 0;
  double resident_bytes = 0;
  int64_t threads = 0;
};

// Reads <proc_self>/stat (and the boot time from <proc_root>/stat). The command name may hold
// blanks and ")": fields are counted after the last ")".
absl::StatusOr<ProcessFigures> ReadProcessFigures(const std::string& proc_self = "/proc/self",
                                                  const std::string& proc_root = "/proc");

// Open descriptors of the process (-1 when its fd directory cannot be listed).
int64_t CountOpenFds(const std::string& proc_self = "/proc/self");

}  // namespace framework::metrics

#endif  // FRAMEWORK_METRICS_PROCESS_H_
