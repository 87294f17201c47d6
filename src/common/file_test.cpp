// SPDX-License-Identifier: Apache-2.0
#include "common/file.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/flags.h"
#include "common/proc_pid.h"
#include "common/testing/temp_dir.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace common {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> ReadAllLines(file::LineReader& reader) {
  std::vector<std::string> lines;
  std::string line;
  for (;;) {
    absl::StatusOr<bool> more = reader.ReadLine(&line);
    EXPECT_TRUE(more.ok());
    if (!more.ok() || !*more) break;
    lines.push_back(line);
  }
  return lines;
}

TEST(LineReaderTest, LinesFromTextAndFiles) {
  std::string long_line(10000, 'x');
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},  // last line without a line break
      {"a\r\n\nc", {"a", "", "c"}},
      {"", {}},
      {long_line + "\nend", {long_line, "end"}},  // longer than the buffer: still one line
      {std::string(4095, 'y') + "\n" + std::string(4096, 'z'),
       {std::string(4095, 'y'), std::string(4096, 'z')}},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    file::LineReader from_text{std::string_view(c.text)};
    EXPECT_EQ(ReadAllLines(from_text), c.want);
    int fd = open(dir.WriteFile("f", c.text).c_str(), O_RDONLY);
    file::LineReader from_fd(fd);
    EXPECT_EQ(ReadAllLines(from_fd), c.want);
    close(fd);
  }
}

TEST(FileTest, Helpers) {
  testing::TempDir dir;
  std::string path = dir.WriteFile("x", "  value \n");
  EXPECT_TRUE(file::IsExist(path));
  EXPECT_TRUE(file::IsExist(dir.path()));
  EXPECT_FALSE(file::IsExist(dir.Join("nope")));
  EXPECT_EQ(*file::ToString(path), "  value \n");
  EXPECT_EQ(*file::ToTrimString(path), "value");
  EXPECT_EQ(*file::ToString(path, 3), "  v");
  absl::StatusOr<std::string> missing = file::ToString(dir.Join("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(std::string(missing.status().message()), ::testing::HasSubstr("No such file"));
}

// This process's descriptors open on `target`.
std::vector<std::string> FdsOn(const std::string& target) {
  std::vector<std::string> out;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec) == target) {
      out.push_back(fd.path().filename());
    }
  }
  return out;
}

TEST(ProcFileTest, AKeptDescriptorGivesTheFiguresOfTheMoment) {
  const std::string path = "/proc/self/stat";
  const std::string target = "/proc/" + std::to_string(getpid()) + "/stat";
  // An earlier run of this test in the process may have kept it already.
  const size_t kept_after = file::KeptProcFiles() + (FdsOn(target).empty() ? 1 : 0);
  absl::StatusOr<std::string> first = file::ReadProcFile(path);
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(file::KeptProcFiles(), kept_after);
  const std::vector<std::string> fds = FdsOn(target);
  ASSERT_EQ(fds.size(), 1u);  // kept open after the read
  absl::StatusOr<proc::PidStat> before = proc::ParsePidStat(*first);
  ASSERT_TRUE(before.ok()) << before.status();
  // 8 MiB more resident between the reads.
  const size_t len = 8 << 20;
  void* mem =
      mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  absl::StatusOr<std::string> second = file::ReadProcFile(path);
  munmap(mem, len);
  ASSERT_TRUE(second.ok()) << second.status();
  absl::StatusOr<proc::PidStat> after = proc::ParsePidStat(*second);
  ASSERT_TRUE(after.ok()) << after.status();
  EXPECT_GE(after->rss, before->rss + 1024);  // pages: read anew, not the first read's text
  EXPECT_EQ(FdsOn(target), fds);              // through the same descriptor
  EXPECT_EQ(file::KeptProcFiles(), kept_after);
}

