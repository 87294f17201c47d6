// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/disk.h"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>

#include "absl/strings/str_cat.h"
#include "agent/config/config.h"
#include "agent/funcs/gauges.h"
#include "common/clock.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log_capture.h"
#include "framework/metrics/gauge.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::funcs {
namespace {

using ::testing::ElementsAre;
using toolkits::sys::DeviceUsage;
using toolkits::sys::MountEntry;

std::map<std::string, double> Tagged(const std::vector<MetricValue>& records,
                                     const std::string& tag) {
  std::map<std::string, double> out;
  for (const MetricValue& m : records) {
    if (m.Tags == tag) out[m.Metric] = m.Value;
  }
  return out;
}

class IOStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.WriteFile("sys/kernel/osrelease", "3.10.0-1160.el7.x86_64\n");  // 14-field lines
    UseDeviceLists(R"(["^sd", "^vd"])", "[]");
    Reset();
  }
  // A history with nothing kept.
  void Reset() { history_ = std::make_unique<DiskHistory>(gauges_, root_.path(), clock_); }

  static void UseDeviceLists(const std::string& white, const std::string& black) {
    absl::StatusOr<config::GlobalConfig> cfg =
        config::ParseConfig(absl::StrCat(R"({"collector":{"diskstats":{"deviceName":{"whitelist":)",
                                         white, R"(,"blacklist":)", black, "}}}}"));
    ASSERT_TRUE(cfg.ok()) << cfg.status();
    config::Publish(std::make_shared<config::GlobalConfig>(*cfg));
  }

  struct Dev {
    std::string name;
    uint64_t reads, read_sectors, msec_read, writes, write_sectors, msec_write, busy;
    uint64_t read_merged = 0, write_merged = 0;
  };
  // Writes /proc/diskstats with these devices, moves the clock by `after` and refreshes.
  void Refresh(absl::Duration after, const std::vector<Dev>& devs) {
    std::string text;
    int minor = 0;
    for (const Dev& d : devs) {
      text += absl::StrCat("8 ", minor++, " ", d.name, " ", d.reads, " ", d.read_merged, " ",
                           d.read_sectors, " ", d.msec_read, " ", d.writes, " ", d.write_merged,
                           " ", d.write_sectors, " ", d.msec_write, " 0 ", d.busy, " 0\n");
    }
    root_.WriteFile("diskstats", text);
    clock_.Advance(after);
    ASSERT_TRUE(history_->UpdateDiskStats().ok());
  }

  framework::metrics::Registry registry_;
  HostGauges gauges_{registry_};
  common::testing::TempDir root_;
  common::ManualClock clock_{absl::FromUnixSeconds(1700000000)};
  std::unique_ptr<DiskHistory> history_;
};

