// ZqMonitorVol: records which clusters of the monitored NTFS volumes are
// written while a migration runs. It loads the write-monitor driver
// RuRazoDuv, turns filtering on and runs one drain thread that fetches the
// driver's write records and marks the written clusters in per-volume
// bitmaps (bit c, least significant first within each byte, is cluster c).
//
// Threads: the clone job's thread calls every operation; the drain thread
// only marks the current bitmap of a slot. The gate's lock is the critical
// section: it guards the bitmaps and the current index, and the drain
// thread touches the monitor only while it holds it and the gate says the
// monitor is still there (a monitor destroyed while its thread is stuck in
// the driver leaves the thread behind). A drain thread that ends on an
// error, and a write that maps to no cluster, latch a failure: from then on
// SwitchBitmap, GetBitmap and IsRunning report it, so an incomplete change
// set is never handed out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dynamic_disk_enumerator.h"
#include "machine_lock.h"
#include "volume_slot.h"
#include "win_types.h"

// What the drain thread shares with its monitor; it outlives a monitor that
// is destroyed while the thread is stuck in the driver.
struct ZqDrainGate {
  std::mutex lock;  // the critical section: bitmaps, current indexes, the fields below
  std::condition_variable endedSignal;
  bool attached = true;  // false once the monitor is gone
  bool ended = true;     // no drain thread runs
  HANDLE orphanDevice = INVALID_HANDLE_VALUE;  // closed by a thread left behind
};

class ZqMonitorVol {
 public:
  static constexpr uint32_t kDriverVersion = 100;
  static constexpr uint32_t kRecordBufferSize = 65520;
  static constexpr int kBusySleepMs = 1;
  static constexpr int kIdleSleepMs = 10;
  static constexpr DWORD kStopWaitMs = 50000;  // the default of Settings().monitorStopWaitMs

  ZqMonitorVol();
  ~ZqMonitorVol();

  // Empties the table; a running monitor is stopped first.
  void ClearVolumes();
  // The new count, or -1 (table full, name too long, cluster size 0).
  int AddVol(const wchar_t* volName, VolumeLetter letter, uint32_t clusterSize);
  // Loads the driver and starts the drain thread; true at once for an empty
  // table. A running monitor is stopped first. False, with the cause logged
  // and nothing loaded, for a layout the mapping cannot serve (a striped or
  // RAID-5 stripe of 0 or larger than a column, a volume larger than its
  // disk extents, an unknown volume type), while an earlier drain thread of
  // this monitor still runs, and while another monitor of the machine (in
  // any process) records.
  bool Start();
  bool SwitchBitmap(int volIndex);
  // A new copy of the accumulated bitmap of the slot lettered `letter`
  // (release with free()), and its bit count.
  bool GetBitmap(VolumeLetter letter, uint8_t** bitmap, uint64_t* bits);
  // Ends filtering, unloads the driver, clears the running flag and waits
  // for the drain thread, at most Settings().monitorStopWaitMs (also when
  // the driver refuses to stop filtering). False when the driver refused or
  // the thread did not end in time; the bitmaps then stay allocated.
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

 private:
  friend class ZqMonitorVolTestSeam;  // zq_monitor_vol_test_seam.h

  // Folds one batch of driver records (whole 24-byte records) into the
  // bitmaps under the lock; false on an unrecognised volume type. A write
  // that maps to no cluster latches a failure.
  bool HandleRecords(const uint8_t* records, uint32_t bytes);
  // Gives slot `index` (already added) a layout and fresh bitmaps without
  // asking Windows: what initialsectors fills in.
  bool SetSlotLayout(int index, uint32_t volumeType, uint64_t stripeSize, const ZqExtent* extents, int count,
                     int64_t clusterCount);
  // The layout of slot `volIndex` from Windows and the disks' databases
  // (volume_layout.h), and fresh bitmaps.
  bool initialsectors(int volIndex);
  bool AllocateBitmaps(ZqVolumeSlot& slot);
  bool starttrace();
  static void handle_thread(ZqMonitorVol* self, std::shared_ptr<ZqDrainGate> gate, HANDLE device);
  // One cycle of the drain thread; false when the thread is to end.
  bool DrainOnce(ZqDrainGate& gate, HANDLE device, std::vector<uint8_t>& buffer);
  bool HandleRecordsLocked(const uint8_t* records, uint32_t bytes);
  void FoldAndSwitch(ZqVolumeSlot& slot);
  // Waits up to `ms` for the drain thread to end and joins it; true when no
  // thread is left.
  bool WaitDrainThread(uint32_t ms);
  void ReleaseBitmaps();
  bool Control(DWORD code, void* out, DWORD outSize, DWORD* returned);

  ZqVolumeSlot* m_slots;  // kZqMaxVolumes, zeroed
  HANDLE m_device = INVALID_HANDLE_VALUE;
  uint32_t m_lastSequence = 0;  // the drain thread's
  std::shared_ptr<ZqDrainGate> m_gate = std::make_shared<ZqDrainGate>();
  std::thread m_thread;
  std::atomic<bool> m_failed{false};
  platform::MachineLock m_recordingLock;  // held from the driver's load until a stop that ended everything
  DynamicDiskEnumerator m_enumerator;
};
