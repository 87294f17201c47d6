// Host text the agent reads: sshd_config, /proc/loadavg, /proc/meminfo, /proc/stat,
// /proc/diskstats, /proc/mounts and kernel release texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "absl/time/clock.h"
#include "agent/config/config.h"
#include "agent/config/local_ip.h"
#include "agent/funcs/cpu.h"
#include "agent/toolkits/sys/disk.h"
#include "agent/toolkits/sys/proc.h"
#include "framework/log/log.h"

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
  agent::funcs::ProcStat ps = agent::funcs::ParseProcStat(text);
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
  return 0;
}
