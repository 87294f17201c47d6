// SPDX-License-Identifier: Apache-2.0
#include "framework/zookeeper/zk.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "common/clock.h"
#include "common/net.h"
#include "common/random.h"
#include "common/thread.h"
#include "framework/log/log.h"

namespace framework::zookeeper {
namespace {

constexpr int kSessionTimeoutMs = 3000;
// Left alone, the client resolves every server name again each time it looks at its socket (a
// netlink query each, and a DNS query for a name; three lookups at every ping were seen). Names
// are resolved again at most once a minute while connected; a lost connection still resolves them
// at once.
constexpr int kResolutionDelayMs = 60000;

void QuietClient() {
  static std::once_flag once;
  std::call_once(once, [] { zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR); });
}

bool SessionGone(int state) {
  return state == ZOO_EXPIRED_SESSION_STATE || state == ZOO_AUTH_FAILED_STATE;
}

std::string StateName(int state) {
  if (state == ZOO_EXPIRED_SESSION_STATE) return "session expired";
  if (state == ZOO_AUTH_FAILED_STATE) return "auth failed";
  if (state == ZOO_CONNECTING_STATE) return "connecting";
  if (state == ZOO_CONNECTED_STATE) return "connected";
  return absl::StrCat("state ", state);
}

absl::Status ZkError(int rc) { return absl::UnavailableError(zerror(rc)); }

// A call while no server answers and the client is held back.
absl::Status HeldBack() { return ZkError(ZCONNECTIONLOSS); }

std::vector<std::string> TakeStrings(String_vector* sv) {
  std::vector<std::string> out;
  out.reserve(sv->count);
  for (int i = 0; i < sv->count; ++i) out.emplace_back(sv->data[i]);
  deallocate_String_vector(sv);
  return out;
}

}  // namespace

bool LineLimiter::Admit(std::chrono::steady_clock::time_point now, int64_t* left_out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_ && now < next_) {
    ++left_out_;
    return false;
  }
  started_ = true;
  next_ = now + every_;
  *left_out = left_out_;
  left_out_ = 0;
  return true;
}

std::string ClientLogText(std::string_view message, int64_t left_out) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.remove_suffix(1);
  }
  std::string text(message);
  if (left_out > 0)
    absl::StrAppend(&text, " (", left_out, " lines of the client left out before it)");
  return text;
}

void ClientLogLine(const char* message) {
  // The client writes a line for every failed attempt to reach a server: with the ensemble down,
  // tens a second from every host. The log gets the first, then at most one each 10 s.
  static LineLimiter limiter(std::chrono::seconds(10));
  int64_t left_out = 0;
  if (!limiter.Admit(std::chrono::steady_clock::now(), &left_out)) return;
  framework::log::ERROR(
      absl::StrCat("[zookeeper] ", ClientLogText(message != nullptr ? message : "", left_out)));
}

// Context of one armed child watch. The C client may also hand a child watch the session's
// state changes; those are passed over while the session lives (the client re-arms the watch
// after a reconnect), so the callback runs exactly once: on the change, or when the session ends.
// It owns a reference to its connection: closing a handle drops its armed watches silently, so
// the handle stays open until the watch has been delivered (or the pool closes).
struct WatchCtx {
  WatchFn fn;
  std::shared_ptr<ZkConn> conn;
};

void OnWatch(zhandle_t*, int type, int state, const char* path, void* ctx) {
  auto* watch = static_cast<WatchCtx*>(ctx);
  if (type == ZOO_SESSION_EVENT && !SessionGone(state)) return;
  {
    std::lock_guard<std::mutex> lock(watch->conn->mu_);
    std::erase(watch->conn->armed_, watch);
  }
  // The callback reads ZooKeeper synchronously, which would block the client's own thread.
  ZkPool* pool = watch->conn->pool_;
  pool->Deliver(watch, WatchEvent{type, state, path != nullptr ? path : ""});
}

