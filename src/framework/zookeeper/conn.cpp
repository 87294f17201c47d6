// SPDX-License-Identifier: Apache-2.0
// One pooled connection: the C client's handle, its session events and armed watches, its
// back-off while no server answers, and the calls made through it.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "common/clock.h"
#include "common/random.h"
#include "framework/log/log.h"
#include "framework/zookeeper/internal.h"
#include "framework/zookeeper/zk.h"

namespace framework::zookeeper {
namespace {

constexpr int kSessionTimeoutMs = 3000;
// Left alone, the client resolves every server name again each time it looks at its socket (a
// netlink query each, and a DNS query for a name; three lookups at every ping were seen). Names
// are resolved again at most once a minute while connected; a lost connection still resolves them
// at once.
constexpr int kResolutionDelayMs = 60000;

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
