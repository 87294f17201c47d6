// SPDX-License-Identifier: Apache-2.0
#include "tools/upstream-sim/upstream_sim.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <zookeeper/zookeeper.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "common/clock.h"
#include "common/file.h"
#include "common/json.h"
#include "proto/name_node.pb.h"

namespace upstream_sim {
namespace {

// Runs a gRPC server that records what it receives and gives configurable answers. Calls pass
// through Enter, which counts them, applies the delay and decides on a forced failure; after that
// they may be written as a JSON line, are counted in the live view and, for the kinds that are
// stored, go to Keep. mu_ guards the counters, the kept requests and stopping_, while out_mu_
// guards the output file. Start listens before it registers in ZooKeeper, because the nodes carry
// the real port, and Stop leaves ZooKeeper before it shuts the server down.
constexpr absl::Duration kZkConnectTimeout = absl::Seconds(15);
// 64 << 20 is 67108864 bytes, set for both directions. gRPC's default receive limit of 4 MB would
// refuse larger batches before a handler saw them.
constexpr int kMaxMessageBytes = 64 << 20;

// Given to zookeeper_init2 as its log callback, which keeps the client library's own messages out
// of the sim's output.
void DiscardZkLog(const char* /*message*/) {}

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    default:
      return "ERROR";
  }
}

// Request objects carry the schema's field names; zero values are left out like the wire form
// leaves them out.
void PutString(common::json::Writer& w, const char* key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}
void PutInt(common::json::Writer& w, const char* key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}
void PutDouble(common::json::Writer& w, const char* key, double v) {
  // Negative zero compares equal to 0 but has its sign bit set, so -0.0 is written and only +0.0
  // is left out.
  if (v != 0 || std::signbit(v)) w.Key(key).Double(v);
}

// The envelope both Transfer request kinds share; `put_fields` writes one record's fields.
template <typename Request, typename PutFields>
void PutTransferRequest(common::json::Writer& w, const Request& r, PutFields&& put_fields) {
  w.BeginObject();
  PutString(w, "SessionId", r.sessionid());
  PutString(w, "Ip", r.ip());
  if (r.metricvalues_size() > 0) {
    w.Key("MetricValues").BeginArray();
    for (const auto& m : r.metricvalues()) {
      w.BeginObject();
      // The callback writes through its own reference to the same writer, so the record's object
      // must be open before it and closed after it.
      put_fields(m);
      w.EndObject();
    }
    w.EndArray();
  }
  // The token is a secret: only whether one came along is written.
  w.Key("TokenSet").Bool(!r.token().empty());
  w.EndObject();
}

void PutRequest(common::json::Writer& w, const tessel3::TransferRequest& r) {
  PutTransferRequest(w, r, [&w](const auto& m) {
    PutString(w, "Metric", m.metric());
    PutString(w, "Endpoint", m.endpoint());
    PutString(w, "Tags", m.tags());
    PutDouble(w, "Value", m.value());
    PutInt(w, "Timestamp", m.timestamp());
    PutString(w, "MetricType", m.metrictype());
    PutInt(w, "Frequency", m.frequency());
  });
}

void PutRequest(common::json::Writer& w, const tessel3::TransferStringRequest& r) {
  PutTransferRequest(w, r, [&w](const auto& m) {
    PutString(w, "Metric", m.metric());
    PutString(w, "Endpoint", m.endpoint());
    PutString(w, "Tags", m.tags());
    // The value is text in this request kind, so an empty string is what gets left out, and a
    // value of "0" is written.
    PutString(w, "Value", m.value());
    PutInt(w, "Timestamp", m.timestamp());
  });
}

void PutRequest(common::json::Writer& w, const tessel3::HeartbeatAliveRequest& r) {
  w.BeginObject();
  PutString(w, "Ip", r.ip());
  PutString(w, "SessionId", r.sessionid());
  PutInt(w, "TimeStamp", r.timestamp());
  PutInt(w, "Count", r.count());
  w.EndObject();
}

