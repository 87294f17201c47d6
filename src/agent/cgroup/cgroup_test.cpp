// SPDX-License-Identifier: Apache-2.0
#include "agent/cgroup/cgroup.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "absl/strings/str_replace.h"
#include "common/file.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log_capture.h"
#include "gtest/gtest.h"

namespace agent::cgroup {
namespace {

TEST(CGroupTest, GroupDirectoryFromTheFirstVersionOneMount) {
  struct Case {
    std::string mounts;
    std::string dir;  // "" : not found
  } cases[] = {
      {"sysfs /sys sysfs rw 0 0\n"
       "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,cpu,cpuacct 0 0\n"
       "cgroup /other/memory cgroup rw,memory 0 0\n",
       "/sys/fs/cgroup/cpu/tessel3_agent"},
      {"cgroup /sys/fs/cgroup/systemd cgroup rw,name=systemd 0 0\n",
       "/sys/fs/cgroup/cpu/tessel3_agent"},
      {"cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\nproc /proc proc rw 0 0", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    CpuGroup group;
    absl::Status st = group.FindInMounts(c.mounts);
    if (c.dir.empty()) {
      EXPECT_EQ(st.message(), "cgroup arm is not mount") << c.mounts;
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.mounts;
    EXPECT_EQ(group.CGroupDirArmCpu(), c.dir);
    EXPECT_EQ(group.CGroupDirArmCpuShare(), c.dir + "/cpu.shares");
  }
}

TEST(CGroupTest, WeightAndTaskInAPreparedTree) {
  // A tree shaped like a cgroup mount: only the controller directory exists at first.
  common::testing::TempDir root;
  root.WriteFile("cgroup/cpu/.keep", "");
  std::string mounts = "cgroup " + root.Join("cgroup/cpuacct") + " cgroup rw,cpuacct 0 0\n";
  std::string mounts_path = root.WriteFile("mounts", mounts);
  common::ManualClock clock(absl::FromUnixSeconds(0), /*advance_on_sleep=*/true);
  CpuGroup group;
  testing::internal::CaptureStdout();
  group.StartCGroup(clock, mounts_path);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(clock.slept(), absl::Seconds(2));
  std::string dir = root.Join("cgroup/cpu/tessel3_agent");
  EXPECT_EQ(common::testing::ReadAll(dir + "/cpu.shares"), "110");
  EXPECT_EQ(common::testing::ReadAll(dir + "/cgroup.procs"), std::to_string(getpid()));
  EXPECT_FALSE(common::file::IsExist(dir + "/tasks"));
  EXPECT_EQ(out, dir + "/cpu.shares\nadd " + std::to_string(getpid()) + "\n");

  // Removing needs an empty directory, as the kernel's group directories are.
  std::remove((dir + "/cpu.shares").c_str());
  std::remove((dir + "/cgroup.procs").c_str());
  group.DeleteCGroupsMountPoint(clock, mounts_path);
  EXPECT_FALSE(common::file::IsExist(dir));
  group.DeleteCGroupsMountPoint(clock, mounts_path);  // nothing there: nothing happens
}

TEST(CGroupTest, ReleaseVersionIsTheKernelRelease) {
  CpuGroup group;
  EXPECT_EQ(group.ReleaseVersion(), "");
  group.SetCGroupSwitch();
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(group.ReleaseVersion(), u.release);
  EXPECT_TRUE(CGroupSwitch());
}

TEST(CGroupTest, VersionTwoWeightIsTheSharesMappedOntoTheWeightRange) {
  EXPECT_EQ(DecimalValue(kShares), 110);
  EXPECT_EQ(kWeight, 5);
  EXPECT_EQ(SharesToWeight(2), 1);           // the least shares, the least weight
  EXPECT_EQ(SharesToWeight(1024), 39);       // version 1's default
  EXPECT_EQ(SharesToWeight(262144), 10000);  // the most
}

class ModeBitsBind {
 public:
  ModeBitsBind() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    ok_ = syscall(SYS_capget, &header_, saved_) == 0;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ok_ = ok_ && syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~ModeBitsBind() {
    if (ok_) syscall(SYS_capset, &header_, saved_);
  }
  ModeBitsBind(const ModeBitsBind&) = delete;
  ModeBitsBind& operator=(const ModeBitsBind&) = delete;
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

// A fixture tree laid out like a host with only the unified hierarchy, mounted at
// <fs>/sys/fs/cgroup, the agent in system.slice/agent.service: plain files stand in for the
// group's interface files, and the agent's child group is there with its files as the kernel
// makes them (a fixture cannot make a directory come with files).
constexpr char kParent[] = "sys/fs/cgroup/system.slice/agent.service/";
constexpr char kChild[] = "sys/fs/cgroup/system.slice/agent.service/tessel3_agent/";
constexpr char kGone[] = "<gone>";
constexpr char kDir[] = "<dir>";

class UnifiedTree {
 public:
  UnifiedTree() {
    mounts_ =
        dir_.WriteFile("mounts",
                       "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
                       "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid,nodev,noexec,relatime 0 0\n");
    self_ = dir_.WriteFile("self_cgroup", "0::/system.slice/agent.service\n");
    Write(std::string(kParent) + "cgroup.controllers", "cpu memory pids\n");
    Write(std::string(kParent) + "cgroup.subtree_control", "");
    Write(std::string(kParent) + "cgroup.procs", "");
    Write(std::string(kChild) + "cgroup.procs", "");
    Write(std::string(kChild) + "cpu.weight", "");
  }
  ~UnifiedTree() {
    // Writable again, so that the directory can be removed without root.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_.path(), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      chmod(it->path().c_str(), it->is_directory() ? 0755 : 0644);
    }
  }

  std::string Path(const std::string& rel) const { return dir_.Join(rel); }
  void Write(const std::string& rel, const std::string& text) const { dir_.WriteFile(rel, text); }
  void Remove(const std::string& rel) const { std::filesystem::remove_all(Path(rel)); }
  void Mkdir(const std::string& rel) const { std::filesystem::create_directories(Path(rel)); }
  void SelfCGroup(const std::string& text) const { dir_.WriteFile("self_cgroup", text); }
  void Mounts(const std::string& text) const { dir_.WriteFile("mounts", text); }
  Roots roots() const { return Roots{.mounts = mounts_, .self_cgroup = self_, .fs = dir_.path()}; }
  // "<fs>" and "<pid>" in `text` as this tree and process have them.
  std::string Expand(const std::string& text) const {
    return absl::StrReplaceAll(text, {{"<fs>", dir_.path()}, {"<pid>", std::to_string(getpid())}});
  }

  // Every file of the hierarchy with its contents (kDir for a directory), by path under <fs>.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    const std::filesystem::path top(dir_.Join("sys"));
    for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
      const std::string rel = std::filesystem::relative(e.path(), dir_.path()).string();
      files[rel] = e.is_directory() ? kDir : common::testing::ReadAll(e.path().string());
    }
    return files;
  }

 private:
  common::testing::TempDir dir_;
  std::string mounts_;
  std::string self_;
};

struct Change {
  std::string path;  // under <fs>
  std::string text;  // kGone: no longer there
};

// `before` with `changes` applied, "<pid>" expanded.
std::map<std::string, std::string> After(std::map<std::string, std::string> before,
                                         const std::vector<Change>& changes,
                                         const UnifiedTree& tree) {
  for (const Change& c : changes) {
    if (c.text == kGone) {
      before.erase(c.path);
    } else {
      before[c.path] = tree.Expand(c.text);
    }
  }
  return before;
}

struct UnifiedCase {
  std::string name;
  std::function<void(const UnifiedTree&)> prepare;
  bool mode_bits;  // run bound by mode bits (the case makes something read-only)
  std::vector<Change> changes;
  std::vector<std::string> logged;  // whole lines, "<fs>" and "<pid>" expanded
};

// Runs `run` on a fresh tree prepared by `c` and checks every file of the hierarchy and every
// line logged.
void Check(const UnifiedCase& c, const std::function<void(CpuGroup&, const Roots&)>& run) {
  SCOPED_TRACE(c.name);
  UnifiedTree tree;
  c.prepare(tree);
  const std::map<std::string, std::string> before = tree.Files();
  framework::log::LogCapture log;
  ASSERT_TRUE(log.ok());
  CpuGroup group;
  {
    std::optional<ModeBitsBind> bind;
    if (c.mode_bits) {
      bind.emplace();
      ASSERT_TRUE(bind->ok()) << strerror(errno);
    }
    run(group, tree.roots());
  }
  EXPECT_EQ(tree.Files(), After(before, c.changes, tree));
  std::vector<std::string> logged;
  for (const std::string& line : c.logged) logged.push_back(tree.Expand(line));
  EXPECT_EQ(log.Lines(), logged);
}

void Start(CpuGroup& group, const Roots& roots) {
  common::ManualClock clock(absl::FromUnixSeconds(0), /*advance_on_sleep=*/true);
  testing::internal::CaptureStdout();
  group.StartCGroup(clock, roots);
  // The version-1 lines on standard output are that version's only.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(clock.slept(), absl::Seconds(2));
}

void Delete(CpuGroup& group, const Roots& roots) {
  common::ManualClock clock(absl::FromUnixSeconds(0), /*advance_on_sleep=*/true);
  group.DeleteCGroupsMountPoint(clock, roots);
  EXPECT_EQ(clock.slept(), absl::Seconds(2));
}

const std::string P = kParent;
const std::string C = kChild;

TEST(CGroupTest, VersionTwoJoinsTheChildGroupWithItsWeight) {
  const UnifiedCase cases[] = {
      {"cpu not yet handed to the children: moved, then cpu enabled, then the weight",
       [](const UnifiedTree&) {},
       false,
       {{C + "cgroup.procs", "<pid>"},
        {P + "cgroup.subtree_control", "+cpu"},
        {C + "cpu.weight", "5"}},
       {"[INFO][cgroup][StartCGroup] joined <fs>/" + C.substr(0, C.size() - 1) +
        " with cpu.weight 5"}},
      {"cpu handed already: the weight, then the move; the parent's controls untouched",
       [](const UnifiedTree& t) { t.Write(P + "cgroup.subtree_control", "cpu memory\n"); },
       false,
       {{C + "cpu.weight", "5"}, {C + "cgroup.procs", "<pid>"}},
       {"[INFO][cgroup][StartCGroup] joined <fs>/" + C.substr(0, C.size() - 1) +
        " with cpu.weight 5"}},
      {"the agent in the hierarchy's root",
       [](const UnifiedTree& t) {
         t.SelfCGroup("0::/\n");
         t.Write("sys/fs/cgroup/cgroup.controllers", "cpuset cpu io memory pids\n");
         t.Write("sys/fs/cgroup/cgroup.subtree_control", "");
         t.Write("sys/fs/cgroup/tessel3_agent/cgroup.procs", "");
         t.Write("sys/fs/cgroup/tessel3_agent/cpu.weight", "");
       },
       false,
       {{"sys/fs/cgroup/tessel3_agent/cgroup.procs", "<pid>"},
        {"sys/fs/cgroup/cgroup.subtree_control", "+cpu"},
        {"sys/fs/cgroup/tessel3_agent/cpu.weight", "5"}},
       {"[INFO][cgroup][StartCGroup] joined <fs>/sys/fs/cgroup/tessel3_agent with cpu.weight 5"}},
      {"the agent in its group already: no second group below it, no move",
       [](const UnifiedTree& t) {
         t.SelfCGroup("1:name=systemd:/\n0::/system.slice/agent.service/tessel3_agent\n");
       },
       false,
       {{P + "cgroup.subtree_control", "+cpu"}, {C + "cpu.weight", "5"}},
       {"[INFO][cgroup][StartCGroup] joined <fs>/" + C.substr(0, C.size() - 1) +
        " with cpu.weight 5"}},
  };
  for (const UnifiedCase& c : cases) Check(c, Start);
}

TEST(CGroupTest, VersionTwoRefusalsSayWhyOnceAndLeaveNothingHalfDone) {
  const std::string warn = "[WARN][cgroup][StartCGroup] cpu weight not set, ";
  const UnifiedCase cases[] = {
      {"no cpu controller offered to the agent's group",
       [](const UnifiedTree& t) {
         t.Write(P + "cgroup.controllers", "memory pids\n");
         t.Remove(C);
       },
       false,
       {},
       {warn + "<fs>/" + P + "cgroup.controllers: no cpu controller (memory pids only)"}},
      {"no controller at all",
       [](const UnifiedTree& t) { t.Write(P + "cgroup.controllers", ""); },
       false,
       {},
       {warn + "<fs>/" + P + "cgroup.controllers: no cpu controller (none)"}},
      {"the agent's group is not writable",
       [](const UnifiedTree& t) {
         t.Remove(C);
         chmod(t.Path(P).c_str(), 0555);
       },
       true,
       {},
       {warn + "mkdir <fs>/" + C.substr(0, C.size() - 1) + ": Permission denied"}},
      {"the group path leaves the hierarchy",
       [](const UnifiedTree& t) { t.SelfCGroup("0::/system.slice/../../etc\n"); },
       false,
       {},
       {warn + "<fs>/self_cgroup: line 1: group path /system.slice/../../etc has a '..' "
               "component"}},
      {"no membership line for the unified hierarchy",
       [](const UnifiedTree& t) { t.SelfCGroup("4:memory:/\n"); },
       false,
       {},
       {warn + "<fs>/self_cgroup: no 0:: line"}},
      {"a malformed mount table",
       [](const UnifiedTree& t) {
         t.Mounts("cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\nproc /proc proc rw 0\n");
       },
       false,
       {},
       {warn + "<fs>/mounts: line 2: 5 fields, not 6"}},
      {"neither a version-1 nor a cgroup2 mount",
       [](const UnifiedTree& t) { t.Mounts("proc /proc proc rw 0 0\n"); },
       false,
       {},
       {"[ERROR][cgroup][StartCGroup] start cgroup failed, cgroup arm is not mount"}},
      {"the new child group has no cgroup.procs: the group made is removed again",
       [](const UnifiedTree& t) { t.Remove(C); },
       false,
       {},
       {warn + "write <fs>/" + C + "cgroup.procs: No such file or directory"}},
      {"cpu cannot be handed to the children: the agent moved back",
       [](const UnifiedTree& t) { chmod(t.Path(P + "cgroup.subtree_control").c_str(), 0444); },
       true,
       {{C + "cgroup.procs", "<pid>"}, {P + "cgroup.procs", "<pid>"}},
       {warn + "write <fs>/" + P + "cgroup.subtree_control: Permission denied"}},
      {"the weight cannot be written: cpu off again, then the agent moved back",
       [](const UnifiedTree& t) {
         t.Remove(C + "cpu.weight");
         t.Mkdir(C + "cpu.weight");
       },
       false,
       {{C + "cgroup.procs", "<pid>"},
        {P + "cgroup.subtree_control", "-cpu"},
        {P + "cgroup.procs", "<pid>"}},
       {warn + "write <fs>/" + C + "cpu.weight: Is a directory"}},
      {"cpu handed already and the weight cannot be written: the agent never moved",
       [](const UnifiedTree& t) {
         t.Write(P + "cgroup.subtree_control", "cpu\n");
         t.Remove(C + "cpu.weight");
         t.Mkdir(C + "cpu.weight");
       },
       false,
       {},
       {warn + "write <fs>/" + C + "cpu.weight: Is a directory"}},
      {"the undo fails too: an error naming both",
       [](const UnifiedTree& t) {
         t.Remove(P + "cgroup.procs");
         t.Remove(C + "cpu.weight");
         t.Mkdir(C + "cpu.weight");
       },
       false,
       {{C + "cgroup.procs", "<pid>"}, {P + "cgroup.subtree_control", "-cpu"}},
       {"[ERROR][cgroup][StartCGroup] cpu weight not set, write <fs>/" + C +
        "cpu.weight: Is a directory; not undone, write <fs>/" + P +
        "cgroup.procs: No such file or directory"}},
  };
  for (const UnifiedCase& c : cases) Check(c, Start);
}

TEST(CGroupTest, VersionTwoRemovalLeavesTheGroupFirst) {
  const std::string child = C.substr(0, C.size() - 1);
  const UnifiedCase cases[] = {
      {"the agent in the group: cpu off for the parent's children, moved back, removed",
       [](const UnifiedTree& t) {
         t.SelfCGroup("0::/system.slice/agent.service/tessel3_agent\n");
         t.Write(P + "cgroup.subtree_control", "cpu\n");
         t.Remove(C);
         t.Mkdir(C);
       },
       false,
       {{P + "cgroup.subtree_control", "-cpu"}, {P + "cgroup.procs", "<pid>"}, {child, kGone}},
       {"[INFO][cgroup][deleteCGroupsMountPoint] removed <fs>/" + child}},
      {"the agent in the group under the root: the root's controls untouched",
       [](const UnifiedTree& t) {
         t.SelfCGroup("0::/tessel3_agent\n");
         t.Write("sys/fs/cgroup/cgroup.subtree_control", "cpu memory\n");
         t.Write("sys/fs/cgroup/cgroup.procs", "");
         t.Mkdir("sys/fs/cgroup/tessel3_agent");
       },
       false,
       {{"sys/fs/cgroup/cgroup.procs", "<pid>"}, {"sys/fs/cgroup/tessel3_agent", kGone}},
       {"[INFO][cgroup][deleteCGroupsMountPoint] removed <fs>/sys/fs/cgroup/tessel3_agent"}},
      {"a group left from an earlier run",
       [](const UnifiedTree& t) {
         t.Remove(C);
         t.Mkdir(C);
       },
       false,
       {{child, kGone}},
       {"[INFO][cgroup][deleteCGroupsMountPoint] removed <fs>/" + child}},
      {"no group: nothing done, nothing said",
       [](const UnifiedTree& t) { t.Remove(C); },
       false,
       {},
       {}},
      {"a group that cannot be removed",
       [](const UnifiedTree&) {},
       false,
       {},
       {"[WARN][cgroup][deleteCGroupsMountPoint] cpu group not removed, rmdir <fs>/" + child +
        ": Directory not empty"}},
  };
  for (const UnifiedCase& c : cases) Check(c, Delete);
}

TEST(CGroupTest, VersionOneIsChosenWhileAVersionOneMountExists) {
  // A hybrid host: both hierarchies mounted. The version-1 group is joined as ever, under the
  // injected root, and the unified tree is left alone.
  const UnifiedCase hybrid{"hybrid",
                           [](const UnifiedTree& t) {
                             t.Mounts(
                                 "cgroup /sys/fs/cgroup/cpuacct cgroup rw,cpuacct 0 0\n"
                                 "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n");
                             t.Mkdir("sys/fs/cgroup/cpu");
                           },
                           false,
                           {{"sys/fs/cgroup/cpu/tessel3_agent", kDir},
                            {"sys/fs/cgroup/cpu/tessel3_agent/cpu.shares", "110"},
                            {"sys/fs/cgroup/cpu/tessel3_agent/cgroup.procs", "<pid>"}},
                           {}};
  Check(hybrid, [](CpuGroup& group, const Roots& roots) {
    common::ManualClock clock(absl::FromUnixSeconds(0), /*advance_on_sleep=*/true);
    testing::internal::CaptureStdout();
    group.StartCGroup(clock, roots);
    const std::string dir = roots.fs + "/sys/fs/cgroup/cpu/tessel3_agent";
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              dir + "/cpu.shares\nadd " + std::to_string(getpid()) + "\n");
    EXPECT_EQ(group.Version(), 1);
    EXPECT_EQ(group.CGroupDirArmCpu(), dir);
  });
}

}  // namespace
}  // namespace agent::cgroup
