// SPDX-License-Identifier: Apache-2.0
// A stand-in for the upstream servers: the Transfer service (metric batches) and the RozavErovor
// service (alive signal, version report, watch lists, kernel-log rules) over plaintext gRPC, with
// optional registration of itself in ZooKeeper the way the real servers announce themselves.
// Used in-process by tests and as the `upstream-sim` executable by benchmarks and the demo.
//
// Every method of UpstreamSim may be called from any thread.
#ifndef TOOLS_UPSTREAM_SIM_UPSTREAM_SIM_H_
#define TOOLS_UPSTREAM_SIM_UPSTREAM_SIM_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "proto/methods.h"
#include "proto/tessel3.grpc.pb.h"
#include "proto/tessel3.pb.h"
#include "tools/upstream-sim/live_view.h"

namespace grpc {
class Server;
}
namespace common::json {
class Writer;
}

namespace upstream_sim {

using tessel3::kHeartbeatAliveMethod;
using tessel3::kKernelLogConfMethod;
using tessel3::kMonitorItemsMethod;
using tessel3::kReportVersionMethod;
using tessel3::kStringUpdateMethod;
using tessel3::kUpdateMethod;

struct Options {
  std::string listen = "127.0.0.1:0";  // host:port; port 0 picks a free one
  std::string zk;                      // ZooKeeper connect string; empty: no registration
  std::string transfer_path;           // e.g. "/ns/transfer": an ephemeral child is registered here
  std::string hbs_path;                // RozavErovor registration path
  std::string gray_path;               // optional gray Transfer registration path
  std::string advertise_ip = "127.0.0.1";
  // "" none, "-" stdout, else a file path (appended to): one JSON line per received request.
  std::string out;
  // When non-empty, Update/StringUpdate carrying another token fail with UNAUTHENTICATED.
  std::string token;
  int64_t fail_next = 0;    // the next N calls (any method) fail: UNAVAILABLE
  std::string fail_method;  // when set, only calls of this method (e.g. /tessel3.Transfer/Update)
                            // count against fail_next
  absl::Duration delay = absl::ZeroDuration();  // every reply waits this long first
  // Transfer replies report this many Invalid (capped at the request size); -1 = all.
  int64_t invalid = 0;
  // JSON file answering MonitorItems: {"MonitorItems":[...],"MonitorProcesses":[...],
  // "MonitorPorts":[...]}, members named as in the schema. Read at start and again on every call.
  std::string monitor_file;
  // JSON file answering KernelLogConf: a list of rules [{"Id":1,"Name":..,"Content":..,
  // "ModifyTime":..,"ShortName":..}] (or {"KlogConfs":[...]}). Read at start and on every call.
  std::string klog_file;
  // Requests of each kind kept for the accessors below; beyond this only counts grow, so a long
  // benchmark does not grow memory without bound.
  int64_t keep_requests = 100000;
  // And at most this many MetricValues over the kept Update/StringUpdate requests.
  int64_t keep_records = 1000000;
  // Session timeout asked of ZooKeeper: how long the registration outlives a killed process.
  absl::Duration zk_session_timeout = absl::Seconds(10);
};

class UpstreamSim {
 public:
  // Starts serving (and registers when `zk` and a path are given). Fails when the address cannot
  // be bound, a monitor/klog file cannot be read or parsed, the out file cannot be opened, or
  // ZooKeeper cannot be reached within 15 s.
  static absl::StatusOr<std::unique_ptr<UpstreamSim>> Start(const Options& options);
  ~UpstreamSim();
  UpstreamSim(const UpstreamSim&) = delete;
  UpstreamSim& operator=(const UpstreamSim&) = delete;

  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:PORT" (the listen host and the bound port)
  // What was received, summed up per period (the live view of the demo).
  LiveView& live() { return live_; }

  void FailNext(int64_t n);
  void SetDelay(absl::Duration d);
  void SetInvalid(int64_t n);

  // Requests answered with OK so far, oldest first (at most keep_requests of each kind).
  std::vector<tessel3::TransferRequest> TransferRequests();
  std::vector<tessel3::TransferStringRequest> StringRequests();
  std::vector<tessel3::HeartbeatAliveRequest> AliveRequests();
  std::vector<tessel3::ReportVersionRequest> VersionRequests();
  // Calls received for a full method path (kUpdateMethod ...), failed ones included.
  int64_t CallCount(absl::string_view method);
  // Total MetricValues over the Update and StringUpdate calls answered with OK.
  int64_t RecordsReceived();
  // Waits at most `timeout` until RecordsReceived() >= n; true when it is.
  bool WaitForRecords(int64_t n, absl::Duration timeout);

  // ZooKeeper paths of the registered nodes (empty when not registered).
  std::vector<std::string> RegisteredNodes();
  // Deletes its ZooKeeper nodes (the session stays open).
  absl::Status Deregister();
  // The ZooKeeper session holding the registration (id, password); {0, ""} without one. Tests end
  // it (test_support::ZkTestClient::ExpireSession) to see the sim register again.
  std::pair<int64_t, std::string> ZkSession();
  // Registers again after Deregister (no-op when registered or when no ZooKeeper is configured).
  absl::Status Register();
  // Deregisters, closes the ZooKeeper session and stops serving; calls in flight are cut short.
  // The destructor calls it.
  void Stop();

 private:
  class TransferService;
  class RozavErovorService;
  class Registrar;

  explicit UpstreamSim(const Options& options);

  // Common start of every call: counts it, waits the delay, consumes one forced failure. Returns
  // the status the call must fail with, or OK.
  grpc::Status Enter(const char* method);
  // Closes the object `w` holds open ({"method":..,"request":{..}), adds "status" for a failed
  // call and writes it as one line to the out stream.
  void WriteLine(common::json::Writer* w, const grpc::Status& status);
  // Whether requests are written out (out_ is set).
  bool Writing();
  // Stores the request when below the bound; adds `records` to the total.
  template <typename T>
  void Keep(std::vector<T>* list, const T& request, int64_t records);
  int64_t InvalidFor(int64_t total) const;

  Options options_;
  std::string host_;
  int port_ = 0;
  std::unique_ptr<TransferService> transfer_;
  std::unique_ptr<RozavErovorService> rozav_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<Registrar> registrar_;
  LiveView live_;

  std::atomic<int64_t> fail_next_{0};
  std::atomic<int64_t> delay_ns_{0};
  std::atomic<int64_t> invalid_{0};

  std::mutex mu_;  // guards everything below up to out_mu_, and stopping_
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, int64_t, std::less<>> calls_;
  int64_t records_ = 0;
  int64_t kept_records_ = 0;
  std::vector<tessel3::TransferRequest> transfer_requests_;
  std::vector<tessel3::TransferStringRequest> string_requests_;
  std::vector<tessel3::HeartbeatAliveRequest> alive_requests_;
  std::vector<tessel3::ReportVersionRequest> version_requests_;

  // Set before serving starts and cleared after serving ends; read under the lock all the same,
  // since the end of serving does not order a handler's last read before the clearing.
  std::mutex out_mu_;  // guards out_
  FILE* out_ = nullptr;
  bool own_out_ = false;
};

}  // namespace upstream_sim

#endif  // TOOLS_UPSTREAM_SIM_UPSTREAM_SIM_H_
