// SPDX-License-Identifier: Apache-2.0
// The version-2 group on a real cgroup2 hierarchy. Each test forks a child that mounts the
// hierarchy in a private mount namespace (under a directory whose name has a space, so that the
// mount table escapes it), makes a scratch group there and forks the "agent", a grandchild that
// moves itself into a scratch group and runs the group code. Only processes the test forked are
// ever moved, and only between scratch groups it made; every group it made is removed again.
// Needs root; skipped when the hierarchy cannot be mounted, and the cases that need the cpu
// controller are skipped where the host does not offer it to version 2.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "agent/cgroup/cgroup.h"
#include "common/clock.h"
#include "common/strings.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log_capture.h"
#include "gtest/gtest.h"

namespace agent::cgroup {
namespace {

// How long a forked process of these tests may live.
constexpr unsigned kLifeSeconds = 60;

// Lines the forked processes send to the test: "FAIL <what>", "SKIP <why>", "DONE". Each line
// is one write below PIPE_BUF, so lines of two processes never mix.
class Report {
 public:
  explicit Report(int fd) : fd_(fd) {}
  void Fail(const std::string& what) const { Send("FAIL " + what); }
  void Skip(const std::string& why) const { Send("SKIP " + why); }
  void Done() const { Send("DONE"); }
  void ExpectEq(const std::string& got, const std::string& want, const std::string& what) const {
    if (got != want) Fail(absl::StrCat(what, ": got \"", got, "\", want \"", want, "\""));
  }
  void Expect(bool holds, const std::string& what) const {
    if (!holds) Fail(what);
  }
  void ExpectLines(const std::vector<std::string>& got,
                   const std::vector<std::string>& want) const {
    ExpectEq(absl::StrJoin(got, " | "), absl::StrJoin(want, " | "), "log lines");
  }
  int fd() const { return fd_; }

 private:
  void Send(std::string line) const {
    absl::StrReplaceAll({{"\n", "\\n"}}, &line);
    line.resize(std::min<size_t>(line.size(), 4000));
    line.push_back('\n');
    (void)!write(fd_, line.data(), line.size());
  }
  int fd_;
};

std::string Errno() { return strerror(errno); }

// Writes `text` to an existing file in one write: "" or the error.
std::string Put(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + Errno();
  ssize_t n = write(fd, text.data(), text.size());
  std::string err = n == static_cast<ssize_t>(text.size()) ? "" : "write " + path + ": " + Errno();
  close(fd);
  return err;
}

// The "0::" group of a /proc/<...>/cgroup file; "" when there is none.
std::string UnifiedOf(const std::string& cgroup_file) {
  for (absl::string_view line :
       absl::StrSplit(common::testing::ReadAll(cgroup_file), '\n', absl::SkipEmpty())) {
    if (absl::StartsWith(line, "0::")) return std::string(line.substr(3));
  }
  return "";
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool Lists(const std::string& text, const std::string& word) {
  for (std::string_view w : common::Fields(text)) {
    if (w == word) return true;
  }
  return false;
}

// Waits for `pid`: "" when it ended with status 0, else how it ended.
std::string Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "waitpid: " + Errno();
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (WIFSIGNALED(status)) return absl::StrCat("killed by signal ", WTERMSIG(status));
  return absl::StrCat("exit status ", WEXITSTATUS(status));
}

// The hierarchy mounted for one test and its scratch group.
struct Scratch {
  std::string mount;   // the mount point
  std::string mounts;  // a mount table with the kernel's line for `mount` only
  std::string rel;     // the scratch group as /proc/self/cgroup names it: "/agent_test_<pid>"
  std::string Dir(const std::string& sub = "") const { return mount + rel + sub; }
  Roots roots() const { return Roots{.mounts = mounts, .self_cgroup = "/proc/self/cgroup"}; }
};

// Forks the agent: it moves itself into the scratch group `group` (a directory of the mounted
// hierarchy), runs `body` there and ends; waits for it.
void RunAgent(const std::string& group, const Report& report,
              const std::function<void(const Report&)>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(kLifeSeconds);
    if (std::string err = Put(group + "/cgroup.procs", std::to_string(getpid())); !err.empty()) {
      report.Fail("agent not moved into its scratch group: " + err);
      _exit(1);
    }
    body(report);
    _exit(0);
  }
  if (pid < 0) return report.Fail("fork: " + Errno());
  if (std::string how = Reap(pid); !how.empty()) report.Fail("agent process: " + how);
}

// The kernel's escaping of a mount point in the mount table.
std::string Escaped(const std::string& path) {
  return absl::StrReplaceAll(path,
                             {{"\\", "\\134"}, {" ", "\\040"}, {"\t", "\\011"}, {"\n", "\\012"}});
}

// In the forked child: a private mount namespace, the hierarchy mounted, the scratch group made;
// `scenario` run; everything made removed again.
void InPrivateMount(const Report& report,
                    const std::function<void(const Scratch&, const Report&)>& scenario) {
  if (unshare(CLONE_NEWNS) != 0) return report.Skip("no private mount namespace: " + Errno());
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return report.Skip("mounts cannot be made private: " + Errno());
  }
  const char* tmp = getenv("TEST_TMPDIR");
  std::string top = std::string(tmp != nullptr ? tmp : "/tmp") + "/agent_cgroup2_XXXXXX";
  if (mkdtemp(top.data()) == nullptr) return report.Fail("mkdtemp: " + Errno());
  Scratch s;
  s.mount = top + "/unified hierarchy";
  s.mounts = top + "/mounts";
  s.rel = absl::StrCat("/agent_test_", getpid());
  if (mkdir(s.mount.c_str(), 0755) != 0) {
    report.Fail("mkdir: " + Errno());
  } else if (mount("none", s.mount.c_str(), "cgroup2", 0, nullptr) != 0) {
    report.Skip("cgroup2 cannot be mounted here: " + Errno());
  } else {
    std::string line;
    for (absl::string_view l :
         absl::StrSplit(common::testing::ReadAll("/proc/self/mounts"), '\n', absl::SkipEmpty())) {
      std::vector<absl::string_view> f = absl::StrSplit(l, ' ');
      if (f.size() == 6 && f[1] == Escaped(s.mount) && f[2] == "cgroup2") line = std::string(l);
    }
    if (!line.empty()) std::ofstream(s.mounts) << line << "\n";
    if (line.empty()) {
      report.Fail("the new mount is not in /proc/self/mounts");
    } else if (mkdir(s.Dir().c_str(), 0755) != 0) {
      report.Fail("mkdir " + s.Dir() + ": " + Errno());
    } else {
      scenario(s, report);
      // Deepest first; the processes that were in them have ended.
      for (const char* sub : {"/nocpu/tessel3_agent", "/nocpu", "/tessel3_agent", ""}) {
        if (Exists(s.Dir(sub)) && rmdir(s.Dir(sub).c_str()) != 0) {
          report.Fail("scratch group left: " + s.Dir(sub) + ": " + Errno());
        }
      }
    }
    if (umount(s.mount.c_str()) != 0) report.Fail("umount: " + Errno());
  }
  std::error_code ec;
  std::filesystem::remove_all(top, ec);
}

