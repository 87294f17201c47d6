// SPDX-License-Identifier: Apache-2.0
// The agent's entry point: command line, configuration and log, then the running agent until a
// stop signal or a fatal error; the exit status is decided here.
#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/strip.h"
#include "absl/time/time.h"
#include "agent/app/agent.h"
#include "agent/app/startup.h"
#include "agent/commit_id.h"
#include "agent/config/config.h"
#include "agent/funcs/upload.h"
#include "agent/http/routes.h"
#include "agent/version.h"
#include "common/code_pages.h"
#include "common/flags.h"
#include "common/thread.h"
#include "framework/log/log.h"

namespace {

namespace log = framework::log;
using agent::config::Config;

// Time for every periodic task to have run once: the longest of the collection, delivery and
// heartbeat intervals, and a little more; at most 10 minutes.
absl::Duration FirstCycle() {
  const std::shared_ptr<const agent::config::GlobalConfig> config = Config();
  const agent::config::IntervalConfig& every = config->interval();
  int64_t longest = 0;
  for (int64_t seconds : {every.Cpu, every.Net, every.Mem, every.Load, every.DiskIo, every.Agent,
                          config->transfer().Interval, config->heartbeat().Interval,
                          config->heartbeat().AliveInterval}) {
    longest = std::max(longest, seconds);
  }
  return std::min(absl::Seconds(std::min<int64_t>(longest, 600) + 10), absl::Minutes(10));
}

// SIGHUP: the reload of /api/reload, its outcome in one line.
void ReloadOnSignal() {
  const absl::Status st = agent::http::Reload().status();
  if (st.ok()) {
    framework::log::INFO("[main] SIGHUP: configuration reloaded");
  } else {
    // The reason's own line, with its level tag, was logged by the reload.
    framework::log::ERROR("[main] SIGHUP: reload failed:",
                          absl::StripPrefix(st.message(), "[ERROR]"));
  }
}

// Waits for a stop signal as WaitForStopSignal does, for at most `timeout`, reloading at each
// SIGHUP meanwhile.
int WaitReloading(absl::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + absl::ToChronoNanoseconds(timeout);
  for (;;) {
    const absl::Duration left =
        timeout == absl::InfiniteDuration()
            ? timeout
            : std::max(absl::ZeroDuration(),
                       absl::FromChrono(deadline - std::chrono::steady_clock::now()));
    const int signo = agent::app::WaitForStopSignal(left);
    if (signo != SIGHUP) return signo;
    ReloadOnSignal();
  }
}

// Start-up from step 7 on, then step 19: waits for SIGINT, SIGTERM or SIGQUIT (status 0) or a
// fatal error of the running agent (status 1), and stops the agent.
int Run() {
  // Before the start-up: a stop asked for while the agent starts cuts the start-up's waits (a
  // thread waits for it meanwhile) and is answered as a stop, with its lines and status 0.
  agent::app::CatchStopSignals();
  agent::app::AgentOptions options;
  options.on_fatal = [](const absl::Status&) { agent::app::WakeStopWait(); };
  agent::app::Agent agent(options);
  common::StopFlag started;
  std::atomic<int> early = agent::app::kNoStopYet;
  std::atomic<bool> reload_asked{false};
  absl::StatusOr<std::thread> watcher = common::StartThread("agent-startstop", [&] {
    int signo;
    // A reload asked for while the agent starts is made once it has started: the file may have
    // changed after the start-up read it.
    while ((signo = agent::app::WaitForStopSignal(absl::InfiniteDuration(), &started)) == SIGHUP) {
      reload_asked.store(true);
    }
    if (signo == agent::app::kNoStopYet) return;
    early.store(signo);
    agent.CancelStart();
  });
  const absl::Status st = agent.Start();
  started.Raise();
  if (watcher.ok()) watcher->join();
  if (const int signo = early.load(); signo > 0) {
    agent.Stop(agent.StopDeadline(), agent::app::SignalName(signo));
    return 0;
  } else if (signo == 0 || !st.ok()) {
    // A fatal error during the start-up, or one the start-up returned.
    agent.Stop(agent.StopDeadline());
    return 1;
  }
  // The start-up's code is not run again: its pages need not stay in the resident size.
  common::ReleaseCodePages();
  // Nor is what only the first run of each task uses: the dynamic linker looks each library
  // function up on its first call, through the symbol tables of every library (about 0.7 MiB
  // of pages, with libstdc++'s), and connections and tables are set up once. So once every
  // periodic task has run, the pages are let go again.
  if (reload_asked.load()) ReloadOnSignal();
  int signo = WaitReloading(FirstCycle());
  if (signo == agent::app::kNoStopYet) {
    common::ReleaseCodePages();
    // Memory freed inside malloc's heap stays with the process (connections that come and go,
    // reloads, bursts of requests leave holes between what is still used): it is given back every
    // ten minutes, so the agent holds what it uses rather than its history.
    while ((signo = WaitReloading(absl::Minutes(10))) == agent::app::kNoStopYet) {
      malloc_trim(0);
    }
  }
  if (signo == 0) {
    // Woken by a fatal error, whose line has been written.
    agent.Stop(agent.StopDeadline());
    return 1;
  }
  agent.Stop(agent.StopDeadline(), agent::app::SignalName(signo));
  return 0;
}

// -t: every problem of the file on `err` and status 1, or "configuration OK" on `out` and 0; the
// unknown keys are told on `err` either way.
int CheckConfiguration(const std::string& path, std::ostream& out, std::ostream& err) {
  std::vector<std::string> warnings;
  const std::vector<std::string> problems = agent::config::CheckConfigFile(path, &warnings);
  for (const std::string& w : warnings) err << path << ": warning: " << w << "\n";
  for (const std::string& p : problems) err << path << ": " << p << "\n";
  if (!problems.empty()) return 1;
  out << "configuration OK\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A few mostly idle threads would each get a malloc arena of their own, every one holding on
  // to pages it once used; two arenas are plenty for the agent's allocation rate.
  mallopt(M_ARENA_MAX, 2);
  // A fixed threshold (glibc otherwise raises it to the largest block freed so far): large
  // blocks (request bodies, parser buffers) are mapped on their own and given back when freed,
  // so one burst of large requests does not leave the agent holding their memory.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  // Step 2: the command line.
  std::string config_path;
  bool version = false;
  bool upload = false;
  std::string data;
  common::FlagSet flags(argc > 0 ? argv[0] : "agent");
  flags.String("c", &config_path, agent::app::DefaultConfigPath(argc > 0 ? argv[0] : "agent"),
               "configuration file, json format");
  flags.Bool("v", &version, false, "show version");
  bool version_commit = false;
  flags.Bool("version", &version_commit, false, "show version and commit");
  bool check = false;
  flags.Bool("t", &check, false, "check the configuration file and exit");
  flags.Bool("check", &check, false, "check the configuration file and exit (as -t)");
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
  if (version_commit) {
    std::cout << agent::kVersion << " (commit " << agent::kCommitId << ")\n";
    return 0;
  }
  // The configuration check: nothing is started, nothing written.
  if (check) return CheckConfiguration(config_path, std::cout, std::cerr);
  // Step 4: upload mode.
  if (upload) {
    if (!agent::config::LoadConfig(config_path, /*verbose=*/false).ok()) return 1;
    int status = agent::funcs::RunUploadMode(data, Config()->http().ListenPort, std::cout);
    std::cout.flush();
    return status;
  }

  // Step 5: configuration.
  if (!agent::config::LoadConfig(config_path, /*verbose=*/true).ok()) return 1;

  // Step 6: the rotating log.
  const agent::config::LogConfig& lc = Config()->log();
  if (!log::InitLogger(lc.Logdir, lc.Logprefix, lc.Logsuffix, lc.Logsize, lc.Loglevel).ok()) {
    return 255;
  }
  agent::config::WarnUnknownKeys(*Config());

  const int status = Run();
  log::Shutdown();
  return status;
}
