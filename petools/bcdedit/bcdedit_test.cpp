/*
 * Runs RunBcdedit in-process against a machine fixture with drive C and a lettered disk holding E
 * and F, with a fixture BCD store placed at E:\Boot\BCD through the drive layer. Tests compare the
 * full /enum layout, then read what /set wrote by cutting the volume out to a file and querying
 * the store there with hivexget. They also cover refused commands, a store whose header disagrees
 * with its log, BootStore used directly, the machine's default store, and a store on the FAT
 * volume.
 */
#include "bcdedit.h"

#include <gtest/gtest.h>

#include <sstream>

#include "bcd_store.h"
#include "boot_store.h"
#include "command.h"
#include "drive_files.h"
#include "drive_volumes.h"
#include "machine_fixture.h"
#include "temp_dir.h"

namespace {

struct BcdRun {
  int code;
  std::string output;
};

// Returns code and output without asserting, so each test checks only what it needs.
BcdRun Bcdedit(const std::vector<std::string>& args) {
  std::ostringstream out;
  const int code = petools::RunBcdedit(args, out);
  return {code, out.str()};
}

// Puts a fixture store at a drive path through the layer.
clonetest::BcdStoreIds PlaceStore(const clonetest::TempDir& dir, const std::string& path,
                                  const clonetest::BcdStoreOptions& options = {}) {
  // The store is first written to a local file, then copied byte for byte to the drive path; the
  // returned ids are the fixture's object identifiers used in the expectations.
  const std::string local = dir.File("BCD.fixture");
  const auto ids = clonetest::WriteBcdStore(local, options);
  EXPECT_TRUE(platform::WriteDriveFile(path, clonetest::ReadFileBytes(local), true)) << GetLastError();
  return ids;
}

// The value of an element as hivexget reads it from the store file (strings
// end with a line feed there, binary values do not).
std::string Element(const std::string& hive, const std::string& id, const char* type) {
  // Reads the "Element" value under Objects\{id}\Elements\TYPE of a hive file.
  std::string value = clonetest::RunChecked({"hivexget", hive, "Objects\\" + id + "\\Elements\\" + type, "Element"});
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// Strips the braces: "{x}" gives "x", as the Recovery folder names use them.
std::string Guid(const std::string& id) { return id.substr(1, id.size() - 2); }

class BcdeditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.AddDrive('C');
    disk_ = clonetest::AddLetteredDisk(machine_, 0, 'E', 'F');
    ASSERT_TRUE(CreateDirectoryA("E:\\Boot", nullptr));
    ids_ = PlaceStore(machine_.dir(), "E:\\Boot\\BCD");
  }
  // Cuts the NTFS volume to ntfs.part and copies /Boot/BCD out of it with ntfscat, so checks see
  // the bytes that landed on the volume; ntfs.part stays for later checks.
  std::string NtfsStore() {
    const std::string part = machine_.dir().File("ntfs.part");
    clonetest::CutLetteredVolume(disk_, disk_.ntfs, part);
    const std::string store = machine_.dir().File("BCD.out");
    clonetest::WriteFileBytes(store, clonetest::RunChecked({"ntfscat", part, "/Boot/BCD"}));
    return store;
  }
  clonetest::MachineFixture machine_;
  clonetest::LetteredDisk disk_;
  clonetest::BcdStoreIds ids_;
};

TEST_F(BcdeditTest, ListsEveryObjectInBcdeditsLayout) {
  // The lower-cased path shows the store path is matched without regard to case.
  const BcdRun run = Bcdedit({"/store", "E:\\boot\\bcd", "/enum", "all"});
  ASSERT_EQ(run.code, 0) << run.output;
  const std::string g = Guid(ids_.recovery);
  // Every name sits in a 24-column field, e.g. "identifier" plus 14 spaces. The loader shows as
  // {default} because it is the boot manager's default, and identifiers with no well-known name
  // print raw.
  const std::string expected =
      "\nWindows Boot Manager\n"
      "--------------------\n"
      "identifier              {bootmgr}\n"
      "device                  partition=C:\n"
      "description             Windows Boot Manager\n"
      "locale                  en-US\n"
      "default                 {default}\n"
      "resumeobject            " + ids_.resume + "\n"
      "displayorder            {default}\n"
      "toolsdisplayorder       {memdiag}\n"
      "timeout                 30\n"
      "\nWindows Boot Loader\n"
      "-------------------\n"
      "identifier              {default}\n"
      "device                  partition=C:\n"
      "path                    \\Windows\\system32\\winload.exe\n"
      "description             Windows Server 2008 R2\n"
      "locale                  en-US\n"
      "recoverysequence        " + ids_.recovery + "\n"
      "recoveryenabled         Yes\n"
      "osdevice                partition=C:\n"
      "systemroot              \\Windows\n"
      "resumeobject            " + ids_.resume + "\n"
      "nx                      0\n"
      "\nWindows Boot Loader\n"
      "-------------------\n"
      "identifier              " + ids_.recovery + "\n"
      "device                  ramdisk=[C:]\\Recovery\\" + g + "\\Winre.wim," + ids_.ramdisk + "\n"
      "path                    \\windows\\system32\\winload.exe\n"
      "description             Windows Recovery Environment\n"
      "osdevice                ramdisk=[C:]\\Recovery\\" + g + "\\Winre.wim," + ids_.ramdisk + "\n"
      "systemroot              \\windows\n"
      "winpe                   Yes\n"
      "\nResume from Hibernate\n"
      "---------------------\n"
      "identifier              " + ids_.resume + "\n"
      "device                  partition=C:\n"
      "path                    \\Windows\\system32\\winresume.exe\n"
      "description             Windows Resume Application\n"
      "locale                  en-US\n"
      "filedevice              partition=C:\n"
      "filepath                \\hiberfil.sys\n"
      "\nWindows Memory Tester\n"
      "---------------------\n"
      "identifier              {memdiag}\n"
      "device                  partition=C:\n"
      "path                    \\boot\\memtest.exe\n"
      "description             Windows Memory Diagnostic\n"
      "locale                  en-US\n"
      "\nDevice options\n"
      "--------------\n"
      "identifier              " + ids_.ramdisk + "\n"
      "description             Ramdisk Options\n"
      "ramdisksdidevice        partition=C:\n"
      "ramdisksdipath          \\Recovery\\" + g + "\\boot.sdi\n";
  EXPECT_EQ(run.output, expected);
}

