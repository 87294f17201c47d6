// SPDX-License-Identifier: Apache-2.0
#include <string>
#include <vector>

#include "agent/cgroup/cgroup.h"
#include "gtest/gtest.h"

namespace agent::cgroup {
namespace {

TEST(CGroupTest, UnifiedMountFromTheMountTable) {
  struct Case {
    std::string mounts;
    std::string mount;  // when `error` is empty
    std::string error;
  } cases[] = {
      {"sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
       "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid,nodev,noexec,relatime,nsdelegate 0 0\n",
       "/sys/fs/cgroup", ""},
      {"none /tmp/a\\040b\\011c\\134d cgroup2 rw 0 0\ncgroup2 /second cgroup2 rw 0 0",
       "/tmp/a b\tc\\d", ""},
      {"proc /proc proc rw 0 0\ncgroup /sys/fs/cgroup/cpu cgroup rw,cpu 0 0\n", "", ""},
      {"", "", ""},
      {"cgroup2 /sys/fs/cgroup cgroup2 rw 0\n", "", "line 1: 5 fields, not 6"},
      {"proc /proc proc rw 0 0\n\n", "", "line 2: 1 fields, not 6"},
      {"proc /proc  proc rw 0 0\n", "", "line 1: 7 fields, not 6"},
      {"proc /proc proc rw 0 x\n", "", "line 1: not a mount line"},
      {"proc /proc proc rw 0 0\nnone /a\\04x cgroup2 rw 0 0\n", "",
       "line 2: a bad escape in the mount point"},
      {"none /a\\000b cgroup2 rw 0 0\n", "", "line 1: a bad escape in the mount point"},
      {"none /a\\ cgroup2 rw 0 0\n", "", "line 1: a bad escape in the mount point"},
      {"none /a/../b cgroup2 rw 0 0\n", "", "line 1: mount point /a/../b has a '..' component"},
      {"none sys/fs/cgroup cgroup2 rw 0 0\n", "",
       "line 1: mount point sys/fs/cgroup is not absolute"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::string> got = FindUnifiedMount(c.mounts);
    if (!c.error.empty()) {
      EXPECT_EQ(got.status().message(), c.error) << c.mounts;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.mounts << got.status();
    EXPECT_EQ(*got, c.mount) << c.mounts;
  }
}

TEST(CGroupTest, UnifiedGroupPathFromTheMembership) {
  struct Case {
    std::string text;
    std::string path;  // when `error` is empty
    std::string error;
  } cases[] = {
      {"0::/system.slice/agent.service\n", "/system.slice/agent.service", ""},
      {"12:cpu,cpuacct:/\n1:name=systemd:/user.slice\n0::/user.slice/a b\n", "/user.slice/a b", ""},
      {"0::/", "/", ""},
      {"0::/system.slice/../../etc\n", "",
       "line 1: group path /system.slice/../../etc has a '..' "
       "component"},
      {"0::/..\n", "", "line 1: group path /.. has a '..' component"},
      {"0::/a/./b\n", "", "line 1: group path /a/./b has a '.' component"},
      {"0::/a//b\n", "", "line 1: group path /a//b has an empty component"},
      {"0::/a/\n", "", "line 1: group path /a/ has an empty component"},
      {"0::/" + std::string(4095, 'x') + "\n", "",
       "line 1: group path /" + std::string(4095, 'x') + " is longer than 4095 bytes"},
      {"1:cpu:/\n0::a\n", "", "line 2 is malformed"},
      {"x::/\n", "", "line 1 is malformed"},
      {"0:/\n", "", "line 1 is malformed"},
      {"0::/a\n0::/b\n", "", "line 2: a second 0:: line"},
      {"3:cpu:/\n", "", "no 0:: line"},
      {"", "", "no 0:: line"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::string> got = UnifiedGroupPath(c.text);
    if (!c.error.empty()) {
      EXPECT_EQ(got.status().message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << got.status();
    EXPECT_EQ(*got, c.path) << c.text;
  }
}

// While it lives, the calling thread is bound by mode bits even as root: it drops
// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from its effective set (capabilities are per thread,
// and the group code runs on the caller's).

}  // namespace
}  // namespace agent::cgroup
