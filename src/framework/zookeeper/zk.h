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
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "framework/log/log.h"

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

// While no server of an ensemble answers, a connection is held back: left alone its client tries
// every server again 50 ms after the last one failed (tens of attempts a second from every host,
// what keeps an ensemble that is coming back busy). Once it has been without a server for
// `park_after` (time for the client to move to another server when one fails), its client is
// closed (a client that is not connected ends no session), and the agent itself looks at one
// server of the ensemble (in turn) after a pause that starts at `look_first` and grows 1.6 times
// up to `look_max`, each drawn within +-20 %: at most one connection a second from a host. Once a
// server serves (it answers "srvr" other than "not currently serving requests"), a client is
// opened again with the same session, which the ensemble still has if it is back in time; the
// watches of the closed client are fired, so that their owners read again and arm them anew.
struct Backoff {
  absl::Duration park_after = absl::Seconds(1);
  absl::Duration look_first = absl::Seconds(1);
  absl::Duration look_max = absl::Seconds(3);
};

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

  // True while the client is held back (no server answered: see Backoff).
  bool parked();
  // Closes the client now and holds the connection back as Backoff does (tests).
  void Park();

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
  // The back-off's step for this connection at `now` (on the pool's back-off thread); returns
  // when it wants to be looked at again (InfiniteDuration: no longer).
  absl::Duration Govern(absl::Duration now);

  // Opens the client (with the session `id` when given); handle_mu_ held exclusively.
  bool OpenLocked(const clientid_t* id);
  // The watches armed on a closed client, fired so that their owners read and arm them again.
  void FireArmed(int state);

  ZkPool* pool_;
  // The client; null while held back. Guarded by handle_mu_ (shared for calls, exclusive to
  // close or open it); the client's callbacks never take it.
  mutable std::shared_mutex handle_mu_;
  zhandle_t* zh_ = nullptr;
  std::string hosts_;                 // the servers, as the client is given them
  std::vector<std::string> servers_;  // the same, one by one
  // Session states reported by the client, read by the connect procedure; the watches armed and
  // not yet delivered.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> states_;
  std::vector<WatchCtx*> armed_;
  // The back-off (guarded by mu_): whether a server is connected, since when none is, whether
  // the client is held back, the session to resume, the next look at a server and its pause.
  bool connected_ = false;
  absl::Duration lost_at_;
  bool parked_ = false;
  bool rearm_ = false;  // watches armed on a closed client wait for the next session state
  bool has_session_ = false;
  clientid_t session_{};
  absl::Duration next_look_;
  absl::Duration look_pause_;
  size_t next_server_ = 0;
};

// "zk1,zk2:2182" -> {"zk1:2181", "zk2:2182"}.
std::vector<std::string> ServerList(const std::string& conn_str);
// The names among `servers` ("host:port") that do not resolve, told one by one ("host x does not
// resolve (Name or service not known)"); empty when every one does.
std::string UnresolvedHosts(const std::vector<std::string>& servers);
// Why the client could not be opened on `servers`: the names that do not resolve, or else the
// text of the client's `open_errno`.
std::string WhyNotOpened(const std::vector<std::string>& servers, int open_errno);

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
  explicit ZkPool(Executor post, absl::Duration event_wait = absl::Seconds(1),
                  Backoff backoff = {});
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
  friend void OnSessionEvent(zhandle_t*, int, int, const char*, void*);
  struct Entry {
    std::shared_ptr<ZkConn> conn;  // null until a connect succeeds
    bool connecting = false;       // a caller is connecting outside the lock
    uint64_t attempts = 0;         // finished connect attempts
    absl::Status last_error;       // error of the last attempt, OK when it connected
  };
  absl::StatusOr<std::shared_ptr<ZkConn>> Connect(const std::string& conn_str);
  // The connection string `conn` was made for ("" when it is not pooled any more).
  std::string ConnStrOf(const ZkConn* conn);
  // `conn` has no server: the back-off thread (started when needed) looks after it.
  void NoticeLost(std::weak_ptr<ZkConn> conn);
  void BackoffLoop();
  // Whether `server` ("host:port") serves clients.
  static bool Serves(const std::string& server);
  static absl::Duration Jittered(absl::Duration d);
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
  // Connects that time out are retried by every refresh: one line a minute.
  framework::log::RepeatLimit connect_timeouts_;
  framework::log::RepeatLimit connect_failures_;

  const Backoff backoff_;
  std::mutex backoff_mu_;
  std::condition_variable backoff_cv_;
  std::vector<std::weak_ptr<ZkConn>> lost_;  // guarded by backoff_mu_
  bool backoff_running_ = false;             // guarded by backoff_mu_
  bool backoff_closed_ = false;              // guarded by backoff_mu_
  std::thread backoff_thread_;               // guarded by backoff_mu_
};

}  // namespace framework::zookeeper

#endif  // FRAMEWORK_ZOOKEEPER_ZK_H_
