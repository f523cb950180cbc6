// The diskpart stand-in run as a program on disk images, checked with
// sfdisk and the layer's view of letters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "command.h"
#include "disk_images.h"
#include "diskpart_journal.h"
#include "diskpart_script.h"
#include "file_api.h"
#include "machine_fixture.h"
#include "temp_dir.h"
#include "volume_naming.h"

namespace {

using clonetest::PartitionPlan;
using clonetest::PartitionTable;

constexpr uint64_t kMiB = 1ull << 20;
// Sector counts here are MiB times 2048, the number of 512-byte sectors in a MiB, so Mib(11, 10)
// starts at sector 22528.
constexpr uint64_t kSectorsPerMiB = 2048;
// The GPT type strings are compared verbatim with what ReadPartitions reports; MBR cases instead
// expect the type byte as hex text, such as "7" and "5".
constexpr const char* kGptBasic = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr const char* kGptEfi = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr const char* kGptMsr = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";

// Each test owns a MachineFixture whose directory holds the disk images (diskN.img) and is passed
// to the diskpart binary.
class DiskpartTest : public ::testing::Test {
 protected:
  std::string Disk(unsigned n) const { return machine_.dir().File("disk" + std::to_string(n) + ".img"); }
  void AddRawDisk(unsigned n, uint64_t bytes) { machine_.AddBlankDisk(n, bytes); }
  // Every image is 256 MiB whatever its table; the case loops call this with n = 1 for each case,
  // so each case's checks see the partitions built from its own list.
  void AddDisk(unsigned n, PartitionTable table, const std::vector<PartitionPlan>& parts) {
    clonetest::MakePartitionedDisk(Disk(n), 256 * kMiB, table, parts);
    machine_.AddDisk(n, Disk(n));
  }
  // Runs the built binary on the script text against the fixture's directory; the tests read both
  // its exit code and everything it printed.
  clonetest::CommandResult Run(const std::string& script) {
    return clonetest::RunDiskpartScript(DISKPART_BINARY, machine_.dir().path(), script);
  }
  // Reads the table straight from the image rather than through diskpart's list output, so the
  // checks do not depend on the tool's own listing.
  std::vector<clonetest::PartitionPlace> PartitionsOf(unsigned n) { return clonetest::ReadPartitions(Disk(n)); }
  // Asks the layer what "X:" maps to and returns the first name QueryDosDeviceA gives; a failed
  // query gives an empty string, which the tests treat as a free letter.
  std::string LetterTarget(char letter) {
    char targets[512] = {};
    const std::string name = std::string(1, letter) + ":";
    return QueryDosDeviceA(name.c_str(), targets, sizeof targets) ? targets : "";
  }

