// SPDX-License-Identifier: Apache-2.0
// Periodic work of the agent: one timer thread on the monotonic clock and small pools of worker
// threads that grow when work is due and shrink when it is idle. A task never runs twice at once;
// every wait of a task that watches stop_flag() ends early when the scheduler stops.
//
// Two cadences: kTicks places runs on a grid (phase + k * period) like a ticker: ticks that fall
// while the task still runs are dropped, except one, which runs as soon as the run ends;
// kAfterRun runs again one period after a run ends (a loop that sleeps after its work), the
// period read anew after every run.
//
// Work is split into lanes, each with its own cap of runs at once, so that tasks that may block for
// long (collection passes wait while the send queue is full) cannot keep the others from running.
// The workers themselves are shared: an idle worker takes the next run of any lane, so the
// threads alive follow the runs at once over all lanes, not the sum of each lane's peak.
#ifndef COMMON_SCHEDULER_H_
#define COMMON_SCHEDULER_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "common/clock.h"

namespace common {

class Scheduler {
 public:
  enum class Cadence { kTicks, kAfterRun };
  // What a task's `on_timer` made of a due run.
  enum class OnTimer {
    kDone,      // the run is done (or there was nothing to do): the task goes on
    kEnded,     // the run is done and the task ends
    kToWorker,  // a worker does the run: `run`
  };

  struct Task {
    std::string name;
    int lane = 0;
    Cadence cadence = Cadence::kTicks;
    // The first run, this long after Start() (or after Add() once started).
    absl::Duration first = absl::ZeroDuration();
    // Asked after every run (kTicks: once, at the first run); a zero or negative period ends the
    // task after its run.
    std::function<absl::Duration()> period;
    // The work of a worker; false ends the task (no further run).
    std::function<bool()> run;
    // When set, called on the timer thread (by RunDue: on its caller's) each time a run is due,
    // before any worker is woken; it must not block. It does work of microseconds there (reads
    // of /proc files), finds that there is nothing to do, or hands the run to a worker. A task
    // whose hook never answers kToWorker needs no `run`.
    std::function<OnTimer()> on_timer;
    // kAfterRun: the pause may end a little early (up to 50 ms, on a whole second of the start),
    // so that the run shares a wake with the runs on whole seconds. Leave it unset when runs must
    // be at least the period apart (samples turned into rates). kTicks runs always may.
    bool align = false;
  };

  struct Options {
    Clock* clock = nullptr;  // nullptr: the system clock
    // Runs at once per lane at most (lanes are numbered from 0; a lane not listed gets 1).
    std::vector<int> lane_workers = {4};
    // A worker idle this long (real time) ends; the next due run starts a new one.
    absl::Duration idle_worker = absl::Seconds(30);
    // Thread names: the timer "<name>-timer", a worker "<name>-<the lane's name of its latest
    // run>" ("lane<i>" for a lane not listed).
    std::string name = "sched";
    std::vector<std::string> lane_names;
    // Told when a worker cannot be started (the first failure of a run of them): the run waits
    // for a worker of its lane or for another start a second later; nothing is dropped.
    std::function<void(const absl::Status&)> on_thread_error;
  };

  explicit Scheduler(Options options);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a task (before or after Start). Thread-safe.
  void Add(Task task);
  // Starts the timer thread; when it cannot be started, on_thread_error is told and threads()
  // stays 0.
  void Start();
  // Raises the stop flag, waits for the runs under way to end and joins every thread; runs that
  // were due are dropped. Safe to call more than once; Add after Stop does nothing.
  void Stop();

  // The named task runs now: at once when it is waiting for its next run, right after the run
  // under way otherwise (a change it must see may have come too late for that run). Nothing for
  // a task that has ended or a scheduler that stops. Thread-safe.
  void Wake(const std::string& name);

  // Runs every task that is due now and waits until no run is under way and none is due (a run
  // may make another due at once); with a manual clock, after moving it. Returns the runs it
  // started.
  int RunDue();

