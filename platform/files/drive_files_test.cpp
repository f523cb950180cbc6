/*
 * Exercises the drive-file layer through the Win32-style calls it serves, on a folder drive C: and
 * on the NTFS (E:) and FAT32 (F:) volumes of a disk image. Each fixture test builds the machine in
 * SetUp, runs calls against the lettered drives and checks both results and GetLastError codes.
 * Some tests then cut a volume out of the image with Cut so outside tools (ntfscat, ntfsls,
 * ntfsinfo, ntfsfix, fsck.fat) can confirm what the layer wrote. Other tests cover how many times
 * the disk table is read, two processes writing at once, a locked volume, a hibernated NTFS volume
 * and a full volume. Folder-drive tests and a wildcard table cover links, private folders, names
 * that differ only in case and mask matching.
 */
#include "drive_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "command.h"
#include "disk_device.h"
#include "disk_images.h"
#include "drive_volumes.h"
#include "file_system.h"
#include "ioctl.h"
#include "machine_fixture.h"
#include "security_descriptor.h"
#include "temp_dir.h"
#include "volume_naming.h"

namespace {

using clonetest::RunCommand;

// Read-only, hidden and system together; archive is left out, so a comparison masked with this
// value passes whether or not the archive bit was set.
constexpr DWORD kShr = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// Records a non-fatal failure that shows the path and the last error, so a test keeps going and
// its later comparison of the returned data also fails.
std::string Read(const std::string& path) {
  std::string data;
  EXPECT_TRUE(platform::ReadDriveFile(path, &data)) << path << " error " << GetLastError();
  return data;
}

// Collects every name FindFirstFileA/FindNextFileA return, in their order; no match gives an empty
// list without an error being recorded.
std::vector<std::string> Find(const std::string& pattern) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    names.push_back(data.cFileName);
  } while (FindNextFileA(find, &data));
  // The loop must end because the listing ran out, not because of another error.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(find));
  return names;
}

// C: is a plain folder, E: an NTFS volume and F: a FAT32 volume of disk 0.
class DriveFilesTest : public ::testing::Test {
 protected:
  // Drive C: is added before disk 0, whose two volumes get the letters E and F.
  void SetUp() override {
    machine_.AddDrive('C');
    disk_ = clonetest::AddLetteredDisk(machine_, 0, 'E', 'F');
  }
  // Copies the volume at place out of the disk image into a file in the machine's directory, so
  // tools that read plain volume files can check it.
  std::string Cut(const clonetest::VolumePlace& place, const std::string& name) {
    const std::string out = machine_.dir().File(name);
    clonetest::CutLetteredVolume(disk_, place, out);
    return out;
  }
  clonetest::MachineFixture machine_;
  clonetest::LetteredDisk disk_;
};