  clonetest::MachineFixture machine_;
};

// Mib(40, 10) gives {81920, 20480, type}; an empty type is passed on as is.
PartitionPlan Mib(uint64_t startMib, uint64_t sizeMib, const std::string& type = "") {
  return {startMib * kSectorsPerMiB, sizeMib * kSectorsPerMiB, type};
}

// Where a new partition lands: the first free region that fits, aligned.
TEST_F(DiskpartTest, CreatePlacesPartitionsInTheFirstRegionThatFits) {
  struct Case {
    const char* name;
    PartitionTable table;
    std::vector<PartitionPlan> existing;
    std::string create;
    uint64_t startSector;
    uint64_t sizeSectors;  // 0: up to the region's end, checked by the count only
    std::string type;
  };
  // With 1-11 and 40-50 MiB taken, the 29 MiB gap at 11 fits 20 MiB; with 1-11 and 20-30 the 9 MiB
  // gap does not, so the search moves on to 30 MiB and align=4096 (KB, 4 MiB) rounds that up to 32
  // MiB.
  const std::vector<Case> cases = {
      {"mbr empty label", PartitionTable::Mbr, {}, "create partition primary size=100", 2048, 100 * 2048, "7"},
      {"mbr two, gap first", PartitionTable::Mbr, {Mib(1, 10), Mib(40, 10)}, "create partition primary size=20",
       11 * 2048, 20 * 2048, "7"},
      {"mbr two, gap too small", PartitionTable::Mbr, {Mib(1, 10), Mib(20, 10)},
       "create partition primary size = 20 align = 4096", 32 * 2048, 20 * 2048, "7"},
      {"mbr extended", PartitionTable::Mbr, {Mib(1, 10)}, "create partition extended size=50", 11 * 2048,
       50 * 2048, "5"},
      {"gpt efi", PartitionTable::Gpt, {Mib(1, 10), Mib(11, 10)}, "create partition efi size=100", 21 * 2048,
       100 * 2048, kGptEfi},
      {"gpt msr", PartitionTable::Gpt, {}, "create partition msr size=16", 2048, 16 * 2048, kGptMsr},
      {"gpt primary rest", PartitionTable::Gpt, {Mib(1, 100)}, "create partition primary", 101 * 2048, 0, kGptBasic},
  };
  // ASSERTs inside the loop stop the whole test at the first broken case, and the case name is in
  // the message.
  for (const auto& c : cases) {
    AddDisk(1, c.table, c.existing);
    const auto result = Run("select disk 1\n" + c.create + "\n");
    ASSERT_EQ(result.exitCode, 0) << c.name << "\n" << result.output;
    EXPECT_NE(result.output.find("DiskPart succeeded in creating the specified partition."), std::string::npos);
    const auto parts = PartitionsOf(1);
    // Exactly one entry must be added; the new one is then found by its expected start, not by its
    // index.
    ASSERT_EQ(parts.size(), c.existing.size() + 1) << c.name;
    bool found = false;
    for (const auto& p : parts) {
      if (p.startSector != c.startSector) continue;
      found = true;
      if (c.sizeSectors) {
        EXPECT_EQ(p.sizeSectors, c.sizeSectors) << c.name;
      }
      EXPECT_EQ(p.type, c.type) << c.name;
    }
    // On a miss, the image's sfdisk dump is printed to show where the partition went.
    EXPECT_TRUE(found) << c.name << "\n" << clonetest::RunCommand({"sfdisk", "-d", Disk(1)}).output;
  }
}

// Three 10 MiB primaries end at 31 MiB, so the extended partition, given no size, starts there;
// the first logical ends at 52 MiB and the second starts one MiB later, at 53.
TEST_F(DiskpartTest, LogicalPartitionsGoInsideTheExtendedOne) {
  AddDisk(1, PartitionTable::Mbr, {Mib(1, 10), Mib(11, 10), Mib(21, 10)});
  const auto result = Run("select disk 1\ncreate partition extended\ncreate partition logical size=20\n"
                          "create partition logical size=30\nlist partition\n");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const auto parts = PartitionsOf(1);
  // The entries are expected in table order: three primaries, then the extended one, then its two
  // logicals.
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(parts[3].type, "5");
  EXPECT_EQ(parts[3].startSector, 31 * kSectorsPerMiB);
  EXPECT_EQ(parts[4].startSector, 32 * kSectorsPerMiB);  // the first boot record keeps the extended one's first MiB
  EXPECT_EQ(parts[4].sizeSectors, 20 * kSectorsPerMiB);
  EXPECT_EQ(parts[5].startSector, 53 * kSectorsPerMiB);
  // The listing shows the extended container as number 0, and the asterisk marks the last logical
  // created, number 5, as the selection.
  EXPECT_NE(result.output.find("  Partition 0    Extended"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("* Partition 5    Logical"), std::string::npos) << result.output;
}

// Each script ends with "list disk", whose "Disk ###" header would appear only if the run went
// past the refused command; the sfdisk dumps taken before and after show whether the image was
// written.
TEST_F(DiskpartTest, RefusalsEndTheScriptAndChangeNothing) {
  struct Case {
    const char* name;
    PartitionTable table;
    std::vector<PartitionPlan> existing;
    std::string script;
    std::string message;
  };
  // Four 10 MiB primaries fill every MBR slot, and 1000 MiB exceeds the 256 MiB image.
  const std::vector<Case> cases = {
      {"fifth primary", PartitionTable::Mbr, {Mib(1, 10), Mib(11, 10), Mib(21, 10), Mib(31, 10)},
       "create partition primary size=10", "no free primary partition slot"},
      {"logical without extended", PartitionTable::Mbr, {}, "create partition logical", "no extended partition"},
      {"efi on mbr", PartitionTable::Mbr, {}, "create partition efi size=10", "partition style"},
      {"extended on gpt", PartitionTable::Gpt, {}, "create partition extended", "partition style"},
      {"too big", PartitionTable::Mbr, {}, "create partition primary size=1000", "not enough usable space"},
      {"convert with partitions", PartitionTable::Mbr, {Mib(1, 10)}, "convert gpt", "not convertible"},
      {"convert dynamic", PartitionTable::Mbr, {}, "convert dynamic", "dynamic disks are not written here"},
      {"active on gpt", PartitionTable::Gpt, {Mib(1, 10)}, "select partition 1\nactive", "fixed MBR disks"},
  };
  for (const auto& c : cases) {
    AddDisk(1, c.table, c.existing);
    const std::string before = clonetest::RunCommand({"sfdisk", "-d", Disk(1)}).output;
    const auto result = Run("select disk 1\n" + c.script + "\nlist disk\n");
    EXPECT_NE(result.exitCode, 0) << c.name;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << c.name << "\n" << result.output;
    EXPECT_EQ(result.output.find("Disk ###"), std::string::npos) << c.name << ": the script went on";
    EXPECT_EQ(clonetest::RunCommand({"sfdisk", "-d", Disk(1)}).output, before) << c.name;
  }
  // Selecting a disk number that has no image also ends the script with a non-zero exit.
  const auto noDisk = Run("select disk 7\nlist disk\n");
  EXPECT_NE(noDisk.exitCode, 0);
  EXPECT_NE(noDisk.output.find("The disk you specified is not valid."), std::string::npos);
}

TEST_F(DiskpartTest, ConvertActiveAndIdentifierOnEmptyAndPartitionedDisks) {
  AddRawDisk(1, 64 * kMiB);
  // The raw 64 MiB image has no table; convert gpt gives it one, and the identifier set by
  // uniqueid is read back as sfdisk's label-id.
  auto result = Run("select disk 1\nconvert gpt\nuniqueid disk id={6F1D5C3A-0B2E-4C7D-9A8B-1C2D3E4F5A6B}\n");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("DiskPart successfully converted the selected disk to GPT format."), std::string::npos);
  EXPECT_NE(clonetest::RunCommand({"sfdisk", "-d", Disk(1)}).output.find("label-id: 6F1D5C3A-0B2E-4C7D-9A8B-1C2D3E4F5A6B"),
            std::string::npos);

  AddDisk(2, PartitionTable::Mbr, {Mib(1, 10), Mib(11, 10)});
  // Without id=, uniqueid disk prints the current identifier, so the output shows the eight-digit
  // MBR value that was just set.
  result = Run("select disk 2\nselect partition 2\nactive\nuniqueid disk id=1A2B3C4D\nuniqueid disk\n");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("DiskPart marked the current partition as active."), std::string::npos);
  EXPECT_NE(result.output.find("Disk ID: 1A2B3C4D"), std::string::npos) << result.output;
  const auto parts = PartitionsOf(2);
  // active sets the boot flag only on the selected partition 2.
  EXPECT_FALSE(parts[0].bootable);
  EXPECT_TRUE(parts[1].bootable);
}

