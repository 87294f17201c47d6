// SPDX-License-Identifier: Apache-2.0
#include "tools/upstream-sim/upstream_sim.h"

#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "common/clock.h"
#include "common/testing/temp_dir.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "proto/name_node.pb.h"
#include "tests/support/child_process.h"
#include "tests/support/zk_server.h"

namespace upstream_sim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Splits a file into lines without their newlines. A file that cannot be opened gives an empty
// list, so the caller's check on the line count is what reports it.
std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Makes a new context for each call, because gRPC does not allow a ClientContext to be reused. The
// 5 s deadline turns a hung sim into a failed call instead of a hung test. The context can be
// neither copied nor moved, hence the pointer.
std::unique_ptr<grpc::ClientContext> Context() {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  return context;
}

// Talks to a sim over loopback gRPC, as the agent does.
struct Client {
  // Creating a channel does not connect yet, so a dead address is no error here. It shows up as
  // the status of the first call, which the test of Stop() relies on.
  explicit Client(const std::string& address)
      : channel(grpc::CreateChannel(address, grpc::InsecureChannelCredentials())),
        transfer(tessel3::Transfer::NewStub(channel)),
        rozav(tessel3::RozavErovor::NewStub(channel)) {}

  // The temporary context lives until the end of the full expression, so it outlasts the blocking
  // call that uses its raw pointer.
  grpc::Status Update(const tessel3::TransferRequest& request, tessel3::TransferResponse* reply) {
    return transfer->Update(Context().get(), request, reply);
  }
  grpc::Status Alive(const tessel3::HeartbeatAliveRequest& request,
                     tessel3::HeartbeatAliveResponse* reply) {
    return rozav->HeartbeatAlive(Context().get(), request, reply);
  }

  // Must stay declared before the stubs: members are initialized in declaration order, and both
  // stubs are built from the channel.
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<tessel3::Transfer::Stub> transfer;
  std::unique_ptr<tessel3::RozavErovor::Stub> rozav;
};

// Builds a request whose records differ only in their value, 0 to records-1. With records = 0 the
// request has no metric values at all. The default empty token suits only a sim started without a
// token.
tessel3::TransferRequest Batch(int records, const std::string& token = "") {
  tessel3::TransferRequest request;
  request.set_sessionid("sess-1");
  request.set_ip("10.0.0.1");
  request.set_token(token);
  for (int i = 0; i < records; ++i) {
    auto* m = request.add_metricvalues();
    m->set_metric("cpu.idle");
    m->set_endpoint("host-a");
    m->set_value(i);
  }
  return request;
}

// One ZooKeeper server is shared by the whole suite, so the tests that register use paths of their
// own (/reg, /expiry, /exe) and can count the children of a path without seeing another test's
// nodes.
class UpstreamSimTest : public ::testing::Test {
 protected:
  // Sets exactly one of the two static pointers: the server on success, the error text on failure.
  // The failure is not asserted here but kept, so that SetUp() can report the reason in each test.
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<test_support::ZkServer>> server =
        test_support::ZkServer::Start();
    if (server.ok()) {
      // Ownership passes from the unique_ptr to the raw static pointer; TearDownTestSuite()
      // deletes it.
      zk_ = server->release();
    } else {
      zk_error_ = new std::string(server.status().ToString());
    }
  }
  // Deleting the pointer that was never set is a no-op. Both are reset to null so that a repeated
  // run of the suite in one process starts from a clean state.
  static void TearDownTestSuite() {
    delete zk_;
    zk_ = nullptr;
    delete zk_error_;
    zk_error_ = nullptr;
  }
  // The error text is dereferenced only when the assertion fails, which is when zk_ is null and
  // zk_error_ is therefore set.
  void SetUp() override { ASSERT_NE(zk_, nullptr) << *zk_error_; }

  // Uses EXPECT and returns null on failure, since ASSERT macros work only in functions returning
  // void. Callers must check the result for null before using it.
  std::unique_ptr<test_support::ZkTestClient> ZkClient() {
    absl::StatusOr<std::unique_ptr<test_support::ZkTestClient>> client =
        test_support::ZkTestClient::Connect(zk_->connect_string());
    EXPECT_TRUE(client.ok()) << client.status();
    return client.ok() ? *std::move(client) : nullptr;
  }

  static test_support::ZkServer* zk_;
  static std::string* zk_error_;
  // Not static: each test gets its own fixture object and so its own directory, and file names may
  // repeat between tests.
  common::testing::TempDir tmp_;
};

