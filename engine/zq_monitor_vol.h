// ZqMonitorVol: records which clusters of the monitored NTFS volumes are
// written while a migration runs. It loads the write-monitor driver
// RuRazoDuv, turns filtering on and runs one drain thread that fetches the
// driver's write records and marks the written clusters in per-volume
// bitmaps (bit c, least significant first within each byte, is cluster c).
//
// Threads: the clone job's thread calls every operation; the drain thread
// only marks the current bitmap of a slot. The critical section guards the
// bitmaps and the current index. A drain thread that ends on an error
// latches a failure: from then on SwitchBitmap, GetBitmap and IsRunning
// report it, so an incomplete change set is never handed out.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "dynamic_disk_enumerator.h"
#include "win_types.h"

struct ZqExtent {
  uint32_t diskNumber = 0;
  uint64_t volBegin = 0;   // bytes within the volume, ends inclusive
  uint64_t volEnd = 0;
  uint64_t diskBegin = 0;  // bytes on the disk, ends inclusive
  uint64_t diskEnd = 0;
};

constexpr int kZqMaxVolumes = 26;
constexpr int kZqMaxExtents = 100;
constexpr int kZqVolNameLength = 261;

struct ZqVolumeSlot {
  wchar_t volName[kZqVolNameLength];
  char letter;
  int32_t extentCount;
  uint32_t volumeType;  // 1 basic, else the dynamic type (2..6)
  uint64_t stripeSize;  // bytes
  ZqExtent extents[kZqMaxExtents];
  int64_t clusterCount;
  uint64_t bitmapSize;  // bytes per bitmap
  uint32_t clusterSize;
  int32_t currentBitmap;
  uint64_t* bitmaps[3];  // 0 and 1 record in turn, 2 accumulates; 64-bit words
};

constexpr uint32_t kZqVolumeBasic = 1;

// Mapping of a disk byte x on extent `column` of a striped or RAID-5 slot to
// a volume cluster: -1 when it cannot be mapped, -2 for a RAID-5 parity unit.
int64_t ZqStripedCluster(const ZqVolumeSlot& slot, uint32_t column, uint64_t x);
int64_t ZqRaid5Cluster(const ZqVolumeSlot& slot, uint32_t column, uint64_t x);

class ZqMonitorVol {
 public:
  static constexpr uint32_t kDriverVersion = 100;
  static constexpr uint32_t kRecordBufferSize = 65520;
  static constexpr int kBusySleepMs = 1;
  static constexpr int kIdleSleepMs = 10;
  static constexpr DWORD kStopWaitMs = 50000;

  ZqMonitorVol();
  ~ZqMonitorVol();

  // Empties the table; a running monitor is stopped first.
  void ClearVolumes();
  // The new count, or -1 (table full, name too long, cluster size 0).
  int AddVol(const wchar_t* volName, char letter, uint32_t clusterSize);
  // Loads the driver and starts the drain thread; true at once for an empty
  // table. A running monitor is stopped first.
  bool Start();
  bool SwitchBitmap(int volIndex);
  // A new copy of the accumulated bitmap of the slot lettered `letter`
  // (release with free()), and its bit count.
  bool GetBitmap(char letter, uint8_t** bitmap, uint64_t* bits);
  // Ends filtering, unloads the driver, clears the running flag and joins the
  // drain thread (also when the driver refuses to stop filtering).
  bool Stop();

  // True while the drain thread runs and has latched no failure.
  bool IsRunning() const { return m_running.load() != 0 && !m_failed.load(); }
  // Asks the drain thread for a snapshot-complete mark; the event is reset
  // first so an earlier signal cannot end the caller's wait.
  void RequestSnapComplete();

  int32_t m_monitor_num = 0;
  std::atomic<uint8_t> m_running{0};
  std::atomic<uint8_t> m_snapCompleteRequest{0};
  HANDLE m_snap_completed_event = nullptr;  // auto-reset

  ZqMonitorVol(const ZqMonitorVol&) = delete;
  ZqMonitorVol& operator=(const ZqMonitorVol&) = delete;

  // Folds one batch of driver records (whole 24-byte records) into the
  // bitmaps; false on an unrecognised volume type. For the drain thread
  // and for tests.
  bool HandleRecords(const uint8_t* records, uint32_t bytes);
  // Gives slot `index` (already added) a layout and fresh bitmaps without
  // asking Windows, for tests of the mapping: what initialsectors fills in.
  bool SetSlotLayout(int index, uint32_t volumeType, uint64_t stripeSize, const ZqExtent* extents, int count,
                     int64_t clusterCount);
  const ZqVolumeSlot& Slot(int index) const { return m_slots[index]; }

 private:
  bool initialsectors(int volIndex);
  bool initDynamicVolume(int volIndex);
  bool AllocateBitmaps(ZqVolumeSlot& slot);
  bool starttrace();
  void handle_thread();
  void FoldAndSwitch(ZqVolumeSlot& slot);
  void MarkWrite(ZqVolumeSlot& slot, const ZqExtent& extent, uint32_t column, uint64_t first, uint64_t last);
  void ReleaseBitmaps();
  bool Control(DWORD code, void* out, DWORD outSize, DWORD* returned);

  ZqVolumeSlot* m_slots;  // kZqMaxVolumes, zeroed
  HANDLE m_device = INVALID_HANDLE_VALUE;
  uint32_t m_lastSequence = 0;  // the drain thread's
  std::mutex m_lock;            // the critical section: bitmaps and current indexes
  std::thread m_thread;
  std::atomic<bool> m_failed{false};
  DynamicDiskEnumerator m_enumerator;
};