TEST_F(IOStatsTest, RatesOverWholeSeconds) {
  Refresh(
      absl::ZeroDuration(),
      {{"sda", 1, 0, 0, 0, 0, 0, 0}, {"sdb", 1, 0, 0, 0, 0, 0, 0}, {"sdc", 1, 0, 0, 0, 0, 0, 0}});
  EXPECT_FALSE(history_->IOStatsMetrics().has_value());  // one sample only
  // 1500 ms later: sda read 2048 sectors in 4 requests taking 30 ms, busy 1200 ms (util 100);
  // sdb busy 550 ms of 1500; sdc merged 3 reads and 5 writes.
  Refresh(absl::Milliseconds(1500), {{"sda", 5, 2048, 30, 0, 0, 0, 1200},
                                     {"sdb", 1, 0, 0, 0, 0, 0, 750},
                                     {"sdc", 1, 0, 0, 0, 0, 0, 0, 3, 5}});
  std::optional<std::vector<MetricValue>> got = history_->IOStatsMetrics();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 24u);
  std::map<std::string, double> sda = Tagged(*got, "device=sda");
  EXPECT_EQ(sda, (std::map<std::string, double>{{"sys.host.disk.io.read.bytes", 1048576},
                                                {"sys.host.disk.io.write.bytes", 0},
                                                {"sys.host.disk.io.read.requests", 4},
                                                {"sys.host.disk.io.write.requests", 0},
                                                {"sys.host.disk.io.await", 7},
                                                {"sys.host.disk.io.rrqm.requests", 0},
                                                {"sys.host.disk.io.wrqm.requests", 0},
                                                {"sys.host.disk.io.util", 80}}));
  EXPECT_EQ(Tagged(*got, "device=sdb")["sys.host.disk.io.util"], 50);
  EXPECT_EQ(Tagged(*got, "device=sdc")["sys.host.disk.io.rrqm.requests"], 3);
  EXPECT_EQ(Tagged(*got, "device=sdc")["sys.host.disk.io.wrqm.requests"], 5);
  const char* order[] = {"read.bytes", "write.bytes",   "read.requests", "write.requests",
                         "await",      "rrqm.requests", "wrqm.requests", "util"};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ((*got)[i].Metric, std::string("sys.host.disk.io.") + order[i]);
    EXPECT_EQ((*got)[i].Tags, "device=sda");
  }
  // Gauges: raw request counts, the byte rates and util.
  EXPECT_EQ(gauges_.disk_io_read_requests->Get({"sda"}), 4);
  EXPECT_EQ(gauges_.disk_io_read_bytes->Get({"sda"}), 1048576);
  EXPECT_EQ(gauges_.disk_io_util->Get({"sdb"}), 50);
  EXPECT_EQ(history_->IODelta("sda", IOReadSectors), 2048u);
  EXPECT_EQ(history_->IODelta("sda", TS), 1500u);
  EXPECT_EQ(history_->IODelta("nope", TS), 0u);

  // 2000 ms: 1023 sectors make 511 per second; busy beyond the interval gives util 100.
  Refresh(absl::Milliseconds(2000), {{"sda", 6, 2048 + 1023, 30, 0, 0, 0, 1200 + 2500},
                                     {"sdb", 1, 0, 0, 0, 0, 0, 750},
                                     {"sdc", 1, 0, 0, 0, 0, 0, 0, 3, 5}});
  sda = Tagged(*history_->IOStatsMetrics(), "device=sda");
  EXPECT_EQ(sda["sys.host.disk.io.read.bytes"], 511 * 512);
  EXPECT_EQ(sda["sys.host.disk.io.util"], 100);
  EXPECT_EQ(sda["sys.host.disk.io.await"], 0);  // one request, 0 ms
}

TEST_F(IOStatsTest, SameSecondSamplesAreIgnoredAndShortIntervalsYieldNothing) {
  Refresh(absl::ZeroDuration(), {{"sda", 1, 0, 0, 0, 0, 0, 0}});
  Refresh(absl::Milliseconds(400), {{"sda", 2, 8, 0, 0, 0, 0, 0}});  // same whole second
  EXPECT_FALSE(history_->Samples().at("sda").second);
  Refresh(absl::Milliseconds(700), {{"sda", 3, 16, 0, 0, 0, 0, 0}});  // next second, 1100 ms
  ASSERT_TRUE(history_->Samples().at("sda").second);
  EXPECT_EQ(history_->IODelta("sda", IOReadRequests), 2u);
  Refresh(absl::Milliseconds(950), {{"sda", 4, 24, 0, 0, 0, 0, 0}});  // 950 ms: s = 0
  EXPECT_FALSE(history_->IOStatsMetrics().has_value());
}