  // Raised by Stop(): tasks hand it to their waits (Clock::SleepFor(d, stop_flag())).
  StopFlag& stop_flag() { return stop_; }
  Clock& clock() { return clock_; }

  // Threads the scheduler runs now (the timer and the workers of every lane).
  int threads() const;
  // Runs of the named task so far.
  int64_t runs(const std::string& name) const;

 private:
  struct Entry {
    Task task;
    absl::Duration due;    // monotonic reading of the next run
    absl::Duration phase;  // kTicks: the grid's origin
    absl::Duration period;
    int64_t tick = 0;  // kTicks: index of the run under way or due
    bool running = false;
    bool done = false;
    bool woken = false;  // Wake() came during the run under way
    // kTicks: the run under way or due is an extra one, woken between two ticks: the tick that
    // was due stays due after it.
    bool extra = false;
    int64_t runs = 0;
  };
  // An idle worker, waiting to be handed a run.
  struct Waiter {
    std::condition_variable cv;
    Entry* job = nullptr;  // the run handed to it (taken off waiting_ then)
  };
  struct Lane {
    int max_workers = 1;
    int busy = 0;  // workers running, or handed, a run of the lane
    // Runs due while the lane had max_workers busy: one of them takes the next when it is free
    // (so a lane's list holds runs only while all its workers are busy).
    std::deque<Entry*> ready;
  };

  void TimerLoop();
  // Calls the `on_timer` hooks of `due` (marked running, under no lock), then, under the lock
  // again, finishes each run or dispatches it to a worker.
  void RunHooks(const std::vector<Entry*>& due, std::unique_lock<std::mutex>& lock);
  void WorkerLoop(Entry* job);
  void Finish(Entry* e);
  void Dispatch(Entry* e);  // under mu_
  std::string WorkerName(int lane) const;
  // How early a run may start so that runs due within a moment of each other share one wake.
  static absl::Duration Slack(const Entry& e);
  static bool Aligned(const Entry& e);
  // `due`, moved back onto a whole second after the start when it lies just past one (under mu_).
  absl::Duration OnGrid(absl::Duration due, absl::Duration period) const;
  void GrowLanes(size_t n);  // under mu_
  // After a failed worker start: once `retry_start_at_` has come, dispatches again the runs
  // waiting in lanes that have room (under mu_).
  void RetryStarts(absl::Duration now);
  static constexpr absl::Duration kStartRetry = absl::Seconds(1);
  void JoinExited();  // under mu_ (joins threads that have ended)

  Clock& clock_;
  const absl::Duration idle_worker_;
  const std::string name_;
  const std::vector<std::string> lane_names_;
  StopFlag stop_;
  StopFlag kick_;  // wakes the timer (re-armed before every look at the tasks)
  mutable std::mutex mu_;
  std::condition_variable idle_cv_;  // a run ended (Stop waits for none under way)
  std::vector<std::unique_ptr<Entry>> entries_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  // The monotonic reading the timer sleeps until: a run that ends and is due earlier wakes it,
  // any other lets it sleep.
  absl::Duration timer_wake_ = absl::InfiniteDuration();
  bool started_ = false;
  bool stopping_ = false;
  absl::Duration start_ = absl::ZeroDuration();
  int in_flight_ = 0;
  std::thread timer_;
  std::vector<Waiter*> waiting_;  // idle workers, the latest to go idle last
  int worker_count_ = 0;          // workers alive
  std::map<int64_t, std::thread> workers_;
  std::vector<int64_t> exited_;
  int64_t next_worker_ = 0;
  const std::function<void(const absl::Status&)> on_thread_error_;
  absl::Duration retry_start_at_ = absl::InfiniteDuration();  // guarded by mu_
  bool start_failing_ = false;                                // guarded by mu_
};

}  // namespace common

#endif  // COMMON_SCHEDULER_H_
