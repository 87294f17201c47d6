// SPDX-License-Identifier: Apache-2.0
#include "agent/grpc/engine.h"

#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/eventually.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "proto/tessel3.grpc.pb.h"
#include "tests/support/upstream.h"
#include "tools/upstream-sim/upstream_sim.h"

namespace agent::rpc {
namespace {

using ::common::testing::Eventually;
using ::testing::ElementsAre;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the engine's tasks saw, in the order they ran.
struct Trace {
  std::mutex mu;
  std::vector<std::string> ran;
  std::vector<bool> on_worker;

  void Add(TaskEngine& engine, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    ran.push_back(name);
    on_worker.push_back(engine.IsWorkerThread());
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return ran.size();
  }
};

class EmptyConfig : public grpc_event_engine::experimental::EndpointConfig {
 public:
  absl::optional<int> GetInt(absl::string_view) const override { return absl::nullopt; }
  absl::optional<absl::string_view> GetString(absl::string_view) const override {
    return absl::nullopt;
  }
  void* GetVoidPointer(absl::string_view) const override { return nullptr; }
};

class CountingClosure : public grpc_event_engine::experimental::EventEngine::Closure {
 public:
  void Run() override { runs++; }
  std::atomic<int> runs{0};
};

// Thread names of this process, with how many threads bear each.
std::map<std::string, int> ThreadNames() {
  std::map<std::string, int> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names[name]++;
  }
  closedir(dir);
  return names;
}

// The thread id of the engine's thread, from a task of its own.
pid_t WorkerTid(TaskEngine& engine) {
  std::atomic<pid_t> tid{0};
  engine.Run([&] { tid = gettid(); });
  EXPECT_TRUE(Eventually([&] { return tid.load() != 0; }));
  return tid;
}

bool ThreadAlive(pid_t tid) {
  return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

std::string ThreadName(pid_t tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(TaskEngineTest, RunsTasksInOrderOnItsOwnThread) {
  TaskEngine engine;
  Trace trace;
  CountingClosure closure;
  EXPECT_FALSE(engine.IsWorkerThread());
  for (const char* name : {"a", "b", "c"}) engine.Run([&, name] { trace.Add(engine, name); });
  engine.Run(&closure);
  engine.Run([&] { trace.Add(engine, "d"); });
  ASSERT_TRUE(Eventually([&] { return trace.size() == 4; }));
  EXPECT_THAT(trace.ran, ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(trace.on_worker, ElementsAre(true, true, true, true));
  EXPECT_EQ(closure.runs.load(), 1);  // a closure is run, never deleted (it lives on the stack)
  EXPECT_EQ(ThreadName(WorkerTid(engine)), "agent-grpc");
}

TEST(TaskEngineTest, TimedTasksRunWhenDueInOrderOfDueTime) {
  TaskEngine engine;
  Trace trace;
  std::atomic<int64_t> late_ran_after_ms{-1};
  const Steady::time_point start = Steady::now();
  engine.RunAfter(300ms, [&] {
    late_ran_after_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
    trace.Add(engine, "late");
  });
  engine.RunAfter(100ms, [&] { trace.Add(engine, "early"); });
  engine.RunAfter(0ms, [&] { trace.Add(engine, "now"); });
  engine.Run([&] { trace.Add(engine, "run"); });
  ASSERT_TRUE(Eventually([&] { return trace.size() == 4; }));
  EXPECT_THAT(trace.ran, ElementsAre("now", "run", "early", "late"));
  EXPECT_GE(late_ran_after_ms.load(), 300);
}

TEST(TaskEngineTest, CancelStopsATaskThatHasNotStarted) {
  TaskEngine engine;
  auto held = std::make_shared<int>(1);
  CountingClosure closure;
  auto callable = engine.RunAfter(std::chrono::hours(1), [held] {});
  auto closure_task = engine.RunAfter(std::chrono::hours(1), &closure);
  EXPECT_EQ(held.use_count(), 2);
  EXPECT_TRUE(engine.Cancel(callable));
  EXPECT_EQ(held.use_count(), 1) << "a cancelled callable is destroyed at once";
  EXPECT_FALSE(engine.Cancel(callable)) << "a second cancel finds nothing";
  EXPECT_TRUE(engine.Cancel(closure_task));

  std::atomic<bool> ran{false};
  auto quick = engine.RunAfter(0ms, [&] { ran = true; });
  ASSERT_TRUE(Eventually([&] { return ran.load(); }));
  EXPECT_FALSE(engine.Cancel(quick)) << "a task that has run cannot be cancelled";
  EXPECT_FALSE(engine.Cancel({{0, 0}}));
  EXPECT_EQ(closure.runs.load(), 0);
}

TEST(TaskEngineTest, DestroyingDropsPendingTasksAndEndsItsThread) {
  auto held = std::make_shared<int>(1);
  CountingClosure closure;
  pid_t tid = 0;
  {
    TaskEngine engine;
    engine.RunAfter(std::chrono::hours(1), [held] {});
    engine.RunAfter(std::chrono::hours(1), &closure);
    tid = WorkerTid(engine);
  }
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(closure.runs.load(), 0);
  // Joined; the kernel lets the thread's entry go a moment after the join returns.
  EXPECT_TRUE(Eventually([&] { return !ThreadAlive(tid); }));
}

// gRPC drops its engine when the last channel holding it goes, which may be inside one of the
// engine's own tasks.
TEST(TaskEngineTest, TheLastReferenceMayGoOnTheEnginesOwnThread) {
  struct Holder {
    // Declared first, so destroyed last: signals once the engine's destructor has returned.
    struct Signal {
      std::atomic<bool>* done;
      ~Signal() { *done = true; }
    } signal;
    std::shared_ptr<TaskEngine> engine;
  };
  std::atomic<bool> done{false};
  auto engine = std::make_shared<TaskEngine>();
  const pid_t tid = WorkerTid(*engine);
  auto holder = std::make_shared<Holder>(Holder{{&done}, engine});
  engine->RunAfter(50ms, [holder] {});
  holder.reset();
  engine.reset();  // the task now holds the only reference
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  EXPECT_TRUE(Eventually([&] { return !ThreadAlive(tid); }));
}

TEST(TaskEngineTest, ConnectionsListenersAndLookupsAreRefused) {
  TaskEngine engine;
  std::atomic<int> refused{0};
  std::atomic<int> on_worker{0};
  auto note = [&](const absl::Status& st) {
    if (st.code() == absl::StatusCode::kUnimplemented &&
        st.message() == "not supported by the agent's task engine") {
      refused++;
    }
    if (engine.IsWorkerThread()) on_worker++;
  };
  auto resolver = engine.GetDNSResolver({});
  ASSERT_NE(resolver, nullptr);
  resolver->LookupHostname([&](auto result) { note(result.status()); }, "localhost", "80", 1s);
  resolver->LookupSRV([&](auto result) { note(result.status()); }, "localhost", 1s);
  resolver->LookupTXT([&](auto result) { note(result.status()); }, "localhost", 1s);
  EmptyConfig config;
  engine.Connect([&](auto result) { note(result.status()); }, {}, config, {}, 1s);
  ASSERT_TRUE(Eventually([&] { return on_worker.load() == 4; }));
  EXPECT_EQ(refused.load(), 4);
  auto listener =
      engine.CreateListener([](auto, auto) {}, [](const absl::Status&) {}, config, nullptr);
  EXPECT_EQ(listener.status().code(), absl::StatusCode::kUnimplemented);
}

// Installed before gRPC's first use in this binary: every channel and server of the process then
// runs its callbacks and timers on the agent's engine, and gRPC's own engine threads never start.
TEST(TaskEngineTest, GrpcCallsAndTimersRunOnTheInstalledEngine) {
  InstallTaskEngine();
  std::unique_ptr<upstream_sim::UpstreamSim> sim = test_support::StartUpstream();
  ASSERT_NE(sim, nullptr);

  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // gRPC's idle timer: a channel without calls for this long drops its connection (IDLE).
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, 300);
  auto channel =
      grpc::CreateCustomChannel(sim->address(), grpc::InsecureChannelCredentials(), args);
  auto stub = tessel3::RozavErovor::NewStub(channel);
  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    tessel3::ReportVersionRequest req;
    req.set_ip("127.0.0.1");
    req.set_version("test");
    tessel3::ReportVersionResponse resp;
    ASSERT_TRUE(stub->ReportVersion(&ctx, req, &resp).ok());
  }
  EXPECT_EQ(sim->CallCount(upstream_sim::kReportVersionMethod), 3);
  EXPECT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
  // The idle timer is one of the engine's timed tasks.
  EXPECT_TRUE(Eventually([&] { return channel->GetState(false) == GRPC_CHANNEL_IDLE; }));

  // A call's deadline still ends it when the server is slow.
  sim->SetDelay(absl::Seconds(2));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 200ms);
  tessel3::ReportVersionResponse resp;
  EXPECT_EQ(stub->ReportVersion(&ctx, tessel3::ReportVersionRequest(), &resp).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);

  std::map<std::string, int> names = ThreadNames();
  EXPECT_GE(names["agent-grpc"], 1);
  EXPECT_EQ(names.count("event_engine"), 0u);
  EXPECT_EQ(names.count("timer_manager"), 0u);
}

}  // namespace
}  // namespace agent::rpc