TEST_F(BcdeditTest, SetWritesElementsAsWindowsStoresThem) {
  const std::string g = Guid(ids_.recovery);
  // The ramdisk device names its options object by GUID and uses another drive letter than the
  // fixture's.
  const std::string ramdisk = "ramdisk=[D:]\\Recovery\\" + g + "\\Winre.wim," + ids_.ramdisk;
  struct Case {
    std::vector<std::string> set;
    std::string id;
    const char* type;
    std::string stored;
  } cases[] = {
      {{"{default}", "device", "partition=d:"}, ids_.loader, "11000001", "partition=D:"},
      {{"{default}", "osdevice", "partition=D:"}, ids_.loader, "21000001", "partition=D:"},
      {{"{default}", "detecthal", "1"}, ids_.loader, "26000010", std::string(1, '\1')},
      {{ids_.ramdisk, "ramdisksdidevice", "partition=D:"}, ids_.ramdisk, "31000003", "partition=D:"},
      {{ids_.resume, "device", "partition=D:"}, ids_.resume, "11000001", "partition=D:"},
      {{ids_.resume, "filedevice", "partition=D:"}, ids_.resume, "21000001", "partition=D:"},
      {{"{memdiag}", "device", "partition=S:"}, "{b2721d73-1db4-4c62-bf78-c548a880142d}", "11000001", "partition=S:"},
      {{"{bootmgr}", "device", "partition=S:"}, "{9dea862c-5cdd-4e70-acc1-f32b344d4795}", "11000001", "partition=S:"},
      {{ids_.recovery, "device", ramdisk}, ids_.recovery, "11000001", ramdisk},
      {{ids_.recovery, "osdevice", ramdisk}, ids_.recovery, "21000001", ramdisk},
      {{"{default}", "description", "Copied", "server"}, ids_.loader, "12000004", "Copied server"},
  };
  // All sets run first against the same store; one extraction afterwards checks that each element
  // kept its own value.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"/store", "E:\\Boot\\BCD", "/set"};
    args.insert(args.end(), c.set.begin(), c.set.end());
    const BcdRun run = Bcdedit(args);
    EXPECT_EQ(run.code, 0) << c.set[0] << " " << c.set[1] << ": " << run.output;
    EXPECT_EQ(run.output, "The operation completed successfully.\n");
  }
  const std::string store = NtfsStore();
  // Each stored value is compared as hivexget reads it from the extracted store.
  for (const auto& c : cases) EXPECT_EQ(Element(store, c.id, c.type), c.stored) << c.set[1];
  // The boolean is one byte of REG_BINARY (type 3), as Windows stores it.
  EXPECT_NE(clonetest::RunChecked({"hivexget", store, "Objects\\" + ids_.loader + "\\Elements\\26000010"})
                .find("\"Element\"=hex(3):01"),
            std::string::npos);
  // ntfsfix with -n checks the written volume without changing it.
  EXPECT_EQ(clonetest::RunCommand({"ntfsfix", "-n", machine_.dir().File("ntfs.part")}).exitCode, 0);
}