TEST_F(IOStatsTest, WallClockStepBetweenSamplesLeavesRatesAlone) {
  // The host's time set back or forward between two samples 1500 ms apart.
  const absl::Duration steps[] = {absl::Hours(-1), absl::Seconds(-30), absl::Seconds(30),
                                  absl::Hours(1)};
  for (absl::Duration step : steps) {
    SCOPED_TRACE(absl::FormatDuration(step));
    Reset();
    Refresh(absl::Seconds(1), {{"sda", 1, 0, 0, 0, 0, 0, 0}});
    clock_.StepWall(step);
    Refresh(absl::Milliseconds(1500), {{"sda", 5, 2048, 30, 2, 1024, 10, 750}});
    std::optional<std::vector<MetricValue>> got = history_->IOStatsMetrics();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Tagged(*got, "device=sda"),
              (std::map<std::string, double>{{"sys.host.disk.io.read.bytes", 1048576},
                                             {"sys.host.disk.io.write.bytes", 524288},
                                             {"sys.host.disk.io.read.requests", 4},
                                             {"sys.host.disk.io.write.requests", 2},
                                             {"sys.host.disk.io.await", 6},
                                             {"sys.host.disk.io.rrqm.requests", 0},
                                             {"sys.host.disk.io.wrqm.requests", 0},
                                             {"sys.host.disk.io.util", 50}}));
    EXPECT_EQ(history_->IODelta("sda", TS), 1500u);
  }
}

TEST_F(IOStatsTest, CounterThatWentBackSkipsTheDeviceForTheCycle) {
  // Every counter the records are made from.
  struct Case {
    const char* counter;
    uint64_t Dev::*field;
  } cases[] = {{"reads", &Dev::reads},
               {"read sectors", &Dev::read_sectors},
               {"read ms", &Dev::msec_read},
               {"writes", &Dev::writes},
               {"write sectors", &Dev::write_sectors},
               {"write ms", &Dev::msec_write},
               {"busy ms", &Dev::busy},
               {"read merges", &Dev::read_merged},
               {"write merges", &Dev::write_merged}};
  auto dev = [](const std::string& name, uint64_t v) {
    return Dev{name, v, v, v, v, v, v, v, v, v};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    Reset();
    Refresh(absl::Seconds(1), {dev("sda", 1000), dev("sdb", 1000)});
    Refresh(absl::Seconds(1), {dev("sda", 1010), dev("sdb", 1010)});
    ASSERT_TRUE(history_->IOStatsMetrics().has_value());
    EXPECT_EQ(gauges_.disk_io_read_requests->Get({"sda"}), 10);
    // sda's counter falls back to 5 (the device was re-created or its counters reset).
    Dev back = dev("sda", 1020);
    back.*c.field = 5;
    Refresh(absl::Seconds(1), {back, dev("sdb", 1030)});
    std::optional<std::vector<MetricValue>> got = history_->IOStatsMetrics();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(Tagged(*got, "device=sda").empty());
    EXPECT_EQ(Tagged(*got, "device=sdb")["sys.host.disk.io.read.requests"], 20);
    EXPECT_EQ(gauges_.disk_io_read_requests->Get({"sda"}), 10);  // left as it was
    // The next sample pairs two readings taken after the fall.
    back = dev("sda", 1030);
    back.*c.field = 5;
    Refresh(absl::Seconds(1), {back, dev("sdb", 1040)});
    got = history_->IOStatsMetrics();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Tagged(*got, "device=sda").size(), 8u);
  }
}