test_support::ZkServer* UpstreamSimTest::zk_ = nullptr;
std::string* UpstreamSimTest::zk_error_ = nullptr;

// Follows the registration through its whole life with a second, independent ZooKeeper client:
// registered by Start(), removed by Deregister(), back after Register() and gone again after
// Stop().
TEST_F(UpstreamSimTest, RegistersUnderEachPathUntilStopped) {
  Options options;
  options.zk = zk_->connect_string();
  options.transfer_path = "/reg/ns/transfer";
  options.hbs_path = "/reg/ns/hbs";
  options.gray_path = "/reg/gray";
  absl::StatusOr<std::unique_ptr<UpstreamSim>> sim = UpstreamSim::Start(options);
  ASSERT_TRUE(sim.ok()) << sim.status();
  EXPECT_EQ((*sim)->address(), "127.0.0.1:" + std::to_string((*sim)->port()));
  std::unique_ptr<test_support::ZkTestClient> zk = ZkClient();
  ASSERT_NE(zk, nullptr);

  std::vector<std::string> nodes;
  // The order transfer, hbs, gray matters: `nodes` is filled in this order and later compared
  // element by element with RegisteredNodes().
  for (const std::string& path : {options.transfer_path, options.hbs_path, options.gray_path}) {
    SCOPED_TRACE(path);
    absl::StatusOr<std::vector<std::string>> children = zk->Children(path);
    ASSERT_TRUE(children.ok()) << children.status();
    ASSERT_EQ(children->size(), 1u);
    EXPECT_THAT((*children)[0], StartsWith("node-"));
    std::string node = path + "/" + (*children)[0];
    nodes.push_back(node);
    absl::StatusOr<std::string> payload = zk->Get(node);
    ASSERT_TRUE(payload.ok()) << payload.status();
    // The node's data is a serialized NameNodeContent. Since the sim listens on port 0, the port
    // in it must be the one really bound, not the one asked for.
    nameservice::NameNodeContent content;
    ASSERT_TRUE(content.ParseFromString(*payload));
    EXPECT_EQ(content.ip(), "127.0.0.1");
    EXPECT_EQ(content.port(), static_cast<uint32_t>((*sim)->port()));
  }
  EXPECT_EQ((*sim)->RegisteredNodes(), nodes);

  ASSERT_TRUE((*sim)->Deregister().ok());
  // The fallback list holds one entry, so a failed read counts as "not empty" and fails the check.
  // With an empty fallback an error would look like a successful removal.
  EXPECT_TRUE(zk->Children(options.transfer_path).value_or(std::vector<std::string>{"?"}).empty());
  EXPECT_TRUE((*sim)->RegisteredNodes().empty());
  ASSERT_TRUE((*sim)->Register().ok());
  // Here the fallback is empty for the opposite reason: one child is expected, so a failed read
  // must give a size other than 1.
  EXPECT_EQ(zk->Children(options.hbs_path).value_or(std::vector<std::string>{}).size(), 1u);

  std::string address = (*sim)->address();
  (*sim)->Stop();
  for (const std::string& path : {options.transfer_path, options.hbs_path, options.gray_path}) {
    EXPECT_TRUE(zk->Children(path).value_or(std::vector<std::string>{"?"}).empty()) << path;
  }
  tessel3::HeartbeatAliveResponse reply;
  // With nothing listening on the port the connection is refused, and the call fails at once with
  // UNAVAILABLE instead of running into its deadline.
  EXPECT_EQ(Client(address).Alive({}, &reply).error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(UpstreamSimTest, ComesBackAfterItsSessionExpired) {
  Options options;
  options.zk = zk_->connect_string();
  options.transfer_path = "/expiry/transfer";
  absl::StatusOr<std::unique_ptr<UpstreamSim>> sim = UpstreamSim::Start(options);
  ASSERT_TRUE(sim.ok()) << sim.status();
  std::unique_ptr<test_support::ZkTestClient> zk = ZkClient();
  ASSERT_NE(zk, nullptr);
  std::vector<std::string> first = (*sim)->RegisteredNodes();
  ASSERT_EQ(first.size(), 1u);

  // The session ends (as when ZooKeeper dropped it): its node is gone with it, and the sim opens
  // a new session and registers again.
  auto [session_id, password] = (*sim)->ZkSession();
  // ZkSession() gives id 0 when there is no session, and there would be nothing to expire.
  ASSERT_NE(session_id, 0);
  ASSERT_TRUE(
      test_support::ZkTestClient::ExpireSession(zk_->connect_string(), session_id, password).ok());
  // Taken from the monotonic clock, so a change of the wall clock cannot shorten or stretch the
  // wait.
  absl::Duration deadline = common::SystemClock().Monotonic() + absl::Seconds(15);
  // Polls until the sim reports another session id. Running into the deadline just ends the loop;
  // the check after it turns that into a failure.
  while ((*sim)->ZkSession().first == session_id && common::SystemClock().Monotonic() < deadline) {
    absl::SleepFor(absl::Milliseconds(20));
  }
  EXPECT_NE((*sim)->ZkSession().first, session_id);
  // A new session id does not yet mean that the node exists, so the child is waited for
  // separately.
  absl::StatusOr<std::vector<std::string>> children =
      zk->WaitForChildren(options.transfer_path, 1, absl::Seconds(15));
  ASSERT_TRUE(children.ok()) << children.status();
  // Comparing with the old name makes sure the child found is not the node of the expired session.
  EXPECT_NE(options.transfer_path + "/" + (*children)[0], first[0]) << "a new node";
  EXPECT_EQ((*sim)->RegisteredNodes(),
            std::vector<std::string>{options.transfer_path + "/" + (*children)[0]});
}

// Runs two accepted and two refused calls against a sim that demands a token, then checks the same
// four calls in three places: the kept requests, the counters and the out file.
TEST_F(UpstreamSimTest, AnswersUpdatesAndWritesOneLinePerRequest) {
  Options options;
  options.out = tmp_.Join("requests.jsonl");
  options.token = "s3cret";
  absl::StatusOr<std::unique_ptr<UpstreamSim>> sim = UpstreamSim::Start(options);
  ASSERT_TRUE(sim.ok()) << sim.status();
  Client client((*sim)->address());

  tessel3::TransferRequest request;
  request.set_sessionid("sess-1");
  request.set_ip("10.0.0.1");
  request.set_token("s3cret");
  auto* full = request.add_metricvalues();
  full->set_metric("cpu.idle");
  full->set_endpoint("host-a");
  full->set_tags("core=0");
  full->set_value(97.5);
  full->set_timestamp(1700000000);
  full->set_metrictype("GAUGE");
  full->set_frequency(60);
  // This record and the next set a single field each. They show that unset fields are left out of
  // the JSON line: {"Metric":"zero"} and {"Value":-3}.
  request.add_metricvalues()->set_metric("zero");
  request.add_metricvalues()->set_value(-3);
  tessel3::TransferResponse reply;
  grpc::Status status = client.Update(request, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.total(), 3);
  EXPECT_EQ(reply.invalid(), 0);
  EXPECT_EQ(reply.message(), "ok");
  EXPECT_EQ(reply.sessionid(), "sess-1");
  EXPECT_GE(reply.latency(), 0);

  tessel3::TransferStringRequest text;
  text.set_sessionid("sess-2");
  text.set_token("s3cret");
  auto* value = text.add_metricvalues();
  value->set_metric("os.name");
  // The quotes in the value make the out file prove its JSON escaping.
  value->set_value("Debian \"12\"");
  tessel3::TransferStringResponse text_reply;
  status = client.transfer->StringUpdate(Context().get(), text, &text_reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(text_reply.total(), 1);
  EXPECT_EQ(text_reply.sessionid(), "sess-2");

  // Wrong and missing tokens are refused and not kept, but still counted and written.
  for (const char* token : {"wrong", ""}) {
    tessel3::TransferRequest bad = Batch(2, token);
    status = client.Update(bad, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << token;
  }

  std::vector<tessel3::TransferRequest> kept = (*sim)->TransferRequests();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].SerializeAsString(), request.SerializeAsString());
  ASSERT_EQ((*sim)->StringRequests().size(), 1u);
  EXPECT_EQ((*sim)->StringRequests()[0].metricvalues(0).value(), "Debian \"12\"");
  // One accepted call plus the two refused ones.
  EXPECT_EQ((*sim)->CallCount(kUpdateMethod), 3);
  EXPECT_EQ((*sim)->CallCount(kStringUpdateMethod), 1);
  EXPECT_EQ((*sim)->CallCount(kHeartbeatAliveMethod), 0);
  // Three numeric records and one string record. The two refused batches of two records add
  // nothing, otherwise this would be 8.
  EXPECT_EQ((*sim)->RecordsReceived(), 4);
  // A total already reached gives true even with no time to wait. The fifth record never comes, so
  // the next call uses up its 50 ms and gives false.
  EXPECT_TRUE((*sim)->WaitForRecords(4, absl::ZeroDuration()));
  EXPECT_FALSE((*sim)->WaitForRecords(5, absl::Milliseconds(50)));

  // The sim is still running here, so each line must have reached the file by the time its call
  // returned, not only when the stream is closed.
  std::vector<std::string> lines = ReadLines(options.out);
  ASSERT_EQ(lines.size(), 4u);
  // The whole line is compared, which fixes the member order too. The token itself is replaced by
  // TokenSet, and a call answered with OK has no "status" member.
  EXPECT_EQ(lines[0], R"({"method":"/tessel3.Transfer/Update","request":{"SessionId":"sess-1",)"
                      R"("Ip":"10.0.0.1","MetricValues":[{"Metric":"cpu.idle","Endpoint":"host-a",)"
                      R"("Tags":"core=0","Value":97.5,"Timestamp":1700000000,"MetricType":"GAUGE",)"
                      R"("Frequency":60},{"Metric":"zero"},{"Value":-3}],"TokenSet":true}})");
  EXPECT_EQ(lines[1],
            R"({"method":"/tessel3.Transfer/StringUpdate","request":{"SessionId":"sess-2",)"
            R"("MetricValues":[{"Metric":"os.name","Value":"Debian \"12\""}],"TokenSet":true}})");
  // TokenSet tells only whether a token came with the request, not whether it was right: true for
  // "wrong", false for the empty one.
  EXPECT_THAT(lines[2], HasSubstr(R"("TokenSet":true},"status":"UNAUTHENTICATED"})"));
  EXPECT_THAT(lines[3], HasSubstr(R"("TokenSet":false},"status":"UNAUTHENTICATED"})"));
  for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("s3cret")));
}

