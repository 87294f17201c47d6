// SPDX-License-Identifier: Apache-2.0
// The busiest processes as the system's top orders them.
#ifndef AGENT_TOOLKITS_SYS_TOP_H_
#define AGENT_TOOLKITS_SYS_TOP_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "agent/toolkits/sys/proc.h"

namespace agent::toolkits::sys {

inline constexpr char kTopCommand[] = "top -bn1|head -20";

struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;  // the name in the process's status file; top's column when unreadable
  std::string User;
  double Cpu = 0;   // %CPU
  double Mem = 0;   // %MEM
  double File = 0;  // open descriptors plus 2 ("." and ".." of a listing); 0 for an ended process
};

// Entries of `top -b` output: of the lines after the "PID USER" header, the first five with at
// least 12 fields whose command (fields 11 onward) is not "top" are examined; a line whose PID,
// %CPU or %MEM is not a finite number is dropped. `file_count` and `full_name` are asked per
// examined line.
std::vector<TopUsage> ParseTop(
    std::string_view output, const std::function<double(int32_t pid)>& file_count,
    const std::function<std::string(int32_t pid, const std::string& name)>& full_name);

// Runs top (LC_ALL=C, 5 s) and parses its first screen, counting descriptors and completing
// names from `proc_root`.
absl::StatusOr<std::vector<TopUsage>> Top(const std::string& proc_root = kProcRoot);

// The open-file figure of a listed process: its descriptors plus 2 (the "." and ".." that the
// listing command counted); 0 when it has ended.
double TopFileCount(int32_t pid, const std::string& proc_root = kProcRoot);
// The name of a listed process: the Name of its status file (whole, blanks included), or what top
// showed when that cannot be read.
std::string TopProcessName(int32_t pid, const std::string& shown,
                           const std::string& proc_root = kProcRoot);

}  // namespace agent::toolkits::sys

#endif  // AGENT_TOOLKITS_SYS_TOP_H_
