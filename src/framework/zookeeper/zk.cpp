// SPDX-License-Identifier: Apache-2.0
#include "framework/zookeeper/zk.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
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
  std::lock_guard<std::mutex> lock(conn->mu_);
  conn->states_.push_back(state);
  if (conn->states_.size() > 64) conn->states_.pop_front();
  conn->cv_.notify_all();
}

std::string ToString(const WatchEvent& e) {
  return absl::StrCat("{Type:", e.type, " State:", e.state, " Path:", e.path, "}");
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

ZkPool::ZkPool(Executor post, absl::Duration event_wait)
    : post_(std::move(post)), event_wait_(event_wait) {}

ZkPool::~ZkPool() { Close(); }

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
  conn->zh_ = zookeeper_init2(absl::StrJoin(servers, ",").c_str(), OnSessionEvent,
                              kSessionTimeoutMs, nullptr, conn.get(), 0, ClientLogLine);
  if (conn->zh_ == nullptr) {
    std::string err = strerror(errno);
    framework::log::ERRORF("connect zk server[\"%s\"] failed:%s", list_text, err);
    return absl::UnavailableError(err);
  }
  zoo_set_servers_resolution_delay(conn->zh_, kResolutionDelayMs);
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
      framework::log::ERRORF("connect zk server:[\"%s\"] timeout 10s", list_text);
      return absl::DeadlineExceededError(
          absl::StrCat("connect zk server[\"", list_text, "\"] timeout 10s"));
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
  if (zh_ != nullptr) zookeeper_close(zh_);  // no callback runs after it returns
  zh_ = nullptr;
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
  const clientid_t* id = zoo_client_id(zh_);
  return {id->client_id, std::string(id->passwd, sizeof(id->passwd))};
}

bool ZkConn::Disconnected() const { return zh_ == nullptr || SessionGone(zoo_state(zh_)); }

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
