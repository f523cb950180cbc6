#include "hive_mounts.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

#include "command.h"
#include "drive_files.h"
#include "drive_volumes.h"
#include "held_writes.h"
#include "hive_builder.h"
#include "hive_log.h"
#include "hive_logs.h"
#include "hive_privileges.h"
#include "hive_session.h"
#include "machine_fixture.h"
#include "privilege.h"
#include "registry.h"
#include "volume_naming.h"

namespace {

class HiveLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_ = machine_.AddDrive('D');
    std::filesystem::create_directories(drive_ + "/Windows/System32/config");
    hive_ = drive_ + "/Windows/System32/config/system";
    clonetest::WriteSystemHive(hive_, 2, 1);
    clonetest::HiveBuilder(hive_).SetDword("Select", "Default", 2).Commit();
    ASSERT_TRUE(clonetest::EnableHiveLoadPrivileges());
  }

  DWORD Get(const char* key, const char* value) {
    HKEY k = nullptr;
    LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k);
    if (status != ERROR_SUCCESS) return 0xDEAD;
    DWORD data = 0;
    DWORD size = 4;
    status = RegQueryValueExA(k, value, nullptr, nullptr, reinterpret_cast<LPBYTE>(&data), &size);
    RegCloseKey(k);
    return status == ERROR_SUCCESS ? data : 0xDEAD;
  }

  clonetest::MachineFixture machine_;
  std::string drive_;
  std::string hive_;
};

TEST_F(HiveLoad, EditsReachTheFileOnFlushAndUnload) {
  ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "p2v", "d:\\WINDOWS\\system32\\config\\SYSTEM"), ERROR_SUCCESS);
  EXPECT_EQ(Get("P2V\\Select", "Default"), 2u);
  HKEY currentControlSet = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "p2v\\CurrentControlSet", 0, KEY_READ, &currentControlSet),
            ERROR_FILE_NOT_FOUND);

  const DWORD four = 4;
  ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "p2v\\ControlSet002\\Services\\viostor", "Start", REG_DWORD, &four, 4),
            ERROR_SUCCESS);
  EXPECT_EQ(clonetest::RunCommand({"hivexget", hive_, "\\ControlSet002\\Services\\viostor", "Start"}).exitCode, 1)
      << "the file changes only on write-back";
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "p2v\\ControlSet002", 0, KEY_READ, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegFlushKey(key), ERROR_SUCCESS);
  EXPECT_EQ(clonetest::RunChecked({"hivexget", hive_, "\\ControlSet002\\Services\\viostor", "Start"}), "4\n");

  ASSERT_EQ(RegSetKeyValueA(key, "Services\\vioscsi", "Start", REG_DWORD, &four, 4), ERROR_SUCCESS);
  EXPECT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_ACCESS_DENIED) << "a handle is open inside";
  RegCloseKey(key);
  ASSERT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_SUCCESS);
  EXPECT_EQ(clonetest::RunChecked({"hivexget", hive_, "\\ControlSet002\\Services\\vioscsi", "Start"}), "4\n");
  EXPECT_EQ(Get("p2v\\Select", "Default"), 0xDEADu);
  EXPECT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_INVALID_PARAMETER);
}

TEST_F(HiveLoad, RefusesNamesAndFilesInUseAndBadHives) {
  const std::string system = machine_.dir().File("SYSTEM");
  clonetest::WriteSystemHive(system, 1, 1);
  machine_.SetSystemHive(system);
  machine_.Write();
  std::filesystem::copy_file(hive_, drive_ + "/dirty");
  std::fstream dirty(drive_ + "/dirty", std::ios::in | std::ios::out | std::ios::binary);
  dirty.seekp(4);
  dirty.put('\x07');  // primary sequence number differs from the secondary one
  dirty.close();
  clonetest::WriteFileBytes(drive_ + "/text", "not a hive");

  ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "p2v", "D:\\Windows\\System32\\config\\system"), ERROR_SUCCESS);
  struct Case {
    const char* name;
    std::string file;
    DWORD expected;
  };
  const Case cases[] = {
      {"P2V", drive_ + "/text", ERROR_ALREADY_EXISTS},
      {"system", drive_ + "/text", ERROR_ALREADY_EXISTS},
      {"other", "D:\\windows\\system32\\config\\system", ERROR_SHARING_VIOLATION},
      {"other", system, ERROR_SHARING_VIOLATION},
      {"other", "D:\\missing", ERROR_FILE_NOT_FOUND},
      {"other", "D:\\dirty", ERROR_BADDB},
      {"other", "D:\\text", ERROR_BADDB},
      {"a\\b", "D:\\dirty", ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, c.name, c.file.c_str()), c.expected) << c.name << " " << c.file;
  EXPECT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "SYSTEM"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_SUCCESS);
}