void OnSessionEvent(zhandle_t*, int type, int state, const char*, void* ctx) {
  if (type != ZOO_SESSION_EVENT || ctx == nullptr) return;
  auto* conn = static_cast<ZkConn*>(ctx);
  bool lost = false;
  bool rearm = false;
  {
    std::lock_guard<std::mutex> lock(conn->mu_);
    conn->states_.push_back(state);
    if (conn->states_.size() > 64) conn->states_.pop_front();
    const bool connected = state == ZOO_CONNECTED_STATE;
    lost = conn->connected_ && state == ZOO_CONNECTING_STATE;
    if (lost) conn->lost_at_ = common::SystemClock().Monotonic();
    if (connected) conn->look_pause_ = absl::ZeroDuration();
    conn->connected_ = connected;
    // A client opened again after being held back: the watches of the closed one are fired once
    // the session is back (or known to be gone).
    rearm = conn->rearm_ && (connected || SessionGone(state));
    if (rearm) conn->rearm_ = false;
    conn->cv_.notify_all();
  }
  if (rearm) conn->FireArmed(state);
  if (lost) conn->pool_->NoticeLost(conn->weak_from_this());
}

void ZkConn::FireArmed(int state) {
  std::vector<WatchCtx*> armed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    armed.swap(armed_);
  }
  for (WatchCtx* w : armed) pool_->Deliver(w, WatchEvent{ZOO_SESSION_EVENT, state, ""});
}

bool ZkConn::parked() {
  std::lock_guard<std::mutex> lock(mu_);
  return parked_;
}

bool ZkConn::OpenLocked(const clientid_t* id) {
  zh_ = zookeeper_init2(hosts_.c_str(), OnSessionEvent, kSessionTimeoutMs, id, this, 0,
                        ClientLogLine);
  if (zh_ != nullptr) zoo_set_servers_resolution_delay(zh_, kResolutionDelayMs);
  return zh_ != nullptr;
}

void ZkConn::Park() {
  std::unique_lock<std::shared_mutex> handle(handle_mu_);
  if (zh_ == nullptr) return;
  const clientid_t* id = zoo_client_id(zh_);
  const clientid_t session = *id;
  // A client that is not connected sends no close request: the session stays on the ensemble
  // until its time-out. Its armed watches are dropped unheard (they are fired later).
  zookeeper_close(zh_);
  zh_ = nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  parked_ = true;
  connected_ = false;
  has_session_ = session.client_id != 0;
  session_ = session;
  rearm_ = !armed_.empty();
}

absl::Duration ZkConn::Govern(absl::Duration now) {
  const Backoff& b = pool_->backoff_;
  std::string look_at;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (connected_) return absl::InfiniteDuration();
    if (!parked_) {
      if (now - lost_at_ < b.park_after) return lost_at_ + b.park_after;
    } else {
      if (now < next_look_) return next_look_;
      look_at = servers_[next_server_++ % servers_.size()];
    }
  }
  if (look_at.empty()) {
    {
      std::shared_lock<std::shared_mutex> handle(handle_mu_);
      if (zh_ == nullptr || SessionGone(zoo_state(zh_))) return absl::InfiniteDuration();
    }
    Park();
    std::lock_guard<std::mutex> lock(mu_);
    look_pause_ = look_pause_ <= absl::ZeroDuration() ? b.look_first
                                                      : std::min(b.look_max, look_pause_ * 1.6);
    next_look_ = now + ZkPool::Jittered(look_pause_);
    framework::log::INFO(absl::StrCat("[zookeeper] no server of [", absl::StrJoin(servers_, " "),
                                      "] answers: connecting held back, next look in ",
                                      absl::ToInt64Milliseconds(next_look_ - now), " ms"));
    return next_look_;
  }
  // Held back and a look is due (made without any lock: it may take up to two seconds).
  if (!ZkPool::Serves(look_at)) {
    std::lock_guard<std::mutex> lock(mu_);
    look_pause_ = std::min(b.look_max, look_pause_ * 1.6);
    next_look_ = common::SystemClock().Monotonic() + ZkPool::Jittered(look_pause_);
    return next_look_;
  }
  framework::log::INFO("[zookeeper] server", look_at, "serves: connecting again");
  clientid_t session{};
  bool has_session = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    session = session_;
    has_session = has_session_;
  }
  std::unique_lock<std::shared_mutex> handle(handle_mu_);
  if (!OpenLocked(has_session ? &session : nullptr)) {
    std::lock_guard<std::mutex> lock(mu_);
    next_look_ = common::SystemClock().Monotonic() + ZkPool::Jittered(look_pause_);
    return next_look_;
  }
  std::lock_guard<std::mutex> lock(mu_);
  parked_ = false;
  // Held back again (with a longer pause) unless a server is connected within park_after.
  lost_at_ = common::SystemClock().Monotonic();
  return lost_at_ + b.park_after;
}

