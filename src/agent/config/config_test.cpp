// SPDX-License-Identifier: Apache-2.0
#include "agent/config/config.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "absl/algorithm/container.h"
#include "absl/strings/str_cat.h"
#include "common/testing/temp_dir.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::config {
namespace {

using common::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The smallest file Validate accepts.
constexpr char kMinimal[] = R"({
  "heartbeat": {}, "transfer": {}, "http": {}, "package": {"frequency": 1},
  "resend": {"datadir": "/tmp/spool"}
})";

TEST(ParseConfigTest, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  auto c = ParseConfig(R"({"IP": "10.0.0.1", "Transfer": {"NS": "/ns/t", "Enabled": true,
      "TimeOut": 3, "token": "secret", "unknown": [1]}, "other": {"x": 1},
      "Interval": {"DiskIO": 7}, "collector": {"FileSys": {"MountPoint": {"WhiteList": ["^/"]}}}})");
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_EQ(c->Ip, "10.0.0.1");
  ASSERT_TRUE(c->Transfer.has_value());
  EXPECT_EQ(c->Transfer->Ns, "/ns/t");
  EXPECT_TRUE(c->Transfer->Enabled);
  EXPECT_EQ(c->Transfer->Timeout, 3);
  EXPECT_EQ(c->Transfer->Token, "secret");
  EXPECT_EQ(c->interval().DiskIo, 7);
  const BlackWhiteList& mp = *c->collector().FileSys->MountPoint;
  EXPECT_TRUE(mp.PassWhite("/data"));
  EXPECT_FALSE(mp.PassWhite("tmpfs"));
  EXPECT_FALSE(mp.FailBlack("/data"));  // no blacklist: fails nothing
}

TEST(ParseConfigTest, WrongTypesMakeTheFileUnreadable) {
  struct Case {
    const char* json;
    const char* message_part;
  } cases[] = {
      {R"({"interval": {"cpu": 30.5}})", "number into field \"interval.cpu\" of type int64"},
      {R"({"interval": {"cpu": "30"}})", "string into field \"interval.cpu\""},
      {R"({"ip": 17})", "number into field \"ip\" of type string"},
      // A value is never shown: it may be the upload token.
      {R"({"transfer": {"token": 987654321012345}})",
       "json: cannot unmarshal number into field \"transfer.token\" of type string"},
      {R"({"transfer": {"token": 9876543210.12345}})",
       "json: cannot unmarshal number into field \"transfer.token\" of type string"},
      {R"({"transfer": {"enabled": 1}})", "into field \"transfer.enabled\" of type bool"},
      {R"({"limit": {"memory": 3000000000}})", "of type int32"},
      {R"({"transfer": []})", "array into field \"transfer\" of type object"},
      {R"({"collector": {"ifaceprefix": ["eth", 1]}})", "collector.ifaceprefix"},
      {R"({"ip": )", ""},  // not JSON at all
      {R"({"collector": {"diskstats": {"deviceName": {"whitelist": ["("]}}}})",
       "invalid regular expression \"(\" in collector.diskstats.deviceName.whitelist"},
  };
  for (const Case& c : cases) {
    auto got = ParseConfig(c.json);
    ASSERT_FALSE(got.ok()) << c.json;
    EXPECT_THAT(std::string(got.status().message()), HasSubstr(c.message_part)) << c.json;
    EXPECT_THAT(std::string(got.status().message()), Not(HasSubstr("98765"))) << c.json;
  }
}

TEST(ParseConfigTest, NullsAndFractionsWhereAllowed) {
  auto c = ParseConfig(R"({"ip": null, "limit": {"cpu": 0.5, "memory": 512}, "plugin": null,
                          "collector": {"ifaceprefix": []}})");
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_EQ(c->Ip, "");
  EXPECT_DOUBLE_EQ(c->Limit->Cpu, 0.5);
  EXPECT_EQ(c->Limit->Memory, 512);
  EXPECT_FALSE(c->Plugin.has_value());
  ASSERT_TRUE(c->collector().IfacePrefix.has_value());
  EXPECT_TRUE(c->collector().IfacePrefix->empty());
}

