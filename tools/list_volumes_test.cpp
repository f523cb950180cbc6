// list-volumes as a program: a header, then one line per volume; a machine
// description that cannot be read is named and fails the run.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "disk_images.h"
#include "dynamic_disks.h"
#include "machine_fixture.h"
#include "temp_dir.h"

namespace {

// The header line that list-volumes prints, without its newline; the third test also requires that
// it never appear in the output of a failed run.
constexpr const char* kHeader = "guid path\tharddisk-volume path\tdisk\tpartition\tfile system\tbytes\tletters";

// Splits a line at each tab; a line that ends in a tab yields no empty last field, so a count of 7
// needs all seven columns filled.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
  return fields;
}

// One basic MBR partition of 20480 sectors starting at sector 2048 on a 32 MiB disk 0. The single
// row must show disk 0, partition 1 and 20480 × 512 = 10485760 bytes.
TEST(ListVolumesTest, AHeaderThenOneLinePerVolume) {
  clonetest::MachineFixture machine;
  const std::string disk = machine.dir().File("disk0.img");
  clonetest::MakePartitionedDisk(disk, 32 << 20, clonetest::PartitionTable::Mbr, {{2048, 20480, "7"}});
  machine.AddDisk(0, disk);
  const auto result = clonetest::RunCommand({LIST_VOLUMES_FILE});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  std::stringstream lines(result.output);
  std::string header, volume, rest;
  std::getline(lines, header);
  std::getline(lines, volume);
  EXPECT_EQ(header, kHeader);
  const auto fields = Fields(volume);
  ASSERT_EQ(fields.size(), 7u) << volume;
  // rfind from position 0 can only match at the start, so this asserts that the GUID path begins
  // with \\?\Volume{.
  EXPECT_EQ(fields[0].rfind("\\\\?\\Volume{", 0), 0u) << volume;
  EXPECT_EQ(fields[2], "0");
  EXPECT_EQ(fields[3], "1");
  EXPECT_EQ(fields[5], std::to_string(20480 * 512));
  // A third line would be a second volume; the machine must show exactly one.
  EXPECT_FALSE(std::getline(lines, rest)) << result.output;
}

// Dynamic volumes answer no device number: each shows the disks it lies on
// and partition "-"; the dynamic disks' LDM partitions are no volumes.
TEST(ListVolumesTest, DynamicVolumesShowTheirDisks) {
  clonetest::MachineFixture machine;
  const std::string disk = machine.dir().File("disk0.img");
  clonetest::MakePartitionedDisk(disk, 32 << 20, clonetest::PartitionTable::Mbr, {{2048, 20480, "7"}});
  machine.AddDisk(0, disk);
  using clonetest::DynamicKind;
  const auto set = clonetest::MakeDynamicDisks(machine, 1, {{DynamicKind::Spanned, 'S'}});
  std::map<std::string, std::string> files;
  clonetest::PutNtfsOnVolume(machine, set.volumes.at(DynamicKind::Spanned), "spanned", &files);
  const auto result = clonetest::RunCommand({LIST_VOLUMES_FILE});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  std::map<std::string, std::vector<std::string>> rows;  // by GUID path
  std::stringstream lines(result.output);
  std::string line;
  // The first line is the header and is dropped. Each later row is keyed by its first field, the
  // GUID path, so a repeated GUID path would collapse into one row.
  std::getline(lines, line);
  while (std::getline(lines, line)) rows[Fields(line).at(0)] = Fields(line);
  ASSERT_EQ(rows.size(), 6u) << result.output;  // the basic partition and the five dynamic volumes
  // The disks each dynamic kind is expected to list, comma-separated in ascending order, as the
  // tool prints them from a set.
  const std::map<DynamicKind, std::string> disks = {{DynamicKind::Simple, "1"},
                                                    {DynamicKind::Spanned, "1,2"},
                                                    {DynamicKind::Striped, "1,2,3"},
                                                    {DynamicKind::Mirrored, "2,3"},
                                                    {DynamicKind::Raid5, "1,2,3"}};
  for (const auto& [kind, v] : set.volumes) {
    ASSERT_EQ(rows.count(v.guidPath), 1u) << v.guidPath << "\n" << result.output;
    const auto& fields = rows[v.guidPath];
    ASSERT_EQ(fields.size(), 7u);
    EXPECT_EQ(fields[2], disks.at(kind)) << v.guidPath;
    EXPECT_EQ(fields[3], "-");
    EXPECT_EQ(fields[5], std::to_string(v.sizeBytes));
  }
  // Only the spanned volume was given a file system and a drive letter; the other dynamic volumes
  // are checked for place and size alone.
  const auto& spanned = rows[set.volumes.at(DynamicKind::Spanned).guidPath];
  EXPECT_EQ(spanned[4], "NTFS");
  EXPECT_EQ(spanned[6], "S:\\");
}

// Each case points CLONE_MACHINE at a description that is missing or is truncated JSON. It
// requires exit status 1, a message naming the file and no header, so the description must be
// judged before anything is printed.
TEST(ListVolumesTest, ADescriptionThatCannotBeReadIsNamed) {
  clonetest::TempDir dir;
  clonetest::WriteFileBytes(dir.File("broken.json"), "{ \"disks\": ");
  struct Case {
    std::string description;
    std::string message;
  } cases[] = {
      {dir.File("none.json"), "list-volumes: machine description " + dir.File("none.json") + ": cannot be opened"},
      {dir.File("broken.json"), "list-volumes: machine description " + dir.File("broken.json") + ": not valid JSON"},
  };
  for (const auto& c : cases) {
    const auto result = clonetest::RunCommand({"env", "CLONE_MACHINE=" + c.description, LIST_VOLUMES_FILE});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find(kHeader), std::string::npos) << result.output;
  }
  // --help is run here without a machine fixture and must still exit 0.
  const auto help = clonetest::RunCommand({LIST_VOLUMES_FILE, "--help"});
  EXPECT_EQ(help.exitCode, 0) << help.output;
}

}  // namespace
