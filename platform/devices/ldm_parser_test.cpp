// The dynamic-disk database reader over databases written by the test-only
// writer (testing/ldm_database): the layouts of dynamic volumes, and the
// damage the reader reports with its texts.
#include "ldm_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "disk_images.h"
#include "dynamic_disk_enumerator.h"
#include "ldm_database.h"
#include "machine_fixture.h"

namespace {

using clonetest::LdmComponentRecord;
using clonetest::LdmDatabaseLayout;
using clonetest::LdmPartitionRecord;
using clonetest::kLdmLogicalDiskStart;
using clonetest::kLdmSectorSize;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kDiskBytes = 16 * kMiB;
// The same text that GuidText expects from LdmGuidText, so volumes read back with this GUID.
constexpr const char* kVolumeGuid = "a0b1c2d3-e4f5-a6b7-c8d9-eafbacbdcedf";
constexpr uint64_t kStripeSectors = 128;  // 64 KiB
constexpr uint64_t kColumnSectors = 4096;

// n is appended to a fixed prefix; for n below 10 the last group has 12 digits.
std::string DiskGuid(int n) { return "5e1c7d2a-0b3f-4c8e-9a6d-00000000000" + std::to_string(n); }

// One volume (id 1) over disks 101.. with the given components and
// partitions.
LdmDatabaseLayout Database(int disks, std::vector<LdmComponentRecord> components,
                         std::vector<LdmPartitionRecord> partitions, uint64_t volumeSectors) {
  LdmDatabaseLayout database;
  for (int d = 0; d < disks; ++d) database.disks.push_back({101u + d, DiskGuid(d)});
  // The last two texts become the volume's hint texts: "D" with an empty second text gives
  // driveHint 'D'.
  database.volumes.push_back({1, "Volume1", kVolumeGuid, volumeSectors, 0x07, "D", ""});
  database.components = std::move(components);
  database.partitions = std::move(partitions);
  return database;
}

// Writes the database on `disks` images numbered 0.. of the machine; every
// disk but the first gets a broken TOCBLOCK, which the reader never reads
// (only the first dynamic drive's database is read).
void WriteDisks(clonetest::MachineFixture& machine, int disks, const LdmDatabaseLayout& database) {
  for (int d = 0; d < disks; ++d) {
    const std::string image = machine.dir().File("dyn" + std::to_string(d) + ".img");
    const auto places = clonetest::WriteLdmDisk(image, kDiskBytes, DiskGuid(d), database);
    // Breaking TOCBLOCK on the other disks makes any read of their database throw, so a passing
    // case shows that only disk 0's database was read.
    if (d > 0) clonetest::PatchFileBytes(image, places.tocBlock, "XOCBLOCK");
    machine.AddDisk(static_cast<unsigned>(d), image);
  }
}

struct Piece {
  int32_t disk;
  // Expected after Finalize, when the logical-disk start has been added.
  uint64_t start;  // absolute sector
  uint64_t volumeOffset;
  uint64_t size;
};

struct LayoutCase {
  const char* name;
  int disks;
  std::vector<LdmComponentRecord> components;
  std::vector<LdmPartitionRecord> partitions;
  uint64_t volumeSectors;
  int32_t type;
  uint64_t stripe;
  std::vector<Piece> pieces;  // in component, then partition id order
};

// Three columns of 4096 sectors at the start of each disk's data area.
std::vector<LdmPartitionRecord> Columns(uint64_t component) {
  return {{21, component, 101, 0, 0, kColumnSectors},
          {22, component, 102, 0, 0, kColumnSectors},
          {23, component, 103, 0, 0, kColumnSectors}};
}

std::vector<Piece> ColumnPieces() {
  const uint64_t s = kLdmLogicalDiskStart;
  return {{0, s, 0, kColumnSectors}, {1, s, 0, kColumnSectors}, {2, s, 0, kColumnSectors}};
}

std::vector<LayoutCase> Layouts() {
  const uint64_t s = kLdmLogicalDiskStart;
  return {
      {"simple", 1, {{11, 1, 2, 0}}, {{21, 11, 101, 100, 0, 4096}}, 4096, kLdmVolumeSimple, 0,
       {{0, s + 100, 0, 4096}}},
      {"simple: two partitions on one disk", 1, {{11, 1, 2, 0}},
       {{21, 11, 101, 0, 0, 2048}, {22, 11, 101, 8192, 2048, 2048}}, 4096, kLdmVolumeSimple, 0,
       {{0, s, 0, 2048}, {0, s + 8192, 2048, 2048}}},
      {"spanned over two disks", 2, {{11, 1, 2, 0}},
       {{21, 11, 101, 0, 0, 2048}, {22, 11, 102, 512, 2048, 4096}}, 6144, kLdmVolumeSpanned, 0,
       {{0, s, 0, 2048}, {1, s + 512, 2048, 4096}}},
      {"striped over three columns", 3, {{11, 1, 1, kStripeSectors}}, Columns(11), 3 * kColumnSectors,
       kLdmVolumeStriped, kStripeSectors, ColumnPieces()},
      {"mirrored", 2, {{11, 1, 2, 0}, {12, 1, 2, 0}},
       {{21, 11, 101, 0, 0, 4096}, {22, 12, 102, 0, 0, 4096}}, 4096, kLdmVolumeMirrored, 0,
       {{0, s, 0, 4096}, {1, s, 0, 4096}}},
      {"raid-5 over three columns", 3, {{11, 1, 3, kStripeSectors}}, Columns(11), 2 * kColumnSectors,
       kLdmVolumeRaid5, kStripeSectors, ColumnPieces()},
  };
}

TEST(LdmParser, LayoutsOfDynamicVolumes) {
  for (const auto& c : Layouts()) {
    SCOPED_TRACE(c.name);
    clonetest::MachineFixture machine;
    WriteDisks(machine, c.disks, Database(c.disks, c.components, c.partitions, c.volumeSectors));
    DynamicDiskEnumerator enumerator;
    ASSERT_TRUE(enumerator.ParseAllDisks());
    ASSERT_EQ(enumerator.GetVolumes().size(), 1u);
    const LdmVolume& v = enumerator.GetVolumes().begin()->second;
    EXPECT_EQ(v.guid, kVolumeGuid);
    EXPECT_EQ(v.name, "Volume1");
    EXPECT_EQ(v.driveHint, 'D');
    EXPECT_EQ(v.size, c.volumeSectors);
    EXPECT_EQ(v.partitionType, 0x07);
    EXPECT_EQ(v.volumeType, c.type);
    EXPECT_EQ(v.stripeSize, c.stripe);
    EXPECT_EQ(v.sectorSize, static_cast<int32_t>(kLdmSectorSize));
    std::vector<Piece> pieces;
    for (const auto& [cid, component] : v.components)
      for (const auto& [pid, p] : component.partitions) pieces.push_back({p.diskNumber, p.start, p.volumeOffset, p.size});
    ASSERT_EQ(pieces.size(), c.pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].disk, c.pieces[i].disk) << i;
      EXPECT_EQ(pieces[i].start, c.pieces[i].start) << i;
      EXPECT_EQ(pieces[i].volumeOffset, c.pieces[i].volumeOffset) << i;
      EXPECT_EQ(pieces[i].size, c.pieces[i].size) << i;
    }
    // Every disk of the group got its drive and logical-disk start.
    ASSERT_EQ(enumerator.GetDisks().size(), static_cast<size_t>(c.disks));
    int d = 0;
    for (const auto& [id, disk] : enumerator.GetDisks()) {
      // Disk d gets GUID DiskGuid(d), which belongs to record id 101 + d, so disks in id order map
      // to drives 0, 1, 2.
      EXPECT_EQ(disk.drivePath, "\\\\.\\PhysicalDrive" + std::to_string(d++));
      EXPECT_EQ(disk.logicalDiskStart, kLdmLogicalDiskStart);
    }
  }
}