std::string ToString(const WatchEvent& e) {
  return absl::StrCat("{Type:", e.type, " State:", e.state, " Path:", e.path, "}");
}

std::string UnresolvedHosts(const std::vector<std::string>& servers) {
  std::vector<std::string> unresolved;
  for (const std::string& server : servers) {
    std::string host = server.substr(0, server.rfind(':'));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (found != nullptr) freeaddrinfo(found);
    if (rc != 0) {
      unresolved.push_back(
          absl::StrCat("host ", host, " does not resolve (", gai_strerror(rc), ")"));
    }
  }
  return absl::StrJoin(unresolved, "; ");
}

std::string WhyNotOpened(const std::vector<std::string>& servers, int open_errno) {
  // The client's own errno for a name that does not resolve is ENOENT or EINVAL, which says
  // nothing of it: look the names up again to say which one.
  std::string unresolved = UnresolvedHosts(servers);
  return unresolved.empty() ? strerror(open_errno) : unresolved;
}

std::vector<std::string> ServerList(const std::string& conn_str) {
  std::vector<std::string> servers;
  for (absl::string_view s : absl::StrSplit(conn_str, ',')) {
    std::string server(s);
    // A server without a port uses ZooKeeper's default port. An IPv6 address in brackets keeps
    // its colons inside the brackets.
    size_t close = server.rfind(']');
    size_t colon = server.rfind(':');
    if (colon == std::string::npos || (close != std::string::npos && colon < close)) {
      server += ":2181";
    }
    servers.push_back(std::move(server));
  }
  return servers;
}

ZkPool::ZkPool(Executor post, absl::Duration event_wait, Backoff backoff)
    : post_(std::move(post)), event_wait_(event_wait), backoff_(backoff) {}

ZkPool::~ZkPool() { Close(); }

absl::Duration ZkPool::Jittered(absl::Duration d) {
  // Within +-20 %, in milliseconds.
  const int64_t ms = absl::ToInt64Milliseconds(d);
  return absl::Milliseconds(ms * 8 / 10 + common::DefaultRandom().Intn(ms * 4 / 10 + 1));
}

