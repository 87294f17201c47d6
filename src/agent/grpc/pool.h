// SPDX-License-Identifier: Apache-2.0
// Pooled gRPC connections to the upstream servers, and the choice of a heartbeat server.
//
// A caller takes one idle connection for one call and gives it back with Close(); a broken
// connection is closed instead of pooled; an expiry task closes the connections of servers that
// have left the name service. Each pool has one readers-writer lock, never held while a
// connection is opened, checked or closed.
#ifndef AGENT_GRPC_POOL_H_
#define AGENT_GRPC_POOL_H_

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "common/clock.h"
#include "framework/metrics/gauge.h"
#include "framework/nameservice/name_container.h"

namespace agent::grpc {

class GrpcCache;

// Opens a plaintext channel to `addr` without waiting for it to connect. Pooled channels are
// opened with proxy use switched off; every channel gets a connection of its own.
absl::StatusOr<std::shared_ptr<::grpc::Channel>> OpenChannel(const std::string& addr, bool pooled);

// True for a channel in the transient-failure or shutdown state.
bool Broken(::grpc::Channel& channel);

struct GrpcConn {
  std::shared_ptr<::grpc::Channel> C;
  std::string addr;
  int64_t timeStamp = 0;  // Unix seconds: created or last given back
  GrpcCache* gCache = nullptr;

  // Gives the connection back to its pool, or closes it when it is broken.
  static void Close(std::unique_ptr<GrpcConn> conn);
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
            framework::metrics::GaugeVec& gauge, std::string label, common::Clock* clock = nullptr)
      : names_(names), created_(created), gauge_(gauge), label_(std::move(label)), clock_(clock) {}
  GrpcCache(const GrpcCache&) = delete;
  GrpcCache& operator=(const GrpcCache&) = delete;

  // Any idle connection (to whatever address), or a new one to `addr`.
  absl::StatusOr<Taken> GetOneConn(const std::string& addr);
  // An idle or new connection to the heartbeat server that the agent's configured IP hashes to.
  absl::StatusOr<Taken> GetOneHbsConn();
  void RestoreConn(std::unique_ptr<GrpcConn> conn, const std::string& addr);
  void ClearConn(const std::vector<std::string>& addrs);
  // One expiry pass: closes the idle connections of addresses no longer registered under
  // `short_name` (a task of the scheduler, every 1800 seconds).
  void ClearExpireConnsOnce(const std::string& short_name);

  std::map<std::string, int> GetConnNums();
  std::map<std::string, std::vector<std::string>> GetConnInfo();
  void mallocGrpcCache(const std::string& addr);

 private:
  common::Clock& clock() { return clock_ != nullptr ? *clock_ : common::SystemClock(); }
  // Steps shared by both takes: drop a broken pooled connection, or open a new one.
  absl::StatusOr<Taken> Finish(std::unique_ptr<GrpcConn> pooled, std::string pooled_addr,
                               const std::string& addr);

  framework::nameservice::NameContainer& names_;
  std::atomic<int64_t>& created_;
  framework::metrics::GaugeVec& gauge_;
  const std::string label_;
  common::Clock* clock_;
  std::shared_mutex mu_;
  std::map<std::string, std::deque<std::unique_ptr<GrpcConn>>> grpcCache_;  // guarded by mu_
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

}  // namespace agent::grpc

#endif  // AGENT_GRPC_POOL_H_
