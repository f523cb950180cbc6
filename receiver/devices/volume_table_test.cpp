/*
 * Tests how the volume table reads conf.ini: which VOLUME_INFO_ lines parse, how matching lines
 * become volumes bound to the disk's partitions, the status left when a named disk cannot be
 * opened, and hiding and restoring a disk on both partition tables. Each case writes conf.ini
 * through a fresh fixture, then reads the table through the receive job's read-only views.
 */
#include <gtest/gtest.h>

#include "clone_dst.h"
#include "command.h"
#include "target_fixture.h"

namespace {

using clonetest::RunCommand;
using receivertest::kMiB;
using receivertest::TargetDisk;
using receivertest::TargetPartition;

// Begins and lengths are in sectors. The first partition ends at (2048 + 16*2048) * 512 = 17825792
// bytes, the partitionEnd that the good line carries.
const std::vector<TargetPartition> kTwoPartitions = {{2048, 16 * 2048, "7"}, {18 * 2048, 8 * 2048, "c"}};

// Gives each case its own machine, 32 MiB disk number 1 and conf.ini. Read overwrites conf.ini and
// rebuilds the job's table from it.
struct Table {
  clonetest::MachineFixture machine;
  TargetDisk disk{machine, 1, 32 * kMiB, kTwoPartitions};
  std::string conf = machine.dir().File("conf.ini");
  CNTFSCloneDst job{conf};

  bool Read(const std::string& text) {
    clonetest::WriteFileBytes(conf, text);
    return job.GetVolumeInfoFromConf();
  }
};

TEST(VolumeTableTest, ParsesOnlyWellFormedLines) {
  struct Case {
    const char* line;
    bool ok;
  };
  // The first line is well formed. Each other line breaks one rule: the key's case, letter or '=',
  // the field count, the sign, trailing characters, or a field wider than its type. Trailing
  // spaces are accepted.
  const Case cases[] = {
      {"VOLUME_INFO_E=1 1048576 17825792 1 32767 2048 63 1", true},
      {"VOLUME_INFO_E=1 1048576 17825792 1 32767 2048 63 1  ", true},
      {"VOLUME_INFO_e=1 1048576 17825792 1 32767 2048 63 1", false},
      {"VOLUME_INFO_EF=1 1048576 17825792 1 32767 2048 63 1", false},
      {"VOLUME_INFO_=1 1048576 17825792 1 32767 2048 63 1", false},
      {"VOLUME_INFO_E 1 1048576 17825792 1 32767 2048 63 1", false},
      {"VOLUME_INFO_E=1 1048576 17825792 1 32767 2048 63", false},
      {"VOLUME_INFO_E=1 1048576 17825792 1 32767 2048 63 1 9", false},
      {"VOLUME_INFO_E=1 -1048576 17825792 1 32767 2048 63 1", false},
      {"VOLUME_INFO_E=1 1048576x 17825792 1 32767 2048 63 1", false},
      {"VOLUME_INFO_E=1 1048576 17825792 1 32767 4294967296 63 1", false},  // hidden sectors are 32-bit
      {"VOLUME_INFO_E=1 1048576 17825792 1 32767 2048 65536 1", false},     // sectors per track are 16-bit
      {"VOLUME_INFO_E=1 1048576 99999999999999999999 1 32767 2048 63 1", false},
  };
  // ParseConfVolInfo is static, so the conf path is never read here.
  CNTFSCloneDst job("unused");
  for (const auto& c : cases) {
    VolumeInfor info;
    EXPECT_EQ(job.ParseConfVolInfo(c.line, info), c.ok) << c.line;
  }
  VolumeInfor info;
  ASSERT_TRUE(job.ParseConfVolInfo(cases[0].line, info));
  EXPECT_EQ(info.letter, 'E');
  EXPECT_EQ(info.partitionEnd, 17825792u);
  EXPECT_EQ(info.hiddenSectors, 2048u);
  EXPECT_EQ(info.fileSystem, 1);
  // A null line is refused, not dereferenced.
  EXPECT_FALSE(job.ParseConfVolInfo(nullptr, info));
}

TEST(VolumeTableTest, BuildsTheTableFromMatchingLines) {
  Table t;
  const std::string e1 = t.disk.Line('E', 1, 32767, 1);
  const std::string f2 = t.disk.Line('F', 2, 16384, 2);
  const std::string e2 = t.disk.Line('E', 2, 16384, 2);
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::vector<char> letters;
  };
  // 1049088 is one 512-byte sector past the first partition's begin, so no partition starts there.
  // The wrong-number case swaps partition 1 for 2 while keeping partition 1's begin.
  const Case cases[] = {
      {"no lines", "ipv6=False\nserverPort=8899\n", true, {}},
      {"two volumes, CRLF", "ipv6=False\r\n" + e1 + "\r\n" + f2 + "\r\n", true, {'E', 'F'}},
      {"bad file system", e1 + " \n" + t.disk.Line('G', 2, 16384, 3) + "\n", false, {}},
      {"malformed line", "VOLUME_INFO_H=1 2 3\n", false, {}},
      {"begin not on the disk", "VOLUME_INFO_E=1 1049088 17825792 1 32767 2048 63 1\n", false, {}},
      {"wrong partition number", t.disk.Line('E', 1, 32767, 1).replace(t.disk.Line('E', 1, 32767, 1).find(" 1 32767"), 8, " 2 32767") + "\n", false, {}},
      {"missing disk", "VOLUME_INFO_E=7 1048576 17825792 1 32767 2048 63 1\n", false, {}},
  };
  for (const auto& c : cases) {
    // A fresh table for each case, so no earlier case's volumes or disks carry over.
    Table table;
    EXPECT_EQ(table.Read(c.text), c.ok) << c.name;
    if (!c.ok) continue;
    std::vector<char> letters;
    for (const auto& [letter, volume] : table.job.Table().AllVolumes()) letters.push_back(letter);
    EXPECT_EQ(letters, c.letters) << c.name;
  }
  // Two lines for one letter: the later one wins; both disks stay.
  ASSERT_TRUE(t.Read(e1 + "\n" + e2 + "\n"));
  // A later line for the same letter replaces the earlier one, partition and file system alike.
  // Both lines name disk 1, so the table holds one disk.
  ASSERT_EQ(t.job.Table().AllVolumes().size(), 1u);
  EXPECT_EQ(t.job.Table().AllVolumes().at('E')->pPartition->partitionNumber, 2u);
  EXPECT_EQ(t.job.Table().AllVolumes().at('E')->m_fileSystemType, CloneVolume::kFsFat32);
  EXPECT_EQ(t.job.Table().AllDisks().size(), 1u);
}