bool ZkPool::Serves(const std::string& server) {
  absl::Status st = common::net::DialTcp(server, absl::Seconds(1), /*numeric=*/false, [](int fd) {
    static constexpr char kAsk[] = "srvr";
    if (send(fd, kAsk, sizeof(kAsk) - 1, MSG_NOSIGNAL) < 0) return std::string(strerror(errno));
    std::string reply;
    char buf[4096];
    pollfd p = {fd, POLLIN, 0};
    while (reply.size() < sizeof(buf) && poll(&p, 1, 1000) > 0) {
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    // A server that has no quorum says so; one that does not take the command (or closes) has
    // at least accepted the connection: the client may try it.
    if (reply.find("not currently serving") != std::string::npos) {
      return std::string("not serving");
    }
    return std::string();
  });
  return st.ok();
}

void ZkPool::NoticeLost(std::weak_ptr<ZkConn> conn) {
  std::lock_guard<std::mutex> lock(backoff_mu_);
  if (backoff_closed_) return;
  lost_.push_back(std::move(conn));
  if (!backoff_running_) {
    if (backoff_thread_.joinable()) backoff_thread_.join();  // it has ended
    absl::StatusOr<std::thread> t =
        common::StartThread("agent-zk-backoff", [this] { BackoffLoop(); });
    if (!t.ok()) {
      // Without the thread the client retries on its own, as it always did.
      lost_.clear();
      framework::log::WARN("[zookeeper] no thread to hold connection attempts back:", t.status());
      return;
    }
    backoff_thread_ = std::move(*t);
    backoff_running_ = true;
  }
  backoff_cv_.notify_all();
}

void ZkPool::BackoffLoop() {
  std::unique_lock<std::mutex> lock(backoff_mu_);
  std::map<ZkConn*, absl::Duration> due;  // when each wants its next step
  for (;;) {
    if (backoff_closed_) break;
    const absl::Duration now = common::SystemClock().Monotonic();
    std::vector<std::shared_ptr<ZkConn>> steps;
    absl::Duration next = absl::InfiniteDuration();
    for (auto it = lost_.begin(); it != lost_.end();) {
      std::shared_ptr<ZkConn> c = it->lock();
      if (c == nullptr) {
        it = lost_.erase(it);
        continue;
      }
      auto d = due.find(c.get());
      if (d == due.end() || d->second <= now) {
        steps.push_back(std::move(c));
      } else {
        next = std::min(next, d->second);
      }
      ++it;
    }
    if (steps.empty()) {
      if (lost_.empty()) break;
      backoff_cv_.wait_for(lock, absl::ToChronoNanoseconds(next - now));
      continue;
    }
    lock.unlock();
    std::vector<std::pair<ZkConn*, absl::Duration>> stepped;
    stepped.reserve(steps.size());
    for (auto& c : steps) stepped.emplace_back(c.get(), c->Govern(now));
    steps.clear();  // a connection that ended meanwhile is closed here, on this thread
    lock.lock();
    for (const auto& step : stepped) {
      ZkConn* c = step.first;
      if (step.second == absl::InfiniteDuration()) {
        due.erase(c);
        std::erase_if(lost_, [c](const std::weak_ptr<ZkConn>& w) {
          std::shared_ptr<ZkConn> s = w.lock();
          return s == nullptr || s.get() == c;
        });
      } else {
        due[c] = step.second;
      }
    }
  }
  backoff_running_ = false;
}

void ZkPool::Deliver(WatchCtx* watch, const WatchEvent& event) {
  std::unique_ptr<WatchCtx> owned(watch);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
  }
  // The work owns the context: dropped unrun, it still lets its connection go.
  auto shared = std::make_shared<std::unique_ptr<WatchCtx>>(std::move(owned));
  post_([shared, event] {
    (*shared)->fn(event);
    shared->reset();
  });
}

void ZkPool::Close() {
  // The back-off thread first: it uses the handles closed below.
  std::thread backoff;
  {
    std::lock_guard<std::mutex> lock(backoff_mu_);
    backoff_closed_ = true;
    lost_.clear();
    backoff.swap(backoff_thread_);
  }
  backoff_cv_.notify_all();
  if (backoff.joinable()) backoff.join();
  std::vector<std::shared_ptr<ZkConn>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [key, entry] : pool_) {
      if (entry.conn != nullptr) conns.push_back(std::move(entry.conn));
    }
    for (auto& c : replaced_) conns.push_back(std::move(c));
    pool_.clear();
    replaced_.clear();
  }
  // Each session ends (the client's threads with it); the watches it still had armed are
  // dropped, and with them their references to the connections.
  std::vector<WatchCtx*> dropped;
  for (auto& c : conns) {
    std::vector<WatchCtx*> armed = c->Close();
    dropped.insert(dropped.end(), armed.begin(), armed.end());
  }
  conns.clear();
  for (WatchCtx* w : dropped) delete w;
}

void ZkPool::CancelConnects() { cancel_connects_.store(true); }

