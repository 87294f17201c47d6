// SPDX-License-Identifier: Apache-2.0
// upstream-sim: serves the Transfer and RozavErovor methods on loopback for tests, benchmarks and
// the demo, and registers itself in ZooKeeper when asked to.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "absl/time/clock.h"
#include "common/clock.h"
#include "common/file.h"
#include "common/flags.h"
#include "tools/upstream-sim/upstream_sim.h"

namespace {

// Turns the command line into Options, starts one UpstreamSim and holds the process open until a
// stop signal comes. Numeric flags are read as text and converted after parsing, so a bad number
// ends with exit code 2 like other usage errors, while a failed start ends with 1. The main thread
// then only waits, printing the live account between waits when a period is set, and calls Stop
// before it returns.
constexpr char kAbout[] =
    "upstream-sim: a stand-in Transfer + RozavErovor gRPC server (plaintext) that can register\n"
    "itself in ZooKeeper. Prints \"upstream-sim listening on HOST:PORT\" once it serves; stops on\n"
    "SIGINT or SIGTERM.\n";

// Explains a bad value on standard error itself, so the caller only has to return. The name is
// passed without its dash.
bool ParseInt(const std::string& name, const std::string& text, int64_t* out) {
  if (absl::SimpleAtoi(text, out)) return true;
  fprintf(stderr, "upstream-sim: invalid value \"%s\" for -%s: not an integer\n", text.c_str(),
          name.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  common::FlagSet flags("upstream-sim");
  upstream_sim::Options options;
  std::string token_file, fail_next, delay_ms, invalid, keep_requests, live_every;
  flags.String("listen", &options.listen, options.listen,
               "address to serve on, host:port (port 0 picks a free one)");
  flags.String("zk", &options.zk, "", "ZooKeeper connect string; empty: no registration");
  flags.String("transfer-path", &options.transfer_path, "",
               "ZooKeeper path to register the Transfer service under (e.g. /ns/transfer)");
  flags.String("hbs-path", &options.hbs_path, "",
               "ZooKeeper path to register the RozavErovor service under");
  flags.String("gray-path", &options.gray_path, "",
               "ZooKeeper path to register as the gray Transfer service");
  flags.String("advertise-ip", &options.advertise_ip, options.advertise_ip,
               "ip written into the registered nodes");
  flags.String("out", &options.out, "",
               "where to write one JSON line per received request: - for standard output, or a\n"
               "file path (appended to); empty: nowhere");
  flags.String("token", &options.token, "",
               "upload token Update/StringUpdate must carry (prefer -token-file)");
  flags.String("token-file", &token_file, "", "file holding the upload token");
  flags.String("fail-next", &fail_next, "0", "fail the next N calls with UNAVAILABLE");
  flags.String("fail-method", &options.fail_method, "",
               "only calls of this method count for -fail-next (e.g. /tessel3.Transfer/Update)");
  flags.String("delay-ms", &delay_ms, "0", "wait this many milliseconds before every reply");
  flags.String("invalid", &invalid, "0",
               "Invalid count in Transfer replies (capped at the batch size); -1: all");
  flags.String("monitor-file", &options.monitor_file, "",
               "JSON file answering MonitorItems (MonitorItems, MonitorProcesses, MonitorPorts)");
  flags.String("klog-file", &options.klog_file, "",
               "JSON file answering KernelLogConf: a list of rules (Id, Name, Content,\n"
               "ModifyTime, ShortName)");
  flags.String("live-every", &live_every, "0",
               "every N seconds print what was received in that time to standard output:\n"
               "requests by method, records by metric family, latest host figures (0: never)");
  // The default is turned into text because this flag, like the other numbers, goes through
  // ParseInt later.
  flags.String("keep-requests", &keep_requests, absl::StrCat(options.keep_requests),
               "requests of each kind kept in memory (beyond that only counted)");

  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args)) {
    case common::FlagSet::Result::kHelp:
      fputs(kAbout, stdout);
      fputs(flags.Usage().c_str(), stdout);
      return 0;
    case common::FlagSet::Result::kError:
      fprintf(stderr, "%s\n%s", flags.error().c_str(), flags.Usage().c_str());
      return 2;
    case common::FlagSet::Result::kOk:
      break;
  }
  if (!flags.rest().empty()) {
    fprintf(stderr, "upstream-sim: unexpected argument \"%s\"\n", flags.rest()[0].c_str());
    return 2;
  }
  int64_t delay = 0;
  int64_t live_seconds = 0;
  // The chain stops at the first value that is not an integer, so one message is printed even when
  // several are wrong.
  if (!ParseInt("live-every", live_every, &live_seconds) ||
      !ParseInt("fail-next", fail_next, &options.fail_next) ||
      !ParseInt("delay-ms", delay_ms, &delay) || !ParseInt("invalid", invalid, &options.invalid) ||
      !ParseInt("keep-requests", keep_requests, &options.keep_requests)) {
    return 2;
  }
  options.delay = absl::Milliseconds(delay);
  if (!token_file.empty()) {
    if (!options.token.empty()) {
      fputs("upstream-sim: give -token or -token-file, not both\n", stderr);
      return 2;
    }
    // The file is read once, here; a later change to it has no effect on the running sim.
    absl::StatusOr<std::string> token = common::file::ToTrimString(token_file);
    if (!token.ok()) {
      fprintf(stderr, "upstream-sim: %s\n", std::string(token.status().message()).c_str());
      return 2;
    }
    options.token = *token;
  }

  // Blocked before any thread starts, so every thread inherits the mask and only the sigwait
  // below takes these signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A signal that arrives while Start is still working stays pending and is picked up by the wait
  // further down, so the sim still stops in order.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  absl::StatusOr<std::unique_ptr<upstream_sim::UpstreamSim>> sim =
      upstream_sim::UpstreamSim::Start(options);
  if (!sim.ok()) {
    fprintf(stderr, "upstream-sim: %s\n", std::string(sim.status().message()).c_str());
    return 1;
  }
  // Start has already opened the port and finished any registration, so a script may connect as
  // soon as it reads this line. With port 0 the address shows the port really chosen.
  printf("upstream-sim listening on %s\n", (*sim)->address().c_str());
  // Standard output is fully buffered when it is a pipe; without the flush a waiting parent
  // process would not see the line.
  fflush(stdout);

  // Zero and negative values both mean no live account.
  if (live_seconds > 0) {
    const timespec period{static_cast<time_t>(live_seconds), 0};
    // A negative result means that no stop signal was taken: EAGAIN marks the end of a full
    // period, which is when the account is due. With SIGINT or SIGTERM the call returns the signal
    // number, which is positive, and the loop ends.
    while (sigtimedwait(&stop_signals, nullptr, &period) < 0) {
      if (errno != EAGAIN) continue;  // EINTR: wait again
      const std::string view =
          (*sim)->live().Take(absl::Seconds(live_seconds), common::SystemClock().Now());
      fputs(view.c_str(), stdout);
      fflush(stdout);
    }
  } else {
    int signal = 0;
    sigwait(&stop_signals, &signal);
  }
  (*sim)->Stop();
  return 0;
}
