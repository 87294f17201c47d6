// SPDX-License-Identifier: Apache-2.0
#include "agent/grpc/pool.h"

#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <mutex>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "agent/config/config.h"
#include "framework/log/log.h"
#include "framework/nameservice/name_container.h"

namespace agent::rpc {

absl::StatusOr<std::shared_ptr<Channel>> OpenChannel(const std::string& addr, bool pooled) {
  ChannelOptions options;
  options.use_proxy = !pooled;
  absl::StatusOr<std::unique_ptr<Channel>> channel = Channel::Open(addr, std::move(options));
  if (!channel.ok()) return channel.status();
  return std::shared_ptr<Channel>(*std::move(channel));
}

bool Broken(Channel& channel) {
  const Channel::State state = channel.GetState();
  return state == Channel::State::kTransientFailure || state == Channel::State::kShutdown;
}

bool KeepsConnection(const Status& status) {
  return status.code != Code::kDeadlineExceeded && status.code != Code::kUnavailable;
}

void GrpcConn::Close(std::unique_ptr<GrpcConn> conn) {
  // A null connection is accepted and ignored, so a caller may close one that was already moved
  // away.
  if (conn == nullptr) return;
  if (conn->C == nullptr || Broken(*conn->C)) return;  // dropping the channel closes it
  GrpcCache* cache = conn->gCache;
  // Both values are read out before the move. The address must be a copy, since RestoreConn may
  // destroy the connection that owns the original.
  std::string addr = conn->addr;
  cache->RestoreConn(std::move(conn), addr);
}

void GrpcConn::CloseAfter(std::unique_ptr<GrpcConn> conn, const Status& status) {
  if (conn == nullptr) return;
  if (KeepsConnection(status)) {
    Close(std::move(conn));
    return;
  }
  // What failed this call (a vanished peer, a connection stuck in retransmission) most likely
  // holds the server's idle connections too: none of them is handed out again.
  GrpcCache* cache = conn->gCache;
  const std::string addr = conn->addr;
  conn.reset();
  if (cache != nullptr) cache->ClearConn({addr});
}

absl::Duration GrpcCache::DrawMaxAge() {
  const double jitter = std::clamp(options_.jitter, 0.0, 1.0);
  const int64_t base_ms = absl::ToInt64Milliseconds(options_.max_age);
  const int64_t low_ms = static_cast<int64_t>(static_cast<double>(base_ms) * (1.0 - jitter));
  const int64_t span_ms = static_cast<int64_t>(static_cast<double>(base_ms) * 2.0 * jitter);
  common::Random& random = options_.random != nullptr ? *options_.random : common::DefaultRandom();
  return absl::Milliseconds(low_ms + random.Intn(span_ms + 1));
}

bool GrpcCache::Aged(const GrpcConn& conn) {
  return clock().Monotonic() - conn.opened >= conn.max_age;
}

std::unique_ptr<GrpcConn> GrpcCache::TakeYoung(std::deque<std::unique_ptr<GrpcConn>>& list,
                                               std::vector<std::unique_ptr<GrpcConn>>& aged) {
  while (!list.empty()) {
    std::unique_ptr<GrpcConn> conn = std::move(list.front());
    list.pop_front();
    if (!Aged(*conn)) return conn;
    aged.push_back(std::move(conn));
  }
  return nullptr;
}

absl::StatusOr<Taken> GrpcCache::Finish(std::unique_ptr<GrpcConn> pooled, std::string pooled_addr,
                                        const std::string& addr) {
  if (pooled != nullptr && Broken(*pooled->C)) {
    framework::log::ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:%s\n",
                           pooled_addr);
    pooled.reset();
  }
  if (pooled != nullptr) return Taken{std::move(pooled), false, std::move(pooled_addr)};