// A load refused after its copy was begun (a damaged hive whose base block
// is sound, a file that cannot be read) leaves nothing in the state folder
// and loads nothing; a later load of the name goes through.
TEST_F(HiveLoad, ARefusedLoadLeavesNoCopyBehind) {
  const std::string image = clonetest::ReadFileBytes(hive_);
  clonetest::WriteFileBytes(drive_ + "/truncated", image.substr(0, 0x2000));
  std::string bins = image;
  bins.replace(0x1000, 4, "nope");
  clonetest::WriteFileBytes(drive_ + "/bins", bins);
  std::filesystem::create_directories(drive_ + "/folder");
  struct Case {
    const char* file;
    DWORD expected;
  };
  const Case cases[] = {
      {"D:\\truncated", ERROR_BADDB},
      {"D:\\bins", ERROR_BADDB},
      {"D:\\missing", ERROR_FILE_NOT_FOUND},
      {"D:\\folder", ERROR_ACCESS_DENIED},
  };
  const std::string hives = machine_.StateFolder() + "/hives";
  for (const auto& c : cases) {
    EXPECT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "p2v", c.file), c.expected) << c.file;
    EXPECT_TRUE(platform::LoadedHiveNames().empty()) << c.file;
    if (!std::filesystem::exists(hives)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(hives))
      ADD_FAILURE() << c.file << " left " << entry.path().filename();
  }
  ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "p2v", "D:\\Windows\\System32\\config\\system"), ERROR_SUCCESS);
  EXPECT_EQ(Get("p2v\\Select", "Default"), 2u);
  EXPECT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_SUCCESS);
}

TEST_F(HiveLoad, HandlesOfAnotherLiveProcessBlockTheUnload) {
  ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "p2v", "D:\\Windows\\System32\\config\\system"), ERROR_SUCCESS);
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HKEY key = nullptr;
    const bool opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "p2v\\Select", 0, KEY_READ, &key) == ERROR_SUCCESS;
    char byte = opened ? '1' : '0';
    (void)!write(ready[1], &byte, 1);
    (void)!read(release[0], &byte, 1);
    _exit(0);  // leaks the handle, as a crashed process would
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, '1');
  EXPECT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_ACCESS_DENIED);
  ASSERT_EQ(write(release[1], &byte, 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_SUCCESS);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST_F(HiveLoad, NeedsBothPrivileges) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
  TOKEN_PRIVILEGES p{};
  p.PrivilegeCount = 1;
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_BACKUP_NAME, &p.Privileges[0].Luid));
  p.Privileges[0].Attributes = 0;
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &p, sizeof(p), nullptr, nullptr));
  CloseHandle(token);
  EXPECT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "p2v", "D:\\Windows\\System32\\config\\system"), ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_PRIVILEGE_NOT_HELD);
}