TEST_F(UpstreamSimTest, ForcedFailuresHitExactlyTheNextCalls) {
  absl::StatusOr<std::unique_ptr<UpstreamSim>> sim = UpstreamSim::Start(Options{});
  ASSERT_TRUE(sim.ok()) << sim.status();
  Client client((*sim)->address());
  tessel3::HeartbeatAliveRequest alive;
  alive.set_ip("10.0.0.1");
  alive.set_count(7);
  alive.set_timestamp(1700000123);
  tessel3::HeartbeatAliveResponse alive_reply;
  tessel3::TransferResponse reply;

  (*sim)->FailNext(2);
  // Failures are shared by all methods.
  EXPECT_EQ(client.Alive(alive, &alive_reply).error_code(), grpc::StatusCode::UNAVAILABLE);
  // Uses up the second and last forced failure, though the first went to another method.
  EXPECT_EQ(client.Update(Batch(1), &reply).error_code(), grpc::StatusCode::UNAVAILABLE);
  grpc::Status status = client.Alive(alive, &alive_reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(alive_reply.ip(), "10.0.0.1");
  EXPECT_EQ(alive_reply.count(), 7);
  EXPECT_EQ(alive_reply.timestamp(), 1700000123);
  EXPECT_TRUE(client.Update(Batch(1), &reply).ok());

  // Each method was called twice, failing once and succeeding once. The failed calls are counted
  // here but are missing from the kept requests and the record total below.
  EXPECT_EQ((*sim)->CallCount(kHeartbeatAliveMethod), 2);
  EXPECT_EQ((*sim)->CallCount(kUpdateMethod), 2);
  ASSERT_EQ((*sim)->AliveRequests().size(), 1u);
  EXPECT_EQ((*sim)->AliveRequests()[0].count(), 7);
  EXPECT_EQ((*sim)->TransferRequests().size(), 1u);
  EXPECT_EQ((*sim)->RecordsReceived(), 1);
}

TEST_F(UpstreamSimTest, ForcedFailuresOfOneMethodLeaveTheOthersAlone) {
  Options options;
  options.fail_next = 1;
  // Has to be the full method path, not just "Update". The first Alive call then passes without
  // using up the single failure, which is still there for the Update after it.
  options.fail_method = kUpdateMethod;
  absl::StatusOr<std::unique_ptr<UpstreamSim>> sim = UpstreamSim::Start(options);
  ASSERT_TRUE(sim.ok()) << sim.status();
  Client client((*sim)->address());
  tessel3::HeartbeatAliveRequest alive;
  alive.set_ip("10.0.0.1");
  tessel3::HeartbeatAliveResponse alive_reply;
  tessel3::TransferResponse reply;
  EXPECT_TRUE(client.Alive(alive, &alive_reply).ok());
  EXPECT_EQ(client.Update(Batch(1), &reply).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(client.Alive(alive, &alive_reply).ok());
  EXPECT_TRUE(client.Update(Batch(1), &reply).ok());
  EXPECT_EQ((*sim)->RecordsReceived(), 1);
}

// The live view sums up a period: calls by method (failed ones apart), records by family, the
// latest whole-host figures (not a single core's); a new period starts empty but keeps the
// figures.
TEST(LiveViewTest, PeriodAccount) {
  LiveView view;
  tessel3::TransferRequest req;
  auto add = [&](const std::string& metric, const std::string& tags, double value) {
    auto* m = req.add_metricvalues();
    m->set_metric(metric);
    m->set_tags(tags);
    m->set_value(value);
    m->set_endpoint("10.0.0.7");
  };
  add("sys.host.cpu.usage", "cpu=cpu", 12.5);
  // Comes after the whole-host record and has a higher value, so a view that simply took the last
  // record would show 99. It still counts as a record, giving "sys.host.cpu 2".
  add("sys.host.cpu.usage", "cpu=cpu1", 99);
  add("sys.host.loadavg1min", "", 0.25);
  add("app.req", "", 3);
  // Calls and records are reported to the view separately. One Records() call with four records
  // goes with the good Update, while the failed Update adds only to the call count.
  view.Request(kUpdateMethod, true);
  view.Records(req);
  view.Request(kUpdateMethod, false);
  view.Request(kHeartbeatAliveMethod, true);
  // Built in the local time zone because Take() prints local time; the expected "10:00:05" then
  // holds on a machine in any zone.
  const absl::Time at =
      absl::FromCivil(absl::CivilSecond(2026, 12, 15, 10, 0, 5), absl::LocalTimeZone());
  // The failed Update is shown apart as "+1 failed" and not added to the 1. The two cpu records
  // fall into one family, as a name is cut after its third part: sys.host.cpu.usage becomes
  // sys.host.cpu.
  EXPECT_EQ(view.Take(absl::Seconds(5), at),
            "[live 10:00:05] last 5s: HeartbeatAlive 1, Update 1 (+1 failed); 4 records\n"
            "  families: app.req 1, sys.host.cpu 2, sys.host.loadavg1min 1\n"
            "  latest: cpu.usage 12.5 (10.0.0.7) | loadavg1min 0.25 (10.0.0.7)\n");
  // The first Take() cleared the counts, so the line with the families is gone, but the latest
  // figures are carried over.
  EXPECT_EQ(view.Take(absl::Seconds(5), at + absl::Seconds(5)),
            "[live 10:00:10] last 5s: no requests\n"
            "  latest: cpu.usage 12.5 (10.0.0.7) | loadavg1min 0.25 (10.0.0.7)\n");
}

TEST_F(UpstreamSimTest, ReportsInvalidRecordsAsSet) {
  absl::StatusOr<std::unique_ptr<UpstreamSim>> sim = UpstreamSim::Start(Options{});
  ASSERT_TRUE(sim.ok()) << sim.status();
  Client client((*sim)->address());
  struct Case {
    int64_t invalid;
    int records;
    int64_t want;
  };
  // The cases cover none, some, more than the batch holds (10 of 3 is capped to 3), all (-1 of 4
  // gives 4), and all of an empty batch, which is still answered with OK and 0. One sim serves
  // them all, as SetInvalid() applies from the next call on.
  for (const Case& c :
       std::vector<Case>{{0, 3, 0}, {2, 3, 2}, {10, 3, 3}, {-1, 4, 4}, {-1, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << "invalid=" << c.invalid << " records=" << c.records);
    (*sim)->SetInvalid(c.invalid);
    tessel3::TransferResponse reply;
    grpc::Status status = client.Update(Batch(c.records), &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.total(), c.records);
    EXPECT_EQ(reply.invalid(), c.want);
  }
}

TEST_F(UpstreamSimTest, DelaysEveryReply) {
  Options options;
  options.delay = absl::Milliseconds(150);
  absl::StatusOr<std::unique_ptr<UpstreamSim>> sim = UpstreamSim::Start(options);
  ASSERT_TRUE(sim.ok()) << sim.status();
  Client client((*sim)->address());
  tessel3::TransferResponse reply;
  absl::Duration start = common::SystemClock().Monotonic();
  ASSERT_TRUE(client.Update(Batch(1), &reply).ok());
  EXPECT_GE(common::SystemClock().Monotonic() - start, absl::Milliseconds(150));
  EXPECT_GE(reply.latency(), 150000) << "microseconds, the wait included";

  (*sim)->SetDelay(absl::ZeroDuration());
  start = common::SystemClock().Monotonic();
  ASSERT_TRUE(client.Update(Batch(1), &reply).ok());
  // Checks the latency reported by the sim, not the time seen by the client.
  EXPECT_LT(reply.latency(), 150000);

  // A stop does not wait out a long delay.
  (*sim)->SetDelay(absl::Seconds(30));
  // The 20 s deadline lies between the 5 s allowed for the stop and the 30 s delay. If Stop() did
  // not wake the waiting call, the test would fail on the time check instead of passing through an
  // early deadline, as it could with the 5 s of Context().
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  grpc::CompletionQueue cq;
  // Sent asynchronously because a blocking call would hold this thread, which has to call Stop()
  // while the call is pending.
  std::unique_ptr<grpc::ClientAsyncResponseReader<tessel3::TransferResponse>> call =
      client.transfer->AsyncUpdate(&context, Batch(1), &cq);
  grpc::Status pending;
  // The reply and status are written when the tag comes out of the queue, so both must live until
  // then. The tag's value is not looked at, as only one operation is pending.
  call->Finish(&reply, &pending, reinterpret_cast<void*>(1));
  while ((*sim)->CallCount(kUpdateMethod) < 3) absl::SleepFor(absl::Milliseconds(5));
  // The clock starts only after the sim has counted the third call (two were made above), so
  // Stop() meets a call that has already arrived.
  start = common::SystemClock().Monotonic();
  (*sim)->Stop();
  void* tag = nullptr;
  bool ok = false;
  ASSERT_TRUE(cq.Next(&tag, &ok));
  EXPECT_LT(common::SystemClock().Monotonic() - start, absl::Seconds(5));
  EXPECT_FALSE(pending.ok());
  // A completion queue must be shut down and then drained until Next() gives false before it may
  // be destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

TEST_F(UpstreamSimTest, AnswersWatchListsAndKernelLogRulesFromFiles) {
  Options options;
  options.monitor_file = tmp_.WriteFile(
      "monitor.json",
      R"({"MonitorItems":[{"Id":5,"Frequency":60,"ScriptName":"disk.sh","MetricName":"disk",)"
      R"("ModifyTime":1700000000}],"MonitorProcesses":[{"ProcessName":"sshd","ProcessType":1}],)"
      R"("MonitorPorts":[22,8080]})");
  // This is the bare list form of the rules; the object form with "KlogConfs" is used when the
  // file is rewritten below.
  options.klog_file = tmp_.WriteFile(
      "klog.json",
      R"([{"Id":1,"Name":"oom","Content":"Out of memory","ModifyTime":17,"ShortName":"oom"}])");
  absl::StatusOr<std::unique_ptr<UpstreamSim>> sim = UpstreamSim::Start(options);
  ASSERT_TRUE(sim.ok()) << sim.status();
  Client client((*sim)->address());

  tessel3::MonitorItemsRequest items_request;
  items_request.set_sessionid("s-9");
  tessel3::MonitorItemsResponse items;
  grpc::Status status = client.rozav->MonitorItems(Context().get(), items_request, &items);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(items.monitoritems_size(), 1);
  EXPECT_EQ(items.monitoritems(0).id(), 5);
  EXPECT_EQ(items.monitoritems(0).scriptname(), "disk.sh");
  ASSERT_EQ(items.monitorprocesses_size(), 1);
  EXPECT_EQ(items.monitorprocesses(0).processname(), "sshd");
  EXPECT_THAT(items.monitorports(), ElementsAre(22u, 8080u));
  // Not part of the file: the session id is copied from the request into the answer.
  EXPECT_EQ(items.sessionid(), "s-9");

  tessel3::KernelLogConfRequest klog_request;
  klog_request.set_sessionid("s-10");
  tessel3::KernelLogConfResponse klog;
  status = client.rozav->KernelLogConf(Context().get(), klog_request, &klog);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(klog.klogconfs_size(), 1);
  EXPECT_EQ(klog.klogconfs(0).content(), "Out of memory");
  EXPECT_EQ(klog.klogconfs(0).modifytime(), 17);
  EXPECT_EQ(klog.sessionid(), "s-10");

  // The files are read on every call, so a test can change the answer.
  tmp_.WriteFile("klog.json", R"({"KlogConfs":[{"Id":1},{"Id":2}]})");
  status = client.rozav->KernelLogConf(Context().get(), klog_request, &klog);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // The reply object still held one rule from the call before. Parsing a reply clears it first, so
  // the size is 2 and not 3.
  EXPECT_EQ(klog.klogconfs_size(), 2);
  // Broken JSON found while serving fails only that call; the ReportVersion call below still
  // succeeds. The same fault at start would make Start() fail.
  tmp_.WriteFile("klog.json", "[{");
  EXPECT_EQ(client.rozav->KernelLogConf(Context().get(), klog_request, &klog).error_code(),
            grpc::StatusCode::INTERNAL);

  tessel3::ReportVersionRequest version;
  version.set_version("2.4.1");
  version.set_sessionid("s-11");
  tessel3::ReportVersionResponse version_reply;
  ASSERT_TRUE(client.rozav->ReportVersion(Context().get(), version, &version_reply).ok());
  EXPECT_EQ(version_reply.sessionid(), "s-11");
  ASSERT_EQ((*sim)->VersionRequests().size(), 1u);
  EXPECT_EQ((*sim)->VersionRequests()[0].version(), "2.4.1");
}

TEST_F(UpstreamSimTest, RefusesToStartWithBadSettings) {
  // Well-formed JSON with a string where a number belongs, so it is the conversion to the schema
  // that must refuse it.
  std::string bad_json = tmp_.WriteFile("bad.json", R"({"MonitorItems":[{"Id":"x"}]})");
  // Has to stay alive to the end, since it holds the port that the "port taken" case asks for. It
  // also shows that the default options work, so each failure below comes from what the case
  // changes.
  absl::StatusOr<std::unique_ptr<UpstreamSim>> first = UpstreamSim::Start(Options{});
  ASSERT_TRUE(first.ok()) << first.status();
  struct Case {
    const char* name;
    Options options;
  };
  std::vector<Case> cases(5);
  cases[0] = {"bad monitor file", Options{}};
  cases[0].options.monitor_file = bad_json;
  cases[1] = {"missing klog file", Options{}};
  cases[1].options.klog_file = tmp_.Join("absent.json");
  cases[2] = {"port taken", Options{}};
  cases[2].options.listen = (*first)->address();
  cases[3] = {"no port", Options{}};
  cases[3].options.listen = "127.0.0.1";
  cases[4] = {"relative path", Options{}};
  // A reachable ZooKeeper is needed here: without one configured the path would not be used, and
  // the missing leading slash would go unnoticed.
  cases[4].options.zk = zk_->connect_string();
  cases[4].options.transfer_path = "ns/transfer";
  for (const Case& c : cases) {
    EXPECT_FALSE(UpstreamSim::Start(c.options).ok()) << c.name;
  }
}

TEST_F(UpstreamSimTest, KeepsOnlyTheFirstRequestsButCountsAll) {
  Options options;
  options.keep_requests = 2;
  absl::StatusOr<std::unique_ptr<UpstreamSim>> sim = UpstreamSim::Start(options);
  ASSERT_TRUE(sim.ok()) << sim.status();
  Client client((*sim)->address());
  tessel3::TransferResponse reply;
  // The batches hold 1, 2, 3 and 4 records, so a kept request can be told by its size. The two
  // kept must have sizes 1 and 2, while the total counts all of them: 1+2+3+4 = 10.
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(client.Update(Batch(i), &reply).ok());
  std::vector<tessel3::TransferRequest> kept = (*sim)->TransferRequests();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].metricvalues_size(), 1);
  EXPECT_EQ(kept[1].metricvalues_size(), 2);
  EXPECT_EQ((*sim)->RecordsReceived(), 10);
}

// The executable, run as the benchmarks and the demo run it.
TEST_F(UpstreamSimTest, ExecutablePrintsUsage) {
  absl::StatusOr<test_support::CommandResult> help =
      test_support::RunCommand({UPSTREAM_SIM_BIN, "--help"});
  ASSERT_TRUE(help.ok()) << help.status();
  EXPECT_EQ(help->exit_status, 0);
  // Each flag must stand on its own line, indented by two spaces and described as a string, the
  // numeric ones included. The line breaks in the pattern keep a mere mention in a description
  // from matching.
  for (const char* flag : {"-listen", "-zk", "-transfer-path", "-hbs-path", "-gray-path",
                           "-advertise-ip", "-out", "-token", "-token-file", "-fail-next",
                           "-delay-ms", "-invalid", "-monitor-file", "-klog-file"}) {
    EXPECT_THAT(help->output, HasSubstr(std::string("\n  ") + flag + " string\n")) << flag;
  }
  EXPECT_THAT(help->output, HasSubstr("Usage of upstream-sim:"));

  // An unknown flag, a value that is not a number, and two flags that exclude each other. Each
  // list is copied by the loop, so the program name can be put in front of it.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"--no-such-flag"}, {"--fail-next", "two"}, {"--token", "a", "--token-file", "f"}}) {
    bad.insert(bad.begin(), UPSTREAM_SIM_BIN);
    absl::StatusOr<test_support::CommandResult> run = test_support::RunCommand(bad);
    ASSERT_TRUE(run.ok()) << run.status();
    // After the insertion bad[1] is the first flag of the case. Status 2 marks a usage error,
    // apart from the 0 of --help.
    EXPECT_EQ(run->exit_status, 2) << bad[1];
  }
}

TEST_F(UpstreamSimTest, ExecutableServesRegistersAndStopsOnSigterm) {
  std::string out = tmp_.Join("out.jsonl");
  // The file ends in a newline but the client sends "tok-123" without one, so the call succeeds
  // only if the newline is stripped on reading.
  std::string token_file = tmp_.WriteFile("token", "tok-123\n");
  absl::StatusOr<std::unique_ptr<test_support::ChildProcess>> child =
      test_support::ChildProcess::Spawn({UPSTREAM_SIM_BIN, "--listen", "127.0.0.1:0", "--zk",
                                         zk_->connect_string(), "--transfer-path", "/exe/transfer",
                                         "--out", out, "--token-file", token_file, "--invalid=-1"});
  ASSERT_TRUE(child.ok()) << child.status();
  // The port is picked at run time, so this line is the only way to learn the address. It also
  // tells the test that the executable is ready.
  absl::StatusOr<std::string> line = (*child)->ReadLine(absl::Seconds(20));
  ASSERT_TRUE(line.ok()) << line.status();
  ASSERT_THAT(*line, StartsWith("upstream-sim listening on 127.0.0.1:"));
  std::string address = line->substr(std::string("upstream-sim listening on ").size());

  std::unique_ptr<test_support::ZkTestClient> zk = ZkClient();
  ASSERT_NE(zk, nullptr);
  // Read once without waiting, so registration must be complete before the listening line is
  // printed.
  EXPECT_EQ(zk->Children("/exe/transfer").value_or(std::vector<std::string>{}).size(), 1u);

  Client client(address);
  tessel3::TransferResponse reply;
  grpc::Status status = client.Update(Batch(2, "tok-123"), &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.total(), 2);
  EXPECT_EQ(reply.invalid(), 2);
  // A prefix of the right token, which must not be enough.
  EXPECT_EQ(client.Update(Batch(2, "tok-12"), &reply).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);

  (*child)->Signal(SIGTERM);
  absl::StatusOr<int> exit_status = (*child)->Wait(absl::Seconds(10));
  ASSERT_TRUE(exit_status.ok()) << exit_status.status();
  // An exit status of 0 means that the process handled SIGTERM and ended by itself.
  EXPECT_EQ(*exit_status, 0);
  // An ephemeral node of a process that just died would stay until its session timed out, 10 s by
  // default. Finding it gone right after the exit shows that it was removed on the way out.
  EXPECT_TRUE(zk->Children("/exe/transfer").value_or(std::vector<std::string>{"?"}).empty());
  std::vector<std::string> lines = ReadLines(out);
  ASSERT_EQ(lines.size(), 2u);
  // The closing braces directly after TokenSet mean that no "status" follows, so this is the
  // accepted call.
  EXPECT_THAT(lines[0], HasSubstr(R"("TokenSet":true}})"));
  // "tok-12" is also the start of "tok-123", so this one check covers both tokens sent.
  for (const std::string& l : lines) EXPECT_THAT(l, Not(HasSubstr("tok-12")));
}

}  // namespace
}  // namespace upstream_sim
