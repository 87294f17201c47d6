// SPDX-License-Identifier: Apache-2.0
// The running agent: one object owns every part of it (counters, name service, upstream
// clients and pools, send queue and spool, collectors and their history, the scheduler of the
// periodic work, the HTTP interface). Start() brings them up in the start-up order and returns
// a fatal error instead of ending the process; Stop() spools what is held and then stops every
// task and joins every thread it started. Only the entry point decides the exit status.
#ifndef AGENT_APP_AGENT_H_
#define AGENT_APP_AGENT_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "agent/cache/queue.h"
#include "agent/cache/spool.h"
#include "agent/cgroup/cgroup.h"
#include "agent/config/local_ip.h"
#include "agent/cron/history.h"
#include "agent/funcs/mappers.h"
#include "agent/grpc/upstream.h"
#include "agent/http/http.h"
#include "agent/http/stats.h"
#include "agent/ns/ns.h"
#include "agent/stats/counters.h"
#include "agent/toolkits/sys/klog.h"
#include "common/clock.h"
#include "common/random.h"
#include "common/scheduler.h"
#include "framework/metrics/gauge.h"
#include "framework/nameservice/name_container.h"

namespace agent::app {

struct AgentOptions {
  common::Clock* clock = nullptr;    // nullptr: the system clock
  common::Random* random = nullptr;  // nullptr: the time-seeded generator
  // Where the host is read.
  std::string proc_root = "/proc";
  std::string sys_root = "/sys";
  std::string messages_path = toolkits::sys::kMessagesPath;  // the kernel log followed
  std::string kmsg_path = toolkits::sys::kKmsgPath;          // followed where that is missing
  std::string sshd_config = config::kSshdConfig;             // the address's first source
  // Periods of the name-service refresh and of the second address resolution.
  absl::Duration ns_refresh = absl::Seconds(300);
  // A fired watch re-reads ZooKeeper after a random pause below this; the first refresh comes
  // after a random whole number of seconds from 1 to `ns_refresh`: the agents of a fleet, whose
  // watches fire together and which may all start at once, spread their reads.
  absl::Duration ns_watch_spread = absl::Seconds(5);
  absl::Duration address_refresh = absl::Seconds(600);
  // The pause between two attempts to resolve the address.
  absl::Duration resolve_pause = absl::Seconds(6);
  // Whether the agent puts itself into its CPU control group (tests in process do not).
  bool cpu_group = true;
  // Told (once, from any thread) of a failure after Start() that ends the agent: a listener that
  // stops serving, a second address resolution that finds nothing. The owner then calls Stop().
  std::function<void(const absl::Status&)> on_fatal;
};

class Agent {
 public:
  // Work lanes of the scheduler: collection passes (they wait while the send queue is full), the
  // agent's own upkeep (history refreshers, send timer, expiry, name service, log cleanup), the
  // calls to the upstream that may wait long (resenders, heartbeats, watch lists), and the
  // kernel-log watcher.
  enum Lane { kCollect = 0, kUpkeep = 1, kUpstream = 2, kKernelLog = 3 };

  explicit Agent(AgentOptions options = {});
  // Stops what is still running (without the stop lines).
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Start-up with the published configuration, in order: name service, local address,
  // connection-pool expiry, send queue, collector table, history and kernel-log watcher,
  // resenders, heartbeat, watch-list, log-cleanup tasks and the HTTP interface, the CPU weight,
  // collection, the success lines and the start mark. Returns the error that ends the agent
  // (address resolution, a listener that cannot be opened); the caller then calls Stop().
  absl::Status Start();
  // Cuts the start-up short (from any thread: the one that caught a stop signal): the wait under
  // way (a ZooKeeper connect, an address resolution, the CPU group's pause) ends within a second
  // and Start() returns a Cancelled error at its next step. The caller then calls Stop().
  void CancelStart();

  // What a stop may wait for the send under way to release its batch: twice the transfer
  // time-out (0 to 30 s) and 3 s.
  absl::Duration StopDeadline() const;
  // The way out. With a signal name: its two stop lines first and "[main] stopping agent ok"
  // last. Spools the queue, the batch, the records of waiting producers and the kernel-log
  // matches not collected yet (waiting at most `deadline` for a send under way), then stops
  // every task, closes the listeners, the queue and the name service and joins every thread.
  // Safe to call more than once.
  void Stop(absl::Duration deadline, std::string_view signal_name = {});

  // The parts, for the entry point and tests.
  stats::Counters& counters() { return counters_; }
  funcs::Collectors& collectors() { return collectors_; }
  framework::nameservice::NameContainer& names() { return names_; }
  rpc::Upstream& upstream() { return upstream_; }
  common::Scheduler& scheduler() { return scheduler_; }
  cache::ReceiveData* queue() { return queue_.get(); }
  int http_port() const { return http_.loopback_port(); }

 private:
  void Fatal(const absl::Status& st);
  absl::Status ResolveAddress();
  // OK, or the Cancelled error Start() returns once CancelStart() was called.
  absl::Status StartGoesOn() const;
  // Spools what is held; the number of records written.
  size_t SpoolPending(absl::Duration deadline);
  // Kernel-log records that skip the collection pass get its stamp: this host, now, the interval.
  void StampKernelLogRecords(std::vector<record::MetricValue>& records);

  const AgentOptions options_;
  common::Clock& clock_;
  common::Random& random_;
  common::StopFlag stop_;       // raised by Stop(): the queue's and spool's pauses end
  common::StopFlag start_cut_;  // raised by CancelStart(): the start-up's waits end
  std::atomic<bool> fatal_told_{false};

  stats::Counters counters_;
  framework::metrics::Registry metrics_;  // the gauges of the metrics route
  // Before names_: its change callback uses it until names_ is gone.
  ns::TransferKnown transfer_known_;
  framework::nameservice::NameContainer names_;
  rpc::Upstream upstream_;
  cache::Spool spool_;
  std::unique_ptr<cache::ReceiveData> queue_;
  funcs::Collectors collectors_;
  cgroup::CpuGroup cpu_group_;
  http::StatsTable stats_;
  http::HttpServer http_;
  // Last: stopped and destroyed first, before anything its tasks use.
  common::Scheduler scheduler_;

  cron::FollowerStop klog_stop_;  // the kernel-log follower ends first on the way out

  // Hands over the records of quick passes that the stopped scheduler left (cron::AddCollectTasks).
  std::function<void()> hand_over_left_;

  std::mutex late_mu_;
  std::vector<record::MetricValue> late_;  // guarded by late_mu_: refused by a closed queue
  std::vector<uint64_t> late_takes_;       // guarded by late_mu_: kernel-log takes among them

  std::mutex stop_mu_;
  bool stopped_ = false;  // guarded by stop_mu_
};

}  // namespace agent::app

#endif  // AGENT_APP_AGENT_H_