absl::StatusOr<std::shared_ptr<ZkConn>> ZkPool::Connect(const std::string& conn_str) {
  static constexpr char kCancelled[] = "zookeeper connect cancelled: the agent stops";
  if (cancel_connects_.load()) return absl::CancelledError(kCancelled);
  QuietClient();
  if (conn_str.empty()) {
    framework::log::ERROR("connect zk server failed:connection string is empty");
    return absl::InvalidArgumentError("connection string is empty");
  }
  std::vector<std::string> servers = ServerList(conn_str);
  std::string list_text = absl::StrCat("[", absl::StrJoin(servers, " "), "]");
  std::shared_ptr<ZkConn> conn(new ZkConn(this));
  conn->hosts_ = absl::StrJoin(servers, ",");
  conn->servers_ = servers;
  conn->lost_at_ = common::SystemClock().Monotonic();
  bool opened = false;
  {
    std::unique_lock<std::shared_mutex> handle(conn->handle_mu_);
    opened = conn->OpenLocked(nullptr);
  }
  if (!opened) {
    std::string err = WhyNotOpened(servers, errno);
    framework::log::ERRORF_LIMITED(connect_failures_, "connect zk server[\"%s\"] failed:%s",
                                   list_text, err);
    return absl::UnavailableError(
        absl::StrCat("connect zk server[\"", list_text, "\"] failed:", err));
  }
  // Not connected yet: held back like a lost connection if no server answers.
  NoticeLost(conn);
  // Connection events, counted from 0. While the client keeps trying, a second without news
  // counts as one more "connecting" event, so an unreachable ensemble gives up after about ten
  // seconds.
  for (int n = 0;; ++n) {
    int state;
    {
      std::unique_lock<std::mutex> lock(conn->mu_);
      bool got = conn->cv_.wait_for(lock, absl::ToChronoNanoseconds(event_wait_),
                                    [&] { return !conn->states_.empty(); });
      if (got) {
        state = conn->states_.front();
        conn->states_.pop_front();
      } else {
        state = ZOO_CONNECTING_STATE;
      }
    }
    if (state == ZOO_CONNECTED_STATE) return conn;  // GetZkInstance pools it
    if (cancel_connects_.load()) return absl::CancelledError(kCancelled);
    if (SessionGone(state)) {
      framework::log::ERRORF("connect zk server:[\"%s\"] failed:%s", list_text, StateName(state));
      return absl::UnavailableError(absl::StrCat("connect zk server[\"", list_text, "\"] failed"));
    }
    if (state == ZOO_CONNECTING_STATE && n >= 9) {
      // A list with a name that does not resolve opens, and then never reaches that server.
      std::string cause = UnresolvedHosts(servers);
      if (!cause.empty()) cause.insert(0, ": ");
      framework::log::ERRORF_LIMITED(connect_timeouts_, "connect zk server:[\"%s\"] timeout 10s%s",
                                     list_text, cause);
      return absl::DeadlineExceededError(
          absl::StrCat("connect zk server[\"", list_text, "\"] timeout 10s", cause));
    }
  }
}

absl::StatusOr<std::shared_ptr<ZkConn>> ZkPool::Get(const std::string& conn_str) {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return absl::FailedPreconditionError("zookeeper connections closed");
  Entry& entry = pool_[conn_str];
  for (;;) {
    if (entry.conn != nullptr && !entry.conn->Disconnected()) return entry.conn;
    if (!entry.connecting) break;
    // An expiry fires every watch at once: their fetches share one reconnect instead of each
    // replacing the connection the previous one armed its watch on. Connect gives up after about
    // ten seconds.
    uint64_t seen = entry.attempts;
    cv_.wait(lock, [&] { return entry.attempts != seen || closed_; });
    if (closed_) return absl::FailedPreconditionError("zookeeper connections closed");
    if (!entry.last_error.ok()) return entry.last_error;
    // Connected, but that session is already gone again: look once more.
  }
  entry.connecting = true;
  lock.unlock();
  absl::StatusOr<std::shared_ptr<ZkConn>> made = Connect(conn_str);
  lock.lock();
  if (closed_) {
    // The pool closed meanwhile: what was made is not kept.
    lock.unlock();
    if (made.ok()) {
      for (WatchCtx* w : (*made)->Close()) delete w;
    }
    return absl::FailedPreconditionError("zookeeper connections closed");
  }
  entry.connecting = false;
  ++entry.attempts;
  entry.last_error = made.status();
  std::vector<std::shared_ptr<ZkConn>> unheld;  // ended here, outside the lock
  if (made.ok()) {
    if (entry.conn != nullptr) replaced_.push_back(std::move(entry.conn));
    entry.conn = *made;
    for (auto& c : replaced_) {
      if (c.use_count() == 1) unheld.push_back(std::move(c));
    }
    std::erase(replaced_, nullptr);
  }
  cv_.notify_all();
  lock.unlock();
  return made;
}

std::string ZkPool::ConnStrOf(const ZkConn* conn) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [key, entry] : pool_) {
    if (entry.conn.get() == conn) return key;
  }
  return "";
}

std::vector<WatchCtx*> ZkConn::Close() {
  {
    std::unique_lock<std::shared_mutex> handle(handle_mu_);
    if (zh_ != nullptr) zookeeper_close(zh_);  // no callback runs after it returns
    zh_ = nullptr;
  }
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<WatchCtx*> armed;
  armed.swap(armed_);
  return armed;
}

