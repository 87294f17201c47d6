// SPDX-License-Identifier: Apache-2.0
#include "framework/zookeeper/zk.h"

#include <poll.h>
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
#include "common/clock.h"
#include "common/net.h"
#include "common/random.h"
#include "common/thread.h"
#include "framework/log/log.h"
#include "framework/zookeeper/internal.h"

namespace framework::zookeeper {
namespace {

void QuietClient() {
  static std::once_flag once;
  std::call_once(once, [] { zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR); });
}

std::string StateName(int state) {
  if (state == ZOO_EXPIRED_SESSION_STATE) return "session expired";
  if (state == ZOO_AUTH_FAILED_STATE) return "auth failed";
  if (state == ZOO_CONNECTING_STATE) return "connecting";
  if (state == ZOO_CONNECTED_STATE) return "connected";
  return absl::StrCat("state ", state);
}

}  // namespace

std::string ToString(const WatchEvent& e) {
  return absl::StrCat("{Type:", e.type, " State:", e.state, " Path:", e.path, "}");
}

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

}  // namespace framework::zookeeper
