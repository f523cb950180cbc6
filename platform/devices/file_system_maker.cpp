/*
 * Builds a new NTFS or FAT32 file system for a volume. MakeFileSystem takes the disk's table lock,
 * finds the volume's partition again in a fresh read of the layout and, for a full format, zeroes
 * the partition's window first. It then hands an argument list to BuildAndSplice. BuildAndSplice
 * sizes a sparse temporary file to the partition, runs the tool on it through RunTool and lets a
 * per-format check reject the tool's output. Only after that does SpliceIntoVolume copy the file's
 * data extents into the volume through a volume handle. Each failure returns false with the reason
 * in *message.
 */
#include "file_system_maker.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "disk_table.h"
#include "disk_write_lock.h"
#include "disk_writer.h"
#include "file_api.h"

// The process environment, passed to posix_spawnp so the tool inherits it.
extern char** environ;

namespace platform {
namespace {

// The geometry handed to both tools comes from the disk constants, so their boot sectors agree
// with what the layer reports.
constexpr uint32_t kHeads = kTracksPerCylinder;
constexpr uint32_t kTrackSectors = kSectorsPerTrack;
// Size of the copy buffer, and so the most one pread or WriteFile moves.
constexpr size_t kCopyChunk = 1 << 20;
// For example, a 204800-sector partition is zeroed 2048 sectors at a time, while a 50-sector one
// gets 1-sector steps and reports 2, 4, …, 100.
constexpr uint64_t kZeroSteps = 100;  // a full format reports each hundredth
constexpr size_t kMaxToolOutput = 64 * 1024;  // enough for any message of the two tools
// Only checked when the caller picks the cluster size. For example, 64 MiB with 4096-byte clusters
// gives 16384 clusters, so it is refused.
constexpr uint64_t kFat32MinClusters = 65525;
// Text searched for in mkfs.fat's output. It catches the too-few-clusters case when the tool chose
// the cluster size itself and still exited with 0.
constexpr const char* kFat32TooFewClusters = "Number of clusters for 32 bit FAT is less";
// Searched in this order, and the first executable match wins.
constexpr const char* kToolFolders[] = {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"};

// Runs a file-system tool without a shell; its output (standard output and
// error) goes to *output. True when it exits with 0.
bool RunTool(const std::vector<std::string>& argv, std::string* output) {
  // Falls back to the bare name, so that posix_spawnp searches PATH when no listed folder has the
  // tool.
  std::string program = argv[0];
  for (const char* folder : kToolFolders) {
    if (access((std::string(folder) + argv[0]).c_str(), X_OK) == 0) {
      program = std::string(folder) + argv[0];
      break;
    }
  }
  int pipeFds[2];
  // O_CLOEXEC keeps stray copies of the pipe out of the child. Only the dup2'd descriptors, which
  // do not inherit the flag, reach it.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    *output = "cannot create a pipe";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  // Standard input comes from /dev/null, so a tool that asks for confirmation reads end-of-file
  // instead of waiting.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read would never see end-of-file and the loop below
  // would block forever.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    *output = "cannot start " + argv[0];
    return false;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output stops growing at about kMaxToolOutput, since one last read can overshoot by up to
    // 4095 bytes. The pipe is still drained to the end so the tool never blocks on a full pipe.
    if (output->size() < kMaxToolOutput) output->append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool killed by a signal, or exiting nonzero, counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Zeroes the window through the disk's one write path (holes in an image
// file, zeroed blocks on a device), a hundredth at a time (whole sectors),
// reporting each; the disk's write lock is held throughout.
bool ZeroWindow(const DiskLayout& disk, const PartitionEntry& part, const FormatRequest& request,
                std::string* message) {
  // Opens the raw image or device itself rather than a volume handle. ZeroDisk is given
  // blockDevice to choose how it zeroes.
  const int fd = open(disk.path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *message = "cannot open the disk for writing";
    return false;
  }
  const uint64_t sectors = part.lengthBytes / kDiskSectorSize;
  // The step is a hundredth of the sectors, rounded up, and at least one sector. The last step is
  // cut short by the min below, so a length that is not a whole number of sectors is still
  // covered.
  const uint64_t step = std::max<uint64_t>((sectors + kZeroSteps - 1) / kZeroSteps, 1) * kDiskSectorSize;
  bool done = true;
  {
    // One shared write lock spans every step, and the scope releases it before the descriptor is
    // closed.
    const DiskWriteLock held(disk.diskNumber, DiskWriteLock::Mode::Shared);
    for (uint64_t at = 0; done && at < part.lengthBytes; at += step) {
      const uint64_t length = std::min<uint64_t>(step, part.lengthBytes - at);
      done = ZeroDisk(held, disk.diskNumber, fd, disk.blockDevice, part.startByte + at, length);
      if (done && request.progress)
        request.progress(static_cast<unsigned>((at + length) * kZeroSteps / part.lengthBytes));
    }
  }
  close(fd);
  if (!done) *message = "cannot clear the volume";
  return done;
}

// Copies the data extents of `image` into the volume through the layer, so
// the volume's window bounds every write and caches are dropped afterwards.
bool SpliceIntoVolume(const std::string& image, const VolumeRef& volume, std::string* message) {
  const int in = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *message = "cannot read the new file system";
    return false;
  }
  // Writing through the layer's volume handle keeps every offset inside the partition's window and
  // sends it along the disk's write path.
  HANDLE out = CreateFileA(volume.GuidPath().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    close(in);
    *message = "cannot open the volume for writing";
    return false;
  }
  std::vector<char> buffer(kCopyChunk);
  bool ok = true;
  // SEEK_DATA returns -1 once no data is left (or for a file with none). That ends the loop, so
  // unwritten regions of the sparse file are never copied.
  off_t at = lseek(in, 0, SEEK_DATA);
  while (ok && at >= 0) {
    // The implicit hole at end-of-file bounds the last extent, so hole never passes the file's
    // size.
    const off_t hole = lseek(in, at, SEEK_HOLE);
    for (off_t pos = at; ok && pos < hole;) {
      const size_t want = static_cast<size_t>(std::min<off_t>(hole - pos, static_cast<off_t>(kCopyChunk)));
      const ssize_t got = pread(in, buffer.data(), want, pos);
      // The temporary file's offset is reused as the volume offset, so the image maps one-to-one
      // onto the window. For example, pos 0x100000200 becomes Offset 0x200 and OffsetHigh 1.
      OVERLAPPED where{};
      where.Offset = static_cast<DWORD>(static_cast<uint64_t>(pos));
      where.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(pos) >> 32);
      DWORD written = 0;
      // A failed or empty read, a failed write or a short write ends both loops.
      ok = got > 0 && WriteFile(out, buffer.data(), static_cast<DWORD>(got), &written, &where) &&
           written == static_cast<DWORD>(got);
      pos += got > 0 ? got : 0;
    }
    at = lseek(in, hole, SEEK_DATA);
  }
  // The flush runs only after a full copy. It is what makes the new file system durable on the
  // disk.
  ok = ok && FlushFileBuffers(out);
  CloseHandle(out);
  close(in);
  if (!ok) *message = "cannot write the new file system into the volume";
  return ok;
}

// Runs the tool `argv` (the path of a sparse temporary file of the volume's
// size appended) and, when `accept` takes its output, splices what it wrote
// into the volume. Nothing reaches the volume before the tool has ended and
// its output was checked.
bool BuildAndSplice(const VolumeRef& volume, std::vector<std::string> argv,
                    const std::function<bool(std::string*)>& accept, std::string* message) {
  std::string temp = (std::filesystem::temp_directory_path() / "format-XXXXXX").string();
  // mkstemp rewrites the XXXXXX of temp in place, so temp then holds the real path.
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    *message = "cannot create a temporary file";
    return false;
  }
  // Extending an empty file makes it sparse. The tool sees a target of the partition's exact size
  // with no data in it.
  const bool sized = ftruncate(fd, static_cast<off_t>(volume.partition.lengthBytes)) == 0;
  close(fd);
  // The temporary path goes last, where both tools expect their target.
  argv.push_back(temp);
  // Short-circuit order. The tool runs only on a sized file, accept sees its output in *message,
  // and the splice happens only after acceptance. On a tool failure, *message keeps the tool's own
  // output.
  const bool made = sized && RunTool(argv, message) && accept(message) && SpliceIntoVolume(temp, volume, message);
  // The temporary file is removed on every path once the tool is done with it.
  unlink(temp.c_str());
  if (!sized) *message = "cannot size a temporary file";
  return made;
}

bool MakeNtfs(const VolumeRef& volume, const FormatRequest& request, std::string* message) {
  // mkntfs is forced onto a plain file (-F), quick (-Q) and quiet (-q). It is given the sector
  // size, the partition's first sector as its start (-p) and the heads and sectors per track. For
  // example, a partition at byte 1048576 with 512-byte sectors gets -p 2048.
  std::vector<std::string> argv = {"mkntfs", "-F", "-Q", "-q", "-s", std::to_string(kDiskSectorSize),
                                   "-p", std::to_string(volume.partition.startByte / kDiskSectorSize),
                                   "-H", std::to_string(kHeads), "-S", std::to_string(kTrackSectors)};
  if (request.clusterBytes) argv.insert(argv.end(), {"-c", std::to_string(request.clusterBytes)});
  if (!request.label.empty()) argv.insert(argv.end(), {"-L", request.label});
  // A zero exit status is all mkntfs needs.
  return BuildAndSplice(volume, argv, [](std::string*) { return true; }, message);
}

bool MakeFat32(const VolumeRef& volume, const FormatRequest& request, std::string* message) {
  // Fewer clusters than FAT32's minimum would make a volume that readers
  // take for FAT16; mkfs.fat only warns, so it is refused here.
  if (request.clusterBytes && volume.partition.lengthBytes / request.clusterBytes < kFat32MinClusters) {
    *message = "The volume is too small for FAT32 with this cluster size.";
    return false;
  }
  const uint64_t startSector = volume.partition.startByte / kDiskSectorSize;
  // -I lets mkfs.fat write to a whole file without its partition checks. -h records the
  // partition's first sector as hidden sectors, and -g takes heads/sectors.
  std::vector<std::string> argv = {"mkfs.fat", "-F", "32", "-I", "-S", std::to_string(kDiskSectorSize),
                                   "-h", std::to_string(startSector),
                                   "-g", std::to_string(kHeads) + "/" + std::to_string(kTrackSectors)};
  // mkfs.fat counts clusters in sectors. For example, 4096-byte clusters with 512-byte sectors
  // give -s 8.
  if (request.clusterBytes) argv.insert(argv.end(), {"-s", std::to_string(request.clusterBytes / kDiskSectorSize)});
  if (!request.label.empty()) argv.insert(argv.end(), {"-n", request.label});
  // Replaces the tool's warning with the caller's message and rejects the result before anything
  // is spliced.
  auto enoughClusters = [](std::string* output) {
    if (output->find(kFat32TooFewClusters) == std::string::npos) return true;
    *output = "The volume is too small for FAT32 with this cluster size.";
    return false;
  };
  return BuildAndSplice(volume, argv, enoughClusters, message);
}

}  // namespace

bool MakeFileSystem(const VolumeRef& volume, const FormatRequest& request, std::string* message) {
  // The table lock is held through zeroing and the whole build, so the layout cannot change
  // between the lookup and the writes.
  DiskTableLock lock(volume.diskNumber);
  DiskLayout disk;
  if (!lock.held() || !ReadDiskLayout(volume.diskNumber, &disk)) {
    *message = "the disk cannot be opened";
    return false;
  }
  const PartitionEntry* part = nullptr;
  // All three of number, start and length must match. A partition that was renumbered, moved or
  // resized counts as gone.
  for (const auto& p : disk.partitions)
    if (p.number == volume.partition.number && p.startByte == volume.partition.startByte &&
        p.lengthBytes == volume.partition.lengthBytes)
      part = &p;
  if (!part) {
    *message = "the volume is no longer on the disk";
    return false;
  }
  if (!request.quick && !ZeroWindow(disk, *part, request, message)) return false;
  // RunTool appends to *message, so it is emptied first. Otherwise a failed tool's output would
  // follow text left over from earlier.
  message->clear();
  return request.kind == FileSystemKind::kNtfs ? MakeNtfs(volume, request, message)
                                               : MakeFat32(volume, request, message);
}

}  // namespace platform