void PutRequest(common::json::Writer& w, const tessel3::ReportVersionRequest& r) {
  w.BeginObject();
  PutString(w, "Ip", r.ip());
  PutString(w, "Version", r.version());
  PutString(w, "SessionId", r.sessionid());
  w.EndObject();
}

void PutRequest(common::json::Writer& w, const tessel3::MonitorItemsRequest& r) {
  w.BeginObject();
  PutString(w, "Ip", r.ip());
  PutString(w, "SessionId", r.sessionid());
  w.EndObject();
}

void PutRequest(common::json::Writer& w, const tessel3::KernelLogConfRequest& r) {
  w.BeginObject();
  PutString(w, "Ip", r.ip());
  PutString(w, "SessionId", r.sessionid());
  PutInt(w, "TimeStamp", r.timestamp());
  w.EndObject();
}

// Runs once in Start as a check and again for each MonitorItems call, so an edited file takes
// effect without a restart. The parser's default options reject unknown fields, so a misspelled
// name is an error.
absl::Status LoadMonitorItems(const std::string& path, tessel3::MonitorItemsResponse* out) {
  absl::StatusOr<std::string> text = common::file::ToString(path);
  if (!text.ok()) return text.status();
  auto st = google::protobuf::util::JsonStringToMessage(*text, out);
  if (!st.ok()) return absl::InvalidArgumentError(absl::StrCat(path, ": ", st.ToString()));
  return absl::OkStatus();
}

absl::Status LoadKlogRules(const std::string& path, tessel3::KernelLogConfResponse* out) {
  absl::StatusOr<std::string> text = common::file::ToString(path);
  if (!text.ok()) return text.status();
  // Leading blanks are dropped so that the test of the first character finds the bracket.
  // [{"Id":1}] becomes {"KlogConfs":[{"Id":1}]}, while text that starts with a brace is parsed as
  // it stands.
  std::string json(absl::StripLeadingAsciiWhitespace(*text));
  // The file is normally the bare list of rules.
  if (!json.empty() && json[0] == '[') json = absl::StrCat("{\"KlogConfs\":", json, "}");
  auto st = google::protobuf::util::JsonStringToMessage(json, out);
  if (!st.ok()) return absl::InvalidArgumentError(absl::StrCat(path, ": ", st.ToString()));
  return absl::OkStatus();
}

}  // namespace

// Holds the ZooKeeper session and the registered nodes. When the session expires (ZooKeeper was
// away longer than the session timeout) a background thread opens a new session and registers
// again, so the sim stays visible for as long as it runs.
class UpstreamSim::Registrar {
 public:
  Registrar(std::string hosts, std::vector<std::string> paths, std::string payload,
            absl::Duration session_timeout)
      : hosts_(std::move(hosts)),
        paths_(std::move(paths)),
        payload_(std::move(payload)),
        session_timeout_(session_timeout) {}
  ~Registrar() { Close(); }

  // The renewal thread starts only after both steps succeed. After a failure there is no thread,
  // and the destructor closes whatever session was opened.
  absl::Status Start() {
    absl::Status st = Connect();
    if (!st.ok()) return st;
    st = Register();
    if (!st.ok()) return st;
    thread_ = std::thread([this] { RenewLoop(); });
    return absl::OkStatus();
  }

  absl::Status Register() {
    std::lock_guard<std::mutex> op_lock(op_mu_);
    // Set before the attempt, so that the next renewed session registers the nodes too.
    want_registered_ = true;
    return RegisterLocked();
  }

  absl::Status Deregister() {
    std::lock_guard<std::mutex> op_lock(op_mu_);
    // Without this the renewal thread would bring the nodes back after the next expired session.
    // The session itself stays open.
    want_registered_ = false;
    return DeregisterLocked();
  }

  std::vector<std::string> nodes() {
    std::lock_guard<std::mutex> op_lock(op_mu_);
    return nodes_;
  }

  std::pair<int64_t, std::string> session() {
    std::lock_guard<std::mutex> op_lock(op_mu_);
    if (zh_ == nullptr) return {0, ""};
    const clientid_t* id = zoo_client_id(zh_);
    // The password is a fixed-size array of raw bytes that may include zeros, so its length is
    // given explicitly. A client holding both values can attach to this same session.
    return {id->client_id, std::string(id->passwd, sizeof(id->passwd))};
  }

