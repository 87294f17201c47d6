// SPDX-License-Identifier: Apache-2.0
// Costs of the process and kernel-log collectors, each next to its floor:
//  - Top() against running "top -bn1|head -20" alone, CPU of this process and its children;
//  - one CPU-table pass (MeasureCpu) over the children started here: wall time and CPU;
//  - the watched-process round for 10 names against one bare read of every process's stat and
//    argument list;
//  - kernel-log lines against 10 rules, lines per second, with the record-file writes counted
//    from the outside (the kernel's count of write calls of this process, /proc/self/io) next to
//    the number of distinct seconds in the input.
// The benchmark starts kChildren sleeping children first, so the host holds several hundred
// processes, and ends them before it leaves.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "agent/config/klog.h"
#include "agent/cron/watch_sync.h"
#include "agent/funcs/process.h"
#include "agent/funcs/process_cpu.h"
#include "agent/funcs/top.h"
#include "agent/toolkits/sys/klog.h"
#include "agent/toolkits/sys/process.h"
#include "benchmark/benchmark.h"
#include "common/clock.h"
#include "common/file.h"
#include "framework/log/log.h"
#include "re2/re2.h"

extern char** environ;

namespace {

constexpr int kChildren = 450;
std::vector<pid_t> children;

pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

void StartChildren() {
  for (int i = 0; i < kChildren; ++i) {
    // Distinct arguments: each argument-watched name matches one child.
    pid_t pid = Spawn({"sleep", absl::StrCat(6000 + i)});
    if (pid > 0) children.push_back(pid);
  }
}

void StopChildren() {
  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
}

// CPU seconds of this process, and of its reaped children when `with_children` is set.
double CpuSeconds(bool with_children) {
  auto seconds = [](const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  rusage self{}, kids{};
  getrusage(RUSAGE_SELF, &self);
  double total = seconds(self);
  if (with_children) {
    getrusage(RUSAGE_CHILDREN, &kids);
    total += seconds(kids);
  }
  return total;
}

// Reports the CPU milliseconds (own and children's) per iteration of the loop.
class CpuMeter {
 public:
  explicit CpuMeter(bool with_children) : with_children_(with_children) {
    start_ = CpuSeconds(with_children_);
  }
  void Report(benchmark::State& state) {
    const double used = CpuSeconds(with_children_) - start_;
    state.counters["cpu_ms_per_call"] = used * 1e3 / static_cast<double>(state.iterations());
  }

 private:
  bool with_children_;
  double start_;
};

void BM_Top(benchmark::State& state) {
  CpuMeter cpu(true);
  size_t records = 0;
  for (auto _ : state) {
    std::optional<std::vector<agent::record::MetricValue>> r = agent::funcs::Top();
    records = r ? r->size() : 0;
  }
  cpu.Report(state);
  state.counters["records"] = static_cast<double>(records);
}

void BM_TopBareCommand(benchmark::State& state) {
  CpuMeter cpu(true);
  for (auto _ : state) {
    pid_t pid = Spawn({"sh", "-c", "top -bn1|head -20 >/dev/null"});
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
  }
  cpu.Report(state);
}

std::vector<int32_t> WatchedPids() {
  std::vector<int32_t> pids(children.begin(), children.end());
  std::sort(pids.begin(), pids.end());
  return pids;
}

void BM_CpuTablePass(benchmark::State& state) {
  const std::vector<int32_t> pids = WatchedPids();
  CpuMeter cpu(false);
  size_t measured = 0;
  for (auto _ : state) {
    measured = agent::funcs::MeasureCpu(pids, common::SystemClock()).size();
  }
  cpu.Report(state);
  state.counters["processes"] = static_cast<double>(measured);
}

agent::funcs::MonitorProcessList TenNames() {
  agent::funcs::MonitorProcessList list;
  // Five program names (as a server would list them; most are absent here) and five arguments
  // that one child each carries.
  for (const char* name : {"sshd", "cron", "java", "nginx", "redis-server"}) {
    list.push_back({name, agent::funcs::kProcessTypeCmd});
  }
  for (int i = 0; i < 5; ++i) {
    list.push_back({absl::StrCat(6100 + 50 * i), agent::funcs::kProcessTypeArg});
  }
  return list;
}

void BM_WatchedProcesses(benchmark::State& state) {
  const agent::funcs::MonitorProcessList names = TenNames();
  agent::funcs::ProcessWatch watch;
  agent::funcs::ProcessCpuTable cpu_table(common::SystemClock());
  size_t records = 0;
  for (auto _ : state) {
    records = watch.Collect(names, cpu_table, common::SystemClock()).size();
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["processes"] =
      static_cast<double>(agent::toolkits::sys::ListPids().value_or(std::vector<int32_t>{}).size());
}

// The floor: list the pids, read each one's stat and argument list once.
void BM_WatchedProcessesFloor(benchmark::State& state) {
  for (auto _ : state) {
    absl::StatusOr<std::vector<int32_t>> pids = agent::toolkits::sys::ListPids();
    for (int32_t pid : *pids) {
      absl::StatusOr<std::string> stat =
          common::file::ToString(absl::StrCat("/proc/", pid, "/stat"));
      absl::StatusOr<std::string> cmdline =
          common::file::ToString(absl::StrCat("/proc/", pid, "/cmdline"));
      benchmark::DoNotOptimize(stat);
      benchmark::DoNotOptimize(cmdline);
    }
  }
}

// write(2) calls of this process so far.
int64_t WriteCalls() {
  absl::StatusOr<std::string> io = common::file::ToString("/proc/self/io");
  if (!io.ok()) return -1;
  const size_t at = io->find("syscw: ");
  return at == std::string::npos ? -1 : std::stoll(io->substr(at + 7));
}

void BM_KernelLogLines(benchmark::State& state) {
  auto rules = std::make_shared<agent::config::KlogConfs>();
  const char* patterns[] = {"Out of memory",        "segfault at",  "I/O error.*sd[a-z]",
                            "EXT4-fs error",        "hung_task",    "Call Trace",
                            "nf_conntrack: table",  "NMI watchdog", "BUG: soft lockup",
                            "blocked for more than"};
  for (int i = 0; i < 10; ++i) {
    agent::config::KlogConf& rule = rules->emplace_back();
    rule.Id = i + 1;
    rule.Name = patterns[i];
    rule.ShortName = absl::StrCat("r", i);
    rule.Pattern = agent::config::CompileKlogPattern(rule.Name, &rule.PatternError);
  }
  agent::config::KlogRules current;
  current.Publish(rules);
  agent::toolkits::sys::KernelLogAlarm alarm;
  // 100,000 lines over 2,000 seconds (50 a second); one in 100 matches a rule.
  constexpr int kLines = 100000;
  std::vector<std::string> lines;
  lines.reserve(kLines);
  std::set<int64_t> seconds;
  const absl::TimeZone utc = absl::UTCTimeZone();
  const absl::Time base = absl::FromCivil(absl::CivilSecond(2026, 6, 15, 8, 0, 0), utc);
  for (int i = 0; i < kLines; ++i) {
    const absl::Time t = base + absl::Seconds(i / 50);
    seconds.insert(absl::ToUnixSeconds(t));
    const std::string text = i % 100 == 0
                                 ? "Out of memory: Killed process 4242 (java) total-vm:1000kB"
                                 : "e1000e 0000:00:19.0 eth0: Link is Up 1000 Mbps Full Duplex";
    lines.push_back(absl::StrCat(absl::FormatTime("%b %e %H:%M:%S", t, utc), " host kernel: [", i,
                                 ".000000] ", text));
  }
  char dir_template[] = "/tmp/agent_klog_bench_XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string record = agent::toolkits::sys::RecordPath(dir);
  const absl::Time now = base + absl::Hours(2);
  int64_t writes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    unlink(record.c_str());
    (void)alarm.Take();
    const int64_t before = WriteCalls();
    state.ResumeTiming();
    int64_t last_time = 0;
    for (const std::string& line : lines) {
      agent::toolkits::sys::ProcessKernelLine(line, &last_time, record, now, current, alarm);
    }
    state.PauseTiming();
    writes += WriteCalls() - before;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["record_writes_per_pass"] =
      static_cast<double>(writes) / static_cast<double>(state.iterations());
  state.counters["distinct_seconds"] = static_cast<double>(seconds.size());
  state.counters["matches_per_pass"] = static_cast<double>(alarm.Take()["Out of memory"]);
  unlink(record.c_str());
  rmdir(dir.c_str());
}

int64_t RssKib() {
  absl::StatusOr<std::string> status = common::file::ToString("/proc/self/status");
  if (!status.ok()) return -1;
  const size_t at = status->find("VmRSS:");
  return at == std::string::npos ? -1 : std::stoll(status->substr(at + 6));
}

// A hostile rule answer (range 0) and the most a list may compile (range 1): 1000 rules each,
// published as the watch-list task does; resident memory it adds and CPU per kernel line (one
// line of 4000 characters and ordinary ones).
void BM_KernelLogHostileRules(benchmark::State& state) {
  tessel3::KernelLogConfResponse reply;
  for (int i = 0; i < 1000; ++i) {
    auto* k = reply.add_klogconfs();
    k->set_id(i);
    k->set_name(state.range(0) == 0 ? absl::StrCat("[a-z]{1000}[0-9]{1000}N", i)
                                    : absl::StrCat("e", i, "[a-z]{100}x[0-9]{100}"));
    k->set_shortname(absl::StrCat("r", i));
  }
  agent::config::KlogRules current;
  const int64_t rss_before = RssKib();
  agent::cron::PublishKlogRules(reply, current);
  const int64_t rss_after = RssKib();
  const auto rules = current.Get();
  int compiled = 0;
  for (const auto& r : *rules) compiled += r.Pattern != nullptr;
  const std::string long_line = std::string(4000, 'q') + " Out of memory";
  const std::string line = "Out of memory: Killed process 4242 (java) total-vm:1000kB";
  int64_t lines = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(agent::toolkits::sys::errorKeywordMatch(long_line, current));
    for (int i = 0; i < 4; ++i) {
      benchmark::DoNotOptimize(agent::toolkits::sys::errorKeywordMatch(line, current));
    }
    lines += 5;
  }
  state.SetItemsProcessed(lines);
  state.counters["rules"] = static_cast<double>(rules->size());
  state.counters["compiled"] = compiled;
  state.counters["rss_added_kib"] = static_cast<double>(rss_after - rss_before);
  state.counters["rss_after_lines_kib"] = static_cast<double>(RssKib() - rss_before);
}

BENCHMARK(BM_Top)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TopBareCommand)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_CpuTablePass)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WatchedProcesses)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WatchedProcessesFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KernelLogLines)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_KernelLogHostileRules)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The collectors log at INFO as in the agent; the lines go to a file of their own.
  char log_template[] = "/tmp/agent_watch_bench_log_XXXXXX";
  (void)framework::log::InitLogger(mkdtemp(log_template), "bench", ".log", 100, "INFO");
  StartChildren();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  StopChildren();
  return 0;
}
