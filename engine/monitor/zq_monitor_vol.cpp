/*
 * Runs the write monitor. AddVol collects volumes; Start parses the disks, reads each layout and
 * allocates its three bitmaps, takes the machine-wide recording lock, loads the driver and starts
 * a drain thread. The thread polls the driver for write records, maps each onto the slots under
 * the gate's lock and sleeps between polls. SwitchBitmap and GetBitmap fold the two recording
 * bitmaps into the accumulated one under that same lock, and GetBitmap hands out and clears it.
 * Stop halts filtering, unloads the driver and waits a bounded time for the thread; the shared
 * gate lets a thread that outlives the monitor end without touching it.
 */
#include "zq_monitor_vol.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "clone_settings.h"
#include "code_page.h"
#include "driver_control.h"
#include "file_api.h"
#include "ioctl.h"
#include "little_endian.h"
#include "log_writer.h"
#include "overflow.h"
#include "rurazoduv_ioctl.h"
#include "system_info.h"
#include "volume_layout.h"

// Bitmap words are copied out byte by byte, so cluster i is bit i % 8 of byte i / 8 only on a
// little-endian machine.
static_assert(std::endian::native == std::endian::little, "bitmap words are handed out as bytes");

namespace {

constexpr uint32_t kRecordSize = sizeof(ZqDiskWriteRecord);
// Clears the marker flag so only the sequence number is compared between records.
constexpr uint32_t kSequenceMask = ~kZqMarkerSequenceFlag;
// The machine-wide lock (machine_lock.h) a write monitor holds while it has
// the driver loaded: one recording at a time for the machine.
constexpr const char* kMonitorLockName = "RuRazoDuv-monitor.lock";

// Rounds up to whole 64-bit words: 9 bytes need 2.
uint64_t Words(uint64_t bytes) { return (bytes + 7) / 8; }

// The system's code page to wide text; empty when the text does not
// convert.
std::wstring ToWide(const char* text) {
  const int count = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (count <= 0) return {};
  std::wstring wide(static_cast<size_t>(count), L'\0');
  if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), count) != count) return {};
  wide.resize(static_cast<size_t>(count) - 1);
  return wide;
}

const std::wstring& DriverName() {
  // Converted once, on first use.
  static const std::wstring name = ToWide(kRuRazoDuvName);
  return name;
}

}  // namespace

ZqMonitorVol::ZqMonitorVol() : m_slots(new ZqVolumeSlot[kZqMaxVolumes]) {
  // Zeroing leaves every bitmap pointer null and every count 0; ReleaseBitmaps and the checks on
  // bitmaps[0] rely on that.
  std::memset(static_cast<void*>(m_slots), 0, sizeof(ZqVolumeSlot) * kZqMaxVolumes);
}

ZqMonitorVol::~ZqMonitorVol() {
  if (m_running.load() != 0) {
    LOG_INFO("stop monitor");
    Stop();
  }
  // ended is read under the gate's lock, so the thread's last step and this decision cannot
  // interleave.
  if (m_thread.joinable()) {
    std::unique_lock<std::mutex> lock(m_gate->lock);
    if (m_gate->ended) {
      lock.unlock();
      m_thread.join();
    } else {
      // Stuck in the driver past the stop's bound: the thread is left
      // behind and touches nothing of this monitor again; it closes the
      // driver's device when it leaves.
      LOG_ERROR("handle_thread is still in the driver; it is left behind");
      // With attached false, DrainOnce returns false at its next check, and the thread closes
      // orphanDevice when it leaves, so the handle outlives any call still pending in the driver.
      m_gate->attached = false;
      m_gate->orphanDevice = m_device;
      m_device = INVALID_HANDLE_VALUE;
      lock.unlock();
      m_thread.detach();
    }
  }
  // Reached only after the thread was joined or cut off through attached, so it writes no bitmap
  // afterwards.
  ReleaseBitmaps();
  if (m_device != INVALID_HANDLE_VALUE) CloseHandle(m_device);
  if (m_snap_completed_event != nullptr) CloseHandle(m_snap_completed_event);
  delete[] m_slots;
}