// Each case must exit with 1 and print the expected first line: an identifier naming no object, an
// element that does not apply to the boot manager, an unparsable device, an unparsable boolean, a
// missing value and an unsupported command.
TEST_F(BcdeditTest, RefusesWhatItCannotDo) {
  const std::vector<std::string> store = {"/store", "E:\\Boot\\BCD"};
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {{"/set", "{00000000-0000-0000-0000-000000000000}", "device", "partition=C:"},
       "An error occurred while attempting to reference the specified entry."},
      {{"/set", "{bootmgr}", "detecthal", "1"},
       "The element data type specified is not recognized, or does not apply to the specified entry."},
      {{"/set", "{default}", "device", "partition=CD:"}, "The element data could not be parsed: partition=CD:"},
      {{"/set", "{default}", "detecthal", "maybe"}, "The element data could not be parsed: maybe"},
      {{"/set", "{default}", "device"}, "The parameter is incorrect."},
      {{"/delete", "{default}"}, "The parameter is incorrect."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = store;
    args.insert(args.end(), c.args.begin(), c.args.end());
    const BcdRun run = Bcdedit(args);
    EXPECT_EQ(run.code, 1) << c.firstLine;
    EXPECT_EQ(run.output.substr(0, run.output.find('\n')), c.firstLine);
  }
  // A store path with no file behind it gives the generic open message.
  EXPECT_EQ(Bcdedit({"/store", "E:\\none", "/enum", "all"}).output,
            "The boot configuration data store could not be opened.\nThe system cannot find the file specified.\n");
  // This fixture sets no bootStore, so without /store there is no store to open.
  EXPECT_EQ(Bcdedit({"/enum", "all"}).code, 1) << "no default store in the description";

  // A hive whose sequence numbers differ has changes only its log holds.
  std::string bytes;
  // Changing one header byte makes the hive disagree with its log; the set must then fail with a
  // message about the log.
  ASSERT_TRUE(platform::ReadDriveFile("E:\\Boot\\BCD", &bytes));
  bytes[4] = static_cast<char>(bytes[4] + 1);
  ASSERT_TRUE(platform::WriteDriveFile("E:\\Boot\\BCD", bytes, true));
  const BcdRun dirty = Bcdedit({"/store", "E:\\Boot\\BCD", "/set", "{default}", "detecthal", "1"});
  EXPECT_EQ(dirty.code, 1);
  EXPECT_NE(dirty.output.find("log was not replayed"), std::string::npos) << dirty.output;
}

// Uses BootStore directly; the error is cleared before each call so the expected message comes
// from that call alone.
TEST_F(BcdeditTest, TheStoreRefusesAnElementOfNoKnownFormat) {
  // Formats 0 and 7-15 name no value type: nothing is written for them.
  petools::BootStore boot;
  std::string error;
  ASSERT_TRUE(boot.Open("E:\\Boot\\BCD", &error)) << error;
  for (const uint32_t type : {0x00000001u, 0x07000001u, 0x1F000001u}) {
    petools::BootElement element;
    element.type = type;
    element.values = {"x"};
    error.clear();
    EXPECT_FALSE(boot.Set(ids_.loader, element, &error)) << std::hex << type;
    EXPECT_EQ(error, "The element data type specified is not recognized.\n");
  }
}

TEST_F(BcdeditTest, DefaultStoreAndFat32EfiStore) {
  ASSERT_TRUE(CreateDirectoryA("C:\\Boot", nullptr));
  PlaceStore(machine_.dir(), "C:\\Boot\\BCD");
  // With the machine's bootStore set, the commands below need no /store, and the /enum output must
  // show the osdevice just written.
  machine_.SetBootStore("C:\\Boot\\BCD");
  EXPECT_EQ(Bcdedit({"/set", "{default}", "osdevice", "partition=E:"}).code, 0);
  EXPECT_NE(Bcdedit({"/enum", "all"}).output.find("osdevice                partition=E:"), std::string::npos);

  for (const char* folder : {"F:\\EFI", "F:\\EFI\\Microsoft", "F:\\EFI\\Microsoft\\Boot"})
    ASSERT_TRUE(CreateDirectoryA(folder, nullptr));
  // A second store on F: under the EFI folders; after the set, fsck.fat checks the cut-out FAT
  // volume and the element is read back through the drive layer.
  const auto ids = PlaceStore(machine_.dir(), "F:\\EFI\\Microsoft\\Boot\\BCD");
  const BcdRun run = Bcdedit({"/store", "F:\\EFI\\Microsoft\\Boot\\BCD", "/set", "{default}", "device", "partition=E:"});
  EXPECT_EQ(run.output, "The operation completed successfully.\n");
  const std::string part = machine_.dir().File("fat.part");
  clonetest::CutLetteredVolume(disk_, disk_.fat, part);
  EXPECT_EQ(clonetest::RunCommand({"fsck.fat", "-n", part}).exitCode, 0);
  std::string store;
  ASSERT_TRUE(platform::ReadDriveFile("F:\\EFI\\Microsoft\\Boot\\BCD", &store));
  const std::string local = machine_.dir().File("efi.bcd");
  clonetest::WriteFileBytes(local, store);
  EXPECT_EQ(Element(local, ids.loader, "11000001"), "partition=E:");
}

}  // namespace