// A letter belongs to its volume: taken letters are refused, a clean frees
// them, a new identifier keeps them, a hidden disk keeps them.
TEST_F(DiskpartTest, LettersFollowTheirVolumes) {
  AddRawDisk(1, 64 * kMiB);
  AddRawDisk(2, 64 * kMiB);
  auto result = Run("select disk 1\ncreate partition primary size=20\nassign letter=E\n"
                    "select disk 2\ncreate partition primary\nassign letter = E\n");
  // Disk 2's assign of E fails while disk 1's volume holds the letter, and that failure ends the
  // run; E must still map somewhere afterwards.
  EXPECT_NE(result.exitCode, 0);
  EXPECT_NE(result.output.find("The specified drive letter is not free to be assigned."), std::string::npos);
  const std::string e = LetterTarget('E');
  ASSERT_FALSE(e.empty());

  // A new disk identifier changes the device E maps to, yet E stays with volume 0, which the
  // lower-case select volume e still finds.
  result = Run("select disk 1\nuniqueid disk id=0BADF00D\nselect volume e\nlist volume\n");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(LetterTarget('E'), e);  // the volume's GUID and device changed; the letter followed
  EXPECT_NE(result.output.find("* Volume 0     E"), std::string::npos) << result.output;

  // clean frees disk 1's E in the same run so that disk 2's partition can take it; the second
  // assign on disk 1's new volume leaves F unmapped.
  result = Run("select disk 1\nclean\nselect disk 2\nselect partition 1\nassign letter=E\n"
               "select disk 1\ncreate partition primary\nassign letter=F\nassign letter=G\nlist volume\n");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("Volume 0     G"), std::string::npos) << result.output;  // F was moved to G
  EXPECT_NE(result.output.find("  Volume 1     E"), std::string::npos) << result.output;
  EXPECT_TRUE(LetterTarget('F').empty());

  // Hiding disk 2 (boot signature cleared) keeps its letter for its return.
  HANDLE disk = CreateFileA("\\\\.\\PhysicalDrive2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // The drive is opened with share mode 0, so no other handle to it can be open while the two
  // bytes are rewritten.
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  const char zero[2] = {0, 0};
  // The handle is not overlapped, so the OVERLAPPED offset only sets where WriteFile writes: bytes
  // 510 and 511 of the first sector.
  OVERLAPPED at{};
  at.Offset = 510;
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(disk, zero, 2, &n, &at));
  // With those bytes cleared, disk 2's volume and its E drop out of the volume list.
  result = Run("list volume\n");
  EXPECT_EQ(result.output.find("  Volume 1     E"), std::string::npos) << result.output;
  // Writing the two bytes back brings the volume back with E still assigned, which the next script
  // relies on.
  const char signature[2] = {0x55, static_cast<char>(0xAA)};
  ASSERT_TRUE(WriteFile(disk, signature, 2, &n, &at));
  CloseHandle(disk);
  // Selecting by E works again; the first remove drops E, then the bare remove fails because no
  // letter is left, so the exit code is non-zero.
  result = Run("select volume E\nremove letter=E\nremove\n");
  EXPECT_NE(result.exitCode, 0);
  EXPECT_NE(result.output.find("DiskPart successfully removed the drive letter or mount point."), std::string::npos);
  EXPECT_NE(result.output.find("The drive letter or mount point you specified is not valid."), std::string::npos);
}

