// SPDX-License-Identifier: Apache-2.0
// End to end inside one process: producer threads put records on the send queue, its drain task
// packs batches of 1000 and sends them over loopback gRPC to the stand-in upstream. Reports
// records/s delivered and the process's peak resident memory.
#include <sys/resource.h>

#include <memory>
#include <thread>

#include "absl/time/clock.h"
#include "agent/cache/env.h"
#include "agent/cache/queue.h"
#include "agent/cache/spool.h"
#include "agent/config/config.h"
#include "agent/grpc/upstream.h"
#include "benchmark/benchmark.h"
#include "common/scheduler.h"
#include "framework/log/log.h"
#include "framework/nameservice/name_container.h"
#include "tools/upstream-sim/upstream_sim.h"

namespace {

void BM_QueueToUpstream(benchmark::State& state) {
  const int64_t queue_len = state.range(0);
  upstream_sim::Options options;
  options.keep_requests = 0;  // count only
  options.keep_records = 0;
  auto sim = upstream_sim::UpstreamSim::Start(options);
  if (!sim.ok()) {
    state.SkipWithError("upstream-sim did not start");
    return;
  }
  framework::log::Options log{"/dev/shm/agent_pipeline_bench", "b", ".log", 50, "ERROR", nullptr};
  (void)framework::log::OpenLogger(log);
  auto cfg = std::make_shared<agent::config::GlobalConfig>();
  cfg->Ip = "127.0.0.2";
  cfg->Transfer =
      agent::config::TransferConfig{(*sim)->address(), "", "", true, 60, 5, "0123456789"};
  cfg->Package = agent::config::PackageConfig{1000, 1, queue_len};
  cfg->Resender =
      agent::config::ResenderConfig{false, 60, 3600, "/dev/shm/agent_pipeline_spool", ""};
  agent::config::Publish(cfg);
  common::FixedRandom no_delay({0});
  agent::stats::Counters counters;
  framework::nameservice::NameContainer names;
  framework::metrics::Registry metrics;
  agent::rpc::Upstream upstream(counters, names, metrics);
  const agent::cache::Env env{&counters, &upstream, nullptr, &no_delay, nullptr};
  agent::cache::Spool spool(env);
  auto queue = std::make_unique<agent::cache::ReceiveData>(env, spool, queue_len);
  auto scheduler = std::make_unique<common::Scheduler>(common::Scheduler::Options{});
  queue->AddDrainTask(*scheduler, 0);
  scheduler->Start();

  constexpr int kProducers = 4;
  int64_t delivered = 0;
  int64_t produced = 0;
  for (auto _ : state) {
    const int64_t per_producer = 250000;
    const int64_t start = (*sim)->RecordsReceived();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int64_t i = 0; i < per_producer; ++i) {
          (void)queue->receiveQueue.Put(
              {"sys.host.cpu.usage", "127.0.0.2", "cpu=cpu" + std::to_string(p),
               static_cast<double>(i % 100), 1765786965 + i / 1000, "gauge", 60});
        }
      });
    }
    for (auto& t : producers) t.join();
    // Wait until the drain has moved everything into the batch, then send the partial batch.
    while (!queue->receiveQueue.Drained()) absl::SleepFor(absl::Milliseconds(1));
    queue->sendData();
    produced += kProducers * per_producer;
    delivered += (*sim)->RecordsReceived() - start;
  }
  // What actually arrived; "dropped" must stay 0.
  state.SetItemsProcessed(delivered);
  state.counters["dropped"] = static_cast<double>(produced - delivered);
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  scheduler->Stop();
  queue->Close();
}
BENCHMARK(BM_QueueToUpstream)
    ->Arg(100000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