TEST_F(IOStatsTest, DeviceListsAndVanishedDevices) {
  UseDeviceLists(R"(["^sd"])", R"(["sda"])");
  Refresh(
      absl::ZeroDuration(),
      {{"sda", 1, 0, 0, 0, 0, 0, 0}, {"sdb", 1, 0, 0, 0, 0, 0, 0}, {"vda", 1, 0, 0, 0, 0, 0, 0}});
  Refresh(
      absl::Seconds(1),
      {{"sda", 2, 0, 0, 0, 0, 0, 0}, {"sdb", 2, 0, 0, 0, 0, 0, 0}, {"vda", 2, 0, 0, 0, 0, 0, 0}});
  std::optional<std::vector<MetricValue>> got = history_->IOStatsMetrics();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(Tagged(*got, "device=sda").empty());
  EXPECT_TRUE(Tagged(*got, "device=vda").empty());
  EXPECT_EQ(Tagged(*got, "device=sdb")["sys.host.disk.io.read.requests"], 1);

  UseDeviceLists("[]", "[]");
  EXPECT_FALSE(history_->IOStatsMetrics().has_value());  // an empty white list admits no device

  // sdb vanishes: the count changed, so the history is rebuilt without it.
  UseDeviceLists(R"(["^sd", "^vd"])", "[]");
  Refresh(absl::Seconds(1), {{"sda", 3, 0, 0, 0, 0, 0, 0}, {"vda", 3, 0, 0, 0, 0, 0, 0}});
  EXPECT_EQ(history_->Samples().count("sdb"), 0u);
  got = history_->IOStatsMetrics();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(Tagged(*got, "device=sdb").empty());
  EXPECT_EQ(Tagged(*got, "device=sda").size(), 8u);
  // vda vanishes while sdc appears: same count, no rebuild, vda keeps its old pair.
  Refresh(absl::Seconds(1), {{"sda", 4, 0, 0, 0, 0, 0, 0}, {"sdc", 1, 0, 0, 0, 0, 0, 0}});
  EXPECT_EQ(history_->Samples().count("vda"), 1u);
  EXPECT_EQ(Tagged(*history_->IOStatsMetrics(), "device=vda")["sys.host.disk.io.read.requests"], 1);

  // A read that fails leaves the history as it was.
  std::remove(root_.Join("diskstats").c_str());
  EXPECT_FALSE(history_->UpdateDiskStats().ok());
  EXPECT_EQ(history_->Samples().size(), 3u);
}

// Capacity records over given mounts, with gauges of their own.
class DfMetricsTest : public ::testing::Test {
 protected:
  framework::metrics::Registry registry_;
  HostGauges gauges_{registry_};
};

TEST_F(DfMetricsTest, CapacityRecordsTagsAndGauges) {
  framework::log::LogCapture log;
  std::vector<MountEntry> mounts = {{"/dev/sda1", "/", "0"},
                                    {"proc", "/proc", "0"},
                                    {"/dev/sdb1", "/broken", "0"},
                                    {"fuse", "/fuse", "1"}};
  auto usage = [](const std::string& dev, const std::string& mp,
                  const std::string& ro) -> absl::StatusOr<DeviceUsage> {
    if (mp == "/broken") return absl::PermissionDeniedError("statfs /broken: permission denied");
    if (mp == "/proc") return toolkits::sys::MakeDeviceUsage(dev, mp, ro, {0, 0, 0, 4096, 0, 0});
    if (mp == "/fuse") {
      return toolkits::sys::MakeDeviceUsage(dev, mp, ro, {100, 50, 50, 1024, 0, 0});  // no inodes
    }
    return toolkits::sys::MakeDeviceUsage(dev, mp, ro, {1000, 400, 300, 4096, 100, 25});
  };
  std::optional<std::vector<MetricValue>> got = DfMetricsOf(gauges_, mounts, usage);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 9u + 5u);
  std::map<std::string, double> root = Tagged(*got, "device=/dev/sda1,mount=/");
  EXPECT_EQ(root, (std::map<std::string, double>{{"sys.host.disk.df.used", 600.0 * 4096},
                                                 {"sys.host.disk.df.free", 300.0 * 4096},
                                                 {"sys.host.disk.df.used.percent", 66.7},
                                                 {"sys.host.disk.df.free.percent", 33.3},
                                                 {"sys.host.disk.fs.ro", 0},
                                                 {"sys.host.disk.inodes.used", 75},
                                                 {"sys.host.disk.inodes.free", 25},
                                                 {"sys.host.disk.inodes.used.percent", 75},
                                                 {"sys.host.disk.inodes.free.percent", 25}}));
  EXPECT_EQ((*got)[0].Metric, "sys.host.disk.df.used");
  EXPECT_EQ((*got)[4].Metric, "sys.host.disk.fs.ro");
  std::map<std::string, double> fuse = Tagged(*got, "device=fuse,mount=/fuse");
  EXPECT_EQ(fuse.size(), 5u);
  EXPECT_EQ(fuse["sys.host.disk.fs.ro"], 1);
  // Gauges only for entries with inodes; not rounded.
  EXPECT_DOUBLE_EQ(gauges_.disk_df_used_percent->Get({"/dev/sda1", "/"}), 600.0 * 100 / 900);
  EXPECT_EQ(gauges_.disk_inodes_free->Get({"/dev/sda1", "/"}), 25);
  bool fuse_gauge = false;
  for (const auto& [labels, v] : gauges_.disk_df_free->Snapshot()) {
    fuse_gauge = fuse_gauge || labels[0] == "fuse";
  }
  EXPECT_FALSE(fuse_gauge);
  const std::string logged = log.Text();
  EXPECT_NE(logged.find("[funcs][DfMetrics] collect disk capacity failed: "
                        "statfs /broken: permission denied /dev/sdb1 /broken"),
            std::string::npos)
      << logged;

  EXPECT_FALSE(DfMetricsOf(gauges_, {{"proc", "/proc", "0"}}, usage).has_value());
}

