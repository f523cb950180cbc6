// DISKPART and RESTORE_VOLUME_INFO run in-process through the command runner
// on disk images, with the diskpart stand-in; checked with sfdisk and the
// stand-in's journal of the scripts it ran.
#include "diskpart_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "command.h"
#include "command_format.h"
#include "conf_file.h"
#include "disk_images.h"
#include "drive_volumes.h"
#include "format_command.h"
#include "file_api.h"
#include "hive_builder.h"
#include "runner_fixture.h"
#include "volume_info_commands.h"
#include "volume_naming.h"

namespace {

using clonetest::PartitionPlan;
using clonetest::PartitionTable;

// One MiB in bytes, used to size the disk images (256 * kMiB gives a 256 MiB image).
constexpr uint64_t kMiB = 1ull << 20;
// Sectors in one MiB at 512-byte sectors (1048576 / 512 = 2048), so a MiB offset times this gives
// the sector numbers that sfdisk reports.
constexpr uint64_t kSectorsPerMiB = 2048;
// The header line that starts each script in the journal; Journal() splits the file on it.
constexpr const char* kJournalRecord = "### diskpart script\n";

// Turns a MiB start and size into sectors; for example Mib(21, 20) gives start 43008 and size
// 40960 with type "7".
PartitionPlan Mib(uint64_t startMib, uint64_t sizeMib, const std::string& type = "7") {
  return {startMib * kSectorsPerMiB, sizeMib * kSectorsPerMiB, type};
}

// Test fixture that adds disk images and a SYSTEM hive to the fixture's machine_ and runs command
// bodies in-process.
class DiskPartTest : public ::testing::Test, public agenttest::RunnerFixture {
 protected:
  // Image path for disk n inside the machine's folder, for example "disk1.img" for n = 1.
  std::string Disk(unsigned n) const { return machine_.dir().File("disk" + std::to_string(n) + ".img"); }
  // Writes a 256 MiB image with the given table and partitions, then registers it with the machine
  // as disk n.
  void AddDisk(unsigned n, PartitionTable table, const std::vector<PartitionPlan>& parts) {
    clonetest::MakePartitionedDisk(Disk(n), 256 * kMiB, table, parts);
    machine_.AddDisk(n, Disk(n));
  }
  // The clean reads the disk count from the registry, so it is written into a fresh SYSTEM hive;
  // Write() must follow for the machine to use the new hive.
  void SetDiskCount(uint32_t count) {
    const std::string hive = machine_.dir().File("SYSTEM");
    clonetest::WriteSystemHive(hive, 1, count);
    machine_.SetSystemHive(hive);
    machine_.Write();
  }
  // Runs one command body on parameter lines (without the end line).
  template <class Body>
  CommonData Run(Body body, const std::string& lines) {
    // One parameter block per run, so no state from one command leaks into the next.
    TaskThreadParam param;
    CommonData record;
    // The body publishes its result into this record through pCommonData, and the record is
    // returned only after the body has finished.
    param.pCommonData = &record;
    // Appends the end line that parseDiskPartParams stops at; snprintf truncates text that does
    // not fit the buffer, in which case the end line is lost.
    std::snprintf(param.param, sizeof param.param, "%sENDFLAG\n", lines.c_str());
    body(param);
    return record;
  }
  // Uses runDiskPart rather than diskPartThread because runDiskPart leaves the parameter block
  // with the caller, and here that block is a local.
  CommonData DiskPart(const std::string& lines) { return Run(runDiskPart, lines); }
  // The scripts diskpart ran, oldest first.
  std::vector<std::string> Journal() const {
    // Every script that diskpart ran is appended to this file in the machine's state folder, so
    // each test sees the scripts of its earlier runs as well.
    const std::string text = clonetest::ReadFileBytes(machine_.StateFolder() + "/diskpart-journal.txt");
    std::vector<std::string> scripts;
    // Each record runs from just after its header to the next header or the end of the file. For
    // example, "### diskpart script\nA### diskpart script\nB" gives {"A", "B"}, and any text
    // before the first header is skipped.
    for (size_t at = text.find(kJournalRecord); at != std::string::npos;) {
      const size_t from = at + std::strlen(kJournalRecord);
      at = text.find(kJournalRecord, from);
      scripts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    }
    return scripts;
  }
  bool HasLetter(char letter) {
    char target[512] = {};
    // QueryDosDeviceA returns nonzero only when "X:" is mapped to a device, so this tells whether
    // a drive letter is currently assigned.
    return QueryDosDeviceA((std::string(1, letter) + ":").c_str(), target, sizeof target) != 0;
  }
  // Gives the QUERY answer: task name, ok or fail, then either the progress or the error code
  // followed by the quoted details.
  std::string Query(CommonData& record) { return queryTaskAnswer(&record); }
};

// The scripts must match exactly, including the trailing spaces and line ends. The creation
// scripts end without a newline, while the other scripts end with one. A size of "-1" drops the
// size clause, and an align of "0" drops the align clause.
TEST(DiskPartScripts, BuildersWriteTheExactScripts) {
  struct Case {
    std::string built, expected;
  };
  const Case cases[] = {
      {formCreatePartitionCmd("disk 1", "primary", "-1", "E", "0"),
       "select disk 1\ncreate partition primary\nassign letter = E"},
      {formCreatePartitionCmd("disk 1", "primary", "500", "E", "1024"),
       "select disk 1\ncreate partition primary size = 500 align = 1024\nassign letter = E"},
      {formCreatePartitionCmd("disk 12", "Logical", "20", "F", "0"),
       "select disk 12\ncreate partition Logical size = 20\nassign letter = F"},
      {formCreateExtendPartitionCmd("disk 1", "0"), "select disk 1 \ncreate partition extended\n"},
      {formCreateExtendPartitionCmd("disk 1", "64"), "select disk 1 \ncreate partition extended align = 64\n"},
      {formActivePartitionCmd("disk 1", "2"), "select disk 1\nselect partition 2\nactive\n"},
      {formRemoveVolumeCmd("Volume 3"), "select Volume 3\nremove \n"},
      {formUniqueIdDiskCmd("disk 1", "1A2B3C4D"), "select disk 1\nuniqueid disk id=1A2B3C4D\n"},
      {formConvertDiskCmd("disk 1", "gpt"), "select disk 1 \nconvert gpt \n"},
      {formOnlineDiskCmd("7"), "select disk 7 \nONLINE DISK \natt disk clear readonly \nexit \n"},
      {formListPartitionCmd("disk 1"), "select disk 1 \nlist partition \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected);
}

// Volume 0 shows letters only in its Label and Size columns. A search that matched any column
// would return it for E, A or B. The leading "*" on Volume 1 must not shift its columns.
TEST(DiskPartScripts, VolumeIsFoundByItsLtrColumnOnly) {
  const std::string listing =
      "  Volume ###  Ltr  Label        Fs     Type        Size     Status     Info\n"
      "  ----------  ---  -----------  -----  ----------  -------  ---------  --------\n"
      "  Volume 0         A E B        NTFS   Partition     10 E   Healthy\n"
      "* Volume 1     F   DATA         FAT32  Partition     40 MB  Healthy\n"
      "  Volume 12    E   SYS          NTFS   Partition     80 MB  Healthy\n";
  struct Case {
    char letter;
    bool found;
    const char* volume;
  };
  const Case cases[] = {{'E', true, "Volume 12"}, {'F', true, "Volume 1"}, {'A', false, ""}, {'B', false, ""}};
  for (const auto& c : cases) {
    std::string volume;
    EXPECT_EQ(findVolumeInListing(listing, c.letter, &volume), c.found) << c.letter;
    if (c.found) {
      EXPECT_EQ(volume, c.volume);
    }
  }
  std::string volume;
  // A listing with no table rows finds nothing.
  EXPECT_FALSE(findVolumeInListing("There are no volumes.\n", 'E', &volume));
}

// The partition count decides the kind of a new partition: primary below
// three (or on GPT), extended plus logical at three, nothing at four, a
// logical one above four.
TEST_F(DiskPartTest, CreateFollowsThePartitionCount) {
  // Three 20 MiB partitions at 1, 21 and 41 MiB, leaving room after them for the new 30 MiB
  // partition.
  const std::vector<PartitionPlan> three = {Mib(1, 20), Mib(21, 20), Mib(41, 20)};
  const std::string gptType = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
  struct Case {
    const char* name;
    bool blank;
    PartitionTable table;
    std::vector<PartitionPlan> parts;
    const char* diskType;
    bool ok;
    std::vector<std::string> typesAfter;  // sfdisk's types, in table order
    size_t scripts;                       // the partition listing, the creation scripts, the volume listing
  };
  // mbr3 needs four scripts because an extended container (sfdisk type "5") and a logical
  // partition are both created. mbr4 stops after the listing. mbr5 already has its container at 61
  // MiB, so only the logical partition is added. gpt4 takes a fifth primary partition.
  const Case cases[] = {
      {"blank", true, PartitionTable::Mbr, {}, "", true, {"7"}, 3},
      {"mbr0", false, PartitionTable::Mbr, {}, "", true, {"7"}, 3},
      {"mbr2", false, PartitionTable::Mbr, {Mib(1, 20), Mib(21, 20)}, "", true, {"7", "7", "7"}, 3},
      {"mbr3", false, PartitionTable::Mbr, three, "", true, {"7", "7", "7", "5", "7"}, 4},
      {"mbr4", false, PartitionTable::Mbr, {Mib(1, 20), Mib(21, 20), Mib(41, 20), Mib(61, 20)}, "", false,
       {"7", "7", "7", "7"}, 1},
      {"mbr5", false, PartitionTable::Mbr, {Mib(1, 20), Mib(21, 20), Mib(41, 20), Mib(61, 100, "5"), Mib(62, 20)},
       "", true, {"7", "7", "7", "5", "7", "7"}, 3},
      {"gpt4", false, PartitionTable::Gpt, {Mib(1, 20, gptType), Mib(21, 20, gptType), Mib(41, 20, gptType),
                                            Mib(61, 20, gptType)},
       "GPT", true, {gptType, gptType, gptType, gptType, gptType}, 3},
  };
  // n is both the disk number and the letter offset: case 1 uses disk 1 with letter E, and case 7
  // uses disk 7 with letter K.
  unsigned n = 0;
  for (const auto& c : cases) {
    ++n;
    SCOPED_TRACE(c.name);
    if (c.blank) {
      machine_.AddBlankDisk(n, 256 * kMiB);
    } else {
      AddDisk(n, c.table, c.parts);
    }
    // The journal is shared by all cases, so each case counts only the scripts added after this
    // point.
    const size_t before = Journal().size();
    const char letter = static_cast<char>('D' + n);
    CommonData record = DiskPart("disk=" + std::to_string(n) + "\npartitiontype=primary\nsize=30\nletter=" +
                                 std::string(1, letter) + "\nalign=0\ndisktype=" + c.diskType + "\n");
    const std::vector<std::string> journal = Journal();
    EXPECT_EQ(journal.size() - before, c.scripts);
    // The first script of every case is the partition listing, because the partition count decides
    // which kind of partition is created.
    EXPECT_NE(journal[before].find("list partition"), std::string::npos);
    if (c.ok) {
      // A success ends with the fresh "list volume" that confirms the new letter.
      EXPECT_EQ(journal.back().find("list volume"), 0u) << journal.back();
    }
    std::vector<std::string> types;
    for (const auto& p : clonetest::ReadPartitions(Disk(n))) types.push_back(p.type);
    EXPECT_EQ(types, c.typesAfter);
    if (c.ok) {
      EXPECT_EQ(Query(record), "DISK_FDISKANDMKFS,ok,100");
      // The new partition is the last one in the table, and 30 MiB is 61440 sectors.
      EXPECT_EQ(clonetest::ReadPartitions(Disk(n)).back().sizeSectors, 30 * kSectorsPerMiB);
      EXPECT_TRUE(HasLetter(letter));
    } else {
      EXPECT_STREQ(record.errorCode, "ErrorCode=MIGRATE_ERROR_CREATE");
      EXPECT_EQ(record.taskProcess, -1);
      // A failed creation gives as its detail the quoted disk, letter and size in that order.
      EXPECT_STREQ(record.failDetail, ("\"disk " + std::to_string(n) + "\",\"" + letter + "\",\"30\"").c_str());
    }
  }
}

// Values of the wrong shape run nothing and publish the action's failure.
TEST_F(DiskPartTest, RefusedParametersRunNothing) {
  // A disk with no partition table, and a disk count that would let a clean reach it, so any
  // script that slipped through would show.
  machine_.AddBlankDisk(1, 64 * kMiB);
  SetDiskCount(2);
  struct Case {
    const char* lines;
    const char* errorCode;
  };
  // The refused values: a three-digit disk number, a size with a unit, a lowercase letter, a
  // missing size, an align with a unit, a letter with extra text, an unknown disk type, a
  // signature one digit short, a GUID signature with a short last group, a disk with a prefix, and
  // a two-letter remove.
  const Case cases[] = {
      {"disk=100\npartitiontype=primary\nsize=10\nletter=E\n", "CREATE"},
      {"disk=1\npartitiontype=primary\nsize=10M\nletter=E\n", "CREATE"},
      {"disk=1\npartitiontype=primary\nsize=10\nletter=e\n", "CREATE"},
      {"disk=1\npartitiontype=primary\nletter=E\n", "CREATE"},
      {"disk=1\npartitiontype=logical\nsize=10\nletter=E\nalign=1k\n", "CREATE"},
      {"disk=1\npartitiontype=primary\nsize=10\nletter=E;x\n", "CREATE"},  // arrives as UNUSED
      {"disk=1\npartitiontype=convert\ndisktype=gpt2\n", "CONVERT"},
      {"disk=UNUSED\npartitiontype=convert\ndisktype=gpt\n", "CONVERT"},
      {"disk=1\npartitiontype=active\nletter=E\n", "ACTIVE"},
      {"disk=1\npartitiontype=signature\ndisksignature=1A2B3C4\n", "SIGNATURE"},
      {"disk=1\npartitiontype=signature\ndisksignature={1A2B3C4D-0000-0000-0000-00000000000}\n", "SIGNATURE"},
      {"disk=x1\npartitiontype=clean\n", "CLEAN"},
      {"partitiontype=remove\nletter=EF\n", "REMOVE"},
      // An action word in another case, or none, names no action.
      {"disk=1\npartitiontype=Clean\n", "DISKPART"},
      {"disk=1\npartitiontype=wipe\n", "DISKPART"},
      {"disk=1\n", "DISKPART"},
  };
  for (const auto& c : cases) {
    CommonData record = DiskPart(c.lines);
    EXPECT_EQ(record.taskProcess, -1) << c.lines;
    EXPECT_STREQ(record.taskInfo, "fail") << c.lines;
    EXPECT_EQ(std::string(record.errorCode), std::string("ErrorCode=MIGRATE_ERROR_") + c.errorCode) << c.lines;
  }
  // No refused case reached diskpart, and disk 1 still has no table.
  EXPECT_TRUE(Journal().empty());
  EXPECT_NE(clonetest::RunCommand({"sfdisk", "-d", Disk(1)}).exitCode, 0);  // still without a table
  // QUERY shows the refusal and the word that was refused.
  CommonData record = DiskPart("disk=1\npartitiontype=Clean\n");
  // An unknown action word gets an empty task name and quotes the word it refused.
  EXPECT_EQ(Query(record), ",fail,ErrorCode=MIGRATE_ERROR_DISKPART,\"Clean\"");
  // The letter alignment refuses a list that is not "B" and letters.
  record = DiskPart("partitiontype=modifyvolnames\nletter=XY\n");
  // The refused letter list is reported under the DISKPART task name.
  EXPECT_STREQ(record.taskName, "DISKPART");
  EXPECT_STREQ(record.taskInfo, "fail");
}

// Disk 0 is never touched; every other enumerated disk loses its table.
TEST_F(DiskPartTest, CleanWipesEveryDiskButTheFirst) {
  AddDisk(0, PartitionTable::Mbr, {Mib(1, 50)});
  AddDisk(1, PartitionTable::Mbr, {Mib(1, 50), Mib(51, 50)});
  AddDisk(2, PartitionTable::Gpt, {Mib(1, 50, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7")});
  // The hash is taken before any clean, so disk 0 can be compared byte for byte afterwards.
  const std::string diskZero = clonetest::RunChecked({"sha256sum", Disk(0)});

  // Without the count in the registry nothing is cleaned.
  const std::string hive = machine_.dir().File("SYSTEM");
  // The hive has the current control set and the Disk key but no Enum count, so the clean cannot
  // read a count and fails, quoting the disk it was given.
  clonetest::HiveBuilder(hive, true).SetDword("Select", "Current", 1).AddKey("ControlSet001\\Services\\Disk").Commit();
  machine_.SetSystemHive(hive);
  machine_.Write();
  CommonData record = DiskPart("partitiontype=clean\ndisk=1\n");
  EXPECT_EQ(Query(record), "DISK_FDISKANDMKFS,fail,ErrorCode=MIGRATE_ERROR_CLEAN,\"disk 1\"");
  // A count of one: only the system disk, nothing to clean.
  SetDiskCount(1);
  record = DiskPart("partitiontype=clean\n");
  EXPECT_EQ(Query(record), "DISK_FDISKANDMKFS,ok,100");
  EXPECT_EQ(clonetest::ReadPartitions(Disk(1)).size(), 2u);
  // A count of one leaves nothing to clean: no script runs and disk 1 keeps both of its
  // partitions.
  EXPECT_TRUE(Journal().empty());

  SetDiskCount(3);
  record = DiskPart("partitiontype=clean\n");
  EXPECT_EQ(Query(record), "DISK_FDISKANDMKFS,ok,100");
  EXPECT_EQ(clonetest::RunChecked({"sha256sum", Disk(0)}), diskZero);
  for (unsigned n : {1u, 2u}) {
    const auto dump = clonetest::RunCommand({"sfdisk", "-d", Disk(n)});
    EXPECT_NE(dump.exitCode, 0) << dump.output;
  }
  const std::vector<std::string> journal = Journal();
  // Only the online scripts appear in the journal, one each for disks 1 and 2; the layout is wiped
  // without a diskpart script.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].find("select disk 1 \nONLINE DISK"), 0u) << journal[0];
  EXPECT_EQ(journal[1].find("select disk 2 \nONLINE DISK"), 0u) << journal[1];

  // A disk that the machine does not have ends the clean.
  SetDiskCount(4);
  record = DiskPart("partitiontype=clean\n");
  EXPECT_STREQ(record.errorCode, "ErrorCode=MIGRATE_ERROR_CLEAN");
}

// Convert, create, active, signature and remove in a row on one disk; after
// a clean the same letters are free again.
TEST_F(DiskPartTest, ConvertActiveSignatureAndRemove) {
  machine_.AddBlankDisk(1, 128 * kMiB);
  SetDiskCount(2);
  CommonData record = DiskPart("disk=1\npartitiontype=convert\ndisktype=mbr\n");
  EXPECT_EQ(Query(record), "DISK_FDISKANDMKFS,ok,100");
  // An align of 1024 places the first partition at 1 MiB, which the check of sector 2048 below
  // confirms.
  record = DiskPart("disk=1\npartitiontype=primary\nsize=20\nletter=E\nalign=1024\n");
  EXPECT_EQ(Query(record), "DISK_FDISKANDMKFS,ok,100");
  // A size of "-1" makes partition F take the rest of the disk.
  record = DiskPart("disk=1\npartitiontype=primary\nsize=-1\nletter=F\nalign=0\n");
  EXPECT_EQ(Query(record), "DISK_FDISKANDMKFS,ok,100");
  // For the active action the letter field carries the partition number, so "2" makes F's
  // partition bootable.
  record = DiskPart("disk=1\npartitiontype=active\nletter=2\n");
  EXPECT_EQ(Query(record), "Configure_MODIFY,ok,100");
  record = DiskPart("disk=1\npartitiontype=signature\ndisksignature=1A2B3C4D\n");
  EXPECT_EQ(Query(record), "DISK_FDISKANDMKFS,ok,100");
  const auto parts = clonetest::ReadPartitions(Disk(1));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].startSector, kSectorsPerMiB);
  EXPECT_EQ(parts[0].sizeSectors, 20 * kSectorsPerMiB);
  EXPECT_FALSE(parts[0].bootable);
  EXPECT_TRUE(parts[1].bootable);
  // sfdisk prints the MBR disk identifier as label-id, in lowercase hex with a 0x prefix.
  EXPECT_NE(clonetest::RunChecked({"sfdisk", "-d", Disk(1)}).find("label-id: 0x1a2b3c4d"), std::string::npos);

  // Converting a disk that holds partitions is refused; the output is the detail.
  record = DiskPart("disk=1\npartitiontype=convert\ndisktype=gpt\n");
  EXPECT_STREQ(record.errorCode, "ErrorCode=MIGRATE_ERROR_CONVERT");
  // The CONVERT failure detail carries diskpart's own output, which names the tool.
  EXPECT_NE(std::string(record.failDetail).find("DiskPart"), std::string::npos) << record.failDetail;
  // Active on a partition the disk does not have fails.
  record = DiskPart("disk=1\npartitiontype=active\nletter=9\n");
  EXPECT_EQ(Query(record), "Configure_MODIFY,fail,ErrorCode=MIGRATE_ERROR_ACTIVE,\"disk 1\",\"9\"");

  // Remove needs only the letter: it finds the volume through "list volume", and E's removal
  // leaves F in place.
  record = DiskPart("partitiontype=remove\nletter=E\n");
  EXPECT_EQ(record.taskProcess, 0);
  EXPECT_FALSE(HasLetter('E'));
  EXPECT_TRUE(HasLetter('F'));
  record = DiskPart("partitiontype=remove\nletter=Q\n");
  // A letter that no volume shows fails under an empty task name.
  EXPECT_EQ(Query(record), ",fail,ErrorCode=MIGRATE_ERROR_REMOVE,\"Q\"");

  record = DiskPart("partitiontype=clean\n");
  EXPECT_EQ(Query(record), "DISK_FDISKANDMKFS,ok,100");
  EXPECT_FALSE(HasLetter('F'));
  for (const char* letter : {"F", "E"}) {
    // Omitting the align line still creates the partition, and letters freed by the clean can be
    // assigned again in either order.
    record = DiskPart(std::string("disk=1\npartitiontype=primary\nsize=20\nletter=") + letter + "\n");
    EXPECT_EQ(Query(record), "DISK_FDISKANDMKFS,ok,100") << letter;
    EXPECT_TRUE(HasLetter(letter[0]));
  }
}

// Disk 0 is the environment's system disk: no command changes it or a
// volume on it, however the disk is written, and a creation whose letter
// another volume (on disk 0) holds fails instead of handing FORMAT that
// volume. The disk-0 image's hash judges.
TEST_F(DiskPartTest, NothingReachesTheSystemDisk) {
  // Disk 0 carries volumes E and G, so every case below aims at a letter or at a disk number that
  // belongs to the system disk.
  const auto system = clonetest::AddLetteredDisk(machine_, 0, 'E', 'G');
  machine_.AddBlankDisk(1, 128 * kMiB);
  SetDiskCount(2);
  const std::string systemHash = clonetest::RunChecked({"sha256sum", system.image});
  const std::string confPath = agentDir() + "conf.ini";
  // The conf file starts with no VOLUME_INFO line, so any line appended by the get or restore
  // commands would show at the end.
  clonetest::WriteFileBytes(confPath, "ipv6=False\n");
  // These adapters give the FORMAT and volume-info bodies Run's call shape, and each one opens the
  // conf file afresh.
  auto format = [](TaskThreadParam& p) { runFormat(&p); };
  auto getInfo = [&](TaskThreadParam& p) {
    ConfFile conf(confPath);
    runGetVolumeInfo(p, conf);
  };
  auto restoreInfo = [&](TaskThreadParam& p) {
    ConfFile conf(confPath);
    runRestoreVolumeInfo(p, conf);
  };
  enum Kind { kDiskPart, kFormat, kGet, kRestore };
  struct Case {
    Kind kind;
    const char* lines;
    const char* answer;  // the QUERY answer
  };
  // E is already held by a volume on disk 0, so creating E on disk 1 must fail rather than leave
  // FORMAT to reach the system volume. "disk=00" is refused just like "disk=0".
  const Case cases[] = {
      {kDiskPart, "disk=1\npartitiontype=primary\nsize=20\nletter=E\n",
       "DISK_FDISKANDMKFS,fail,ErrorCode=MIGRATE_ERROR_CREATE,\"disk 1\",\"E\",\"20\""},
      {kFormat, "letter=E\nfs=NTFS\nparam=/Q\n", "DISK_FDISKANDMKFS,fail,ErrorCode=MIGRATE_ERROR_FORMAT,\"E\",\"NTFS\",\"\""},
      {kFormat, "letter=G\nfs=FAT32\n", "DISK_FDISKANDMKFS,fail,ErrorCode=MIGRATE_ERROR_FORMAT,\"G\",\"FAT32\",\"\""},
      {kDiskPart, "disk=0\npartitiontype=active\nletter=2\n",
       "Configure_MODIFY,fail,ErrorCode=MIGRATE_ERROR_ACTIVE,\"disk 0\",\"2\""},
      {kDiskPart, "disk=00\npartitiontype=signature\ndisksignature=1A2B3C4D\n",
       "DISK_FDISKANDMKFS,fail,ErrorCode=MIGRATE_ERROR_SIGNATURE,\"disk 00\",\"1A2B3C4D\""},
      {kDiskPart, "disk=00\npartitiontype=primary\nsize=-1\nletter=K\n",
       "DISK_FDISKANDMKFS,fail,ErrorCode=MIGRATE_ERROR_CREATE,\"disk 00\",\"K\",\"-1\""},
      {kDiskPart, "disk=0\npartitiontype=convert\ndisktype=gpt\n",
       "DISK_FDISKANDMKFS,fail,ErrorCode=MIGRATE_ERROR_CONVERT,\"disk 0\""},
      {kDiskPart, "partitiontype=remove\nletter=G\n", ",fail,ErrorCode=MIGRATE_ERROR_REMOVE,\"G\""},
      {kGet, "volinfors=E\n", "GET_VOLUME_INFO,fail,ErrorCode=MIGRATE_ERROR_GET_VOLUME_INFOR"},
      {kRestore, "volinfors=E,00,1,1048576,8388608,16383,2048,63,NTFS\n",
       "RESTORE_VOLUME_INFO,fail,ErrorCode=MIGRATE_ERROR_RESTORE_VOLUME_INFOR"},
  };
  for (const auto& c : cases) {
    CommonData record = c.kind == kDiskPart ? DiskPart(c.lines)
                        : c.kind == kFormat ? Run(format, c.lines)
                        : c.kind == kGet    ? Run(getInfo, c.lines)
                                            : Run(restoreInfo, c.lines);
    EXPECT_EQ(Query(record), c.answer) << c.lines;
  }
  // Disk 0's image is unchanged and both of its letters are still assigned.
  EXPECT_EQ(clonetest::RunChecked({"sha256sum", system.image}), systemHash);
  EXPECT_TRUE(HasLetter('E'));
  EXPECT_TRUE(HasLetter('G'));
  EXPECT_EQ(clonetest::ReadFileBytes(confPath).find("VOLUME_INFO"), std::string::npos);
}

// A parameter line longer than its buffer fails the command: nothing runs
// without it (before, an over-long align line was dropped silently).
TEST_F(DiskPartTest, AnOverLongLineFailsTheCommand) {
  machine_.AddBlankDisk(1, 64 * kMiB);
  // The align value of 600 characters is longer than the parameter buffer, which sets lineTooLong.
  const std::string longLine = "align=" + std::string(600, '1') + "\n";
  struct Case {
    std::string lines;
    const char* answer;
  } cases[] = {
      {"disk=1\npartitiontype=primary\nsize=10\nletter=E\n" + longLine,
       "DISK_FDISKANDMKFS,fail,ErrorCode=MIGRATE_ERROR_CREATE,\"disk 1\",\"E\",\"10\""},
      {"partitiontype=modifyvolnames\nletter=BC\n" + longLine, "DISKPART,fail,ErrorCode=MIGRATE_ERROR_CLEAN,\"\""},
      // The walk stops at the first line: no action is known.
      {longLine + "partitiontype=primary\n", ",fail,ErrorCode=MIGRATE_ERROR_DISKPART,\"\""},
  };
  for (const auto& c : cases) {
    CommonData record = DiskPart(c.lines);
    EXPECT_EQ(Query(record), c.answer) << c.lines.substr(0, 40);
  }
  EXPECT_TRUE(Journal().empty());
}

// The conf file already holds a VOLUME_INFO_E line, and restoring appends new lines instead of
// replacing it.
TEST_F(DiskPartTest, RestoreVolumeInfoAppendsAndBringsDisksOnline) {
  machine_.AddBlankDisk(1, 64 * kMiB);
  const std::string confPath = agentDir() + "conf.ini";
  clonetest::WriteFileBytes(confPath, "ipv6=False\nVOLUME_INFO_E=1 0 1 1 1 1 1 1");
  auto restore = [&](const std::string& value) {
    ConfFile conf(confPath);
    return Run([&](const TaskThreadParam& p) { runRestoreVolumeInfo(p, conf); }, "volinfors=" + value + "\n");
  };
  // Two records, E and F, both on disk 1.
  CommonData record = restore("E,1,2,1048576,2147483648,4194303,2048,63,NTFS;F,1,1,32256,100,99,63,255,FAT32");
  EXPECT_EQ(Query(record), "RESTORE_VOLUME_INFO,ok,100");
  // Each line gives the second field, the start, start plus size (1048576 + 2147483648 =
  // 2148532224), the third field, the next three fields and a file system code (NTFS 1, FAT32 2).
  // Lines are joined with "\n", and no newline follows the last one.
  const std::string kept = "ipv6=False\nVOLUME_INFO_E=1 0 1 1 1 1 1 1\n"
                           "VOLUME_INFO_E=1 1048576 2148532224 2 4194303 2048 63 1\n"
                           "VOLUME_INFO_F=1 32256 32356 1 99 63 255 2";
  EXPECT_EQ(clonetest::ReadFileBytes(confPath), kept);
  const std::vector<std::string> journal = Journal();
  ASSERT_EQ(journal.size(), 2u);
  // Each restored record brings its disk online with its own script, so two records give two
  // scripts even though both name disk 1.
  for (const auto& script : journal) EXPECT_EQ(script.find("select disk 1 \nONLINE DISK"), 0u) << script;

  // Fifty-one records in all, a list that is refused as a whole.
  std::string many = "E,1";
  for (int i = 0; i < 50; ++i) many += ";E,1";
  for (const std::string& bad : {std::string("UNUSED"), many, std::string("E,1,2,0,1,1,1,65536,NTFS"),
                                 std::string("E,1,2,18446744073709551615,1,1,1,1,NTFS")}) {
    record = restore(bad);
    EXPECT_EQ(Query(record), "RESTORE_VOLUME_INFO,fail,ErrorCode=MIGRATE_ERROR_RESTORE_VOLUME_INFOR") << bad;
  }
  // A refused list appends nothing and runs no online script.
  EXPECT_EQ(clonetest::ReadFileBytes(confPath), kept);
  EXPECT_EQ(Journal().size(), 2u);

  // The record list may be longer than an ordinary parameter line (up to
  // 2047 characters); beyond that the command fails and appends nothing.
  std::string eleven;
  for (char letter = 'E'; letter < 'E' + 11; ++letter)
    eleven += std::string(eleven.empty() ? "" : ";") + letter + ",1,2,1048576,2147483648,4194303,2048,63,NTFS";
  ASSERT_GT(eleven.size(), 499u);
  record = restore(eleven);
  EXPECT_EQ(Query(record), "RESTORE_VOLUME_INFO,ok,100");
  const std::string withEleven = clonetest::ReadFileBytes(confPath);
  // The three VOLUME_INFO lines already present plus eleven new ones.
  EXPECT_EQ(countSubString(withEleven.c_str(), "VOLUME_INFO_"), 3u + 11u);
  std::string tooLong = eleven;
  while (tooLong.size() < 2048) tooLong += ";" + eleven;
  record = restore(tooLong);
  EXPECT_EQ(Query(record), "RESTORE_VOLUME_INFO,fail,ErrorCode=MIGRATE_ERROR_RESTORE_VOLUME_INFOR");
  EXPECT_EQ(clonetest::ReadFileBytes(confPath), withEleven);
}

}  // namespace