TEST(HiveOnVolume, LoadedFromNtfsAndWrittenBackUnderTheVolumesNewLetter) {
  clonetest::MachineFixture machine;
  const auto disk = clonetest::AddLetteredDisk(machine, 0, 'D', 'F', 16);
  ASSERT_TRUE(clonetest::EnableHiveLoadPrivileges());
  const std::string built = machine.dir().File("built");
  clonetest::WriteSystemHive(built, 1, 1);
  for (const char* folder : {"D:\\windows", "D:\\windows\\system32", "D:\\windows\\system32\\config"})
    ASSERT_TRUE(CreateDirectoryA(folder, nullptr)) << folder;
  ASSERT_TRUE(platform::WriteDriveFile("D:\\windows\\system32\\config\\system", clonetest::ReadFileBytes(built), false));

  ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "p2v", "D:\\Windows\\System32\\config\\SYSTEM"), ERROR_SUCCESS);
  const DWORD one = 1;
  ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "p2v\\ControlSet001\\Services\\viostor", "Start", REG_DWORD, &one, 4),
            ERROR_SUCCESS);
  char volume[MAX_PATH];
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointA("D:\\", volume, sizeof(volume)));
  ASSERT_TRUE(DeleteVolumeMountPointA("D:\\"));
  EXPECT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_NOT_READY) << "no letter: the hive stays loaded";
  ASSERT_TRUE(SetVolumeMountPointA("G:\\", volume));
  ASSERT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_SUCCESS);

  const std::string cut = machine.dir().File("ntfs.img");
  clonetest::CutLetteredVolume(disk, disk.ntfs, cut);
  const std::string copy = machine.dir().File("copy");
  clonetest::WriteFileBytes(copy, clonetest::RunChecked({"ntfscat", cut, "windows/system32/config/system"}));
  EXPECT_EQ(clonetest::RunChecked({"hivexget", copy, "\\ControlSet001\\Services\\viostor", "Start"}), "1\n");
}

// A hive of about a megabyte (4000 bytes a package): the SYSTEM hive's
// keys and packages padding it, which no test changes.
void WritePaddedHive(const std::string& path, int packages = 250) {
  clonetest::WriteSystemHive(path, 1, 1);
  clonetest::HiveBuilder builder(path);
  builder.SetDword("ControlSet001\\Services\\viostor", "Start", 3);
  for (int i = 0; i < packages; ++i)
    builder.SetRaw("DriverDatabase\\pkg" + std::to_string(i), "Data", REG_BINARY, std::string(4000, static_cast<char>(i)));
  builder.Commit();
}

// A hive of several pieces of the load's copy, whose size is no multiple of
// a piece (bytes after its bins, which the hive ignores), reaches its
// working copy byte for byte from a folder drive, an NTFS volume and a FAT
// volume (read whole, then handed over in pieces).
TEST(HiveLoadCopy, AHiveOfSeveralPiecesReachesItsWorkingCopyWhole) {
  struct Case {
    const char* where;
    char ntfsLetter;  // 0: D is a folder drive
    char fatLetter;
  };
  for (const Case c : {Case{"folder drive", 0, 0}, Case{"NTFS volume", 'D', 'F'}, Case{"FAT volume", 'F', 'D'}}) {
    const char* where = c.where;
    clonetest::MachineFixture machine;
    ASSERT_TRUE(clonetest::EnableHiveLoadPrivileges());
    const std::string built = machine.dir().File("built");
    WritePaddedHive(built, 400);
    const std::string image = clonetest::ReadFileBytes(built) + std::string(1000, 'z');
    ASSERT_GT(image.size(), size_t{3} << 19);
    if (c.ntfsLetter == 0) {
      clonetest::WriteFileBytes(machine.AddDrive('D') + "/system", image);
    } else {
      clonetest::AddLetteredDisk(machine, 0, c.ntfsLetter, c.fatLetter, 16);
      ASSERT_TRUE(platform::WriteDriveFile("D:\\system", image, false)) << where;
    }

    ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "p2v", "D:\\system"), ERROR_SUCCESS) << where;
    EXPECT_TRUE(clonetest::ReadFileBytes(machine.StateFolder() + "/hives/P2V.hive") == image) << where;
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "p2v\\DriverDatabase\\pkg399", 0, KEY_READ, &key), ERROR_SUCCESS)
        << where;
    std::string data(5000, '\0');
    DWORD size = static_cast<DWORD>(data.size());
    EXPECT_EQ(RegQueryValueExA(key, "Data", nullptr, nullptr, reinterpret_cast<LPBYTE>(data.data()), &size),
              ERROR_SUCCESS)
        << where;
    data.resize(size);
    EXPECT_EQ(data, std::string(4000, static_cast<char>(399))) << where;
    RegCloseKey(key);
    EXPECT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_SUCCESS) << where;
  }
}

