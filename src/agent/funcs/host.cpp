// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/host.h"

#include <charconv>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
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
      NewMetricValue("sys.host.tcp.establish.count", (*states)["ESTAB"], "gauge"),
      NewMetricValue("sys.host.tcp.timewait.count", (*states)["TIME-WAIT"], "gauge"),
      NewMetricValue("sys.host.tcp.closewait.count", (*states)["CLOSE-WAIT"], "gauge")};
}

std::optional<std::vector<MetricValue>> PortMetrics(const std::vector<uint32_t>& ports) {
  std::vector<MetricValue> out;
  for (uint32_t port : ports) {
    // The port is a number formatted into the pipeline, never outside text.
    std::string pipeline =
        absl::StrFormat("ss -tlnua 2>/dev/null|awk '$(NF-1)~/:%d$/'|wc -l", port);
    plugins::ShellResult run = plugins::RunShell(pipeline, absl::Seconds(5), "[sys][PortMetrics]");
    if (run.timed_out) continue;  // no answer is no reading: the port is not reported down
    if (!run.error.ok()) break;
    std::string text(absl::StripAsciiWhitespace(run.output));
    double n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    out.push_back(NewMetricValue("sys.host.port.alive", n != 0 ? 1 : 0, "gauge",
                                 {absl::StrCat("port=", port)}));
  }
  return out;
}

}  // namespace agent::funcs