void ZqMonitorVol::ReleaseBitmaps() {
  for (int i = 0; i < kZqMaxVolumes; ++i)
    for (auto*& b : m_slots[i].bitmaps) {
      delete[] b;
      b = nullptr;
    }
}

// With ms 0 this only checks. It joins only once ended is set; false leaves the thread joinable.
bool ZqMonitorVol::WaitDrainThread(uint32_t ms) {
  if (!m_thread.joinable()) return true;
  {
    std::unique_lock<std::mutex> lock(m_gate->lock);
    if (!m_gate->endedSignal.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_gate->ended; }))
      return false;
  }
  m_thread.join();  // it has only its return left
  return true;
}

void ZqMonitorVol::ClearVolumes() {
  if (m_running.load() != 0) Stop();
  // Bitmaps and slots are kept while the thread may still write them.
  if (!WaitDrainThread(0)) {
    LOG_ERROR("handle_thread still runs; the volumes stay");
    return;
  }
  ReleaseBitmaps();
  std::memset(static_cast<void*>(m_slots), 0, sizeof(ZqVolumeSlot) * kZqMaxVolumes);
  m_monitor_num = 0;
}

int ZqMonitorVol::AddVol(const wchar_t* volName, VolumeLetter letter, uint32_t clusterSize) {
  LOG_INFO("AddVol: volName=%ls, volPathName=%c, clustersize=%d", volName ? volName : L"", letter,
           static_cast<int>(clusterSize));
  // At most 259 characters, so the copy and its terminator fit volName. Returns -1 on any refusal.
  if (volName == nullptr || m_monitor_num >= kZqMaxVolumes || std::wcslen(volName) > kZqVolNameLength - 2 ||
      clusterSize == 0)
    return -1;
  ZqVolumeSlot& slot = m_slots[m_monitor_num];
  std::wcscpy(slot.volName, volName);
  slot.letter = letter;
  slot.clusterSize = clusterSize;
  ++m_monitor_num;
  LOG_INFO("Monitor: volName=%ls, m_monitor_num=%d", volName, m_monitor_num);
  // The new number of slots, one more than the filled slot's index.
  return m_monitor_num;
}

bool ZqMonitorVol::Start() {
  if (m_monitor_num == 0) return true;
  if (m_running.load() != 0 || m_thread.joinable()) Stop();
  if (!WaitDrainThread(0)) {
    LOG_ERROR("handle_thread of the last start still runs");
    return false;
  }
  if (m_snap_completed_event == nullptr) {
    // Auto-reset and initially unsignaled.
    m_snap_completed_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (m_snap_completed_event == nullptr) {
      LOG_ERROR("Create m_snap_completed_event failed GetLastError:%d", static_cast<int>(GetLastError()));
      return false;
    }
  }
  // Clears a signal left from an earlier run.
  ResetEvent(m_snap_completed_event);
  const bool parsed = m_enumerator.ParseAllDisks();
  for (const std::string& error : m_enumerator.GetErrors()) LOG_ERROR("%s", error.c_str());
  if (!parsed) {
    LOG_ERROR("ZqMonitorVol->Start(): Faied to parse disks!");
    return false;
  }
  // Freed before the layouts are reread; if a slot fails, the slots after it keep null bitmaps,
  // which the record handler skips.
  ReleaseBitmaps();
  for (int i = 0; i < m_monitor_num; ++i)
    if (!initialsectors(i)) {
      LOG_ERROR("initialsectors error");
      return false;
    }
  // The driver is one device for the machine: while another monitor (of
  // this process or another) records, loading it again would end that
  // recording without a word.
  if (!m_recordingLock.TryAcquire(kMonitorLockName)) {
    LOG_ERROR("another write monitor records on this machine; error %u", static_cast<unsigned>(GetLastError()));
    return false;
  }
  if (!starttrace()) {
    LOG_ERROR("start trace error!");
    return false;
  }
  // Set before the thread starts, so its first check sees a running monitor with a cleared
  // sequence.
  m_failed = false;
  m_lastSequence = 0;
  m_snapCompleteRequest = 0;
  m_running = 1;
  {
    std::lock_guard<std::mutex> lock(m_gate->lock);
    // Cleared under the lock before the thread exists, so WaitDrainThread never sees the previous
    // run's end.
    m_gate->ended = false;
  }
  try {
    // The thread gets its own reference to the gate and its own copy of the device handle.
    m_thread = std::thread(handle_thread, this, m_gate, m_device);
  } catch (const std::system_error&) {
    LOG_ERROR("CreateThread error");
    std::lock_guard<std::mutex> lock(m_gate->lock);
    m_gate->ended = true;
    m_failed = true;
    return false;
  }
  return true;
}

