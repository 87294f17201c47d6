// SPDX-License-Identifier: Apache-2.0
#include "tests/support/zk_server.h"

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace test_support {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

TEST(ZkServerTest, ServesNodesAndKeepsThemAcrossRestart) {
  absl::StatusOr<std::unique_ptr<ZkServer>> server = ZkServer::Start();
  ASSERT_TRUE(server.ok()) << server.status();
  ZkServer& zk = **server;
  EXPECT_EQ(zk.connect_string(), "127.0.0.1:" + std::to_string(zk.port()));
  EXPECT_EQ(FourLetterWord(zk.port(), "ruok"), "imok");

  absl::StatusOr<std::unique_ptr<ZkTestClient>> connected =
      ZkTestClient::Connect(zk.connect_string());
  ASSERT_TRUE(connected.ok()) << connected.status();
  ZkTestClient& client = **connected;

  ASSERT_TRUE(client.CreatePath("/a/b/c").ok());
  EXPECT_TRUE(client.CreatePath("/a/b/c").ok()) << "an existing path is fine";
  absl::StatusOr<std::string> plain = client.Create("/a/b/c/x", "one");
  ASSERT_TRUE(plain.ok()) << plain.status();
  EXPECT_EQ(*plain, "/a/b/c/x");
  EXPECT_TRUE(absl::IsAlreadyExists(client.Create("/a/b/c/x", "again").status()));
  EXPECT_TRUE(absl::IsNotFound(client.Create("/missing/x", "").status()));

  absl::StatusOr<std::string> seq = client.Create("/a/b/c/seq-", "", false, true);
  ASSERT_TRUE(seq.ok()) << seq.status();
  EXPECT_THAT(*seq, MatchesRegex("/a/b/c/seq-[0-9]{10}"));
  absl::StatusOr<std::string> eph = client.Create("/a/eph", "e", true);
  ASSERT_TRUE(eph.ok()) << eph.status();

  ASSERT_TRUE(client.Set("/a/b/c/x", "two").ok());
  EXPECT_EQ(client.Get("/a/b/c/x").value_or("?"), "two");
  std::string seq_name = seq->substr(seq->rfind('/') + 1);
  EXPECT_THAT(client.Children("/a/b/c").value_or(std::vector<std::string>{}),
              ElementsAre(seq_name, "x"));
  EXPECT_TRUE(absl::IsFailedPrecondition(client.Delete("/a/b/c"))) << "not empty";

  ASSERT_TRUE(client.Delete("/a/b/c/x").ok());
  EXPECT_FALSE(client.Exists("/a/b/c/x").value_or(true));
  EXPECT_TRUE(absl::IsNotFound(client.Get("/a/b/c/x").status()));
  EXPECT_TRUE(absl::IsNotFound(client.Delete("/a/b/c/x")));

  // A stop is a crash: nothing answers, then the same port and data come back and the client's
  // session (with its ephemeral node) carries on.
  pid_t pid = zk.pid();
  zk.Stop();
  EXPECT_FALSE(zk.running());
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(FourLetterWord(zk.port(), "ruok", absl::Milliseconds(300)), "");
  int port = zk.port();
  absl::Status restarted = zk.Restart();
  ASSERT_TRUE(restarted.ok()) << restarted;
  EXPECT_EQ(zk.port(), port);
  EXPECT_EQ(client.Get(*seq).value_or("?"), "");
  EXPECT_EQ(client.Get("/a/eph").value_or("?"), "e");
  EXPECT_THAT(client.Children("/a/b/c").value_or(std::vector<std::string>{}),
              ElementsAre(seq_name));
}

// Unlike Restart, sessions do not outlive this restart: the old client is told its session
// expired, its ephemeral node is gone, and the persistent data stays.
TEST(ZkServerTest, RestartExpiringSessionsEndsEverySession) {
  absl::StatusOr<std::unique_ptr<ZkServer>> server = ZkServer::Start();
  ASSERT_TRUE(server.ok()) << server.status();
  ZkServer& zk = **server;
  absl::StatusOr<std::unique_ptr<ZkTestClient>> old_client =
      ZkTestClient::Connect(zk.connect_string(), absl::Seconds(15), absl::Seconds(3));
  ASSERT_TRUE(old_client.ok()) << old_client.status();
  ASSERT_TRUE((*old_client)->Create("/kept", "k").ok());
  ASSERT_TRUE((*old_client)->Create("/eph", "e", true).ok());

  int port = zk.port();
  absl::Status restarted = zk.RestartExpiringSessions();
  ASSERT_TRUE(restarted.ok()) << restarted;
  EXPECT_EQ(zk.port(), port);
  EXPECT_TRUE(zk.running());
  // The old client reconnects to the same port and learns that its session has ended.
  absl::Status old_session = (*old_client)->Exists("/").status();
  EXPECT_TRUE(absl::IsUnavailable(old_session)) << old_session;

  absl::StatusOr<std::unique_ptr<ZkTestClient>> client = ZkTestClient::Connect(zk.connect_string());
  ASSERT_TRUE(client.ok()) << client.status();
  EXPECT_EQ((*client)->Get("/kept").value_or("?"), "k");
  EXPECT_FALSE((*client)->Exists("/eph").value_or(true));
}

TEST(ZkServerTest, DestructorKillsServerAndRemovesDirectory) {
  absl::StatusOr<std::unique_ptr<ZkServer>> server = ZkServer::Start();
  ASSERT_TRUE(server.ok()) << server.status();
  pid_t pid = (*server)->pid();
  std::string dir = (*server)->dir();
  int port = (*server)->port();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(std::filesystem::exists(dir + "/zoo.cfg"));
  server->reset();
  errno = 0;
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(FourLetterWord(port, "ruok", absl::Milliseconds(300)), "");
}

// The shared settings of zoo.cfg.in with this server's values, then the fixture's own.
TEST(ZkServerTest, WritesTheSharedSettingsThenItsOwn) {
  absl::StatusOr<std::unique_ptr<ZkServer>> server = ZkServer::Start();
  ASSERT_TRUE(server.ok()) << server.status();
  const std::string dir = (*server)->dir();
  std::ifstream in(dir + "/zoo.cfg", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), absl::StrCat("tickTime=500\n"
                                     "initLimit=10\n"
                                     "syncLimit=5\n"
                                     "dataDir=",
                                     dir,
                                     "/data\n"
                                     "clientPort=",
                                     (*server)->port(),
                                     "\n"
                                     "clientPortAddress=127.0.0.1\n"
                                     "4lw.commands.whitelist=*\n"
                                     "admin.enableServer=false\n"
                                     "forceSync=no\n"
                                     "preAllocSize=1024\n"
                                     "maxClientCnxns=0\n"));
}

