#include "agent/toolkits/sys/proc.h"

#include <charconv>
#include <filesystem>
#include <unordered_set>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agent/plugins/runner.h"
#include "common/file.h"
#include "common/strings.h"
#include "framework/log/log.h"

namespace agent::toolkits::sys {
namespace {

using common::Fields;

}  // namespace

absl::StatusOr<Loadavg> ParseLoadavg(std::string_view text) {
  std::vector<std::string_view> fields = Fields(text);
  double values[3] = {0, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    std::string_view field = i < fields.size() ? fields[i] : std::string_view();
    auto r = std::from_chars(field.data(), field.data() + field.size(), values[i]);
    if (field.empty() || r.ec != std::errc() || r.ptr != field.data() + field.size()) {
      return absl::InvalidArgumentError(
          absl::StrCat("strconv.ParseFloat: parsing \"", common::AV(field), "\": invalid syntax"));
    }
  }
  return Loadavg{values[0], values[1], values[2]};
}

absl::StatusOr<Loadavg> LoadAvg(const std::string& proc_root) {
  absl::StatusOr<std::string> text = common::file::ToString(proc_root + "/loadavg", kMaxProcFile);
  if (!text.ok()) return text.status();
  return ParseLoadavg(*text);
}

Mem ParseMemInfo(std::string_view text) {
  Mem mem;
  const std::pair<std::string_view, uint64_t*> kWant[] = {
      {"Buffers:", &mem.Buffers},           {"Cached:", &mem.Cached},
      {"MemTotal:", &mem.MemTotal},         {"MemFree:", &mem.MemFree},
      {"MemAvailable:", &mem.MemAvailable}, {"SwapTotal:", &mem.SwapTotal},
      {"SwapFree:", &mem.SwapFree}};
  common::file::ForEachLine(text, [&](std::string_view line) {
    std::vector<std::string_view> fields = Fields(line);
    if (fields.size() != 3) return;
    for (const auto& [key, field] : kWant) {
      if (fields[0] != key) continue;
      uint64_t v = 0;
      auto r = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), v);
      if (r.ec == std::errc() && r.ptr == fields[1].data() + fields[1].size()) *field = v;
      return;
    }
  });
  mem.SwapUsed = mem.SwapTotal - mem.SwapFree;
  return mem;
}

absl::StatusOr<Mem> MemInfo(const std::string& proc_root) {
  absl::StatusOr<std::string> text = common::file::ToString(proc_root + "/meminfo", kMaxProcFile);
  if (!text.ok()) return text.status();
  return ParseMemInfo(*text);
}

absl::StatusOr<Process> ProcessPercentThread(const std::string& proc_root) {
  absl::StatusOr<std::string> max_text =
      common::file::ToTrimString(proc_root + "/sys/kernel/pid_max");
  if (!max_text.ok()) return max_text.status();
  std::error_code ec;
  std::filesystem::directory_iterator procs(proc_root, ec);
  if (ec) {
    framework::log::ERROR("[sys][ProcessPercentThread] read file /proc/ error");
    return absl::UnavailableError(absl::StrCat("open ", proc_root, ": ", ec.message()));
  }
  std::unordered_set<std::string> threads;
  for (const auto& entry : procs) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    std::string task_dir = absl::StrCat(proc_root, "/", name, "/task");
    std::filesystem::directory_iterator tasks(task_dir, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory || ec == std::errc::no_such_process) {
        continue;  // the process ended after the tree was listed
      }
      framework::log::ERRORF("[sys][ProcessPercentThread] read file %s error", task_dir);
      return absl::UnavailableError(absl::StrCat("open ", task_dir, ": ", ec.message()));
    }
    for (const auto& task : tasks) {
      std::string tid = task.path().filename().string();
      if (!tid.empty() && tid[0] >= '0' && tid[0] <= '9') threads.insert(std::move(tid));
    }
  }
  double pid_max = 0;
  auto r = std::from_chars(max_text->data(), max_text->data() + max_text->size(), pid_max);
  if (r.ec != std::errc() || pid_max <= 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("strconv.ParseFloat: parsing \"", *max_text, "\": invalid syntax"));
  }
  Process p;
  p.Count = static_cast<double>(threads.size());
  p.UsedPercent = p.Count * 100 / pid_max;
  return p;
}

std::map<std::string, double> ParseSocketStat(std::string_view output) {
  std::map<std::string, double> states = {{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}};
  common::file::ForEachLine(output, [&](std::string_view line) {
    for (const char* key : {"ESTAB", "TIME-WAIT", "CLOSE-WAIT"}) {
      if (!line.starts_with(key)) continue;
      std::vector<std::string_view> fields = Fields(line);
      double v = 0;
      if (fields.size() > 1) {
        std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), v);
      }
      states[key] = v;
      return;
    }
  });
  return states;
}

absl::StatusOr<std::map<std::string, double>> SocketStatSummary() {
  plugins::ShellResult run =
      plugins::RunShell(kSocketStatPipeline, absl::Seconds(3), "[sys][SocketStatSummary]");
  if (!run.error.ok()) return run.error;
  return ParseSocketStat(run.output);
}

}  // namespace agent::toolkits::sys
