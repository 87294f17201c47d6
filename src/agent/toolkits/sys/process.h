// SPDX-License-Identifier: Apache-2.0
// The processes of the host, as the process, top and self collectors read them. Every reader
// takes the root of the /proc tree (tests point it at fixture trees). A process that ends between
// the listing and its own reads gives NotFound, so callers can skip that process alone.
#ifndef AGENT_TOOLKITS_SYS_PROCESS_H_
#define AGENT_TOOLKITS_SYS_PROCESS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "agent/toolkits/sys/proc.h"
#include "common/proc_pid.h"

namespace agent::toolkits::sys {

// Argument lists longer than this are cut (the kernel itself shows at most a few pages).
inline constexpr size_t kMaxCmdline = 64 << 10;

// The ids of every process (the numeric entries of the tree), ascending.
absl::StatusOr<std::vector<int32_t>> ListPids(const std::string& proc_root = kProcRoot);

// The argument list of /proc/<pid>/cmdline (NUL-separated); empty for kernel threads. At most
// kMaxCmdline bytes are read.
std::vector<std::string> ParseCmdline(std::string_view text);
absl::StatusOr<std::vector<std::string>> ReadCmdline(int32_t pid,
                                                     const std::string& proc_root = kProcRoot);

// /proc/<pid>/stat, one read.
absl::StatusOr<common::proc::PidStat> ReadStat(int32_t pid,
                                               const std::string& proc_root = kProcRoot);

// Open descriptors: the entries of /proc/<pid>/fd.
absl::StatusOr<int64_t> CountOpenFiles(int32_t pid, const std::string& proc_root = kProcRoot);

// The value of the "Name:" line of /proc/<pid>/status (the full command name, where the stat
// file and top cut it).
std::string ParseStatusName(std::string_view status_text);
absl::StatusOr<std::string> ReadStatusName(int32_t pid, const std::string& proc_root = kProcRoot);

// Resident bytes from the "VmRSS:" line of /proc/<pid>/status (the stat file's count can lag
// behind by the pages a thread has not yet folded into it); NotFound for a kernel thread, which
// has none.
absl::StatusOr<int64_t> ParseStatusRss(std::string_view status_text);
absl::StatusOr<int64_t> ReadStatusRss(int32_t pid, const std::string& proc_root = kProcRoot);

}  // namespace agent::toolkits::sys

#endif  // AGENT_TOOLKITS_SYS_PROCESS_H_
