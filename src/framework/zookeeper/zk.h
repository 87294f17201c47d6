// SPDX-License-Identifier: Apache-2.0
// Shared ZooKeeper connections, one per connection string, over the official C client.
//
// A pooled connection whose session is gone (expired, refused, closed) is replaced the next time
// it is looked up or used; the C client itself reconnects to the servers of a live session and
// keeps its watches. When many callers find the session gone at once (every watch fires on an
// expiry), one of them connects and the others take its result. A connection stays open while a
// watch armed on it has not fired, so no watch is dropped unheard. All functions are thread-safe;
// none may be called from a watch callback (the C client's completion thread).
#ifndef FRAMEWORK_ZOOKEEPER_ZK_H_
#define FRAMEWORK_ZOOKEEPER_ZK_H_

#include <zookeeper/zookeeper.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace framework::zookeeper {

// One event of a one-shot watch: the C client's event type and session state, and the path.
struct WatchEvent {
  int type = 0;
  int state = 0;
  std::string path;
};
std::string ToString(const WatchEvent& e);

// Called once, on a thread of its own, when the watched children change or the watch is lost.
using WatchFn = std::function<void(const WatchEvent&)>;

// Version of a node's list of children: the node's creation zxid (a node created again is newer)
// and its children version (Stat.cversion, raised by every child created or deleted). Listings
// of one node from one ensemble compare in the order they were current.
struct ChildrenVersion {
  int64_t czxid = 0;
  int32_t cversion = 0;
  bool operator<(const ChildrenVersion& o) const {
    return std::tie(czxid, cversion) < std::tie(o.czxid, o.cversion);
  }
};

class ZkPool;
struct WatchCtx;

class ZkConn : public std::enable_shared_from_this<ZkConn> {
 public:
  ~ZkConn();
  ZkConn(const ZkConn&) = delete;
  ZkConn& operator=(const ZkConn&) = delete;

  // The node's data. An empty path fails with "Invalid Path" without a request.
  absl::StatusOr<std::string> GetNode(const std::string& path);
  // Names of the direct children of `path`; `version`, when given, receives the version of that
  // list.
  absl::StatusOr<std::vector<std::string>> ListChildren(const std::string& path,
                                                        ChildrenVersion* version = nullptr);
  // Names of the children, and a one-shot watch on them. The watch holds this connection open
  // until it fires.
  absl::StatusOr<std::vector<std::string>> ListChildrenW(const std::string& path, WatchFn fn,
                                                         ChildrenVersion* version = nullptr);

  // True when the session is gone for good (expired, refused or closed); the C client retries a
  // lost server connection by itself while the session lives.
  bool Disconnected() const;

  // The session's id and password (tests end sessions with them).
  std::pair<int64_t, std::string> Session() const;

 private:
  friend class ZkPool;
  friend void OnSessionEvent(zhandle_t*, int, int, const char*, void*);
  friend void OnWatch(zhandle_t*, int, int, const char*, void*);
  explicit ZkConn(ZkPool* pool) : pool_(pool) {}
  // Ends the session and the client's threads; armed watches are handed back to be dropped.
  std::vector<WatchCtx*> Close();

  // Runs `op` on this connection, or on a fresh one when this one's session is gone.
  template <typename T, typename Op>
  absl::StatusOr<T> WithLiveConn(const Op& op);

  ZkPool* pool_;
  zhandle_t* zh_ = nullptr;
  // Session states reported by the client, read by the connect procedure; the watches armed and
  // not yet delivered.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> states_;
  std::vector<WatchCtx*> armed_;
};

// "zk1,zk2:2182" -> {"zk1:2181", "zk2:2182"}.
std::vector<std::string> ServerList(const std::string& conn_str);

// Runs a piece of work away from the calling thread (a watch callback reads ZooKeeper, which the
// client's own thread must not).
// Lets one line through, then none until `every` has passed; counts those it held back.
class LineLimiter {
 public:
  explicit LineLimiter(std::chrono::steady_clock::duration every) : every_(every) {}
  // True when the line may go; `*left_out` is then the number held back since the last one.
  bool Admit(std::chrono::steady_clock::time_point now, int64_t* left_out);

 private:
  const std::chrono::steady_clock::duration every_;
  std::mutex mu_;
  bool started_ = false;                        // guarded by mu_
  std::chrono::steady_clock::time_point next_;  // guarded by mu_
  int64_t left_out_ = 0;                        // guarded by mu_
};

// A line of the client as the log shows it: without its line end, with the count held back.
std::string ClientLogText(std::string_view message, int64_t left_out);

// Where the client's own lines go (installed on every connection): the agent's log, at most one
// each 10 s.
void ClientLogLine(const char* message);

using Executor = std::function<void(std::function<void()>)>;

// The shared connections, one per connection string. Whatever the pool opened it closes: Close()
// (or the destructor) ends every session and the client's threads, and drops the watches still
// armed (their callbacks never run).
class ZkPool {
 public:
  // `post` runs the callbacks of fired watches; `event_wait` is how long connecting waits for
  // each connection event (a second; tests of unreachable servers shorten it).
  explicit ZkPool(Executor post, absl::Duration event_wait = absl::Seconds(1));
  ~ZkPool();
  ZkPool(const ZkPool&) = delete;
  ZkPool& operator=(const ZkPool&) = delete;

  // The pooled connection for `conn_str`, or a new one when there is none or it is
  // disconnected. While another caller connects for the same string, waits for that attempt and
  // returns its result (the new connection, or its error). The pool lock is never held while
  // connecting or closing.
  absl::StatusOr<std::shared_ptr<ZkConn>> Get(const std::string& conn_str);
  void Close();
  // For a stop: a connect under way gives up within one event wait, and every later one at once,
  // with a Cancelled error, so that no caller waits out the ten seconds of an unreachable
  // ensemble. Connections already made keep working. Thread-safe.
  void CancelConnects();

 private:
  friend class ZkConn;
  friend void OnWatch(zhandle_t*, int, int, const char*, void*);
  struct Entry {
    std::shared_ptr<ZkConn> conn;  // null until a connect succeeds
    bool connecting = false;       // a caller is connecting outside the lock
    uint64_t attempts = 0;         // finished connect attempts
    absl::Status last_error;       // error of the last attempt, OK when it connected
  };
  absl::StatusOr<std::shared_ptr<ZkConn>> Connect(const std::string& conn_str);
  // The connection string `conn` was made for ("" when it is not pooled any more).
  std::string ConnStrOf(const ZkConn* conn);
  // Hands a fired watch to `post_` (or drops it once the pool is closed).
  void Deliver(WatchCtx* watch, const WatchEvent& event);

  const Executor post_;
  const absl::Duration event_wait_;
  std::mutex mu_;
  std::condition_variable cv_;         // signalled when an attempt finishes
  std::map<std::string, Entry> pool_;  // guarded by mu_; entries never erased before Close
  // Connections replaced in the pool, kept until no watch holds them (so that none ends on the
  // client's own thread) and closed with the pool at the latest.
  std::vector<std::shared_ptr<ZkConn>> replaced_;  // guarded by mu_
  bool closed_ = false;                            // guarded by mu_
  std::atomic<bool> cancel_connects_{false};
};

}  // namespace framework::zookeeper

#endif  // FRAMEWORK_ZOOKEEPER_ZK_H_
