// SPDX-License-Identifier: Apache-2.0
// Shell-command reader and the updater lookup, built on the command runner.
#ifndef AGENT_FUNCS_SHELL_H_
#define AGENT_FUNCS_SHELL_H_

#include <string>

#include "absl/status/statusor.h"
#include "agent/toolkits/sys/proc.h"

namespace agent::funcs {

// Runs `command` with "sh -c" under a 3-second limit and returns its standard output.
absl::StatusOr<std::string> getCmdOutBytes(const std::string& command);

// The pid of the companion updater ("agent-update/bin/agent-update" in its command line, its
// arguments joined by blanks), found as `pgrep -f` finds it but by reading <proc_root>/*/cmdline
// in process: "process not exist" when none, "multiple process" when several.
absl::StatusOr<std::string> getPid(const std::string& proc_root = toolkits::sys::kProcRoot);

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_SHELL_H_
