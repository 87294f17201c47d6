// SPDX-License-Identifier: Apache-2.0
#include "agent/app/agent.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "agent/app/startup.h"
#include "agent/config/config.h"
#include "agent/cron/clean_log.h"
#include "agent/cron/collect.h"
#include "agent/cron/heartbeat_loops.h"
#include "agent/cron/history.h"
#include "agent/cron/watch_sync.h"
#include "agent/funcs/gauges.h"
#include "agent/funcs/klog.h"
#include "agent/ns/ns.h"
#include "framework/log/log.h"

namespace agent::app {
namespace {

namespace log = framework::log;
using Task = common::Scheduler::Task;
using Cadence = common::Scheduler::Cadence;
using OnTimer = common::Scheduler::OnTimer;

// How often a resender looks at a spool directory it found empty.
constexpr absl::Duration kEmptySpoolLook = absl::Seconds(60);
// How long the stop waits for the kernel-log follower to return (it wakes on the stop at once;
// only a long backlog being read can hold it).
constexpr absl::Duration kFollowerStopWait = absl::Seconds(2);

common::Scheduler::Options SchedulerOptions(common::Clock& clock) {
  common::Scheduler::Options o;
  o.clock = &clock;
  // Runs at once per lane at most; the workers are shared by the lanes, start when runs are due
  // and end when idle. Collection: groups run side by side, so one slow command (3-5 s time-outs)
  // delays no other group. Upkeep: the one-second refresher must not wait behind a slow one, nor
  // behind the queue's drain and send timer, which wait out a slow send. Upstream: two resenders
  // that may retry for long, the heartbeats and the watch lists. The kernel-log watcher runs until
  // the stop.
  o.lane_workers = {4, 4, 4, 1};
  o.name = "agent";
  o.lane_names = {"collect", "upkeep", "upstream", "klog"};
  o.on_thread_error = [](const absl::Status& st) {
    log::WARN("[main] no new scheduler worker:", st, "; due runs wait for a worker");
  };
  return o;
}

// Start-up step 18: the start mark in fatal.log.
void catchFatalInfo(const std::string& logdir) {
  absl::Status st = WriteStartMark(logdir);
  if (st.ok()) return;
  if (absl::StartsWith(st.message(), "open ")) {
    std::string text = absl::StrCat("[main] open fatal path err: ", st.message(), " \n");
    log::INFO(text);
    std::cout << text << std::flush;
  } else {
    log::ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: %s\n", st.message());
  }
}

}  // namespace

Agent::Agent(AgentOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : common::SystemClock()),
      random_(options_.random != nullptr ? *options_.random : common::DefaultRandom()),
      names_(framework::nameservice::NameContainer::Options{
          .random = &random_, .watch_spread = options_.ns_watch_spread, .clock = &clock_}),
      upstream_(counters_, names_, metrics_, &clock_),
      spool_(cache::Env{&counters_, &upstream_, &clock_, &random_, &stop_}),
      collectors_(counters_, metrics_,
                  funcs::CollectorsOptions{options_.proc_root, options_.sys_root, &clock_}),
      stats_(counters_, upstream_),
      http_(http::Services{counters_, upstream_, collectors_, stats_, metrics_}),
      scheduler_(SchedulerOptions(clock_)) {
  http::AddDeliveryMetrics(metrics_, counters_);
}

Agent::~Agent() { Stop(StopDeadline()); }

void Agent::CancelStart() {
  start_cut_.Raise();
  names_.CancelConnects();
}

absl::Status Agent::StartGoesOn() const {
  if (!start_cut_.raised()) return absl::OkStatus();
  return absl::CancelledError("start-up cut short by a stop");
}

void Agent::Fatal(const absl::Status& st) {
  if (fatal_told_.exchange(true)) return;
  if (options_.on_fatal) options_.on_fatal(st);
}

absl::Status Agent::ResolveAddress() {
  if (config::LooksConfigured(config::Config()->Ip)) return absl::OkStatus();
  AGENT_STDERR("[INFO][main][main] ip is not configured,resolve it");
  config::ResolveOptions resolve;
  resolve.sshd_config = options_.sshd_config;
  resolve.clock = &clock_;
  resolve.pause = options_.resolve_pause;
  resolve.stop = &start_cut_;
  absl::Status st = config::InitLocalIp(resolve);
  if (!st.ok()) return st;
  // Once more after a while (the host may have been given its address late); a failure then
  // ends the agent as it would have at start.
  resolve.startup = false;
  resolve.stop = &scheduler_.stop_flag();
  scheduler_.Add(Task{.name = "address.refresh",
                      .lane = kUpstream,
                      .cadence = Cadence::kAfterRun,
                      .first = options_.address_refresh,
                      .run = [this, resolve] {
                        absl::Status again = config::InitLocalIp(resolve);
                        if (!again.ok() && !absl::IsCancelled(again)) Fatal(again);
                        return false;
                      }});
  return absl::OkStatus();
}

absl::Status Agent::Start() {
  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  scheduler_.Start();
  if (scheduler_.threads() == 0) {
    return absl::ResourceExhaustedError("[main] no thread for the scheduler's timer");
  }

  // Step 7: name service, and its refresh over the short names of this moment. A server that
  // leaves the list loses its pooled connections at once.
  names_.SetOnChange([this](const std::string& short_name, const std::set<std::string>& servers) {
    upstream_.ServersChanged(short_name, servers);
    if (short_name == "transferns") transfer_known_.Look(names_);
  });
  ns::InitNameService(names_);
  transfer_known_.Look(names_);
  if (absl::Status st = StartGoesOn(); !st.ok()) return st;
  scheduler_.Add(Task{.name = "ns.refresh",
                      .lane = kUpkeep,
                      .cadence = Cadence::kTicks,
                      // Then every period, on the grid of this first run.
                      .first = common::RandomPhase(options_.ns_refresh, random_),
                      .period = [period = options_.ns_refresh] { return period; },
                      .run =
                          [this, short_names = ns::ShortNames()] {
                            ns::RefreshOnce(names_, short_names);
                            transfer_known_.Look(names_);
                            return true;
                          }});

  // Step 8: local address.
  if (absl::Status st = ResolveAddress(); !st.ok()) return st;
  if (absl::Status st = StartGoesOn(); !st.ok()) return st;

  // Step 9: expiry of the connection pools.
  const absl::Duration expiry = absl::Seconds(1800);
  for (const auto& entry : {std::pair{&upstream_.transfer_pool(), "transferns"},
                            std::pair{&upstream_.hbs_pool(), "heartbeatns"}}) {
    rpc::GrpcCache* pool = entry.first;
    const std::string short_name = entry.second;
    scheduler_.Add(Task{.name = "pool.expire." + short_name,
                        .lane = kUpkeep,
                        .cadence = Cadence::kTicks,
                        .first = expiry,
                        .period = [expiry] { return expiry; },
                        .run =
                            [pool, short_name] {
                              pool->ClearExpireConnsOnce(short_name);
                              return true;
                            }});
  }

  // Step 10: the send queue, its drain and its send timer.
  queue_ = std::make_unique<cache::ReceiveData>(
      cache::Env{&counters_, &upstream_, &clock_, &random_, &stop_}, spool_,
      cfg->package().Queuelen);
  queue_->AddDrainTask(scheduler_, kUpkeep);
  const absl::Duration send_period = absl::Seconds(std::max<int64_t>(1, cfg->package().Frequency));
  scheduler_.Add(Task{.name = "queue.timer",
                      .lane = kUpkeep,
                      .cadence = Cadence::kAfterRun,
                      // The sends of a fleet started at once do not all land in one second.
                      .first = common::RandomPhase(send_period, random_),
                      .period = [send_period] { return send_period; },
                      .run =
                          [queue = queue_.get()] {
                            queue->PackageDataTimerTick();
                            return true;
                          },
                      .on_timer =
                          [queue = queue_.get()] {
                            return queue->BatchSize() > 0 ? OnTimer::kToWorker : OnTimer::kDone;
                          },
                      .align = true});

  // Step 11: the collector table.
  std::vector<funcs::FuncsAndInterval> groups = collectors_.BuildMappers();

  // Step 12: the history refreshers and the kernel-log watcher.
  cron::AddHistoryTasks(scheduler_, kUpkeep, collectors_);
  cron::AddKernelLogWatcher(scheduler_, kKernelLog, collectors_, cfg->log().Logdir,
                            options_.messages_path, &klog_stop_, options_.kmsg_path);

  // Step 13: spool resenders, a pass a second after the previous one ended. A missing or empty
  // directory makes a pass that does nothing: while it is so, the agent's own stores wake the
  // resender, and a look every kEmptySpoolLook finds what reached it otherwise. Every look at the
  // directory is a worker's: a slow spool disk holds no schedule.
  std::vector<std::string> spool_dirs = {cfg->resend().Datadir};
  if (!cfg->transfer().Gray.empty()) spool_dirs.push_back(cfg->resend().Datadirgray);
  for (const std::string& dir : spool_dirs) {
    auto empty = std::make_shared<std::atomic<bool>>(false);
    scheduler_.Add(
        Task{.name = "resend." + dir,
             .lane = kUpstream,
             .cadence = Cadence::kAfterRun,
             .first = absl::Seconds(1),
             .period = [empty] { return empty->load() ? kEmptySpoolLook : absl::Seconds(1); },
             .run =
                 [this, dir, empty] {
                   empty->store(!spool_.ResendPass(dir));
                   return true;
                 },
             .align = true});
  }
  spool_.SetOnStored([this](const std::string& dir) { scheduler_.Wake("resend." + dir); });

  // Step 14: heartbeat, watch lists, log cleanup, HTTP.
  cron::AddHeartbeatTasks(scheduler_, kUpstream, upstream_);
  // The watch lists (processes, ports, kernel-log rules) come from the RozavErovor service.
  cron::AddWatchSyncTask(scheduler_, kUpstream, upstream_, collectors_);
  cron::AddCleanLogTask(scheduler_, kUpkeep);
  if (absl::Status st = http_.Start([this](const absl::Status& st) { Fatal(st); }); !st.ok()) {
    return st;
  }

  // Step 15: the agent's own CPU weight.
  if (options_.cpu_group) {
    cpu_group_.SetCGroupSwitch();
    if (cgroup::CGroupSwitch()) {
      cpu_group_.StartCGroup(clock_, cgroup::kMountsPath, &start_cut_);
    } else {
      cpu_group_.DeleteCGroupsMountPoint(clock_, cgroup::kMountsPath, &start_cut_);
    }
  }
  if (absl::Status st = StartGoesOn(); !st.ok()) return st;

  // Step 16: collection. A round of kernel-log matches beyond the collector's memory bound goes
  // to the spool at once, stamped as the pass would have stamped it.
  collectors_.SetKernelLogSpill([this](std::vector<record::MetricValue> chunk) {
    StampKernelLogRecords(chunk);
    spool_.StoreBatch(config::Config()->resend().Datadir, chunk);
  });
  // The kernel-log position moves on once the records of the matches are
  // delivered or spooled (or, when the queue has closed, once the stop has spooled them).
  collectors_.SetKernelLogHandOver([this](uint64_t take) {
    if (queue_->receiveQueue.closed()) {
      std::lock_guard<std::mutex> lock(late_mu_);
      late_takes_.push_back(take);
      return;
    }
    queue_->WhenSettled(queue_->receiveQueue.accepted(),
                        [this, take] { collectors_.klog_alarm.Settled(take); });
  });
  hand_over_left_ = cron::AddCollectTasks(
      scheduler_, kCollect, groups, counters_, random_,
      [this](std::vector<record::MetricValue> records) {
        // Never waits: what the queue has no room for goes to the spool.
        std::vector<record::MetricValue> refused = queue_->Offer(std::move(records));
        // A pass that runs on while the agent stops: its records are spooled with
        // the rest.
        if (!refused.empty()) {
          std::lock_guard<std::mutex> lock(late_mu_);
          late_.insert(late_.end(), std::make_move_iterator(refused.begin()),
                       std::make_move_iterator(refused.end()));
        }
      },
      [this](std::vector<record::MetricValue> records) {
        return queue_->receiveQueue.TryPutAll(std::move(records));
      });

  // Step 17.
  std::cout << "[main] start agent success" << std::endl;
  log::INFO("[main] start agent success");

  // Step 18.
  catchFatalInfo(cfg->log().Logdir);
  return absl::OkStatus();
}

absl::Duration Agent::StopDeadline() const {
  // A send in progress makes no further attempt once told to stop, but a call already on the
  // wire (and then the gray deployment's) may take up to its deadline each.
  const int64_t timeout = std::clamp<int64_t>(config::Config()->transfer().Timeout, 0, 30);
  return absl::Seconds(2 * timeout + 3);
}

void Agent::StampKernelLogRecords(std::vector<record::MetricValue>& records) {
  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  const int64_t now = absl::ToUnixSeconds(clock_.Now());
  const int64_t interval = config::SecondsOrMinute(cfg->transfer().Interval);
  for (record::MetricValue& m : records) {
    m.Endpoint = cfg->Ip;
    m.Timestamp = now;
    m.Frequency = interval;
  }
}

size_t Agent::SpoolPending(absl::Duration deadline) {
  if (queue_ == nullptr) return 0;
  // Kernel-log matches noted since the collector's last call would be gone with the process:
  // they go to the spool as that call would have stamped them. The follower ends first, so that
  // no line is matched after they were taken (what it has not read stays for the restart).
  if (!klog_stop_.StopAndWait(kFollowerStopWait)) {
    log::WARN(
        "[main] the kernel-log follower did not end in time; its later lines are read again"
        " after the restart");
  }
  uint64_t take = 0;
  std::vector<record::MetricValue> matches = funcs::TakeKernelLogMatches(
      collectors_.klog_rules, collectors_.klog_alarm, &take, collectors_.kernel_log_spill());
  StampKernelLogRecords(matches);
  const size_t spooled = queue_->SpoolOnStop(deadline, std::move(matches));
  if (config::Config()->resend().Enabled) collectors_.klog_alarm.Settled(take);
  return spooled;
}

void Agent::Stop(absl::Duration deadline, std::string_view signal_name) {
  std::lock_guard<std::mutex> lock(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  if (!signal_name.empty()) {
    const std::string name(signal_name);
    AGENT_STDERR("[main] stop begin.Signal: " + name);
    log::INFO("[main] stop agent.Signal: " + name);
  }
  // What the agent accepted and could not send yet goes to the spool, so a restart or an
  // upgrade does not lose it; the resender delivers it after the next start.
  size_t spooled = SpoolPending(deadline);
  // Then every task: their pauses end, runs under way finish, threads are joined. Collection
  // passes waiting for room in the queue return when it closes.
  stop_.Raise();
  if (queue_ != nullptr) queue_->receiveQueue.Close();
  // A name-service lookup under way against an unreachable ZooKeeper would hold its task (and
  // the stop) for ten seconds per name.
  names_.CancelConnects();
  scheduler_.Stop();
  // A quick pass whose records the closed queue refused on the timer left them for a worker run
  // that the stop dropped: they join the records of the passes that ended after the close.
  if (hand_over_left_) hand_over_left_();
  http_.Stop();
  if (queue_ != nullptr) {
    queue_->Close();
    // What reached the queue or the batch after the first spooling, and the records of passes
    // that ended after the queue closed: nothing produces any more.
    std::vector<record::MetricValue> late;
    std::vector<uint64_t> late_takes;
    {
      std::lock_guard<std::mutex> lock(late_mu_);
      late.swap(late_);
      late_takes.swap(late_takes_);
    }
    spooled += queue_->SpoolOnStop(absl::ZeroDuration(), std::move(late));
    if (config::Config()->resend().Enabled) {
      for (uint64_t take : late_takes) collectors_.klog_alarm.Settled(take);
    }
  }
  // No fetch of the name service reaches the pools once they may go.
  names_.SetOnChange(nullptr);
  if (spooled > 0) log::INFO("[main] spooled records on stop:", spooled);
  if (!signal_name.empty()) AGENT_STDERR("[main] stopping agent ok");
}

}  // namespace agent::app
