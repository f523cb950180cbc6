// The kernel object behind a HANDLE of a file, a disk or a volume (static or
// dynamic): its reads and writes, file pointer, size, flush, byte-range locks
// and the cross-process volume lock. Opened by device_open.h and
// file_open.h, used by the file API (file_api.h) and the device controls
// (device_control.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "disk_device.h"
#include "dynamic_volume.h"
#include "file_api.h"
#include "handle.h"
#include "machine.h"

namespace platform {

// A file, a disk or a volume behind a HANDLE. Disks and volumes are windows
// [base, base + length) of the disk's image file or block device; a dynamic
// volume's bytes go through its disks' layout (dynamicIo), or through `fd`
// for a snapshot's view of one.
class FileObject : public KernelObject {
 public:
  enum class Kind { File, Disk, Volume, DynamicVolume };

  ~FileObject() override;

  int fd = -1;
  Kind kind = Kind::File;
  bool writable = false;
  bool append = false;        // files: every write goes to the end
  std::string createdFile;  // files: its path when the open created it; its folder is synced at the first flush
  bool blockDevice = false;
  uint64_t base = 0;
  uint64_t length = 0;
  DiskLayout layout;                 // the disk as it was at open (disks and volumes)
  std::optional<VolumeRef> volume;  // volumes
  std::optional<DynamicVolume> dynamicVolume;  // dynamic volumes: as the machine description gives them
  std::optional<DynamicLayout> dynamicLayout;  // dynamic volumes: unset when the volume cannot be served
  std::shared_ptr<DynamicVolumeIo> dynamicIo;  // dynamic volumes but snapshot views

  bool IsDevice() const { return kind != Kind::File; }
  // A dynamic volume's data is served only when its layout is whole;
  // otherwise ERROR_UNRECOGNIZED_VOLUME.
  bool ServedWhole() const;

  // Current size: the window for devices, the file's size otherwise.
  bool Size(uint64_t* size) const;

  // ReadFile and WriteFile on this object: at ov's offset when given (the
  // pointer stays), else at the pointer, which moves by what was done. A
  // device's read stops at its window's end; a write past it fails
  // (ERROR_SECTOR_NOT_FOUND). FALSE with the last error set and *done the
  // bytes that were transferred.
  BOOL Read(void* buffer, DWORD toRead, DWORD* done, const OVERLAPPED* ov);
  BOOL Write(const void* buffer, DWORD toWrite, DWORD* done, const OVERLAPPED* ov);

  // Moves the pointer; a target below 0 or above `limit` fails and leaves
  // it where it was.
  bool Seek(int64_t distance, DWORD method, uint64_t* newPosition, uint64_t limit = INT64_MAX);

  // Makes what was written durable (the disk's held writes, a created
  // file's folder entry); false with the last error set.
  bool Flush();

  // A byte-range lock of a file (LockFileEx). The range is recorded before
  // the wait, so two threads of one handle never both wait for it.
  bool LockRange(uint64_t start, uint64_t count, bool exclusive, bool wait);

  // Releases exactly a range LockRange took.
  bool UnlockRange(uint64_t start, uint64_t count);

  // Takes the cross-process volume lock; false when another handle has it.
  bool Lock();
  bool Unlock();

 private:
  static uint64_t Offset(const OVERLAPPED& ov) { return (static_cast<uint64_t>(ov.OffsetHigh) << 32) | ov.Offset; }
  uint64_t CurrentSize() const;
  // A plain file's write (no disk: no lock, no journal). An append handle's
  // descriptor is in append mode: each write lands at the end.
  bool WriteFileBytes(const void* buffer, uint64_t length, uint64_t offset, uint64_t* put);
  // Writes through the disk and drops the page caches that would otherwise
  // serve stale data: the disk's own and its partition nodes', which Linux
  // keeps apart from the disk's (a write through the disk does not reach
  // them).
  void FlushDevice();

  std::mutex mutex_;  // guards position_, lockFd_ and ranges_
  uint64_t position_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;  // byte ranges locked through this handle: start, count
  std::atomic<bool> dirty_{false};  // set by writers that may not hold mutex_
  std::atomic<bool> folderSynced_{false};  // createdFile's folder synced once
  int lockFd_ = -1;
};

}  // namespace platform
