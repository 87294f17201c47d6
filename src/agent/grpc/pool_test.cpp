// SPDX-License-Identifier: Apache-2.0
#include "agent/grpc/pool.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "absl/strings/str_cat.h"
#include "agent/config/config.h"
#include "common/clock.h"
#include "common/random.h"
#include "framework/nameservice/name_container.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "re2/re2.h"

namespace agent::rpc {
namespace {

// A pool with a name service of its own.
struct TestPool {
  explicit TestPool(common::Clock* clock = nullptr, PoolOptions options = {})
      : cache(names, created, gauge, "TransferCreate", clock, options) {}
  framework::nameservice::NameContainer names;
  std::atomic<int64_t> created{0};
  framework::metrics::GaugeVec gauge{"transfer", "connections", "create", "", {"connections"}};
  GrpcCache cache;
};

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Pins the mapping to fixed values, so a change in the point text, the checksum or the search rule
// fails here.
TEST(HashRingTest, KnownMapping) {
  HashRing ring;
  EXPECT_EQ(ring.Get("10.0.0.5").status().message(), "empty circle");
  for (const char* a : {"10.0.0.1:9000", "10.0.0.2:9000", "10.0.0.3:9000"}) ring.Add(a);
  // Three addresses at 20 points each; 60 also shows that no two of these points collide.
  EXPECT_EQ(ring.points(), 60u);
  struct Case {
    const char* ip;
    const char* want;
  } cases[] = {{"10.0.0.5", "10.0.0.2:9000"},
               {"10.0.0.6", "10.0.0.3:9000"},
               {"192.168.1.20", "10.0.0.1:9000"}};
  for (const Case& c : cases) {
    EXPECT_EQ(*ring.Get(c.ip), c.want) << c.ip;
    EXPECT_EQ(*ring.Get(c.ip), c.want) << "stable for " << c.ip;
  }
  // The empty text has checksum 0 and maps to the owner of the smallest point.
  EXPECT_EQ(*ring.Get(""), "10.0.0.2:9000");

  // With one address every key must land on it, including keys past the last point, which wrap
  // around.
  HashRing single;
  single.Add("10.9.9.9:1");
  for (const char* ip : {"", "10.0.0.5", "1.2.3.4", "any text"}) {
    EXPECT_EQ(*single.Get(ip), "10.9.9.9:1") << ip;
  }
}

// Loopback ports that nobody listens on: channels are opened lazily, so a pooled connection in
// the idle state is healthy until a call is made on it.
constexpr char kA[] = "127.0.0.1:1";
// A second address, so that tests can tell which queue a connection came from.
constexpr char kB[] = "127.0.0.1:2";

TEST(GrpcCacheTest, AnyIdleConnectionIsHandedOut) {
  TestPool pool;
  GrpcCache& cache = pool.cache;
  absl::StatusOr<Taken> a = cache.GetOneConn(kA);
  ASSERT_TRUE(a.ok()) << a.status();
  EXPECT_TRUE(a->created);
  EXPECT_EQ(a->pooled_addr, "");
  EXPECT_EQ(a->addr(), kA);
  Channel* channel = a->conn->C.get();
  GrpcConn::Close(std::move(a->conn));
  EXPECT_THAT(cache.GetConnNums(), ElementsAre(Pair(kA, 1)));

  absl::StatusOr<Taken> b = cache.GetOneConn(kB);
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->created);
  EXPECT_EQ(b->pooled_addr, kA);
  EXPECT_EQ(b->addr(), kA);
  EXPECT_EQ(b->conn->C.get(), channel);
  EXPECT_THAT(cache.GetConnNums(), ElementsAre(Pair(kA, 0)));  // B was never opened
  EXPECT_THAT(cache.GetConnInfo(), IsEmpty());
  GrpcConn::Close(std::move(b->conn));
  std::map<std::string, std::vector<std::string>> info = cache.GetConnInfo();
  ASSERT_EQ(info[kA].size(), 1u);
  EXPECT_TRUE(re2::RE2::FullMatch(info[kA][0], R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")) << info[kA][0];
}

// Each thread parks its connection in held until both have finished, so neither can find an idle
// one and both must open their own, in whatever order they run.
TEST(GrpcCacheTest, ConcurrentTakesOpenTwoConnections) {
  TestPool pool;
  GrpcCache& cache = pool.cache;
  std::vector<std::unique_ptr<GrpcConn>> held(2);
  std::array<bool, 2> created{};  // not vector<bool>: its elements share words
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      absl::StatusOr<Taken> t = cache.GetOneConn(kA);
      ASSERT_TRUE(t.ok());
      // Each thread writes to its own slot, and the slots are read after the joins, so no lock is
      // needed.
      created[i] = t->created;
      held[i] = std::move(t->conn);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(created[0] && created[1]);
  // Distinct channels for the same address: a connection in use is not shared between callers.
  EXPECT_NE(held[0]->C.get(), held[1]->C.get());
  for (auto& c : held) GrpcConn::Close(std::move(c));
  EXPECT_THAT(cache.GetConnNums(), ElementsAre(Pair(kA, 2)));
}

TEST(GrpcCacheTest, ConnectionGivenBackAfterItsAddressExpiredIsClosed) {
  TestPool pool;
  GrpcCache& cache = pool.cache;
  absl::StatusOr<Taken> held = cache.GetOneConn(kA);
  ASSERT_TRUE(held.ok());
  std::weak_ptr<Channel> channel = held->conn->C;
  cache.ClearConn({kA});
  EXPECT_THAT(cache.GetConnNums(), IsEmpty());
  GrpcConn::Close(std::move(held->conn));
  EXPECT_THAT(cache.GetConnNums(), IsEmpty());
  EXPECT_TRUE(channel.expired());
}

TEST(GrpcCacheTest, BrokenConnectionIsNotPooled) {
  TestPool pool;
  GrpcCache& cache = pool.cache;
  absl::StatusOr<Taken> t = cache.GetOneConn(kA);
  ASSERT_TRUE(t.ok());
  Channel& channel = *t->conn->C;
  // Nobody listens on port 1: connecting fails and the channel is in transient failure.
  EXPECT_FALSE(Broken(channel));
  std::string reply;
  Status st = channel.CallRaw("/x.Y/Z", "", &reply, channel.Now() + absl::Seconds(10));
  EXPECT_EQ(st.code, Code::kUnavailable) << st.message;
  ASSERT_TRUE(Broken(channel));
  GrpcConn::Close(std::move(t->conn));
  EXPECT_THAT(cache.GetConnNums(), ElementsAre(Pair(kA, 0)));
}

TEST(GrpcCacheTest, InvalidAddressFailsToOpen) {
  TestPool pool;
  GrpcCache& cache = pool.cache;
  // Covers an empty text, a missing port, an empty port, a port of letters and an empty host. The
  // address pattern refuses each before a channel is created.
  for (const char* bad : {"", "no-port", "127.0.0.1:", "127.0.0.1:abc", ":9000"}) {
    absl::StatusOr<Taken> t = cache.GetOneConn(bad);
    EXPECT_FALSE(t.ok()) << bad;
  }
  // Failed opens must leave no entries behind, which holds because the entry is added after the
  // open succeeds.
  EXPECT_THAT(cache.GetConnNums(), IsEmpty());
}

TEST(GrpcCacheTest, ExpiryClosesServersThatLeftTheNameService) {
  TestPool pool;
  GrpcCache& cache = pool.cache;
  // Both connections stay out until the loop ends; giving the first back early would let the
  // second take reuse it.
  std::vector<std::unique_ptr<GrpcConn>> held;
  for (const char* addr : {kA, kB}) {
    absl::StatusOr<Taken> t = cache.GetOneConn(addr);  // the first is held: the second is new
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t->created);
    held.push_back(std::move(t->conn));
  }
  for (auto& c : held) GrpcConn::Close(std::move(c));
  EXPECT_THAT(cache.GetConnNums(), ElementsAre(Pair(kA, 1), Pair(kB, 1)));
  // Unknown short name: the expiry pass reads nothing and closes nothing.
  cache.ClearExpireConnsOnce("expiry-test-none");
  EXPECT_EQ(cache.GetConnNums().size(), 2u);
  ::nameservice::NameNodeContent a;
  a.set_ip("127.0.0.1");
  a.set_port(1);
  pool.names.SetNameBatch("expiry-test", {"/ns/a"}, {a});
  cache.ClearExpireConnsOnce("expiry-test");
  // B's entry is gone altogether instead of standing at 0, while A keeps its idle connection.
  EXPECT_THAT(cache.GetConnNums(), ElementsAre(Pair(kA, 1)));
}

// After a call that ran out its deadline or found the server unavailable nothing on the
// connection is to be trusted (a silent peer leaves the channel "ready"): it is closed, and so
// are the idle connections to that server. Any other outcome gives it back.
TEST(GrpcCacheTest, ACallWithoutAnswerClosesItsConnectionAndTheServersIdleOnes) {
  struct Case {
    Code code;
    bool kept;
  } cases[] = {{Code::kOk, true},
               {Code::kUnauthenticated, true},
               {Code::kInvalidArgument, true},
               {Code::kDeadlineExceeded, false},
               {Code::kUnavailable, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    TestPool pool;
    GrpcCache& cache = pool.cache;
    std::vector<std::unique_ptr<GrpcConn>> held;
    for (const char* addr : {kA, kA, kB}) {  // two to A (the first is held), one to B
      absl::StatusOr<Taken> t = cache.GetOneConn(addr, {kB});
      ASSERT_TRUE(t.ok());
      held.push_back(std::move(t->conn));
    }
    std::weak_ptr<Channel> used = held[0]->C;
    std::weak_ptr<Channel> idle_a = held[1]->C;
    GrpcConn::Close(std::move(held[1]));
    GrpcConn::Close(std::move(held[2]));
    ASSERT_THAT(cache.GetConnNums(), ElementsAre(Pair(kA, 1), Pair(kB, 1)));
    GrpcConn::CloseAfter(std::move(held[0]), Status(c.code, "x"));
    if (c.kept) {
      EXPECT_THAT(cache.GetConnNums(), ElementsAre(Pair(kA, 2), Pair(kB, 1)));
      EXPECT_FALSE(used.expired());
    } else {
      EXPECT_THAT(cache.GetConnNums(), ElementsAre(Pair(kB, 1)));
      EXPECT_TRUE(used.expired());
      EXPECT_TRUE(idle_a.expired());
    }
    EXPECT_EQ(KeepsConnection(Status(c.code, "x")), c.kept);
  }
}

// Idle connections to a server to avoid are passed over; a new one is opened to the address
// asked for instead.
TEST(GrpcCacheTest, IdleConnectionsOfAvoidedServersAreNotHandedOut) {
  TestPool pool;
  GrpcCache& cache = pool.cache;
  absl::StatusOr<Taken> a = cache.GetOneConn(kA);
  ASSERT_TRUE(a.ok());
  GrpcConn::Close(std::move(a->conn));
  absl::StatusOr<Taken> b = cache.GetOneConn(kB, {kA});
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->created);
  EXPECT_EQ(b->addr(), kB);
  EXPECT_THAT(cache.GetConnNums(), ElementsAre(Pair(kA, 1), Pair(kB, 0)));
  GrpcConn::Close(std::move(b->conn));
  // Nothing to avoid: the first idle connection found is used again.
  absl::StatusOr<Taken> again = cache.GetOneConn(kB);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->created);
}

// Each connection draws its age limit once within max_age +- jitter; past it the connection is
// closed when given back or found idle, so a fleet's load moves to a server that came back.
TEST(GrpcCacheTest, ConnectionsEndAtTheirOwnAgeLimit) {
  common::ManualClock clock;
  // Ranges asked of the random source are remembered: the draw covers 4..6 minutes to the ms.
  common::FixedRandom random({0, 120000, 60000});
  TestPool pool(&clock, PoolOptions{absl::Minutes(5), 0.2, &random});
  GrpcCache& cache = pool.cache;
  std::vector<std::unique_ptr<GrpcConn>> held;
  for (int i = 0; i < 3; ++i) {
    absl::StatusOr<Taken> t = cache.GetOneConn(kA);
    ASSERT_TRUE(t.ok());
    held.push_back(std::move(t->conn));
  }
  EXPECT_THAT(random.ranges(), ElementsAre(120001, 120001, 120001));
  EXPECT_EQ(held[0]->max_age, absl::Minutes(4));
  EXPECT_EQ(held[1]->max_age, absl::Minutes(6));
  EXPECT_EQ(held[2]->max_age, absl::Minutes(5));
  std::weak_ptr<Channel> youngest = held[1]->C;
  for (auto& c : held) GrpcConn::Close(std::move(c));
  EXPECT_THAT(cache.GetConnNums(), ElementsAre(Pair(kA, 3)));

  clock.Advance(absl::Minutes(4));  // the first is due: found idle, it is closed, not handed out
  absl::StatusOr<Taken> t = cache.GetOneConn(kA);
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->created);
  EXPECT_EQ(t->conn->max_age, absl::Minutes(6));
  EXPECT_THAT(cache.GetConnNums(), ElementsAre(Pair(kA, 1)));
  clock.Advance(absl::Minutes(2));  // and now the one in hand is due too: given back, it closes
  GrpcConn::Close(std::move(t->conn));
  EXPECT_TRUE(youngest.expired());
  EXPECT_THAT(cache.GetConnNums(), ElementsAre(Pair(kA, 1)));  // the 5-minute one, due as well
  absl::StatusOr<Taken> fresh = cache.GetOneConn(kA);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->created);
  EXPECT_THAT(cache.GetConnNums(), ElementsAre(Pair(kA, 0)));
}

