// CHardDisk: a physical disk opened as the device "\\.\PhysicalDriveN", read
// and written at byte offsets; its boot signature can be rewritten and its
// properties refreshed. Used by one thread at a time; no locking.
#pragma once

#include <cstdint>
#include <memory>

#include "win_types.h"

class CHardDisk {
 public:
  static constexpr uint32_t kDefaultDiskNumber = 12;
  static constexpr uint32_t kSectorSize = 512;

  CHardDisk();
  explicit CHardDisk(uint32_t diskNumber);
  // Closes the disk when it is still open.
  ~CHardDisk();

  CHardDisk(const CHardDisk&) = delete;
  CHardDisk& operator=(const CHardDisk&) = delete;

  // The alignment of buffer, offset and size that lets a write bypass the
  // system's cache (a multiple of every sector size).
  static constexpr uint32_t kUnbufferedAlignment = 4096;

  // Opens "\\.\PhysicalDrive<number>" for reading and writing, and a second
  // handle that writes past the system's cache (FILE_FLAG_NO_BUFFERING):
  // large writes then go straight from the caller's buffer to the disk,
  // without a copy into the cache that a flush would write out again. When
  // only the second cannot be opened (logged), every write takes the first.
  bool OpenDisk();
  // Closes valid handles; a failed close leaves the handle as it was.
  void CloseDisk();

  // Transfer exactly `size` bytes at `byteOffset` from the start of the disk;
  // any shortfall is a failure (last error ERROR_HANDLE_EOF when the system
  // reported none). A write whose buffer, offset and size are
  // multiples of kUnbufferedAlignment goes through the uncached handle.
  bool ReadDiskBySector(uint64_t byteOffset, uint32_t size, uint8_t* buffer);
  bool WriteDiskBySector(uint64_t byteOffset, uint32_t size, const uint8_t* buffer);

  // 0 hides the partition table (last two bytes of sector 0 := 0), 0x55AA
  // restores it (0x55, 0xAA); other values are refused and nothing is written.
  bool SetMBRSignature(uint16_t value);
  // Asks the system to re-read the disk's properties and partition table.
  bool Rescan();
  // Makes every write made so far to the disk (by any handle, cached or
  // not) durable: FlushFileBuffers on the disk. False (logged) when it fails.
  bool Flush();

  uint32_t GetDiskNumber() const { return m_diskNumber; }
  void SetDiskNumber(uint32_t number) { m_diskNumber = number; }
  uint32_t GetSectorSize() const { return m_sectorSize; }
  HANDLE GetHandle() const { return m_hDisk; }

 private:
  enum class Direction { kRead, kWrite };
  // The one path of both transfers: checks the buffer and the handle, seeks
  // to `byteOffset` and moves exactly `size` bytes into `into` (a read) or
  // from `from` (a write); the other pointer is unused. A shortfall fails
  // with the last error ERROR_HANDLE_EOF; every failure is logged.
  bool Transfer(Direction direction, uint64_t byteOffset, uint32_t size, uint8_t* into, const uint8_t* from);

  uint32_t m_diskNumber;
  uint32_t m_sectorSize;
  HANDLE m_hDisk;
  HANDLE m_hUncached = INVALID_HANDLE_VALUE;  // FILE_FLAG_NO_BUFFERING, writes only
};
