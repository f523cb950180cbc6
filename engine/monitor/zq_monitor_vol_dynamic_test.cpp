// The write monitor on dynamic volumes whose databases the test-only writer
// (testing/ldm_database) wrote: writes through the disks mark the clusters
// of striped and RAID-5 layouts, by the columns the records' indexes name
// (judged by ldmtool), and layouts a damaged database may describe are
// refused when monitoring starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "code_page.h"
#include "disk_images.h"
#include "dynamic_disks.h"
#include "handle.h"
#include "ldm_database.h"
#include "ldmtool.h"
#include "log_writer.h"
#include "machine_fixture.h"
#include "rurazoduv.h"
#include "service_control.h"
#include "volume_list.h"
#include "zq_monitor_vol.h"
#include "zq_monitor_vol_test_seam.h"

namespace {

using clonetest::DynamicKind;
using clonetest::LdmComponentRecord;
using clonetest::LdmDatabaseLayout;
using clonetest::LdmPartitionRecord;
using clonetest::kLdmLogicalDiskStart;
using clonetest::kLdmSectorSize;

constexpr uint64_t kDiskBytes = 16 << 20;
constexpr const char* kVolumeGuid = "a0b1c2d3-e4f5-a6b7-c8d9-eafbacbdcedf";
// The volume path of kVolumeGuid.
constexpr const char* kVolumePath = "\\\\?\\Volume{a0b1c2d3-e4f5-a6b7-c8d9-eafbacbdcedf}";
constexpr uint64_t kStripeSectors = 128;  // 64 KiB
constexpr uint64_t kColumnSectors = 4096;

std::string DiskGuid(int n) { return "5e1c7d2a-0b3f-4c8e-9a6d-00000000000" + std::to_string(n); }

// One volume (id 1) over disks 101..103, one component of `componentType`
// with three columns of 4096 sectors at the start of each data area, whose
// records carry `indexes` (by default their places in the list).
LdmDatabaseLayout ThreeColumns(uint8_t componentType, uint64_t stripeSectors, uint64_t volumeSectors,
                               const std::vector<int64_t>& indexes = {}) {
  LdmDatabaseLayout database;
  for (int d = 0; d < 3; ++d) database.disks.push_back({101u + d, DiskGuid(d)});
  database.volumes.push_back({1, "Volume1", kVolumeGuid, volumeSectors, 0x07, "D", ""});
  database.components = {{11, 1, componentType, stripeSectors}};
  database.partitions = {{21, 11, 101, 0, 0, kColumnSectors},
                         {22, 11, 102, 0, 0, kColumnSectors},
                         {23, 11, 103, 0, 0, kColumnSectors}};
  for (size_t i = 0; i < indexes.size(); ++i) database.partitions[i].columnIndex = indexes[i];
  return database;
}

// The clusters marked in a bitmap of `bits` bits.
std::set<int64_t> Marked(const uint8_t* bitmap, uint64_t bits) {
  std::set<int64_t> marked;
  for (uint64_t b = 0; b < bits; ++b)
    if (bitmap[b / 8] & (1u << (b % 8))) marked.insert(static_cast<int64_t>(b));
  return marked;
}

// The database on three disk images of the machine, and the volume's three
// extents in the machine description.
void AddVolume(clonetest::MachineFixture& machine, const LdmDatabaseLayout& database) {
  for (int d = 0; d < 3; ++d) {
    const std::string image = machine.dir().File("dyn" + std::to_string(d) + ".img");
    clonetest::WriteLdmDisk(image, kDiskBytes, DiskGuid(d), database);
    machine.AddDisk(static_cast<unsigned>(d), image);
  }
  const uint64_t columnStart = kLdmLogicalDiskStart * kLdmSectorSize;
  std::vector<clonetest::DynamicExtent> extents;
  for (unsigned d = 0; d < 3; ++d) extents.push_back({d, columnStart, kColumnSectors * kLdmSectorSize});
  machine.AddDynamicVolume(kVolumeGuid, extents);
}

// A striped and a RAID-5 volume monitored through Start: the layer reports
// the volume's three extents, the monitor takes the layout from the
// database, and writes through the disks' handles mark the expected clusters.
TEST(ZqMonitorVolDynamic, ThreadMapsWritesOnDynamicVolumes) {
  struct Case {
    const char* name;
    uint8_t componentType;
    uint64_t volumeSectors;
    int disk;
    uint64_t offsetInColumn;
    std::set<int64_t> marked;
  };
  const Case cases[] = {
      {"striped: row 1 of column 1", 1, 3 * kColumnSectors, 1, 64 * 1024, {64}},
      {"raid-5: row 1 of column 2", 3, 2 * kColumnSectors, 2, 64 * 1024, {32}},
      {"raid-5: parity unit of row 0", 3, 2 * kColumnSectors, 2, 0, {}},
  };
  constexpr uint32_t kCluster = 4096;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clonetest::MachineFixture machine;
    machine.AddSystemDriver(kRuRazoDuvFile);
    AddVolume(machine, ThreeColumns(c.componentType, kStripeSectors, c.volumeSectors));
    const uint64_t columnStart = kLdmLogicalDiskStart * kLdmSectorSize;

    ZqMonitorVol monitor;
    const std::wstring name = platform::Widen(kVolumePath);
    ASSERT_EQ(monitor.AddVol(name.c_str(), 'E', kCluster), 1);
    ASSERT_TRUE(monitor.Start());
    EXPECT_EQ(ZqMonitorVolTestSeam::Slot(monitor, 0).volumeType, c.componentType == 1 ? 4u : 6u);
    EXPECT_EQ(ZqMonitorVolTestSeam::Slot(monitor, 0).stripeSize, kStripeSectors * kLdmSectorSize);
    EXPECT_EQ(ZqMonitorVolTestSeam::Slot(monitor, 0).clusterCount, static_cast<int64_t>(c.volumeSectors * kLdmSectorSize / kCluster));
    const std::string disk = "\\\\.\\PhysicalDrive" + std::to_string(c.disk);
    ASSERT_TRUE(clonetest::WriteVolumeBytes(disk, columnStart + c.offsetInColumn, std::string(kCluster, 'w')));
    monitor.RequestSnapComplete();
    ASSERT_EQ(WaitForSingleObject(monitor.m_snap_completed_event, 30000), WAIT_OBJECT_0);
    uint8_t* bitmap = nullptr;
    uint64_t bits = 0;
    ASSERT_TRUE(monitor.GetBitmap('E', &bitmap, &bits));
    const std::set<int64_t> marked = Marked(bitmap, bits);
    std::free(bitmap);
    EXPECT_EQ(marked, c.marked);
    monitor.Stop();
  }
}

