// SPDX-License-Identifier: Apache-2.0
#include "agent/toolkits/sys/disk.h"

#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>

#include "agent/config/config.h"
#include "common/clock.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::toolkits::sys {
namespace {

using ::testing::ElementsAre;

// The returned path serves as a proc_root, so diskstats and sys/kernel/osrelease are read from the
// same recorded tree and their field count and release belong together.
std::string Fixture(const std::string& tree) {
  return common::testing::SourcePath("tests/fixtures/proc/" + tree);
}

// A configuration whose "collector" section holds `collector_json`.
std::shared_ptr<config::GlobalConfig> WithCollector(const std::string& collector_json) {
  absl::StatusOr<config::GlobalConfig> cfg =
      config::ParseConfig(R"({"collector":)" + collector_json + "}");
  // EXPECT_TRUE does not end the function, and ASSERT_TRUE cannot be used in one that returns a
  // value. The JSON passed in must therefore be valid, since *cfg on the next line requires an ok
  // status.
  EXPECT_TRUE(cfg.ok()) << cfg.status();
  return std::make_shared<config::GlobalConfig>(*cfg);
}

// The arrows bind before the leading star, so the star dereferences FileSys. The list is returned
// by value because the temporary configuration is destroyed at the end of this statement.
config::FileSysConfig Lists(const std::string& filesys_json) {
  return *WithCollector(R"({"filesys":)" + filesys_json + "}")->collector().FileSys;
}

// The three /dev/sda1 lines put the shortest mount point in the middle, so neither "first wins"
// nor "last wins" gives the expected result. "short line only" has three fields, one fewer than a
// mount line needs.
constexpr char kMounts[] =
    "/dev/sda1 /data/bind ext4 rw,relatime 0 0\n"
    "/dev/sda1 / ext4 ro,relatime 0 0\n"
    "/dev/sda1 /data ext4 rw 0 0\n"
    "tmpfs /run tmpfs rw,nosuid 0 0\n"
    "tmpfs /dev/shm tmpfs rw,nosuid 0 0\n"
    "/dev/sdb1 /srv xfs ro,noatime 0 0\n"
    "/dev/sdc1 /mnt xfs rw,ro 0 0\n"
    "/dev/loop0 /snap/core squashfs ro,nodev 0 0\n"
    "proc /proc proc rw 0 0\n"
    "short line only\n"
    "\n";

TEST(ListMountPointTest, AdmissionDuplicatesAndReadOnlyFlag) {
  // Everything under / admitted, loop devices and /proc excluded.
  config::FileSysConfig lists = Lists(R"({
      "mountPoint": {"whitelist": ["^/"], "blacklist": ["^/proc"]},
      "mountDevice": {"whitelist": [], "blacklist": ["^/dev/loop"]}})");
  // For /dev/sda1 the mount point goes from /data/bind to /, and the later /data is longer and
  // changes nothing. The flag "0" comes from the "rw,relatime" of the first line, although the
  // line for / says "ro". /dev/loop0 passes the white list through /snap/core and is then dropped
  // by its device. ElementsAre also fixes the order.
  EXPECT_THAT(ParseMounts(kMounts, lists),
              ElementsAre(
                  // Listed once under its shortest mount point; the first line's flag stays.
                  MountEntry{"/dev/sda1", "/", "0"},
                  // Pseudo devices are listed for every line.
                  MountEntry{"tmpfs", "/run", "0"}, MountEntry{"tmpfs", "/dev/shm", "0"},
                  MountEntry{"/dev/sdb1", "/srv", "1"},
                  // "rw,ro" does not begin with "ro,".
                  MountEntry{"/dev/sdc1", "/mnt", "0"}));
}

// One matching white list is enough to admit a line, while each black list can drop it alone. In
// the third case the /dev/sda1 lines pass by device and fall to "ext4", and /dev/loop0 is never
// admitted because "^/dev/sd" does not match it.
TEST(ListMountPointTest, WhiteListsDecideBeforeBlackLists) {
  struct Case {
    const char* lists;
    std::vector<MountEntry> want;
  } cases[] = {
      {R"({})", {}},  // all three white lists empty: nothing
      {R"({"fileSystem": {"whitelist": ["^xfs$"], "blacklist": []}})",
       {{"/dev/sdb1", "/srv", "1"}, {"/dev/sdc1", "/mnt", "0"}}},
      // Admitted by the device, excluded by the file-system type.
      {R"({"mountDevice": {"whitelist": ["^/dev/sd"], "blacklist": []},
           "fileSystem": {"whitelist": [], "blacklist": ["ext4"]}})",
       {{"/dev/sdb1", "/srv", "1"}, {"/dev/sdc1", "/mnt", "0"}}},
      {R"({"mountPoint": {"whitelist": ["^/dev/shm$"], "blacklist": []}})",
       {{"tmpfs", "/dev/shm", "0"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseMounts(kMounts, Lists(c.lists)), c.want) << c.lists;
  }
}

