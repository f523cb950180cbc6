#include "zq_monitor_vol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "clone_settings.h"
#include "code_page.h"
#include "command.h"
#include "disk_device.h"
#include "disk_images.h"
#include "file_api.h"
#include "handle.h"
#include "machine_fixture.h"
#include "rurazoduv.h"
#include "rurazoduv_test_seam.h"
#include "service_control.h"
#include "system_info.h"
#include "temp_dir.h"
#include "volume_list.h"
#include "zq_monitor_vol_test_seam.h"

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint32_t kCluster = 4096;
constexpr DWORD kAckWaitMs = 30000;

// One driver record as the driver hands it out.
void PutRecord(std::vector<uint8_t>* out, uint32_t sequence, uint32_t disk, uint64_t offset, uint32_t length) {
  ZqDiskWriteRecord r{sequence, disk, length, 0, offset};
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  out->insert(out->end(), p, p + sizeof r);
}

std::set<int64_t> Bits(ZqMonitorVol& monitor, char letter) {
  uint8_t* bitmap = nullptr;
  uint64_t bits = 0;
  std::set<int64_t> set;
  if (!monitor.GetBitmap(letter, &bitmap, &bits)) return {-1};
  for (uint64_t c = 0; c < bits; ++c)
    if (bitmap[c / 8] & (1u << (c % 8))) set.insert(static_cast<int64_t>(c));
  std::free(bitmap);
  return set;
}

TEST(ZqMonitorMapping, StripedAndRaid5Units) {
  ZqVolumeSlot slot{};
  slot.extentCount = 3;
  slot.stripeSize = 64 * kKiB;
  slot.clusterSize = kCluster;
  for (int c = 0; c < 3; ++c) slot.extents[c].diskBegin = 1 * kMiB;
  struct Case {
    bool raid5;
    uint32_t column;
    uint64_t offsetInColumn;
    int64_t cluster;
  };
  const Case cases[] = {
      {false, 1, 64 * kKiB, 64},          // row 1, column 1: (1*3+1)*16
      {false, 0, 0, 0},                   // the first unit
      {false, 2, 64 * kKiB - 1, 47},      // last byte of row 0, column 2
      {false, 3, 0, -1},                  // no such column
      {true, 2, 0, -2},                   // row 0: parity in column 2
      {true, 1, 64 * kKiB, -2},           // row 1: parity in column 1
      {true, 0, 128 * kKiB, -2},          // row 2: parity in column 0
      {true, 2, 64 * kKiB, 32},           // row 1, column 2: data index 0, (1*2+0)*16
      {true, 0, 64 * kKiB + kCluster, 49},  // row 1, column 0: data index 1, second cluster
      {true, 0, 0, 0},                    // row 0, column 0: data index 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.raid5 << " " << c.column << " " << c.offsetInColumn);
    const uint64_t x = 1 * kMiB + c.offsetInColumn;
    EXPECT_EQ(c.raid5 ? ZqRaid5Cluster(slot, c.column, x) : ZqStripedCluster(slot, c.column, x), c.cluster);
  }
}