  auto conn = std::make_unique<GrpcConn>();
  conn->addr = addr;
  conn->gCache = this;
  conn->timeStamp = absl::ToUnixSeconds(clock().Now());
  conn->opened = clock().Monotonic();
  conn->max_age = DrawMaxAge();
  absl::StatusOr<std::shared_ptr<Channel>> channel = OpenChannel(addr, /*pooled=*/true);
  if (!channel.ok()) {
    framework::log::ERRORF("[grpc][GetOneConn] new grpc connection error:%s, addr:%s\n",
                           channel.status().message(), addr);
    return channel.status();
  }
  conn->C = *std::move(channel);
  mallocGrpcCache(addr);
  const int64_t n = created_.fetch_add(1) + 1;
  gauge_.Set({label_}, static_cast<double>(n));
  return Taken{std::move(conn), true, ""};
}

absl::StatusOr<Taken> GrpcCache::GetOneConn(const std::string& addr,
                                            const std::set<std::string>& avoid) {
  std::unique_ptr<GrpcConn> pooled;
  std::string pooled_addr;
  std::vector<std::unique_ptr<GrpcConn>> aged;  // closed below, outside the lock
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    for (auto& [a, list] : grpcCache_) {
      if (list.empty() || avoid.count(a) > 0) continue;
      pooled = TakeYoung(list, aged);
      if (pooled == nullptr) continue;
      pooled_addr = a;
      break;
    }
  }
  aged.clear();
  return Finish(std::move(pooled), std::move(pooled_addr), addr);
}

absl::StatusOr<Taken> GrpcCache::GetOneHbsConn() {
  absl::StatusOr<std::set<std::string>> addrs = GetAllServiceAddr(names_, "heartbeatns");
  if (!addrs.ok()) {
    static framework::log::RepeatLimit limit;
    framework::log::ERRORF_LIMITED(limit,
                                   "[grpc][GetOneHbsConn] get service addr failed, error:%s\n",
                                   addrs.status().message());
    return addrs.status();
  }
  HashRing ring;
  for (const std::string& a : *addrs) ring.Add(a);
  absl::StatusOr<std::string> addr = ring.Get(config::Config()->Ip);
  if (!addr.ok()) {
    framework::log::ERRORF("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: %s\n",
                           addr.status().message());
    return addr.status();
  }
  std::unique_ptr<GrpcConn> pooled;
  std::vector<std::unique_ptr<GrpcConn>> aged;  // closed below, outside the lock
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto it = grpcCache_.find(*addr);
    if (it != grpcCache_.end()) pooled = TakeYoung(it->second, aged);
  }
  aged.clear();
  std::string pooled_addr = pooled != nullptr ? *addr : "";
  return Finish(std::move(pooled), std::move(pooled_addr), *addr);
}

void GrpcCache::RestoreConn(std::unique_ptr<GrpcConn> conn, const std::string& addr) {
  if (Aged(*conn)) return;  // closed: the next call opens a new one, maybe to another server
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto it = grpcCache_.find(addr);
  if (it == grpcCache_.end()) {
    lock.unlock();
    conn.reset();  // its address expired while it was out: close it
    return;
  }
  conn->timeStamp = absl::ToUnixSeconds(clock().Now());
  it->second.push_back(std::move(conn));
}

void GrpcCache::ClearConn(const std::vector<std::string>& addrs) {
  for (const std::string& addr : addrs) {
    std::deque<std::unique_ptr<GrpcConn>> idle;
    {
      std::unique_lock<std::shared_mutex> lock(mu_);
      auto it = grpcCache_.find(addr);
      if (it == grpcCache_.end()) continue;
      // Taking the queue and erasing the entry happen under one lock. Connections still in use
      // find no entry on return and are closed then, unless a new open has added the address
      // again.
      idle = std::move(it->second);
      grpcCache_.erase(it);
    }
    idle.clear();  // closes them, outside the lock
  }
}

void GrpcCache::ClearExpireConnsOnce(const std::string& short_name) {
  absl::StatusOr<std::set<std::string>> current = GetAllServiceAddr(names_, short_name);
  if (!current.ok()) {
    framework::log::ERRORF("[ClearExpireConns] get all transfer addrs failed: %s\n",
                           current.status().message());
    return;
  }
  ExpireAbsent(*current);
}

