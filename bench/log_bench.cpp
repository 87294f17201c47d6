// SPDX-License-Identifier: Apache-2.0
// Lines per second handed to the rotating logger from several threads, with rotation active
// (a 1 MiB size limit makes it rotate every few thousand lines). Callers never wait for the
// writer thread: what its queue cannot hold is dropped, and the share dropped is given beside
// the rate ("dropped", lines; a writer that keeps up drops none).
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "benchmark/benchmark.h"
#include "framework/log/log.h"

namespace {

std::string g_dir;

void BM_LogLines(benchmark::State& state) {
  if (state.thread_index() == 0) {
    framework::log::Options options{g_dir, "bench_", ".log", 1, "INFO", nullptr};
    if (!framework::log::OpenLogger(options).ok()) state.SkipWithError("cannot open log");
  }
  int64_t i = 0;
  for (auto _ : state) {
    framework::log::INFOF("[bench][BM_LogLines] line %d of thread %d value:%s", i++,
                          state.thread_index(), "sys.host.cpu.usage");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["dropped"] = static_cast<double>(framework::log::DroppedLines());
    framework::log::Shutdown();  // includes writing out the queue
    std::filesystem::remove_all(g_dir);
  }
}
BENCHMARK(BM_LogLines)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const char* dir = getenv("BENCH_LOG_DIR");
  g_dir = dir != nullptr ? dir : "/dev/shm/agent_log_bench";
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