TEST(ValidateTest, RequiredSectionsAndBounds) {
  struct Case {
    std::string json;
    std::string error;  // empty: valid
  } cases[] = {
      {kMinimal, ""},
      {R"({"transfer": {}, "http": {}, "package": {"frequency": 1}, "resend": {"datadir": "d"}})",
       "section \"heartbeat\" is missing"},
      {R"({"heartbeat": {}, "http": {}, "package": {"frequency": 1}, "resend": {"datadir": "d"}})",
       "section \"transfer\" is missing"},
      {R"({"heartbeat": {}, "transfer": {}, "http": {}, "package": {}, "resend": {"datadir": "d"}})",
       "package.frequency must be at least 1, not 0"},
      {R"({"heartbeat": {}, "transfer": {}, "http": {}, "package": {"frequency": 1, "queuelen": -1},
           "resend": {"datadir": "d"}})",
       "package.queuelen must not be negative, not -1"},
      {R"({"heartbeat": {}, "transfer": {}, "http": {}, "package": {"frequency": 1}, "resend": {}})",
       "resend.datadir must name the spool directory"},
      {R"({"heartbeat": {}, "transfer": {"gray": "/ns/g"}, "http": {},
           "package": {"frequency": 1}, "resend": {"datadir": "d"}})",
       "resend.datadirgray must name the gray spool directory when transfer.gray is set"},
      {R"({"heartbeat": {}, "transfer": {"gray": "/ns/g"}, "http": {},
           "package": {"frequency": 1}, "resend": {"datadir": "/var/s", "datadirgray": "/var/s"}})",
       "resend.datadirgray must not be the directory of resend.datadir"},
      {R"({"heartbeat": {}, "transfer": {}, "http": {}, "package": {"frequency": 1},
           "resend": {"datadir": "spool", "datadirgray": "./spool/"}})",
       "resend.datadirgray must not be the directory of resend.datadir"},
      {R"({"heartbeat": {}, "transfer": {"gray": "/ns/g"}, "http": {},
           "package": {"frequency": 1}, "resend": {"datadir": "/var/s", "datadirgray": "/var/sg"}})",
       ""},
      {R"({"heartbeat": {}, "transfer": {"enabled": true, "token": "change-me"}, "http": {},
           "package": {"frequency": 1}, "resend": {"datadir": "d"}})",
       "transfer.token is still the placeholder \"change-me\" of the shipped configuration: set "
       "the "
       "upload token"},
      {R"({"heartbeat": {}, "transfer": {"enabled": false, "token": "change-me"}, "http": {},
           "package": {"frequency": 1}, "resend": {"datadir": "d"}})",
       ""},
  };
  for (const Case& c : cases) {
    auto parsed = ParseConfig(c.json);
    ASSERT_TRUE(parsed.ok()) << c.json;
    absl::Status st = Validate(*parsed);
    EXPECT_EQ(std::string(st.message()), c.error) << c.json;
  }
}

TEST(ToJsonTest, KeysInTableOrderAbsentAsNullTokenNeverShown) {
  auto c =
      ParseConfig(R"({"Plugin": {"wget": "http://x/?a=1&b=<2>"}, "transfer": {"token": "s3cr3t",
      "ns": "/ns"}, "collector": {"diskstats": {"deviceName": {"whitelist": ["^sd"]}}}})");
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_EQ(ToJson(*c),
            R"({"ip":"","zk":"","plugin":{"dir":"","wget":"http://x/?a=1\u0026b=\u003c2\u003e"},)"
            R"("heartbeat":null,"transfer":{"addr":"","ns":"/ns","gray":"","enabled":false,)"
            R"("interval":0,"timeout":0},"interval":null,"log":null,"limit":null,)"
            R"("collector":{"ifaceprefix":null,"diskstats":{"deviceName":{"whitelist":["^sd"],)"
            R"("blacklist":null}},"filesys":null},"http":null,"package":null,"resend":null})");
  EXPECT_THAT(ToJson(*c), ::testing::Not(HasSubstr("s3cr3t")));

  auto full = ParseConfig(R"({"limit": {"cpu": 1.5, "memory": 3}, "log": {"logsize": 100},
      "interval": {"cpu": 10}, "http": {"enabled": true, "listen_port": 1988},
      "package": {"size": 1, "frequency": 2, "queuelen": 3},
      "resend": {"enabled": true, "splittime": 60, "retentiontime": 7200, "datadir": "a",
                 "datadirgray": "b"}, "heartbeat": {"alive_interval": 60}})");
  ASSERT_TRUE(full.ok());
  std::string json = ToJson(*full);
  EXPECT_THAT(json, HasSubstr(R"("limit":{"cpu":1.5,"memory":3})"));
  EXPECT_THAT(json, HasSubstr(R"("log":{"logdir":"","logprefix":"","logsuffix":"","logsize":100,)"
                              R"("logtotalsize":0,"loglevel":"","logretention":0})"));
  EXPECT_THAT(json, HasSubstr(R"("interval":{"cpu":10,"net":0,"mem":0,"load":0,"diskio":0,)"
                              R"("agent":0})"));
  EXPECT_THAT(json, HasSubstr(R"("http":{"enabled":true,"listen_port":1988},)"
                              R"("package":{"size":1,"frequency":2,"queuelen":3},)"
                              R"("resend":{"enabled":true,"splittime":60,"retentiontime":7200,)"
                              R"("datadir":"a","datadirgray":"b"}})"));
  EXPECT_THAT(json, HasSubstr(R"("heartbeat":{"addr":"","ns":"","enabled":false,"interval":0,)"
                              R"("timeout":0,"alive_interval":60})"));
}

