/*
 * Gives the layer a FileSystemSession for FAT volumes by running mtools programs against the
 * volume's place in the device, named as "device@@offset". OpenFatSession first checks the boot
 * sector at the window's offset and rejects anything that does not look like a FAT volume fitting
 * its partition. Each session call becomes one or two tool runs through RunTool, which collects
 * the output through a pipe. Calls that change the volume go through RunWriter, which holds the
 * disk's shared write lock for the whole run. Whole-file writes are done by copying a temporary
 * file in with mcopy, and WritesInPlace reports that writes at an offset are not available.
 */
#include "fat_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "disk_write_lock.h"
#include "little_endian.h"
#include "read_write_all.h"

using byteorder::GetLe16;
using byteorder::GetLe32;

extern char** environ;

namespace platform {
namespace {

// One boot sector, read from the start of the volume.
constexpr size_t kBootSectorBytes = 512;

// The tool's standard output (and error), and whether it exited with 0.
struct ToolRun {
  bool ok = false;
  // Set when the output would pass kMaxDriveFileBytes; from then on the output stops growing.
  bool tooLarge = false;
  std::string output;
};

// Runs an mtools program without a shell; standard input is /dev/null so a
// question of the tool ends it instead of waiting.
ToolRun RunTool(const std::vector<std::string>& args, bool keepStderr = true) {
  ToolRun run;
  int pipeFds[2];
  // O_CLOEXEC keeps the pipe's original descriptors out of the tool; the duplicates made on 1 and
  // 2 stay open in it.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  if (keepStderr)
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env;
  // Every inherited MTOOLS variable is dropped and none of the user's configuration is read, so
  // only the two settings added below apply.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "MTOOLS", 6) != 0) env.emplace_back(*e);
  env.emplace_back("MTOOLS_SKIP_CHECK=1");  // partitions made by other tools need not match mtools' taste
  env.emplace_back("MTOOLSRC=/dev/null");
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv needs writable char pointers, so the arguments are copied.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so that reading sees end of file once the tool exits.
  close(pipeFds[1]);
  if (err != 0) {
    close(pipeFds[0]);
    std::fprintf(stderr, "layer: cannot run %s: %s\n", args[0].c_str(), std::strerror(err));
    return run;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Too much output is marked and dropped, but reading goes on until the tool ends, so the tool
    // never blocks on a full pipe.
    if (run.output.size() + static_cast<size_t>(n) > kMaxDriveFileBytes) {
      run.tooLarge = true;
      continue;  // drain, so the tool can end
    }
    run.output.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // ok only for a normal exit with status 0; a tool killed by a signal counts as failed.
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// Turns the path parts into an mtools path, for example {"Windows", "big.bin"} becomes
// "::/Windows/big.bin"; no parts gives "::/".
std::string ToolPath(const PathParts& parts) {
  std::string path = "::";
  for (const auto& p : parts) path += "/" + p;
  return parts.empty() ? "::/" : path;
}

class FatSession : public FileSystemSession {
 public:
  explicit FatSession(const VolumeWindow& window)
      : disk_(window.disk), image_(window.device + "@@" + std::to_string(window.offset)) {}

  // Two runs: "mdir -b" finds which names are folders, and "mattrib" gives every entry's flags;
  // the folder bit is added by matching names.
  FileStatus List(const PathParts& folder, std::vector<DirEntry>* entries) override {
    entries->clear();
    // "mdir -b" names folders with a trailing "/"; "mattrib" gives the flags.
    ToolRun names = RunTool({"mdir", "-i", image_, "-a", "-b", ToolPath(folder) + (folder.empty() ? "" : "/")});
    if (!names.ok) return FileStatus::kPathNotFound;
    std::vector<std::string> folders;
    for (const auto& line : Lines(names.output))
      if (line.size() > 1 && line.back() == '/') folders.push_back(BaseName(line.substr(0, line.size() - 1)));
    // An empty listing means an empty folder, so mattrib is not run.
    if (names.output.empty()) return FileStatus::kOk;
    ToolRun flags = RunTool({"mattrib", "-i", image_, ToolPath(folder) + (folder.empty() ? "*" : "/*")});
    if (!flags.ok) return Fail("mattrib", flags);
    // "  A  SHR     ::/path/name"
    constexpr size_t kNameColumn = 13;
    for (const auto& line : Lines(flags.output)) {
      if (line.size() <= kNameColumn) continue;
      DirEntry entry;
      entry.name = BaseName(line.substr(kNameColumn));
      if (entry.name == "." || entry.name == ".." || entry.name.empty()) continue;
      if (line[2] == 'A') entry.attributes |= kAttrArchive;
      if (line[5] == 'S') entry.attributes |= kAttrSystem;
      if (line[6] == 'H') entry.attributes |= kAttrHidden;
      if (line[7] == 'R') entry.attributes |= kAttrReadOnly;
      for (const auto& f : folders)
        if (f == entry.name) entry.attributes |= kAttrDirectory;
      entries->push_back(entry);
    }
    return FileStatus::kOk;
  }

  FileStatus Read(const PathParts& file, std::string* data) override {
    // stderr is dropped so that tool messages never mix into the file's bytes; too much output is
    // checked before the exit status.
    ToolRun run = RunTool({"mtype", "-i", image_, ToolPath(file)}, false);
    if (run.tooLarge) return FileStatus::kTooLarge;
    if (!run.ok) return Fail("mtype", run);
    *data = std::move(run.output);
    return FileStatus::kOk;
  }

  FileStatus Create(const PathParts& file, const std::string& data) override {
    const char* tmpdir = std::getenv("TMPDIR");
    // The data goes to a private temporary file first, because mcopy copies from a file.
    std::string temp = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/clone-fat-XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return FileStatus::kFailed;
    const bool written = WriteAll(fd, data.data(), data.size()) == 0;
    close(fd);
    FileStatus status = FileStatus::kFailed;
    if (written) {
      ToolRun run = RunWriter({"mcopy", "-i", image_, temp, ToolPath(file)});
      status = run.ok ? FileStatus::kOk : Fail("mcopy", run);
      // mcopy's "Disk full" message is turned into kDiskFull, which the layer reports as
      // ERROR_DISK_FULL.
      if (!run.ok && run.output.find("Disk full") != std::string::npos) status = FileStatus::kDiskFull;
    }
    // The temporary file is removed whether or not the copy worked.
    unlink(temp.c_str());
    return status;
  }

  FileStatus MakeFolder(const PathParts& folder, bool) override { return Simple("mmd", {ToolPath(folder)}); }

  FileStatus Remove(const PathParts& path, bool folder) override {
    // Removing a folder first lists it, so a folder with entries gives kNotEmpty and a listing
    // error is passed on unchanged.
    if (folder) {
      std::vector<DirEntry> entries;
      const FileStatus listed = List(path, &entries);
      if (listed != FileStatus::kOk) return listed;
      if (!entries.empty()) return FileStatus::kNotEmpty;
    }
    return Simple(folder ? "mrd" : "mdel", {ToolPath(path)});
  }

  FileStatus Rename(const PathParts& from, const PathParts& to) override {
    return Simple("mren", {ToolPath(from), ToolPath(to)});
  }

  // Every call sets all four flags: read-only plus hidden, for example, becomes "+r +h -s -a".
  FileStatus SetAttributes(const PathParts& path, uint32_t attributes) override {
    auto flag = [&](uint32_t bit, const char* name) { return std::string(attributes & bit ? "+" : "-") + name; };
    return Simple("mattrib", {flag(kAttrReadOnly, "r"), flag(kAttrHidden, "h"), flag(kAttrSystem, "s"),
                              flag(kAttrArchive, "a"), ToolPath(path)});
  }

  // mtools writes whole files: drive_files.cpp replaces the file instead.
  bool WritesInPlace() const override { return false; }
  FileStatus WriteAt(const PathParts&, const std::vector<FilePiece>&) override { return FileStatus::kFailed; }

  // Nothing is held between calls, so closing has no work.
  FileStatus Close() override { return FileStatus::kOk; }

 private:
  // Splits on "\n", drops a trailing "\r" and leaves out empty lines.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }
  static std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  // Prints the tool's output to stderr and reports a plain failure.
  static FileStatus Fail(const char* tool, const ToolRun& run) {
    std::fprintf(stderr, "layer: %s failed: %s", tool, run.output.c_str());
    return FileStatus::kFailed;
  }
  // Every tool run through here changes the volume.
  FileStatus Simple(const char* tool, std::vector<std::string> args) {
    // Prepends the tool name and the image, for example mren -i image from to.
    args.insert(args.begin(), {tool, "-i", image_});
    ToolRun run = RunWriter(args);
    return run.ok ? FileStatus::kOk : Fail(tool, run);
  }
  // mtools writes the image itself: the disk's write lock is held around the
  // whole run, so a snapshot never sees half of it. (FAT volumes are never
  // monitored, so its writes need no journal records.)
  ToolRun RunWriter(const std::vector<std::string>& args) {
    // Shared mode on this disk's lock; if it cannot be taken, an empty ToolRun with ok false fails
    // the call.
    const DiskWriteLock held(disk_, DiskWriteLock::Mode::Shared);
    if (!held.held()) return ToolRun{};
    return RunTool(args);
  }

  // Disk number used for the write lock; image_ is the mtools image name with the volume's offset.
  unsigned disk_;
  std::string image_;
};

}  // namespace

// A device that cannot be opened gives kFailed; a readable volume that is not FAT returns null
// with kUnrecognized.
std::unique_ptr<FileSystemSession> OpenFatSession(const VolumeWindow& window, FileStatus* status) {
  *status = FileStatus::kUnrecognized;
  const int fd = open(window.device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *status = FileStatus::kFailed;
    return nullptr;
  }
  uint8_t boot[kBootSectorBytes];
  // A window shorter than one sector cannot hold a boot sector and is rejected without a read.
  const bool read = window.length >= kBootSectorBytes &&
                    pread(fd, boot, sizeof boot, static_cast<off_t>(window.offset)) == static_cast<ssize_t>(sizeof boot);
  close(fd);
  // Bytes 510 and 511 must carry the 0x55 0xAA boot signature.
  if (!read || boot[510] != 0x55 || boot[511] != 0xAA) return nullptr;
  const uint16_t bytesPerSector = GetLe16(boot + 11);
  const uint16_t smallCount = GetLe16(boot + 19);
  // The 16-bit total sector count at offset 19 is used unless it is zero; then the 32-bit count at
  // offset 32 is used.
  const uint64_t sectors = smallCount ? smallCount : GetLe32(boot + 32);
  // Sector size must be a power of two from 512 to 4096; 1536, for example, fails because 1536 &
  // 1535 is not zero.
  if (bytesPerSector < 512 || bytesPerSector > 4096 || (bytesPerSector & (bytesPerSector - 1)) != 0) return nullptr;
  // The volume must fit its window: with 512-byte sectors and an 8388608-byte window, more than
  // 16384 sectors is refused and reported.
  if (sectors == 0 || sectors > window.length / bytesPerSector) {
    std::fprintf(stderr, "layer: the FAT volume at %llu of %s is larger than its partition\n",
                 static_cast<unsigned long long>(window.offset), window.device.c_str());
    return nullptr;
  }
  *status = FileStatus::kOk;
  return std::make_unique<FatSession>(window);
}

}  // namespace platform
