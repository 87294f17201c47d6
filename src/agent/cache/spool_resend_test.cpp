// SPDX-License-Identifier: Apache-2.0
// The disk spool's resender: files kept while the upstream is down and delivered once it is back,
// a file given up for a newer one, the lines and chunks read from a file, and the direction a
// spool directory's path gives.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "agent/cache/spool.h"
#include "agent/cache/spool_test_support.h"
#include "agent/grpc/pool.h"
#include "framework/nameservice/name_container.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tools/upstream-sim/upstream_sim.h"

namespace agent::cache {
namespace {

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
