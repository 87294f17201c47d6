// SPDX-License-Identifier: Apache-2.0
#include "agent/http/routes.h"

#include <algorithm>
#include <map>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "agent/commit_id.h"
#include "agent/config/config.h"
#include "agent/define/define.h"
#include "agent/http/push.h"
#include "agent/http/stats.h"
#include "agent/version.h"
#include "common/json.h"
#include "framework/log/log.h"
#include "framework/metrics/exposition.h"

namespace agent::http {
namespace {

namespace log = framework::log;

std::string JsonString(const std::string& s) {
  std::string out;
  common::json::AppendString(&out, s);
  return out;
}

void WriteDiskStats(common::json::Writer& w,
                    const std::shared_ptr<const toolkits::sys::DiskStats>& d) {
  if (!d) {
    w.Null();
    return;
  }
  w.BeginObject()
      .Key("Major")
      .Int(d->Major)
      .Key("Minor")
      .Int(d->Minor)
      .Key("Device")
      .String(d->Device)
      .Key("ReadRequests")
      .Uint(d->ReadRequests)
      .Key("ReadMerged")
      .Uint(d->ReadMerged)
      .Key("ReadSectors")
      .Uint(d->ReadSectors)
      .Key("MsecRead")
      .Uint(d->MsecRead)
      .Key("WriteRequests")
      .Uint(d->WriteRequests)
      .Key("WriteMerged")
      .Uint(d->WriteMerged)
      .Key("WriteSectors")
      .Uint(d->WriteSectors)
      .Key("MsecWrite")
      .Uint(d->MsecWrite)
      .Key("IosInProgress")
      .Uint(d->IosInProgress)
      .Key("MsecTotal")
      .Uint(d->MsecTotal)
      .Key("MsecWeightedTotal")
      .Uint(d->MsecWeightedTotal)
      .Key("TS")
      .String(Rfc3339(d->TS, /*fraction=*/true))
      .EndObject();
}

void WriteProcStat(common::json::Writer& w, const std::optional<funcs::ProcStat>& p) {
  if (!p) {
    w.Null();
    return;
  }
  w.BeginObject().Key("Cpus").BeginObject();
  for (const auto& [name, u] : p->Cpus) {
    w.Key(name);
    if (!u) {
      w.Null();
      continue;
    }
    w.BeginObject()
        .Key("User")
        .Uint(u->User)
        .Key("Nice")
        .Uint(u->Nice)
        .Key("System")
        .Uint(u->System)
        .Key("Idle")
        .Uint(u->Idle)
        .Key("Iowait")
        .Uint(u->Iowait)
        .Key("Irq")
        .Uint(u->Irq)
        .Key("SoftIrq")
        .Uint(u->SoftIrq)
        .Key("Steal")
        .Uint(u->Steal)
        .Key("Guest")
        .Uint(u->Guest)
        .Key("Total")
        .Uint(u->Total)
        .EndObject();
  }
  w.EndObject()
      .Key("Ctxt")
      .Uint(p->Ctxt)
      .Key("Processes")
      .Uint(p->Processes)
      .Key("ProcsRunning")
      .Uint(p->ProcsRunning)
      .Key("ProcsBlocked")
      .Uint(p->ProcsBlocked)
      .EndObject();
}

void Cache(Services& s, const Request& req, Response& res) {
  const std::string type = req.Param("type");
  common::json::Writer w;
  if (type == "disk") {
    std::map<std::string, funcs::DiskPair> disks = s.collectors.disks.Samples();
    w.BeginObject();
    for (const auto& [device, pair] : disks) {
      w.Key(device).BeginArray();
      WriteDiskStats(w, pair.first);
      WriteDiskStats(w, pair.second);
      w.EndArray();
    }
    w.EndObject();
  } else if (type == "proc") {
    std::array<std::optional<funcs::ProcStat>, 2> procs = s.collectors.cpu.Samples();
    w.BeginArray();
    WriteProcStat(w, procs[0]);
    WriteProcStat(w, procs[1]);
    w.EndArray();
  } else {
    w.String("No this Map");
  }
  res.Json(200, w.Take());
}

}  // namespace

std::string ApiIndexJson() {
  // Built per request; a std::map keeps the paths ascending.
  const std::map<std::string, std::string> routes = {
      {"/api/config", "查看配置文件"},
      {"/api/collect", "查看所有的监控项"},
      {"/api/metrics", "获取监控数据"},
      {"/api/update", "上传监控数据"},
      {"/api/upload", "上传监控数据(新)"},
      {"/api/stats", "查看统计信息"},
      {"/api/version", "查看版本信息"},
      {"/api/reload", "重新加载配置"},
      {"/api/cache", "缓存查询"},
      {"/debug/pprof", "pprof性能检测"},
      {"/debug/transfer", "用于配置动态修改调试"},
      {"/debug/zk", "用于配置动态修改zk地址"},
  };
  common::json::Writer w;
  w.BeginObject();
  for (const auto& [path, text] : routes) w.Key(path).String(text);
  w.EndObject();
  return w.Take();
}

std::string VersionJson() {
  common::json::Writer w;
  w.BeginObject()
      .Key("commitNo")
      .String(kCommitId)
      .Key("status")
      .String("running")
      .Key("version")
      .String(kVersion)
      .EndObject();
  return w.Take();
}

namespace {

// A ZooKeeper node path: "/" then names without control characters or blanks, none empty, "."
// or "..".
bool IsZkPath(std::string_view s) {
  if (s.empty() || s.size() > 1024 || s[0] != '/') return false;
  if (s == "/") return true;
  if (s.back() == '/') return false;
  for (absl::string_view name :
       absl::StrSplit(absl::string_view(s.data() + 1, s.size() - 1), '/')) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name) {
      if (c <= 0x20 || c == 0x7f) return false;
    }
  }
  return true;
}

