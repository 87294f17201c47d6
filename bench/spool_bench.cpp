// SPDX-License-Identifier: Apache-2.0
// Spool write and read+decode throughput on tmpfs (/dev/shm), without the network and its pauses.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agent/cache/spool.h"
#include "benchmark/benchmark.h"

namespace {

namespace fs = std::filesystem;
using agent::record::MetricValue;

std::vector<MetricValue> Records(int n) {
  std::vector<MetricValue> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    // Tags repeat after 64 records while values keep rising: i = 65 gives cpu=cpu1 and 77.5.
    out.push_back({"sys.host.cpu.usage", "10.1.1.1", absl::StrCat("cpu=cpu", i % 64), 12.5 + i,
                   1765786965, "gauge", 60});
  }
  return out;
}

// The process id keeps simultaneous runs apart, and the name keeps the two benchmarks apart within
// one run. The caller removes the directory when done.
std::string BenchDir(const char* name) {
  std::string dir = absl::StrCat("/dev/shm/spool_bench_", getpid(), "_", name);
  fs::create_directories(dir);
  return dir;
}

// A spool with nothing to send through: only its writes are measured here.
struct BenchSpool {
  // Declared before spool because the Env handed to it holds this object's address; the counters
  // therefore also outlive the spool.
  agent::stats::Counters counters;
  agent::cache::Spool spool{agent::cache::Env{&counters, nullptr, nullptr, nullptr, nullptr}};
};

void BM_StoreThroughBuff(benchmark::State& state) {
  BenchSpool bench;
  const std::vector<MetricValue> batch = Records(static_cast<int>(state.range(0)));
  const std::string dir = BenchDir("store");
  const std::string path = dir + "/1700000000";
  int64_t in_file = 0;
  for (auto _ : state) {
    bench.spool.StoreThroughBuff(path, batch);
    in_file += static_cast<int64_t>(batch.size());
    // in_file counts the records stored since the last removal. At Arg(1000) the file is removed
    // every 1000 passes, at Arg(100) every 10000, with the timer paused so the deletion is not
    // measured.
    if (in_file >= 1000000) {  // keep tmpfs use bounded
      state.PauseTiming();
      fs::remove(path);
      in_file = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
  fs::remove_all(dir);
}
BENCHMARK(BM_StoreThroughBuff)->Arg(100)->Arg(1000);

void BM_DecodeSpool(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string dir = BenchDir("read");
  const std::string path = dir + "/1700000000";
  BenchSpool bench;
  // The file is written once, before the loop, so only opening, decoding and closing are timed.
  bench.spool.StoreThroughBuff(path, Records(n));
  int64_t records = 0;
  for (auto _ : state) {
    // Reading moves a descriptor's offset, so each pass opens the file anew to start from its
    // first byte.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("open failed");
      break;
    }
    agent::cache::DecodeOutcome outcome = agent::cache::DecodeSpool(
        fd,
        [&records](std::vector<MetricValue>& chunk, bool) {
          // Records arrive in chunks, and the count runs on across all passes for the check after
          // the loop.
          records += static_cast<int64_t>(chunk.size());
          benchmark::DoNotOptimize(chunk.data());
          return true;
        },
        bench.counters.UnmarshalFailedNum);
    ::close(fd);
    if (outcome != agent::cache::DecodeOutcome::kDone) {
      state.SkipWithError("decode did not reach the end");
      break;
    }
  }
  // Every pass must deliver all n records: 3 passes over 100000 must total 300000, otherwise the
  // run is marked as failed instead of reporting a rate.
  if (records != state.iterations() * n) state.SkipWithError("records lost");
  state.SetItemsProcessed(records);
  // The size has to be taken before remove_all deletes the file.
  state.SetBytesProcessed(static_cast<int64_t>(fs::file_size(path)) * state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_DecodeSpool)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
