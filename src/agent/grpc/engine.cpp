// SPDX-License-Identifier: Apache-2.0
#include "agent/grpc/engine.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/thread_name.h"

namespace agent::rpc {

using grpc_event_engine::experimental::EndpointConfig;
using grpc_event_engine::experimental::EventEngine;
using grpc_event_engine::experimental::MemoryAllocator;
using grpc_event_engine::experimental::MemoryAllocatorFactory;

namespace {

using Steady = std::chrono::steady_clock;

absl::Status Refused() {
  return absl::UnimplementedError("not supported by the agent's task engine");
}

}  // namespace

struct TaskEngine::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // guarded by mu
  uint64_t next_id = 1;   // guarded by mu
  // Tasks by due time, then by id: ids rise, so tasks due at the same time keep their order.
  std::map<std::pair<Steady::time_point, uint64_t>, absl::AnyInvocable<void()>>
      tasks;                                                    // guarded by mu
  std::unordered_map<uint64_t, Steady::time_point> cancelable;  // RunAfter's ids; guarded by mu
  std::thread thread;
  std::thread::id thread_id;  // set before the thread starts

  uint64_t Add(Steady::time_point due, absl::AnyInvocable<void()> task, bool cancelable_task) {
    bool first = false;
    uint64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) return 0;  // the engine is being destroyed: nothing may run any more
      id = next_id++;
      auto it = tasks.emplace(std::make_pair(due, id), std::move(task)).first;
      if (cancelable_task) cancelable.emplace(id, due);
      first = it == tasks.begin();
    }
    // Only a new earliest task changes how long the thread sleeps.
    if (first) cv.notify_one();
    return id;
  }

  void Loop() {
    common::NameThisThread("agent-grpc");
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping) {
      if (tasks.empty()) {
        cv.wait(lock);
        continue;
      }
      auto first = tasks.begin();
      // A copy: the task may be cancelled (its entry freed) while the thread waits for it.
      const Steady::time_point due = first->first.first;
      if (due > Steady::now()) {
        cv.wait_until(lock, due);
        continue;
      }
      absl::AnyInvocable<void()> task = std::move(first->second);
      cancelable.erase(first->first.second);
      tasks.erase(first);
      lock.unlock();
      task();
      task = nullptr;  // what it holds is released outside the lock too
      lock.lock();
    }
  }
};

namespace {

// Name lookups are gRPC's own I/O manager's work in this gRPC; a caller that asks this engine
// hears so, on the engine's thread.
class RefusingResolver final : public EventEngine::DNSResolver {
 public:
  explicit RefusingResolver(std::shared_ptr<TaskEngine::State> state) : state_(std::move(state)) {}

  LookupTaskHandle LookupHostname(LookupHostnameCallback on_resolve, absl::string_view,
                                  absl::string_view, EventEngine::Duration) override {
    return Refuse(std::move(on_resolve));
  }
  LookupTaskHandle LookupSRV(LookupSRVCallback on_resolve, absl::string_view,
                             EventEngine::Duration) override {
    return Refuse(std::move(on_resolve));
  }
  LookupTaskHandle LookupTXT(LookupTXTCallback on_resolve, absl::string_view,
                             EventEngine::Duration) override {
    return Refuse(std::move(on_resolve));
  }
  bool CancelLookup(LookupTaskHandle) override { return false; }

 private:
  template <typename Callback>
  LookupTaskHandle Refuse(Callback on_resolve) {
    state_->Add(
        Steady::now(), [cb = std::move(on_resolve)]() mutable { cb(Refused()); }, false);
    return LookupTaskHandle{{0, 0}};
  }

  std::shared_ptr<TaskEngine::State> state_;
};

}  // namespace

TaskEngine::TaskEngine() : state_(std::make_shared<State>()) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->thread = std::thread([state = state_] { state->Loop(); });
  state_->thread_id = state_->thread.get_id();
}

TaskEngine::~TaskEngine() {
  decltype(state_->tasks) dropped;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->tasks);
    state_->cancelable.clear();
  }
  state_->cv.notify_all();
  dropped.clear();
  if (std::this_thread::get_id() == state_->thread_id) {
    // The last reference went inside one of the engine's own tasks: the thread ends when that
    // task returns, holding the state it still reads.
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

bool TaskEngine::IsWorkerThread() { return std::this_thread::get_id() == state_->thread_id; }

void TaskEngine::Run(Closure* closure) {
  state_->Add(
      Steady::now(), [closure] { closure->Run(); }, false);
}

void TaskEngine::Run(absl::AnyInvocable<void()> closure) {
  state_->Add(Steady::now(), std::move(closure), false);
}

EventEngine::TaskHandle TaskEngine::RunAfter(Duration when, Closure* closure) {
  return RunAfter(when, [closure] { closure->Run(); });
}

EventEngine::TaskHandle TaskEngine::RunAfter(Duration when, absl::AnyInvocable<void()> closure) {
  const uint64_t id = state_->Add(
      Steady::now() + std::chrono::duration_cast<Steady::duration>(when), std::move(closure), true);
  return TaskHandle{{static_cast<intptr_t>(id), 0}};
}

bool TaskEngine::Cancel(TaskHandle handle) {
  absl::AnyInvocable<void()> cancelled;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto it = state_->cancelable.find(static_cast<uint64_t>(handle.keys[0]));
    if (it == state_->cancelable.end()) return false;
    auto task = state_->tasks.find(std::make_pair(it->second, it->first));
    cancelled = std::move(task->second);
    state_->tasks.erase(task);
    state_->cancelable.erase(it);
  }
  return true;  // `cancelled` is destroyed outside the lock
}

std::unique_ptr<EventEngine::DNSResolver> TaskEngine::GetDNSResolver(
    const DNSResolver::ResolverOptions&) {
  return std::make_unique<RefusingResolver>(state_);
}

absl::StatusOr<std::unique_ptr<EventEngine::Listener>> TaskEngine::CreateListener(
    Listener::AcceptCallback, absl::AnyInvocable<void(absl::Status)>, const EndpointConfig&,
    std::unique_ptr<MemoryAllocatorFactory>) {
  return Refused();
}

EventEngine::ConnectionHandle TaskEngine::Connect(OnConnectCallback on_connect,
                                                  const ResolvedAddress&, const EndpointConfig&,
                                                  MemoryAllocator, Duration) {
  state_->Add(
      Steady::now(), [cb = std::move(on_connect)]() mutable { cb(Refused()); }, false);
  return ConnectionHandle{{0, 0}};
}

bool TaskEngine::CancelConnect(ConnectionHandle) { return false; }

void InstallTaskEngine() {
  grpc_event_engine::experimental::SetEventEngineFactory(
      [] { return std::make_unique<TaskEngine>(); });
}

}  // namespace agent::rpc