  void Close() {
    {
      // Only state_mu_ is taken here, because the renewal thread may hold op_mu_ while it waits in
      // Connect or pauses between attempts. Setting closing_ and notifying ends those waits early.
      // A second Close returns at once.
      std::lock_guard<std::mutex> lock(state_mu_);
      if (closing_) return;
      closing_ = true;
      state_cv_.notify_all();
    }
    // The join must come before op_mu_ is taken: the renewal thread may need that lock to finish,
    // and waiting for it with the lock held would deadlock.
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> op_lock(op_mu_);
    if (zh_ == nullptr) return;
    // Deleting first makes the nodes vanish at once even when the close itself gets lost.
    if (IsConnected()) (void)DeregisterLocked();
    zookeeper_close(zh_);
    zh_ = nullptr;
  }

 private:
  // Can be called while another thread holds op_mu_ and waits for the connection, so it takes
  // state_mu_ alone. Events about single nodes are ignored; only changes of the session matter.
  static void Watcher(zhandle_t* /*zh*/, int type, int state, const char* /*path*/, void* context) {
    if (type != ZOO_SESSION_EVENT) return;
    auto* self = static_cast<Registrar*>(context);
    std::lock_guard<std::mutex> lock(self->state_mu_);
    self->state_ = state;
    self->state_cv_.notify_all();
  }

  bool IsConnected() {
    std::lock_guard<std::mutex> lock(state_mu_);
    return state_ == ZOO_CONNECTED_STATE;
  }

  // Opens a session (op_mu_ held or not yet shared) and waits for it at most kZkConnectTimeout.
  absl::Status Connect() {
    {
      std::lock_guard<std::mutex> lock(state_mu_);
      // Reset before the handle exists, since the watcher may report the connection at any moment
      // after zookeeper_init2 starts. A leftover expired state would also make RenewLoop discard
      // the new session.
      state_ = 0;
    }
    zh_ = zookeeper_init2(hosts_.c_str(), &Registrar::Watcher,
                          static_cast<int>(absl::ToInt64Milliseconds(session_timeout_)), nullptr,
                          this, 0, &DiscardZkLog);
    if (zh_ == nullptr) {
      return absl::UnavailableError(absl::StrCat("zookeeper_init ", hosts_, ": ", strerror(errno)));
    }
    std::unique_lock<std::mutex> lock(state_mu_);
    state_cv_.wait_for(lock, absl::ToChronoMilliseconds(kZkConnectTimeout),
                       [this] { return state_ == ZOO_CONNECTED_STATE || closing_; });
    // The state is tested instead of the result of the wait, because closing_ also ends the wait
    // and may do so without a connection.
    if (state_ != ZOO_CONNECTED_STATE) {
      // zookeeper_close waits for the library's threads, and one of them may be in Watcher wanting
      // state_mu_. Closing with the lock held could hang.
      lock.unlock();
      zookeeper_close(zh_);
      zh_ = nullptr;
      return absl::UnavailableError(absl::StrCat("cannot connect to ZooKeeper at ", hosts_));
    }
    return absl::OkStatus();
  }

