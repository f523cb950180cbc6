// The dynamic-disk writer's output read by ldmtool, an outside reader of the
// LDM on-disk format: the disk group, and every volume's kind, size, stripe
// size, drive hint and pieces (disk, place and length) as the writer was
// told them, the columns of striped and RAID-5 volumes in column order
// whatever order their records' ids run in.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "dynamic_disks.h"
#include "ldmtool.h"
#include "machine_fixture.h"

namespace {

using clonetest::DynamicKind;
using clonetest::Ldmtool;

constexpr uint64_t kSector = 512;

// The five volumes, written with their records' ids run as `ids`, read back
// by ldmtool.
void LdmtoolReadsTheSet(clonetest::ColumnIds ids) {
  clonetest::MachineFixture machine;
  constexpr unsigned kFirstDisk = 2;
  const std::map<DynamicKind, char> letters = {{DynamicKind::Striped, 'E'}, {DynamicKind::Raid5, 'R'}};
  const auto set = clonetest::MakeDynamicDisks(machine, kFirstDisk, letters, ids);

  std::vector<std::string> scan = {"scan"};
  scan.insert(scan.end(), set.images.begin(), set.images.end());
  const auto groups = Ldmtool({}, scan);
  ASSERT_TRUE(groups.is_array() && groups.size() == 1) << groups.dump();
  const std::string group = groups[0];
  const auto dg = Ldmtool(set.images, {"show", "diskgroup", group});
  ASSERT_EQ(dg["disks"].size(), set.images.size()) << dg.dump();
  ASSERT_EQ(dg["volumes"].size(), set.volumes.size()) << dg.dump();

  // The machine's disk number of each of ldmtool's disks, by the image it found it in.
  std::map<std::string, unsigned> diskNumber;
  std::map<std::string, uint64_t> dataStart;
  for (const std::string name : dg["disks"]) {
    const auto disk = Ldmtool(set.images, {"show", "disk", group, name});
    ASSERT_TRUE(disk["present"].get<bool>()) << disk.dump();
    const auto image = std::find(set.images.begin(), set.images.end(), disk["device"].get<std::string>());
    ASSERT_NE(image, set.images.end()) << disk.dump();
    diskNumber[name] = kFirstDisk + static_cast<unsigned>(image - set.images.begin());
    dataStart[name] = disk["data-start"];
  }

  const std::map<DynamicKind, std::string> types = {{DynamicKind::Simple, "simple"},
                                                    {DynamicKind::Spanned, "spanned"},
                                                    {DynamicKind::Striped, "striped"},
                                                    {DynamicKind::Mirrored, "mirrored"},
                                                    {DynamicKind::Raid5, "RAID5"}};
  std::map<std::string, nlohmann::json> byGuid;
  for (const std::string name : dg["volumes"]) {
    const auto volume = Ldmtool(set.images, {"show", "volume", group, name});
    byGuid[volume["guid"]] = volume;
  }
  for (const auto& c : clonetest::DynamicKinds()) {
    SCOPED_TRACE(c.name);
    const auto& told = set.volumes.at(c.kind);
    ASSERT_TRUE(byGuid.count(told.guid)) << told.guid;
    const auto& volume = byGuid[told.guid];
    EXPECT_EQ(volume["type"], types.at(c.kind));
    EXPECT_EQ(volume["size"].get<uint64_t>(), told.sizeBytes / kSector);
    EXPECT_EQ(volume["chunk-size"].get<uint64_t>(), told.stripeBytes / kSector);
    const auto letter = letters.find(c.kind);
    EXPECT_EQ(volume["hint"], letter == letters.end() ? "" : std::string(1, letter->second) + ":");
    // The pieces in the writer's order: the volume's order, the plexes, the columns.
    ASSERT_EQ(volume["partitions"].size(), told.pieces.size()) << volume.dump();
    for (size_t i = 0; i < told.pieces.size(); ++i) {
      const auto partition = Ldmtool(set.images, {"show", "partition", group, volume["partitions"][i]});
      const std::string disk = partition["disk"];
      EXPECT_EQ(diskNumber[disk], told.pieces[i].disk) << partition.dump();
      EXPECT_EQ((dataStart[disk] + partition["start"].get<uint64_t>()) * kSector, told.pieces[i].offset)
          << partition.dump();
      EXPECT_EQ(partition["size"].get<uint64_t>() * kSector, told.pieces[i].length) << partition.dump();
    }
  }
}

// The writer's view and ldmtool's agree whatever order the ids of a
// striped or RAID-5 volume's records run in.
TEST(DynamicDisks, LdmtoolReadsEveryVolumeAsWritten) {
  struct Case {
    const char* name;
    clonetest::ColumnIds ids;
  };
  const Case cases[] = {{"ids in column order", clonetest::ColumnIds::InOrder},
                        {"ids reversed", clonetest::ColumnIds::Reversed},
                        {"ids shuffled", clonetest::ColumnIds::Shuffled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LdmtoolReadsTheSet(c.ids);
  }
}

}  // namespace
