// SPDX-License-Identifier: Apache-2.0
#include "agent/cgroup/cgroup.h"

#include <sys/utsname.h>

#include "common/file.h"
#include "common/testing/temp_dir.h"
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

}  // namespace
}  // namespace agent::cgroup