bool ZqMonitorVol::initialsectors(int volIndex) {
  ZqVolumeSlot& slot = m_slots[volIndex];
  return ZqReadVolumeLayout(slot, m_enumerator) && AllocateBitmaps(slot);
}

bool ZqMonitorVol::AllocateBitmaps(ZqVolumeSlot& slot) {
  const uint64_t words = Words(slot.bitmapSize);
  for (auto*& b : slot.bitmaps) {
    delete[] b;
    // At least one zeroed word even for 0 bytes, so bitmaps[0] is non-null and marks the slot as
    // ready.
    b = new (std::nothrow) uint64_t[words == 0 ? 1 : words]();
    if (b == nullptr) {
      LOG_ERROR("malloc memory for bitmap error");
      return false;
    }
  }
  // Recording starts in bitmap 0.
  slot.currentBitmap = 0;
  return true;
}

bool ZqMonitorVol::SetSlotLayout(int index, uint32_t volumeType, uint64_t stripeSize, const ZqExtent* extents,
                                 int count, int64_t clusterCount) {
  // Bitmap size follows from clusterCount as in the volume query: 9 clusters give 2 bytes.
  if (index < 0 || index >= m_monitor_num || count < 0 || count > kZqMaxExtents || clusterCount < 0) return false;
  ZqVolumeSlot& slot = m_slots[index];
  slot.volumeType = volumeType;
  slot.stripeSize = stripeSize;
  slot.extentCount = count;
  for (int i = 0; i < count; ++i) slot.extents[i] = extents[i];
  slot.clusterCount = clusterCount;
  slot.bitmapSize = (static_cast<uint64_t>(clusterCount) + 7) / 8;
  return AllocateBitmaps(slot);
}

bool ZqMonitorVol::Control(DWORD code, void* out, DWORD outSize, DWORD* returned) {
  DWORD ignored = 0;
  return DeviceIoControl(m_device, code, nullptr, 0, out, outSize, returned ? returned : &ignored, nullptr) != 0;
}

bool ZqMonitorVol::starttrace() {
  LOG_INFO(">>starttrace");
  // Removes a leftover service and closes an old device before loading anew.
  UnloadDeviceDriver(DriverName().c_str());
  if (m_device != INVALID_HANDLE_VALUE) {
    CloseHandle(m_device);
    m_device = INVALID_HANDLE_VALUE;
  }
  // The image path comes from the machine's system root, never from the
  // environment: outside input must not choose which kernel code loads.
  WCHAR root[MAX_PATH] = {};
  // 0 is failure and a value of MAX_PATH or more means the buffer was too short.
  const UINT length = GetSystemWindowsDirectoryW(root, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    LOG_ERROR("Could not resolve the system root");
    return false;
  }
  const std::wstring path = std::wstring(root) + L"\\system32\\drivers\\" + ToWide(kRuRazoDuvFile);
  LOG_INFO("driverTargetPath=%ls", path.c_str());
  DWORD error = 0;
  // One retry after another unload.
  if (!LoadDeviceDriver(DriverName().c_str(), path.c_str(), &m_device, &error)) {
    UnloadDeviceDriver(DriverName().c_str());
    if (!LoadDeviceDriver(DriverName().c_str(), path.c_str(), &m_device, &error)) {
      LOG_ERROR("Error loading or opening %ls (%ls):error=%#lx", DriverName().c_str(), path.c_str(),
                static_cast<unsigned long>(error));
      return false;
    }
  }
  LOG_INFO(">>sysdriver has beed load successfully!");
  uint32_t version = 0;
  DWORD returned = 0;
  // The reply must be full-sized and match kDriverVersion exactly.
  if (!Control(IOCTL_ZQDMON_VERSION, &version, sizeof version, &returned) || returned != sizeof version ||
      version != kDriverVersion) {
    LOG_ERROR("DMon located a driver with the wrong version.\r\n If you just installed a new version you must reboot "
              "before you are\r\nable to use it %ls\r\n",
              DriverName().c_str());
    return false;
  }
  const struct {
    DWORD code;
    const char* name;
  } steps[] = {{IOCTL_ZQDMON_HOOK, "IOCTL_ZQDMON_HOOK"},
               {IOCTL_ZQDMON_ZEROSTATS, "IOCTL_ZQDMON_ZEROSTATS"},
               {IOCTL_ZQDMON_STARTFILTER, "IOCTL_ZQDMON_STARTFILTER"}};
  // Hook, zero the statistics, then start filtering, in that order; the first failure ends the
  // start.
  for (const auto& step : steps)
    if (!Control(step.code, nullptr, 0, nullptr)) {
      LOG_ERROR("Couldn't access device driver:%s %d", step.name, static_cast<int>(GetLastError()));
      return false;
    }
  LOG_INFO("<<starttrace");
  return true;
}