  absl::Status RegisterLocked() {
    // Existing nodes make a repeated call harmless. Having no session is not an error either: when
    // a renewal is pending, RenewLoop registers once it has connected.
    if (!nodes_.empty() || zh_ == nullptr) return absl::OkStatus();
    for (const std::string& path : paths_) {
      // Parents are persistent: other servers register under the same paths.
      for (size_t pos = path.find('/', 1); pos != std::string::npos;
           pos = path.find('/', pos + 1)) {
        // The search starts at index 1 to skip the leading slash. For /ns/transfer this loop
        // creates /ns, and the call after it creates /ns/transfer. An existing node is fine, as
        // other servers share the parents.
        int rc = zoo_create(zh_, path.substr(0, pos).c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0,
                            nullptr, 0);
        if (rc != ZOK && rc != ZNODEEXISTS) return ZkError(rc, "create", path.substr(0, pos));
      }
      int rc = zoo_create(zh_, path.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
      if (rc != ZOK && rc != ZNODEEXISTS) return ZkError(rc, "create", path);
      std::string prefix = path + "/node-";
      // ZooKeeper appends a ten-digit number to the prefix. For /ns/transfer/node- the prefix has
      // 18 characters, the buffer 50 and the final name 28, which leaves room for the closing
      // zero.
      std::string created(prefix.size() + 32, '\0');
      // The ephemeral flag ties the node to this session, so it goes away when the session ends.
      // The sequence flag gives each registration its own name under a shared path.
      rc = zoo_create(zh_, prefix.c_str(), payload_.data(), static_cast<int>(payload_.size()),
                      &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL | ZOO_SEQUENCE, created.data(),
                      static_cast<int>(created.size()));
      if (rc != ZOK) return ZkError(rc, "create", prefix);
      // Cuts the buffer at the closing zero, so that nodes_ holds the exact path that zoo_delete
      // needs.
      created.resize(strlen(created.c_str()));
      nodes_.push_back(std::move(created));
    }
    return absl::OkStatus();
  }

  absl::Status DeregisterLocked() {
    absl::Status result;
    for (const std::string& node : nodes_) {
      int rc = zh_ == nullptr ? ZOK : zoo_delete(zh_, node.c_str(), -1);
      // A node that is already gone counts as deleted. The loop goes on after an error and reports
      // the first one.
      if (rc != ZOK && rc != ZNONODE && result.ok()) result = ZkError(rc, "delete", node);
    }
    nodes_.clear();
    return result;
  }

  static absl::Status ZkError(int rc, const std::string& op, const std::string& path) {
    return absl::UnavailableError(absl::StrCat("ZooKeeper ", op, " ", path, ": ", zerror(rc)));
  }

  void RenewLoop() {
    while (true) {
      {
        std::unique_lock<std::mutex> lock(state_mu_);
        state_cv_.wait(lock, [this] { return closing_ || state_ == ZOO_EXPIRED_SESSION_STATE; });
        if (closing_) return;
      }
      // Taken only after state_mu_ has been released. Elsewhere op_mu_ comes first and state_mu_
      // second, and the opposite order could deadlock with Connect or Close.
      std::lock_guard<std::mutex> op_lock(op_mu_);
      // An expired handle cannot be used again. Closing it before Connect also ends its callbacks,
      // so they cannot disturb the state of the new session.
      if (zh_ != nullptr) zookeeper_close(zh_);
      zh_ = nullptr;
      nodes_.clear();  // they went with the session
      absl::Status st = Connect();
      if (st.ok() && want_registered_) st = RegisterLocked();
      if (!st.ok()) {
        // A failed Connect has already cleared zh_, so this is for a failed registration. Ending
        // the session also removes nodes created before the error, and the next attempt starts
        // from nothing.
        if (zh_ != nullptr) zookeeper_close(zh_);
        zh_ = nullptr;
        nodes_.clear();
        std::unique_lock<std::mutex> lock(state_mu_);
        if (closing_) return;
        fprintf(stderr, "upstream-sim: ZooKeeper session renewal: %s\n",
                std::string(st.message()).c_str());
        // Try again after a pause, through the same path as an expired session.
        state_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return closing_; });
        // Makes the wait at the top of the loop return at once, which starts the next attempt. If
        // Close ended the pause, closing_ is tested first there and the thread leaves.
        state_ = ZOO_EXPIRED_SESSION_STATE;
      }
    }
  }

  const std::string hosts_;
  const std::vector<std::string> paths_;
  const std::string payload_;
  const absl::Duration session_timeout_;

  std::mutex op_mu_;  // guards zh_, nodes_, want_registered_; held during ZooKeeper calls
  // Null whenever there is no open session: before Start, after a failed renewal and after Close.
  zhandle_t* zh_ = nullptr;
  std::vector<std::string> nodes_;
  bool want_registered_ = true;

  std::mutex state_mu_;  // guards state_, closing_; never held during ZooKeeper calls
  std::condition_variable state_cv_;
  // Zero stands for neither connected nor expired, so it satisfies neither wait.
  int state_ = 0;
  bool closing_ = false;

  // Joined in Close, which the destructor calls; destroying a std::thread that is still joinable
  // would end the process.
  std::thread thread_;
};

