// SPDX-License-Identifier: Apache-2.0
// The task engine gRPC's runtime runs its callbacks and timers on (the channel idle timer, stream
// clean-up handed off a poller's thread). gRPC's own engine keeps a thread per core (at least 2,
// at most 32) and a timer thread that wakes every second whether or not a timer is due; the
// agent's calls need neither: this engine has one thread, which sleeps until its next task is
// due. Connections, listeners and name lookups stay with gRPC's I/O manager, which does them
// itself in this gRPC; the engine refuses them.
#ifndef AGENT_GRPC_ENGINE_H_
#define AGENT_GRPC_ENGINE_H_

#include <grpc/event_engine/event_engine.h>

#include <memory>

namespace agent::rpc {

class TaskEngine final : public grpc_event_engine::experimental::EventEngine {
 public:
  // Starts the engine's thread (`agent-grpc`).
  TaskEngine();
  // Drops the tasks not yet run (closures are never run, callables are destroyed) and ends the
  // thread: joined, or left to end by itself when the last reference goes on that very thread.
  ~TaskEngine() override;

  // True on the engine's thread.
  bool IsWorkerThread() override;
  // Runs `closure` on the engine's thread, in the order of the calls; never on the caller's.
  void Run(Closure* closure) override;
  void Run(absl::AnyInvocable<void()> closure) override;
  // Runs the task once `when` has passed on the monotonic clock; tasks due at once run in the
  // order they were given.
  TaskHandle RunAfter(Duration when, Closure* closure) override;
  TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override;
  // True when the task had not started: it never runs (a callable is destroyed at once).
  bool Cancel(TaskHandle handle) override;

  // Refused: each reports "not supported by the agent's task engine", on the engine's thread.
  std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions& options) override;
  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(
      Listener::AcceptCallback on_accept, absl::AnyInvocable<void(absl::Status)> on_shutdown,
      const grpc_event_engine::experimental::EndpointConfig& config,
      std::unique_ptr<grpc_event_engine::experimental::MemoryAllocatorFactory>
          memory_allocator_factory) override;
  ConnectionHandle Connect(OnConnectCallback on_connect, const ResolvedAddress& addr,
                           const grpc_event_engine::experimental::EndpointConfig& args,
                           grpc_event_engine::experimental::MemoryAllocator memory_allocator,
                           Duration timeout) override;
  bool CancelConnect(ConnectionHandle handle) override;

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive the engine
};

// Makes TaskEngine the engine of every gRPC channel and server created afterwards in this
// process. To be called before gRPC is first used (gRPC's own engine is otherwise already made).
void InstallTaskEngine();

}  // namespace agent::rpc

#endif  // AGENT_GRPC_ENGINE_H_