TEST(ParseConfigTest, UnknownKeysAreNotedWithTheClosestKnownOne) {
  auto c = ParseConfig(R"({"transfer": {"tokn": "x", "Token": "t"}, "intervall": {},
      "collector": {"filesys": {"mountPoint": {"whitelst": []}}}, "password": 1})");
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_EQ(c->transfer().Token, "t");
  EXPECT_THAT(
      c->UnknownKeys,
      ::testing::ElementsAre(
          R"(unknown key "transfer.tokn" is ignored; the closest known key is "transfer.token")",
          R"(unknown key "intervall" is ignored; the closest known key is "interval")",
          R"(unknown key "collector.filesys.mountPoint.whitelst" is ignored; the closest known key is "collector.filesys.mountPoint.whitelist")",
          R"(unknown key "password" is ignored)"));

  // Outside text: escaped and cut; many keys are counted, not listed.
  std::string many = "{";
  for (int i = 0; i < 25; ++i) absl::StrAppend(&many, i ? "," : "", "\"k", i, "\": 1");
  many += "}";
  auto m = ParseConfig(many);
  ASSERT_TRUE(m.ok()) << m.status();
  ASSERT_EQ(m->UnknownKeys.size(), 21u);
  EXPECT_EQ(m->UnknownKeys.back(), "5 more unknown keys are ignored");
  auto odd = ParseConfig("{\"a\\u001b[31m\": 1, \"" + std::string(100, 'x') + "\": 2}");
  ASSERT_TRUE(odd.ok()) << odd.status();
  EXPECT_THAT(odd->UnknownKeys,
              ::testing::ElementsAre(R"(unknown key "a\u001b[31m" is ignored)",
                                     "unknown key \"" + std::string(64, 'x') + "...\" is ignored"));
}

TEST(ParseConfigTest, SyntaxErrorsNameTheirLineAndColumn) {
  auto c = ParseConfig("{\n  \"ip\": \"\",\n  \"zk\": \"a\"\n  \"http\": {}\n}");
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(std::string(c.status().message()), ::testing::StartsWith("line 4, column 3: "));
}

TEST(CheckConfigFileTest, EveryProblemAStartWouldMeet) {
  TempDir dir;
  const std::string path = dir.path() + "/cfg.json";
  auto write = [&](const std::string& text) {
    std::ofstream(path) << text;
    return path;
  };
  const std::string file_dir = dir.path() + "/plain";
  std::ofstream(file_dir) << "x";
  std::vector<std::string> warnings;
  // Every rule at once, and what only a start meets: the log directory and the port.
  std::vector<std::string> problems = CheckConfigFile(
      write(R"({"heartbeat": {}, "transfer": {"enabled": true, "token": "change-me", "tokn": 1},
        "http": {"enabled": true, "listen_port": 0}, "package": {"frequency": 0, "queuelen": -1},
        "resend": {}, "log": {"logdir": ")" +
            file_dir + R"(/log"}})"),
      &warnings);
  EXPECT_THAT(problems,
              ::testing::ElementsAre("package.frequency must be at least 1, not 0",
                                     "package.queuelen must not be negative, not -1",
                                     "resend.datadir must name the spool directory",
                                     HasSubstr("transfer.token is still the placeholder"),
                                     "log.logdir: " + file_dir +
                                         "/log cannot be made: " + file_dir + " is not a directory",
                                     "http.listen_port must be a port from 1 to 65535, not 0"));
  EXPECT_THAT(warnings, ::testing::ElementsAre(HasSubstr("\"transfer.tokn\"")));
  // A file that reads and passes: no problem, and nothing made.
  problems = CheckConfigFile(write(absl::StrCat(R"({"heartbeat": {}, "transfer": {},
      "http": {"enabled": true, "listen_port": 1988}, "package": {"frequency": 1},
      "resend": {"datadir": "/tmp/spool"}, "log": {"logdir": ")",
                                                dir.path(), R"(/new/log"}})")));
  EXPECT_THAT(problems, ::testing::IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/new"));
  // Faults of reading stop the check there.
  EXPECT_THAT(
      CheckConfigFile(write(R"({"http": {"listen_port": "80"}, "log": {"logsize": 1.5}})")),
      ::testing::ElementsAre(HasSubstr("\"http.listen_port\""), HasSubstr("\"log.logsize\"")));
  EXPECT_THAT(CheckConfigFile(dir.path() + "/none.json"),
              ::testing::ElementsAre(HasSubstr("is not existent")));
}

TEST(KeyPathsTest, EveryLeafOfTheTableInOrderStartOnlyKeysAmongThem) {
  const std::vector<std::string> paths = KeyPaths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), "ip");
  EXPECT_EQ(paths.back(), "resend.datadirgray");
  for (const char* leaf : {"transfer.token", "interval.diskio", "collector.ifaceprefix",
                           "collector.filesys.mountPoint.blacklist", "http.listen_port"}) {
    EXPECT_THAT(paths, ::testing::Contains(leaf));
  }
  // Only leaves: no section is a path of its own.
  EXPECT_THAT(paths, Not(::testing::Contains("transfer")));
  // The start-only keys are keys of the file, in its order.
  std::vector<std::string> in_order;
  for (const std::string& p : paths) {
    if (absl::c_linear_search(StartOnlyKeys(), p)) in_order.push_back(p);
  }
  EXPECT_EQ(in_order, StartOnlyKeys());
}