// Both recording bitmaps are ORed into bitmap 0 and that into the accumulator, so a write recorded
// in either reaches bitmap 2; the other recording bitmap then becomes current and is cleared. The
// caller holds the gate's lock.
void ZqMonitorVol::FoldAndSwitch(ZqVolumeSlot& slot) {
  const uint64_t words = Words(slot.bitmapSize);
  uint64_t* b0 = slot.bitmaps[0];
  uint64_t* b1 = slot.bitmaps[1];
  uint64_t* b2 = slot.bitmaps[2];
  for (uint64_t i = 0; i < words; ++i) b0[i] |= b1[i];
  for (uint64_t i = 0; i < words; ++i) b2[i] |= b0[i];
  slot.currentBitmap = (slot.currentBitmap + 1) % 2;
  std::memset(slot.bitmaps[slot.currentBitmap], 0, words * sizeof(uint64_t));
}

bool ZqMonitorVol::SwitchBitmap(int volIndex) {
  if (!IsRunning()) {
    LOG_ERROR("monitor thread is not running");
    return false;
  }
  if (volIndex < 0 || volIndex >= m_monitor_num) return false;
  ZqVolumeSlot& slot = m_slots[volIndex];
  // A null first bitmap means the slot's layout was never read.
  if (slot.bitmaps[0] == nullptr) return false;
  std::lock_guard<std::mutex> lock(m_gate->lock);
  FoldAndSwitch(slot);
  return true;
}

bool ZqMonitorVol::GetBitmap(VolumeLetter letter, uint8_t** bitmap, uint64_t* bits) {
  if (!IsRunning()) {
    LOG_ERROR("monitor thread is not running");
    return false;
  }
  ZqVolumeSlot* slot = nullptr;
  for (int i = 0; i < m_monitor_num && slot == nullptr; ++i)
    if (m_slots[i].letter == letter) slot = &m_slots[i];
  if (slot == nullptr || slot->bitmaps[0] == nullptr) {
    LOG_ERROR("No volume[%c] record bitmap", letter);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(m_gate->lock);
    FoldAndSwitch(*slot);
  }
  // The fold still runs for a size of 0; only the hand-out is refused.
  if (slot->bitmapSize == 0) {
    LOG_ERROR("bytesOfClusters <= 0");
    return false;
  }
  // The caller owns the copy and frees it with free.
  auto* copy = static_cast<uint8_t*>(std::malloc(slot->bitmapSize));
  if (copy == nullptr) {
    LOG_ERROR("Malloc _bitmap error");
    return false;
  }
  // The accumulated bitmap is written only on this thread (by folds under
  // the lock and here).
  std::memcpy(copy, slot->bitmaps[2], slot->bitmapSize);
  // Cleared after the copy so the next hand-out covers only later writes.
  std::memset(slot->bitmaps[2], 0, Words(slot->bitmapSize) * sizeof(uint64_t));
  *bitmap = copy;
  *bits = static_cast<uint64_t>(slot->clusterCount);
  return true;
}

