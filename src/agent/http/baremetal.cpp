// SPDX-License-Identifier: Apache-2.0
// The relay for guest hosts on the private network of a bare-metal host.
#include "absl/strings/str_cat.h"
#include "agent/config/config.h"
#include "agent/grpc/relay.h"
#include "agent/grpc/upstream.h"
#include "agent/http/push.h"
#include "agent/http/routes.h"
#include "common/json.h"
#include "framework/log/log.h"

namespace agent::http {
namespace {

namespace log = framework::log;

rpc::ResultMap Ret(int64_t code, const std::string& message) {
  rpc::ResultMap m;
  SetRet(&m, code, message);
  return m;
}

// A record for a log line, its members in order: "&{cpu.idle 10.0.0.1 a=b 1.5 0 gauge 60}".
std::string RecordText(const tessel3::TransferRequest::MetricValue& m) {
  return absl::StrCat("&{", m.metric(), " ", m.endpoint(), " ", m.tags(), " ",
                      GoFloatText(m.value()), " ", m.timestamp(), " ", m.metrictype(), " ",
                      m.frequency(), "}");
}

void Upload4MiniHost(Services& s, const Request& req, Response& res) {
  if (!req.body_status.ok()) {
    log::ERRORF("[http][Upload4MiniHost] get raw data error: %s", req.body_status.message());
    res.Ret(400, Ret(kRetErrorData, "Error data"));
    return;
  }
  absl::StatusOr<tessel3::TransferRequest> batch = DecodeTransferRequest(req.body);
  if (!batch.ok()) {
    log::ERRORF("[http][Upload4MiniHost] Invalid data Format: %s", batch.status().message());
    res.Ret(400, Ret(kRetInvalidFormat, "Invalid data Format"));
    return;
  }
  rpc::ResultMap reply;
  reply["Total"] = static_cast<int64_t>(batch->metricvalues_size());
  reply["SessionId"] = batch->sessionid();
  batch->set_ip(config::Config()->Ip + "-minihost");
  for (const auto& m : batch->metricvalues()) {
    RecordCheck check = CheckRecord(m, /*full=*/false);
    if (check.code == kRetOk) continue;
    SetRet(&reply, check.code, check.message);
    if (check.code == kRetTimestampInvalid) s.counters.ThirdPartFailedNum.fetch_add(1);
    log::ERRORF("[http][Upload4MiniHost]%s, check data failed, %s, data: %s", batch->sessionid(),
                "<nil>", RecordText(m));
    res.Ret(400, reply);
    return;
  }
  auto [st, result] = s.upstream.ThirdPartUpload(*batch, 0);
  if (!st.ok()) {
    s.counters.ThirdPartFailedNum.fetch_add(1);
    log::ERRORF("[Upload4MiniHost]%s, %s ThirdPartUpload failed, err: %s", batch->sessionid(),
                batch->ip(), st.message());
    res.Ret(400, result);
    return;
  }
  SetRet(&reply, kRetOk, "ok");
  res.Ret(200, reply);
}

// Only the count is taken from the guest's body. The suffixed IP is just text carried by the call;
// the server is still chosen by the agent's configured IP.
void Heartbeat4MiniHost(Services& s, const Request& req, Response& res) {
  if (!req.body_status.ok()) {
    log::ERRORF("[http][Heartbeat4MiniHost] get raw data error: %s", req.body_status.message());
    res.Ret(400, Ret(kRetErrorData, "Error data"));
    return;
  }
  absl::StatusOr<tessel3::HeartbeatAliveRequest> hb = DecodeHeartbeatAliveRequest(req.body);
  if (!hb.ok()) {
    log::ERRORF("[http][Heartbeat4MiniHost] Invalid data Format: %s", hb.status().message());
    res.Ret(400, Ret(kRetInvalidFormat, "Invalid data Format"));
    return;
  }
  auto answer = s.upstream.MineHeartbeatAlive(hb->count(), config::Config()->Ip + "-mini");
  if (!answer.ok()) {
    log::ERRORF("[http][Heartbeat4MiniHost] Send heartbeat info failed, err: %s",
                answer.status().message());
    res.Ret(400, Ret(kRetUpstreamFailed, "Invalid data Format"));
    return;
  }
  res.Ret(200, Ret(kRetOk, "ok"));
}

// The body has to decode, but its contents don't affect the answer, which is built from the watch
// lists the upstream service returns for this host.
void ProcessCollectTask4MiniHost(Services& s, const Request& req, Response& res) {
  if (!req.body_status.ok()) {
    log::ERRORF("[http][ProcessCollectTask4MiniHost] get raw data error: %s",
                req.body_status.message());
    res.Ret(400, Ret(kRetErrorData, "Error data"));
    return;
  }
  absl::StatusOr<tessel3::AgentHeartbeatRequest> hb = DecodeAgentHeartbeatRequest(req.body);
  if (!hb.ok()) {
    log::ERRORF("[http][ProcessCollectTask4MiniHost] Invalid data Format: %s",
                hb.status().message());
    res.Ret(400, Ret(kRetInvalidFormat, "Invalid data Format"));
    return;
  }
  auto items = s.upstream.MinePlugins(config::Config()->Ip + "-mini");
  if (!items.ok()) {
    log::ERRORF("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: %s",
                items.status().message());
    res.Ret(400, Ret(kRetUpstreamFailed, "Invalid data Format"));
    return;
  }
  common::json::Writer w;
  w.BeginObject().Key("Message").String("ok");
  w.Key("Port");
  // An empty list is written as null, not as []: ports 80 and 443 give [80,443], no ports give
  // null. The process list follows the same rule.
  if (items->monitorports_size() == 0) {
    w.Null();
  } else {
    w.BeginArray();
    for (uint32_t p : items->monitorports()) w.Uint(p);
    w.EndArray();
  }
  w.Key("Process");
  if (items->monitorprocesses_size() == 0) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : items->monitorprocesses()) {
      w.BeginObject();
      // Empty names and zero types are left out, so an entry with neither appears as {}.
      if (!p.processname().empty()) w.Key("ProcessName").String(p.processname());
      if (p.processtype() != 0) w.Key("ProcessType").Int(p.processtype());
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("RetCode").Int(kRetOk).EndObject();
  res.Json(200, w.Take());
}

// The body must have been read without error but isn't decoded, because the rules are requested
// under the fixed name "minihost" and not for a particular guest.
void KLogConfMiniHost(Services& s, const Request& req, Response& res) {
  if (!req.body_status.ok()) {
    log::ERRORF("[http][KLogConfMiniHost] get raw data error: %s", req.body_status.message());
    res.Ret(400, Ret(kRetErrorData, "Error data"));
    return;
  }
  auto conf = s.upstream.MineKernelLogKeywords("minihost");
  if (!conf.ok()) {
    log::ERRORF("[http][KLogConfMiniHost] get raw data error: %s", conf.status().message());
    res.Ret(400, Ret(kRetErrorData, "Error data"));
    return;
  }
  common::json::Writer w;
  w.BeginObject().Key("DataSet").BeginObject();
  // Here an empty list drops the key altogether, unlike the null in the process reply. With no
  // rules and no session id, DataSet is {}.
  if (conf->klogconfs_size() > 0) {
    w.Key("KlogConfs").BeginArray();
    for (const auto& k : conf->klogconfs()) {
      w.BeginObject();
      if (k.id() != 0) w.Key("Id").Int(k.id());
      if (!k.name().empty()) w.Key("Name").String(k.name());
      if (!k.content().empty()) w.Key("Content").String(k.content());
      if (k.modifytime() != 0) w.Key("ModifyTime").Int(k.modifytime());
      if (!k.shortname().empty()) w.Key("ShortName").String(k.shortname());
      w.EndObject();
    }
    w.EndArray();
  }
  if (!conf->sessionid().empty()) w.Key("SessionId").String(conf->sessionid());
  w.EndObject();
  w.Key("Message").String("ok").Key("RetCode").Int(kRetOk).EndObject();
  res.Json(200, w.Take());
}

}  // namespace

void router4BareMetal(Router& r, Services& s) {
  r.Handle("GET", "/host", [](const Request&, Response& res) {
    std::string out;
    // The reply is a bare JSON string, quotes included, not an object. The configuration is read
    // on each request, not once at registration.
    common::json::AppendString(&out, config::Config()->Ip);
    res.Json(200, out);
  });
  // Adapts a handler that needs the services to the router's two-argument form. The stored closure
  // refers to `s` itself, so `s` must live as long as the router can dispatch requests.
  auto with = [&s](void (*handler)(Services&, const Request&, Response&)) {
    return [&s, handler](const Request& req, Response& res) { handler(s, req, res); };
  };
  r.Handle("POST", "/upload", with(Upload4MiniHost));
  r.Handle("POST", "/heartbeat", with(Heartbeat4MiniHost));
  r.Handle("POST", "/process", with(ProcessCollectTask4MiniHost));
  r.Handle("POST", "/klog", with(KLogConfMiniHost));
}

}  // namespace agent::http
