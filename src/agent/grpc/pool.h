// SPDX-License-Identifier: Apache-2.0
// Pooled connections to the upstream servers, and the choice of a heartbeat server.
//
// A caller takes one idle connection for one call and gives it back with Close(); a broken
// connection is closed instead of pooled; an expiry task closes the connections of servers that
// have left the name service. Each pool has one readers-writer lock, never held while a
// connection is opened, checked or closed.
//
// A connection is judged by what happens on it, not only by its state: a peer that vanished
// without a reset (power loss, a partition) leaves the channel "ready". So a call that ends by its
// deadline or finds the server unavailable closes its connection and the idle ones to that server;
// connections carry HTTP/2 keepalive pings during calls and a TCP user time-out (channel.h); and
// every connection is closed once it reaches an age limit drawn for it (minutes), so that load
// returns to a server that came back or was added.
#ifndef AGENT_GRPC_POOL_H_
#define AGENT_GRPC_POOL_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "agent/grpc/channel.h"
#include "common/clock.h"
#include "common/random.h"
#include "framework/metrics/gauge.h"
#include "framework/nameservice/name_container.h"

namespace agent::rpc {

class GrpcCache;

// Opens a plaintext channel to `addr` without waiting for it to connect. Pooled channels are
// opened with proxy use switched off; every channel has a connection of its own.
absl::StatusOr<std::shared_ptr<Channel>> OpenChannel(const std::string& addr, bool pooled);

// True for a channel in the transient-failure or shutdown state.
bool Broken(Channel& channel);

// False when a call that ended with `status` leaves nothing to trust of its connection: it ran out
// its deadline or found the server unavailable.
bool KeepsConnection(const Status& status);

// How connections age in a pool.
struct PoolOptions {
  // Each connection gets an age limit drawn once from max_age * [1 - jitter, 1 + jitter]; past it
  // the connection is closed when it is given back or found idle, so the agents of a fleet move
  // to a server that came back, each at its own moment.
  absl::Duration max_age = absl::Minutes(5);
  double jitter = 0.2;
  common::Random* random = nullptr;  // nullptr: the time-seeded generator
};

struct GrpcConn {
  std::shared_ptr<Channel> C;
  std::string addr;
  int64_t timeStamp = 0;  // Unix seconds: created or last given back
  GrpcCache* gCache = nullptr;
  absl::Duration opened;   // monotonic reading when it was opened
  absl::Duration max_age;  // closed instead of pooled once this old

  // Gives the connection back to its pool, or closes it when it is broken or too old.
  static void Close(std::unique_ptr<GrpcConn> conn);
  // The same after a call that ended with `status`: when it does not keep the connection
  // (KeepsConnection), closes it and every idle connection to the same server.
  static void CloseAfter(std::unique_ptr<GrpcConn> conn, const Status& status);
};

// Result of taking a connection.
struct Taken {
  std::unique_ptr<GrpcConn> conn;
  bool created = false;
  std::string pooled_addr;  // address of the pooled connection handed out; empty when created
  // The address the call goes to: the pooled connection's, or the requested one when created.
  const std::string& addr() const { return conn->addr; }
};

class GrpcCache {
 public:
  // A pool whose servers are those of the name service `names` (which must outlive it). Every
  // connection it opens adds 1 to `created` and shows the total in `gauge` under `label`.
  GrpcCache(framework::nameservice::NameContainer& names, std::atomic<int64_t>& created,
            framework::metrics::GaugeVec& gauge, std::string label, common::Clock* clock = nullptr,
            PoolOptions options = {})
      : names_(names),
        created_(created),
        gauge_(gauge),
        label_(std::move(label)),
        clock_(clock),
        options_(options) {}
  GrpcCache(const GrpcCache&) = delete;
  GrpcCache& operator=(const GrpcCache&) = delete;

  // Any idle connection (to whatever address but those in `avoid`), or a new one to `addr`.
  absl::StatusOr<Taken> GetOneConn(const std::string& addr,
                                   const std::set<std::string>& avoid = {});
  // An idle or new connection to the heartbeat server that the agent's configured IP hashes to.
  absl::StatusOr<Taken> GetOneHbsConn();
  void RestoreConn(std::unique_ptr<GrpcConn> conn, const std::string& addr);
  void ClearConn(const std::vector<std::string>& addrs);
  // One expiry pass: closes the idle connections of addresses no longer registered under
  // `short_name` (a task of the scheduler, every 1800 seconds).
  void ClearExpireConnsOnce(const std::string& short_name);
  // Closes the idle connections of addresses not in `current` (the servers listed now).
  void ExpireAbsent(const std::set<std::string>& current);

  std::map<std::string, int> GetConnNums();
  std::map<std::string, std::vector<std::string>> GetConnInfo();
  void mallocGrpcCache(const std::string& addr);

 private:
  common::Clock& clock() { return clock_ != nullptr ? *clock_ : common::SystemClock(); }
  // Steps shared by both takes: drop a broken pooled connection, or open a new one.
  absl::StatusOr<Taken> Finish(std::unique_ptr<GrpcConn> pooled, std::string pooled_addr,
                               const std::string& addr);
  // The first connection of `list` that is young enough; older ones are moved to `aged` (to be
  // closed outside the lock). mu_ held.
  std::unique_ptr<GrpcConn> TakeYoung(std::deque<std::unique_ptr<GrpcConn>>& list,
                                      std::vector<std::unique_ptr<GrpcConn>>& aged);
  bool Aged(const GrpcConn& conn);
  absl::Duration DrawMaxAge();

  framework::nameservice::NameContainer& names_;
  std::atomic<int64_t>& created_;
  framework::metrics::GaugeVec& gauge_;
  const std::string label_;
  common::Clock* clock_;
  const PoolOptions options_;
  std::shared_mutex mu_;
  std::map<std::string, std::deque<std::unique_ptr<GrpcConn>>> grpcCache_;  // guarded by mu_
};

// Servers whose last call failed by its deadline or as unavailable, for a while: the next calls
// (a retry first of all) go to another listed server while there is one. A call that succeeds
// clears its server. Thread-safe.
class RecentFailures {
 public:
  static constexpr absl::Duration kHold = absl::Seconds(30);
  explicit RecentFailures(common::Clock* clock = nullptr) : clock_(clock) {}
  void Failed(const std::string& addr);
  void Succeeded(const std::string& addr);
  // The servers that failed within kHold.
  std::set<std::string> Current();

 private:
  common::Clock& clock() { return clock_ != nullptr ? *clock_ : common::SystemClock(); }
  common::Clock* clock_;
  std::mutex mu_;
  std::map<std::string, absl::Duration> failed_;  // monotonic reading of the failure; mu_
};

// Consistent-hash ring keyed by CRC-32 (IEEE): 20 points per address.
class HashRing {
 public:
  void Add(const std::string& addr);
  // The address owning the first point after the key's checksum (wrapping around).
  absl::StatusOr<std::string> Get(const std::string& key) const;
  size_t points() const { return ring_.size(); }

 private:
  std::map<uint32_t, std::string> ring_;
};

// Address texts ("ip:port") of all servers of a short name.
absl::StatusOr<std::set<std::string>> GetAllServiceAddr(
    framework::nameservice::NameContainer& names, const std::string& short_name);

}  // namespace agent::rpc

#endif  // AGENT_GRPC_POOL_H_
