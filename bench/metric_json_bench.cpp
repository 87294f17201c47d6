// SPDX-License-Identifier: Apache-2.0
// MetricValue to its JSON line and back.
#include <string>
#include <vector>

#include "agent/record/metric_value.h"
#include "benchmark/benchmark.h"

namespace {

using agent::record::MetricValue;

// The index varies the tag and the value, so neighbouring records differ: i = 9 gives iface=eth1
// and 12354.6.
MetricValue Sample(int i) {
  return MetricValue{"sys.host.net.in.bytes",
                     "10.12.34.56",
                     "iface=eth" + std::to_string(i % 8),
                     12345.6 + i,
                     1765786965,
                     "gauge",
                     60};
}

void BM_Encode(benchmark::State& state) {
  std::vector<MetricValue> records;
  for (int i = 0; i < 1024; ++i) records.push_back(Sample(i));
  std::string line;
  size_t i = 0;
  for (auto _ : state) {
    // AppendJson adds to the end, so without this the line would grow with every pass. The string
    // is reused to avoid a fresh one each time.
    line.clear();
    // The mask works as a modulo because 1024 is a power of two: i = 1024 wraps to index 0. Change
    // it together with the record count above.
    agent::record::AppendJson(&line, records[i++ & 1023]);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Encode);

void BM_Decode(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < 1024; ++i) lines.push_back(agent::record::ToJson(Sample(i)));
  // Shared by all passes, so the parser's buffers are reused and their first allocation is spread
  // over the run.
  simdjson::dom::parser parser;
  MetricValue m;
  size_t i = 0;
  for (auto _ : state) {
    auto st = agent::record::ParseMetricValue(parser, lines[i++ & 1023], &m);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(m.Value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decode);

void BM_NewMetricValue(benchmark::State& state) {
  double v = 0.05;
  for (auto _ : state) {
    MetricValue m = agent::record::NewMetricValue("sys.host.cpu.usage", v, "gauge", {"cpu=cpu0"});
    benchmark::DoNotOptimize(m.Value);
    // Changes the input each pass (0.05, 0.42, 0.79), so the work is not repeated on one constant
    // value.
    v += 0.37;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewMetricValue);

}  // namespace

BENCHMARK_MAIN();
