// SPDX-License-Identifier: Apache-2.0
// The disk spool's files: the file a batch goes to, the files old enough to be read, what the
// wall clock's steps do to either, and a write that fails part-way.
#include "agent/cache/spool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "agent/cache/env.h"
#include "agent/cache/spool_test_support.h"
#include "common/testing/temp_dir.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::cache {
namespace {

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

}  // namespace
}  // namespace agent::cache