// Both upload methods run through Handle and differ only in their message types and in the list
// that keeps them. sim_ points back to the UpstreamSim that owns this service.
class UpstreamSim::TransferService final : public tessel3::Transfer::Service {
 public:
  explicit TransferService(UpstreamSim* sim) : sim_(sim) {}

  grpc::Status Update(grpc::ServerContext* /*context*/, const tessel3::TransferRequest* request,
                      tessel3::TransferResponse* reply) override {
    return Handle(kUpdateMethod, *request, reply, &sim_->transfer_requests_);
  }

  grpc::Status StringUpdate(grpc::ServerContext* /*context*/,
                            const tessel3::TransferStringRequest* request,
                            tessel3::TransferStringResponse* reply) override {
    return Handle(kStringUpdateMethod, *request, reply, &sim_->string_requests_);
  }

 private:
  template <typename Request, typename Reply>
  grpc::Status Handle(const char* method, const Request& request, Reply* reply,
                      std::vector<Request>* kept) {
    // Taken before Enter, so the latency in the reply includes the configured delay.
    const absl::Duration start = common::SystemClock().Monotonic();
    grpc::Status status = sim_->Enter(method);
    // Checked after Enter, so a call with a wrong token is still counted and can use up a forced
    // failure. With no token configured, every token is accepted.
    if (status.ok() && !sim_->options_.token.empty() && request.token() != sim_->options_.token) {
      status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid token");
    }
    // Avoids building the JSON of a large batch when there is nowhere to write it.
    if (sim_->Writing()) {
      common::json::Writer w;
      // Leaves the outer object open: WriteLine adds the status of a failed call and closes it.
      PutRequest(w.BeginObject().Key("method").String(method).Key("request"), request);
      sim_->WriteLine(&w, status);
    }
    sim_->live_.Request(method, status.ok());
    if (!status.ok()) return status;
    sim_->live_.Records(request);
    int64_t total = request.metricvalues_size();
    // Done before the reply is sent, so a client that has its answer can rely on RecordsReceived
    // including the batch.
    sim_->Keep(kept, request, total);
    reply->set_total(total);
    reply->set_invalid(sim_->InvalidFor(total));
    reply->set_message("ok");
    reply->set_sessionid(request.sessionid());
    reply->set_latency(absl::ToInt64Microseconds(common::SystemClock().Monotonic() - start));
    return grpc::Status::OK;
  }

  UpstreamSim* sim_;
};

// The methods share Begin for counting and logging, then fill their own replies. Unlike the
// Transfer service, this one does not check the token.
class UpstreamSim::RozavErovorService final : public tessel3::RozavErovor::Service {
 public:
  explicit RozavErovorService(UpstreamSim* sim) : sim_(sim) {}

  grpc::Status HeartbeatAlive(grpc::ServerContext* /*context*/,
                              const tessel3::HeartbeatAliveRequest* request,
                              tessel3::HeartbeatAliveResponse* reply) override {
    grpc::Status status = Begin(kHeartbeatAliveMethod, *request);
    if (!status.ok()) return status;
    // Zero records: a heartbeat is kept but does not move the totals that WaitForRecords watches.
    sim_->Keep(&sim_->alive_requests_, *request, 0);
    reply->set_ip(request->ip());
    reply->set_count(request->count());
    reply->set_timestamp(request->timestamp());
    return grpc::Status::OK;
  }

  grpc::Status ReportVersion(grpc::ServerContext* /*context*/,
                             const tessel3::ReportVersionRequest* request,
                             tessel3::ReportVersionResponse* reply) override {
    grpc::Status status = Begin(kReportVersionMethod, *request);
    if (!status.ok()) return status;
    sim_->Keep(&sim_->version_requests_, *request, 0);
    reply->set_sessionid(request->sessionid());
    return grpc::Status::OK;
  }