size_t DifferingPages(const std::string& a, const std::string& b) {
  size_t count = 0;
  for (size_t at = 0; at < std::max(a.size(), b.size()); at += platform::kHivePageSize)
    count += at >= a.size() || at >= b.size() || a.compare(at, platform::kHivePageSize, b, at, platform::kHivePageSize) != 0;
  return count;
}

// A write-back puts only the pages that changed into the hive's file, in
// place; hivex reads the change there.
TEST(HiveWriteBack, WritesOnlyTheChangedPagesInPlace) {
  clonetest::MachineFixture machine;
  const std::string drive = machine.AddDrive('D');
  const std::string hive = drive + "/system";
  WritePaddedHive(hive);
  ASSERT_TRUE(clonetest::EnableHiveLoadPrivileges());
  const std::string before = clonetest::ReadFileBytes(hive);
  struct stat original {};
  ASSERT_EQ(stat(hive.c_str(), &original), 0);
  ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "p2v", "D:\\system"), ERROR_SUCCESS);
  const DWORD one = 1;
  for (int round = 0; round < 3; ++round)
    ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "p2v\\ControlSet001\\Services\\viostor", "Start", REG_DWORD, &one, 4),
              ERROR_SUCCESS);
  ASSERT_EQ(platform::WriteBackHive("p2v"), ERROR_SUCCESS);

  const std::string after = clonetest::ReadFileBytes(hive);
  EXPECT_LE(after.size(), before.size() + platform::kHivePageSize) << "hivex may add a bin";
  EXPECT_GE(DifferingPages(before, after), 2u);
  EXPECT_LE(DifferingPages(before, after), 4u) << "of " << before.size() / platform::kHivePageSize << " pages";
  struct stat now {};
  ASSERT_EQ(stat(hive.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, original.st_ino) << "the file was replaced";
  EXPECT_TRUE(platform::IsCleanHive(after));
  EXPECT_EQ(clonetest::RunChecked({"hivexget", hive, "\\ControlSet001\\Services\\viostor", "Start"}), "1\n");
  EXPECT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_SUCCESS);
  EXPECT_EQ(clonetest::ReadFileBytes(hive), after) << "nothing left to write at unload";
}

// Whether a loaded hive needs writing back is read from its working copy,
// not from the mount table: a commit made after a write-back reaches the
// file even when the table is as it was at the load (commits leave it as
// it is), and a flush with nothing new leaves the file alone.
TEST(HiveWriteBack, ACommitAfterAWriteBackReachesTheFileWhateverTheMountTableHolds) {
  clonetest::MachineFixture machine;
  const std::string drive = machine.AddDrive('D');
  const std::string hive = drive + "/system";
  WritePaddedHive(hive);
  ASSERT_TRUE(clonetest::EnableHiveLoadPrivileges());
  ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "p2v", "D:\\system"), ERROR_SUCCESS);
  const std::string table = machine.StateFolder() + "/layer.json";
  const std::string loaded = clonetest::ReadFileBytes(table);
  const char* key = "p2v\\ControlSet001\\Services\\viostor";
  for (const DWORD start : {DWORD{1}, DWORD{2}}) {
    ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, key, "Start", REG_DWORD, &start, 4), ERROR_SUCCESS);
    clonetest::WriteFileBytes(table + ".cut", loaded);  // the table is only ever renamed into place
    ASSERT_EQ(std::rename((table + ".cut").c_str(), table.c_str()), 0);
    ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    EXPECT_EQ(clonetest::RunChecked({"hivexget", hive, "\\ControlSet001\\Services\\viostor", "Start"}),
              std::to_string(start) + "\n");
  }
  const std::string flushed = clonetest::ReadFileBytes(hive);
  struct stat before {};
  ASSERT_EQ(stat(hive.c_str(), &before), 0);
  ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  ASSERT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_SUCCESS);
  struct stat after {};
  ASSERT_EQ(stat(hive.c_str(), &after), 0);
  EXPECT_EQ(clonetest::ReadFileBytes(hive), flushed);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "nothing was written";
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

