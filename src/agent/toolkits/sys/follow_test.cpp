// SPDX-License-Identifier: Apache-2.0
// The file follower: partial and long lines, truncation, rotation with a writer that goes on,
// copytruncate, a restart after a rotation, a linked log.
#include "agent/toolkits/sys/follow.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/testing/temp_dir.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::toolkits::sys {
namespace {

using ::testing::ElementsAre;

// 2026-06-15 12:00:00 UTC.
const absl::Time kNow =
    absl::FromCivil(absl::CivilSecond(2026, 6, 15, 12, 0, 0), absl::UTCTimeZone());

// Lines the follower gave so far.
struct Lines {
  std::vector<std::string> got;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view l) { got.emplace_back(l); };
  }
};

void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text;
}

TEST(FileFollowerTest, PartialLinesTruncationLongLinesAndALateFile) {
  common::testing::TempDir dir;
  const std::string path = dir.Join("messages");
  common::ManualClock clock(kNow);
  FileFollower f(path, &clock);
  ASSERT_TRUE(f.Start());
  Lines lines;
  f.ReadAvailable(lines.sink());  // no file yet
  EXPECT_TRUE(lines.got.empty());
  Append(path, "one\ntw");
  f.ReadAvailable(lines.sink());
  EXPECT_THAT(lines.got, ElementsAre("one"));  // "tw" held
  Append(path, "o\n");
  f.ReadAvailable(lines.sink());
  EXPECT_THAT(lines.got, ElementsAre("one", "two"));
  // Truncation in place: read again from the start.
  std::ofstream(path, std::ios::trunc) << "after\n";
  f.ReadAvailable(lines.sink());
  EXPECT_EQ(lines.got.back(), "after");
  // A line longer than 64 KiB: its first 64 KiB only.
  Append(path, std::string(70000, 'x') + "\nnext\n");
  f.ReadAvailable(lines.sink());
  ASSERT_GE(lines.got.size(), 2u);
  EXPECT_EQ(lines.got[lines.got.size() - 2].size(), 65536u);
  EXPECT_EQ(lines.got.back(), "next");
}

// The usual rotation: the log is renamed, its writer goes on appending to it until told to reopen
// the path, and a new file is created there. Nothing written to either is lost, in order, and an
// unfinished line is never given as a whole one.
TEST(FileFollowerTest, RotationReadsTheOldFileWhileItsWriterAppends) {
  common::testing::TempDir dir;
  const std::string path = dir.Join("messages");
  common::ManualClock clock(kNow);
  FileFollower f(path, &clock);
  ASSERT_TRUE(f.Start());
  Lines lines;
  Append(path, "a\n");
  f.ReadAvailable(lines.sink());
  std::ofstream writer(path, std::ios::app);  // the daemon's open file
  std::filesystem::rename(path, path + ".1");
  writer << "b\n" << std::flush;
  f.ReadAvailable(lines.sink());
  Append(path, "c\n");  // created anew
  f.ReadAvailable(lines.sink());
  EXPECT_THAT(lines.got, ElementsAre("a", "b", "c"));
  // The writer still has the old file: a late line, and the start of one it never finishes.
  clock.Advance(absl::Milliseconds(500));
  writer << "d\nunfinish" << std::flush;
  Append(path, "e\n");
  f.ReadAvailable(lines.sink());
  EXPECT_THAT(lines.got, ElementsAre("a", "b", "c", "d", "e"));
  // Quiet for a second while the new file has data: the old one is let go, its partial line
  // dropped.
  clock.Advance(absl::Seconds(2));
  f.ReadAvailable(lines.sink());
  writer << "ed\n" << std::flush;
  Append(path, "f\n");
  f.ReadAvailable(lines.sink());
  EXPECT_THAT(lines.got, ElementsAre("a", "b", "c", "d", "e", "f"));
}

// Without a new file the rotated one is read for the whole grace period.
TEST(FileFollowerTest, TheRotatedFileIsReadUntilItsGraceEnds) {
  common::testing::TempDir dir;
  const std::string path = dir.Join("messages");
  common::ManualClock clock(kNow);
  FileFollower f(path, &clock);
  ASSERT_TRUE(f.Start());
  Lines lines;
  std::ofstream writer(path, std::ios::app);
  writer << "a\n" << std::flush;
  f.ReadAvailable(lines.sink());
  std::filesystem::rename(path, path + ".1");
  f.ReadAvailable(lines.sink());
  clock.Advance(absl::Seconds(29));
  writer << "b\n" << std::flush;
  f.ReadAvailable(lines.sink());
  clock.Advance(absl::Seconds(29));  // quiet, but within 30 s of its last line
  writer << "c\n" << std::flush;
  f.ReadAvailable(lines.sink());
  clock.Advance(absl::Seconds(31));
  f.ReadAvailable(lines.sink());  // let go
  writer << "lost\n" << std::flush;
  f.ReadAvailable(lines.sink());
  EXPECT_THAT(lines.got, ElementsAre("a", "b", "c"));
}