// What the ZooKeeper client connects to: "host:port[,host:port...][/path]", a host a name, an
// IPv4 address or a bracketed IPv6 one, a port from 1 to 65535.
bool IsZkServerList(std::string_view s) {
  if (s.empty() || s.size() > 4096) return false;
  const size_t slash = s.find('/');
  if (slash != std::string_view::npos && !IsZkPath(s.substr(slash))) return false;
  for (absl::string_view server :
       absl::StrSplit(absl::string_view(s.data(), std::min(slash, s.size())), ',')) {
    const size_t colon = server.rfind(':');
    if (colon == absl::string_view::npos || colon == 0) return false;
    absl::string_view host = server.substr(0, colon);
    const absl::string_view port_text = server.substr(colon + 1);
    bool ok_host = true;
    if (host.front() == '[') {
      ok_host = host.size() >= 3 && host.back() == ']';
      for (char c : host.substr(1, host.size() >= 2 ? host.size() - 2 : 0)) {
        ok_host = ok_host &&
                  (absl::ascii_isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.');
      }
    } else {
      for (char c : host) {
        ok_host = ok_host && (absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '.' ||
                              c == '-' || c == '_');
      }
    }
    int port = 0;
    if (!ok_host || port_text.empty() || !absl::ascii_isdigit(port_text.front()) ||
        !absl::SimpleAtoi(port_text, &port) || port < 1 || port > 65535) {
      return false;
    }
  }
  return true;
}

// A debug route's setting, or a refusal with 400 and the RetCode/Message object that leaves the
// setting as it was.
bool TakeAddr(const Request& req, Response& res, bool (*valid)(std::string_view), const char* what,
              std::string* addr) {
  *addr = req.Param("addr");
  if (valid(*addr)) return true;
  rpc::ResultMap reply;
  SetRet(&reply, kRetInvalidFormat, absl::StrCat("addr is not ", what));
  res.Ret(400, reply);
  return false;
}

}  // namespace