void ZqMonitorVol::RequestSnapComplete() {
  if (m_snap_completed_event != nullptr) ResetEvent(m_snap_completed_event);
  // The event is reset before the flag is raised, so only a sequence change seen after this
  // request signals it.
  m_snapCompleteRequest = 1;
}

bool ZqMonitorVol::HandleRecords(const uint8_t* records, uint32_t bytes) {
  std::lock_guard<std::mutex> lock(m_gate->lock);
  return HandleRecordsLocked(records, bytes);
}

bool ZqMonitorVol::HandleRecordsLocked(const uint8_t* records, uint32_t bytes) {
  for (uint32_t at = 0; at + kRecordSize <= bytes; at += kRecordSize) {
    const uint8_t* r = records + at;
    // Little-endian fields at offsets 0, 4, 8 and 16 of each fixed-size record; a trailing partial
    // record is ignored.
    const uint32_t sequence = byteorder::GetLe32(r) & kSequenceMask;
    const uint32_t disk = byteorder::GetLe32(r + 4);
    const uint32_t length = byteorder::GetLe32(r + 8);
    const uint64_t offset = byteorder::GetLe64(r + 16);
    // A new sequence number signals the snapshot event.
    if (sequence != m_lastSequence) {
      LOG_INFO("g_seq = %d ,seq = %d", static_cast<int>(m_lastSequence), static_cast<int>(sequence));
      m_lastSequence = sequence;
      if (m_snap_completed_event != nullptr) SetEvent(m_snap_completed_event);
    }
    uint64_t last = 0;
    // last is the inclusive end; empty writes and ranges that wrap past 64 bits are skipped.
    if (length == 0 || AddOverflows(offset, static_cast<uint64_t>(length) - 1, &last)) continue;
    // Every extent the write overlaps gets its part of the write.
    for (int i = 0; i < m_monitor_num; ++i) {
      ZqVolumeSlot& slot = m_slots[i];
      if (slot.bitmaps[0] == nullptr) continue;
      for (int c = 0; c < slot.extentCount; ++c) {
        const ZqExtent& e = slot.extents[c];
        // Inclusive overlap test between the write and this extent on the same disk.
        if (e.diskNumber != disk || offset > e.diskEnd || last < e.diskBegin) continue;
        if (slot.volumeType < 1 || slot.volumeType > 6) {
          LOG_ERROR("Cannot recognize the volume type");
          return false;
        }
        // The write is clipped to the extent before marking.
        if (!ZqMarkWrite(slot, e, static_cast<uint32_t>(c), std::max(offset, e.diskBegin), std::min(last, e.diskEnd))) {
          // Never dropped silently: the next hand-out fails instead.
          LOG_ERROR("Failed to convert bytes of disk to cluster of volume.");
          m_failed = true;
        }
      }
    }
  }
  return true;
}