// A write on a column's disk marks the clusters whose bytes it changed in
// the volume ldmtool describes, whatever order the ids of the striped or
// RAID-5 volume's records run in: each column is written in three rows (on
// RAID-5 one of the three is the row's parity unit, which marks nothing).
TEST(ZqMonitorVolDynamic, MarksFollowTheColumnIndexesNotTheIds) {
  struct Case {
    const char* name;
    DynamicKind kind;
    clonetest::ColumnIds ids;
  };
  const Case cases[] = {
      {"striped, ids reversed", DynamicKind::Striped, clonetest::ColumnIds::Reversed},
      {"striped, ids shuffled", DynamicKind::Striped, clonetest::ColumnIds::Shuffled},
      {"raid-5, ids reversed", DynamicKind::Raid5, clonetest::ColumnIds::Reversed},
      {"raid-5, ids shuffled", DynamicKind::Raid5, clonetest::ColumnIds::Shuffled},
  };
  constexpr uint32_t kCluster = 4096;
  constexpr uint64_t kRows = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clonetest::MachineFixture machine;
    machine.AddSystemDriver(kRuRazoDuvFile);
    const auto set = clonetest::MakeDynamicDisks(machine, 0, {}, c.ids);
    const auto& v = set.volumes.at(c.kind);
    const auto described = clonetest::LdmtoolVolumeOf(set.images, v.guid);
    ASSERT_EQ(described.partitions.size(), 3u);
    const std::string before = clonetest::AssembleStripedVolume(set.images, described);

    ZqMonitorVol monitor;
    const std::wstring name = platform::Widen(v.guidPath.substr(0, v.guidPath.size() - 1));
    ASSERT_EQ(monitor.AddVol(name.c_str(), 'E', kCluster), 1);
    ASSERT_TRUE(monitor.Start());
    // One cluster into each unit, each with bytes of its own, at a place
    // within the unit that tells the columns apart (column c: cluster c + 1).
    char fill = 'a';
    for (size_t c = 0; c < described.partitions.size(); ++c)
      for (uint64_t row = 0; row < kRows; ++row) {
        const auto& column = described.partitions[c];
        const std::string disk = "\\\\.\\PhysicalDrive" + std::to_string(column.image);
        const uint64_t at = column.offset + row * described.chunkBytes + (c + 1) * kCluster;
        ASSERT_TRUE(clonetest::WriteVolumeBytes(disk, at, std::string(kCluster, fill++)));
      }
    const std::string after = clonetest::AssembleStripedVolume(set.images, described);
    std::set<int64_t> changed;
    for (uint64_t at = 0; at < after.size(); at += kCluster)
      if (before.compare(at, kCluster, after, at, kCluster) != 0) changed.insert(static_cast<int64_t>(at / kCluster));
    EXPECT_EQ(changed.size(), c.kind == DynamicKind::Striped ? 9u : 6u);

    monitor.RequestSnapComplete();
    ASSERT_EQ(WaitForSingleObject(monitor.m_snap_completed_event, 30000), WAIT_OBJECT_0);
    uint8_t* bitmap = nullptr;
    uint64_t bits = 0;
    ASSERT_TRUE(monitor.GetBitmap('E', &bitmap, &bits));
    const std::set<int64_t> marked = Marked(bitmap, bits);
    std::free(bitmap);
    EXPECT_EQ(marked, changed);
    monitor.Stop();
  }
}

