// SPDX-License-Identifier: Apache-2.0
// Host text the agent reads: sshd_config, /proc/loadavg, /proc/meminfo, /proc/stat,
// /proc/diskstats, /proc/mounts, kernel release texts, /proc/<pid>/stat and status, `top` output
// and syslog lines of the kernel log.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "absl/time/clock.h"
#include "agent/config/config.h"
#include "agent/config/klog.h"
#include "agent/config/local_ip.h"
#include "agent/toolkits/sys/disk.h"
#include "agent/toolkits/sys/klog.h"
#include "agent/toolkits/sys/proc.h"
#include "agent/toolkits/sys/proc_stat.h"
#include "agent/toolkits/sys/process.h"
#include "agent/toolkits/sys/top.h"
#include "common/proc_pid.h"
#include "framework/log/log.h"
#include "re2/re2.h"

namespace {

const agent::config::FileSysConfig& AdmitAll() {
  static const agent::config::FileSysConfig* lists = [] {
    absl::StatusOr<agent::config::GlobalConfig> cfg = agent::config::ParseConfig(
        R"({"collector":{"filesys":{"mountPoint":{"whitelist":[""],"blacklist":["^/proc"]}}}})");
    return new agent::config::FileSysConfig(*cfg->collector().FileSys);
  }();
  return *lists;
}

}  // namespace

// The readers log what they skip; those lines go under the fuzz build directory (scripts/fuzz.sh
// runs from the top of the tree), in files of 1 MiB.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  (void)framework::log::OpenLogger(
      {"build/fuzz/host_text_log", "fuzz", ".log", 1, "ERROR", nullptr});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> addr = agent::config::ParseSshListenAddress(text);
  if (addr && !agent::config::checkAddr(*addr)) __builtin_trap();
  (void)agent::toolkits::sys::ParseLoadavg(text);
  (void)agent::toolkits::sys::ParseMemInfo(text);
  agent::toolkits::sys::ProcStat ps = agent::toolkits::sys::ParseProcStat(text);
  for (const auto& [name, usage] : ps.Cpus) {
    if (name.size() < 3 || usage == nullptr) __builtin_trap();
  }
  for (std::string_view release : {"3.10.0", "4.18.0", "6.1.0"}) {
    absl::StatusOr<std::vector<agent::toolkits::sys::DiskStats>> ds =
        agent::toolkits::sys::ParseDiskStats(text, absl::UnixEpoch(), release);
    if (ds.ok()) {
      for (const auto& d : *ds) {
        if (d.Device.empty()) __builtin_trap();
      }
    }
  }
  (void)agent::toolkits::sys::GeneKernelVersion(text);
  for (const auto& m : agent::toolkits::sys::ParseMounts(text, AdmitAll())) {
    if (m[2] != "0" && m[2] != "1") __builtin_trap();
  }

  absl::StatusOr<common::proc::PidStat> stat = common::proc::ParsePidStat(text);
  // The command name ends at the last ")": the state letter comes after it.
  if (stat.ok() && text.rfind(')') == std::string_view::npos) __builtin_trap();
  (void)agent::toolkits::sys::ParseStatusName(text);
  (void)agent::toolkits::sys::ParseStatusRss(text);

  int asked = 0;
  std::vector<agent::toolkits::sys::TopUsage> top = agent::toolkits::sys::ParseTop(
      text, [&](int32_t) { return ++asked, 3.0; },
      [](int32_t, const std::string& name) { return name; });
  if (top.size() > 5 || asked > 5) __builtin_trap();
  for (const auto& u : top) {
    if (!std::isfinite(u.Cpu) || !std::isfinite(u.Mem)) __builtin_trap();
  }

  static const absl::Time now = absl::FromUnixSeconds(1781510400);  // 2026-06-15
  static agent::config::KlogRules& rules = *[] {
    auto confs = std::make_shared<agent::config::KlogConfs>();
    confs->push_back(
        {1, "Out of memory", "", "oom", std::make_shared<const re2::RE2>("Out of memory")});
    auto* r = new agent::config::KlogRules();
    r->Publish(std::move(confs));
    r->SetInited(true);
    return r;
  }();
  std::optional<agent::toolkits::sys::klogInfo> line =
      agent::toolkits::sys::analysisKlogString(text, now, absl::UTCTimeZone());
  if (line) {
    if (line->facility != "kernel") __builtin_trap();
    // A traditional stamp carries no year: none is more than a day ahead of the reading (such a
    // date is last year's). An RFC 3339 one says its own.
    const bool rfc3339 = !text.empty() && text[0] >= '0' && text[0] <= '9';
    if (!rfc3339 && line->timeStamp > absl::ToUnixSeconds(now) + 86400) __builtin_trap();
    (void)agent::toolkits::sys::errorKeywordMatch(line->message, rules);
  }
  uint64_t seq = 0;
  std::optional<agent::toolkits::sys::klogInfo> record;
  if (agent::toolkits::sys::ParseKmsgRecord(text, now, &seq, &record) && record &&
      record->timeStamp < absl::ToUnixSeconds(now)) {
    __builtin_trap();  // a record's time is boot plus its microseconds
  }
  return 0;
}
