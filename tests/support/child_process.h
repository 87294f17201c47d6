// SPDX-License-Identifier: Apache-2.0
// Child processes for tests: the ZooKeeper JVMs and built executables run as whole processes.
//
// Children are spawned with fork/exec, get /dev/null as standard input, and are sent SIGKILL when
// the thread that spawned them ends (PR_SET_PDEATHSIG), so a crashed test leaves none behind.
// Spawn from a thread that outlives the child (the test's main thread). Not thread-safe.
#ifndef TESTS_SUPPORT_CHILD_PROCESS_H_
#define TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace test_support {

// Forks and executes argv[0] (a path, not searched in PATH) with standard output and standard
// error on the given descriptors (-1: inherited) and standard input from `stdin_fd` (-1:
// /dev/null). The descriptors stay open in the caller.
absl::StatusOr<pid_t> SpawnProcess(const std::vector<std::string>& argv, int stdout_fd,
                                   int stderr_fd, int stdin_fd = -1);

// A child whose standard output is read through a pipe; standard error is inherited so that it
// shows in the test's output, unless it is captured. The destructor kills (SIGKILL) and reaps a
// child still running.
class ChildProcess {
 public:
  struct Options {
    // Standard input is a pipe that this object holds open until CloseStdin or its end, so a
    // child reading it to its end learns that the test process is gone (however it ended);
    // otherwise /dev/null.
    bool stdin_pipe = false;
    // Standard error goes to memory kept here (see ErrorOutput) instead of the test's output.
    bool capture_stderr = false;
  };

  static absl::StatusOr<std::unique_ptr<ChildProcess>> Spawn(const std::vector<std::string>& argv);
  static absl::StatusOr<std::unique_ptr<ChildProcess>> Spawn(const std::vector<std::string>& argv,
                                                             const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output without its "\n"; DeadlineExceeded when none is complete
  // within `timeout`, OutOfRange at the end of output.
  absl::StatusOr<std::string> ReadLine(absl::Duration timeout);
  // The rest of standard output up to its end (at most `timeout`).
  absl::StatusOr<std::string> ReadAll(absl::Duration timeout);
  void Signal(int signal);
  // Ends the child's standard input (with Options::stdin_pipe; a no-op otherwise).
  void CloseStdin();
  // What the child wrote on standard error so far (with Options::capture_stderr; else "").
  std::string ErrorOutput() const;
  // Exit status (128 + signal number when killed by a signal); DeadlineExceeded when the child
  // is still running after `timeout`.
  absl::StatusOr<int> Wait(absl::Duration timeout);

 private:
  ChildProcess(pid_t pid, int out_fd, int in_fd, int err_fd)
      : pid_(pid), out_fd_(out_fd), in_fd_(in_fd), err_fd_(err_fd) {}
  // Reads what is available into buffer_; false at the end of output or when `deadline` passes.
  bool Fill(absl::Duration deadline, bool* eof);

  pid_t pid_;
  int out_fd_;
  int in_fd_;   // write end of the child's standard input, or -1
  int err_fd_;  // memory file holding the child's standard error, or -1
  int exit_status_ = -1;
  std::string buffer_;
};

struct CommandResult {
  int exit_status = -1;
  std::string output;  // standard output
};

// Runs a command to its end (killed after `timeout`, which is then an error).
absl::StatusOr<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                         absl::Duration timeout = absl::Seconds(30));

}  // namespace test_support

#endif  // TESTS_SUPPORT_CHILD_PROCESS_H_
