// SPDX-License-Identifier: Apache-2.0
// The one way the agent runs child processes: a shell pipeline in a process group of its own,
// standard output captured in memory (bounded), the whole group killed when the time limit
// passes. No other module forks or executes programs.
#ifndef AGENT_PLUGINS_RUNNER_H_
#define AGENT_PLUGINS_RUNNER_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace agent::plugins {

// Captured output beyond this many bytes is discarded (the pipelines print a few kilobytes).
inline constexpr size_t kMaxOutputBytes = 4 << 20;

// A started child: program path for messages, process id (the group id too), the read end of its
// standard output, and the output captured so far.
struct Command {
  std::string path;  // "sh"
  std::vector<std::string> args;
  // "NAME=value" entries that replace or add to the environment the child inherits.
  std::vector<std::string> env;
  pid_t pid = -1;
  int out_fd = -1;
  absl::Status start_error;  // set when the program could not be started
  std::string output;
  ~Command();
};

// Starts `path` with `args` (argv[0] included) in a new process group, standard output to a pipe,
// standard error to /dev/null. A start failure is kept in `start_error`, not returned, so that
// the wait reports it (as the callers expect).
void Start(Command* cmd);
// Starts "sh -c <pipeline>".
void StartShell(const std::string& pipeline, Command* cmd);

// Waits for a started command at most `timeout`, capturing its output. Returns (the wait's error
// — a start failure or "exit status N" — or OK; false) when it ended in time, and (the kill's
// error or OK; true) after killing its whole process group on time-out.
std::pair<absl::Status, bool> CmdRunWithTimeout(Command& cmd, absl::Duration timeout,
                                                int64_t jobId);

// The shell pattern of the collectors: runs `pipeline` under `timeout`, logs a time-out or a
// failure with `prefix` and returns the captured output, or the error (a time-out is an error
// too: the output of a killed pipeline is no reading).
struct ShellResult {
  std::string output;
  absl::Status error;
  bool timed_out = false;
};
ShellResult RunShell(const std::string& pipeline, absl::Duration timeout,
                     const std::string& prefix);

}  // namespace agent::plugins

#endif  // AGENT_PLUGINS_RUNNER_H_
