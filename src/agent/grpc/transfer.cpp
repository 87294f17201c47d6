// SPDX-License-Identifier: Apache-2.0
#include "absl/strings/str_cat.h"
#include "agent/config/config.h"
#include "agent/grpc/call.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/upstream.h"
#include "common/json.h"
#include "common/net.h"
#include "common/uuid.h"
#include "framework/log/log.h"
#include "google/protobuf/arena.h"
#include "proto/tessel3.pb.h"

namespace agent::rpc {

namespace log = framework::log;

// Delivers batches of metrics to Transfer servers by three routes: the main one over pooled
// connections, the gray one and the text-valued one over a connection opened for the call. Each
// route finds an address, gets a connection, stamps the request with address, session and token,
// makes the call and turns a gRPC failure into an absl::Status. Update and UpdateGary wrap their
// request variants and count the outcome through NoteSend; calling a request variant directly
// leaves that count to the caller. Only the main route tells transfer_failures_ how a server did,
// which steers later choices of server.
void FillRequest(const std::vector<record::MetricValue>& value, tessel3::TransferRequest* req) {
  // Sized once, so the list does not grow step by step. Records are appended, so a request that
  // already holds some keeps them.
  req->mutable_metricvalues()->Reserve(static_cast<int>(value.size()));
  for (const record::MetricValue& m : value) {
    tessel3::TransferRequest::MetricValue* p = req->add_metricvalues();
    p->set_metric(m.Metric);
    p->set_endpoint(m.Endpoint);
    p->set_tags(m.Tags);
    p->set_value(m.Value);
    p->set_timestamp(m.Timestamp);
    p->set_metrictype(m.MetricType);
    p->set_frequency(m.Frequency);
  }
}

namespace {

// Makes a request of records a batch request as the agent sends it: its address, a new session,
// its token.
void StampRequest(const config::GlobalConfig& cfg, tessel3::TransferRequest* req) {
  req->set_ip(cfg.Ip);
  // The setters overwrite, so a request sent again as a retry carries a new session.
  req->set_sessionid(common::NewUuid());
  req->set_token(cfg.transfer().Token);
}

}  // namespace

// The token is left out on purpose, as this text goes to the log.
std::string formatTransferStringRequest(const tessel3::TransferStringRequest& req) {
  common::json::Writer w;
  w.BeginObject();
  w.Key("sessionid").String(req.sessionid());
  w.Key("ip").String(req.ip());
  w.Key("metricvalues").BeginArray();
  int written = 0;
  for (const auto& m : req.metricvalues()) {
    // Tested before a record is written, so the text can pass the limit by about one record, but a
    // record is never cut in the middle and the JSON is still closed properly.
    if (w.size() > kLogCopyBytes) break;
    ++written;
    w.BeginObject();
    w.Key("metric").String(m.metric());
    w.Key("endpoint").String(m.endpoint());
    w.Key("tags").String(m.tags());
    w.Key("value").String(m.value());
    w.Key("timestamp").Int(m.timestamp());
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  std::string text = w.Take();
  // The number is the total, not what was left out: 120 of 500 records written ends in " ...(500
  // records)".
  if (written < req.metricvalues_size()) {
    absl::StrAppend(&text, " ...(", req.metricvalues_size(), " records)");
  }
  return text;
}

// Members are initialised in the order of their declaration, with clock_ last, so the pools and
// transfer_failures_ are given the parameter `clock` and not the member. Each pool has its own
// counter and gauge, which keeps the connections of the two services apart in the figures.
Upstream::Upstream(stats::Counters& counters, framework::nameservice::NameContainer& names,
                   framework::metrics::Registry& registry, common::Clock* clock)
    : counters_(counters),
      names_(names),
      transfer_pool_(names, counters.TransferCreateGrpcConnections,
                     registry.Add("transfer", "connections", "create",
                                  "connections create nums (connections opened since the start)",
                                  {"connections"}),
                     "TransferCreate", clock),
      hbs_pool_(names, counters.HbsCreateGrpcConnections,
                registry.Add("heartbeat", "connections", "create",
                             "connections create nums (connections opened since the start)",
                             {"connections"}),
                "HbsCreate", clock),
      transfer_failures_(clock),
      clock_(clock) {}

absl::Status Upstream::Update(const std::vector<record::MetricValue>& value, int retry) {
  // An empty batch is a success without a call, and it is not counted as a send.
  if (value.empty()) return absl::OkStatus();
  // The request's records and their texts live in one arena that goes with the send: a few
  // blocks instead of several allocations for every record.
  google::protobuf::Arena arena;
  // The arena owns the request: it must not be deleted, and it is valid until this function
  // returns.
  auto* req = google::protobuf::Arena::CreateMessage<tessel3::TransferRequest>(&arena);
  FillRequest(value, req);
  return NoteSend(stats::kMain, UpdateRequest(req, retry));
}

// `destination` indexes the counter arrays, so it must be one of the stats values such as kMain or
// kGray. The outcome passes through unchanged, which lets callers return the result directly.
absl::Status Upstream::NoteSend(int destination, absl::Status outcome) {
  if (outcome.ok()) {
    counters_.SendsOk[destination].fetch_add(1);
    // Wall-clock seconds, taken from the injected clock when there is one. A failure leaves the
    // last success time as it was.
    counters_.LastSendOk[destination].store(absl::ToUnixSeconds(Clock().Now()));
  } else {
    counters_.SendsFailed[destination].fetch_add(1);
  }
  return outcome;
}

absl::Status Upstream::UpdateRequest(tessel3::TransferRequest* req, int retry) {
  if (req->metricvalues().empty()) return absl::OkStatus();
  // Holding this one snapshot for the whole call makes the timeout, address and token belong to
  // the same configuration.
  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  absl::StatusOr<std::string> addr = TransferAddr();
  if (!addr.ok()) {
    // Static, so the limit on repeated lines holds across calls and not for each call anew.
    static log::RepeatLimit limit;
    log::ERROR_LIMITED(limit,
                       "[grpc][Update] get transfer addr from zk failed:", addr.status().message());
    // Unavailable is one of the codes that Unanswered() recognises, so a failed lookup counts as
    // no server having answered.
    return absl::UnavailableError("get transfer addr from zk failed");
  }
  // Idle connections to a server that just failed are not taken (a retry goes elsewhere).
  absl::StatusOr<Taken> taken = transfer_pool_.GetOneConn(*addr, transfer_failures_.Current());
  if (!taken.ok()) {
    log::ERRORF("[grpc][Update] connect to transfer failed, add:%s, error:%s\n", *addr,
                taken.status().message());
    return taken.status();
  }
  // Kept as a string of its own, because taken->conn is moved away before the last uses. It names
  // the server of the connection taken, and the result is noted against that one.
  const std::string target = taken->addr();

  const absl::Duration deadline = DeadlineIn(cfg->transfer().Timeout);
  StampRequest(*cfg, req);
  // A retry sends the same records, so its body is not logged again. The level is checked first to
  // avoid building the text for nothing.
  if (retry == 0 && log::IsEnabled(log::Level::kDebug)) {
    log::DEBUGF("[grpc][Update] request to transfer: %s,body: %s", target, TextWithoutToken(*req));
  }
  tessel3::TransferResponse resp;
  Status st = taken->conn->C->Call(tessel3::kUpdateMethod, *req, &resp, deadline);
  // The connection is handed over together with the status before the status is examined, so both
  // the failure and the success path give it up.
  GrpcConn::CloseAfter(std::move(taken->conn), st);
  if (!st.ok()) {
    // A failed call does not always speak against the server: where the status lets the connection
    // be kept, the server is not noted as failed.
    if (!KeepsConnection(st)) transfer_failures_.Failed(target);
    return SendFailed("[grpc][Update]", target, st);
  }
  transfer_failures_.Succeeded(target);
  // Counts records, not batches: a batch of 200 adds 200.
  counters_.TransferSuccessNum.fetch_add(static_cast<int64_t>(req->metricvalues_size()));
  // The latency is the figure the server reports in its reply, not a time measured here.
  counters_.TransferCurrentLatency.store(resp.latency());
  stats::RaiseMax(counters_.TransferMaxLatency, resp.latency());
  if (log::IsEnabled(log::Level::kDebug)) {
    log::DEBUGF("[grpc][Update] response from transfer: %s,body: %s", target, ResponseCopy(resp));
  }
  return absl::OkStatus();
}

bool Upstream::TransferReachable(absl::Duration timeout) {
  std::optional<std::string> addr = config::Config()->transfer().Addr;
  if (addr->empty()) {
    // Asks the name service directly instead of through TransferAddr(), so recent failures play no
    // part in the choice.
    absl::StatusOr<std::pair<std::string, uint32_t>> server = names_.GetName("transferns");
    if (!server.ok()) return false;
    // A colon in the host means IPv6, which needs brackets to set the port apart: "::1" and 80
    // become "[::1]:80".
    addr = server->first.find(':') != std::string::npos
               ? absl::StrCat("[", server->first, "]:", server->second)
               : absl::StrCat(server->first, ":", server->second);
  }
  return common::net::DialTcp(*addr, timeout, /*numeric=*/true, [](int) { return std::string(); })
      .ok();
}

absl::Status Upstream::UpdateGary(const std::vector<record::MetricValue>& value) {
  google::protobuf::Arena arena;
  auto* req = google::protobuf::Arena::CreateMessage<tessel3::TransferRequest>(&arena);
  FillRequest(value, req);
  // Counted under its own destination, so trouble in the gray deployment does not show in the
  // figures of the main one.
  return NoteSend(stats::kGray, UpdateGaryRequest(req));
}

absl::Status Upstream::UpdateGaryRequest(tessel3::TransferRequest* req) {
  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  // The gray servers come from the name service alone; the configured "addr" is not consulted.
  absl::StatusOr<std::string> addr = NameServiceAddr("transfergray");
  if (!addr.ok()) {
    static log::RepeatLimit limit;
    log::ERROR_LIMITED(
        limit, "[grpc][UpdateGary] get transfer addr from zk failed:", addr.status().message());
    return absl::UnavailableError("get UpdateGary addr from zk failed");
  }
  // Neither the pool nor transfer_failures_ is involved, so a failing gray server has no influence
  // on the main route.
  absl::StatusOr<std::shared_ptr<Channel>> channel = OpenOneShot("[grpc][UpdateGary]", *addr);
  if (!channel.ok()) return channel.status();
  const absl::Duration deadline = DeadlineIn(cfg->transfer().Timeout);
  StampRequest(*cfg, req);
  // The gray route logs its request at info level, where the main route uses debug.
  if (log::IsEnabled(log::Level::kInfo)) {
    log::INFOF("[grpc][UpdateGary] request to transfer: %s,body: %s", *addr,
               TextWithoutToken(*req));
  }
  tessel3::TransferResponse resp;
  Status st = (*channel)->Call(tessel3::kUpdateMethod, *req, &resp, deadline);
  if (!st.ok()) return SendFailed("[grpc][UpdateGary]", *addr, st);
  log::INFOF("[grpc][UpdateGary] response from transfer: %s,body: %s", *addr, ResponseCopy(resp));
  return absl::OkStatus();
}

// Uses the same servers as Update but its own connection, and passes its outcome neither to
// NoteSend nor to transfer_failures_. The records are already in wire form and are copied, so the
// caller's stay untouched.
absl::Status Upstream::StringUpdate(
    const std::vector<tessel3::TransferStringRequest::MetricValue>& value) {
  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  absl::StatusOr<std::string> addr = TransferAddr();
  if (!addr.ok()) {
    static log::RepeatLimit limit;
    log::ERROR_LIMITED(
        limit, "[grpc][StringUpdate] get transfer addr from zk failed:", addr.status().message());
    return absl::UnavailableError("get transfer addr from zk failed");
  }
  absl::StatusOr<std::shared_ptr<Channel>> channel = OpenOneShot("[grpc][StringUpdate]", *addr);
  if (!channel.ok()) return channel.status();
  const absl::Duration deadline = DeadlineIn(cfg->transfer().Timeout);
  tessel3::TransferStringRequest req;
  req.set_ip(cfg->Ip);
  req.set_sessionid(common::NewUuid());
  for (const auto& m : value) *req.add_metricvalues() = m;
  log::INFOF("[grpc][StringUpdate] request to transfer: %s,body: %s", *addr,
             formatTransferStringRequest(req));
  // Set after the request has been logged, so the token is not yet in the message when its text is
  // made.
  req.set_token(cfg->transfer().Token);
  tessel3::TransferStringResponse resp;
  Status st = (*channel)->Call(tessel3::kStringUpdateMethod, req, &resp, deadline);
  if (!st.ok()) return SendFailed("[grpc][StringUpdate]", *addr, st);
  log::INFOF("[grpc][StringUpdate] response from transfer: %s,body: %s", *addr, ResponseCopy(resp));
  return absl::OkStatus();
}

}  // namespace agent::rpc