absl::StatusOr<std::string> Reload() {
  std::shared_ptr<const config::GlobalConfig> before = config::Config();
  const std::string path = config::ConfigFile();
  // Everything the new file needs is set up before it is published: a reload is applied whole or
  // not at all.
  absl::Status st = config::TryLoadConfig(path, [&](config::GlobalConfig& next) {
    // An address resolved at start-up stays when the file still leaves it empty.
    if (next.Ip.empty()) next.Ip = before->Ip;
    const config::LogConfig& lc = next.log();
    absl::Status opened = log::OpenLogger(
        log::Options{lc.Logdir, lc.Logprefix, lc.Logsuffix, lc.Logsize, lc.Loglevel});
    if (!opened.ok()) {
      return absl::InternalError("Init Logger fail: " + std::string(opened.message()));
    }
    return absl::OkStatus();
  });
  if (!st.ok()) {
    AGENT_STDERR(st.message());
    // The log line has its level tag already.
    log::ERROR(absl::StripPrefix(st.message(), "[ERROR]"));
    return st;
  }
  AGENT_STDERR("[INFO][config][LoadConfig] read config file:", path, "success");
  std::shared_ptr<const config::GlobalConfig> now = config::Config();
  log::INFO("[http][router] reload config,set the loglevel to", now->log().Loglevel);
  config::WarnUnknownKeys(*now);
  const std::vector<std::string> later = config::StartOnlyChanges(*before, *now);
  if (later.empty()) return std::string("ok");
  std::string outcome =
      absl::StrCat("reload applied; takes effect after a restart: ", absl::StrJoin(later, ", "));
  log::WARN("[http][router]", outcome);
  return outcome;
}

void router(Router& r, Services& s) {
  r.Handle("GET", "/api", [](const Request&, Response& res) { res.Json(200, ApiIndexJson()); });
  r.Handle("GET", "/api/config",
           [](const Request&, Response& res) { res.Json(200, config::ToJson(*config::Config())); });
  r.Handle("GET", "/api/collect",
           [](const Request&, Response& res) { res.Json(200, define::MetricOverviewJson()); });
  r.Handle("GET", "/api/version",
           [](const Request&, Response& res) { res.Json(200, VersionJson()); });
  r.Handle("GET", "/api/stats", [&s](const Request&, Response& res) {
    s.stats.setStatsuntime();
    res.Json(200, s.stats.StatsJson());
  });
  r.Handle(
      "GET", "/api/reload",
      [](const Request&, Response& res) {
        absl::StatusOr<std::string> outcome = Reload();
        if (outcome.ok()) {
          res.Text(200, *outcome);
        } else {
          res.Text(500, std::string(outcome.status().message()));
        }
      },
      Access::kLocalChange);
  r.Handle("GET", "/api/metrics", [&s](const Request&, Response& res) {
    res.status = 200;
    res.content_type = "text/plain; version=0.0.4; charset=utf-8";
    res.body = framework::metrics::PrometheusText(s.metrics);
  });
  r.Handle("GET", "/api/cache", [&s](const Request& req, Response& res) { Cache(s, req, res); });
  r.Handle(
      "GET", "/debug/transfer",
      [](const Request& req, Response& res) {
        std::string addr;
        if (!TakeAddr(req, res, IsZkPath, "a ZooKeeper node path (/a/b)", &addr)) return;
        config::Edit([&](config::GlobalConfig& c) {
          if (!c.Transfer) c.Transfer.emplace();
          c.Transfer->Ns = addr;
        });
        res.Json(200, JsonString(addr));
      },
      Access::kLocalChange);
  r.Handle(
      "GET", "/debug/zk",
      [](const Request& req, Response& res) {
        std::string addr;
        if (!TakeAddr(req, res, IsZkServerList,
                      "a ZooKeeper server list (host:port[,host:port...][/path])", &addr)) {
          return;
        }
        config::Edit([&](config::GlobalConfig& c) { c.Zk = addr; });
        res.Json(200, JsonString(addr));
      },
      Access::kLocalChange);
  r.Handle(
      "POST", "/api/update", [&s](const Request& req, Response& res) { Update(s, req, res); },
      Access::kLocalChange);
  r.Handle("POST", "/api/upload", [&s](const Request& req, Response& res) { Upload(s, req, res); });
}

}  // namespace agent::http
