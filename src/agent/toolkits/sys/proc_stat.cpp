// SPDX-License-Identifier: Apache-2.0
#include "agent/toolkits/sys/proc_stat.h"

#include <vector>

#include "common/file.h"
#include "common/numbers.h"
#include "common/strings.h"
#include "framework/log/log.h"

namespace agent::toolkits::sys {
namespace {

// The log lines keep the "[funcs]" tags under which they have always been written.
CpuUsage ParseCpuFields(const std::vector<std::string_view>& fields) {
  CpuUsage u;
  uint64_t* named[] = {&u.User, &u.Nice,    &u.System, &u.Idle, &u.Iowait,
                       &u.Irq,  &u.SoftIrq, &u.Steal,  &u.Guest};
  for (size_t pos = 1; pos < fields.size(); ++pos) {
    absl::StatusOr<uint64_t> v = common::ParseUint(fields[pos]);
    if (!v.ok()) {
      framework::log::WARN("[funcs][parseCpuFields] strconv.ParseUint failed:", v.status());
      continue;
    }
    u.Total += *v;
    if (pos <= 9) *named[pos - 1] = *v;
  }
  return u;
}

uint64_t UintOrZero(std::string_view s) {
  absl::StatusOr<uint64_t> v = common::ParseUint(s);
  return v.ok() ? *v : 0;
}

}  // namespace

absl::StatusOr<ProcStat> CurrentProcStat(const std::string& proc_root) {
  absl::StatusOr<std::string_view> text = ReadCycleText(proc_root + "/stat");
  if (!text.ok()) {
    framework::log::ERROR("[funcs][CurrentProcStat] read /proc/stat failed:", text.status());
    return text.status();
  }
  return ParseProcStat(*text);
}

ProcStat ParseProcStat(std::string_view text) {
  ProcStat ps;
  std::vector<std::string_view> f;
  f.reserve(32);  // a cpu line has 11 fields
  common::file::ForEachLine(text, [&](std::string_view line) {
    // The long lines (intr, softirq) are not split: only their first field is looked at.
    const std::string_view first = common::FirstField(line);
    const bool cpu = first.size() >= 3 && first.starts_with("cpu");
    if (!cpu && first != "ctxt" && first != "processes" && first != "procs_running" &&
        first != "procs_blocked") {
      return;
    }
    common::FieldsInto(line, &f);
    if (f.size() < 2) return;
    if (cpu) {
      ps.Cpus[std::string(f[0])] = std::make_shared<const CpuUsage>(ParseCpuFields(f));
    } else if (f[0] == "ctxt") {
      ps.Ctxt = UintOrZero(f[1]);
    } else if (f[0] == "processes") {
      ps.Processes = UintOrZero(f[1]);
    } else if (f[0] == "procs_running") {
      ps.ProcsRunning = UintOrZero(f[1]);
    } else if (f[0] == "procs_blocked") {
      ps.ProcsBlocked = UintOrZero(f[1]);
    }
  });
  return ps;
}

}  // namespace agent::toolkits::sys
