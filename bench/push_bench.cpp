// SPDX-License-Identifier: Apache-2.0
// The agent's own work on a push of 100 records (POST /api/update as bench/http_bench.py sends
// it), without the sockets and the gRPC call: reading the request off its bytes, decoding the
// body into the request that is sent, the checks, and the bytes of the answer.
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agent/http/push.h"
#include "agent/http/wire.h"
#include "benchmark/benchmark.h"
#include "google/protobuf/arena.h"

namespace {

std::string Body(int records) {
  std::string body = "[";
  for (int i = 0; i < records; ++i) {
    // The separator goes before every record but the first, so one record has no comma and zero
    // records give "[]". Value is written without quotes, which makes it a JSON number;
    // BM_PushOwnWork accepts only a body decoded as kNumeric.
    absl::StrAppend(&body, i ? ", " : "", R"({"Metric": "bench.push.n)", i,
                    R"(", "Endpoint": "bench-host", "Tags": "i=)", i, R"(", "Value": )", i,
                    R"(, "Timestamp": 1765786965, "MetricType": "gauge", "Frequency": 10})");
  }
  body += "]";
  return body;
}

void BM_PushOwnWork(benchmark::State& state) {
  const std::string body = Body(static_cast<int>(state.range(0)));
  const std::string wire = absl::StrCat(
      "POST /api/update HTTP/1.1\r\nHost: 127.0.0.1:1988\r\nUser-Agent: wrk\r\n"
      "Content-Type: application/json\r\nContent-Length: ",
      body.size(), "\r\n\r\n", body);
  // One reader serves all passes, like a connection that stays open. The loop relies on Take
  // leaving it ready for the next request, since a reader still in kComplete would skip the
  // feeding below.
  agent::http::RequestReader reader;
  std::string out;
  for (auto _ : state) {
    std::string_view rest = wire;
    while (reader.state() != agent::http::RequestReader::State::kComplete) {
      // Feed may consume only part of the input, so the loop drops the used bytes and offers the
      // rest again. ReserveBody is called once the reader is in kBody, before the next Feed.
      const size_t used = reader.Feed(rest);
      if (reader.state() == agent::http::RequestReader::State::kBody) reader.ReserveBody();
      rest.remove_prefix(used);
      // No bytes consumed and no complete request means no further progress, so the run ends here
      // rather than looping forever.
      if (used == 0 && reader.state() != agent::http::RequestReader::State::kComplete) {
        state.SkipWithError("request not read whole");
        return;
      }
    }
    agent::http::WireRequest req = reader.Take();
    // A new arena per pass owns the decoded message and frees it at the end of the pass, so both
    // costs are timed. The message must not be deleted separately.
    google::protobuf::Arena arena;
    auto* numeric = google::protobuf::Arena::CreateMessage<tessel3::TransferRequest>(&arena);
    std::vector<agent::http::StringRecord> text;
    if (agent::http::DecodeUpdateBody(req.body, numeric, &text) !=
        agent::http::UpdateBody::kNumeric) {
      state.SkipWithError("body not read as numeric records");
      return;
    }
    for (const auto& m : numeric->metricvalues()) {
      if (m.metric().empty() || m.endpoint().empty()) {
        state.SkipWithError("record without metric or endpoint");
        return;
      }
    }
    out.clear();
    absl::StrAppend(&out, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n",
                    "Content-Length: 7\r\nKeep-Alive: timeout=2, max=100\r\n\r\nsuccess");
    benchmark::DoNotOptimize(out.data());
  }
  // Counts records, not requests: 10 passes at Arg(100) are 1000 items, which lets the sizes be
  // compared per record.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PushOwnWork)->Arg(1)->Arg(100)->Arg(400)->Arg(600)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