TEST(ListMountPointTest, ReadsTheFileWithTheCurrentConfiguration) {
  common::testing::TempDir root;
  root.WriteFile("mounts", kMounts);
  // ListMountPoint takes no lists as an argument, so the configuration has to be published before
  // the call.
  config::Publish(WithCollector(R"({"filesys": {
      "fileSystem": {"whitelist": ["^ext4$"], "blacklist": []}}})"));
  absl::StatusOr<std::vector<MountEntry>> got = ListMountPoint(root.path());
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_THAT(*got, ElementsAre(MountEntry{"/dev/sda1", "/", "0"}));
  // A directory without a mounts file gives an error, not an empty list, so a caller can tell a
  // failed read from nothing admitted.
  EXPECT_FALSE(ListMountPoint(root.Join("missing")).ok());
  // The published configuration outlives this test. Putting a default one back keeps the ext4 list
  // from reaching tests that run later in the same process.
  config::Publish(std::make_shared<config::GlobalConfig>());
}

TEST(DeviceUsageTest, FragmentSizeUnitAndEmptyFileSystems) {
  // 1000 blocks of 4 KiB, 400 free of which 300 available to users; 100 files, 25 free.
  DeviceUsage u = MakeDeviceUsage("/dev/sda1", "/", "1", {1000, 400, 300, 4096, 100, 25});
  // 1000 * 4096 = 4096000. Used is 1000 - 400 = 600 blocks, counted from all free blocks, while
  // BlocksFree takes only the 300 available to users. The percentage is therefore over 600 + 300 =
  // 900 blocks, about 66.7, and the 100 reserved blocks count on neither side.
  EXPECT_EQ(u.BlocksAll, 4096000u);
  EXPECT_EQ(u.BlocksUsed, 600u * 4096);
  EXPECT_EQ(u.BlocksFree, 300u * 4096);
  EXPECT_DOUBLE_EQ(u.BlocksUsedPercent, 600.0 * 100 / 900);  // reserved blocks left out
  EXPECT_DOUBLE_EQ(u.BlocksFreePercent, 100 - 600.0 * 100 / 900);
  EXPECT_EQ(u.InodesAll, 100u);
  EXPECT_EQ(u.InodesUsed, 75u);
  EXPECT_EQ(u.InodesFree, 25u);
  EXPECT_DOUBLE_EQ(u.InodesUsedPercent, 75);
  EXPECT_DOUBLE_EQ(u.InodesFreePercent, 25);
  EXPECT_EQ(u.ReadOnly, 1);

  // With no blocks and no inodes both percentages would divide by zero. The fixed answer is 100
  // used and 0 free, so no NaN gets into the results.
  DeviceUsage empty = MakeDeviceUsage("proc", "/proc", "0", {0, 0, 0, 4096, 0, 0});
  EXPECT_EQ(empty.BlocksAll, 0u);
  EXPECT_EQ(empty.BlocksUsedPercent, 100);
  EXPECT_EQ(empty.BlocksFreePercent, 0);
  EXPECT_EQ(empty.InodesUsedPercent, 100);
  EXPECT_EQ(empty.InodesFreePercent, 0);
  EXPECT_EQ(empty.ReadOnly, 0);
  EXPECT_EQ(MakeDeviceUsage("d", "/", "x", {}).ReadOnly, 0);  // flag that does not parse
}