// Stripes that are not a multiple of the cluster size map by byte position:
// cluster = ((row * d + column) * S + a mod S) / C.
TEST(ZqMonitorMapping, StripesOfAnySizeMapByBytePosition) {
  struct Case {
    const char* name;
    bool raid5;
    uint64_t stripe;
    uint32_t cluster;
    uint32_t column;
    uint64_t offsetInColumn;
    int64_t expected;
  };
  const Case cases[] = {
      {"64 KiB stripe, 128 KiB clusters: row 0, column 1", false, 64 * kKiB, 128 * kKiB, 1, 0, 0},
      {"64 KiB stripe, 128 KiB clusters: row 0, column 2", false, 64 * kKiB, 128 * kKiB, 2, 0, 1},
      {"64 KiB stripe, 128 KiB clusters: row 1, column 1", false, 64 * kKiB, 128 * kKiB, 1, 64 * kKiB + 100, 2},
      {"6000-byte stripe, 4 KiB clusters: row 1, column 0", false, 6000, kCluster, 0, 6000, 4},
      {"6000-byte stripe, 4 KiB clusters: row 0, column 0, last byte", false, 6000, kCluster, 0, 5999, 1},
      {"raid-5, 64 KiB stripe, 128 KiB clusters: row 1, column 2", true, 64 * kKiB, 128 * kKiB, 2, 64 * kKiB, 1},
      {"raid-5, 64 KiB stripe, 128 KiB clusters: row 1, column 0", true, 64 * kKiB, 128 * kKiB, 0, 64 * kKiB, 1},
      {"raid-5, 64 KiB stripe, 128 KiB clusters: row 0, parity", true, 64 * kKiB, 128 * kKiB, 2, 0, -2},
      {"stripe 0 maps nothing", false, 0, kCluster, 0, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZqVolumeSlot slot{};
    slot.extentCount = 3;
    slot.stripeSize = c.stripe;
    slot.clusterSize = c.cluster;
    for (int e = 0; e < 3; ++e) slot.extents[e].diskBegin = 1 * kMiB;
    const uint64_t x = 1 * kMiB + c.offsetInColumn;
    EXPECT_EQ(c.raid5 ? ZqRaid5Cluster(slot, c.column, x) : ZqStripedCluster(slot, c.column, x), c.expected);
  }
}

// The fold tables: records handed in as the driver gives them, bits expected
// after the next fold.
TEST(ZqMonitorMapping, RecordsMarkTheirClustersInEveryLayout) {
  struct Case {
    const char* name;
    uint32_t type;
    uint64_t stripe;
    std::vector<ZqExtent> extents;
    int64_t clusters;
    std::vector<std::pair<uint64_t, uint32_t>> writes;  // disk 0 offset, length
    std::set<int64_t> expected;
    uint32_t cluster = kCluster;
  };
  const uint64_t base = 1 * kMiB;
  const std::vector<ZqExtent> threeColumns = {{0, 0, 0, base, base + 1 * kMiB - 1},
                                              {0, 0, 0, base + 1 * kMiB, base + 2 * kMiB - 1},
                                              {0, 0, 0, base + 2 * kMiB, base + 3 * kMiB - 1}};
  const Case cases[] = {
      {"basic: one cluster", 1, 0, {{0, 0, 8 * kMiB - 1, base, base + 8 * kMiB - 1}}, 2048, {{base, 4096}}, {0}},
      {"basic: last byte", 1, 0, {{0, 0, 8 * kMiB - 1, base, base + 8 * kMiB - 1}}, 2048,
       {{base + 8 * kMiB - 1, 1}}, {2047}},
      {"basic: across the end is clipped", 1, 0, {{0, 0, 8 * kMiB - 1, base, base + 8 * kMiB - 1}}, 2048,
       {{base + 8 * kMiB - kCluster, 3 * kCluster}}, {2047}},
      {"basic: another disk region", 1, 0, {{0, 0, 8 * kMiB - 1, base, base + 8 * kMiB - 1}}, 2048, {{0, 512}}, {}},
      {"spanned: a write across the two extents marks both parts", 3, 0,
       {{0, 0, 1 * kMiB - 1, base, base + 1 * kMiB - 1}, {0, 1 * kMiB, 2 * kMiB - 1, base + 4 * kMiB, base + 5 * kMiB - 1}},
       512, {{base + 1 * kMiB - kCluster, 2 * kCluster}}, {255}},
      {"mirrored: either copy marks the same clusters", 5, 0,
       {{0, 0, 1 * kMiB - 1, base, base + 1 * kMiB - 1}, {0, 0, 1 * kMiB - 1, base + 2 * kMiB, base + 3 * kMiB - 1}},
       256, {{base + kCluster, kCluster}, {base + 2 * kMiB + 2 * kCluster, kCluster}}, {1, 2}},
      {"striped: a write over two units of a column", 4, 64 * kKiB, threeColumns, 768,
       {{base + 1 * kMiB + 64 * kKiB - kCluster, 2 * kCluster}}, {31, 64}},
      {"raid5: a write over a data unit and a parity unit marks the data", 6, 64 * kKiB, threeColumns, 512,
       {{base + 2 * kMiB, 128 * kKiB}}, {32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47}},
      // Clusters larger than the stripe: two stripe units share a cluster.
      {"striped: 64 KiB stripe, 128 KiB clusters", 4, 64 * kKiB, threeColumns, 24,
       {{base + 1 * kMiB, kCluster}, {base + 2 * kMiB + 64 * kKiB, 64 * kKiB}}, {0, 2}, 128 * kKiB},
      {"striped: 64 KiB stripe, 128 KiB clusters, a write over two rows", 4, 64 * kKiB, threeColumns, 24,
       {{base + 64 * kKiB - kCluster, 2 * kCluster}}, {0, 1}, 128 * kKiB},
      {"raid5: 64 KiB stripe, 128 KiB clusters", 6, 64 * kKiB, threeColumns, 16,
       {{base + 1 * kMiB + 64 * kKiB, kCluster}, {base + 2 * kMiB + 64 * kKiB, kCluster}}, {1}, 128 * kKiB},
      {"striped: 96 KiB stripe, 64 KiB clusters", 4, 96 * kKiB, threeColumns, 48,
       {{base + 1 * kMiB, 64 * kKiB}}, {1, 2}, 64 * kKiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZqMonitorVol monitor;
    ASSERT_EQ(monitor.AddVol(L"\\\\?\\Volume{test}", 'E', c.cluster), 1);
    ASSERT_TRUE(ZqMonitorVolTestSeam::SetSlotLayout(monitor, 0, c.type, c.stripe, c.extents.data(), static_cast<int>(c.extents.size()),
                                      c.clusters));
    std::vector<uint8_t> records;
    for (const auto& [offset, length] : c.writes) PutRecord(&records, 0, 0, offset, length);
    ASSERT_TRUE(ZqMonitorVolTestSeam::HandleRecords(monitor, records.data(), static_cast<uint32_t>(records.size())));
    ZqMonitorVolTestSeam::SetRunning(monitor, true);  // GetBitmap hands out only while running
    EXPECT_TRUE(monitor.IsRunning());  // every write was mapped: no failure latched
    EXPECT_EQ(Bits(monitor, 'E'), c.expected);
    ZqMonitorVolTestSeam::SetRunning(monitor, false);
  }
}

// A write that maps to no cluster is never dropped silently: the monitor
// latches a failure, so the next hand-out fails instead of missing it.
TEST(ZqMonitorMapping, AWriteThatMapsToNoClusterLatchesAFailure) {
  const uint64_t base = 1 * kMiB;
  const ZqExtent columns[] = {{0, 0, 0, base, base + 1 * kMiB - 1}, {0, 0, 0, base + 1 * kMiB, base + 2 * kMiB - 1}};
  struct Case {
    const char* name;
    uint32_t type;
    uint64_t stripe;
    int extents;
  };
  const Case cases[] = {
      {"striped, stripe 0", 4, 0, 2},
      {"raid-5, stripe 0", 6, 0, 2},
      {"raid-5 of one column", 6, 64 * kKiB, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZqMonitorVol monitor;
    ASSERT_EQ(monitor.AddVol(L"\\\\?\\Volume{test}", 'E', kCluster), 1);
    ASSERT_TRUE(ZqMonitorVolTestSeam::SetSlotLayout(monitor, 0, c.type, c.stripe, columns, c.extents, 256));
    std::vector<uint8_t> records;
    PutRecord(&records, 0, 0, base + kCluster, kCluster);
    ZqMonitorVolTestSeam::HandleRecords(monitor, records.data(), static_cast<uint32_t>(records.size()));
    ZqMonitorVolTestSeam::SetRunning(monitor, true);
    EXPECT_FALSE(monitor.IsRunning());
    EXPECT_EQ(Bits(monitor, 'E'), std::set<int64_t>{-1});
    ZqMonitorVolTestSeam::SetRunning(monitor, false);
  }
}

TEST(ZqMonitorMapping, SequenceChangesSetTheEventAndBit31IsMasked) {
  ZqMonitorVol monitor;
  monitor.m_snap_completed_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::vector<uint8_t> records;
  PutRecord(&records, 0x80000000u, 0xFFFFFFFF, 0, 0);  // sequence 0 with bit 31: no change
  PutRecord(&records, 1, 0, 0, 512);
  ASSERT_TRUE(ZqMonitorVolTestSeam::HandleRecords(monitor, records.data(), static_cast<uint32_t>(records.size())));
  EXPECT_EQ(WaitForSingleObject(monitor.m_snap_completed_event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(monitor.m_snap_completed_event, 0), WAIT_TIMEOUT);
  // A stale signal is dropped when a new mark is requested.
  records.clear();
  PutRecord(&records, 2 | 0x80000000u, 0xFFFFFFFF, 0, 0);
  ASSERT_TRUE(ZqMonitorVolTestSeam::HandleRecords(monitor, records.data(), static_cast<uint32_t>(records.size())));
  monitor.RequestSnapComplete();
  EXPECT_EQ(WaitForSingleObject(monitor.m_snap_completed_event, 0), WAIT_TIMEOUT);
}

TEST(ZqMonitorMapping, TableLimits) {
  ZqMonitorVol monitor;
  EXPECT_EQ(monitor.AddVol(L"\\\\?\\Volume{x}", 'C', 0), -1);
  for (int i = 1; i <= kZqMaxVolumes; ++i) EXPECT_EQ(monitor.AddVol(L"\\\\?\\Volume{x}", 'C', kCluster), i);
  EXPECT_EQ(monitor.AddVol(L"\\\\?\\Volume{x}", 'C', kCluster), -1);
  EXPECT_EQ(monitor.m_monitor_num, kZqMaxVolumes);
  const std::wstring longName(260, L'a');
  monitor.ClearVolumes();
  EXPECT_EQ(monitor.AddVol(longName.c_str(), 'C', kCluster), -1);
  // Nothing to monitor: true at once, nothing runs.
  EXPECT_TRUE(monitor.Start());
  EXPECT_FALSE(monitor.IsRunning());
  uint8_t* bitmap = nullptr;
  uint64_t bits = 0;
  EXPECT_FALSE(monitor.GetBitmap('C', &bitmap, &bits));
}

// A machine with one basic NTFS-sized partition, the driver file in its
// system folder and the driver's service stand-in.
class MonitorMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = dir_.File("disk.img");
    clonetest::MakePartitionedDisk(disk_, 12 * kMiB, clonetest::PartitionTable::Gpt,
                                   {{2048, 8 * kMiB / 512, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"}});
    machine_.AddDisk(0, disk_);
    drivers_ = machine_.AddSystemDriver(kRuRazoDuvFile);
    const auto volumes = platform::ListVolumes();
    ASSERT_EQ(volumes.size(), 1u);
    guidPath_ = volumes[0].GuidPath();
    volumeName_ = platform::Widen(guidPath_.substr(0, guidPath_.size() - 1));
  }
  void TearDown() override {
    platform::SetRuRazoDuvVersion(platform::kRuRazoDuvVersion);
    platform::SetRuRazoDuvFailingControl(0);
    platform::SetRuRazoDuvStalled(false);
    Settings().monitorStopWaitMs = ZqMonitorVol::kStopWaitMs;
  }
  bool WriteVolume(uint64_t offset, uint32_t length) {
    return clonetest::WriteVolumeBytes(guidPath_, offset, std::string(length, '\x5A'));
  }
  // Waits for the driver's acknowledgement of a snapshot-complete mark: every
  // write before it has then been drained.
  bool Drained(ZqMonitorVol& monitor) {
    monitor.RequestSnapComplete();
    return WaitForSingleObject(monitor.m_snap_completed_event, kAckWaitMs) == WAIT_OBJECT_0;
  }

  clonetest::TempDir dir_;
  clonetest::MachineFixture machine_;
  std::string disk_;
  std::string drivers_;
  std::string guidPath_;
  std::wstring volumeName_;
};

TEST_F(MonitorMachine, ThreadDrainsWritesOfTheLayerIntoTheBitmap) {
  ZqMonitorVol monitor;
  ASSERT_EQ(monitor.AddVol(volumeName_.c_str(), 'D', kCluster), 1);
  ASSERT_TRUE(monitor.Start());
  ASSERT_TRUE(monitor.IsRunning());
  EXPECT_EQ(ZqMonitorVolTestSeam::Slot(monitor, 0).clusterCount, static_cast<int64_t>(8 * kMiB / kCluster));
  ASSERT_TRUE(WriteVolume(0, kCluster));
  ASSERT_TRUE(WriteVolume(5 * kCluster + 100, 2 * kCluster));  // clusters 5..7
  ASSERT_TRUE(Drained(monitor));
  EXPECT_EQ(Bits(monitor, 'D'), (std::set<int64_t>{0, 5, 6, 7}));
  // The previous period's writes come again with the next fold (each fold
  // adds the last two periods), beside the new one.
  ASSERT_TRUE(WriteVolume(8 * kMiB - 1, 1));
  ASSERT_TRUE(Drained(monitor));
  ASSERT_TRUE(monitor.SwitchBitmap(0));
  EXPECT_EQ(Bits(monitor, 'D'), (std::set<int64_t>{0, 5, 6, 7, 2047}));
  ASSERT_TRUE(monitor.SwitchBitmap(0));
  EXPECT_EQ(Bits(monitor, 'D'), (std::set<int64_t>{2047}));  // its second fold
  EXPECT_EQ(Bits(monitor, 'D'), (std::set<int64_t>{}));
  monitor.Stop();
  EXPECT_FALSE(monitor.IsRunning());
  EXPECT_FALSE(platform::ServiceRunning(kRuRazoDuvName));
}

TEST_F(MonitorMachine, ConcurrentWritesAndSwitchesLoseNoWrite) {
  // Random interleavings of writes, switches and hand-outs: every written
  // cluster appears in some bitmap handed out after the write was drained.
  ZqMonitorVol monitor;
  ASSERT_EQ(monitor.AddVol(volumeName_.c_str(), 'D', kCluster), 1);
  ASSERT_TRUE(monitor.Start());
  std::mt19937 random(7);
  std::set<int64_t> written;
  std::set<int64_t> seen;
  for (int step = 0; step < 60; ++step) {
    const int action = static_cast<int>(random() % 3);
    if (action == 0) {
      const int64_t cluster = static_cast<int64_t>(random() % 2048);
      ASSERT_TRUE(WriteVolume(static_cast<uint64_t>(cluster) * kCluster, kCluster));
      written.insert(cluster);
    } else if (action == 1) {
      ASSERT_TRUE(monitor.SwitchBitmap(0));
    } else {
      const auto bits = Bits(monitor, 'D');
      seen.insert(bits.begin(), bits.end());
    }
  }
  ASSERT_TRUE(Drained(monitor));
  ASSERT_TRUE(monitor.SwitchBitmap(0));
  const auto bits = Bits(monitor, 'D');
  seen.insert(bits.begin(), bits.end());
  for (int64_t c : written) EXPECT_TRUE(seen.count(c)) << "cluster " << c;
  for (int64_t c : seen) EXPECT_TRUE(written.count(c)) << "cluster " << c;
}

TEST_F(MonitorMachine, DriverLifecycleFailures) {
  struct Case {
    const char* name;
    bool removeFile;
    uint32_t version;
    DWORD failing;
  };
  const Case cases[] = {
      {"missing driver file", true, platform::kRuRazoDuvVersion, 0},
      {"wrong version", false, 101, 0},
      {"VERSION fails", false, platform::kRuRazoDuvVersion, IOCTL_ZQDMON_VERSION},
      {"HOOK fails", false, platform::kRuRazoDuvVersion, IOCTL_ZQDMON_HOOK},
      {"ZEROSTATS fails", false, platform::kRuRazoDuvVersion, IOCTL_ZQDMON_ZEROSTATS},
      {"STARTFILTER fails", false, platform::kRuRazoDuvVersion, IOCTL_ZQDMON_STARTFILTER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.removeFile) std::filesystem::remove(drivers_ + "/" + kRuRazoDuvFile);
    platform::SetRuRazoDuvVersion(c.version);
    platform::SetRuRazoDuvFailingControl(c.failing);
    ZqMonitorVol monitor;
    ASSERT_EQ(monitor.AddVol(volumeName_.c_str(), 'D', kCluster), 1);
    EXPECT_FALSE(monitor.Start());
    EXPECT_FALSE(monitor.IsRunning());
    clonetest::WriteFileBytes(drivers_ + "/" + kRuRazoDuvFile, "driver");
    platform::SetRuRazoDuvVersion(platform::kRuRazoDuvVersion);
    platform::SetRuRazoDuvFailingControl(0);
  }
}

TEST_F(MonitorMachine, ThreadFailureIsLatched) {
  for (DWORD failing : {IOCTL_ZQDMON_GETSTATS, IOCTL_ZQDMON_SNAP_COMPLETE}) {
    ZqMonitorVol monitor;
    ASSERT_EQ(monitor.AddVol(volumeName_.c_str(), 'D', kCluster), 1);
    ASSERT_TRUE(monitor.Start());
    platform::SetRuRazoDuvFailingControl(failing);
    monitor.RequestSnapComplete();
    while (monitor.IsRunning()) Sleep(1);  // the thread ends on the refused control
    EXPECT_FALSE(monitor.SwitchBitmap(0));
    EXPECT_EQ(Bits(monitor, 'D'), std::set<int64_t>{-1});
    platform::SetRuRazoDuvFailingControl(0);
    monitor.Stop();
  }
}

TEST_F(MonitorMachine, StopJoinsTheThreadWhenTheDriverRefuses) {
  ZqMonitorVol monitor;
  ASSERT_EQ(monitor.AddVol(volumeName_.c_str(), 'D', kCluster), 1);
  ASSERT_TRUE(monitor.Start());
  platform::SetRuRazoDuvFailingControl(IOCTL_ZQDMON_STOPFILTER);
  EXPECT_FALSE(monitor.Stop());
  EXPECT_EQ(monitor.m_running.load(), 0);
  // Starting again stops cleanly and runs anew.
  platform::SetRuRazoDuvFailingControl(0);
  ASSERT_TRUE(monitor.Start());
  EXPECT_TRUE(monitor.IsRunning());
}

// A second monitor, in this process or in another, must not end the
// first one's recording: its start is refused while the first records.
TEST_F(MonitorMachine, ASecondMonitorIsRefusedWhileOneRecords) {
  ZqMonitorVol first;
  ASSERT_EQ(first.AddVol(volumeName_.c_str(), 'D', kCluster), 1);
  ASSERT_TRUE(first.Start());
  {
    ZqMonitorVol second;
    ASSERT_EQ(second.AddVol(volumeName_.c_str(), 'D', kCluster), 1);
    EXPECT_FALSE(second.Start());
    EXPECT_FALSE(second.IsRunning());
  }
  // Another process: the probe starts a monitor of the same volume.
  const auto probe =
      clonetest::RunCommand({"timeout", "60", MONITOR_PROBE_FILE, platform::Narrow(volumeName_)});
  EXPECT_EQ(probe.exitCode, 1) << probe.output;
  EXPECT_NE(probe.output.find("refused"), std::string::npos) << probe.output;
  // The first still records.
  EXPECT_TRUE(platform::ServiceRunning(kRuRazoDuvName));
  ASSERT_TRUE(WriteVolume(3 * kCluster, kCluster));
  ASSERT_TRUE(Drained(first));
  EXPECT_EQ(Bits(first, 'D'), std::set<int64_t>{3});
  // Once the first has stopped, another may start.
  EXPECT_TRUE(first.Stop());
  ZqMonitorVol third;
  ASSERT_EQ(third.AddVol(volumeName_.c_str(), 'D', kCluster), 1);
  EXPECT_TRUE(third.Start());
}

// Stop waits a bounded time for the drain thread; a thread stuck in the
// driver makes Stop fail and keeps the bitmaps, and a monitor destroyed
// meanwhile is never touched by the thread again.
TEST_F(MonitorMachine, StopWaitsABoundedTimeForTheDrainThread) {
  Settings().monitorStopWaitMs = 200;
  auto monitor = std::make_unique<ZqMonitorVol>();
  ASSERT_EQ(monitor->AddVol(volumeName_.c_str(), 'D', kCluster), 1);
  ASSERT_TRUE(monitor->Start());
  platform::SetRuRazoDuvStalled(true);
  for (int i = 0; i < 10000 && platform::RuRazoDuvStalledCalls() == 0; ++i) Sleep(1);
  ASSERT_EQ(platform::RuRazoDuvStalledCalls(), 1u);
  EXPECT_FALSE(monitor->Stop());
  for (const uint64_t* bitmap : ZqMonitorVolTestSeam::Slot(*monitor, 0).bitmaps) EXPECT_NE(bitmap, nullptr);
  monitor.reset();
  platform::SetRuRazoDuvStalled(false);
  // The thread leaves and closes the driver's device: a new monitor starts.
  ZqMonitorVol next;
  ASSERT_EQ(next.AddVol(volumeName_.c_str(), 'D', kCluster), 1);
  bool started = false;
  for (int i = 0; i < 100 && !started; ++i) {
    started = next.Start();
    if (!started) Sleep(50);
  }
  EXPECT_TRUE(started);
  EXPECT_TRUE(next.Stop());
}

}  // namespace
