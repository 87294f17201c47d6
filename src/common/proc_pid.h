// SPDX-License-Identifier: Apache-2.0
// Per-process files of the /proc tree, shared by the agent's own figures and the process
// collectors. Errors of a process that ended meanwhile are NotFound.
#ifndef COMMON_PROC_PID_H_
#define COMMON_PROC_PID_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace common::proc {

// The fields of /proc/<pid>/stat the agent uses.
struct PidStat {
  int64_t pid = 0;
  std::string comm;  // the command name, at most 15 bytes; may hold blanks and ")"
  char state = 0;    // R, S, D, Z, T, t, X, I, ...
  int64_t ppid = 0;
  uint64_t utime = 0;  // clock ticks
  uint64_t stime = 0;  // clock ticks
  int64_t num_threads = 0;
  uint64_t starttime = 0;  // clock ticks after boot
  uint64_t vsize = 0;      // bytes
  int64_t rss = 0;         // pages
};

// Parses the text of /proc/<pid>/stat: the command name runs from the first "(" to the last ")",
// so that a name holding blanks or ")" cannot shift the numbered fields after it.
absl::StatusOr<PidStat> ParsePidStat(std::string_view text);

// Reads and parses `pid_dir`/stat ("/proc/123", "/proc/self").
absl::StatusOr<PidStat> ReadPidStat(const std::string& pid_dir);

// Boot time in Unix seconds: the "btime" line of `proc_root`/stat.
absl::StatusOr<int64_t> BootTime(const std::string& proc_root);

// Open descriptors of the process: the entries of `pid_dir`/fd. When `pid_dir` is the calling
// process, the descriptor of the listing itself is not counted.
absl::StatusOr<int64_t> CountFds(const std::string& pid_dir);

}  // namespace common::proc

#endif  // COMMON_PROC_PID_H_