// The record of the pages changed since the last write-back is appended
// without syncs: a power cut may leave it without the lines of the last
// commits, or with a line cut short. A record that lacks a commit the
// working copy shows is not trusted, and the whole file is written back.
TEST(HiveWriteBack, ARecordOfPagesThatLacksACommitGivesAWholeWriteBack) {
  struct Case {
    const char* cut;
    std::function<std::string(const std::vector<std::string>&)> keep;  // the record's lines left
  };
  const Case cases[] = {
      {"every commit's line lost", [](const auto& lines) { return lines[0]; }},
      {"the first commit's line lost", [](const auto& lines) { return lines[0] + lines[2]; }},
      {"the last line cut short",
       [](const auto& lines) { return lines[0] + lines[1] + lines[2].substr(0, lines[2].size() - 3); }},
  };
  for (const Case& c : cases) {
    clonetest::MachineFixture machine;
    const std::string drive = machine.AddDrive('D');
    const std::string hive = drive + "/system";
    WritePaddedHive(hive);
    ASSERT_TRUE(clonetest::EnableHiveLoadPrivileges());
    ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "p2v", "D:\\system"), ERROR_SUCCESS);
    // Two commits far apart in the hive: pages of their own.
    const DWORD one = 1;
    for (const char* key : {"p2v\\DriverDatabase\\pkg10", "p2v\\DriverDatabase\\pkg240"})
      ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, key, "Start", REG_DWORD, &one, 4), ERROR_SUCCESS) << key;
    const std::string record = machine.StateFolder() + "/hives/P2V.hive" + platform::kHivePagesSuffix;
    std::vector<std::string> lines;
    std::istringstream text(clonetest::ReadFileBytes(record));
    for (std::string line; std::getline(text, line);) lines.push_back(line + "\n");
    ASSERT_EQ(lines.size(), 3u) << "its start and a line per commit";
    clonetest::WriteFileBytes(record, c.keep(lines));

    ASSERT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_SUCCESS) << c.cut;
    for (const char* key : {"\\DriverDatabase\\pkg10", "\\DriverDatabase\\pkg240"})
      EXPECT_EQ(clonetest::RunCommand({"hivexget", hive, key, "Start"}).output, "1\n") << c.cut << " " << key;
  }
}

// A write-back starts the record of pages anew without a sync: a power cut
// may leave the record as it was before (its pages are written again) or
// the new one empty (the whole file is written back). Either way the next
// write-back brings every commit to the file.
TEST(HiveWriteBack, ARecordOfPagesLeftOldOrEmptyByACutStillBringsEveryCommit) {
  const char* const cuts[] = {"the record as before the write-back", "the new record empty"};
  for (const std::string cut : cuts) {
    clonetest::MachineFixture machine;
    const std::string drive = machine.AddDrive('D');
    const std::string hive = drive + "/system";
    WritePaddedHive(hive);
    ASSERT_TRUE(clonetest::EnableHiveLoadPrivileges());
    ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "p2v", "D:\\system"), ERROR_SUCCESS);
    const std::string record = machine.StateFolder() + "/hives/P2V.hive" + platform::kHivePagesSuffix;
    const DWORD one = 1;
    ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "p2v\\DriverDatabase\\pkg10", "Start", REG_DWORD, &one, 4),
              ERROR_SUCCESS);
    const std::string before = clonetest::ReadFileBytes(record);
    ASSERT_EQ(platform::WriteBackHive("p2v"), ERROR_SUCCESS);
    ASSERT_NE(clonetest::ReadFileBytes(record), before);
    clonetest::WriteFileBytes(record, cut == cuts[0] ? before : "");
    ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "p2v\\DriverDatabase\\pkg240", "Start", REG_DWORD, &one, 4),
              ERROR_SUCCESS);

    ASSERT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_SUCCESS) << cut;
    EXPECT_TRUE(platform::IsCleanHive(clonetest::ReadFileBytes(hive))) << cut;
    for (const char* key : {"\\DriverDatabase\\pkg10", "\\DriverDatabase\\pkg240"})
      EXPECT_EQ(clonetest::RunCommand({"hivexget", hive, key, "Start"}).output, "1\n") << cut << " " << key;
  }
}

