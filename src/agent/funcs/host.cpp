// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/host.h"

#include "absl/strings/str_cat.h"
#include "agent/define/define.h"
#include "agent/plugins/runner.h"
#include "agent/toolkits/sys/proc.h"
#include "framework/log/log.h"

namespace agent::funcs {

namespace log = framework::log;

std::optional<std::vector<MetricValue>> ProcessPercent(const std::string& proc_root) {
  absl::StatusOr<toolkits::sys::Process> p = toolkits::sys::ProcessPercentThread(proc_root);
  if (!p.ok()) {
    log::ERROR("[funcs][ProcessPercent] get process percent failed:", p.status());
    return std::nullopt;
  }
  return std::vector<MetricValue>{
      NewMetricValue(define::ProcCountUsedPercent.Name, p->UsedPercent, "gauge"),
      NewMetricValue(define::ProcTotalCount.Name, p->Count, "gauge")};
}

std::optional<std::vector<MetricValue>> SocketStatSummaryMetrics() {
  absl::StatusOr<std::map<std::string, double>> states = toolkits::sys::SocketStatSummary();
  if (!states.ok()) {
    log::ERROR("[funcs][SocketStatSummaryMetrics] get ss info failed:", states.status());
    return std::nullopt;
  }
  return std::vector<MetricValue>{
      NewMetricValue(define::TcpEstablishCount.Name, (*states)["ESTAB"], "gauge"),
      NewMetricValue(define::TcpTimeWaitCount.Name, (*states)["TIME-WAIT"], "gauge"),
      NewMetricValue(define::TcpCloseWaitCount.Name, (*states)["CLOSE-WAIT"], "gauge")};
}

size_t CountPortLines(std::string_view ss_output, uint32_t port) {
  const std::string suffix = absl::StrCat(":", port);
  size_t n = 0;
  while (!ss_output.empty()) {
    const size_t eol = ss_output.find('\n');
    std::string_view line = ss_output.substr(0, eol);
    ss_output.remove_prefix(eol == std::string_view::npos ? ss_output.size() : eol + 1);
    // awk's fields: runs of blanks and tabs; $(NF-1) of a one-field line is the line's field.
    std::string_view last, before_last;
    size_t fields = 0;
    for (size_t i = 0; i < line.size();) {
      if (line[i] == ' ' || line[i] == '\t') {
        ++i;
        continue;
      }
      const size_t end = line.find_first_of(" \t", i);
      before_last = last;
      last = line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
      ++fields;
      i = end == std::string_view::npos ? line.size() : end;
    }
    if (fields == 0) continue;
    const std::string_view local = fields >= 2 ? before_last : last;
    if (local.size() >= suffix.size() && local.substr(local.size() - suffix.size()) == suffix) {
      ++n;
    }
  }
  return n;
}

std::optional<std::vector<MetricValue>> PortMetrics(const std::vector<uint32_t>& ports) {
  std::vector<MetricValue> out;
  if (ports.empty()) return out;
  // One listing serves every port of the round. Like the count at the end of a pipeline, a
  // listing that fails counts nothing, so its ports read as down.
  plugins::ShellResult run =
      plugins::RunShell("ss -tlnua 2>/dev/null || true", absl::Seconds(5), "[sys][PortMetrics]");
  if (run.timed_out) return out;  // no answer is no reading: no port is reported down
  if (!run.error.ok()) return out;
  for (uint32_t port : ports) {
    out.push_back(NewMetricValue(define::PortAlive.Name, CountPortLines(run.output, port) != 0,
                                 "gauge", {absl::StrCat("port=", port)}));
  }
  return out;
}

}  // namespace agent::funcs
