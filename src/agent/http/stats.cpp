// SPDX-License-Identifier: Apache-2.0
#include "agent/http/stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <shared_mutex>

#include "absl/strings/str_cat.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/upstream.h"
#include "common/clock.h"
#include "common/json.h"
#include "framework/metrics/process.h"

namespace agent::http {
namespace {

std::string IntJson(int64_t v) { return std::to_string(v); }

std::string DoubleJson(double v) {
  std::string out;
  common::json::AppendDouble(&out, v);
  return out;
}

std::string ConnNumsJson(const std::map<std::string, int>& m) {
  common::json::Writer w;
  w.BeginObject();
  for (const auto& [addr, n] : m) w.Key(addr).Int(n);
  w.EndObject();
  return w.Take();
}

std::string ConnTimesJson(const std::map<std::string, std::vector<std::string>>& m) {
  common::json::Writer w;
  w.BeginObject();
  for (const auto& [addr, times] : m) {
    w.Key(addr).BeginArray();
    for (const std::string& t : times) w.String(t);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

std::string StringJson(const std::string& s) {
  std::string out;
  common::json::AppendString(&out, s);
  return out;
}

}  // namespace

std::string Rfc3339(absl::Time t, bool fraction) {
  std::string s = absl::FormatTime(fraction ? "%Y-%m-%dT%H:%M:%E*S%Ez" : "%Y-%m-%dT%H:%M:%S%Ez", t,
                                   absl::LocalTimeZone());
  if (s.size() > 6 && s.compare(s.size() - 6, 6, "+00:00") == 0) s.replace(s.size() - 6, 6, "Z");
  return s;
}

std::string StatKey(const std::string& name) {
  return absl::StrCat("tessel3.", name, "{module=agent,type=gauge,interface=Update,protocol=grpc}");
}

absl::StatusOr<int64_t> GetMemUsage() {
  absl::StatusOr<framework::metrics::ProcessFigures> p = framework::metrics::ReadProcessFigures();
  if (!p.ok()) return p.status();
  return static_cast<int64_t>(p->resident_bytes) >> 20;
}

absl::StatusOr<double> GetCPUPercent() {
  absl::StatusOr<framework::metrics::ProcessFigures> p = framework::metrics::ReadProcessFigures();
  if (!p.ok()) return p.status();
  const double alive = absl::ToDoubleSeconds(common::SystemClock().Now() - absl::UnixEpoch()) -
                       p->start_time_seconds;
  if (alive <= 0) return 0.0;
  // Two decimals, read back as a number.
  char buf[64];
  snprintf(buf, sizeof(buf), "%.2f", p->cpu_seconds / alive * 100);
  return std::strtod(buf, nullptr);
}

absl::StatusOr<absl::Time> GetCreateTime() {
  absl::StatusOr<framework::metrics::ProcessFigures> p = framework::metrics::ReadProcessFigures();
  if (!p.ok()) return p.status();
  return absl::FromUnixMillis(static_cast<int64_t>(std::llround(p->start_time_seconds * 1000)));
}

void StatsTable::setStatsuntime() {
  std::unique_lock<std::shared_mutex> lock(statsLocker);
  stats = Table();
  auto& tc = stats["transferconninfo"];
  tc[StatKey("create.grpc.transfer.connections")] =
      IntJson(counters_.TransferCreateGrpcConnections.load());
  tc[StatKey("current.grpc.transfer.connections.num")] =
      ConnNumsJson(upstream_.transfer_pool().GetConnNums());
  tc[StatKey("current.grpc.transfer.connections.time")] =
      ConnTimesJson(upstream_.transfer_pool().GetConnInfo());
  auto& hc = stats["hbsconninfo"];
  hc[StatKey("create.grpc.hbs.connections")] = IntJson(counters_.HbsCreateGrpcConnections.load());
  hc[StatKey("current.grpc.hbs.connections.num")] =
      ConnNumsJson(upstream_.hbs_pool().GetConnNums());
  hc[StatKey("current.grpc.hbs.connections.time")] =
      ConnTimesJson(upstream_.hbs_pool().GetConnInfo());
  auto& bi = stats["buildin"];
  bi[StatKey("collect.build.in.data")] = IntJson(counters_.BuiltInProcesNum.load());
  bi[StatKey("collect.build.current.latency")] = IntJson(counters_.BuiltInCurrentLatency.load());
  bi[StatKey("collect.build.max.latency")] = IntJson(counters_.BuiltInMaxLatency.load());
  // Nothing in this agent runs plugins: their tables stay empty.
  auto& pl = stats["plugin"];
  pl[StatKey("collect.plugin.current.latency")] = "{}";
  pl[StatKey("collect.plugin.max.latency")] = "{}";
  pl[StatKey("collect.plugin.failed.num")] = "{}";
  auto& data = stats["data"];
  data[StatKey("collect.total.data")] =
      IntJson(counters_.BuiltInProcesNum.load() + counters_.PluginProcesNum.load());
  data[StatKey("collect.success.data")] = IntJson(counters_.TransferSuccessNum.load());
  {
    const int64_t built_in = counters_.BuiltInProcesNum.load();
    const int64_t plugin = counters_.PluginProcesNum.load();
    const int64_t success = counters_.TransferSuccessNum.load();
    data[StatKey("collect.failed.data")] =
        DoubleJson(std::fabs(static_cast<double>(built_in + plugin - success)));
  }
  data[StatKey("collect.plugin.data")] = IntJson(counters_.PluginProcesNum.load());
  data[StatKey("retry.request")] = IntJson(counters_.TransferRetryNum.load());
  data[StatKey("gray.retry.request")] = IntJson(counters_.TransferGrayRetryNum.load());
  data[StatKey("fill.point.unmarshall.failed.nums")] = IntJson(counters_.UnmarshalFailedNum.load());
  auto& tp = stats["thirdpart"];
  tp[StatKey("thirdpart.success.data")] = IntJson(counters_.ThirdPartSuccessNum.load());
  tp[StatKey("thirdpart.failed.req")] = IntJson(counters_.ThirdPartFailedNum.load());
  tp[StatKey("thirdpart.invalid.points")] = IntJson(counters_.ThirdPartInvalidPoints.load());
  tp[StatKey("thirdpart.transfer.current.latency")] =
      IntJson(counters_.ThirdPartCurrentLatency.load());
  tp[StatKey("thirdpart.transfer.max.latency")] = IntJson(counters_.ThirdPartMaxLatency.load());
  tp[StatKey("thirdpart.gray.success.data")] = IntJson(counters_.ThirdPartGraySuccessNum.load());
  tp[StatKey("thirdpart.gray.transfer.current.latency")] =
      IntJson(counters_.ThirdPartGrayCurrentLatency.load());
  tp[StatKey("thirdpart.gray.transfer.max.latency")] =
      IntJson(counters_.ThirdPartGrayMaxLatency.load());
  tp[StatKey("thirdpart.gray.failed.req")] = IntJson(counters_.ThirdPartGrayFailedNum.load());
  tp[StatKey("thirdpart.gray.invalid.points")] =
      IntJson(counters_.ThirdPartGrayInvalidPoints.load());
  auto& tr = stats["transfer"];
  tr[StatKey("collect.transfer.current.latency")] =
      IntJson(counters_.TransferCurrentLatency.load());
  tr[StatKey("collect.transfer.max.latency")] = IntJson(counters_.TransferMaxLatency.load());
  auto& proc = stats["proc"];
  proc[StatKey("collect.LastUploadTime")] = IntJson(counters_.LastUploadTime.load());
  if (absl::StatusOr<int64_t> mem = GetMemUsage(); mem.ok()) {
    proc[StatKey("collect.memUsage(m)")] = IntJson(*mem);
  }
  if (absl::StatusOr<double> cpu = GetCPUPercent(); cpu.ok()) {
    proc[StatKey("collect.cpuPercent")] = DoubleJson(*cpu);
  }
  absl::StatusOr<framework::metrics::ProcessFigures> figures =
      framework::metrics::ReadProcessFigures();
  proc[StatKey("collect.tasks")] = IntJson(figures.ok() ? figures->threads : 0);
  if (absl::StatusOr<absl::Time> start = GetCreateTime(); start.ok()) {
    proc[StatKey("collect.startTime")] =
        StringJson(Rfc3339(absl::FromUnixSeconds(absl::ToUnixSeconds(*start)), false));
  }
  // Delivery health: what waits, what went out and what did not.
  const int64_t now = absl::ToUnixSeconds(common::SystemClock().Now());
  auto& de = stats["delivery"];
  de[StatKey("send.queue.length")] = IntJson(counters_.QueueLength.load());
  for (const auto& [d, prefix] : {std::pair{stats::kMain, ""}, std::pair{stats::kGray, "gray."}}) {
    const std::string p = prefix;
    de[StatKey(p + "spool.files")] = IntJson(counters_.SpoolFiles[d].load());
    de[StatKey(p + "spool.bytes")] = IntJson(counters_.SpoolBytes[d].load());
    de[StatKey(p + "spool.oldest.age.seconds")] = IntJson(SpoolOldestAge(counters_, d, now));
    de[StatKey(p + "sends.ok")] = IntJson(counters_.SendsOk[d].load());
    de[StatKey(p + "sends.failed")] = IntJson(counters_.SendsFailed[d].load());
    de[StatKey(p + "last.send.ok.time")] = IntJson(counters_.LastSendOk[d].load());
  }
  auto& co = stats["collectors"];
  for (const auto& [name, run] : counters_.Collectors.Snapshot()) {
    const std::string shortname = CollectorName(name);
    co[StatKey(shortname + ".duration.seconds")] = DoubleJson(absl::ToDoubleSeconds(run.took));
    co[StatKey(shortname + ".success")] = IntJson(run.ok ? 1 : 0);
  }
}

int64_t SpoolOldestAge(const stats::Counters& counters, int destination, int64_t now) {
  const int64_t oldest = counters.SpoolOldest[destination].load();
  if (oldest == 0) return 0;
  return std::max<int64_t>(0, now - oldest);
}

std::string CollectorName(const std::string& qualified) {
  const size_t dot = qualified.rfind('.');
  return dot == std::string::npos ? qualified : qualified.substr(dot + 1);
}

void AddDeliveryMetrics(framework::metrics::Registry& r, const stats::Counters& c) {
  using framework::metrics::GaugeVec;
  GaugeVec* queue =
      &r.Add("agent", "", "send_queue_records", "records waiting in the send queue (records)", {});
  GaugeVec* files = &r.Add("agent", "spool", "files", "spool files waiting to be resent (files)",
                           {"destination"});
  GaugeVec* bytes = &r.Add("agent", "spool", "bytes",
                           "size of the spool files waiting to be resent (bytes)", {"destination"});
  GaugeVec* age = &r.Add("agent", "spool", "oldest_age_seconds",
                         "age of the oldest spool file by its name (seconds)", {"destination"});
  GaugeVec* sends = &r.Add("agent", "", "sends_total",
                           "batches sent to the Transfer servers, by outcome (batches)",
                           {"destination", "outcome"});
  sends->set_type("counter");
  GaugeVec* last_ok =
      &r.Add("agent", "", "last_send_success_timestamp_seconds",
             "Unix time of the latest batch a Transfer server accepted (seconds)", {"destination"});
  GaugeVec* took = &r.Add("agent", "collector", "duration_seconds",
                          "duration of the collector's latest run (seconds)", {"collector"});
  GaugeVec* ok =
      &r.Add("agent", "collector", "success",
             "whether the collector's latest run returned a result (1 or 0)", {"collector"});
  r.AddRefresh([&c, queue, files, bytes, age, sends, last_ok, took, ok] {
    const int64_t now = absl::ToUnixSeconds(common::SystemClock().Now());
    queue->Set({}, static_cast<double>(c.QueueLength.load()));
    for (const auto& [d, name] :
         {std::pair{stats::kMain, "main"}, std::pair{stats::kGray, "gray"}}) {
      files->Set({name}, static_cast<double>(c.SpoolFiles[d].load()));
      bytes->Set({name}, static_cast<double>(c.SpoolBytes[d].load()));
      if (c.SpoolOldest[d].load() != 0) {
        age->Set({name}, static_cast<double>(SpoolOldestAge(c, d, now)));
      } else {
        age->Delete({name});  // no file: no age
      }
      sends->Set({name, "ok"}, static_cast<double>(c.SendsOk[d].load()));
      sends->Set({name, "failed"}, static_cast<double>(c.SendsFailed[d].load()));
      if (const int64_t at = c.LastSendOk[d].load(); at != 0) {
        last_ok->Set({name}, static_cast<double>(at));
      }
    }
    for (const auto& [name, run] : c.Collectors.Snapshot()) {
      const std::string shortname = CollectorName(name);
      took->Set({shortname}, absl::ToDoubleSeconds(run.took));
      ok->Set({shortname}, run.ok ? 1 : 0);
    }
  });
}

std::string StatsTable::StatsJson() const {
  Table copy;
  {
    std::shared_lock<std::shared_mutex> lock(statsLocker);
    copy = stats;
  }
  common::json::Writer w;
  w.BeginObject();
  for (const auto& [group, values] : copy) {
    w.Key(group).BeginObject();
    for (const auto& [key, json] : values) w.Key(key).Raw(json);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace agent::http
