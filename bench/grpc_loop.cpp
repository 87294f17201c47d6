// SPDX-License-Identifier: Apache-2.0
// The bare gRPC figure the HTTP push benchmark is measured against: `threads` threads, each with
// its own channel (as the agent's pool gives each concurrent push its own connection), send the
// same 100-record TransferRequest to a Transfer server for `seconds` seconds, through the agent's
// own client (`own`, the default) or through gRPC C++ (`grpc++`), so the two transports can be
// compared call for call.
//
//   bench_grpc_loop <host:port> [threads=8] [seconds=20] [records=100] [own|grpc++]
// Prints one JSON line: {"requests":N,"failed":F,"seconds":S,"rps":R,"cpu_ms_per_request":C},
// C being the process's own CPU (user and system) over the requests made.
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agent/grpc/call.h"
#include "agent/grpc/channel.h"
#include "proto/tessel3.grpc.pb.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s host:port [threads] [seconds] [records]\n", argv[0]);
    return 2;
  }
  const std::string target = argv[1];
  const int threads = argc > 2 ? std::stoi(argv[2]) : 8;
  const int seconds = argc > 3 ? std::stoi(argv[3]) : 20;
  const int records = argc > 4 ? std::stoi(argv[4]) : 100;
  const std::string client = argc > 5 ? argv[5] : "own";
  if (client != "own" && client != "grpc++") {
    std::fprintf(stderr, "client: own or grpc++\n");
    return 2;
  }

  tessel3::TransferRequest req;
  req.set_ip("127.0.0.2");
  req.set_sessionid("00000000-0000-4000-8000-000000000000");
  req.set_token("0123456789");
  for (int i = 0; i < records; ++i) {
    auto* m = req.add_metricvalues();
    m->set_metric("bench.push.n" + std::to_string(i));
    m->set_endpoint("bench-host");
    m->set_tags("i=" + std::to_string(i));
    m->set_value(i);
    m->set_timestamp(1765786965);
    m->set_metrictype("gauge");
    m->set_frequency(10);
  }

  std::atomic<int64_t> done{0}, failed{0};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      if (client == "own") {
        auto channel = agent::rpc::Channel::Open(target);
        if (!channel.ok()) return;
        while (std::chrono::steady_clock::now() < end) {
          tessel3::TransferResponse resp;
          agent::rpc::Status st =
              (*channel)->Call(tessel3::kUpdateMethod, req, &resp, agent::rpc::DeadlineIn(5));
          (st.ok() ? done : failed).fetch_add(1);
        }
        return;
      }
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
      auto stub = tessel3::Transfer::NewStub(channel);
      while (std::chrono::steady_clock::now() < end) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        tessel3::TransferResponse resp;
        grpc::Status st = stub->Update(&ctx, req, &resp);
        (st.ok() ? done : failed).fetch_add(1);
      }
    });
  }
  for (auto& t : pool) t.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  const double cpu_ms = 1e3 * (use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                        1e-3 * (use.ru_utime.tv_usec + use.ru_stime.tv_usec);
  const int64_t all = done.load() + failed.load();
  std::printf(
      "{\"requests\":%lld,\"failed\":%lld,\"seconds\":%.3f,\"rps\":%.1f,"
      "\"cpu_ms_per_request\":%.4f}\n",
      static_cast<long long>(done.load()), static_cast<long long>(failed.load()), elapsed,
      static_cast<double>(done.load()) / elapsed,
      all > 0 ? cpu_ms / static_cast<double>(all) : 0.0);
  return 0;
}
