// SPDX-License-Identifier: Apache-2.0
#include "tests/support/zk_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "common/clock.h"
#include "tests/support/child_process.h"

namespace test_support {
namespace {

constexpr char kClassPath[] = "/etc/zookeeper/conf:/usr/share/java/zookeeper.jar";
constexpr char kMainClass[] = "org.apache.zookeeper.server.quorum.QuorumPeerMain";
constexpr absl::Duration kServerStartTimeout = absl::Seconds(30);
constexpr absl::Duration kPollInterval = absl::Milliseconds(100);
// The settings every ZooKeeper server of the tree starts from (tests/support/zoo.cfg.in).
constexpr char kZooCfgTemplate[] = ZOO_CFG_TEMPLATE;

std::string Errno(const std::string& what) { return absl::StrCat(what, ": ", strerror(errno)); }

std::string JavaBinary() {
  const char* java_home = getenv("JAVA_HOME");
  if (java_home != nullptr && *java_home != '\0') return absl::StrCat(java_home, "/bin/java");
  return "/usr/bin/java";
}

absl::StatusOr<std::string> MakeTempDir(const std::string& prefix) {
  const char* root = getenv("TEST_TMPDIR");
  std::string pattern =
      absl::StrCat(root != nullptr && *root != '\0' ? root : "/tmp", "/", prefix, "_XXXXXX");
  if (mkdtemp(pattern.data()) == nullptr) return absl::InternalError(Errno("mkdtemp " + pattern));
  return pattern;
}

absl::Status WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return absl::InternalError(absl::StrCat("cannot write ", path));
  return absl::OkStatus();
}

// tests/support/zoo.cfg.in with its values filled in and its comment lines left out.
absl::StatusOr<std::string> ConfigFromTemplate(const std::string& data_dir, int client_port) {
  std::ifstream in(kZooCfgTemplate);
  if (!in) return absl::InternalError(absl::StrCat("cannot read ", kZooCfgTemplate));
  std::string text;
  for (std::string line; std::getline(in, line);) {
    if (absl::StartsWith(line, "#")) continue;
    absl::StrAppend(&text, line, "\n");
  }
  return absl::StrReplaceAll(text, {{"@TICK_MS@", absl::StrCat(kZkTickMs)},
                                    {"@DATA_DIR@", data_dir},
                                    {"@CLIENT_PORT@", absl::StrCat(client_port)},
                                    {"@CLIENT_ADDRESS@", "127.0.0.1"}});
}

// Writes a server's configuration at `path`: the shared settings, those of every server started
// here, then `more`. forceSync=no only skips fsync: a killed JVM still leaves its writes in the
// page cache, and tests never power off the machine.
absl::Status WriteConfig(const std::string& path, const std::string& data_dir, int client_port,
                         const std::string& more = "") {
  absl::StatusOr<std::string> text = ConfigFromTemplate(data_dir, client_port);
  if (!text.ok()) return text.status();
  return WriteFile(path, absl::StrCat(*text,
                                      "forceSync=no\n"
                                      "preAllocSize=1024\n"
                                      "maxClientCnxns=0\n",
                                      more));
}

// The "Mode: ..." value of a "srvr" answer, "" when the server does not serve.
std::string ModeOf(const std::string& srvr) {
  for (absl::string_view line : absl::StrSplit(srvr, '\n')) {
    if (absl::StartsWith(line, "Mode: ")) return std::string(line.substr(6));
  }
  return "";
}

// The value of `key` in a "mntr" answer, -1 when it is not there.
int64_t MntrValue(const std::string& mntr, absl::string_view key) {
  for (absl::string_view line : absl::StrSplit(mntr, '\n')) {
    std::pair<absl::string_view, absl::string_view> kv = absl::StrSplit(line, '\t');
    int64_t value = 0;
    if (kv.first == key && absl::SimpleAtoi(kv.second, &value)) return value;
  }
  return -1;
}

}  // namespace