// Another program's hive in the place of `hive`: the same hive with its
// DWORD values named Default (Select\Default; the free cells of earlier
// ones too) set to 7 in place, so the same size, and its sequence numbers
// raised, as a hive writer leaves them. Empty when `hive` holds no such
// value.
std::string OtherProgramsHive(std::string hive) {
  const std::string name = "Default";
  bool found = false;
  for (size_t at = hive.find("vk"); at != std::string::npos; at = hive.find("vk", at + 2)) {
    if (at + 0x14 + name.size() > hive.size() || hive.compare(at + 0x14, name.size(), name) != 0 ||
        hive[at + 2] != static_cast<char>(name.size()) || hive[at + 0x0C] != REG_DWORD)
      continue;
    hive.replace(at + 8, 4, std::string("\x07\0\0\0", 4));
    found = true;
  }
  if (!found) return {};
  clonetest::SetHiveField(hive, 4, clonetest::HiveField(hive, 4) + 5);
  clonetest::SetHiveField(hive, 8, clonetest::HiveField(hive, 8) + 5);
  return hive;
}

// Another program rewrites or replaces a loaded hive's file: the
// write-back and the unload then fail naming the file, write nothing into
// it (it stays as the other program wrote it, which hivex reads), and keep
// the working copy with the change. Before that, write-backs of our own
// follow each other as usual.
TEST(HiveWriteBack, AFileRewrittenByAnotherProgramIsLeftAsItWroteItAndNamed) {
  struct Case {
    const char* rewrite;
    bool ntfs;
    // Puts `other` in the place of the hive file ("D:\\system", at `native` on a folder drive).
    std::function<void(const std::string& native, const std::string& other)> write;
  };
  const auto setTimes = [](const std::string& native, const struct stat& like, time_t later) {
    const timespec times[2] = {like.st_atim, {like.st_mtim.tv_sec + later, like.st_mtim.tv_nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, native.c_str(), times, 0), 0);
  };
  const Case cases[] = {
      {"in place, the same size, its time set back to the same second", false,
       [&](const std::string& native, const std::string& other) {
         struct stat before {};
         ASSERT_EQ(stat(native.c_str(), &before), 0);
         const int fd = open(native.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
         close(fd);
         setTimes(native, before, 0);
       }},
      {"rewritten whole, later", false,
       [&](const std::string& native, const std::string& other) {
         struct stat before {};
         ASSERT_EQ(stat(native.c_str(), &before), 0);
         clonetest::WriteFileBytes(native, other);
         setTimes(native, before, 2);
       }},
      {"replaced by a rename", false,
       [](const std::string& native, const std::string& other) {
         clonetest::WriteFileBytes(native + ".other", other);
         ASSERT_EQ(std::rename((native + ".other").c_str(), native.c_str()), 0);
       }},
      {"in place on NTFS, the same size", true,
       [](const std::string&, const std::string& other) {
         ASSERT_TRUE(platform::WriteDriveFileAt("D:\\system", {platform::FilePiece{0, other}}));
       }},
      {"replaced on NTFS", true,
       [](const std::string&, const std::string& other) {
         ASSERT_TRUE(platform::WriteDriveFile("D:\\system", other, true));
       }},
      {"replaced by a rename on NTFS", true,
       [](const std::string&, const std::string& other) {
         ASSERT_TRUE(platform::WriteDriveFile("D:\\system.other", other, false));
         ASSERT_TRUE(DeleteFileA("D:\\system"));
         ASSERT_TRUE(MoveFileA("D:\\system.other", "D:\\system"));
       }},
  };
  for (const Case& c : cases) {
    clonetest::MachineFixture machine;
    ASSERT_TRUE(clonetest::EnableHiveLoadPrivileges());
    const std::string built = machine.dir().File("built");
    clonetest::WriteSystemHive(built, 2, 1);
    clonetest::HiveBuilder(built).SetDword("Select", "Default", 2).Commit();
    std::string native;
    std::optional<clonetest::LetteredDisk> disk;
    if (c.ntfs) {
      disk = clonetest::AddLetteredDisk(machine, 0, 'D', 'F', 16);
      ASSERT_TRUE(platform::WriteDriveFile("D:\\system", clonetest::ReadFileBytes(built), false)) << c.rewrite;
    } else {
      native = machine.AddDrive('D') + "/system";
      clonetest::WriteFileBytes(native, clonetest::ReadFileBytes(built));
    }
    // The hive file as an outside reader sees it.
    const auto fileBytes = [&] {
      if (!c.ntfs) return clonetest::ReadFileBytes(native);
      const std::string cut = machine.dir().File("ntfs.img");
      clonetest::CutLetteredVolume(*disk, disk->ntfs, cut);
      return clonetest::RunChecked({"ntfscat", cut, "system"});
    };
    const auto hivexget = [&](const std::string& bytes, const char* key, const char* value) {
      const std::string copy = machine.dir().File("oracle");
      clonetest::WriteFileBytes(copy, bytes);
      return clonetest::RunCommand({"hivexget", copy, key, value}).output;
    };
    ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "p2v", "D:\\system"), ERROR_SUCCESS) << c.rewrite;
    const char* key = "p2v\\ControlSet001\\Services\\viostor";
    for (const DWORD start : {DWORD{1}, DWORD{2}}) {
      ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, key, "Start", REG_DWORD, &start, 4), ERROR_SUCCESS);
      ASSERT_EQ(platform::WriteBackHive("p2v"), ERROR_SUCCESS) << c.rewrite;
      EXPECT_EQ(hivexget(fileBytes(), "\\ControlSet001\\Services\\viostor", "Start"), std::to_string(start) + "\n")
          << c.rewrite;
    }
    const DWORD three = 3;
    ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, key, "Start", REG_DWORD, &three, 4), ERROR_SUCCESS);
    const std::string other = OtherProgramsHive(fileBytes());
    ASSERT_FALSE(other.empty());
    c.write(native, other);
    ASSERT_EQ(fileBytes(), other) << c.rewrite;

    const std::string named = c.ntfs ? std::string("D:\\system") : std::filesystem::canonical(native).string();
    EXPECT_EQ(platform::WriteBackHive("p2v"), ERROR_FILE_INVALID) << c.rewrite;
    EXPECT_EQ(platform::LastHiveWriteBackProblem().rfind(named + ": ", 0), 0u) << platform::LastHiveWriteBackProblem();
    EXPECT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_FILE_INVALID) << c.rewrite;
    EXPECT_EQ(platform::LastHiveWriteBackProblem().rfind(named + ": ", 0), 0u) << platform::LastHiveWriteBackProblem();
    EXPECT_TRUE(fileBytes() == other) << c.rewrite << ": the other program's file was written into";
    EXPECT_EQ(hivexget(other, "\\Select", "Default"), "7\n") << c.rewrite;
    EXPECT_TRUE(platform::FindHive("p2v").has_value()) << c.rewrite;
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k), ERROR_SUCCESS) << c.rewrite;
    DWORD value = 0;
    DWORD size = 4;
    EXPECT_EQ(RegQueryValueExA(k, "Start", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size), ERROR_SUCCESS);
    EXPECT_EQ(value, 3u) << c.rewrite << ": the working copy keeps the change";
    RegCloseKey(k);
  }
}