TEST(ZkServerTest, ExpireSessionDropsEphemeralNodes) {
  absl::StatusOr<std::unique_ptr<ZkServer>> server = ZkServer::Start();
  ASSERT_TRUE(server.ok()) << server.status();
  std::string hosts = (*server)->connect_string();
  absl::StatusOr<std::unique_ptr<ZkTestClient>> owner = ZkTestClient::Connect(hosts);
  absl::StatusOr<std::unique_ptr<ZkTestClient>> watcher = ZkTestClient::Connect(hosts);
  ASSERT_TRUE(owner.ok() && watcher.ok());
  ASSERT_TRUE((*owner)->Create("/live", "", true).ok());
  ASSERT_TRUE((*watcher)->Exists("/live").value_or(false));

  absl::Status expired =
      ZkTestClient::ExpireSession(hosts, (*owner)->session_id(), (*owner)->session_password());
  ASSERT_TRUE(expired.ok()) << expired;
  EXPECT_TRUE((*watcher)->WaitForChildren("/", 1, absl::Seconds(5)).ok())
      << "only /zookeeper is left";
  EXPECT_FALSE((*watcher)->Exists("/live").value_or(true));
  EXPECT_TRUE(absl::IsUnavailable((*owner)->Exists("/").status()));

  EXPECT_TRUE(absl::IsInvalidArgument(ZkTestClient::ExpireSession(hosts, 1, "short")));
}