TEST(StartOnlyChangesTest, NamesOnlyChangedKeysThatARestartApplies) {
  auto base = ParseConfig(R"({"heartbeat": {"alive_interval": 60}, "transfer": {"timeout": 5},
      "interval": {"cpu": 60, "load": 60}, "http": {"enabled": true, "listen_port": 1988},
      "package": {"size": 100, "frequency": 5, "queuelen": 10},
      "resend": {"datadir": "/a", "datadirgray": "/b"}})");
  ASSERT_TRUE(base.ok()) << base.status();
  struct Case {
    const char* what;
    std::function<void(GlobalConfig&)> edit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing", [](GlobalConfig&) {}, {}},
      {"keys a reload applies",
       [](GlobalConfig& c) {
         c.Transfer->Timeout = 9;
         c.Package->Size = 7;
         c.Zk = "zk:2181";
       },
       {}},
      {"two intervals",
       [](GlobalConfig& c) {
         c.Interval->Load = 1;
         c.Interval->Cpu = 1;
       },
       {"interval.cpu", "interval.load"}},
      {"listener, queue and spool",
       [](GlobalConfig& c) {
         c.Resender->Datadir = "/c";
         c.Http->ListenPort = 1989;
         c.Package->Queuelen = 11;
       },
       {"http.listen_port", "package.queuelen", "resend.datadir"}},
      {"section left out: its zero values",
       [](GlobalConfig& c) { c.Interval.reset(); },
       {"interval.cpu", "interval.load"}},
      {"heartbeat schedule",
       [](GlobalConfig& c) { c.Heartbeat->AliveInterval = 1; },
       {"heartbeat.alive_interval"}},
  };
  for (const Case& c : cases) {
    GlobalConfig next = *base;
    c.edit(next);
    EXPECT_EQ(StartOnlyChanges(*base, next), c.want) << c.what;
  }
  // An absent section and one of zeros read the same.
  GlobalConfig zeros = *base;
  zeros.Interval.reset();
  GlobalConfig empty_section = zeros;
  empty_section.Interval.emplace();
  EXPECT_THAT(StartOnlyChanges(zeros, empty_section), ::testing::IsEmpty());
}

TEST(LoadConfigTest, FailureLines) {
  TempDir dir;
  std::string bad = dir.WriteFile("bad.json", R"({"interval": {"cpu": 30.5}})");
  std::string same =
      dir.WriteFile("same.json", R"({"heartbeat": {}, "transfer": {"gray": "/g"}, "http": {},
      "package": {"frequency": 1}, "resend": {"datadir": "/s", "datadirgray": "/s"}})");
  struct Case {
    std::string path;
    std::string line;
  } cases[] = {
      {"", "[ERROR][config][LoadConfig] use -c to specify configuration file"},
      {dir.Join("none.json"), "[ERROR][config][LoadConfig] config file: " + dir.Join("none.json") +
                                  " is not existent. maybe you need `mv cfg.example.json "
                                  "cfg.json`"},
      {dir.path(), "[ERROR][config][LoadConfig] read config file: " + dir.path() + " fail: read " +
                       dir.path() + ": Is a directory"},
      {bad, "[ERROR][config][LoadConfig] parse config file: " + bad +
                " fail: json: cannot unmarshal number into field \"interval.cpu\" of type "
                "int64"},
      {same, "[ERROR][config][LoadConfig] parse config file: " + same +
                 " fail: resend.datadirgray must not be the directory of resend.datadir"},
  };
  for (const Case& c : cases) {
    absl::Status st = TryLoadConfig(c.path);
    EXPECT_EQ(std::string(st.message()), c.line) << c.path;
  }
}