// Runs `scenario` on a freshly mounted hierarchy in a forked child and turns its report into
// this test's result.
void OnRealMount(const std::function<void(const Scratch&, const Report&)>& scenario) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: it mounts a cgroup2 hierarchy";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0) << Errno();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(kLifeSeconds * 2);
    Report report(fds[1]);
    InPrivateMount(report, scenario);
    report.Done();
    _exit(0);
  }
  close(fds[1]);
  ASSERT_GT(pid, 0) << Errno();
  std::string text;
  char buf[4096];
  for (;;) {  // ends when every forked process has ended (the alarm bounds them)
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  EXPECT_EQ(Reap(pid), "");
  bool done = false;
  std::string skip;
  for (absl::string_view line : absl::StrSplit(text, '\n', absl::SkipEmpty())) {
    if (absl::ConsumePrefix(&line, "FAIL ")) ADD_FAILURE() << line;
    if (absl::ConsumePrefix(&line, "SKIP ")) skip = std::string(line);
    if (line == "DONE") done = true;
  }
  EXPECT_TRUE(done) << text;
  if (!skip.empty() && !testing::Test::HasFailure()) GTEST_SKIP() << skip;
}

// Whether the scratch group is offered cpu; a skip saying why not when it is not.
bool CpuOffered(const Scratch& s, const Report& report) {
  if (Lists(common::testing::ReadAll(s.Dir("/cgroup.controllers")), "cpu")) return true;
  const std::string root = common::testing::ReadAll(s.mount + "/cgroup.controllers");
  if (!Lists(root, "cpu")) {
    report.Skip(
        "the cpu controller is not on the cgroup2 hierarchy here (bound to a version-1 "
        "hierarchy); the cgroup2 root offers: \"" +
        std::string(absl::StripAsciiWhitespace(root)) + "\"");
  } else {
    report.Skip("the cgroup2 root does not hand cpu to its children here");
  }
  return false;
}

void StartIn(CpuGroup& group, const Scratch& s) {
  common::ManualClock clock(absl::FromUnixSeconds(0), /*advance_on_sleep=*/true);
  group.StartCGroup(clock, s.roots());
}

void DeleteIn(CpuGroup& group, const Scratch& s) {
  common::ManualClock clock(absl::FromUnixSeconds(0), /*advance_on_sleep=*/true);
  group.DeleteCGroupsMountPoint(clock, s.roots());
}