// Each drive runs the same steps, and each step leaves the root as it found it, so one drive's
// leftovers cannot touch the next.
TEST_F(DriveFilesTest, FilesBehaveAsOnWindowsOnEveryKindOfDrive) {
  for (const char drive : {'C', 'E', 'F'}) {
    SCOPED_TRACE(std::string(1, drive));
    const std::string root = std::string(1, drive) + ":\\";
    const std::string dir = root + "Boot";
    const std::string file = dir + "\\Boot.ini";
    ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr)) << GetLastError();
    // "BOOT" differs from "Boot" only in case, so it names the folder that already exists.
    EXPECT_FALSE(CreateDirectoryA((root + "BOOT").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // A missing parent folder gives path-not-found, not file-not-found.
    EXPECT_FALSE(platform::WriteDriveFile(root + "missing\\x.txt", "x", false));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    ASSERT_TRUE(platform::WriteDriveFile(file, "[boot loader]\r\n", false)) << GetLastError();
    EXPECT_EQ(Read(root + "bOOT\\BOOT.INI"), "[boot loader]\r\n");
    // The third argument false refuses to replace an existing file; true (next call) replaces it,
    // whatever case the name is written in.
    EXPECT_FALSE(platform::WriteDriveFile(file, "other", false));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    ASSERT_TRUE(platform::WriteDriveFile(root + "boot\\boot.INI", "new contents", true));
    EXPECT_EQ(Read(file), "new contents");
    // The file was replaced as "boot.INI", yet the listing keeps the name it was stored with,
    // "Boot.ini".
    EXPECT_EQ(Find(dir + "\\*.ini"), std::vector<std::string>{"Boot.ini"}) << "one file, stored name kept";

    // Read-only, hidden, system: kept, listed, and a read-only file stays.
    ASSERT_TRUE(SetFileAttributesA(file.c_str(), kShr | FILE_ATTRIBUTE_ARCHIVE));
    // Directory is in the mask so the check also shows the file is not taken for a folder.
    EXPECT_EQ(GetFileAttributesA(file.c_str()) & (kShr | FILE_ATTRIBUTE_DIRECTORY), kShr);
    EXPECT_NE(GetFileAttributesA(dir.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // Both deleting and replacing a read-only file fail with access denied, and its contents stay.
    EXPECT_FALSE(DeleteFileA(file.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(platform::WriteDriveFile(file, "lost", true));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Read(file), "new contents");

    // Copy keeps the bits; a rename never replaces; case-only renames work.
    ASSERT_TRUE(CopyFileA(file.c_str(), (dir + "\\copy.ini").c_str(), TRUE)) << GetLastError();
    EXPECT_EQ(GetFileAttributesA((dir + "\\copy.ini").c_str()) & kShr, kShr);
    // "COPY.ini" matches the existing "copy.ini" regardless of case, so the copy is refused.
    EXPECT_FALSE(CopyFileA(file.c_str(), (dir + "\\COPY.ini").c_str(), TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    // MoveFileA never overwrites: moving onto copy.ini fails with ERROR_ALREADY_EXISTS.
    EXPECT_FALSE(MoveFileA(file.c_str(), (dir + "\\copy.ini").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // A rename that changes only the case succeeds; the next move then finds the file under a
    // third spelling, "boot.ini".
    ASSERT_TRUE(MoveFileA(file.c_str(), (dir + "\\BOOT.INI").c_str())) << GetLastError();
    ASSERT_TRUE(MoveFileA((dir + "\\boot.ini").c_str(), (root + "moved.ini").c_str())) << GetLastError();
    // The listing includes "." and ".."; only copy.ini is left in the folder.
    EXPECT_EQ(Find(dir + "\\*"), (std::vector<std::string>{".", "..", "copy.ini"}));
    const auto moved = Find(root + "m?ved.*");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(platform::SameName(moved[0], "moved.ini")) << "mtools keeps a renamed 8.3 name in upper case";
    EXPECT_EQ(Read(root + "MOVED.INI"), "new contents");

    // The folder still holds copy.ini, so it cannot be removed.
    EXPECT_FALSE(RemoveDirectoryA(dir.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    for (const std::string& f : {dir + "\\copy.ini", root + "moved.ini"}) {
      // Read-only files refuse deletion, so the attributes are cleared first.
      ASSERT_TRUE(SetFileAttributesA(f.c_str(), FILE_ATTRIBUTE_NORMAL));
      EXPECT_TRUE(DeleteFileA(f.c_str())) << f;
    }
    EXPECT_TRUE(RemoveDirectoryA(dir.c_str()));
    // With its folder gone, the old file path fails as path-not-found, not file-not-found.
    EXPECT_EQ(GetFileAttributesA(file.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(DeleteFileA((root + "gone.txt").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A mask that matches nothing yields no handle.
    EXPECT_EQ(FindFirstFileA((root + "*.none").c_str(), nullptr), INVALID_HANDLE_VALUE);
  }
}

// One operation finds its volume by reading the disk's table once, even
// when it names two paths of the disk.
TEST_F(DriveFilesTest, OneOperationReadsTheDiskTableOnce) {
  // Both files exist before any counting starts, so setup reads are not counted.
  ASSERT_TRUE(platform::WriteDriveFile("E:\\a.txt", "a", false)) << GetLastError();
  ASSERT_TRUE(platform::WriteDriveFile("F:\\a.txt", "a", false)) << GetLastError();
  WIN32_FIND_DATAA data;
  std::string read;
  struct Case {
    const char* name;
    std::function<bool()> op;
  } cases[] = {
      {"read", [&] { return platform::ReadDriveFile("E:\\a.txt", &read); }},
      {"write", [] { return platform::WriteDriveFile("E:\\a.txt", "b", true); }},
      {"attributes", [] { return GetFileAttributesA("F:\\a.txt") != INVALID_FILE_ATTRIBUTES; }},
      {"find", [&] {
         HANDLE find = FindFirstFileA("E:\\*.txt", &data);
         return find != INVALID_HANDLE_VALUE && FindClose(find);
       }},
      {"folder", [] { return CreateDirectoryA("F:\\dir", nullptr) == TRUE; }},
      {"copy to the other volume", [] { return CopyFileA("E:\\a.txt", "F:\\b.txt", TRUE) == TRUE; }},
      {"rename", [] { return MoveFileA("F:\\b.txt", "F:\\c.txt") == TRUE; }},
      {"missing file", [] { return !DeleteFileA("E:\\gone.txt") && GetLastError() == ERROR_FILE_NOT_FOUND; }},
  };
  // Each operation must raise the disk-table read counter by exactly one; the copy case names
  // paths on both E: and F:, which share one disk.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = platform::DiskLayoutsRead();
    EXPECT_TRUE(c.op()) << GetLastError();
    EXPECT_EQ(platform::DiskLayoutsRead() - before, 1u);
  }
}

TEST_F(DriveFilesTest, OutsideToolsReadWhatTheLayerWrote) {
  // 300000 bytes whose values shift every 1000 bytes; for example, byte 1000 is (7000 + 1)
  // truncated to char, 7001 mod 256 = 89.
  std::string big(300000, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  for (const char drive : {'E', 'F'}) {
    const std::string root = std::string(1, drive) + ":\\";
    ASSERT_TRUE(CreateDirectoryA((root + "Windows").c_str(), nullptr));
    ASSERT_TRUE(platform::WriteDriveFile(root + "Windows\\big.bin", big, false)) << GetLastError();
    ASSERT_TRUE(platform::WriteDriveFile(root + "boot.ini", "timeout=30\r\n", false));
    // These bits are what ntfsinfo must later report for boot.ini.
    ASSERT_TRUE(SetFileAttributesA((root + "boot.ini").c_str(), kShr));
  }
  const std::string ntfs = Cut(disk_.ntfs, "ntfs.part");
  // ntfscat must return exactly the bytes the layer wrote, including the large file in a folder.
  EXPECT_EQ(clonetest::RunChecked({"ntfscat", ntfs, "/Windows/big.bin"}), big);
  EXPECT_EQ(clonetest::RunChecked({"ntfscat", ntfs, "/boot.ini"}), "timeout=30\r\n");
  const std::string listing = clonetest::RunChecked({"ntfsls", ntfs});
  EXPECT_NE(listing.find("boot.ini"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Windows"), std::string::npos) << listing;
  const std::string info = clonetest::RunChecked({"ntfsinfo", "-F", "/boot.ini", ntfs});
  EXPECT_NE(info.find("READONLY HIDDEN SYSTEM"), std::string::npos) << info;
  // ntfsfix -n only checks; exit code 0 means it found the volume consistent.
  EXPECT_EQ(RunCommand({"ntfsfix", "-n", ntfs}).exitCode, 0);

  const std::string fat = Cut(disk_.fat, "fat.part");
  // fsck.fat with -n changes nothing, and its verbose output is shown if the check fails.
  const auto check = RunCommand({"fsck.fat", "-n", "-v", fat});
  EXPECT_EQ(check.exitCode, 0) << check.output;
}

TEST_F(DriveFilesTest, TwoProcessesWriteOneNtfsVolumeAtOnce) {
  // Each process writes this many files; file i holds 5000 + i copies of the writer's letter, so
  // every file has its own length.
  constexpr int kFiles = 12;
  std::vector<pid_t> children;
  for (const char* who : {"a", "b"}) {
    // The child ends with _exit, so it runs no exit handlers and flushes none of the parent's
    // stdio buffers.
    const pid_t pid = fork();
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = std::string("E:\\") + who + std::to_string(i) + ".txt";
        // ok is put after the call, so every write is attempted even after one has failed.
        ok = platform::WriteDriveFile(name, std::string(5000 + i, who[0]), false) && ok;
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child exits with 0 only when all its writes succeeded.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The volume is cut only after both children have ended, so the copy holds all 24 files.
  const std::string ntfs = Cut(disk_.ntfs, "ntfs.part");
  const std::string listing = clonetest::RunChecked({"ntfsls", ntfs});
  for (const char* who : {"a", "b"}) {
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = std::string(who) + std::to_string(i) + ".txt";
      EXPECT_NE(listing.find(name), std::string::npos) << name;
      EXPECT_EQ(clonetest::RunChecked({"ntfscat", ntfs, "/" + name}), std::string(5000 + i, who[0]));
    }
  }
  // Both tools must also accept the volume as a whole after the concurrent writes.
  EXPECT_EQ(RunCommand({"ntfsinfo", "-m", ntfs}).exitCode, 0);
  EXPECT_EQ(RunCommand({"ntfsfix", "-n", ntfs}).exitCode, 0);
}

TEST_F(DriveFilesTest, VolumeLockedForAPassIsNotOpenedForFiles) {
  // Share mode 0 opens the volume exclusively, as needed before locking it.
  HANDLE volume = CreateFileA("\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  // While the volume is locked, the layer refuses to open it for files and reports a sharing
  // violation; after unlocking, the same write succeeds.
  ASSERT_TRUE(DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_FALSE(platform::WriteDriveFile("E:\\x.txt", "x", false));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  ASSERT_TRUE(DeviceIoControl(volume, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_TRUE(platform::WriteDriveFile("E:\\x.txt", "x", false));
  CloseHandle(volume);
}

TEST_F(DriveFilesTest, HibernatedNtfsVolumeIsReadButNotWritten) {
  // Windows' hibernation file starts with "HIBR" while the system sleeps.
  const std::string ntfs = Cut(disk_.ntfs, "ntfs.part");
  // The files are added to a cut copy of the volume, which is then placed back at the same offset
  // in the image, so E: shows them.
  clonetest::NtfsAddFile(ntfs, "/p2vol.txt", "D\r\n");
  // The file is 8192 bytes: the 4-byte marker plus 8188 zero bytes.
  clonetest::NtfsAddFile(ntfs, "/hiberfil.sys", "HIBR" + std::string(8188, '\0'));
  clonetest::PlaceVolume(disk_.image, ntfs, disk_.ntfs.offset);
  // Reading still works, and the upper-case name finds p2vol.txt.
  EXPECT_EQ(Read("E:\\P2VOL.TXT"), "D\r\n");
  EXPECT_FALSE(platform::WriteDriveFile("E:\\new.txt", "x", false));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(DriveFilesTest, FullVolumeKeepsTheOldContents) {
  ASSERT_TRUE(platform::WriteDriveFile("E:\\hive", "old hive", false));
  // 12 << 20 is 12582912 bytes, more than the volume holds; the replace must fail with disk full.
  EXPECT_FALSE(platform::WriteDriveFile("E:\\hive", std::string(12 << 20, 'x'), true));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(Read("E:\\hive"), "old hive");
  // No leftover file whose name starts with "hive" remains beside the old one.
  EXPECT_EQ(Find("E:\\hive*"), std::vector<std::string>{"hive"});
}

// On a plain folder: links show as reparse points (never as folders) and are
// walked through on the way to a name, and a
// folder made with owner-alone security is the owner's alone.
TEST(FolderDriveTest, LinksAreReparsePointsAndPrivateFoldersStayPrivate) {
  namespace fs = std::filesystem;
  // The machine is written out before its drives are used.
  clonetest::MachineFixture machine;
  const std::string root = machine.AddDrive('C');
  machine.Write();
  clonetest::TempDir outside;
  ASSERT_TRUE(clonetest::WriteFileBytes(outside.File("secret.log"), "x"));
  ASSERT_TRUE(clonetest::WriteFileBytes(root + "/plain.log", "x"));
  // One link points at a file and one at a folder, both outside the drive's root.
  fs::create_symlink(outside.File("secret.log"), root + "/file-link");
  fs::create_directory_symlink(outside.path(), root + "/folder-link");
  // Only these two bits are compared, so each case shows whether a name reads as a folder, a link
  // or neither.
  constexpr DWORD kKind = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  struct Case {
    const char* name;
    DWORD kind;
  };
  // Links on the way are walked through; only the last name shows as a link.
  const Case cases[] = {{"plain.log", 0},
                        {"file-link", FILE_ATTRIBUTE_REPARSE_POINT},
                        {"folder-link", FILE_ATTRIBUTE_REPARSE_POINT},
                        {"folder-link\\secret.log", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(GetFileAttributesA((std::string("C:\\") + c.name).c_str()) & kKind, c.kind) << c.name;
    EXPECT_NE(GetFileAttributesA((std::string("C:\\") + c.name).c_str()), INVALID_FILE_ATTRIBUTES) << c.name;
    WIN32_FIND_DATAA data{};
    // A search for the exact name must report the same kind as GetFileAttributesA.
    HANDLE find = FindFirstFileA((std::string("C:\\") + c.name).c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE) << c.name;
    EXPECT_EQ(data.dwFileAttributes & kKind, c.kind) << c.name;
    FindClose(find);
  }

  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // A protected DACL whose only entry gives the owner full access, inherited by files and
  // subfolders.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;OICI;FA;;;OW)", SDDL_REVISION_1,
                                                                  &descriptor, nullptr));
  SECURITY_ATTRIBUTES ownerAlone{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  // The mask is set so a folder made without security gets 0755, then the old mask comes back.
  const mode_t mask = umask(022);  // a mask that leaves others their usual rights
  const BOOL madePrivate = CreateDirectoryA("C:\\private", &ownerAlone);
  const BOOL madeShared = CreateDirectoryA("C:\\shared", nullptr);
  umask(mask);
  LocalFree(descriptor);
  // The checks come only after the mask has been restored and the descriptor freed, so a failed
  // assertion leaves neither behind.
  ASSERT_TRUE(madePrivate && madeShared);
  struct stat st {};
  ASSERT_EQ(lstat((root + "/private").c_str(), &st), 0);
  // The owner-only descriptor maps to owner rights alone, 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(lstat((root + "/shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Names differing only in case (a folder drive allows them): the name stored
// exactly as written is the one used, with its own attributes; another case
// finds one of them.
TEST(FolderDriveTest, ExactNameIsChosenAmongNamesOfOtherCase) {
  clonetest::MachineFixture machine;
  const std::string root = machine.AddDrive('C');
  machine.Write();
  // Two files in one folder whose names differ only in case; only the upper-case one is made
  // read-only.
  ASSERT_EQ(mkdir((root + "/Config").c_str(), 0755), 0);
  ASSERT_TRUE(clonetest::WriteFileBytes(root + "/Config/Boot.ini", "mixed"));
  ASSERT_TRUE(clonetest::WriteFileBytes(root + "/Config/BOOT.INI", "upper"));
  ASSERT_TRUE(SetFileAttributesA("C:\\Config\\BOOT.INI", FILE_ATTRIBUTE_READONLY)) << GetLastError();
  struct Case {
    std::string path;
    const char* contents;
    DWORD readOnly;
  };
  // The cases use both Windows and native paths; the second writes the folder in lower case but
  // the file name exactly.
  const Case cases[] = {{"C:\\Config\\Boot.ini", "ixed", 0},
                        {"C:\\config\\BOOT.INI", "pper", FILE_ATTRIBUTE_READONLY},
                        {root + "/Config/Boot.ini", "ixed", 0},
                        {root + "/Config/BOOT.INI", "pper", FILE_ATTRIBUTE_READONLY}};
  for (const auto& c : cases) {
    // The first byte is skipped because a case in this loop may already have written it; for
    // example, the third case reads "Mixed" after the first case's write, and substr(1) gives
    // "ixed".
    EXPECT_EQ(Read(c.path).substr(1), c.contents) << c.path << ": the first byte is written below";
    EXPECT_EQ(GetFileAttributesA(c.path.c_str()) & FILE_ATTRIBUTE_READONLY, c.readOnly) << c.path;
    // Writes "M" at offset 0; this must succeed only for the file that is not read-only.
    EXPECT_EQ(platform::WriteDriveFileAt(c.path, {platform::FilePiece{0, "M"}}), c.readOnly == 0) << c.path;
  }
  EXPECT_EQ(Read(root + "/Config/Boot.ini"), "Mixed");
  EXPECT_EQ(Read(root + "/Config/BOOT.INI"), "upper") << "a read-only file stays";
  // Neither stored name matches this spelling exactly, so either file is an acceptable result.
  const std::string other = Read("C:\\CONFIG\\boot.ini");
  EXPECT_TRUE(other == "Mixed" || other == "upper") << other;
  // "boot.INI" resolves to a file, so a name below it is path-not-found.
  EXPECT_EQ(GetFileAttributesA("C:\\Config\\boot.INI\\x"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND) << "a file on the way is no folder";
}

// Cases include "*.*" matching a name with no dot, "?" needing exactly one character, and an empty
// mask matching nothing.
TEST(WildcardTest, MatchesAsWindowsDoes) {
  struct Case {
    const char* mask;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "a.txt", true},      {"*.*", "noext", true},   {"*.ini", "BOOT.INI", true}, {"*.ini", "boot.ini.bak", false},
      {"b?ot.*", "boot.ini", true}, {"b?ot.*", "bt.ini", false}, {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
      {"", "a", false},
  };
  // Each case reports its mask and name when it fails.
  for (const auto& c : cases) EXPECT_EQ(platform::WildcardMatch(c.mask, c.name), c.match) << c.mask << " " << c.name;
}

}  // namespace
