// SPDX-License-Identifier: Apache-2.0
// Real ZooKeeper servers for tests: Debian's ZooKeeper (Java) started as child processes on
// 127.0.0.1 with free ports and private temporary directories, plus a small synchronous client for
// arranging and inspecting nodes.
//
// Every JVM started here is killed by the owning object's destructor, so a failing test leaves no
// server behind; the JVM is also told to die with the thread that started it (PR_SET_PDEATHSIG),
// which covers a test process that crashes. Start servers from a thread that outlives them (the
// test's main thread). None of these classes is thread-safe unless said otherwise.
#ifndef TESTS_SUPPORT_ZK_SERVER_H_
#define TESTS_SUPPORT_ZK_SERVER_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

typedef struct _zhandle zhandle_t;

namespace test_support {

// tickTime of every server started here: sessions may last 2..20 ticks (1 s .. 10 s), so a
// session whose client is gone expires within seconds.
inline constexpr int kZkTickMs = 500;

// A free TCP port on 127.0.0.1 (bound once and released; another process could take it in
// between, which is unlikely on a test machine).
absl::StatusOr<int> PickFreePort();

// The answer of a ZooKeeper "four letter word" command sent to 127.0.0.1:port ("" when nothing
// answers within `timeout`).
std::string FourLetterWord(int port, const std::string& command,
                           absl::Duration timeout = absl::Seconds(2));

// One ZooKeeper JVM: its directory (zoo.cfg, data/, zk.log) and, while running, its process.
class ZkProcess {
 public:
  explicit ZkProcess(std::string dir) : dir_(std::move(dir)) {}
  ~ZkProcess() { Kill(); }
  ZkProcess(const ZkProcess&) = delete;
  ZkProcess& operator=(const ZkProcess&) = delete;

  // Spawns `java ... QuorumPeerMain <dir>/<config>`; stdout and stderr are appended to
  // <dir>/zk.log.
  absl::Status Spawn(const std::string& config = "zoo.cfg");
  // SIGKILL and reap; a no-op when not running.
  void Kill();
  // False once the process has exited (reaps it).
  bool Running();
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  // Last lines of zk.log, for error messages.
  std::string LogTail() const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// A standalone server.
class ZkServer {
 public:
  // Starts a server on a free port with a fresh data directory and waits (at most 30 s) until it
  // serves.
  static absl::StatusOr<std::unique_ptr<ZkServer>> Start();
  // Kills the server and removes its directory.
  ~ZkServer();
  ZkServer(const ZkServer&) = delete;
  ZkServer& operator=(const ZkServer&) = delete;

  std::string connect_string() const;  // "127.0.0.1:PORT"
  int port() const { return port_; }
  // Directory holding zoo.cfg, data/ and zk.log (the server's own output).
  const std::string& dir() const { return dir_; }

  // Kills the server abruptly (SIGKILL, like a crash) and waits for it. Committed data stays on
  // disk, and so do sessions: after Restart each gets a full timeout again, so a client that
  // reconnects keeps its session however long the server was down (use
  // ZkTestClient::ExpireSession to end one, RestartExpiringSessions to end all).
  void Stop();
  // Starts again on the same port and data directory and waits until it serves. Stops the server
  // first when it is running.
  absl::Status Restart();
  // Like Restart, but the server comes back on its port only after every session it held has
  // expired, as sessions do whose clients are cut off from a live ensemble for longer than their
  // time-out: in between it serves on a private port that no client knows (at most `timeout` in
  // all). A client of an old session learns on its next contact that the session expired.
  // Close test clients first, or their sessions (10 s) are waited out too.
  absl::Status RestartExpiringSessions(absl::Duration timeout = absl::Seconds(60));
  bool running();
  // The JVM's process id while running, else -1.
  pid_t pid() const { return process_->pid(); }

 private:
  ZkServer(std::string dir, int port);
  absl::Status StartProcess();
  // Spawns the server with `config` and waits until it serves on `port`, at most until `deadline`.
  absl::Status SpawnAndWait(const std::string& config, int port,
                            std::chrono::steady_clock::time_point deadline);