ZkConn::~ZkConn() {
  if (zh_ != nullptr) zookeeper_close(zh_);
  // Watches still armed hold a reference to this connection: there are none when it ends.
}

std::pair<int64_t, std::string> ZkConn::Session() const {
  std::shared_lock<std::shared_mutex> handle(handle_mu_);
  if (zh_ == nullptr) return {0, ""};
  const clientid_t* id = zoo_client_id(zh_);
  return {id->client_id, std::string(id->passwd, sizeof(id->passwd))};
}

bool ZkConn::Disconnected() const {
  std::shared_lock<std::shared_mutex> handle(handle_mu_);
  if (zh_ == nullptr) {
    // Held back, the session lives on (the back-off opens the client again); closed, it is gone.
    std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(mu_));
    return !parked_;
  }
  return SessionGone(zoo_state(zh_));
}

template <typename T, typename Op>
absl::StatusOr<T> ZkConn::WithLiveConn(const Op& op) {
  if (!Disconnected()) return op(this);
  const std::string conn_str = pool_->ConnStrOf(this);
  if (conn_str.empty()) return absl::FailedPreconditionError("get connstr fail, conn is Invalid");
  absl::StatusOr<std::shared_ptr<ZkConn>> fresh = pool_->Get(conn_str);
  if (!fresh.ok()) return fresh.status();
  return op(fresh->get());
}

absl::StatusOr<std::string> ZkConn::GetNode(const std::string& path) {
  if (path.empty()) return absl::InvalidArgumentError("Invalid Path");
  return WithLiveConn<std::string>([&](ZkConn* c) -> absl::StatusOr<std::string> {
    std::shared_lock<std::shared_mutex> handle(c->handle_mu_);
    if (c->zh_ == nullptr) return HeldBack();
    std::string buf(4096, '\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
      int len = static_cast<int>(buf.size());
      struct Stat stat;
      int rc = zoo_get(c->zh_, path.c_str(), 0, buf.data(), &len, &stat);
      if (rc != ZOK) return ZkError(rc);
      if (stat.dataLength <= static_cast<int>(buf.size())) {
        buf.resize(len < 0 ? 0 : static_cast<size_t>(len));
        return buf;
      }
      buf.assign(static_cast<size_t>(stat.dataLength), '\0');  // grew: read again
    }
    return absl::UnavailableError("node data keeps growing");
  });
}

absl::StatusOr<std::vector<std::string>> ZkConn::ListChildren(const std::string& path,
                                                              ChildrenVersion* version) {
  if (path.empty()) return absl::InvalidArgumentError("Invalid Path");
  return WithLiveConn<std::vector<std::string>>(
      [&](ZkConn* c) -> absl::StatusOr<std::vector<std::string>> {
        std::shared_lock<std::shared_mutex> handle(c->handle_mu_);
        if (c->zh_ == nullptr) return HeldBack();
        String_vector sv = {0, nullptr};
        struct Stat stat = {};
        int rc = zoo_get_children2(c->zh_, path.c_str(), 0, &sv, &stat);
        if (rc != ZOK) return ZkError(rc);
        if (version != nullptr) *version = {stat.czxid, stat.cversion};
        return TakeStrings(&sv);
      });
}

absl::StatusOr<std::vector<std::string>> ZkConn::ListChildrenW(const std::string& path, WatchFn fn,
                                                               ChildrenVersion* version) {
  if (path.empty()) return absl::InvalidArgumentError("Invalid Path");
  std::shared_lock<std::shared_mutex> handle(handle_mu_);
  if (zh_ == nullptr) return HeldBack();
  auto* ctx = new WatchCtx{std::move(fn), shared_from_this()};
  {
    std::lock_guard<std::mutex> lock(mu_);
    armed_.push_back(ctx);
  }
  String_vector sv = {0, nullptr};
  struct Stat stat = {};
  int rc = zoo_wget_children2(zh_, path.c_str(), OnWatch, ctx, &sv, &stat);
  if (rc != ZOK) {
    // No watch was set.
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::erase(armed_, ctx);
    }
    delete ctx;
    return ZkError(rc);
  }
  if (version != nullptr) *version = {stat.czxid, stat.cversion};
  return TakeStrings(&sv);
}

}  // namespace framework::zookeeper