  grpc::Status MonitorItems(grpc::ServerContext* /*context*/,
                            const tessel3::MonitorItemsRequest* request,
                            tessel3::MonitorItemsResponse* reply) override {
    grpc::Status status = Begin(kMonitorItemsMethod, *request);
    if (!status.ok()) return status;
    if (!sim_->options_.monitor_file.empty()) {
      absl::Status st = LoadMonitorItems(sim_->options_.monitor_file, reply);
      if (!st.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, std::string(st.message()));
    }
    // Set after the file is loaded, so the caller's session id replaces one that the file may
    // contain.
    reply->set_sessionid(request->sessionid());
    return grpc::Status::OK;
  }

  grpc::Status KernelLogConf(grpc::ServerContext* /*context*/,
                             const tessel3::KernelLogConfRequest* request,
                             tessel3::KernelLogConfResponse* reply) override {
    grpc::Status status = Begin(kKernelLogConfMethod, *request);
    if (!status.ok()) return status;
    if (!sim_->options_.klog_file.empty()) {
      absl::Status st = LoadKlogRules(sim_->options_.klog_file, reply);
      if (!st.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, std::string(st.message()));
    }
    reply->set_sessionid(request->sessionid());
    return grpc::Status::OK;
  }

 private:
  // Writes and counts the call whether or not Enter let it through, then hands the status back.
  // The caller must return a failed status without filling the reply.
  template <typename Request>
  grpc::Status Begin(const char* method, const Request& request) {
    grpc::Status status = sim_->Enter(method);
    if (sim_->Writing()) {
      common::json::Writer w;
      PutRequest(w.BeginObject().Key("method").String(method).Key("request"), request);
      sim_->WriteLine(&w, status);
    }
    sim_->live_.Request(method, status.ok());
    return status;
  }

  UpstreamSim* sim_;
};

// The three values that can change while serving are copied into atomics of their own; handlers
// read the rest of the options from options_.
UpstreamSim::UpstreamSim(const Options& options)
    : options_(options),
      fail_next_(options.fail_next),
      delay_ns_(absl::ToInt64Nanoseconds(options.delay)),
      invalid_(options.invalid) {}

UpstreamSim::~UpstreamSim() { Stop(); }

absl::StatusOr<std::unique_ptr<UpstreamSim>> UpstreamSim::Start(const Options& options) {
  // From here on, each error return destroys the sim, and its destructor runs Stop, which undoes
  // whatever was already started.
  std::unique_ptr<UpstreamSim> sim(new UpstreamSim(options));
  // The last colon separates the port, so [::1]:5000 gives the host [::1]. An address such as
  // :5000 is refused because it has no host.
  size_t colon = options.listen.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return absl::InvalidArgumentError("listen address must be host:port, got " + options.listen);
  }
  sim->host_ = options.listen.substr(0, colon);
  // Bad answer files are found now rather than at the first call.
  if (!options.monitor_file.empty()) {
    tessel3::MonitorItemsResponse probe;
    absl::Status st = LoadMonitorItems(options.monitor_file, &probe);
    if (!st.ok()) return st;
  }
  if (!options.klog_file.empty()) {
    tessel3::KernelLogConfResponse probe;
    absl::Status st = LoadKlogRules(options.klog_file, &probe);
    if (!st.ok()) return st;
  }
  if (options.out == "-") {
    // Standard output is not owned, so own_out_ stays false and Stop does not close it.
    sim->out_ = stdout;
  } else if (!options.out.empty()) {
    sim->out_ = fopen(options.out.c_str(), "ae");
    if (sim->out_ == nullptr) {
      return absl::InvalidArgumentError(
          absl::StrCat("cannot open ", options.out, ": ", strerror(errno)));
    }
    sim->own_out_ = true;
  }

  sim->transfer_ = std::make_unique<TransferService>(sim.get());
  sim->rozav_ = std::make_unique<RozavErovorService>(sim.get());
  grpc::ServerBuilder builder;
  // The port really bound is stored in port_ when the server starts, so the variable must outlive
  // the builder call; it lives in the sim.
  builder.AddListeningPort(options.listen, grpc::InsecureServerCredentials(), &sim->port_);
  builder.RegisterService(sim->transfer_.get());
  builder.RegisterService(sim->rozav_.get());
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  // A second server on a port already taken must fail instead of sharing it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Handlers may run from this point on, which is why the output and both services are set up
  // earlier.
  sim->server_ = builder.BuildAndStart();
  if (sim->server_ == nullptr || sim->port_ == 0) {
    return absl::UnavailableError("cannot listen on " + options.listen);
  }

  std::vector<std::string> paths;
  for (const std::string* p : {&options.transfer_path, &options.hbs_path, &options.gray_path}) {
    if (p->empty()) continue;
    // RegisterLocked splits the path at its slashes and adds /node- itself, so a trailing slash
    // would leave an empty part in the name. A lone / is refused as well.
    if ((*p)[0] != '/' || p->back() == '/') {
      return absl::InvalidArgumentError("bad ZooKeeper path: " + *p);
    }
    paths.push_back(*p);
  }
  if (!options.zk.empty() && !paths.empty()) {
    nameservice::NameNodeContent content;
    content.set_ip(options.advertise_ip);
    content.set_port(static_cast<uint32_t>(sim->port_));
    sim->registrar_ = std::make_unique<Registrar>(
        options.zk, std::move(paths), content.SerializeAsString(), options.zk_session_timeout);
    absl::Status st = sim->registrar_->Start();
    if (!st.ok()) return st;
  }
  return sim;
}