// Layouts a damaged database may describe are refused when the monitor
// starts, before the driver is loaded: a stripe of 0 (a division by zero in
// the mapping), a stripe larger than a column (arithmetic that wraps), a
// volume larger than its disk extents (bitmaps sized by the database alone),
// and columns whose indexes do not name each column once (writes marked in
// the wrong clusters).
TEST(ZqMonitorVolDynamic, RefusesUnusableLayoutsAtStart) {
  constexpr int64_t kNone = clonetest::kNoColumnIndex;
  struct Case {
    const char* name;
    uint8_t componentType;
    uint64_t stripeSectors;
    uint64_t volumeSectors;
    std::vector<int64_t> indexes;  // empty: the records' places in the list
    const char* logged;            // the cause in the log, where it is checked
  };
  const Case cases[] = {
      {"striped, stripe 0", 1, 0, 3 * kColumnSectors, {}, ""},
      {"raid-5, stripe 0", 3, 0, 2 * kColumnSectors, {}, ""},
      {"striped, a stripe near 2^64 bytes", 1, (1ull << 55) - 1, 3 * kColumnSectors, {}, ""},
      {"raid-5, a stripe larger than a column", 3, 2 * kColumnSectors, 2 * kColumnSectors, {}, ""},
      {"striped, a volume 64 times its extents", 1, kStripeSectors, 64 * kColumnSectors, {}, ""},
      {"striped, a volume of 2^50 sectors", 1, kStripeSectors, 1ull << 50, {}, ""},
      {"striped, a column index missing", 1, kStripeSectors, 3 * kColumnSectors, {0, kNone, 2},
       "partition 22 of component 11 has no column index while others have one"},
      {"raid-5, a column index repeated", 3, kStripeSectors, 2 * kColumnSectors, {0, 2, 2},
       "partitions 22 and 23 of component 11 have the same column index 2"},
      {"raid-5, a column index out of range", 3, kStripeSectors, 2 * kColumnSectors, {3, 1, 0},
       "partition 21 of component 11 has column index 3 of 3 columns"},
  };
  constexpr uint32_t kCluster = 4096;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clonetest::MachineFixture machine;
    machine.AddSystemDriver(kRuRazoDuvFile);
    std::filesystem::create_directories(machine.dir().File("Logs"));
    CLogWriter::SetLogFilePath((machine.dir().File("Logs") + "/").c_str(), true);
    CLogWriter::OpenLogFile();
    AddVolume(machine, ThreeColumns(c.componentType, c.stripeSectors, c.volumeSectors, c.indexes));
    ZqMonitorVol monitor;
    const std::wstring name = platform::Widen(kVolumePath);
    ASSERT_EQ(monitor.AddVol(name.c_str(), 'E', kCluster), 1);
    EXPECT_FALSE(monitor.Start());
    EXPECT_FALSE(monitor.IsRunning());
    EXPECT_FALSE(platform::ServiceRunning(kRuRazoDuvName));
    CLogWriter::ReleaseInstance();
    const std::string log = clonetest::ReadFileBytes(CLogWriter::CurrentLogPath());
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

}  // namespace