TEST(CGroupRealMountTest, GroupWithoutCpuIsRefusedAndTheAgentStays) {
  // A group below the scratch group, which hands no controller on: nothing offered to it.
  OnRealMount([](const Scratch& s, const Report& report) {
    if (mkdir(s.Dir("/nocpu").c_str(), 0755) != 0) return report.Fail("mkdir: " + Errno());
    RunAgent(s.Dir("/nocpu"), report, [&s](const Report& r) {
      framework::log::LogCapture log;
      if (!log.ok()) return r.Fail("no log capture");
      CpuGroup group;
      StartIn(group, s);
      r.ExpectLines(log.Lines(),
                    {"[WARN][cgroup][StartCGroup] cpu weight not set, " +
                     s.Dir("/nocpu/cgroup.controllers") + ": no cpu controller (none)"});
      r.ExpectEq(UnifiedOf("/proc/self/cgroup"), s.rel + "/nocpu", "agent's group");
      r.Expect(!Exists(s.Dir("/nocpu/tessel3_agent")), "a child group was made");
      r.Expect(group.Version() == 2, "not taken as a version-2 group");
    });
  });
}

TEST(CGroupRealMountTest, JoinsWithItsWeightAndLeavesOnRemoval) {
  OnRealMount([](const Scratch& s, const Report& report) {
    if (!CpuOffered(s, report)) return;
    RunAgent(s.Dir(), report, [&s](const Report& r) {
      framework::log::LogCapture log;
      if (!log.ok()) return r.Fail("no log capture");
      const std::string child = s.Dir("/tessel3_agent");
      CpuGroup group;
      StartIn(group, s);
      r.ExpectLines(log.Lines(),
                    {"[INFO][cgroup][StartCGroup] joined " + child + " with cpu.weight 5"});
      r.ExpectEq(common::testing::ReadAll(child + "/cpu.weight"), "5\n", "weight");
      r.Expect(Lists(common::testing::ReadAll(s.Dir("/cgroup.subtree_control")), "cpu"),
               "cpu not handed to the scratch group's children");
      // Every thread moved (the log writer's too), not only the calling one.
      size_t threads = 0;
      for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        ++threads;
        r.ExpectEq(UnifiedOf(e.path().string() + "/cgroup"), s.rel + "/tessel3_agent",
                   "group of thread " + e.path().filename().string());
      }
      r.Expect(threads >= 2, absl::StrCat("only ", threads, " thread seen"));

      DeleteIn(group, s);
      r.ExpectLines(log.Lines(),
                    {"[INFO][cgroup][StartCGroup] joined " + child + " with cpu.weight 5",
                     "[INFO][cgroup][deleteCGroupsMountPoint] removed " + child});
      r.ExpectEq(UnifiedOf("/proc/self/cgroup"), s.rel, "agent's group after removal");
      r.Expect(!Exists(child), "child group left");
      r.Expect(!Lists(common::testing::ReadAll(s.Dir("/cgroup.subtree_control")), "cpu"),
               "cpu still handed on");
    });
  });
}

TEST(CGroupRealMountTest, ParentWithOtherProcessesIsLeftAsItWas) {
  // Another process in the agent's group: the parent may not hand cpu on while it holds one.
  OnRealMount([](const Scratch& s, const Report& report) {
    if (!CpuOffered(s, report)) return;
    int hold[2];
    if (pipe(hold) != 0) return report.Fail("pipe: " + Errno());
    pid_t other = fork();
    if (other == 0) {
      close(report.fd());
      close(hold[1]);
      alarm(kLifeSeconds);
      char c;
      while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(hold[0]);
    if (other < 0) return report.Fail("fork: " + Errno());
    if (std::string err = Put(s.Dir("/cgroup.procs"), std::to_string(other)); !err.empty()) {
      report.Fail(err);
    } else {
      RunAgent(s.Dir(), report, [&s](const Report& r) {
        framework::log::LogCapture log;
        if (!log.ok()) return r.Fail("no log capture");
        CpuGroup group;
        StartIn(group, s);
        r.ExpectLines(log.Lines(),
                      {"[WARN][cgroup][StartCGroup] cpu weight not set, write " +
                       s.Dir("/cgroup.subtree_control") + ": Device or resource busy"});
        r.ExpectEq(UnifiedOf("/proc/self/cgroup"), s.rel, "agent's group");
        r.Expect(!Exists(s.Dir("/tessel3_agent")), "child group left");
        r.Expect(!Lists(common::testing::ReadAll(s.Dir("/cgroup.subtree_control")), "cpu"),
                 "cpu left handed on");
      });
    }
    close(hold[1]);
    if (std::string how = Reap(other); !how.empty()) report.Fail("other process: " + how);
  });
}

}  // namespace
}  // namespace agent::cgroup
