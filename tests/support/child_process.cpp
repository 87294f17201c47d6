// SPDX-License-Identifier: Apache-2.0
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "common/clock.h"

namespace test_support {
namespace {

// Starts child processes for tests and exchanges data with them through descriptors: SpawnProcess
// does the fork and exec, ChildProcess adds the pipes around it, and RunCommand uses both to run
// one command to its end. Output flows from the pipe through Fill into buffer_, from which
// ReadLine and ReadAll take it. exit_status_ stays -1 until Wait has reaped the child, and Signal
// and the destructor go by that before they use the pid. Statuses follow the shell's form, so a
// child killed by SIGKILL (9) gives 128 + 9 = 137.
int DecodeWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

absl::StatusOr<pid_t> SpawnProcess(const std::vector<std::string>& argv, int stdout_fd,
                                   int stderr_fd, int stdin_fd) {
  if (argv.empty()) return absl::InvalidArgumentError("empty command");
  // Everything the child needs is prepared here: after fork only async-signal-safe calls are
  // allowed, since the test process has other threads.
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  cargs.reserve(args.size() + 1);
  // These pointers lead into args, which must stay unchanged until execv.
  for (std::string& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return absl::InternalError(absl::StrCat("open /dev/null: ", strerror(errno)));
  // Taken before the fork so that the child can tell whether its parent died before prctl took
  // effect; no death signal would come then, so the child exits by itself.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // dup2 clears close-on-exec on the copy, so the standard descriptors survive execv even when
    // their sources are marked.
    dup2(stdin_fd >= 0 ? stdin_fd : null_fd, STDIN_FILENO);
    if (stdout_fd >= 0) dup2(stdout_fd, STDOUT_FILENO);
    if (stderr_fd >= 0) dup2(stderr_fd, STDERR_FILENO);
    // An inherited descriptor, such as the write end of another child's pipe, would hide the end
    // of file from that pipe's reader. Where close_range fails, descriptors 3 to 4095 are closed
    // one by one.
    if (close_range(3, ~0U, 0) != 0) {
      for (int fd = 3; fd < 4096; ++fd) close(fd);
    }
    // The test process may block signals; the child starts with a clean mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // execv returns only on failure; _exit then leaves without running exit handlers copied from
    // the test process, and Wait reports 127.
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  int fork_errno = errno;
  close(null_fd);
  if (pid < 0) return absl::InternalError(absl::StrCat("fork: ", strerror(fork_errno)));
  return pid;
}

absl::StatusOr<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(
    const std::vector<std::string>& argv) {
  return Spawn(argv, Options());
}

absl::StatusOr<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(
    const std::vector<std::string>& argv, const Options& options) {
  // out[0], in[1] and err stay here; out[1] and in[0] are the child's.
  int out[2] = {-1, -1};
  int in[2] = {-1, -1};
  int err = -1;
  auto close_all = [&] {
    for (int fd : {out[0], out[1], in[0], in[1], err}) {
      if (fd >= 0) close(fd);
    }
  };
  std::string error;
  if (pipe2(out, O_CLOEXEC) != 0 || (options.stdin_pipe && pipe2(in, O_CLOEXEC) != 0)) {
    error = absl::StrCat("pipe: ", strerror(errno));
  } else if (options.capture_stderr && (err = memfd_create("child_stderr", MFD_CLOEXEC)) < 0) {
    error = absl::StrCat("memfd_create: ", strerror(errno));
  }
  if (!error.empty()) {
    close_all();
    return absl::InternalError(error);
  }
  absl::StatusOr<pid_t> pid = SpawnProcess(argv, out[1], err, in[0]);
  // While a write end is open here, reading cannot reach the end of output. The -1 keeps close_all
  // from closing the same number twice.
  close(out[1]);
  out[1] = -1;
  if (in[0] >= 0) close(in[0]);
  in[0] = -1;
  if (!pid.ok()) {
    close_all();
    return pid.status();
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(*pid, out[0], in[1], err));
}

ChildProcess::~ChildProcess() {
  CloseStdin();
  if (err_fd_ >= 0) close(err_fd_);
  if (exit_status_ < 0) {
    // Killed first, so that the wait below, which has no time limit, can end.
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  close(out_fd_);
}

bool ChildProcess::Fill(absl::Duration deadline, bool* eof) {
  int ms =
      static_cast<int>(absl::ToInt64Milliseconds(deadline - common::SystemClock().Monotonic()));
  if (ms <= 0) return false;
  pollfd p{out_fd_, POLLIN, 0};
  int r = poll(&p, 1, ms);
  if (r < 0 && errno == EINTR) return true;
  if (r <= 0) return false;
  char buf[4096];
  ssize_t n = read(out_fd_, buf, sizeof(buf));
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    *eof = true;
    return false;
  }
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

absl::StatusOr<std::string> ChildProcess::ReadLine(absl::Duration timeout) {
  absl::Duration deadline = common::SystemClock().Monotonic() + timeout;
  bool eof = false;
  while (true) {
    // The buffer is searched before the time is checked, so a line already read is returned even
    // with a zero timeout. At the end of output, text without a newline stays in buffer_, where
    // ReadAll can still fetch it.
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (!Fill(deadline, &eof)) break;
  }
  if (eof) return absl::OutOfRangeError("end of output");
  return absl::DeadlineExceededError("no complete line in time");
}

absl::StatusOr<std::string> ChildProcess::ReadAll(absl::Duration timeout) {
  absl::Duration deadline = common::SystemClock().Monotonic() + timeout;
  bool eof = false;
  while (Fill(deadline, &eof)) {
  }
  if (!eof) return absl::DeadlineExceededError("output did not end in time");
  std::string all;
  all.swap(buffer_);
  return all;
}

void ChildProcess::Signal(int signal) {
  // Once the child is reaped, its pid may belong to another process.
  if (exit_status_ < 0) kill(pid_, signal);
}

void ChildProcess::CloseStdin() {
  if (in_fd_ < 0) return;
  close(in_fd_);
  in_fd_ = -1;
}

std::string ChildProcess::ErrorOutput() const {
  std::string text;
  if (err_fd_ < 0) return text;
  // pread leaves the offset the child writes at alone (the descriptors share it).
  char buf[4096];
  for (off_t offset = 0;;) {
    ssize_t n = pread(err_fd_, buf, sizeof(buf), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

absl::StatusOr<int> ChildProcess::Wait(absl::Duration timeout) {
  absl::Duration deadline = common::SystemClock().Monotonic() + timeout;
  while (exit_status_ < 0) {
    int status = 0;
    // Asked at least once, even with a zero timeout, then about every 10 ms until the deadline.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = DecodeWaitStatus(status);
      break;
    }
    if (r < 0 && errno != EINTR)
      return absl::InternalError(absl::StrCat("waitpid: ", strerror(errno)));
    if (common::SystemClock().Monotonic() >= deadline)
      return absl::DeadlineExceededError("child still running");
    absl::SleepFor(absl::Milliseconds(10));
  }
  return exit_status_;
}

absl::StatusOr<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                         absl::Duration timeout) {
  absl::Duration deadline = common::SystemClock().Monotonic() + timeout;
  absl::StatusOr<std::unique_ptr<ChildProcess>> child = ChildProcess::Spawn(argv);
  if (!child.ok()) return child.status();
  CommandResult result;
  // Output is drained before the wait, because a child that fills the pipe blocks and cannot exit.
  // Both steps share one deadline: of 30 s, 12 s spent reading leave 18 s. On an early return the
  // destructor kills and reaps the child.
  absl::StatusOr<std::string> output =
      (*child)->ReadAll(deadline - common::SystemClock().Monotonic());
  if (!output.ok()) return output.status();
  result.output = *std::move(output);
  absl::StatusOr<int> status = (*child)->Wait(deadline - common::SystemClock().Monotonic());
  if (!status.ok()) return status.status();
  result.exit_status = *status;
  return result;
}

}  // namespace test_support
