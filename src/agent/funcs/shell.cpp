// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/shell.h"

#include "absl/strings/ascii.h"
#include "agent/plugins/runner.h"
#include "common/random.h"
#include "framework/log/log.h"

namespace agent::funcs {

absl::StatusOr<std::string> getCmdOutBytes(const std::string& command) {
  plugins::Command cmd;
  plugins::StartShell(command, &cmd);
  auto [error, timed_out] =
      plugins::CmdRunWithTimeout(cmd, absl::Seconds(3), common::DefaultRandom().Intn(1000));
  if (timed_out) {
    framework::log::ERRORF("[sys][getCmdOutBytes] exec cmd:%s timeout, killed", command);
    return absl::DeadlineExceededError("[sys][getCmdOutBytes] exec cmd timeout, killed.");
  }
  if (!error.ok()) {
    framework::log::ERRORF("[sys][getCmdOutBytes] exec cmd:%s failed, error:%s", command,
                           error.message());
    return absl::UnknownError("[sys][getCmdOutBytes] exec cmd failed, error.");
  }
  return std::move(cmd.output);
}

absl::StatusOr<std::string> getPid() {
  plugins::Command cmd;
  cmd.path = "pgrep";
  cmd.args = {"pgrep", "-f", "agent-update/bin/agent-update"};
  plugins::Start(&cmd);
  auto [error, timed_out] =
      plugins::CmdRunWithTimeout(cmd, absl::Seconds(3), common::DefaultRandom().Intn(1000));
  // pgrep exits 1 when nothing matches: the empty output says so below.
  if (timed_out || (!error.ok() && !cmd.start_error.ok())) {
    return error.ok() ? absl::DeadlineExceededError("pgrep timeout") : error;
  }
  std::string pid(absl::StripAsciiWhitespace(cmd.output));
  if (pid.empty()) return absl::NotFoundError("process not exist");
  if (pid.find('\n') != std::string::npos) return absl::FailedPreconditionError("multiple process");
  return pid;
}

}  // namespace agent::funcs