// A server stays avoided for RecentFailures::kHold after its last unanswered call, or until a
// call to it succeeds.
TEST(RecentFailuresTest, HeldForAWhileOrUntilASuccess) {
  common::ManualClock clock;
  RecentFailures failures(&clock);
  EXPECT_THAT(failures.Current(), IsEmpty());
  failures.Failed(kA);
  failures.Failed(kB);
  clock.Advance(RecentFailures::kHold - absl::Seconds(1));
  EXPECT_THAT(failures.Current(), ElementsAre(kA, kB));
  failures.Succeeded(kB);
  EXPECT_THAT(failures.Current(), ElementsAre(kA));
  clock.Advance(absl::Seconds(1));
  EXPECT_THAT(failures.Current(), IsEmpty());
}

TEST(HbsConnTest, ChosenByTheConfiguredIp) {
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Ip = "10.0.0.5";
  // The pool reads the IP through config::Config(), so the configuration must be published before
  // the first heartbeat take.
  config::Publish(cfg);
  TestPool pool;
  GrpcCache& cache = pool.cache;
  EXPECT_FALSE(cache.GetOneHbsConn().ok());  // no heartbeat servers known yet
  std::vector<std::string> names;
  std::vector<::nameservice::NameNodeContent> contents;
  for (int i = 1; i <= 3; ++i) {
    ::nameservice::NameNodeContent c;
    c.set_ip(absl::StrCat("10.0.0.", i));
    c.set_port(9000);
    names.push_back(absl::StrCat("/ns/hbs/n", i));
    contents.push_back(c);
  }
  pool.names.SetNameBatch("heartbeatns", names, contents);
  // The first round opens the connection and gives it back; the next two find it idle under the
  // same address, so created is true for i == 0 alone.
  for (int i = 0; i < 3; ++i) {
    absl::StatusOr<Taken> t = cache.GetOneHbsConn();
    ASSERT_TRUE(t.ok()) << t.status();
    EXPECT_EQ(t->addr(), "10.0.0.2:9000");
    EXPECT_EQ(t->created, i == 0);
    GrpcConn::Close(std::move(t->conn));
  }
  pool.names.ClearNameValues("heartbeatns");
}

}  // namespace
}  // namespace agent::rpc
