// SPDX-License-Identifier: Apache-2.0
// One pass of each host collector on this machine, next to the cost of only reading the files it
// reads (the floor). Parsing and record building should cost no more than the reads themselves.
#include <sys/statfs.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/funcs/cpu.h"
#include "agent/funcs/disk.h"
#include "agent/funcs/files.h"
#include "agent/funcs/host.h"
#include "agent/funcs/load.h"
#include "agent/funcs/memory.h"
#include "agent/funcs/net.h"
#include "agent/plugins/runner.h"
#include "agent/toolkits/sys/disk.h"
#include "benchmark/benchmark.h"
#include "common/clock.h"
#include "common/file.h"
#include "framework/metrics/gauge.h"

namespace {

using agent::record::MetricValue;

void Read(const std::string& path) {
  absl::StatusOr<std::string> text = common::file::ToString(path);
  benchmark::DoNotOptimize(text);
}

// The example configuration's collector lists, and the kernel release the disk reader checks.
void Setup() {
  static const bool done = [] {
    std::string example = std::string(AGENT_SOURCE_DIR) + "/etc/cfg.example.json";
    absl::StatusOr<std::string> text = common::file::ToString(example);
    absl::StatusOr<agent::config::GlobalConfig> cfg = agent::config::ParseConfig(*text);
    agent::config::Publish(std::make_shared<agent::config::GlobalConfig>(*cfg));
    return true;
  }();
  (void)done;
}

// The host gauges the collectors set, as the agent registers them.
struct Gauges {
  framework::metrics::Registry registry;
  agent::funcs::HostGauges host{registry};
};

void BM_Cpu(benchmark::State& state) {
  Gauges g;
  agent::funcs::CpuHistory cpu(g.host);
  size_t records = 0;
  for (auto _ : state) {
    (void)cpu.UpdateCpuStat();
    std::optional<std::vector<MetricValue>> r = cpu.CpuMetrics();
    records = r ? r->size() : 0;
  }
  state.counters["records"] = static_cast<double>(records);
}
void BM_CpuFloor(benchmark::State& state) {
  for (auto _ : state) Read("/proc/stat");
}

void BM_Net(benchmark::State& state) {
  Setup();
  common::ManualClock clock(common::SystemClock().Now());
  Gauges g;
  agent::funcs::IfaceHistory ifaces(g.host, "/proc", "/sys", clock);
  size_t records = 0;
  for (auto _ : state) {
    clock.Advance(absl::Seconds(1));
    (void)ifaces.UpdateIfStats();
    std::optional<std::vector<MetricValue>> r = ifaces.NetMetrics();
    records = r ? r->size() : 0;
  }
  state.counters["records"] = static_cast<double>(records);
}
void BM_NetFloor(benchmark::State& state) {
  std::vector<std::string> speeds;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
    speeds.push_back(e.path().string() + "/speed");
  }
  for (auto _ : state) {
    Read("/proc/net/dev");
    for (const std::string& s : speeds) Read(s);
  }
}

void BM_Disk(benchmark::State& state) {
  Setup();
  common::ManualClock clock(common::SystemClock().Now());
  Gauges g;
  agent::funcs::DiskHistory disks(g.host, "/proc", clock);
  size_t records = 0;
  for (auto _ : state) {
    clock.Advance(absl::Seconds(1));
    (void)disks.UpdateDiskStats();
    std::optional<std::vector<MetricValue>> r = disks.IOStatsMetrics();
    records = r ? r->size() : 0;
  }
  state.counters["records"] = static_cast<double>(records);
}
void BM_DiskFloor(benchmark::State& state) {
  for (auto _ : state) Read("/proc/diskstats");
}

void BM_Df(benchmark::State& state) {
  Setup();
  Gauges g;
  agent::funcs::DiskHistory disks(g.host, "/proc", common::SystemClock());
  size_t records = 0;
  for (auto _ : state) {
    std::optional<std::vector<MetricValue>> r = disks.DfMetrics();
    records = r ? r->size() : 0;
  }
  state.counters["records"] = static_cast<double>(records);
}
void BM_DfFloor(benchmark::State& state) {
  Setup();
  absl::StatusOr<std::vector<agent::toolkits::sys::MountEntry>> mounts =
      agent::toolkits::sys::ListMountPoint();
  for (auto _ : state) {
    Read("/proc/mounts");
    for (const auto& m : *mounts) {
      struct statfs fs;
      benchmark::DoNotOptimize(statfs(m[1].c_str(), &fs));
    }
  }
}

void BM_Mem(benchmark::State& state) {
  Gauges g;
  for (auto _ : state) benchmark::DoNotOptimize(agent::funcs::MemMetrics(g.host));
}
void BM_MemFloor(benchmark::State& state) {
  for (auto _ : state) Read("/proc/meminfo");
}

void BM_Load(benchmark::State& state) {
  Gauges g;
  for (auto _ : state) benchmark::DoNotOptimize(agent::funcs::LoadAvgMetrics(g.host));
}
void BM_LoadFloor(benchmark::State& state) {
  for (auto _ : state) Read("/proc/loadavg");
}

void BM_OpenFiles(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(agent::funcs::OpenFileNum());
}
void BM_OpenFilesFloor(benchmark::State& state) {
  for (auto _ : state) {
    Read("/proc/sys/fs/file-nr");
    Read("/proc/sys/fs/file-max");
    Read("/etc/security/limits.conf");
  }
}

void BM_Threads(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(agent::funcs::ProcessPercent());
}
void BM_ThreadsFloor(benchmark::State& state) {
  // Only the listings: every process directory and its task directory.
  for (auto _ : state) {
    Read("/proc/sys/kernel/pid_max");
    size_t n = 0;
    for (const auto& p : std::filesystem::directory_iterator("/proc")) {
      const std::string name = p.path().filename().string();
      if (name.empty() || name[0] < '0' || name[0] > '9') continue;
      std::error_code ec;
      for (const auto& t : std::filesystem::directory_iterator(p.path() / "task", ec)) {
        n += t.path().filename().string().size();
      }
    }
    benchmark::DoNotOptimize(n);
  }
}

// The socket-state collector runs a shell pipeline; its floor is the same pipeline's processes
// without the parsing, so both are measured in real time (the work is in child processes).
void BM_SocketStates(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(agent::funcs::SocketStatSummaryMetrics());
}
void BM_SocketStatesFloor(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(agent::plugins::RunShell(
        "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'", absl::Seconds(3), "[bench]"));
  }
}

BENCHMARK(BM_Cpu);
BENCHMARK(BM_CpuFloor);
BENCHMARK(BM_Net);
BENCHMARK(BM_NetFloor);
BENCHMARK(BM_Disk);
BENCHMARK(BM_DiskFloor);
BENCHMARK(BM_Df);
BENCHMARK(BM_DfFloor);
BENCHMARK(BM_Mem);
BENCHMARK(BM_MemFloor);
BENCHMARK(BM_Load);
BENCHMARK(BM_LoadFloor);
BENCHMARK(BM_OpenFiles);
BENCHMARK(BM_OpenFilesFloor);
BENCHMARK(BM_Threads);
BENCHMARK(BM_ThreadsFloor);
BENCHMARK(BM_SocketStates)->UseRealTime()->Iterations(50);
BENCHMARK(BM_SocketStatesFloor)->UseRealTime()->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