// Each run appends its whole script text to the journal in the machine's state folder; the second
// entry keeps the line after exit, even though the run stops at exit.
TEST_F(DiskpartTest, EveryScriptGoesToTheJournal) {
  AddRawDisk(1, 64 * kMiB);
  Run("list disk\n");
  Run("select disk 1\nlist partition\nexit\nlist volume\n");
  const auto scripts = diskpart::ReadJournal(machine_.StateFolder() + "/" + diskpart::kJournalFile);
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], "list disk\n");
  EXPECT_EQ(scripts[1], "select disk 1\nlist partition\nexit\nlist volume\n");
}

// Two runs that add partitions to one disk at the same time keep both.
TEST_F(DiskpartTest, TwoScriptsAtOnceKeepBothPartitions) {
  AddDisk(1, PartitionTable::Gpt, {});
  // Two forked children each create five 4 MiB partitions on disk 1 at the same time; ten
  // partitions afterwards mean neither run's writes replaced the other's.
  pid_t children[2];
  for (int i = 0; i < 2; ++i) {
    children[i] = fork();
    if (children[i] == 0) {
      std::string script = "select disk 1\n";
      for (int k = 0; k < 5; ++k) script += "create partition primary size=4\n";
      // Each child gets its own directory (runa or runb), created here before its run.
      const std::string dir = machine_.dir().File(std::string("run") + static_cast<char>('a' + i));
      mkdir(dir.c_str(), 0755);
      // _exit reports only pass or fail, and it skips the test framework's exit handlers and
      // static destructors in the child.
      _exit(clonetest::RunDiskpartScript(DISKPART_BINARY, dir, script).exitCode == 0 ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    // Both children are reaped before counting, so the table is read only after both runs have
    // ended.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(PartitionsOf(1).size(), 10u);
}

}  // namespace
