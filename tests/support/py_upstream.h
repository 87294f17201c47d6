// SPDX-License-Identifier: Apache-2.0
// An upstream on Python's grpcio (tests/support/py_upstream.py) for tests of the agent's gRPC
// clients against a peer the tree did not write: tessel3.Transfer, tessel3.RozavErovor and the
// raw-bytes method interop.Cases/Do, whose JSON request says what the call does (the script's
// description lists the keys).
//
// The server runs as a child process on 127.0.0.1 (or the address of a "--host" argument) with a
// free port unless a "--port" argument names one. It ends with the object; it also ends when the
// test process dies, since it watches its standard input, a pipe this object holds. Start it
// from a thread that outlives it (the test's main thread). Not thread-safe.
#ifndef TESTS_SUPPORT_PY_UPSTREAM_H_
#define TESTS_SUPPORT_PY_UPSTREAM_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "tests/support/child_process.h"

namespace test_support {

class PyUpstream {
 public:
  // Starts the server with `extra_args` after its own (e.g. {"--max-recv", "1000"},
  // {"--host", "::1"}, {"--port", "4321"}) and waits (at most 20 s) until it serves. When it
  // does not, the error carries what the server wrote on standard error.
  static absl::StatusOr<std::unique_ptr<PyUpstream>> Start(
      std::vector<std::string> extra_args = {});
  // SIGTERM and wait (the server lets calls in flight finish for a second), SIGKILL when it
  // takes longer than a few seconds.
  ~PyUpstream();
  PyUpstream(const PyUpstream&) = delete;
  PyUpstream& operator=(const PyUpstream&) = delete;

  // "127.0.0.1:PORT", or "[::1]:PORT" for an IPv6 host.
  std::string address() const;
  int port() const { return port_; }
  // Ends the server at once (SIGKILL, like a crash) and waits for it. A server can then be
  // started again on the same port: Start({"--port", std::to_string(old->port())}).
  void Kill();
  // Stops the server the way the destructor does; its exit status (0 when it stopped cleanly).
  absl::StatusOr<int> Terminate();
  // Ends the server's standard input, as the death of the test process does, and waits; its exit
  // status.
  absl::StatusOr<int> CloseStdin();
  // What the server wrote on standard error so far (grpcio logs an exception of a handler there).
  std::string ErrorOutput() const { return child_->ErrorOutput(); }

 private:
  PyUpstream(std::unique_ptr<ChildProcess> child, std::string host, int port)
      : child_(std::move(child)), host_(std::move(host)), port_(port) {}

  std::unique_ptr<ChildProcess> child_;
  std::string host_;
  int port_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_PY_UPSTREAM_H_