  std::string dir_;
  int port_;
  std::unique_ptr<ZkProcess> process_;
};

// n servers forming one ensemble on 127.0.0.1, each with its own client, quorum and election port.
class ZkEnsemble {
 public:
  // Starts `n` servers and waits (at most 60 s) until every one of them serves as leader or
  // follower.
  static absl::StatusOr<std::unique_ptr<ZkEnsemble>> Start(int n = 3);
  ~ZkEnsemble();
  ZkEnsemble(const ZkEnsemble&) = delete;
  ZkEnsemble& operator=(const ZkEnsemble&) = delete;

  int size() const { return static_cast<int>(servers_.size()); }
  // "127.0.0.1:P1,127.0.0.1:P2,..." in server order.
  std::string connect_string() const;
  int client_port(int i) const { return servers_[i].client_port; }

  // Kills server i (SIGKILL) and waits for it; does not wait for a new election.
  void StopServer(int i);
  // Starts server i again and waits (at most 30 s) until it serves as leader or follower.
  absl::Status StartServer(int i);
  // Waits until a majority of the ensemble serves, one of them as leader.
  absl::Status WaitForQuorum(absl::Duration timeout = absl::Seconds(30));
  // Index of the server that reports itself leader, or -1.
  int LeaderIndex();

 private:
  struct Member {
    int client_port = 0;
    int quorum_port = 0;
    int election_port = 0;
    std::unique_ptr<ZkProcess> process;
  };
  explicit ZkEnsemble(std::string dir) : dir_(std::move(dir)) {}
  // "leader", "follower", "standalone", or "" when server i does not serve.
  std::string Mode(int i);
  absl::Status WaitServing(int i, absl::Duration timeout);

  std::string dir_;
  std::vector<Member> servers_;
};

// A synchronous ZooKeeper client for tests (over the multi-threaded C client, its log silenced).
// Every operation first waits (at most the operation timeout) for a connected session, so it rides
// out a server restart or an election; a lost session is not re-established.
class ZkTestClient {
 public:
  // Connects and waits at most `timeout` for the session. `session_timeout` is what the client
  // asks for (servers here grant 1 s .. 10 s).
  static absl::StatusOr<std::unique_ptr<ZkTestClient>> Connect(
      const std::string& hosts, absl::Duration timeout = absl::Seconds(15),
      absl::Duration session_timeout = absl::Seconds(10));
  ~ZkTestClient();
  ZkTestClient(const ZkTestClient&) = delete;
  ZkTestClient& operator=(const ZkTestClient&) = delete;

  // Creates `path` and its missing parents as persistent empty nodes; an existing node is fine.
  absl::Status CreatePath(const std::string& path);
  // Creates one node (the parent must exist) and returns the created path (with the sequence
  // suffix when `sequential`).
  absl::StatusOr<std::string> Create(const std::string& path, const std::string& data,
                                     bool ephemeral = false, bool sequential = false);
  absl::Status Set(const std::string& path, const std::string& data);
  absl::StatusOr<std::string> Get(const std::string& path);
  absl::StatusOr<bool> Exists(const std::string& path);
  absl::Status Delete(const std::string& path);
  // Names of the children of `path`, sorted.
  absl::StatusOr<std::vector<std::string>> Children(const std::string& path);
  // Polls Children until there are exactly `n` (at most `timeout`); the last list seen.
  absl::StatusOr<std::vector<std::string>> WaitForChildren(
      const std::string& path, size_t n, absl::Duration timeout = absl::Seconds(10));

  // The session's id and password, e.g. for ExpireSession.
  int64_t session_id() const;
  std::string session_password() const;

  void Close();

  // Ends the session `session_id` on the servers, the way a session expires: a second client
  // joins the session with its password and closes it, until joining finds the session expired.
  // The original client sees ZOO_EXPIRED_SESSION_STATE on its next contact; its ephemeral nodes
  // are gone when this returns OK. (A wrong password cannot be told from an ended session.)
  static absl::Status ExpireSession(const std::string& hosts, int64_t session_id,
                                    const std::string& password,
                                    absl::Duration timeout = absl::Seconds(15));

 private:
  ZkTestClient() = default;
  // Session events from the C client's threads.
  static void Watcher(zhandle_t* zh, int type, int state, const char* path, void* context);
  absl::Status WaitConnected(absl::Duration timeout);

  zhandle_t* zh_ = nullptr;
  absl::Duration op_timeout_ = absl::Seconds(15);
  std::mutex mu_;  // guards state_
  std::condition_variable cv_;
  int state_ = 0;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_ZK_SERVER_H_
