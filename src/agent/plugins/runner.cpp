// SPDX-License-Identifier: Apache-2.0
#include "agent/plugins/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "common/clock.h"
#include "common/random.h"
#include "framework/log/log.h"

extern char** environ;

namespace agent::plugins {

namespace {

namespace log = framework::log;

absl::Status WaitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return absl::OkStatus();
    return absl::UnknownError(absl::StrCat("exit status ", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return absl::UnknownError(absl::StrCat(
        "signal: ", WTERMSIG(status) == SIGKILL ? "killed" : strsignal(WTERMSIG(status))));
  }
  return absl::UnknownError("wait: unknown status");
}

void ReadAvailable(Command& cmd) {
  char buf[16384];
  for (;;) {
    ssize_t n = read(cmd.out_fd, buf, sizeof(buf));
    if (n > 0) {
      size_t room = kMaxOutputBytes - std::min(kMaxOutputBytes, cmd.output.size());
      cmd.output.append(buf, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) {  // every writer closed its end
      close(cmd.out_fd);
      cmd.out_fd = -1;
    }
    return;  // EAGAIN: nothing more for now
  }
}

}  // namespace

Command::~Command() {
  if (out_fd >= 0) close(out_fd);
}

void Start(Command* cmd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    cmd->start_error = absl::ErrnoToStatus(errno, "pipe");
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, led by the child
  std::vector<char*> argv;
  for (std::string& a : cmd->args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The inherited environment with the command's own entries in place of same-named ones.
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const size_t eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq == std::string_view::npos ? 0 : eq + 1);
    bool replaced = false;
    for (const std::string& own : cmd->env) {
      replaced = replaced || (!name.empty() && own.rfind(name, 0) == 0);
    }
    if (!replaced) envp.push_back(*e);
  }
  for (std::string& own : cmd->env) envp.push_back(own.data());
  envp.push_back(nullptr);
  int rc = posix_spawnp(&cmd->pid, cmd->path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    cmd->pid = -1;
    cmd->start_error =
        absl::NotFoundError(absl::StrCat("exec: \"", cmd->path, "\": ", strerror(rc)));
    return;
  }
  cmd->out_fd = fds[0];
  fcntl(cmd->out_fd, F_SETFL, fcntl(cmd->out_fd, F_GETFL) | O_NONBLOCK);
}

void StartShell(const std::string& pipeline, Command* cmd) {
  cmd->path = "sh";
  cmd->args = {"sh", "-c", pipeline};
  Start(cmd);
}

std::pair<absl::Status, bool> CmdRunWithTimeout(Command& cmd, absl::Duration timeout,
                                                int64_t jobId) {
  if (!cmd.start_error.ok()) return {cmd.start_error, false};
  common::Clock& clock = common::SystemClock();
  const absl::Duration deadline = clock.Monotonic() + timeout;
  bool exited = false;
  int status = 0;
  // Read the output and watch for the end of the child until the deadline. The command is done
  // once the child has exited and its output is closed: a member of its group that still holds
  // the pipe (a pipeline stage, a job left in the background) keeps it running.
  while (true) {
    if (!exited) {
      pid_t r = waitpid(cmd.pid, &status, WNOHANG);
      if (r == cmd.pid) exited = true;
    }
    if (exited && cmd.out_fd < 0) return {WaitError(status), false};
    absl::Duration left = deadline - clock.Monotonic();
    if (left <= absl::ZeroDuration()) break;
    int ms = static_cast<int>(std::min<int64_t>(absl::ToInt64Milliseconds(left) + 1, 50));
    if (cmd.out_fd >= 0) {
      pollfd pfd = {cmd.out_fd, POLLIN, 0};
      if (poll(&pfd, 1, ms) > 0) ReadAvailable(cmd);
    } else {
      absl::SleepFor(absl::Milliseconds(std::min(ms, 5)));
    }
  }
  log::WARNF("[plugins][CmdRunWithTimeout] timeout, process:%s will be killed,jobid:%d", cmd.path,
             jobId);
  absl::Status kill_error;
  if (kill(-cmd.pid, SIGKILL) != 0) {
    kill_error = absl::ErrnoToStatus(errno, "kill");
    log::ERRORF("[plugins][CmdRunWithTimeout] kill process:%s failed, error:%s,jobid:%d", cmd.path,
                kill_error.message(), jobId);
  }
  // SIGKILL cannot be ignored: the child ends at once and is reaped here (other members of its
  // group are reaped by init once they are orphans).
  if (!exited) waitpid(cmd.pid, &status, 0);
  if (cmd.out_fd >= 0) ReadAvailable(cmd);
  return {kill_error, true};
}

ShellResult RunShell(const std::string& pipeline, absl::Duration timeout,
                     const std::string& prefix) {
  Command cmd;
  StartShell(pipeline, &cmd);
  auto [error, timed_out] = CmdRunWithTimeout(cmd, timeout, common::DefaultRandom().Intn(1000));
  if (timed_out) {
    log::ERRORF("%s exec cmd:%s timeout, killed", prefix, pipeline);
    // What a killed pipeline printed is not a reading.
    if (error.ok()) error = absl::DeadlineExceededError("exec cmd timeout, killed");
  } else if (!error.ok()) {
    log::ERRORF("%s exec cmd:%s failed, error:%s", prefix, pipeline, error.message());
  }
  return ShellResult{std::move(cmd.output), error, timed_out};
}

}  // namespace agent::plugins
