// The write monitor on dynamic volumes whose databases the test-only writer
// (testing/ldm_database) wrote: writes through the disks mark the clusters
// of striped and RAID-5 layouts, and layouts a damaged database may describe
// are refused when monitoring starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "code_page.h"
#include "disk_images.h"
#include "handle.h"
#include "ldm_database.h"
#include "machine_fixture.h"
#include "rurazoduv.h"
#include "service_control.h"
#include "volume_list.h"
#include "zq_monitor_vol.h"
#include "zq_monitor_vol_test_seam.h"

namespace {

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
// with three columns of 4096 sectors at the start of each data area.
LdmDatabaseLayout ThreeColumns(uint8_t componentType, uint64_t stripeSectors, uint64_t volumeSectors) {
  LdmDatabaseLayout database;
  for (int d = 0; d < 3; ++d) database.disks.push_back({101u + d, DiskGuid(d)});
  database.volumes.push_back({1, "Volume1", kVolumeGuid, volumeSectors, 0x07, "D", ""});
  database.components = {{11, 1, componentType, stripeSectors}};
  database.partitions = {{21, 11, 101, 0, 0, kColumnSectors},
                         {22, 11, 102, 0, 0, kColumnSectors},
                         {23, 11, 103, 0, 0, kColumnSectors}};
  return database;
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
    std::set<int64_t> marked;
    for (uint64_t b = 0; b < bits; ++b)
      if (bitmap[b / 8] & (1u << (b % 8))) marked.insert(static_cast<int64_t>(b));
    std::free(bitmap);
    EXPECT_EQ(marked, c.marked);
    monitor.Stop();
  }
}

// Layouts a damaged database may describe are refused when the monitor
// starts, before the driver is loaded: a stripe of 0 (a division by zero in
// the mapping), a stripe larger than a column (arithmetic that wraps), and a
// volume larger than its disk extents (bitmaps sized by the database alone).
TEST(ZqMonitorVolDynamic, RefusesUnusableLayoutsAtStart) {
  struct Case {
    const char* name;
    uint8_t componentType;
    uint64_t stripeSectors;
    uint64_t volumeSectors;
  };
  const Case cases[] = {
      {"striped, stripe 0", 1, 0, 3 * kColumnSectors},
      {"raid-5, stripe 0", 3, 0, 2 * kColumnSectors},
      {"striped, a stripe near 2^64 bytes", 1, (1ull << 55) - 1, 3 * kColumnSectors},
      {"raid-5, a stripe larger than a column", 3, 2 * kColumnSectors, 2 * kColumnSectors},
      {"striped, a volume 64 times its extents", 1, kStripeSectors, 64 * kColumnSectors},
      {"striped, a volume of 2^50 sectors", 1, kStripeSectors, 1ull << 50},
  };
  constexpr uint32_t kCluster = 4096;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clonetest::MachineFixture machine;
    machine.AddSystemDriver(kRuRazoDuvFile);
    AddVolume(machine, ThreeColumns(c.componentType, c.stripeSectors, c.volumeSectors));
    ZqMonitorVol monitor;
    const std::wstring name = platform::Widen(kVolumePath);
    ASSERT_EQ(monitor.AddVol(name.c_str(), 'E', kCluster), 1);
    EXPECT_FALSE(monitor.Start());
    EXPECT_FALSE(monitor.IsRunning());
    EXPECT_FALSE(platform::ServiceRunning(kRuRazoDuvName));
  }
}

}  // namespace