bool ZqMonitorVol::DrainOnce(ZqDrainGate& gate, HANDLE device, std::vector<uint8_t>& buffer) {
  // Uses the thread's own device copy, never m_device, which the destructor may hand away.
  auto control = [device](DWORD code, void* out, DWORD outSize, DWORD* returned) {
    DWORD ignored = 0;
    return DeviceIoControl(device, code, nullptr, 0, out, outSize, returned ? returned : &ignored, nullptr) != 0;
  };
  bool snapRequest = false;
  {
    std::lock_guard<std::mutex> lock(gate.lock);
    // A false return ends the thread's loop.
    if (!gate.attached || m_running.load() == 0) return false;
    snapRequest = m_snapCompleteRequest.load() != 0;
  }
  if (snapRequest) {
    LOG_INFO("IOCTL_ZQDMON_SNAP_COMPLETE:%#x", IOCTL_ZQDMON_SNAP_COMPLETE);
    // The driver call runs outside the lock so a slow call does not block SwitchBitmap or
    // GetBitmap; attached is checked again afterwards.
    const bool ok = control(IOCTL_ZQDMON_SNAP_COMPLETE, nullptr, 0, nullptr);
    const DWORD error = GetLastError();
    std::lock_guard<std::mutex> lock(gate.lock);
    if (!gate.attached) return false;
    if (!ok) {
      LOG_ERROR("IOCTL_ZQDMON_SNAP_COMPLETE: Couldn't access device driver, error = %d", static_cast<int>(error));
      m_failed = true;
      return false;
    }
    // Cleared only after the driver accepted it.
    m_snapCompleteRequest = 0;
    LOG_INFO("IOCTL_ZQDMON_SNAP_COMPLETE success");
  }
  std::memset(buffer.data(), 0, buffer.size());
  DWORD returned = 0;
  const bool ok = control(IOCTL_ZQDMON_GETSTATS, buffer.data(), kRecordBufferSize, &returned);
  const DWORD error = GetLastError();
  {
    std::lock_guard<std::mutex> lock(gate.lock);
    if (!gate.attached) return false;
    if (!ok) {
      LOG_ERROR("IOCTL_ZQDMON_GETSTATS: Couldn't access device driver, error = %d", static_cast<int>(error));
      m_failed = true;
      return false;
    }
    // The byte count is clamped to the buffer.
    if (!HandleRecordsLocked(buffer.data(), std::min<DWORD>(returned, kRecordBufferSize))) {
      m_failed = true;
      return false;
    }
  }
  // Polls again sooner after a call that returned records.
  std::this_thread::sleep_for(std::chrono::milliseconds(returned > 0 ? kBusySleepMs : kIdleSleepMs));
  return true;
}

// The drain thread. It holds its own reference to the gate and reaches the
// monitor only through DrainOnce, which looks at the gate first.
void ZqMonitorVol::handle_thread(ZqMonitorVol* self, std::shared_ptr<ZqDrainGate> gate, HANDLE device) {
  std::vector<uint8_t> buffer(kRecordBufferSize);
  LOG_INFO("handle_thread start running now");
  while (self->DrainOnce(*gate, device, buffer)) {
  }
  LOG_INFO("handle_thread is over");
  std::lock_guard<std::mutex> lock(gate->lock);
  // The device is closed here only when the monitor detached from this thread.
  if (!gate->attached && gate->orphanDevice != INVALID_HANDLE_VALUE) {
    CloseHandle(gate->orphanDevice);
    gate->orphanDevice = INVALID_HANDLE_VALUE;
  }
  // Set last, under the lock, so a waiting WaitDrainThread may join at once.
  gate->ended = true;
  gate->endedSignal.notify_all();
}

bool ZqMonitorVol::Stop() {
  LOG_INFO(">>Stop trace");
  bool stopped = true;
  if (m_device != INVALID_HANDLE_VALUE) {
    // Filtering stops, then statistics are zeroed; the driver is unloaded only when both succeed.
    if (!Control(IOCTL_ZQDMON_STOPFILTER, nullptr, 0, nullptr)) {
      LOG_ERROR("Couldn't access device driver %d", static_cast<int>(GetLastError()));
      stopped = false;
    } else if (!Control(IOCTL_ZQDMON_ZEROSTATS, nullptr, 0, nullptr)) {
      LOG_ERROR("Couldn't access device driver %d", static_cast<int>(GetLastError()));
      stopped = false;
    } else {
      UnloadDeviceDriver(DriverName().c_str());
    }
  }
  // The drain thread is asked to end also when the driver refused; until it
  // has ended the bitmaps stay.
  if (m_running.load() != 0 || m_thread.joinable()) {
    LOG_INFO("Waiting for handle_thread");
    // DrainOnce sees 0 at its next check and returns false.
    m_running = 0;
    const uint32_t bound = Settings().monitorStopWaitMs.load();
    if (!WaitDrainThread(bound)) {
      LOG_ERROR("handle_thread did not end within %u ms", bound);
      stopped = false;
    }
  }
  // Another monitor may start once the driver is unloaded and the thread has
  // ended: the device is closed and the machine's recording lock given back.
  // Until then this monitor keeps both.
  if (stopped) {
    if (m_device != INVALID_HANDLE_VALUE) CloseHandle(m_device);
    m_device = INVALID_HANDLE_VALUE;
    m_recordingLock.Release();
  }
  LOG_INFO("<<Stop trace");
  return stopped;
}