TEST(ProcFileTest, OtherFilesAreOpenedAnewAndEndedFilesLetGo) {
  testing::TempDir dir;
  const size_t kept_before = file::KeptProcFiles();
  // A file of another file system: replaced between reads, the new one is read.
  const std::string path = dir.WriteFile("stat", "first\n");
  EXPECT_EQ(*file::ReadProcFile(path), "first\n");
  const std::string next = dir.WriteFile("next", "second\n");
  ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
  EXPECT_EQ(*file::ReadProcFile(path), "second\n");
  EXPECT_EQ(*file::ReadProcFile(path, 3), "sec");
  EXPECT_EQ(file::KeptProcFiles(), kept_before);
  absl::StatusOr<std::string> missing = file::ReadProcFile(dir.Join("nope"));
  EXPECT_TRUE(absl::IsNotFound(missing.status())) << missing.status();
  EXPECT_EQ(file::KeptProcFiles(), kept_before);
  // A kept file that ends (a process's, once it is gone): the read fails, the descriptor is
  // closed and the path opened again, which reports it missing.
  pid_t child = 0;
  char sleep_arg0[] = "sleep";
  char sleep_arg1[] = "30";
  char* argv[] = {sleep_arg0, sleep_arg1, nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  const std::string child_stat = "/proc/" + std::to_string(child) + "/stat";
  absl::StatusOr<std::string> alive = file::ReadProcFile(child_stat);
  EXPECT_TRUE(alive.ok()) << alive.status();
  EXPECT_EQ(file::KeptProcFiles(), kept_before + 1);
  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  absl::StatusOr<std::string> gone = file::ReadProcFile(child_stat);
  EXPECT_TRUE(absl::IsNotFound(gone.status())) << gone.status();
  EXPECT_EQ(file::KeptProcFiles(), kept_before);
  EXPECT_TRUE(FdsOn(child_stat).empty());
}

TEST(ProcFileTest, ReadIntoReusesItsBufferAndLetsABigOneGo) {
  testing::TempDir dir;
  const std::string path = dir.WriteFile("stat", "cpu 1 2 3\n");
  std::string buffer;
  ASSERT_TRUE(file::ReadProcFileInto(path, &buffer).ok());
  EXPECT_EQ(buffer, "cpu 1 2 3\n");
  EXPECT_EQ(buffer, *file::ReadProcFile(path));
  // The same size again: read into the storage the buffer already has.
  dir.WriteFile("stat", "cpu 4 5 6\n");
  const char* storage = buffer.data();
  ASSERT_TRUE(file::ReadProcFileInto(path, &buffer).ok());
  EXPECT_EQ(buffer, "cpu 4 5 6\n");
  EXPECT_EQ(buffer.data(), storage);
  // A cap cuts the text as ReadProcFile's does.
  ASSERT_TRUE(file::ReadProcFileInto(path, &buffer, 3).ok());
  EXPECT_EQ(buffer, "cpu");
  // After a file beyond the bound, the next read does not keep the large storage.
  const std::string big(file::kReusedBufferBytes * 2, 'x');
  const std::string big_path = dir.WriteFile("big", big);
  ASSERT_TRUE(file::ReadProcFileInto(big_path, &buffer).ok());
  EXPECT_EQ(buffer, big);
  ASSERT_TRUE(file::ReadProcFileInto(path, &buffer).ok());
  EXPECT_EQ(buffer, "cpu 4 5 6\n");
  EXPECT_LE(buffer.capacity(), file::kReusedBufferBytes);
  // An error leaves the buffer empty.
  absl::Status missing = file::ReadProcFileInto(dir.Join("nope"), &buffer);
  EXPECT_TRUE(absl::IsNotFound(missing)) << missing;
  EXPECT_TRUE(buffer.empty());
}

TEST(FlagSetTest, GoConventions) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Result result;
    std::string c, d;
    bool v, u;
    std::string error;
  } cases[] = {
      {{}, FlagSet::Result::kOk, "def.json", "", false, false, ""},
      {{"-c", "a.json", "-v"}, FlagSet::Result::kOk, "a.json", "", true, false, ""},
      {{"--c=b.json", "--u", "-d", "-x"}, FlagSet::Result::kOk, "b.json", "-x", false, true, ""},
      {{"-v=true", "-u=false"}, FlagSet::Result::kOk, "def.json", "", true, false, ""},
      {{"-v", "stop", "-u"}, FlagSet::Result::kOk, "def.json", "", true, false, ""},
      {{"--", "-v"}, FlagSet::Result::kOk, "def.json", "", false, false, ""},
      {{"-x"}, FlagSet::Result::kError, "", "", false, false, "flag provided but not defined: -x"},
      {{"-c"}, FlagSet::Result::kError, "", "", false, false, "flag needs an argument: -c"},
      {{"-v=maybe"},
       FlagSet::Result::kError,
       "",
       "",
       false,
       false,
       "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---v"}, FlagSet::Result::kError, "", "", false, false, "bad flag syntax: ---v"},
      {{"-h"}, FlagSet::Result::kHelp, "", "", false, false, ""},
      {{"-help"}, FlagSet::Result::kHelp, "", "", false, false, ""},
  };
  for (const Case& c : cases) {
    std::string cfg, data;
    bool v = false, u = false;
    FlagSet flags("agent");
    flags.String("c", &cfg, "def.json", "configuration file, json format");
    flags.Bool("v", &v, false, "show version");
    flags.Bool("u", &u, false, "upload data");
    flags.String("d", &data, "", "post data");
    std::string joined = ::testing::PrintToString(c.args);
    ASSERT_EQ(flags.Parse(c.args), c.result) << joined;
    EXPECT_EQ(flags.error(), c.error) << joined;
    if (c.result != FlagSet::Result::kOk) continue;
    EXPECT_EQ(cfg, c.c) << joined;
    EXPECT_EQ(data, c.d) << joined;
    EXPECT_EQ(v, c.v) << joined;
    EXPECT_EQ(u, c.u) << joined;
  }
}

TEST(FlagSetTest, Usage) {
  std::string cfg, data;
  bool v, u;
  FlagSet flags("/opt/agent/bin/agent");
  flags.String("c", &cfg, "/opt/agent/etc/cfg.json", "configuration file, json format");
  flags.Bool("v", &v, false, "show version");
  flags.Bool("u", &u, false, "upload data");
  flags.String("d", &data, "", "post data");
  EXPECT_EQ(flags.Usage(),
            "Usage of /opt/agent/bin/agent:\n"
            "  -c string\n"
            "    \tconfiguration file, json format (default \"/opt/agent/etc/cfg.json\")\n"
            "  -d string\n"
            "    \tpost data\n"
            "  -u\tupload data\n"
            "  -v\tshow version\n");
}

}  // namespace
}  // namespace common