void GrpcCache::ExpireAbsent(const std::set<std::string>& current) {
  std::vector<std::string> expired;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    for (const auto& [addr, list] : grpcCache_) {
      if (current.count(addr) == 0) expired.push_back(addr);
    }
  }
  if (expired.empty()) return;
  framework::log::INFOF("[grpc][ClearExpireConns] expire transfer nodes: %s\n",
                        absl::StrCat("[", absl::StrJoin(expired, " "), "]"));
  ClearConn(expired);
}

// Counts idle connections. An address whose connections are all in use appears with 0.
std::map<std::string, int> GrpcCache::GetConnNums() {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::map<std::string, int> out;
  for (const auto& [addr, list] : grpcCache_) out[addr] = static_cast<int>(list.size());
  return out;
}

// Times of idle connections in local time. An address with an empty queue is left out here, though
// GetConnNums lists it with 0.
std::map<std::string, std::vector<std::string>> GrpcCache::GetConnInfo() {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [addr, list] : grpcCache_) {
    for (const auto& conn : list) {
      time_t t = static_cast<time_t>(conn->timeStamp);
      struct tm tm;
      // The reentrant form is needed because several readers can hold the shared lock at once. The
      // fields count years from 1900 and months from 0, hence the additions below.
      localtime_r(&t, &tm);
      out[addr].push_back(absl::StrFormat("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                          tm.tm_sec));
    }
  }
  return out;
}

void GrpcCache::mallocGrpcCache(const std::string& addr) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  // An existing entry keeps its queue, so opening another connection to a known address loses none
  // of the idle ones.
  grpcCache_.try_emplace(addr);
}

void RecentFailures::Failed(const std::string& addr) {
  std::lock_guard<std::mutex> lock(mu_);
  failed_[addr] = clock().Monotonic();
}

void RecentFailures::Succeeded(const std::string& addr) {
  std::lock_guard<std::mutex> lock(mu_);
  failed_.erase(addr);
}

std::set<std::string> RecentFailures::Current() {
  const absl::Duration now = clock().Monotonic();
  std::lock_guard<std::mutex> lock(mu_);
  std::set<std::string> out;
  for (auto it = failed_.begin(); it != failed_.end();) {
    if (now - it->second >= kHold) {
      it = failed_.erase(it);
    } else {
      out.insert(it->first);
      ++it;
    }
  }
  return out;
}

void HashRing::Add(const std::string& addr) {
  for (int i = 0; i < 20; ++i) {
    std::string key = absl::StrCat(i, addr);
    uint32_t sum = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size())));
    // If two points collide, the address added last owns the point. GetOneHbsConn adds from a
    // sorted set, so the outcome does not depend on the order of the name service's reply.
    ring_[sum] = addr;
  }
}

absl::StatusOr<std::string> HashRing::Get(const std::string& key) const {
  if (ring_.empty()) return absl::NotFoundError("empty circle");
  uint32_t sum = static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size())));
  // The search is for a strictly greater point. With points 100 and 200, a checksum of 100 goes to
  // 200, and one of 200 or more wraps to 100.
  auto it = ring_.upper_bound(sum);
  if (it == ring_.end()) it = ring_.begin();
  return it->second;
}

absl::StatusOr<std::set<std::string>> GetAllServiceAddr(
    framework::nameservice::NameContainer& names, const std::string& short_name) {
  absl::StatusOr<std::vector<::nameservice::NameNodeContent>> nodes =
      names.GetNameBatch(short_name);
  if (!nodes.ok()) return nodes.status();
  // The set removes duplicate nodes and sorts the texts, which keeps the ring's build order fixed.
  std::set<std::string> out;
  for (const auto& node : *nodes) out.insert(absl::StrCat(node.ip(), ":", node.port()));
  return out;
}

}  // namespace agent::rpc