TEST_F(DfMetricsTest, DeadMountIsSkippedForThePassAndHoldsUpNoLaterPass) {
  common::ManualClock clock;
  common::StopFlag entered, release;
  std::atomic<int> nfs_calls{0};
  toolkits::sys::BoundedStatfs statfs(
      [&](const std::string& mount_point) -> absl::StatusOr<toolkits::sys::FsCounts> {
        if (mount_point == "/nfs") {
          ++nfs_calls;
          entered.Raise();
          release.WaitFor(absl::Seconds(30));  // a dead server, until the test releases it
        }
        return toolkits::sys::FsCounts{1000, 400, 300, 4096, 100, 25};
      },
      absl::Seconds(5), &clock);
  auto usage = [&](const std::string& dev, const std::string& mp, const std::string& ro) {
    return toolkits::sys::BuildDeviceUsage(dev, mp, ro, statfs);
  };
  const std::vector<MountEntry> mounts = {
      {"/dev/sda1", "/", "0"}, {"server:/export", "/nfs", "0"}, {"/dev/sdb1", "/data", "0"}};
  auto tags = [](const std::vector<MetricValue>& records) {
    std::set<std::string> out;
    for (const MetricValue& m : records) out.insert(m.Tags);
    return out;
  };
  const std::set<std::string> live = {"device=/dev/sda1,mount=/", "device=/dev/sdb1,mount=/data"};

  // First pass: the call on /nfs hangs; the pass goes on once the deadline passes.
  framework::log::LogCapture log;
  auto first = std::async(std::launch::async, [&] { return DfMetricsOf(gauges_, mounts, usage); });
  ASSERT_TRUE(entered.WaitFor(absl::Seconds(10)));
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the pass waits for /nfs only
  clock.Advance(absl::Seconds(5));
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::optional<std::vector<MetricValue>> got = first.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 18u);
  EXPECT_EQ(tags(*got), live);

  // Second pass while that call still hangs: no wait (the clock does not move), no second call.
  auto second = std::async(std::launch::async, [&] { return DfMetricsOf(gauges_, mounts, usage); });
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  got = second.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(tags(*got), live);
  EXPECT_EQ(nfs_calls.load(), 1);
  EXPECT_EQ(statfs.pending(), 1u);
  const std::string failed =
      "[ERROR][funcs][DfMetrics] collect disk capacity failed: statfs /nfs: ";
  EXPECT_THAT(log.Lines(), ElementsAre(failed + "no answer within 5s server:/export /nfs",
                                       failed + "an earlier call has not returned server:/export "
                                                "/nfs"));

  // The server answers again: the mount is back from the next pass on.
  release.Raise();
  for (int i = 0; i < 10000 && statfs.pending() > 0; ++i) absl::SleepFor(absl::Milliseconds(1));
  ASSERT_EQ(statfs.pending(), 0u);
  got = DfMetricsOf(gauges_, mounts, usage);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 27u);
  EXPECT_EQ(Tagged(*got, "device=server:/export,mount=/nfs").size(), 9u);
  EXPECT_EQ(nfs_calls.load(), 2);
}

