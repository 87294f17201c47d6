// SPDX-License-Identifier: Apache-2.0
// The disk spool against a real gRPC upstream (the stand-in, in process) on loopback, with a
// manual clock so that the resender's pauses of up to 32 s pass at once.
#include "agent/cache/spool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "agent/cache/env.h"
#include "agent/config/config.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/upstream.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log.h"
#include "framework/log/log_capture.h"
#include "framework/metrics/gauge.h"
#include "framework/nameservice/name_container.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/upstream.h"
#include "tools/upstream-sim/upstream_sim.h"

namespace agent::cache {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int64_t kT0 = 1700000000;
constexpr int64_t kSplit = 300;
constexpr int64_t kRetention = 1000000;
// A runaway resender (a bug keeping it on a file) is cut off after this many pauses.
constexpr int kMaxSleeps = 2000;

// A manual clock whose sleeps move time at once and can run a test's hook (the n-th sleep, from
// 1), so a test can change the upstream at a chosen point of a pass without threads.
class HookClock : public common::Clock {
 public:
  HookClock() : inner_(absl::FromUnixSeconds(kT0), /*advance_on_sleep=*/true) {}
  absl::Time Now() override { return inner_.Now(); }
  absl::Duration Monotonic() override { return inner_.Monotonic(); }
  bool SleepFor(absl::Duration d, common::StopFlag& stop) override {
    if (stop.raised()) return false;
    SleepFor(d);
    return true;
  }
  void SleepFor(absl::Duration d) override {
    inner_.SleepFor(d);
    std::function<void(int)> hook;
    int n = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      n = ++sleeps_;
      hook = hook_;
    }
    if (n > kMaxSleeps && runaway_ != nullptr) runaway_->Raise();
    if (hook) hook(n);
  }
  void Advance(absl::Duration d) { inner_.Advance(d); }
  void StepWall(absl::Duration d) { inner_.StepWall(d); }
  // Raised when a runaway resender passes kMaxSleeps.
  void SetRunawayStop(common::StopFlag* stop) { runaway_ = stop; }
  void SetHook(std::function<void(int)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
  }
  int sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  common::ManualClock inner_;
  std::mutex mu_;
  int sleeps_ = 0;
  std::function<void(int)> hook_;
  common::StopFlag* runaway_ = nullptr;
};

record::MetricValue Rec(int i, double value = 1.5) {
  return {"sys.host.cpu.usage", "10.1.1.1", absl::StrCat("i=", i), value, 1765786965, "gauge", 60};
}

std::vector<record::MetricValue> Recs(int from, int to) {
  std::vector<record::MetricValue> out;
  for (int i = from; i < to; ++i) out.push_back(Rec(i));
  return out;
}

// How often each record (by its tags) reached `sim`.
std::map<std::string, int> CountByTags(upstream_sim::UpstreamSim& sim) {
  std::map<std::string, int> counts;
  for (const auto& req : sim.TransferRequests()) {
    for (const auto& mv : req.metricvalues()) ++counts[mv.tags()];
  }
  return counts;
}