// With the layer holding the writes not yet flushed, a power cut before any
// step of a write-back to an NTFS volume leaves a hive file that reads as
// the old hive, or (once it is marked as being written) is replayed from
// its log into the new one; the next write-back completes it.
TEST(HiveWriteBack, APowerCutBetweenAnyTwoStepsLeavesTheOldOrTheNewHive) {
  for (int stop : {0, 1, 2, 3, -1}) {
    const std::string what = "stopped before step " + std::to_string(stop);
    clonetest::MachineFixture machine;
    const auto disk = clonetest::AddLetteredDisk(machine, 0, 'D', 'F', 16);
    ASSERT_TRUE(clonetest::EnableHiveLoadPrivileges());
    const std::string built = machine.dir().File("built");
    WritePaddedHive(built);
    ASSERT_TRUE(platform::WriteDriveFile("D:\\system", clonetest::ReadFileBytes(built), false));
    machine.SetHoldUnflushedWrites(true);
    ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "p2v", "D:\\system"), ERROR_SUCCESS) << what;
    const DWORD one = 1;
    ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "p2v\\ControlSet001\\Services\\viostor", "Start", REG_DWORD, &one, 4),
              ERROR_SUCCESS);
    EXPECT_EQ(platform::WriteBackHive("p2v", stop), stop < 0 ? ERROR_SUCCESS : platform::kWriteBackStopped) << what;
    ASSERT_TRUE(platform::SimulatePowerLoss()) << what;

    const std::string cut = machine.dir().File("ntfs.img");
    clonetest::CutLetteredVolume(disk, disk.ntfs, cut);
    std::string file = clonetest::RunChecked({"ntfscat", cut, "system"});
    const bool marked = stop == 2 || stop == 3;
    EXPECT_EQ(platform::IsCleanHive(file), !marked) << what;
    if (!platform::IsCleanHive(file)) {
      ASSERT_TRUE(platform::ReplayHiveLogs(&file, {clonetest::RunChecked({"ntfscat", cut, "system.LOG1"})})) << what;
    }
    const std::string recovered = machine.dir().File("recovered");
    clonetest::WriteFileBytes(recovered, file);
    const bool changed = stop < 0 || stop >= 2;
    EXPECT_EQ(clonetest::RunChecked({"hivexget", recovered, "\\ControlSet001\\Services\\viostor", "Start"}),
              changed ? "1\n" : "3\n")
        << what;

    ASSERT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_SUCCESS) << what;
    clonetest::CutLetteredVolume(disk, disk.ntfs, cut);
    const std::string written = clonetest::RunChecked({"ntfscat", cut, "system"});
    EXPECT_TRUE(platform::IsCleanHive(written)) << what;
    clonetest::WriteFileBytes(recovered, written);
    EXPECT_EQ(clonetest::RunChecked({"hivexget", recovered, "\\ControlSet001\\Services\\viostor", "Start"}), "1\n")
        << what;
  }
}