TEST(ZkServerTest, ConnectGivesUpWhenNothingListens) {
  absl::StatusOr<int> port = PickFreePort();
  ASSERT_TRUE(port.ok());
  absl::StatusOr<std::unique_ptr<ZkTestClient>> client =
      ZkTestClient::Connect("127.0.0.1:" + std::to_string(*port), absl::Milliseconds(500));
  EXPECT_TRUE(absl::IsDeadlineExceeded(client.status())) << client.status();
}

TEST(ZkEnsembleTest, KeepsServingWhenOneServerIsDown) {
  absl::StatusOr<std::unique_ptr<ZkEnsemble>> started = ZkEnsemble::Start(3);
  ASSERT_TRUE(started.ok()) << started.status();
  ZkEnsemble& ensemble = **started;
  ASSERT_EQ(ensemble.size(), 3);
  EXPECT_EQ(ensemble.connect_string(), "127.0.0.1:" + std::to_string(ensemble.client_port(0)) +
                                           ",127.0.0.1:" + std::to_string(ensemble.client_port(1)) +
                                           ",127.0.0.1:" + std::to_string(ensemble.client_port(2)));
  int first_leader = ensemble.LeaderIndex();
  ASSERT_GE(first_leader, 0);

  absl::StatusOr<std::unique_ptr<ZkTestClient>> connected =
      ZkTestClient::Connect(ensemble.connect_string());
  ASSERT_TRUE(connected.ok()) << connected.status();
  ZkTestClient& client = **connected;
  ASSERT_TRUE(client.CreatePath("/ens").ok());
  ASSERT_TRUE(client.Create("/ens/before", "1").ok());

  ensemble.StopServer(0);
  absl::Status quorum = ensemble.WaitForQuorum();
  ASSERT_TRUE(quorum.ok()) << quorum;
  absl::StatusOr<std::string> created = client.Create("/ens/without_0", "2");
  EXPECT_TRUE(created.ok()) << created.status();
  EXPECT_EQ(client.Get("/ens/before").value_or("?"), "1");

  absl::Status back = ensemble.StartServer(0);
  ASSERT_TRUE(back.ok()) << back;
  // The returning server has caught up with what was written while it was away.
  absl::StatusOr<std::unique_ptr<ZkTestClient>> pinned =
      ZkTestClient::Connect("127.0.0.1:" + std::to_string(ensemble.client_port(0)));
  ASSERT_TRUE(pinned.ok()) << pinned.status();
  EXPECT_EQ((*pinned)->Get("/ens/without_0").value_or("?"), "2");
  (*pinned)->Close();

  // Losing the leader costs an election, not the data.
  int leader = ensemble.LeaderIndex();
  ASSERT_GE(leader, 0);
  ensemble.StopServer(leader);
  quorum = ensemble.WaitForQuorum();
  ASSERT_TRUE(quorum.ok()) << quorum;
  int new_leader = ensemble.LeaderIndex();
  EXPECT_GE(new_leader, 0);
  EXPECT_NE(new_leader, leader);
  created = client.Create("/ens/new_leader", "3");
  EXPECT_TRUE(created.ok()) << created.status();
  EXPECT_THAT(client.Children("/ens").value_or(std::vector<std::string>{}),
              ElementsAre("before", "new_leader", "without_0"));
  back = ensemble.StartServer(leader);
  EXPECT_TRUE(back.ok()) << back;
}

}  // namespace
}  // namespace test_support