// copytruncate while the follower is slow: the file was copied, truncated and grew past the old
// position before the follower looked. Its first bytes tell it is another file; the copy's lines
// beyond the old position come first, then the file from its start.
TEST(FileFollowerTest, ACopyTruncatedFileThatGrewAgainIsReadWhole) {
  common::testing::TempDir dir;
  const std::string path = dir.Join("messages");
  common::ManualClock clock(kNow);
  FileFollower f(path, &clock);
  ASSERT_TRUE(f.Start());
  Lines lines;
  Append(path, "10:00:01 a\n10:00:02 b\n");
  f.ReadAvailable(lines.sink());
  Append(path, "10:00:03 c\n10:00:04 d");  // not read yet, the last line unfinished
  Append(path, "\n");
  std::filesystem::copy_file(path, path + ".1");
  Append(dir.Join("messages.2.gz"), "not a copy\n");
  std::ofstream(path, std::ios::trunc) << "10:00:05 e\n10:00:06 f\n10:00:07 g\n10:00:08 h\n";
  f.ReadAvailable(lines.sink());
  EXPECT_THAT(lines.got, ElementsAre("10:00:01 a", "10:00:02 b", "10:00:03 c", "10:00:04 d",
                                     "10:00:05 e", "10:00:06 f", "10:00:07 g", "10:00:08 h"));
  // Without a copy the truncated file is still read from its start.
  Append(path, "10:00:09 i\n");
  f.ReadAvailable(lines.sink());
  std::filesystem::remove(path + ".1");
  std::ofstream(path, std::ios::trunc) << "10:00:10 j, longer than all that came before it\n";
  f.ReadAvailable(lines.sink());
  EXPECT_EQ(lines.got.back(), "10:00:10 j, longer than all that came before it");
  EXPECT_EQ(lines.got.size(), 10u);
}

// At a restart the newest rotated copy changed since the record is read first: a rotation while
// nobody followed loses nothing. Compressed copies and copies not changed since are left alone.
TEST(FileFollowerTest, ARestartReadsTheCopyRotatedWhileDown) {
  common::testing::TempDir dir;
  const std::string path = dir.Join("messages");
  Append(path, "new\n");
  Append(path + ".2", "older copy\n");
  Append(path + "-20260614", "older still\n");
  Append(path + ".1.gz", "compressed\n");
  Append(path + ".1", "rotated while down\npartial");
  auto set_mtime = [](const std::string& p, int64_t t) {
    std::filesystem::last_write_time(
        p, std::filesystem::file_time_type::clock::now() +
               std::chrono::seconds(t - static_cast<int64_t>(time(nullptr))));
  };
  set_mtime(path + ".2", 1000);
  set_mtime(path + "-20260614", 500);
  const int64_t since = static_cast<int64_t>(time(nullptr)) - 60;
  common::ManualClock clock(kNow);
  FileFollower f(path, &clock);
  ASSERT_TRUE(f.Start());
  Lines lines;
  f.ReadRotatedSince(since, lines.sink());
  f.ReadAvailable(lines.sink());
  EXPECT_THAT(lines.got, ElementsAre("rotated while down", "new"));
  // Nothing changed since: only the file itself.
  FileFollower g(path, &clock);
  ASSERT_TRUE(g.Start());
  Lines later;
  g.ReadRotatedSince(since + 3600, later.sink());
  g.ReadAvailable(later.sink());
  EXPECT_THAT(later.got, ElementsAre("new"));
}

// A log that is a link into another directory: writes there wake the follower, and so does a
// change of the link to a file in a third directory.
TEST(FileFollowerTest, ALinkIsFollowedIntoItsTargetsDirectory) {
  common::testing::TempDir dir;
  for (const char* d : {"var", "data", "other"}) std::filesystem::create_directory(dir.Join(d));
  const std::string path = dir.Join("var/messages");
  Append(dir.Join("data/syslog"), "a\n");
  std::filesystem::create_symlink(dir.Join("data/syslog"), path);
  FileFollower f(path);
  ASSERT_TRUE(f.Start());
  std::mutex mu;
  std::vector<std::string> got;
  common::StopFlag stop;
  std::thread runner([&] {
    f.Run(
        [&](std::string_view l) {
          std::lock_guard<std::mutex> lock(mu);
          got.emplace_back(l);
        },
        stop);
  });
  auto wait_for = [&](size_t n) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (got.size() >= n) return got;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(mu);
    return got;
  };
  EXPECT_THAT(wait_for(1), ElementsAre("a"));
  Append(dir.Join("data/syslog"), "b\n");
  EXPECT_THAT(wait_for(2), ElementsAre("a", "b"));
  // The link replaced as `ln -sf` does: a new link renamed over the old one.
  Append(dir.Join("other/kern.log"), "c\n");
  std::filesystem::create_symlink(dir.Join("other/kern.log"), dir.Join("var/tmp-link"));
  std::filesystem::rename(dir.Join("var/tmp-link"), path);
  EXPECT_THAT(wait_for(3), ElementsAre("a", "b", "c"));
  Append(dir.Join("other/kern.log"), "d\n");
  EXPECT_THAT(wait_for(4), ElementsAre("a", "b", "c", "d"));
  stop.Raise();
  runner.join();
}

}  // namespace
}  // namespace agent::toolkits::sys
