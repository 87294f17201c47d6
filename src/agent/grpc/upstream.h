// SPDX-License-Identifier: Apache-2.0
// The clients of the upstream services: the Transfer service (batches of the agent, text records,
// relays of local programs' batches) and the RozavErovor service (alive signal, version report,
// watch lists). Servers are found through the name service; Transfer and RozavErovor calls go
// through two pools of connections that the object owns; every call counts in the counters
// object it is given. Thread-safe.
#ifndef AGENT_GRPC_UPSTREAM_H_
#define AGENT_GRPC_UPSTREAM_H_

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/relay.h"
#include "agent/record/metric_value.h"
#include "agent/stats/counters.h"
#include "common/clock.h"
#include "framework/metrics/gauge.h"
#include "framework/nameservice/name_container.h"
#include "proto/tessel3.pb.h"

namespace agent::rpc {

class Upstream {
 public:
  // `counters`, `names` and `registry` (where the gauges of opened connections are registered)
  // must outlive the object; `clock` (connection stamps) may be null.
  Upstream(stats::Counters& counters, framework::nameservice::NameContainer& names,
           framework::metrics::Registry& registry, common::Clock* clock = nullptr);
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  // Sends one batch through the transfer pool. `retry` is 0 on a first attempt (the request is
  // logged) and the attempt's index on a retry. OK means the server answered.
  absl::Status Update(const std::vector<record::MetricValue>& value, int retry);
  // The same for a request that holds the records only; its address, session and token are set
  // in place.
  absl::Status UpdateRequest(tessel3::TransferRequest* records, int retry);
  // Sends one batch to the gray deployment over a connection opened for this call.
  absl::Status UpdateGary(const std::vector<record::MetricValue>& value);
  absl::Status UpdateGaryRequest(tessel3::TransferRequest* records);
  // Sends text-valued records over a connection opened for this call.
  absl::Status StringUpdate(const std::vector<tessel3::TransferStringRequest::MetricValue>& value);

  // Relays `req` (its Ip and SessionId are filled in place when empty) to the main deployment.
  std::pair<absl::Status, ResultMap> ThirdPartUpload(tessel3::TransferRequest& req, int retry);
  // The same to the gray deployment.
  std::pair<absl::Status, ResultMap> ThirdPartGaryUpload(tessel3::TransferRequest& req, int retry);

  // Calls of the RozavErovor service; the server is always the one the agent's configured IP
  // hashes to, whatever IP text a call carries.
  absl::StatusOr<tessel3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count,
                                                                     const std::string& ip);
  absl::Status ReportVersion(const std::string& ip, const std::string& version);
  absl::StatusOr<tessel3::MonitorItemsResponse> MinePlugins(const std::string& ip);
  absl::StatusOr<tessel3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip);

  // One server of a short name from the name service, as "ip:port" (one of those in `avoid` only
  // when all are); the lookup's error, with why no server is known (and a log line), when it
  // fails.
  absl::StatusOr<std::string> NameServiceAddr(const std::string& short_name,
                                              const std::set<std::string>& avoid = {});
  // The address of a Transfer server: the configured "addr", else one "transferns" server, one
  // that has not failed lately while there is one.
  absl::StatusOr<std::string> TransferAddr();

  // True when a Transfer server (the configured "addr", else one listed server picked at random)
  // accepts a TCP connection within `timeout`; only IP addresses are tried (a name lookup may
  // block). The sender asks it while it pauses after a failure that no server answered.
  bool TransferReachable(absl::Duration timeout);

  // Closes the pooled connections of servers that are no longer listed under `short_name`
  // (called when the name service's list changed).
  void ServersChanged(const std::string& short_name, const std::set<std::string>& servers);

  GrpcCache& transfer_pool() { return transfer_pool_; }
  RecentFailures& transfer_failures() { return transfer_failures_; }
  GrpcCache& hbs_pool() { return hbs_pool_; }
  stats::Counters& counters() { return counters_; }

 private:
  // Counts a send to `destination` (stats::Destination) by its outcome, which it returns.
  absl::Status NoteSend(int destination, absl::Status outcome);
  common::Clock& Clock() const { return clock_ != nullptr ? *clock_ : common::SystemClock(); }
  template <typename Request, typename Response, typename Describe, typename OnFailure>
  absl::StatusOr<Response> HbsCall(const char* name, Request req, const char* path,
                                   OnFailure on_failure, Describe describe_reply, int reply_level);
  struct Relay;
  std::pair<absl::Status, ResultMap> RunRelay(const Relay& relay, tessel3::TransferRequest& req,
                                              int retry);

  stats::Counters& counters_;
  framework::nameservice::NameContainer& names_;
  GrpcCache transfer_pool_;
  GrpcCache hbs_pool_;
  RecentFailures transfer_failures_;
  common::Clock* clock_;
};

// True for a failure that no server answered: no address, a deadline that passed, a server or
// path that was unavailable (the errors Update returns for those).
inline bool Unanswered(const absl::Status& st) {
  return absl::IsUnavailable(st) || absl::IsDeadlineExceeded(st);
}

// The records of a batch as the wire message (token not set).
void FillRequest(const std::vector<record::MetricValue>& value, tessel3::TransferRequest* req);
// Log copy of a text-valued request: lower-case keys, no token.
std::string formatTransferStringRequest(const tessel3::TransferStringRequest& req);
// Log copy of a kernel-log rules reply: {"Items":[{"Id","Name","Content","ShortName"}...],
// "SessionId"}.
std::string formatKlogResponse(const tessel3::KernelLogConfResponse& resp);

}  // namespace agent::rpc

#endif  // AGENT_GRPC_UPSTREAM_H_