// A working copy whose commit was cut after it was marked as being written
// and got part of its pages is completed from its log when next opened.
TEST(HiveWriteBack, AWorkingCopyCutInACommitIsCompletedFromItsLog) {
  clonetest::MachineFixture machine;
  const std::string drive = machine.AddDrive('D');
  WritePaddedHive(drive + "/system");
  ASSERT_TRUE(clonetest::EnableHiveLoadPrivileges());
  ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "p2v", "D:\\system"), ERROR_SUCCESS);
  const std::string working = machine.StateFolder() + "/hives/P2V.hive";
  const std::string w0 = clonetest::ReadFileBytes(working);
  const DWORD one = 1;
  ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "p2v\\ControlSet001\\Services\\Added", "Start", REG_DWORD, &one, 4),
            ERROR_SUCCESS);
  const std::string w1 = clonetest::ReadFileBytes(working);
  ASSERT_GE(DifferingPages(w0, w1), 3u);

  // Marked as being written; the first changed page of the bins written, the others not yet.
  std::string torn = w0;
  torn.resize(w1.size(), '\0');
  torn.replace(0, 4096, w1, 0, 4096);
  for (size_t at = 4096; at < w1.size(); at += 4096) {
    if (w0.compare(at, 4096, w1, at, 4096) == 0) continue;
    torn.replace(at, 4096, w1, at, 4096);
    break;
  }
  clonetest::SetHiveField(torn, 8, clonetest::HiveField(w1, 8) - 1);
  ASSERT_FALSE(platform::IsCleanHive(torn));
  clonetest::WriteFileBytes(working, torn);

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "p2v\\ControlSet001\\Services\\Added", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD value = 0;
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExA(key, "Start", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size), ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
  RegCloseKey(key);
  const std::string recovered = clonetest::ReadFileBytes(working);
  EXPECT_TRUE(platform::IsCleanHive(recovered));
  EXPECT_TRUE(recovered.compare(4096, std::string::npos, w1, 4096, std::string::npos) == 0) << "the bins of the commit";
  ASSERT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "p2v"), ERROR_SUCCESS);
  EXPECT_EQ(clonetest::RunChecked({"hivexget", drive + "/system", "\\ControlSet001\\Services\\Added", "Start"}), "1\n");
}

}  // namespace
