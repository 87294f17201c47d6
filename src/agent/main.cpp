// SPDX-License-Identifier: Apache-2.0
// The agent's entry point: command line, start-up in a fixed order, stop on a signal.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "agent/app/startup.h"
#include "agent/cache/queue.h"
#include "agent/cache/spool.h"
#include "agent/cgroup/cgroup.h"
#include "agent/config/config.h"
#include "agent/config/local_ip.h"
#include "agent/cron/clean_log.h"
#include "agent/cron/collect.h"
#include "agent/cron/heartbeat_loops.h"
#include "agent/cron/history.h"
#include "agent/cron/watch_sync.h"
#include "agent/funcs/gauges.h"
#include "agent/funcs/klog.h"
#include "agent/funcs/mappers.h"
#include "agent/funcs/upload.h"
#include "agent/grpc/pool.h"
#include "agent/http/http.h"
#include "agent/ns/ns.h"
#include "agent/version.h"
#include "common/clock.h"
#include "common/flags.h"
#include "framework/log/log.h"

namespace {

namespace log = framework::log;
using agent::config::Config;

// Start-up step 8: the host's own address when the configuration has none.
void ResolveAddress() {
  if (agent::config::LooksConfigured(Config()->Ip)) return;
  AGENT_STDERR("[INFO][main][main] ip is not configured,resolve it");
  agent::config::InitLocalIp(/*startup=*/true);
  std::thread([] {
    common::SystemClock().SleepFor(absl::Seconds(600));
    agent::config::InitLocalIp(/*startup=*/false);
  }).detach();
}

// Start-up step 18: the start mark in fatal.log.
void catchFatalInfo(const std::string& logdir) {
  absl::Status st = agent::app::WriteStartMark(logdir);
  if (st.ok()) return;
  if (absl::StartsWith(st.message(), "open ")) {
    std::string text = absl::StrCat("[main] open fatal path err: ", st.message(), " \n");
    log::INFO(text);
    std::cout << text << std::flush;
  } else {
    log::ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: %s\n", st.message());
  }
}

// What the agent accepted and could not send yet goes to the spool, so a restart or an upgrade
// does not lose it; the resender delivers it after the next start.
void SpoolPending() {
  if (agent::cache::ReceiveData* queue = agent::cache::ReceiveDataCache.load()) {
    // A send in progress makes no further attempt once told to stop, but a call already on the
    // wire (and then the gray deployment's) may take up to its deadline each.
    const int64_t timeout = std::clamp<int64_t>(Config()->transfer().Timeout, 0, 30);
    // Kernel-log matches noted since the collector's last call would be gone with the process:
    // they go to the spool as that call would have stamped them.
    std::vector<agent::funcs::MetricValue> matches = agent::funcs::TakeKernelLogMatches();
    const int64_t now = absl::ToUnixSeconds(absl::Now());
    const int64_t interval = Config()->transfer().Interval;
    for (agent::funcs::MetricValue& m : matches) {
      m.Endpoint = Config()->Ip;
      m.Timestamp = now;
      m.Frequency = interval < 1 ? 60 : interval;
    }
    size_t spooled = queue->SpoolOnStop(absl::Seconds(2 * timeout + 3), std::move(matches));
    if (spooled > 0) log::INFO("[main] spooled records on stop:", spooled);
  }
}

// Start-up step 19: wait for SIGINT, SIGTERM or SIGQUIT and leave.
int stop() {
  std::string name = agent::app::SignalName(agent::app::WaitForStopSignal());
  AGENT_STDERR("[main] stop begin.Signal: " + name);
  log::INFO("[main] stop agent.Signal: " + name);
  SpoolPending();
  AGENT_STDERR("[main] stopping agent ok");
  // Background tasks are never told to stop; leave without running destructors under them.
  log::ExitProcess(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Dozens of mostly idle threads would each get a malloc arena of their own, every one holding
  // on to pages it once used; two arenas are plenty for the agent's allocation rate.
  mallopt(M_ARENA_MAX, 2);
  // A fixed threshold (glibc otherwise raises it to the largest block freed so far): large
  // blocks (request bodies, parser buffers) are mapped on their own and given back when freed,
  // so one burst of large requests does not leave the agent holding their memory.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // The host gauges of the metrics route exist from the start, before any collector sets them.
  agent::funcs::RegisterHostGauges();

  // Step 2: the command line.
  std::string config_path;
  bool version = false;
  bool upload = false;
  std::string data;
  common::FlagSet flags(argc > 0 ? argv[0] : "agent");
  flags.String("c", &config_path, agent::app::DefaultConfigPath(argc > 0 ? argv[0] : "agent"),
               "configuration file, json format");
  flags.Bool("v", &version, false, "show version");
  flags.Bool("u", &upload, false, "upload data");
  flags.String("d", &data, "", "post data");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flags.Parse(args)) {
    case common::FlagSet::Result::kError:
      std::cerr << flags.error() << "\n" << flags.Usage();
      return 2;
    case common::FlagSet::Result::kHelp:
      std::cerr << flags.Usage();
      return 0;
    case common::FlagSet::Result::kOk:
      break;
  }

  // Step 3: version.
  if (version) {
    std::cout << agent::kVersion << "\n";
    return 0;
  }
  // Step 4: upload mode.
  if (upload) {
    agent::config::LoadConfig(config_path, /*verbose=*/false);
    int status = agent::funcs::Update(data, Config()->http().ListenPort, std::cout);
    std::cout.flush();
    return status;
  }

  // Step 5: configuration.
  agent::config::LoadConfig(config_path, /*verbose=*/true);
  std::shared_ptr<const agent::config::GlobalConfig> cfg = Config();

  // Step 6: the rotating log.
  const agent::config::LogConfig& lc = cfg->log();
  log::InitLogger(lc.Logdir, lc.Logprefix, lc.Logsuffix, lc.Logsize, lc.Loglevel);

  // Step 7: name service.
  agent::ns::InitNameService();

  // Step 8: local address.
  ResolveAddress();

  // Step 9: connection pools and their expiry tasks.
  std::thread([] { agent::grpc::GGrpcCache().ClearExpireConns("transferns"); }).detach();
  std::thread([] { agent::grpc::HbsGrpcCache().ClearExpireConns("heartbeatns"); }).detach();

  // Step 10: the send queue, its consumer and its send timer.
  auto* queue = new agent::cache::ReceiveData(cfg->package().Queuelen);
  agent::cache::ReceiveDataCache.store(queue);
  std::thread([queue] { queue->StoreMetricValue(); }).detach();
  std::thread([queue, period = cfg->package().Frequency] {
    queue->PackageDataTimer(period);
  }).detach();

  // Step 11: the collector table.
  std::vector<agent::funcs::FuncsAndInterval> mappers = agent::funcs::BuildMappers();

  // Step 12: the history task.
  std::thread([] { agent::cron::InitDataHistory(); }).detach();

  // Step 13: spool resenders.
  std::thread([dir = cfg->resend().Datadir] { agent::cache::FillPointTimmer(dir); }).detach();
  if (!cfg->transfer().Gray.empty()) {
    std::thread([dir = cfg->resend().Datadirgray] { agent::cache::FillPointTimmer(dir); }).detach();
  }

  // Step 14: background tasks.
  std::thread([] { agent::cron::ReportVersion(); }).detach();
  std::thread([] { agent::cron::UpdateHeartbeatAlive(); }).detach();
  // The watch lists (processes, ports, kernel-log rules) come from the RozavErovor service.
  std::thread([] { agent::cron::SyncWatchLists(); }).detach();
  std::thread([] { agent::cron::CleanLog(); }).detach();
  // A listener that cannot serve ends the agent through the stop path (status 1).
  std::thread([] { agent::http::StartHttp(SpoolPending); }).detach();

  // Step 15: the agent's own CPU weight.
  agent::cgroup::SetCGroupSwitch();
  if (agent::cgroup::CGroupSwitch()) {
    agent::cgroup::StartCGroup();
  } else {
    agent::cgroup::DeleteCGroupsMountPoint();
  }

  // Step 16: collection.
  agent::cron::Collect(mappers);

  // Step 17.
  std::cout << "[main] start agent success" << std::endl;
  log::INFO("[main] start agent success");

  // Step 18.
  catchFatalInfo(cfg->log().Logdir);

  // Step 19.
  return stop();
}
