// SPDX-License-Identifier: Apache-2.0
#include "tests/support/py_upstream.h"

#include <signal.h>

#include <utility>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"

namespace test_support {
namespace {

// Debian's interpreter, the one python3-grpcio installs for (not whatever python3 is first on
// PATH).
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kScript[] = PY_UPSTREAM_SCRIPT;
constexpr char kPbDir[] = PY_UPSTREAM_PB_DIR;
constexpr absl::Duration kStartTimeout = absl::Seconds(20);
constexpr absl::Duration kStopTimeout = absl::Seconds(5);
constexpr char kPortPrefix[] = "PORT ";

// The value of the last "--host" argument (argparse keeps the last one), else 127.0.0.1.
std::string HostOf(const std::vector<std::string>& args) {
  std::string host = "127.0.0.1";
  // The bound leaves out the last argument, so a final "--host" without a value is ignored instead
  // of reading past the list.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--host") host = args[i + 1];
  }
  return host;
}

}  // namespace

absl::StatusOr<std::unique_ptr<PyUpstream>> PyUpstream::Start(std::vector<std::string> extra_args) {
  // The extra arguments follow these, so that a "--port" among them overrides the 0, which asks
  // for a free port.
  std::vector<std::string> argv = {kPython, kScript, "--pb-dir", kPbDir, "--port", "0"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  ChildProcess::Options options;
  options.stdin_pipe = true;
  options.capture_stderr = true;
  absl::StatusOr<std::unique_ptr<ChildProcess>> child = ChildProcess::Spawn(argv, options);
  if (!child.ok()) return child.status();
  absl::StatusOr<std::string> line = (*child)->ReadLine(kStartTimeout);
  int port = 0;
  // For "PORT 4321" the prefix is 5 characters (sizeof also counts the closing NUL, hence the -1)
  // and "4321" is parsed. Anything but a positive number counts as a failed start.
  if (line.ok() && absl::StartsWith(*line, kPortPrefix) &&
      absl::SimpleAtoi(line->substr(sizeof(kPortPrefix) - 1), &port) && port > 0) {
    return std::unique_ptr<PyUpstream>(new PyUpstream(*std::move(child), HostOf(extra_args), port));
  }
  std::string why = line.ok() ? absl::StrCat("it printed \"", *line, "\" instead of PORT <n>")
                              : std::string(line.status().message());
  // A server that ended its output is ending by itself: its own exit status says more.
  if (!absl::IsOutOfRange(line.status())) (*child)->Signal(SIGKILL);
  // Waiting before standard error is read lets the message hold what the server wrote up to its
  // exit. If it is not gone in 5 s, the status reads "unknown" and destroying child on return
  // kills it.
  absl::StatusOr<int> status = (*child)->Wait(kStopTimeout);
  return absl::UnavailableError(absl::StrCat("the grpcio upstream did not start (", why,
                                             "; exit status ",
                                             status.ok() ? absl::StrCat(*status) : "unknown",
                                             "); its standard error:\n", (*child)->ErrorOutput()));
}

// A stop that times out is not reported here: child_ is destroyed after this body, and its
// destructor sends SIGKILL and reaps. If the exit was already seen, no signal is sent and the
// stored status comes back at once.
PyUpstream::~PyUpstream() { (void)Terminate(); }

std::string PyUpstream::address() const {
  // A colon marks an IPv6 literal, which needs brackets to keep its own colons apart from the one
  // before the port.
  return absl::StrContains(host_, ':') ? absl::StrCat("[", host_, "]:", port_)
                                       : absl::StrCat(host_, ":", port_);
}

void PyUpstream::Kill() {
  child_->Signal(SIGKILL);
  (void)child_->Wait(kStopTimeout);
}

absl::StatusOr<int> PyUpstream::Terminate() {
  child_->Signal(SIGTERM);
  return child_->Wait(kStopTimeout);
}

absl::StatusOr<int> PyUpstream::CloseStdin() {
  child_->CloseStdin();
  return child_->Wait(kStopTimeout);
}

}  // namespace test_support