void RegisterGray(framework::nameservice::NameContainer& names, const std::string& addr) {
  size_t colon = addr.rfind(':');
  ::nameservice::NameNodeContent c;
  c.set_ip(addr.substr(0, colon));
  c.set_port(static_cast<uint32_t>(std::stoi(addr.substr(colon + 1))));
  names.SetNameBatch("transfergray", {"/ns/g/n"}, {c});
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.ok());
    clock_.SetRunawayStop(&stop_);
    sim_ = StartSim();
    ASSERT_NE(sim_, nullptr);
    dir_ = tmp_.Join("spool");
    UseConfig(sim_->address());
  }

  std::unique_ptr<upstream_sim::UpstreamSim> StartSim() {
    auto sim = test_support::StartUpstream();
    if (sim != nullptr) addresses_.push_back(sim->address());
    return sim;
  }

  // Everything the logger wrote so far in this test.
  std::string LogText() { return log_.Text(); }

  void UseConfig(const std::string& addr) {
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Ip = "10.1.1.1";
    cfg->Transfer = config::TransferConfig{addr, "", "", true, 60, 5, "0123456789"};
    cfg->Resender = config::ResenderConfig{true, kSplit, kRetention, dir_, dir_ + "-gray"};
    config::Publish(cfg);
  }

  // Writes a spool file named `name` under `dir` holding `text` verbatim.
  std::string WriteSpool(const std::string& dir, int64_t name, const std::string& text) {
    std::filesystem::create_directories(dir);
    std::string path = absl::StrCat(dir, "/", name);
    std::ofstream(path, std::ios::binary) << text;
    // Last written at the second it is named by, as the agent's own files are.
    const struct timespec times[2] = {{name, 0}, {name, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    return path;
  }

  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  common::testing::TempDir tmp_;
  framework::log::LogCapture log_;
  std::string dir_;
  HookClock clock_;
  common::FixedRandom random_{{7}};
  std::unique_ptr<upstream_sim::UpstreamSim> sim_;
  std::vector<std::string> addresses_;
  stats::Counters counters_;
  framework::nameservice::NameContainer names_;
  framework::metrics::Registry registry_;
  grpc::Upstream up_{counters_, names_, registry_};
  common::StopFlag stop_;
  Spool spool_{Env{&counters_, &up_, &clock_, &random_, &stop_}};
};

// Someone sets the host's clock while the upstream is down: back an hour, then forward past the
// retention time. Ages by the names alone would hold the file back for an hour while batches kept
// going to it, and then delete it unsent.
TEST_F(SpoolTest, WallClockStepsNeitherHoldBackNorDeleteAFile) {
  spool_.StoreBatch(dir_, {Rec(1)});
  const std::string first = std::to_string(kT0);
  ASSERT_THAT(Names(dir_), ElementsAre(first));

  clock_.StepWall(absl::Hours(-1));
  clock_.Advance(absl::Seconds(kSplit + 1));
  const int64_t now = absl::ToUnixSeconds(clock_.Now());
  EXPECT_THAT(spool_.getFileNameArr(dir_, now), ElementsAre(kT0));
  spool_.StoreBatch(dir_, {Rec(2)});
  EXPECT_THAT(Names(dir_), ElementsAre(std::to_string(now), first));
  EXPECT_EQ(common::testing::ReadAll(dir_ + "/" + first).find("i=2"), std::string::npos);

  clock_.StepWall(absl::Hours(1) + absl::Seconds(kRetention + 10));
  const int64_t later = absl::ToUnixSeconds(clock_.Now());
  EXPECT_THAT(spool_.getFileNameArr(dir_, later), ElementsAre(now, kT0));
  EXPECT_THAT(Names(dir_), ElementsAre(std::to_string(now), first));

  // Once the monotonic clock agrees, retention applies.
  clock_.Advance(absl::Seconds(kRetention + 1));
  EXPECT_THAT(spool_.getFileNameArr(dir_, absl::ToUnixSeconds(clock_.Now())), IsEmpty());
  EXPECT_THAT(Names(dir_), IsEmpty());
}

TEST_F(SpoolTest, BatchesWithinSplitTimeShareTheFileNamedByTheFirst) {
  spool_.StoreBatch(dir_, {Rec(1), Rec(2)});
  clock_.Advance(absl::Seconds(kSplit));  // exactly the split time: still the same file
  spool_.StoreBatch(dir_, {Rec(3, NAN), Rec(4)});
  clock_.Advance(absl::Seconds(1));
  spool_.StoreBatch(dir_, {Rec(5)});

  const std::string first = std::to_string(kT0);
  const std::string second = std::to_string(kT0 + kSplit + 1);
  EXPECT_THAT(Names(dir_), ElementsAre(first, second));
  EXPECT_EQ(spool_.store_time_stamp(), kT0 + kSplit + 1);
  const std::string line1 =
      R"({"Metric":"sys.host.cpu.usage","Endpoint":"10.1.1.1","Tags":"i=1","Value":1.5,)"
      R"("Timestamp":1765786965,"MetricType":"gauge","Frequency":60})";
  EXPECT_EQ(common::testing::ReadAll(dir_ + "/" + first),
            line1 + "\n" + record::ToJson(Rec(2)) + "\n\n" + record::ToJson(Rec(4)) + "\n");
  EXPECT_EQ(common::testing::ReadAll(dir_ + "/" + second), record::ToJson(Rec(5)) + "\n");
  EXPECT_FALSE(spool_.GetFileState(first));
  EXPECT_FALSE(spool_.GetFileState(second));
}

TEST_F(SpoolTest, FileChoiceFromWhatTheDirectoryHolds) {
  struct Case {
    std::string label;
    std::vector<std::string> entries;  // files made before the store
    std::string want_file;             // file the batch lands in
    int64_t want_stamp;                // spool_.store_time_stamp() afterwards
    std::vector<std::string> want_names;
  };
  const std::string now = std::to_string(kT0);
  const std::string recent = std::to_string(kT0 - kSplit);
  const std::string old = std::to_string(kT0 - kSplit - 1);
  const std::vector<Case> cases = {
      {"missing directory", {}, now, kT0, {now}},
      {"only non-numeric names", {"notes.txt", "x1"}, now, kT0, {now, "notes.txt", "x1"}},
      {"newest numeric within split time", {old, recent, "zz"}, recent, 0, {old, recent, "zz"}},
      {"newest numeric too old", {old}, now, kT0, {old, now}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    counters_.UnmarshalFailedNum = 0;
    std::string dir = tmp_.Join("choice-" + std::to_string(&c - cases.data()));
    std::filesystem::create_directories(dir);
    for (const std::string& e : c.entries) std::ofstream(absl::StrCat(dir, "/", e)) << "keep\n";
    Spool fresh{Env{&counters_, &up_, &clock_, &random_, &stop_}};
    fresh.StoreBatch(dir, {Rec(9)});
    EXPECT_EQ(fresh.store_time_stamp(), c.want_stamp);
    EXPECT_THAT(Names(dir), ElementsAreArray(c.want_names));
    std::string prior = c.want_file == now ? "" : "keep\n";
    EXPECT_EQ(common::testing::ReadAll(dir + "/" + c.want_file),
              prior + record::ToJson(Rec(9)) + "\n");
    for (const std::string& e : c.entries) {
      if (e != c.want_file) {
        EXPECT_EQ(common::testing::ReadAll(absl::StrCat(dir, "/", e)), "keep\n") << e;
      }
    }
  }
  std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("[cache][getDataFileName] Invalid file Name: notes.txt, err: "));
  EXPECT_THAT(log, HasSubstr("[cache][getDataFileName] Invalid file Name: x1, err: "));
}

TEST_F(SpoolTest, EligibleFilesByAgeMarkAndRetention) {
  const int64_t now = kT0;
  WriteSpool(dir_, now - kSplit, "");          // not old enough
  WriteSpool(dir_, now - kSplit - 1, "");      // eligible
  WriteSpool(dir_, now - kRetention, "");      // at the retention age: kept, eligible
  WriteSpool(dir_, now - kRetention - 1, "");  // past retention: deleted
  WriteSpool(dir_, now - 5000, "");            // being written: skipped
  WriteSpool(dir_, 0, "x");                    // "0" is far past retention
  tmp_.WriteFile("spool/readme", "");
  spool_.ModifyFileState(std::to_string(now - 5000), true);

  EXPECT_THAT(spool_.getFileNameArr(dir_, now), ElementsAre(now - kRetention, now - kSplit - 1));
  EXPECT_THAT(Names(dir_), ElementsAre(std::to_string(now - kRetention), std::to_string(now - 5000),
                                       std::to_string(now - kSplit - 1),
                                       std::to_string(now - kSplit), "readme"));
  EXPECT_THAT(LogText(), HasSubstr("[cache][getFileNameArr] Invalid file Name: readme, err: "));
  EXPECT_THAT(spool_.getFileNameArr(tmp_.Join("absent"), now), IsEmpty());

  // The mark lasts an hour after it was last set.
  clock_.Advance(absl::Seconds(kFileStateExpirySeconds - 1));
  EXPECT_TRUE(spool_.GetFileState(std::to_string(now - 5000)));
  clock_.Advance(absl::Seconds(1));
  EXPECT_FALSE(spool_.GetFileState(std::to_string(now - 5000)));
}

TEST_F(SpoolTest, FileOlderThanRetentionIsDeletedUnsentWhileUpstreamIsDown) {
  sim_->FailNext(1 << 30);
  WriteSpool(dir_, kT0 - kRetention - 1, record::ToJson(Rec(1)) + "\n");
  spool_.ResendPass(dir_);
  EXPECT_THAT(Names(dir_), IsEmpty());
  EXPECT_EQ(sim_->CallCount(upstream_sim::kUpdateMethod), 0);
}

TEST_F(SpoolTest, FilesStayWhileUpstreamIsDownAndAreDeliveredWhenItIsBack) {
  spool_.StoreBatch(dir_, Recs(0, 3));
  clock_.Advance(absl::Seconds(400));
  spool_.StoreBatch(dir_, Recs(3, 7));
  clock_.Advance(absl::Seconds(400));
  const std::vector<std::string> both = {std::to_string(kT0), std::to_string(kT0 + 400)};
  ASSERT_THAT(Names(dir_), ElementsAreArray(both));

  sim_->FailNext(1 << 30);
  const int64_t retries_before = counters_.TransferRetryNum.load();
  std::vector<std::string> seen_while_down;
  int64_t calls_while_down = 0;
  // Sleeps 1-2 precede the retries of the first send; sleep 3 is the first persistent pause.
  clock_.SetHook([&](int n) {
    if (n == 3) {
      seen_while_down = Names(dir_);
      calls_while_down = sim_->CallCount(upstream_sim::kUpdateMethod);
      sim_->FailNext(0);
    }
  });
  spool_.ResendPass(dir_);

  EXPECT_THAT(seen_while_down, ElementsAreArray(both));
  EXPECT_EQ(calls_while_down, 3);
  EXPECT_EQ(counters_.TransferRetryNum.load() - retries_before, 2);
  EXPECT_EQ(spool_.latest_file_name(), kT0 + 400);
  std::map<std::string, int> counts = CountByTags(*sim_);
  ASSERT_EQ(counts.size(), 7u);
  for (const auto& [tags, n] : counts) EXPECT_EQ(n, 1) << tags;
  // Newest file first.
  std::vector<tessel3::TransferRequest> reqs = sim_->TransferRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].metricvalues(0).tags(), "i=3");
  EXPECT_EQ(reqs[1].metricvalues(0).tags(), "i=0");
  EXPECT_THAT(Names(dir_), IsEmpty());
  // Told once a minute (of the spool's clock): the retries of that send are left out.
  const std::string text = LogText();
  EXPECT_THAT(text,
              HasSubstr("[cache][sendData] Filled point sender to transfer failed, retry 0 ()\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("failed, retry 2 ()")));
  // The pauses asked for: 0..4 s and 0..29 s before the retries, 0..32 s in the persistent loop,
  // between chunks and after a file, and 0..999 ms after a file.
  EXPECT_THAT(random_.ranges(), ElementsAre(5, 30, kPauseUnit, kPauseUnit, 1000, kPauseUnit, 1000));
}

TEST_F(SpoolTest, FileGivenUpForANewerOneIsResentFromItsFirstLine) {
  const int64_t a = kT0 - 1000;
  const int64_t b = a + 1;
  std::filesystem::create_directories(dir_);
  spool_.StoreThroughBuff(absl::StrCat(dir_, "/", a), Recs(0, 2500));
  // Sleep 1 is the pause after the first chunk: from then on the upstream fails. By sleep 6 the
  // second chunk is in its persistent loop; a newer failure file appears then.
  clock_.SetHook([&](int n) {
    if (n == 1) sim_->FailNext(1 << 30);
    if (n == 6) spool_.StoreThroughBuff(absl::StrCat(dir_, "/", b), Recs(5000, 5005));
  });
  spool_.ResendPass(dir_);
  EXPECT_EQ(sim_->RecordsReceived(), 1000);
  EXPECT_THAT(Names(dir_), ElementsAre(std::to_string(a), std::to_string(b)));
  EXPECT_EQ(spool_.latest_file_name(), a);

  clock_.SetHook(nullptr);
  sim_->FailNext(0);
  spool_.ResendPass(dir_);
  EXPECT_EQ(spool_.latest_file_name(), b);
  EXPECT_THAT(Names(dir_), IsEmpty());
  std::map<std::string, int> counts = CountByTags(*sim_);
  ASSERT_EQ(counts.size(), 2505u);
  for (int i = 0; i < 2500; ++i) EXPECT_EQ(counts[absl::StrCat("i=", i)], i < 1000 ? 2 : 1) << i;
  for (int i = 5000; i < 5005; ++i) EXPECT_EQ(counts[absl::StrCat("i=", i)], 1) << i;
  EXPECT_LT(clock_.sleeps(), kMaxSleeps);
}

TEST_F(SpoolTest, LinesAndChunksOfAFile) {
  const std::string long_tags(6000, 't');
  record::MetricValue long_rec = Rec(1);
  long_rec.Tags = long_tags;
  struct Case {
    std::string label;
    std::string text;
    int64_t want_failed;    // lines counted in counters_.UnmarshalFailedNum
    int64_t want_records;   // records delivered
    int64_t want_requests;  // Update calls (an empty chunk makes none)
  };
  std::string thousand;
  for (const auto& r : Recs(0, 1000)) thousand += record::ToJson(r) + "\n";
  const std::vector<Case> cases = {
      {"empty and invalid lines are skipped",
       record::ToJson(Rec(0)) + "\n\n{\"Metric\":\n[1]\n{\"Value\":\"1\"}\n" +
           record::ToJson(Rec(2)) + "\n" + record::ToJson(long_rec),
       4, 3, 1},
      {"exactly one chunk, then an empty one", thousand, 0, 1000, 1},
      {"one chunk and a rest", thousand + record::ToJson(Rec(1000)) + "\r\n", 0, 1001, 2},
      {"nothing readable", "\n\nnot json\n", 3, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    counters_.UnmarshalFailedNum = 0;
    auto sim = StartSim();
    ASSERT_NE(sim, nullptr);
    UseConfig(sim->address());
    WriteSpool(dir_, kT0 - 1000, c.text);
    spool_.ResendPass(dir_);
    EXPECT_EQ(counters_.UnmarshalFailedNum.load(), c.want_failed);
    EXPECT_EQ(sim->RecordsReceived(), c.want_records);
    EXPECT_EQ(sim->CallCount(upstream_sim::kUpdateMethod), c.want_requests);
    EXPECT_THAT(Names(dir_), IsEmpty());
    up_.transfer_pool().ClearConn({sim->address()});
  }
  EXPECT_THAT(
      LogText(),
      HasSubstr("[receiver][ReadThroughBuff] unmarshal failed, content: {\"Metric\":, err="));
}

// A write that fails part-way (here the file-size limit, as a full disk would) leaves no partial
// line: the file is cut back to its last whole line, the loss is logged, and the next batch
// appended to the same file reads back whole.
TEST_F(SpoolTest, FailedWriteIsCutBackToAWholeLine) {
  std::filesystem::create_directories(dir_);
  const std::string path = absl::StrCat(dir_, "/", kT0 - 1000);
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct sigaction ignore = {}, old_action;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 10000;  // ~2.5 write buffers
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  spool_.StoreThroughBuff(path, Recs(0, 300));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  sigaction(SIGXFSZ, &old_action, nullptr);
  spool_.StoreThroughBuff(path, Recs(1000, 1005));

  std::string text = common::testing::ReadAll(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines = absl::StrSplit(text, '\n', absl::SkipEmpty());
  // What was kept of the first batch is a prefix of it, each line whole; then the second batch.
  ASSERT_GT(lines.size(), 5u);
  const size_t kept = lines.size() - 5;
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 300u);
  EXPECT_LE(text.size() - 5 * (record::ToJson(Rec(1000)).size() + 1), 10000u);
  for (size_t i = 0; i < lines.size(); ++i) {
    int id = i < kept ? static_cast<int>(i) : 1000 + static_cast<int>(i - kept);
    EXPECT_EQ(lines[i], record::ToJson(Rec(id))) << i;
  }
  EXPECT_THAT(LogText(), HasSubstr(absl::StrCat("[cache][storeThroughBuff] ", 300 - kept,
                                                " of 300 records not stored in ", path, "\n")));
}

TEST_F(SpoolTest, LongLineIsOneRecord) {
  record::MetricValue long_rec = Rec(1);
  long_rec.Tags = std::string(10000, 'x');
  std::filesystem::create_directories(dir_);
  spool_.StoreThroughBuff(absl::StrCat(dir_, "/", kT0 - 1000), {Rec(0), long_rec, Rec(2)});
  spool_.ResendPass(dir_);
  std::vector<tessel3::TransferRequest> reqs = sim_->TransferRequests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].metricvalues_size(), 3);
  EXPECT_EQ(reqs[0].metricvalues(1).tags(), long_rec.Tags);
  EXPECT_EQ(counters_.UnmarshalFailedNum.load(), 0);
}

