// SPDX-License-Identifier: Apache-2.0
// Open file handles of the host.
#ifndef AGENT_FUNCS_FILES_H_
#define AGENT_FUNCS_FILES_H_

#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "agent/funcs/record.h"

namespace agent::funcs {

// Text of the marker returned when limits.conf has no "* hard nofile" line.
inline constexpr char kLimitUnable[] = "/etc/security/limits.conf is commented, limit unable";
bool IsLimitUnable(const absl::Status& st);

// Mode 0: the first line's white-space fields. Mode 1: the first "* hard nofile <n>" line of
// exactly four fields, or the limit-unable marker. Any other mode, or an empty file in mode 0:
// "bad mode".
absl::StatusOr<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode);

// "sys.host.open.file.used", "sys.host.open.file.used.percent" (a ratio from 0 to 1) and
// "sys.host.open.file.max"; nothing on failure.
std::optional<std::vector<MetricValue>> OpenFileNum(const std::string& proc_root = "/proc",
                                                    const std::string& etc_root = "/etc");

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_FILES_H_
