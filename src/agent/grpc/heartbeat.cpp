// SPDX-License-Identifier: Apache-2.0
#include "absl/time/clock.h"
#include "agent/config/config.h"
#include "agent/grpc/call.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/upstream.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/uuid.h"
#include "framework/log/log.h"
#include "proto/tessel3.pb.h"

namespace agent::rpc {

namespace log = framework::log;

// The common frame of the four calls: take a heartbeat connection, call with the heartbeat
// deadline, give the connection back on every path.
template <typename Request, typename Response, typename Describe, typename OnFailure>
absl::StatusOr<Response> Upstream::HbsCall(const char* name, Request req, const char* path,
                                           OnFailure on_failure, Describe describe_reply,
                                           int reply_level_int) {
  const log::Level reply_level = static_cast<log::Level>(reply_level_int);
  absl::StatusOr<Taken> taken = hbs_pool_.GetOneHbsConn();
  if (!taken.ok()) {
    // Each heartbeat and watch-list call meets it while no server is known: one line a minute.
    log::ERRORF_LIMITED(log::RepeatLimitOf(name),
                        "[grpc][%s] connect to hbs failed, add:%s, error:%s\n", name, "",
                        taken.status().message());
    return taken.status();
  }
  const std::string addr = taken->addr();
  const absl::Duration deadline = DeadlineIn(config::Config()->heartbeat().Timeout);
  req.set_sessionid(common::NewUuid());
  if (log::IsEnabled(log::Level::kDebug)) {
    log::DEBUGF("[grpc][%s] request to hbs %s,body: %s", name, addr, describe_reply(req));
  }
  Response resp;
  Status st = taken->conn->C->Call(path, req, &resp, deadline);
  GrpcConn::CloseAfter(std::move(taken->conn), st);
  if (!st.ok()) {
    std::string err = RpcErrorText(st);
    on_failure(addr, err);
    return absl::UnavailableError(err);
  }
  if (log::IsEnabled(reply_level)) {
    std::string line = absl::StrFormat("[grpc][%s] response from hbs %s,body: %s", name, addr,
                                       describe_reply(resp));
    if (reply_level == log::Level::kDebug) {
      log::DEBUG(line);
    } else {
      log::INFO(line);
    }
  }
  return resp;
}

// The object is written in a fixed order, rules first and session id last. A reply without rules
// still yields an empty "Items" array, so a reader of the log can tell "no rules" from "no reply".
std::string formatKlogResponse(const tessel3::KernelLogConfResponse& resp) {
  common::json::Writer w;
  w.BeginObject();
  w.Key("Items").BeginArray();
  for (const auto& rule : resp.klogconfs()) {
    w.BeginObject();
    w.Key("Id").Int(rule.id());
    w.Key("Name").String(rule.name());
    w.Key("Content").String(rule.content());
    w.Key("ShortName").String(rule.shortname());
    w.EndObject();
  }
  w.EndArray();
  w.Key("SessionId").String(resp.sessionid());
  w.EndObject();
  return w.Take();
}

absl::StatusOr<tessel3::HeartbeatAliveResponse> Upstream::MineHeartbeatAlive(
    int64_t count, const std::string& ip) {
  tessel3::HeartbeatAliveRequest req;
  req.set_ip(ip);
  req.set_timestamp(absl::ToUnixSeconds(common::SystemClock().Now()));
  req.set_count(count);
  auto describe = [](const google::protobuf::Message& m) -> std::string {
    if (const auto* r = dynamic_cast<const tessel3::HeartbeatAliveResponse*>(&m)) {
      common::json::Writer w;
      w.BeginObject();
      w.Key("Ip").String(r->ip());
      w.Key("Count").Int(r->count());
      w.Key("TimeStamp").Int(r->timestamp());
      w.EndObject();
      return w.Take();
    }
    return MessageJson(m);
  };
  return HbsCall<tessel3::HeartbeatAliveRequest, tessel3::HeartbeatAliveResponse>(
      "MineHeartbeatAlive", std::move(req), tessel3::kHeartbeatAliveMethod,
      [](const std::string& addr, const std::string& err) {
        log::ERRORF("[grpc][MineHeartbeatAlive]get response from hbs %s failed: %s", addr, err);
      },
      describe, static_cast<int>(log::Level::kInfo));
}

absl::Status Upstream::ReportVersion(const std::string& ip, const std::string& version) {
  tessel3::ReportVersionRequest req;
  req.set_ip(ip);
  req.set_version(version);
  auto describe = [](const google::protobuf::Message& m) { return ShortText(m); };
  return HbsCall<tessel3::ReportVersionRequest, tessel3::ReportVersionResponse>(
             "ReportVersion", std::move(req), tessel3::kReportVersionMethod,
             [](const std::string&, const std::string& err) {
               log::ERRORF("[grpc][ReportVersion] failed: %s", err);
             },
             describe, static_cast<int>(log::Level::kDebug))
      .status();
}

absl::StatusOr<tessel3::MonitorItemsResponse> Upstream::MinePlugins(const std::string& ip) {
  tessel3::MonitorItemsRequest req;
  req.set_ip(ip);
  auto describe = [](const google::protobuf::Message& m) { return ShortText(m); };
  return HbsCall<tessel3::MonitorItemsRequest, tessel3::MonitorItemsResponse>(
      "MinePlugins", std::move(req), tessel3::kMonitorItemsMethod,
      [](const std::string& addr, const std::string& err) {
        log::ERRORF("[grpc][MinePlugins] sync my plugins from hbs %s failed: %s", addr, err);
      },
      describe, static_cast<int>(log::Level::kInfo));
}

absl::StatusOr<tessel3::KernelLogConfResponse> Upstream::MineKernelLogKeywords(
    const std::string& ip) {
  tessel3::KernelLogConfRequest req;
  req.set_ip(ip);
  req.set_timestamp(absl::ToUnixSeconds(common::SystemClock().Now()));
  auto describe = [](const google::protobuf::Message& m) -> std::string {
    if (const auto* r = dynamic_cast<const tessel3::KernelLogConfResponse*>(&m)) {
      return formatKlogResponse(*r);
    }
    return MessageJson(m);
  };
  return HbsCall<tessel3::KernelLogConfRequest, tessel3::KernelLogConfResponse>(
      "MineKernelLogKeywords", std::move(req), tessel3::kKernelLogConfMethod,
      [](const std::string& addr, const std::string& err) {
        log::ERRORF("[grpc][MineKernelLogKeywords] get response from hbs %s failed: %s", addr, err);
      },
      describe, static_cast<int>(log::Level::kInfo));
}

}  // namespace agent::rpc