// A striped or RAID-5 component's columns: by the column indexes its
// records carry (whatever order their ids run in), by id when no record
// carries one, and none with the cause when the indexes do not name each
// column once.
TEST(LdmParser, ColumnOrderOfAComponent) {
  // Records written with this value are expected back with no column index, as checked below.
  constexpr int64_t kNone = clonetest::kNoColumnIndex;
  struct Case {
    const char* name;
    uint8_t componentType;
    int64_t indexes[3];              // of the records with ids 21, 22, 23
    std::vector<uint64_t> columns;  // the ids in column order; empty when refused
    const char* cause;
  };
  const Case cases[] = {
      {"striped, indexes in id order", 1, {0, 1, 2}, {21, 22, 23}, ""},
      {"striped, indexes against the ids", 1, {2, 1, 0}, {23, 22, 21}, ""},
      {"raid-5, indexes shuffled", 3, {1, 2, 0}, {23, 21, 22}, ""},
      {"raid-5, no record carries an index", 3, {kNone, kNone, kNone}, {21, 22, 23}, ""},
      {"an index missing on one record", 1, {0, kNone, 2}, {}, "partition 22 of component 11 has no column index while others have one"},
      {"an index repeated", 3, {0, 2, 2}, {}, "partitions 22 and 23 of component 11 have the same column index 2"},
      {"an index out of range", 1, {0, 1, 3}, {}, "partition 23 of component 11 has column index 3 of 3 columns"},
      {"an index of 2^40", 1, {1ll << 40, 1, 0}, {}, "partition 21 of component 11 has column index 1099511627776 of 3 columns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LdmPartitionRecord> partitions = Columns(11);
    for (int i = 0; i < 3; ++i) partitions[i].columnIndex = c.indexes[i];
    clonetest::MachineFixture machine;
    WriteDisks(machine, 3, Database(3, {{11, 1, c.componentType, kStripeSectors}}, partitions, 2 * kColumnSectors));
    DynamicDiskEnumerator enumerator;
    ASSERT_TRUE(enumerator.ParseAllDisks());
    ASSERT_EQ(enumerator.GetVolumes().size(), 1u);
    const LdmComponent& component = enumerator.GetVolumes().begin()->second.components.at(11);
    for (int i = 0; i < 3; ++i) {
      const LdmPartition& p = component.partitions.at(21u + i);
      if (c.indexes[i] == kNone) {
        EXPECT_FALSE(p.columnIndex.has_value()) << i;
      } else {
        EXPECT_EQ(p.columnIndex, std::optional<uint64_t>(c.indexes[i])) << i;
      }
    }
    std::vector<const LdmPartition*> columns;
    std::string why;
    // LdmColumnOrder is expected to succeed exactly when the case lists a column order.
    EXPECT_EQ(LdmColumnOrder(component, &columns, &why), !c.columns.empty());
    std::vector<uint64_t> ids;
    for (const LdmPartition* p : columns) ids.push_back(p->id);
    EXPECT_EQ(ids, c.columns);
    EXPECT_EQ(why, c.cause);
  }
}

TEST(LdmParser, DamagedDatabasesThrowTheirTexts) {
  const LdmDatabaseLayout database = Database(1, {{11, 1, 2, 0}}, {{21, 11, 101, 0, 0, 4096}}, 4096);
  struct Case {
    const char* name;
    // Selects which structure's recorded position the patch offset is added to.
    int piece;  // 0 PRIVHEAD, 1 TOCBLOCK, 2 VMDB
    uint64_t at;
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"PRIVHEAD magic", 0, 0, "XRIVHEAD", "Invalid PrivHead magic constant"},
      {"TOCBLOCK magic", 1, 0, "XOCBLOCK", "Invalid TocBlock magic constant"},
      {"VMDB magic", 2, 0, "XMDB", "Invalid Vmdb magic constant"},
      {"VBLK size zero", 2, 8, std::string(4, '\0'), "Size of Vblk is zero"},
      {"VBLK size not dividing the sector", 2, 8, std::string("\0\0\x01\x80", 4), "Size of Vblk is not multiple of sector size"},
      {"configuration start beyond the disk", 0, 0x12B, std::string(8, '\x7f'), "LDM database lies outside the disk"},
      {"VBLK area beyond the disk", 2, 4, "\x7f\xff\xff\xff", "LDM database lies outside the disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clonetest::MachineFixture machine;
    const std::string image = machine.dir().File("dyn.img");
    const auto places = clonetest::WriteLdmDisk(image, kDiskBytes, DiskGuid(0), database);
    const uint64_t base[] = {places.privHead, places.tocBlock, places.vmdb};
    clonetest::PatchFileBytes(image, base[c.piece] + c.at, c.bytes);
    machine.AddDisk(0, image);
    LdmParser parser;
    try {
      parser.Parse("\\\\.\\PhysicalDrive0");
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    // The enumerator logs the drive's failure and goes on without it.
    DynamicDiskEnumerator enumerator;
    EXPECT_TRUE(enumerator.ParseAllDisks());
    EXPECT_TRUE(enumerator.GetVolumes().empty());
  }
}

TEST(LdmParser, DamagedRecordsAreReportedAndSkipped) {
  LdmDatabaseLayout database = Database(1, {{11, 1, 2, 0}}, {{21, 11, 101, 0, 0, 4096}}, 4096);
  database.volumes.push_back({2, "Volume2", "00000000-0000-0000-0000-000000000002", 100, 0x07, "", "F"});
  // The second volume is record index 2: the one disk record, then Volume1, then Volume2.
  const uint32_t second = static_cast<uint32_t>(database.disks.size()) + 1;  // records: disks, then volumes
  struct Case {
    const char* name;
    uint32_t at;  // within the second volume's VBLK
    std::string bytes;
    const char* printed;
  };
  const Case cases[] = {
      {"bad magic", 0, "XBLK", "Invalid Vblk magic constant, skip\n"},
      {"unknown type", 0x13, "z", "Unknown Vblk type: z\n"},
      {"a number longer than 8 bytes", 0x18, "\x09", "Invalid Vblk record, skip\n"},
      {"a text past the record", 0x1A, "\xff", "Invalid Vblk record, skip\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clonetest::MachineFixture machine;
    const std::string image = machine.dir().File("dyn.img");
    const auto places = clonetest::WriteLdmDisk(image, kDiskBytes, DiskGuid(0), database);
    // firstVblk plus whole VBLK sizes addresses the second volume's slot directly.
    clonetest::PatchFileBytes(image, places.firstVblk + second * database.vblkSize + c.at, c.bytes);
    machine.AddDisk(0, image);
    DynamicDiskEnumerator enumerator;
    testing::internal::CaptureStdout();
    const bool parsed = enumerator.ParseAllDisks();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_TRUE(parsed);
    ASSERT_EQ(enumerator.GetVolumes().size(), 1u);
    // Volume1 is unharmed and keeps its single simple component.
    EXPECT_EQ(enumerator.GetVolumes().begin()->second.volumeType, kLdmVolumeSimple);
  }
  // Without its damage the second volume reads, with the hint from its second text.
  clonetest::MachineFixture machine;
  const std::string image = machine.dir().File("dyn.img");
  clonetest::WriteLdmDisk(image, kDiskBytes, DiskGuid(0), database);
  machine.AddDisk(0, image);
  DynamicDiskEnumerator enumerator;
  ASSERT_TRUE(enumerator.ParseAllDisks());
  ASSERT_EQ(enumerator.GetVolumes().size(), 2u);
  EXPECT_EQ(enumerator.GetVolumes().at(2).driveHint, 'F');
  // Volume2 has no component records, so Finalize leaves its type 0.
  EXPECT_EQ(enumerator.GetVolumes().at(2).volumeType, 0);  // no components
}

TEST(LdmParser, AGroupDiskThatWasNotParsedFailsTheLinking) {
  // The database names two disks; only the first is on the machine.
  clonetest::MachineFixture machine;
  // Disk record 102 exists but no drive carries its GUID, so its drivePath stays empty.
  WriteDisks(machine, 1, Database(2, {{11, 1, 2, 0}}, {{21, 11, 101, 0, 0, 2048}, {22, 11, 102, 0, 2048, 2048}}, 4096));
  LdmParser parser;
  ASSERT_TRUE(parser.Parse("\\\\.\\PhysicalDrive0"));
  // Finalize throws std::out_of_range when substr(17) runs on the empty path of disk 102.
  EXPECT_THROW(parser.Finalize(), std::out_of_range);
  // The enumerator keeps no dynamic volume then (basic volumes stay monitored).
  DynamicDiskEnumerator enumerator;
  EXPECT_TRUE(enumerator.ParseAllDisks());
  EXPECT_TRUE(enumerator.GetVolumes().empty());
}

TEST(LdmParser, GptDynamicDiskWithoutMetadataPartitionIsNotParsed) {
  clonetest::MachineFixture machine;
  const std::string disk = machine.dir().File("gpt.img");
  // Only the LDM data type is present: GetPartitionStyle reports a GPT dynamic disk, and
  // ReadPrivHead then finds no metadata partition and returns false.
  clonetest::MakePartitionedDisk(disk, 4 * kMiB, clonetest::PartitionTable::Gpt,
                                 {{2048, 4096, "AF9B60A0-1431-4F62-BC68-3311714A69AD"}});
  machine.AddDisk(0, disk);
  LdmParser parser;
  EXPECT_FALSE(parser.Parse("\\\\.\\PhysicalDrive0"));
  DynamicDiskEnumerator enumerator;
  EXPECT_TRUE(enumerator.ParseAllDisks());  // logged; other drives still count
  EXPECT_TRUE(enumerator.GetVolumes().empty());
}

TEST(LdmParser, BasicDisksGiveNoDynamicVolumes) {
  clonetest::MachineFixture machine;
  const std::string disk = machine.dir().File("basic.img");
  // Type 7 is not the LDM MBR type, so the disk is basic and Parse returns true without reading
  // further.
  clonetest::MakePartitionedDisk(disk, 4 * kMiB, clonetest::PartitionTable::Mbr, {{2048, 2048, "7"}});
  machine.AddDisk(0, disk);
  DynamicDiskEnumerator enumerator;
  EXPECT_TRUE(enumerator.ParseAllDisks());
  EXPECT_TRUE(enumerator.GetVolumes().empty());
  LdmParser parser;
  EXPECT_TRUE(parser.Parse("\\\\.\\PhysicalDrive0"));
}

TEST(LdmParser, DamagedHeadersThrowTheirTexts) {
  clonetest::MachineFixture machine;
  const std::string disk = machine.dir().File("dynamic.img");
  // Type 42 marks the disk as MBR dynamic, but nothing written at the fixed PRIVHEAD offset
  // carries its magic.
  clonetest::MakePartitionedDisk(disk, 4 * kMiB, clonetest::PartitionTable::Mbr, {{2048, 4096, "42"}});
  machine.AddDisk(0, disk);
  LdmParser parser;
  try {
    parser.Parse("\\\\.\\PhysicalDrive0");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid PrivHead magic constant");
  }
  // No disk 7 was added, so opening that drive fails and the constructor throws.
  EXPECT_THROW(PhysicalDisk("\\\\.\\PhysicalDrive7"), ErrnoException);
}

TEST(LdmParser, GuidText) {
  const uint8_t bytes[16] = {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5, 0xa6, 0xb7,
                             0xc8, 0xd9, 0xea, 0xfb, 0xac, 0xbd, 0xce, 0xdf};
  // The first three groups print in byte order because they are read big-endian.
  EXPECT_EQ(LdmGuidText(bytes), "a0b1c2d3-e4f5-a6b7-c8d9-eafbacbdcedf");
}

}  // namespace
