#include "agent/funcs/load.h"

#include <charconv>

#include "absl/strings/str_cat.h"
#include "common/file.h"
#include "common/strings.h"
#include "framework/log/log.h"
#include "framework/metrics/gauge.h"

namespace agent::funcs {
namespace {

framework::metrics::GaugeVec& LoadGauge(int i) {
  static auto* gauges = new framework::metrics::GaugeVec* [3] {
    new framework::metrics::GaugeVec("sys", "host", "loadavg1min", "node load avg 1 min", {}),
        new framework::metrics::GaugeVec("sys", "host", "loadavg5min", "node load avg 5 min", {}),
        new framework::metrics::GaugeVec("sys", "host", "loadavg15min", "node load avg 15 min", {})
  };
  return *gauges[i];
}

}  // namespace

absl::StatusOr<Loadavg> ParseLoadavg(std::string_view text) {
  double values[3];
  size_t pos = 0;
  for (double& value : values) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n')) ++pos;
    size_t end = pos;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n') ++end;
    std::string_view field = text.substr(pos, end - pos);
    auto r = std::from_chars(field.data(), field.data() + field.size(), value);
    if (field.empty() || r.ec != std::errc() || r.ptr != field.data() + field.size()) {
      return absl::InvalidArgumentError(
          absl::StrCat("strconv.ParseFloat: parsing \"", common::AV(field), "\": invalid syntax"));
    }
    pos = end;
  }
  return Loadavg{values[0], values[1], values[2]};
}

absl::StatusOr<Loadavg> LoadAvg(const std::string& proc_root) {
  absl::StatusOr<std::string> text = common::file::ToString(proc_root + "/loadavg", 4096);
  if (!text.ok()) return text.status();
  return ParseLoadavg(*text);
}

std::optional<std::vector<MetricValue>> LoadAvgMetrics(const std::string& proc_root) {
  absl::StatusOr<Loadavg> load = LoadAvg(proc_root);
  if (!load.ok()) {
    framework::log::ERROR("[funcs][LoadAvgMetrics] get loadavg failed:", load.status());
    return std::nullopt;
  }
  LoadGauge(0).Set({}, load->Avg1min);
  LoadGauge(1).Set({}, load->Avg5min);
  LoadGauge(2).Set({}, load->Avg15min);
  return std::vector<MetricValue>{NewMetricValue("sys.host.loadavg1min", load->Avg1min, "gauge"),
                                  NewMetricValue("sys.host.loadavg5min", load->Avg5min, "gauge"),
                                  NewMetricValue("sys.host.loadavg15min", load->Avg15min, "gauge")};
}

}  // namespace agent::funcs