TEST_F(SpoolTest, DirectionFollowsThePath) {
  auto gray = StartSim();
  ASSERT_NE(gray, nullptr);
  RegisterGray(names_, gray->address());
  struct Case {
    std::string sub;
    bool to_gray;
  };
  const std::vector<Case> cases = {
      {"spool-gray", true},
      {"graystore/spool", true},
      {"spool-second", false},  // a gray spool directory whose path lacks the word
  };
  int64_t main_records = 0;
  int64_t gray_records = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub);
    std::string dir = tmp_.Join(c.sub);
    WriteSpool(dir, kT0 - 1000, record::ToJson(Rec(1)) + "\n" + record::ToJson(Rec(2)) + "\n");
    // The first attempt fails: the retry is counted against the direction taken.
    (c.to_gray ? *gray : *sim_).FailNext(1);
    const int64_t retry = counters_.TransferRetryNum.load();
    const int64_t gray_retry = counters_.TransferGrayRetryNum.load();
    spool_.ResendPass(dir);
    EXPECT_THAT(Names(dir), IsEmpty());
    (c.to_gray ? gray_records : main_records) += 2;
    EXPECT_EQ(sim_->RecordsReceived(), main_records);
    EXPECT_EQ(gray->RecordsReceived(), gray_records);
    EXPECT_EQ(counters_.TransferRetryNum.load() - retry, c.to_gray ? 0 : 1);
    EXPECT_EQ(counters_.TransferGrayRetryNum.load() - gray_retry, c.to_gray ? 1 : 0);
  }
  EXPECT_THAT(
      LogText(),
      HasSubstr("[cache][sendData] Filled point sender to transfer failed, retry 0 (gray)"));
}

}  // namespace
}  // namespace agent::cache
