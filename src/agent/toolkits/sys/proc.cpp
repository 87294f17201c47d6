// SPDX-License-Identifier: Apache-2.0
#include "agent/toolkits/sys/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agent/plugins/runner.h"
#include "common/file.h"
#include "common/numbers.h"
#include "common/strings.h"
#include "framework/log/log.h"

namespace agent::toolkits::sys {
namespace {

using common::Fields;

}  // namespace

absl::StatusOr<std::string_view> ReadCycleText(const std::string& path) {
  thread_local std::string buffer;
  absl::Status st = common::file::ReadProcFileInto(path, &buffer, kMaxProcFile);
  if (!st.ok()) return st;
  return std::string_view(buffer);
}

absl::StatusOr<Loadavg> ParseLoadavg(std::string_view text) {
  std::vector<std::string_view> fields;
  fields.reserve(8);  // the file has 5
  common::FieldsInto(text, &fields);
  double values[3] = {0, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    absl::StatusOr<double> v = common::ParseFloat(i < fields.size() ? fields[i] : "");
    if (!v.ok()) return v.status();
    values[i] = *v;
  }
  return Loadavg{values[0], values[1], values[2]};
}

absl::StatusOr<Loadavg> LoadAvg(const std::string& proc_root) {
  absl::StatusOr<std::string_view> text = ReadCycleText(proc_root + "/loadavg");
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
  std::vector<std::string_view> fields;
  fields.reserve(4);
  common::file::ForEachLine(text, [&](std::string_view line) {
    const std::string_view first = common::FirstField(line);
    for (const auto& [key, field] : kWant) {
      if (first != key) continue;
      common::FieldsInto(line, &fields);
      if (fields.size() != 3) return;
      absl::StatusOr<uint64_t> v = common::ParseUint(fields[1]);
      if (v.ok()) *field = *v;  // a value that does not parse is skipped
      return;
    }
  });
  mem.SwapUsed = mem.SwapTotal - mem.SwapFree;
  return mem;
}

absl::StatusOr<Mem> MemInfo(const std::string& proc_root) {
  absl::StatusOr<std::string_view> text = ReadCycleText(proc_root + "/meminfo");
  if (!text.ok()) return text.status();
  return ParseMemInfo(*text);
}

namespace {

// Calls `fn(name)` for every entry of the open directory `fd` whose name begins with a digit,
// straight from getdents64 (no per-directory stat, no copies of the names).
template <typename Fn>
int ForEachNumericEntry(int fd, Fn&& fn) {
  alignas(8) char buf[32768];
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buf, sizeof(buf));
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
      if (d->d_name[0] >= '0' && d->d_name[0] <= '9') fn(d->d_name);
      off += d->d_reclen;
    }
  }
}

}  // namespace

absl::StatusOr<Process> ProcessPercentThread(const std::string& proc_root) {
  absl::StatusOr<std::string> max_text =
      common::file::ToTrimString(proc_root + "/sys/kernel/pid_max");
  if (!max_text.ok()) return max_text.status();
  const int proc_fd = open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) {
    const int err = errno;
    framework::log::ERROR("[sys][ProcessPercentThread] read file /proc/ error");
    return absl::ErrnoToStatus(err, absl::StrCat("open ", proc_root));
  }
  std::vector<int64_t> threads;
  absl::Status failure;
  const int list_err = ForEachNumericEntry(proc_fd, [&](const char* pid) {
    if (!failure.ok()) return;
    const std::string task_dir = absl::StrCat(pid, "/task");
    const int task_fd = openat(proc_fd, task_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A process that ended after the tree was listed has no task directory any more.
    if (task_fd < 0 && (errno == ENOENT || errno == ESRCH)) return;
    int err = task_fd < 0 ? errno : 0;
    if (task_fd >= 0) {
      err = ForEachNumericEntry(
          task_fd, [&](const char* tid) { threads.push_back(std::strtoll(tid, nullptr, 10)); });
      close(task_fd);
      if (err == ENOENT || err == ESRCH) err = 0;  // ended while being listed
    }
    if (err != 0) {
      const std::string path = absl::StrCat(proc_root, "/", task_dir);
      framework::log::ERRORF("[sys][ProcessPercentThread] read file %s error", path);
      failure = absl::ErrnoToStatus(err, absl::StrCat("open ", path));
    }
  });
  close(proc_fd);
  if (list_err != 0) {
    framework::log::ERROR("[sys][ProcessPercentThread] read file /proc/ error");
    return absl::ErrnoToStatus(list_err, absl::StrCat("read ", proc_root));
  }
  if (!failure.ok()) return failure;
  // Each thread id counts once.
  std::sort(threads.begin(), threads.end());
  threads.erase(std::unique(threads.begin(), threads.end()), threads.end());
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