TEST(VolumeTableTest, OpenFailureSets2013) {
  Table t;
  // Disk 9 does not exist on this machine, so opening it fails and the table records 2013.
  EXPECT_FALSE(t.Read("VOLUME_INFO_E=9 1048576 17825792 1 32767 2048 63 1\n"));
  EXPECT_EQ(t.job.Table().TableStatus(), 2013u);
}

// Hidden disks show no table to sfdisk; the receiver still finds its lines'
// partitions there (a rerun), and restoring the signature gives the table
// back byte for byte.
TEST(VolumeTableTest, HideAndRestoreOnMbrAndGpt) {
  const std::string gptType = "EBD0A0A2-B9E5-4433-87C0-68B99B26599B";
  // The same partitions, once with MBR type codes and once with a GPT type GUID.
  for (auto table : {clonetest::PartitionTable::Mbr, clonetest::PartitionTable::Gpt}) {
    clonetest::MachineFixture machine;
    TargetDisk disk(machine, 1, 32 * kMiB,
                    {{2048, 16 * 2048, table == clonetest::PartitionTable::Gpt ? gptType : "7"},
                     {18 * 2048, 8 * 2048, table == clonetest::PartitionTable::Gpt ? gptType : "c"}},
                    table);
    const std::string before = RunCommand({"sfdisk", "-d", disk.path()}).output;
    const std::string conf = machine.dir().File("conf.ini");
    clonetest::WriteFileBytes(conf, disk.Line('E', 1, 32767, 1) + "\n" + disk.Line('F', 2, 16384, 2) + "\n");
    {
      // The job is destroyed before the check, so the hiding outlasts the job that made it.
      CNTFSCloneDst job(conf);
      ASSERT_TRUE(job.GetVolumeInfoFromConf());
      EXPECT_EQ(job.HideVolumeStatus(), 0);
    }
    // sfdisk cannot read a partition table from the hidden disk.
    EXPECT_NE(RunCommand({"sfdisk", "-d", disk.path()}).exitCode, 0);
    // A new job still finds both lines' partitions on the hidden disk.
    CNTFSCloneDst rerun(conf);
    ASSERT_TRUE(rerun.GetVolumeInfoFromConf());
    ASSERT_TRUE(rerun.Table().AllDisks().at(1)->SetMBRSignature(0x55AA));
    const auto after = RunCommand({"sfdisk", "-d", disk.path()});
    EXPECT_EQ(after.exitCode, 0);
    // After the signature is written back, the table's dump is the same as before hiding.
    EXPECT_EQ(after.output, before);
  }
}

}  // namespace