TEST(DeviceUsageTest, StatfsOfARealMountPoint) {
  BoundedStatfs statfs(Statfs, absl::Seconds(5));
  absl::StatusOr<DeviceUsage> root = BuildDeviceUsage("rootdev", "/", "0", statfs);
  ASSERT_TRUE(root.ok()) << root.status();
  // A direct statvfs call gives values to compare with. Only the totals are compared, because free
  // counts on a live root file system can change between the two calls.
  struct statvfs vfs;
  ASSERT_EQ(statvfs("/", &vfs), 0);
  EXPECT_EQ(root->MountDevice, "rootdev");
  EXPECT_EQ(root->BlocksAll, static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
  EXPECT_EQ(root->InodesAll, vfs.f_files);
  EXPECT_FALSE(BuildDeviceUsage("x", "/no/such/mount/point", "0", statfs).ok());
}

TEST(BoundedStatfsTest, DeadlineOneCallPerMountAndErrorsAsTheyCome) {
  // Time on this clock moves only through Advance, so the quick calls below cannot run into the
  // deadline however slow the machine is.
  common::ManualClock clock;
  // Both flags are one-way signals: entered tells the test that the helper thread is inside the
  // call, and release lets that call go. A raised flag stays raised, which is why the last call on
  // /nfs returns without blocking.
  common::StopFlag entered, release;
  std::atomic<int> calls{0};
  // The function captures the test's locals by reference and runs on helper threads, so these
  // locals must outlive each call. The wait for pending() to reach 0 near the end ensures this for
  // the blocked one.
  BoundedStatfs statfs(
      [&](const std::string& mount_point) -> absl::StatusOr<FsCounts> {
        ++calls;
        if (mount_point == "/missing") {
          return absl::NotFoundError("statfs /missing: no such file or directory");
        }
        if (mount_point == "/nfs") {
          entered.Raise();
          release.WaitFor(absl::Seconds(30));  // a dead server, until the test releases it
        }
        return FsCounts{10, 5, 4, 4096, 8, 2};
      },
      absl::Seconds(5), &clock);
  // An answer in time, and the call's own error unchanged.
  absl::StatusOr<FsCounts> root = statfs("/");
  ASSERT_TRUE(root.ok()) << root.status();
  EXPECT_EQ(root->blocks, 10u);
  EXPECT_EQ(statfs("/missing").status(),
            absl::NotFoundError("statfs /missing: no such file or directory"));

  // A call that blocks: the caller waits out the deadline, not longer.
  auto blocked = std::async(std::launch::async, [&] { return statfs("/nfs"); });
  // Both waits are needed before the clock moves. The first shows that the call has started, the
  // second that the caller is already waiting on the clock. Advancing earlier could let the
  // deadline be counted from the later time, and the 5 s below would then not reach it.
  ASSERT_TRUE(entered.WaitFor(absl::Seconds(10)));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(absl::Seconds(4));
  EXPECT_EQ(clock.sleepers(), 1);  // 4 s: still waiting
  clock.Advance(absl::Seconds(1));
  // This limit is in real time: it keeps the test from hanging in get() if the caller fails to
  // wake.
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(blocked.get().status(),
            absl::DeadlineExceededError("statfs /nfs: no answer within 5s"));
  // The caller has given up, but its helper thread is still inside the call, so the call still
  // counts as pending.
  EXPECT_EQ(statfs.pending(), 1u);

  // Until it returns, no second call starts on that mount; other mounts are served.
  EXPECT_EQ(statfs("/nfs").status(),
            absl::UnavailableError("statfs /nfs: an earlier call has not returned"));
  EXPECT_TRUE(statfs("/").ok());
  EXPECT_EQ(calls.load(), 4);  // "/", "/missing", "/nfs", "/"

  // Once the stuck call has returned, the mount is asked again.
  release.Raise();
  // The count drops on the helper thread some time after Raise, so it is polled, for at least
  // 10000 * 1 ms = 10 s of real time before giving up.
  for (int i = 0; i < 10000 && statfs.pending() > 0; ++i) absl::SleepFor(absl::Milliseconds(1));
  ASSERT_EQ(statfs.pending(), 0u);
  EXPECT_TRUE(statfs("/nfs").ok());
  EXPECT_EQ(calls.load(), 5);
}

// The minor version is the text between the first and the second dot. "4.18.0-305" gives "18",
// while "5.4-rc1" has no second dot, gives "4-rc1" and fails.
TEST(KernelVersionTest, ParseAndFieldCounts) {
  absl::StatusOr<KernelVersion> el8 = GeneKernelVersion("4.18.0-305.el8.x86_64");
  ASSERT_TRUE(el8.ok());
  EXPECT_EQ(el8->Major, 4);
  EXPECT_EQ(el8->Minor, 18);
  // Only a release without a "." is logged; the error line is compared whole.
  const std::string split = "[ERROR][sys][CheckKernelRelease] InValid kernel version: ";
  struct Bad {
    const char* release;
    const char* error;
    std::vector<std::string> logged;
  } bad[] = {
      {"", "InValid kernel version: ", {split + ", Parse failed when split"}},
      {"6", "InValid kernel version: 6", {split + "6, Parse failed when split"}},
      {"x.1",
       "parse major version: x.1 failed, err: strconv.Atoi: parsing \"x\": invalid syntax",
       {}},
      {"5.4-rc1",
       "parse minor version: 5.4-rc1 failed, err: strconv.Atoi: parsing \"4-rc1\": invalid "
       "syntax",
       {}},
  };
  for (const Bad& b : bad) {
    // A new capture for each release keeps the lines of earlier rounds out of the comparison.
    framework::log::LogCapture log;
    ASSERT_TRUE(log.ok());
    EXPECT_EQ(GeneKernelVersion(b.release).status().message(), b.error) << b.release;
    EXPECT_EQ(log.Lines(), b.logged) << b.release;
  }

  // The cases stand on both sides of each change: 14 fields up to 4.17, 18 from 4.18 to 5.4, and
  // 20 from 5.5 on. A count of 17 suits none of them.
  struct Case {
    int64_t major, minor, size;
    bool want;
  } cases[] = {
      {2, 6, 14, true},   {3, 10, 14, true}, {3, 10, 18, false}, {4, 17, 14, true},
      {4, 17, 18, false}, {4, 18, 18, true}, {4, 18, 14, false}, {5, 4, 18, true},
      {5, 4, 20, false},  {5, 5, 20, true},  {6, 8, 20, true},   {6, 8, 18, false},
      {6, 8, 17, false},
  };
  for (const Case& c : cases) {
    // The extra parentheses are required: the preprocessor does not group by braces, so the comma
    // inside them would split the macro's argument.
    EXPECT_EQ((KernelVersion{c.major, c.minor}.Compare(c.size)), c.want)
        << c.major << "." << c.minor << " size " << c.size;
  }
}

// Each head passed in already has 14 fields, so extra_fields of 0, 4 or 6 makes lines of 14, 18 or
// 20.
std::string Line(const std::string& head, int extra_fields) {
  std::string line = head;
  for (int i = 0; i < extra_fields; ++i) line += " 0";
  return line + "\n";
}

TEST(ListDiskStatsTest, FieldCountFollowsTheKernelRelease) {
  // 14 fields (3.10), 18 fields (4.18) and 20 fields (6.x) for the same two devices.
  const std::string sda = "8 0 sda 100 2 800 30 50 5 400 20 0 40 60";
  const std::string sdb = "8 16 sdb 7 0 56 3 0 0 0 0 0 3 3";
  const std::string never_read = "8 32 sdc 0 0 0 0 99 9 999 9 0 9 9";
  struct Case {
    const char* release;
    int extra;  // fields beyond the 14th
  } cases[] = {{"3.10.0-1160.el7.x86_64", 0}, {"4.18.0-305.el8.x86_64", 4}, {"6.1.0-13-amd64", 6}};
  const absl::Time ts = absl::FromUnixSeconds(1700000000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    // The never-read device stands between the other two, so the checks on index 0 and 1 also show
    // that skipping it does not end the read or disturb the order.
    std::string text = Line(sda, c.extra) + Line(never_read, c.extra) + Line(sdb, c.extra);
    absl::StatusOr<std::vector<DiskStats>> got = ParseDiskStats(text, ts, c.release);
    ASSERT_TRUE(got.ok()) << got.status();
    ASSERT_EQ(got->size(), 2u);  // the never-read device is left out despite its writes
    // The eleven counters of sda all differ, so two swapped columns would fail a check here.
    const DiskStats& a = (*got)[0];
    EXPECT_EQ(a.Major, 8);
    EXPECT_EQ(a.Minor, 0);
    EXPECT_EQ(a.Device, "sda");
    EXPECT_EQ(a.ReadRequests, 100u);
    EXPECT_EQ(a.ReadMerged, 2u);
    EXPECT_EQ(a.ReadSectors, 800u);
    EXPECT_EQ(a.MsecRead, 30u);
    EXPECT_EQ(a.WriteRequests, 50u);
    EXPECT_EQ(a.WriteMerged, 5u);
    EXPECT_EQ(a.WriteSectors, 400u);
    EXPECT_EQ(a.MsecWrite, 20u);
    EXPECT_EQ(a.IosInProgress, 0u);
    EXPECT_EQ(a.MsecTotal, 40u);
    EXPECT_EQ(a.MsecWeightedTotal, 60u);
    EXPECT_EQ(a.TS, ts);
    EXPECT_EQ((*got)[1].Device, "sdb");
    EXPECT_EQ((*got)[1].TS, ts);
  }
}

TEST(ListDiskStatsTest, MismatchedFieldCountsAreRefusedPerDeviceWithALogLine) {
  framework::log::LogCapture log;
  ASSERT_TRUE(log.ok());
  const std::string text =
      Line("8 0 sda 1 0 0 0 0 0 0 0 0 0 0", 4) + Line("8 16 sdb 1 0 0 0 0 0 0 0 0 0 0", 4);
  absl::StatusOr<std::vector<DiskStats>> got =
      ParseDiskStats(text, common::SystemClock().Now(), "3.10.0-1160.el7.x86_64");
  ASSERT_TRUE(got.ok());
  // Both lines have 18 fields where 3.10 writes 14, and both show one completed read, so the field
  // count alone causes the refusal. The status stays ok.
  EXPECT_TRUE(got->empty());
  // Before the release is known every line is refused too.
  got = ParseDiskStats(text, common::SystemClock().Now(), "");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  // One line per device and read, each compared whole.
  const std::string mismatch =
      "[ERROR][util][KernelVersion][Compare] compare kernel version got false, version: 3.10, "
      "size: 18";
  const std::string split =
      "[ERROR][sys][CheckKernelRelease] InValid kernel version: , Parse failed when split";
  // Two devices in two reads give four lines. The empty release fails while being split, before
  // any comparison, so the second read logs the other message.
  EXPECT_THAT(log.Lines(), ElementsAre(mismatch, mismatch, split, split));
}

TEST(ListDiskStatsTest, ErrorsEndTheWholeRead) {
  const std::string good = "8 0 sda 1 0 0 0 0 0 0 0 0 0 0\n";
  // The bad line has 14 fields and 5 completed reads, so it passes both skip rules and its "x" is
  // parsed as ReadSectors. The good line before it is given up with the rest.
  absl::StatusOr<std::vector<DiskStats>> bad = ParseDiskStats(
      good + "8 16 sdb 5 0 x 0 0 0 0 0 0 0 0\n", common::SystemClock().Now(), "3.10.0");
  EXPECT_EQ(bad.status().message(), "strconv.ParseUint: parsing \"x\": invalid syntax");
  bad = ParseDiskStats(good + "8 16 sdb 5 0 -1 0 0 0 0 0 0 0 0\n", common::SystemClock().Now(),
                       "3.10.0");
  EXPECT_FALSE(bad.ok());
  // Short lines are skipped, not an error.
  absl::StatusOr<std::vector<DiskStats>> shorter =
      ParseDiskStats(good + "8 16\n\n", common::SystemClock().Now(), "3.10.0");
  ASSERT_TRUE(shorter.ok());
  EXPECT_EQ(shorter->size(), 1u);

  common::testing::TempDir root;
  EXPECT_EQ(ListDiskStats(root.path()).status().message(), root.Join("diskstats") + " not exists");
}

// Lines are checked against the release of the tree's own kernel, known from its first reading.
TEST(ListDiskStatsTest, TheTreesReleaseDecidesFromTheFirstReading) {
  absl::StatusOr<std::vector<DiskStats>> got = ListDiskStats(Fixture("debian12"));
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_EQ(got->size(), 1u);  // loop and zram devices were never read
  EXPECT_EQ((*got)[0].Device, "vda");
  EXPECT_EQ((*got)[0].ReadRequests, 352663u);
  EXPECT_EQ((*got)[0].MsecWeightedTotal, 464782u);
  EXPECT_EQ(KernelRelease(Fixture("debian12")), "6.18.44-fc-v1782");
  // A tree whose release cannot be read takes no line.
  common::testing::TempDir bare;
  // Only diskstats is copied, not the release file. The same text gave one device above, so the
  // empty result comes from the unknown release alone.
  bare.WriteFile("diskstats", common::testing::ReadAll(Fixture("debian12") + "/diskstats"));
  got = ListDiskStats(bare.path());
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_TRUE(got->empty());
  // This machine, right away.
  EXPECT_FALSE(KernelRelease().empty());
}

}  // namespace
}  // namespace agent::toolkits::sys