TEST_F(DfMetricsTest, UnmountedFileSystemsLoseTheirGaugeSeries) {
  bool root_fails = false;
  auto usage = [&root_fails](const std::string& dev, const std::string& mp,
                             const std::string& ro) -> absl::StatusOr<DeviceUsage> {
    if (root_fails && mp == "/") return absl::PermissionDeniedError("statfs /: permission denied");
    return toolkits::sys::MakeDeviceUsage(dev, mp, ro, {1000, 400, 300, 4096, 100, 25});
  };
  auto series = [this] {
    std::set<std::vector<std::string>> out;
    for (framework::metrics::GaugeVec* g : gauges_.Mount()) {
      for (const auto& [labels, v] : g->Snapshot()) out.insert(labels);
    }
    return out;
  };
  auto per_gauge = [this](const std::vector<std::string>& labels) {
    size_t n = 0;
    for (framework::metrics::GaugeVec* g : gauges_.Mount()) n += g->Snapshot().count(labels);
    return n;
  };
  ASSERT_TRUE(DfMetricsOf(gauges_, {{"/dev/sda1", "/", "0"}, {"/dev/sdb1", "/data", "0"}}, usage));
  EXPECT_EQ(series(),
            (std::set<std::vector<std::string>>{{"/dev/sda1", "/"}, {"/dev/sdb1", "/data"}}));
  EXPECT_EQ(per_gauge({"/dev/sdb1", "/data"}), 8u);
  // /data is unmounted: its eight series go; / keeps its own.
  ASSERT_TRUE(DfMetricsOf(gauges_, {{"/dev/sda1", "/", "0"}}, usage));
  EXPECT_EQ(series(), (std::set<std::vector<std::string>>{{"/dev/sda1", "/"}}));
  EXPECT_EQ(per_gauge({"/dev/sda1", "/"}), 8u);
  // A mount still listed whose statfs fails for a pass keeps its series.
  root_fails = true;
  EXPECT_FALSE(DfMetricsOf(gauges_, {{"/dev/sda1", "/", "0"}}, usage).has_value());
  EXPECT_EQ(per_gauge({"/dev/sda1", "/"}), 8u);
  // Nothing listed at all: nothing is left.
  EXPECT_FALSE(DfMetricsOf(gauges_, {}, usage).has_value());
  EXPECT_TRUE(series().empty());
}

TEST_F(DfMetricsTest, RealMountsOfThisMachine) {
  common::testing::TempDir root;
  root.WriteFile("mounts", "/dev/root / ext4 rw 0 0\nproc /proc proc rw 0 0\n");
  absl::StatusOr<config::GlobalConfig> cfg = config::ParseConfig(
      R"({"collector":{"filesys":{"mountPoint":{"whitelist":["^/"],"blacklist":[]}}}})");
  ASSERT_TRUE(cfg.ok());
  config::Publish(std::make_shared<config::GlobalConfig>(*cfg));
  DiskHistory disks(gauges_, root.path(), common::SystemClock());
  std::optional<std::vector<MetricValue>> got = disks.DfMetrics();
  ASSERT_TRUE(got.has_value());
  EXPECT_GE(got->size(), 5u);
  for (const MetricValue& m : *got) EXPECT_EQ(m.Tags, "device=/dev/root,mount=/");
  std::remove(root.Join("mounts").c_str());
  EXPECT_FALSE(disks.DfMetrics().has_value());
  config::Publish(std::make_shared<config::GlobalConfig>());
}

}  // namespace
}  // namespace agent::funcs