TEST(LoadConfigTest, PublishesWholeAndRemembersThePath) {
  TempDir dir;
  std::string path = dir.WriteFile("cfg.json", kMinimal);
  ASSERT_TRUE(TryLoadConfig(path).ok());
  EXPECT_EQ(ConfigFile(), path);
  Edit([](GlobalConfig& c) { c.Ip = "10.1.1.1"; });
  EXPECT_EQ(Config()->Ip, "10.1.1.1");
  // A reload replaces the record whole: the written member is gone again.
  ASSERT_TRUE(TryLoadConfig(path).ok());
  EXPECT_EQ(Config()->Ip, "");
  // A failed load leaves the record and the remembered path alone (the path only changes for a
  // file that exists).
  auto before = Config();
  EXPECT_FALSE(TryLoadConfig(dir.Join("gone.json")).ok());
  EXPECT_EQ(Config(), before);
  EXPECT_EQ(ConfigFile(), path);
}

// Readers on several threads while a writer alternates whole publications and member writes: a
// reader sees one of the published values, never a mix.
TEST(SecondsOrMinuteTest, BelowOneMeansAMinute) {
  const struct {
    int64_t configured;
    int64_t used;
  } cases[] = {{-5, 60}, {0, 60}, {1, 1}, {59, 59}, {3600, 3600}};
  for (const auto& c : cases) EXPECT_EQ(SecondsOrMinute(c.configured), c.used) << c.configured;
}

// A value that is high enough is used and nothing is written; one below the least is replaced by
// the fallback, which the record then holds as well.
TEST(AtLeastOrStoreTest, StoresTheFallbackOnlyWhenBelowTheLeast) {
  auto cfg = std::make_shared<GlobalConfig>();
  cfg->Log = LogConfig{};
  cfg->Log->Logretention = 7200;
  Publish(cfg);
  int stores = 0;
  auto store = [&stores](GlobalConfig& c) {
    ++stores;
    if (c.Log->Logretention < 3600) c.Log->Logretention = 3600;
  };
  EXPECT_EQ(AtLeastOrStore(Config()->log().Logretention, 3600, 3600, store), 7200);
  EXPECT_EQ(stores, 0);
  EXPECT_EQ(Config().get(), cfg.get());  // not even republished

  Edit([](GlobalConfig& c) { c.Log->Logretention = 10; });
  EXPECT_EQ(AtLeastOrStore(Config()->log().Logretention, 3600, 3600, store), 3600);
  EXPECT_EQ(stores, 1);
  EXPECT_EQ(Config()->log().Logretention, 3600);
  Publish(std::make_shared<GlobalConfig>());
}

TEST(PublishTest, ReadersNeverSeeTornValues) {
  const std::string a(200, 'a');
  const std::string b(200, 'b');
  Publish(std::make_shared<const GlobalConfig>());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto c = Config();
        const std::string& ip = c->Ip;
        if (!(ip.empty() || ip == a || ip == b)) bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    if (i % 2 == 0) {
      Edit([&](GlobalConfig& c) { c.Ip = (i % 4 == 0) ? a : b; });
    } else {
      auto fresh = std::make_shared<GlobalConfig>();
      fresh->Ip = a;
      Publish(std::move(fresh));
    }
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace agent::config

namespace agent::config {
namespace {

// The shipped example sets every key: loaded and written back, no section or list is null.
TEST(ExampleConfigTest, LoadsAndSetsEveryKey) {
  const char* src = getenv("AGENT_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::string text = common::testing::ReadAll(std::string(src) + "/etc/cfg.example.json");
  auto c = ParseConfig(text);
  ASSERT_TRUE(c.ok()) << c.status();
  // Its token is the placeholder, which is refused until it is set.
  EXPECT_EQ(c->transfer().Token, kTokenPlaceholder);
  EXPECT_THAT(std::string(Validate(*c).message()), HasSubstr("transfer.token is still"));
  GlobalConfig set = *c;
  set.Transfer->Token = "0123456789";
  EXPECT_TRUE(Validate(set).ok());
  std::string json = ToJson(*c);
  EXPECT_THAT(json, ::testing::Not(HasSubstr("null"))) << json;
}

}  // namespace
}  // namespace agent::config
