// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/shell.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agent/plugins/runner.h"
#include "agent/toolkits/sys/process.h"
#include "common/file.h"
#include "common/random.h"
#include "framework/log/log.h"

namespace agent::funcs {

absl::StatusOr<std::string> getCmdOutBytes(const std::string& command) {
  plugins::Command cmd;
  plugins::StartShell(command, &cmd);
  auto [error, timed_out] =
      plugins::CmdRunWithTimeout(cmd, absl::Seconds(3), common::DefaultRandom().Intn(1000));
  // The timeout is tested first, so a killed command is reported as DeadlineExceeded even if the
  // run also left an error.
  if (timed_out) {
    framework::log::ERRORF("[sys][getCmdOutBytes] exec cmd:%s timeout, killed", command);
    return absl::DeadlineExceededError("[sys][getCmdOutBytes] exec cmd timeout, killed.");
  }
  if (!error.ok()) {
    framework::log::ERRORF("[sys][getCmdOutBytes] exec cmd:%s failed, error:%s", command,
                           error.message());
    // The cause goes to the log only; callers get a fixed text.
    return absl::UnknownError("[sys][getCmdOutBytes] exec cmd failed, error.");
  }
  // The output is a member of a local, which a plain return would copy.
  return std::move(cmd.output);
}

absl::StatusOr<std::string> getPid(const std::string& proc_root) {
  constexpr std::string_view kPattern = "agent-update/bin/agent-update";
  absl::StatusOr<std::vector<int32_t>> pids = toolkits::sys::ListPids(proc_root);
  if (!pids.ok()) return pids.status();
  const int32_t self = static_cast<int32_t>(getpid());
  std::vector<int32_t> found;
  for (int32_t pid : *pids) {
    // The agent itself never counts as the updater, whatever its own command line holds.
    if (pid == self) continue;
    // Gone meanwhile, or a kernel thread (empty): not the updater.
    absl::StatusOr<std::string> text =
        common::file::ToString(absl::StrCat(proc_root, "/", pid, "/cmdline"));
    if (!text.ok()) continue;
    // The kernel separates the arguments with NUL bytes. With blanks instead, "agent-update"
    // followed by "bin/agent-update" still does not match, since the pattern needs a slash there.
    std::replace(text->begin(), text->end(), '\0', ' ');
    // The pattern may stand anywhere, so a shell that has the path as an argument matches too.
    if (text->find(kPattern) != std::string::npos) found.push_back(pid);
  }
  if (found.empty()) return absl::NotFoundError("process not exist");
  // With several candidates none is picked, as nothing here tells them apart.
  if (found.size() > 1) return absl::FailedPreconditionError("multiple process");
  return std::to_string(found.front());
}

}  // namespace agent::funcs