std::string UpstreamSim::address() const { return absl::StrCat(host_, ":", port_); }

void UpstreamSim::FailNext(int64_t n) { fail_next_.store(n); }

// Takes effect at the next Enter; a call that is already waiting keeps its earlier delay.
void UpstreamSim::SetDelay(absl::Duration d) { delay_ns_.store(absl::ToInt64Nanoseconds(d)); }

void UpstreamSim::SetInvalid(int64_t n) { invalid_.store(n); }

// For a batch of 10, a setting of -1 gives 10, 3 gives 3 and 25 gives 10.
int64_t UpstreamSim::InvalidFor(int64_t total) const {
  int64_t invalid = invalid_.load();
  if (invalid < 0) return total;
  return invalid < total ? invalid : total;
}

grpc::Status UpstreamSim::Enter(const char* method) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = calls_.find(method);
  if (it == calls_.end()) it = calls_.emplace(method, 0).first;
  // Counted before the delay and before any failure, so CallCount includes calls that were
  // refused.
  ++it->second;
  int64_t delay_ns = delay_ns_.load();
  if (delay_ns > 0) {
    // The wait releases mu_, so delayed calls do not hold up others. Stop sets stopping_ and
    // notifies, which cuts the delay short.
    cv_.wait_for(lock, std::chrono::nanoseconds(delay_ns), [this] { return stopping_; });
  }
  if (stopping_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "upstream-sim stopping");
  lock.unlock();
  if (!options_.fail_method.empty() && options_.fail_method != method) return grpc::Status::OK;
  int64_t left = fail_next_.load();
  // A failed exchange reloads left, so each forced failure is used by exactly one call. With 1
  // left and two calls at once, one changes 1 to 0 and fails; the other reads 0 and goes through.
  while (left > 0 && !fail_next_.compare_exchange_weak(left, left - 1)) {
  }
  // left still holds the value from before the decrement, so a positive number means this call
  // took one of the failures.
  if (left > 0) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "upstream-sim: forced failure");
  return grpc::Status::OK;
}

// The answer can be out of date at once, because Stop may clear out_ right after it; WriteLine
// therefore checks again under the lock.
bool UpstreamSim::Writing() {
  std::lock_guard<std::mutex> lock(out_mu_);
  return out_ != nullptr;
}