absl::StatusOr<int> PickFreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return absl::InternalError(Errno("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string error = Errno("bind 127.0.0.1:0");
    close(fd);
    return absl::InternalError(error);
  }
  close(fd);
  return ntohs(addr.sin_port);
}

std::string FourLetterWord(int port, const std::string& command, absl::Duration timeout) {
  absl::Duration deadline = common::SystemClock().Monotonic() + timeout;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  auto wait_for = [&](short events) {
    int ms =
        static_cast<int>(absl::ToInt64Milliseconds(deadline - common::SystemClock().Monotonic()));
    if (ms <= 0) return false;
    pollfd p{fd, events, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  };
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = 0;
    socklen_t len = sizeof(err);
    if (errno != EINPROGRESS || !wait_for(POLLOUT) ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      return "";
    }
  }
  if (send(fd, command.data(), command.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(command.size())) {
    close(fd);
    return "";
  }
  char buf[4096];
  while (wait_for(POLLIN)) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

absl::Status ZkProcess::Spawn(const std::string& config) {
  if (pid_ > 0) return absl::FailedPreconditionError("ZooKeeper already running in " + dir_);
  std::vector<std::string> args = {JavaBinary(),
                                   "-Xms16m",
                                   "-Xmx128m",
                                   "-XX:+UseSerialGC",
                                   "-XX:TieredStopAtLevel=1",
                                   "-XX:-UsePerfData",
                                   "-Djava.net.preferIPv4Stack=true",
                                   "-cp",
                                   kClassPath,
                                   kMainClass,
                                   dir_ + "/" + config};
  std::string log_path = dir_ + "/zk.log";
  int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) return absl::InternalError(Errno("open " + log_path));
  absl::StatusOr<pid_t> pid = SpawnProcess(args, log_fd, log_fd);
  close(log_fd);
  if (!pid.ok()) return pid.status();
  pid_ = *pid;
  return absl::OkStatus();
}

void ZkProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

bool ZkProcess::Running() {
  if (pid_ <= 0) return false;
  pid_t r = waitpid(pid_, nullptr, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::string ZkProcess::LogTail() const {
  std::ifstream in(dir_ + "/zk.log", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  constexpr size_t kTail = 2000;
  return text.size() > kTail ? text.substr(text.size() - kTail) : text;
}

// ---------------------------------------------------------------------------------------------

ZkServer::ZkServer(std::string dir, int port)
    : dir_(std::move(dir)), port_(port), process_(std::make_unique<ZkProcess>(dir_)) {}

ZkServer::~ZkServer() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

absl::StatusOr<std::unique_ptr<ZkServer>> ZkServer::Start() {
  absl::StatusOr<std::string> dir = MakeTempDir("zk");
  if (!dir.ok()) return dir.status();
  absl::StatusOr<int> port = PickFreePort();
  if (!port.ok()) {
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
    return port.status();
  }
  std::unique_ptr<ZkServer> server(new ZkServer(*dir, *port));
  std::error_code ec;
  std::filesystem::create_directories(server->dir_ + "/data", ec);
  if (ec) return absl::InternalError(absl::StrCat("mkdir ", server->dir_, "/data: ", ec.message()));
  absl::Status st = WriteConfig(server->dir_ + "/zoo.cfg", server->dir_ + "/data", *port);
  if (!st.ok()) return st;
  st = server->StartProcess();
  if (!st.ok()) return st;
  return server;
}

std::string ZkServer::connect_string() const { return absl::StrCat("127.0.0.1:", port_); }

bool ZkServer::running() { return process_->Running(); }

void ZkServer::Stop() { process_->Kill(); }

absl::Status ZkServer::Restart() {
  Stop();
  return StartProcess();
}

absl::Status ZkServer::RestartExpiringSessions(absl::Duration timeout) {
  Stop();
  auto deadline = std::chrono::steady_clock::now() + absl::ToChronoMilliseconds(timeout);
  absl::StatusOr<int> private_port = PickFreePort();
  if (!private_port.ok()) return private_port.status();
  absl::Status st = WriteConfig(dir_ + "/zoo_private.cfg", dir_ + "/data", *private_port);
  if (st.ok()) st = SpawnAndWait("zoo_private.cfg", *private_port, deadline);
  if (!st.ok()) return st;
  // A restarted server gives every session it loads a full time-out; with no client able to
  // reach it, each one then expires (and is logged as closed in the data directory).
  int64_t sessions = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    sessions = MntrValue(FourLetterWord(*private_port, "mntr"), "zk_global_sessions");
    if (sessions == 0) break;
    absl::SleepFor(kPollInterval);
  }
  Stop();
  if (sessions != 0) {
    return absl::DeadlineExceededError(
        absl::StrCat("ZooKeeper on private port ", *private_port, " still holds ", sessions,
                     " sessions after waiting; its output:\n", process_->LogTail()));
  }
  return SpawnAndWait("zoo.cfg", port_, deadline);
}

absl::Status ZkServer::StartProcess() {
  return SpawnAndWait(
      "zoo.cfg", port_,
      std::chrono::steady_clock::now() + absl::ToChronoMilliseconds(kServerStartTimeout));
}

absl::Status ZkServer::SpawnAndWait(const std::string& config, int port,
                                    std::chrono::steady_clock::time_point deadline) {
  absl::Status st = process_->Spawn(config);
  if (!st.ok()) return st;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_->Running()) {
      return absl::InternalError(
          absl::StrCat("ZooKeeper on port ", port, " exited; its output:\n", process_->LogTail()));
    }
    if (ModeOf(FourLetterWord(port, "srvr")) == "standalone") return absl::OkStatus();
    absl::SleepFor(kPollInterval);
  }
  process_->Kill();
  return absl::DeadlineExceededError(absl::StrCat(
      "ZooKeeper on port ", port, " did not serve in time; its output:\n", process_->LogTail()));
}

// ---------------------------------------------------------------------------------------------

ZkEnsemble::~ZkEnsemble() {
  for (Member& m : servers_) m.process->Kill();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

absl::StatusOr<std::unique_ptr<ZkEnsemble>> ZkEnsemble::Start(int n) {
  if (n < 1) return absl::InvalidArgumentError("an ensemble needs at least one server");
  absl::StatusOr<std::string> dir = MakeTempDir("zk_ensemble");
  if (!dir.ok()) return dir.status();
  std::unique_ptr<ZkEnsemble> ensemble(new ZkEnsemble(*dir));

  // Hold every picked port until all are picked so that no two members share one.
  std::vector<int> held;
  std::vector<int> ports;
  for (int i = 0; i < 3 * n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::string error = Errno("bind 127.0.0.1:0");
      if (fd >= 0) close(fd);
      for (int h : held) close(h);
      return absl::InternalError(error);
    }
    held.push_back(fd);
    ports.push_back(ntohs(addr.sin_port));
  }
  for (int h : held) close(h);

  std::string servers;
  for (int i = 0; i < n; ++i) {
    Member m;
    m.client_port = ports[3 * i];
    m.quorum_port = ports[3 * i + 1];
    m.election_port = ports[3 * i + 2];
    absl::StrAppend(&servers, "server.", i + 1, "=127.0.0.1:", m.quorum_port, ":", m.election_port,
                    "\n");
    ensemble->servers_.push_back(std::move(m));
  }
  for (int i = 0; i < n; ++i) {
    Member& m = ensemble->servers_[i];
    std::string member_dir = absl::StrCat(*dir, "/s", i + 1);
    std::error_code ec;
    std::filesystem::create_directories(member_dir + "/data", ec);
    if (ec) return absl::InternalError(absl::StrCat("mkdir ", member_dir, ": ", ec.message()));
    absl::Status st = WriteFile(member_dir + "/data/myid", absl::StrCat(i + 1, "\n"));
    if (st.ok()) {
      st = WriteConfig(member_dir + "/zoo.cfg", member_dir + "/data", m.client_port, servers);
    }
    if (!st.ok()) return st;
    m.process = std::make_unique<ZkProcess>(member_dir);
  }
  for (int i = 0; i < n; ++i) {
    absl::Status st = ensemble->servers_[i].process->Spawn();
    if (!st.ok()) return st;
  }
  // Members elect a leader together, so wait for all against one shared deadline.
  absl::Duration deadline = common::SystemClock().Monotonic() + absl::Seconds(60);
  for (int i = 0; i < n; ++i) {
    absl::Status st = ensemble->WaitServing(i, deadline - common::SystemClock().Monotonic());
    if (!st.ok()) return st;
  }
  return ensemble;
}

std::string ZkEnsemble::connect_string() const {
  std::vector<std::string> hosts;
  for (const Member& m : servers_) hosts.push_back(absl::StrCat("127.0.0.1:", m.client_port));
  return absl::StrJoin(hosts, ",");
}

std::string ZkEnsemble::Mode(int i) {
  std::string mode = ModeOf(FourLetterWord(servers_[i].client_port, "srvr"));
  return mode == "leader" || mode == "follower" || mode == "standalone" ? mode : "";
}

absl::Status ZkEnsemble::WaitServing(int i, absl::Duration timeout) {
  absl::Duration deadline = common::SystemClock().Monotonic() + timeout;
  ZkProcess& p = *servers_[i].process;
  while (common::SystemClock().Monotonic() < deadline) {
    if (!p.Running()) {
      return absl::InternalError(
          absl::StrCat("ZooKeeper server ", i + 1, " exited; its output:\n", p.LogTail()));
    }
    if (!Mode(i).empty()) return absl::OkStatus();
    absl::SleepFor(kPollInterval);
  }
  return absl::DeadlineExceededError(
      absl::StrCat("ZooKeeper server ", i + 1, " (client port ", servers_[i].client_port,
                   ") did not serve in time; its output:\n", p.LogTail()));
}

void ZkEnsemble::StopServer(int i) { servers_[i].process->Kill(); }

absl::Status ZkEnsemble::StartServer(int i) {
  absl::Status st = servers_[i].process->Spawn();
  if (!st.ok()) return st;
  return WaitServing(i, kServerStartTimeout);
}

absl::Status ZkEnsemble::WaitForQuorum(absl::Duration timeout) {
  absl::Duration deadline = common::SystemClock().Monotonic() + timeout;
  int majority = size() / 2 + 1;
  int serving = 0;
  while (true) {
    serving = 0;
    bool leader = false;
    for (int i = 0; i < size(); ++i) {
      std::string mode = Mode(i);
      if (!mode.empty()) ++serving;
      leader = leader || mode == "leader";
    }
    if (serving >= majority && leader) return absl::OkStatus();
    if (common::SystemClock().Monotonic() >= deadline) break;
    absl::SleepFor(kPollInterval);
  }
  return absl::DeadlineExceededError(
      absl::StrCat("no ZooKeeper quorum: ", serving, " of ", size(), " servers serve"));
}

int ZkEnsemble::LeaderIndex() {
  for (int i = 0; i < size(); ++i) {
    if (Mode(i) == "leader") return i;
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------

namespace {

void DiscardLog(const char* /*message*/) {}

absl::Status ZkError(int rc, const std::string& op, const std::string& path) {
  std::string message = absl::StrCat(op, " ", path, ": ", zerror(rc));
  if (rc == ZNONODE) return absl::NotFoundError(message);
  if (rc == ZNODEEXISTS) return absl::AlreadyExistsError(message);
  if (rc == ZNOTEMPTY) return absl::FailedPreconditionError(message);
  if (rc == ZCONNECTIONLOSS || rc == ZOPERATIONTIMEOUT || rc == ZSESSIONEXPIRED ||
      rc == ZINVALIDSTATE) {
    return absl::UnavailableError(message);
  }
  return absl::InternalError(message);
}

int Millis(absl::Duration d) { return static_cast<int>(absl::ToInt64Milliseconds(d)); }

}  // namespace

void ZkTestClient::Watcher(zhandle_t* /*zh*/, int type, int state, const char* /*path*/,
                           void* context) {
  if (type != ZOO_SESSION_EVENT) return;
  auto* self = static_cast<ZkTestClient*>(context);
  std::lock_guard<std::mutex> lock(self->mu_);
  self->state_ = state;
  self->cv_.notify_all();
}

absl::StatusOr<std::unique_ptr<ZkTestClient>> ZkTestClient::Connect(
    const std::string& hosts, absl::Duration timeout, absl::Duration session_timeout) {
  std::unique_ptr<ZkTestClient> client(new ZkTestClient());
  client->op_timeout_ = timeout;
  client->zh_ = zookeeper_init2(hosts.c_str(), &ZkTestClient::Watcher, Millis(session_timeout),
                                nullptr, client.get(), 0, &DiscardLog);
  if (client->zh_ == nullptr) return absl::InternalError(Errno("zookeeper_init " + hosts));
  absl::Status st = client->WaitConnected(timeout);
  if (!st.ok()) return st;
  return client;
}

absl::Status ZkTestClient::ExpireSession(const std::string& hosts, int64_t session_id,
                                         const std::string& password, absl::Duration timeout) {
  clientid_t id{};
  id.client_id = session_id;
  if (password.size() != sizeof(id.passwd)) {
    return absl::InvalidArgumentError("a session password has 16 bytes");
  }
  memcpy(id.passwd, password.data(), sizeof(id.passwd));
  // Each join takes the session over and each close ends it, but the owner reconnects at once
  // and may take the session back before the close is sent; joining again tells which happened
  // (a closed session is reported expired).
  absl::Duration deadline = common::SystemClock().Monotonic() + timeout;
  while (common::SystemClock().Monotonic() < deadline) {
    std::unique_ptr<ZkTestClient> twin(new ZkTestClient());
    twin->zh_ = zookeeper_init2(hosts.c_str(), &ZkTestClient::Watcher, 10000, &id, twin.get(), 0,
                                &DiscardLog);
    if (twin->zh_ == nullptr) return absl::InternalError(Errno("zookeeper_init " + hosts));
    absl::Status st = twin->WaitConnected(deadline - common::SystemClock().Monotonic());
    if (absl::IsUnavailable(st)) return absl::OkStatus();  // expired
    if (!st.ok()) return st;
    if (zoo_client_id(twin->zh_)->client_id != session_id) {
      return absl::InternalError("joined another session than the one to expire");
    }
    twin->Close();
  }
  return absl::DeadlineExceededError(absl::StrCat("session ", session_id, " still alive"));
}

ZkTestClient::~ZkTestClient() { Close(); }

void ZkTestClient::Close() {
  if (zh_ == nullptr) return;
  zookeeper_close(zh_);
  zh_ = nullptr;
}

absl::Status ZkTestClient::WaitConnected(absl::Duration timeout) {
  if (zh_ == nullptr) return absl::FailedPreconditionError("ZooKeeper client closed");
  std::unique_lock<std::mutex> lock(mu_);
  bool done = cv_.wait_for(lock, absl::ToChronoMilliseconds(timeout), [this] {
    return state_ == ZOO_CONNECTED_STATE || state_ == ZOO_EXPIRED_SESSION_STATE ||
           state_ == ZOO_AUTH_FAILED_STATE;
  });
  if (state_ == ZOO_CONNECTED_STATE) return absl::OkStatus();
  if (state_ == ZOO_EXPIRED_SESSION_STATE) {
    return absl::UnavailableError("ZooKeeper session expired");
  }
  if (state_ == ZOO_AUTH_FAILED_STATE) {
    return absl::PermissionDeniedError("ZooKeeper authentication failed");
  }
  return absl::DeadlineExceededError(done ? "ZooKeeper not connected"
                                          : "ZooKeeper not connected in time");
}

absl::Status ZkTestClient::CreatePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return absl::InvalidArgumentError("bad path: " + path);
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    absl::StatusOr<std::string> created = Create(prefix, "");
    if (!created.ok() && !absl::IsAlreadyExists(created.status())) return created.status();
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> ZkTestClient::Create(const std::string& path, const std::string& data,
                                                 bool ephemeral, bool sequential) {
  absl::Status st = WaitConnected(op_timeout_);
  if (!st.ok()) return st;
  int flags = (ephemeral ? ZOO_EPHEMERAL : 0) | (sequential ? ZOO_SEQUENCE : 0);
  std::string created(path.size() + 32, '\0');
  int rc =
      zoo_create(zh_, path.c_str(), data.data(), static_cast<int>(data.size()),
                 &ZOO_OPEN_ACL_UNSAFE, flags, created.data(), static_cast<int>(created.size()));
  if (rc != ZOK) return ZkError(rc, "create", path);
  created.resize(strlen(created.c_str()));
  return created;
}

absl::Status ZkTestClient::Set(const std::string& path, const std::string& data) {
  absl::Status st = WaitConnected(op_timeout_);
  if (!st.ok()) return st;
  int rc = zoo_set(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
  return rc == ZOK ? absl::OkStatus() : ZkError(rc, "set", path);
}

absl::StatusOr<std::string> ZkTestClient::Get(const std::string& path) {
  absl::Status st = WaitConnected(op_timeout_);
  if (!st.ok()) return st;
  // Node data is at most 1 MiB unless the server is told otherwise.
  std::string data(1 << 20, '\0');
  int len = static_cast<int>(data.size());
  Stat stat{};
  int rc = zoo_get(zh_, path.c_str(), 0, data.data(), &len, &stat);
  if (rc != ZOK) return ZkError(rc, "get", path);
  data.resize(len < 0 ? 0 : static_cast<size_t>(len));
  return data;
}

absl::StatusOr<bool> ZkTestClient::Exists(const std::string& path) {
  absl::Status st = WaitConnected(op_timeout_);
  if (!st.ok()) return st;
  Stat stat{};
  int rc = zoo_exists(zh_, path.c_str(), 0, &stat);
  if (rc == ZNONODE) return false;
  if (rc != ZOK) return ZkError(rc, "exists", path);
  return true;
}

absl::Status ZkTestClient::Delete(const std::string& path) {
  absl::Status st = WaitConnected(op_timeout_);
  if (!st.ok()) return st;
  int rc = zoo_delete(zh_, path.c_str(), -1);
  return rc == ZOK ? absl::OkStatus() : ZkError(rc, "delete", path);
}

absl::StatusOr<std::vector<std::string>> ZkTestClient::Children(const std::string& path) {
  absl::Status st = WaitConnected(op_timeout_);
  if (!st.ok()) return st;
  String_vector strings{};
  int rc = zoo_get_children(zh_, path.c_str(), 0, &strings);
  if (rc != ZOK) return ZkError(rc, "get children", path);
  std::vector<std::string> names(strings.data, strings.data + strings.count);
  deallocate_String_vector(&strings);
  std::sort(names.begin(), names.end());
  return names;
}

absl::StatusOr<std::vector<std::string>> ZkTestClient::WaitForChildren(const std::string& path,
                                                                       size_t n,
                                                                       absl::Duration timeout) {
  absl::Duration deadline = common::SystemClock().Monotonic() + timeout;
  while (true) {
    absl::StatusOr<std::vector<std::string>> children = Children(path);
    if (!children.ok() && !absl::IsNotFound(children.status())) return children;
    size_t count = children.ok() ? children->size() : 0;
    if (count == n || common::SystemClock().Monotonic() >= deadline) {
      if (count == n) return children.ok() ? *children : std::vector<std::string>{};
      return absl::DeadlineExceededError(
          absl::StrCat(path, " has ", count, " children, not ", n, ", after waiting"));
    }
    absl::SleepFor(absl::Milliseconds(50));
  }
}

int64_t ZkTestClient::session_id() const {
  return zh_ == nullptr ? 0 : zoo_client_id(zh_)->client_id;
}

std::string ZkTestClient::session_password() const {
  if (zh_ == nullptr) return "";
  const clientid_t* id = zoo_client_id(zh_);
  return std::string(id->passwd, sizeof(id->passwd));
}

}  // namespace test_support
