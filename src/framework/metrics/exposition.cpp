// SPDX-License-Identifier: Apache-2.0
#include "framework/metrics/exposition.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string_view>
#include <vector>

#include "common/file.h"
#include "framework/metrics/gauge.h"
#include "framework/metrics/process.h"

namespace framework::metrics {
namespace {

std::string EscapeHelp(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EscapeLabel(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

struct Family {
  std::string help;
  std::string type;
  std::vector<std::string> lines;  // "name{labels} value"
};

void AddProcessMetrics(const std::string& proc_self, const std::string& proc_root,
                       std::map<std::string, Family>* families) {
  auto add = [&](const std::string& name, const std::string& help, const std::string& type,
                 double v) {
    (*families)[name] = Family{help, type, {name + " " + FormatValue(v)}};
  };
  absl::StatusOr<ProcessFigures> p = ReadProcessFigures(proc_self, proc_root);
  if (p.ok()) {
    add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter",
        p->cpu_seconds);
    add("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        "gauge", p->start_time_seconds);
    add("process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge", p->virtual_bytes);
    add("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge",
        p->resident_bytes);
  }
  const int64_t open_fds = CountOpenFds(proc_self);
  if (open_fds >= 0) {
    add("process_open_fds", "Number of open file descriptors.", "gauge",
        static_cast<double>(open_fds));
  }
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    add("process_max_fds", "Maximum number of open file descriptors.", "gauge",
        rl.rlim_cur == RLIM_INFINITY ? INFINITY : static_cast<double>(rl.rlim_cur));
  }
}

}  // namespace

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  int exp = std::atoi(std::string(s.substr(s.find('e') + 1)).c_str());
  if (v != 0 && (exp < -4 || exp >= 6)) return std::string(s);  // "2.3861424e+07"
  auto fixed = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

std::string PrometheusText(const Registry& registry, const std::string& proc_self,
                           const std::string& proc_root) {
  std::map<std::string, Family> families;
  registry.Refresh();
  for (GaugeVec* g : registry.Gauges()) {
    Family& f = families[g->full_name()];
    f.help = g->help();
    f.type = g->type();
    // A gauge never set (a family not collected yet) shows nothing, labelled or not.
    std::map<std::vector<std::string>, double> values = g->Snapshot();
    for (const auto& [labels, value] : values) {
      std::string line = g->full_name();
      if (!labels.empty()) {
        line += "{";
        for (size_t i = 0; i < labels.size() && i < g->label_names().size(); ++i) {
          if (i > 0) line += ",";
          line += g->label_names()[i] + "=\"" + EscapeLabel(labels[i]) + "\"";
        }
        line += "}";
      }
      f.lines.push_back(line + " " + FormatValue(value));
    }
  }
  AddProcessMetrics(proc_self, proc_root, &families);
  std::string out;
  for (const auto& [name, f] : families) {
    if (f.lines.empty()) continue;
    out += "# HELP " + name + " " + EscapeHelp(f.help) + "\n";
    out += "# TYPE " + name + " " + f.type + "\n";
    for (const std::string& line : f.lines) out += line + "\n";
  }
  return out;
}

}  // namespace framework::metrics