void UpstreamSim::WriteLine(common::json::Writer* w, const grpc::Status& status) {
  if (!status.ok()) w->Key("status").String(CodeName(status.error_code()));
  w->EndObject();
  std::string line = w->Take();
  line.push_back('\n');
  // The line is complete before the lock is taken, and a single write under it keeps lines from
  // parallel calls apart.
  std::lock_guard<std::mutex> lock(out_mu_);
  if (out_ == nullptr) return;
  fwrite(line.data(), 1, line.size(), out_);
  fflush(out_);
}

template <typename T>
void UpstreamSim::Keep(std::vector<T>* list, const T& request, int64_t records) {
  bool keep;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The first lock only decides whether a copy is worth making; records_ grows later for dropped
    // requests too.
    keep = static_cast<int64_t>(list->size()) < options_.keep_requests &&
           kept_records_ + records <= options_.keep_records;
  }
  // The copy is made outside the lock: batches can be large.
  std::unique_ptr<T> copy = keep ? std::make_unique<T>(request) : nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  records_ += records;
  // Another handler may have filled the list while the copy was made. With a limit of 2 and one
  // kept request, two handlers can both decide to keep; the second then finds 2 and drops its
  // copy.
  if (copy != nullptr && static_cast<int64_t>(list->size()) < options_.keep_requests) {
    list->push_back(std::move(*copy));
    kept_records_ += records;
  }
  cv_.notify_all();
}

std::vector<tessel3::TransferRequest> UpstreamSim::TransferRequests() {
  // The caller gets a copy made under the lock, so later requests do not change it. The three
  // getters below work the same way.
  std::lock_guard<std::mutex> lock(mu_);
  return transfer_requests_;
}

std::vector<tessel3::TransferStringRequest> UpstreamSim::StringRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  return string_requests_;
}

std::vector<tessel3::HeartbeatAliveRequest> UpstreamSim::AliveRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  return alive_requests_;
}

std::vector<tessel3::ReportVersionRequest> UpstreamSim::VersionRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  return version_requests_;
}

int64_t UpstreamSim::CallCount(absl::string_view method) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = calls_.find(method);
  return it == calls_.end() ? 0 : it->second;
}

int64_t UpstreamSim::RecordsReceived() {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

// Compares with the total since the start, not since this call, so it returns true at once if n
// was already reached. False means the timeout passed first.
bool UpstreamSim::WaitForRecords(int64_t n, absl::Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, absl::ToChronoNanoseconds(timeout), [&] { return records_ >= n; });
}

std::vector<std::string> UpstreamSim::RegisteredNodes() {
  // registrar_ is set in Start before the sim is handed out and not replaced later, so it is read
  // without a lock. It is null when no ZooKeeper registration was configured.
  return registrar_ == nullptr ? std::vector<std::string>{} : registrar_->nodes();
}

std::pair<int64_t, std::string> UpstreamSim::ZkSession() {
  return registrar_ == nullptr ? std::pair<int64_t, std::string>{0, ""} : registrar_->session();
}

absl::Status UpstreamSim::Deregister() {
  return registrar_ == nullptr ? absl::OkStatus() : registrar_->Deregister();
}

absl::Status UpstreamSim::Register() {
  return registrar_ == nullptr ? absl::OkStatus() : registrar_->Register();
}

void UpstreamSim::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Makes Stop repeatable: the destructor calls it again after an explicit Stop.
    if (stopping_) return;
    stopping_ = true;
    cv_.notify_all();
  }
  // Gone from the name service first, as a real server leaving would be.
  if (registrar_ != nullptr) registrar_->Close();
  if (server_ != nullptr) {
    // Handlers finish quickly once stopping_ is set; the short deadline is for the connections,
    // which gRPC would otherwise keep open for as long as the clients keep their channels.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
    // Returns once the server has shut down and its handlers have ended, so none of them can still
    // use the file closed below.
    server_->Wait();
  }
  // The handlers have ended: order their last steps under these locks before the teardown.
  { std::lock_guard<std::mutex> lock(mu_); }
  live_.Settle();
  std::lock_guard<std::mutex> lock(out_mu_);
  if (own_out_ && out_ != nullptr) fclose(out_);
  // Cleared under out_mu_, so Writing and WriteLine treat the output as switched off from here on.
  out_ = nullptr;
}

}  // namespace upstream_sim
