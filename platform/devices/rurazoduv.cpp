/*
 * Serves the write-monitor device's controls over the write journal. OpenDriverDevice matches
 * three device paths, requires the driver's service to be running, and allows one DriverDevice at
 * a time through g_open, which the destructor clears. ZEROSTATS clears the journal, STARTFILTER
 * and STOPFILTER switch recording, SNAP_COMPLETE appends a marker, and GETSTATS takes records and
 * numbers them. The g_ atomics are process-wide settings changed by the setters at the end.
 */
#include "rurazoduv.h"

#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "rurazoduv_test_seam.h"
#include "service_control.h"
#include "write_journal.h"

namespace platform {
namespace {

std::atomic<uint32_t> g_version{kRuRazoDuvVersion};
std::atomic<DWORD> g_failingControl{0};
std::atomic<bool> g_stalled{false};
std::atomic<size_t> g_stalledCalls{0};
std::atomic<bool> g_open{false};  // one handle at a time

class DriverDevice : public ControlDevice {
 public:
  ~DriverDevice() override { g_open = false; }

  bool Control(DWORD code, const void*, DWORD, void* out, DWORD outSize, DWORD* returned) override {
    // Zeroed first, so every failure reports 0 bytes.
    if (returned) *returned = 0;
    // An open handle keeps working after the service is stopped, as a
    // driver with open handles stays loaded.
    if (code == g_failingControl.load()) return Fail(ERROR_GEN_FAILURE);
    // The failing-control check above runs before this switch, so a set code fails even VERSION.
    switch (code) {
      case IOCTL_ZQDMON_VERSION: {
        if (out == nullptr || outSize < sizeof(uint32_t)) return Fail(ERROR_INSUFFICIENT_BUFFER);
        const uint32_t version = g_version.load();
        std::memcpy(out, &version, sizeof version);
        if (returned) *returned = sizeof version;
        return true;
      }
      case IOCTL_ZQDMON_HOOK:
        // HOOK has no effect and always succeeds.
        return true;
      case IOCTL_ZQDMON_ZEROSTATS:
        // Returns true when the journal call succeeds. Otherwise the || sets the error and yields
        // false.
        return JournalClear() || Fail(ERROR_IO_DEVICE);
      case IOCTL_ZQDMON_STARTFILTER:
        return JournalSetRecording(true) || Fail(ERROR_IO_DEVICE);
      case IOCTL_ZQDMON_STOPFILTER:
        return JournalSetRecording(false) || Fail(ERROR_IO_DEVICE);
      case IOCTL_ZQDMON_SNAP_COMPLETE:
        return JournalAppendMarker() || Fail(ERROR_IO_DEVICE);
      case IOCTL_ZQDMON_GETSTATS:
        return GetStats(out, outSize, returned);
      default:
        return Fail(ERROR_INVALID_FUNCTION);
    }
  }

 private:
  static bool Fail(DWORD error) {
    SetLastError(error);
    return false;
  }

  // Polls once a millisecond until unstalled or the bound passes. The counter stays raised while
  // waiting, so tests can see a call is held, and no lock is taken during the wait.
  static void Stall() {
    if (!g_stalled.load()) return;
    ++g_stalledCalls;
    for (uint32_t waited = 0; waited < kRuRazoDuvStallBoundMs && g_stalled.load(); ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --g_stalledCalls;
  }

  bool GetStats(void* out, DWORD outSize, DWORD* returned) {
    if (out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    Stall();
    // Whole records that fit in the buffer, capped at kRuRazoDuvMaxRecords per answer.
    const size_t room = std::min<size_t>(outSize / sizeof(ZqDiskWriteRecord), kRuRazoDuvMaxRecords);
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<JournalRecord> records;
    if (!JournalTake(room, &records)) return Fail(ERROR_IO_DEVICE);
    auto* bytes = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < records.size(); ++i) {
      ZqDiskWriteRecord r{};
      const bool marker = records[i].disk == kJournalMarkerDisk;
      // A marker first advances the sequence, with the flag bit masked off, and then carries the
      // flag itself. Records after it share the new number. Past 0x7FFFFFFF the mask wraps the
      // sequence to 0.
      if (marker) sequence_ = (sequence_ + 1) & ~kZqMarkerSequenceFlag;
      r.sequence = sequence_ | (marker ? kZqMarkerSequenceFlag : 0);
      r.diskNumber = records[i].disk;
      r.length = records[i].length;
      r.offset = records[i].offset;
      std::memcpy(bytes + i * sizeof r, &r, sizeof r);
    }
    if (returned) *returned = static_cast<DWORD>(records.size() * sizeof(ZqDiskWriteRecord));
    return true;
  }

  std::mutex mutex_;        // guards sequence_ (one GETSTATS at a time)
  uint32_t sequence_ = 0;  // of the records handed out last
};

bool IsDriverName(const std::string& name) {
  // Built once; the names are compared without regard to case.
  static const std::string kNames[] = {std::string("\\\\.\\Global\\") + kRuRazoDuvName,
                                       std::string("\\\\.\\") + kRuRazoDuvName,
                                       std::string("\\\\?\\Global\\") + kRuRazoDuvName};
  for (const std::string& n : kNames)
    if (strcasecmp(name.c_str(), n.c_str()) == 0) return true;
  return false;
}

}  // namespace

// Returns true for any driver name, even when the open fails, so the caller stops looking
// elsewhere. The exchange sets g_open atomically, so of two concurrent opens only one gets a
// handle.
bool OpenDriverDevice(const std::string& name, HANDLE* handle) {
  if (!IsDriverName(name)) return false;
  *handle = INVALID_HANDLE_VALUE;
  if (!ServiceRunning(kRuRazoDuvName)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return true;
  }
  if (g_open.exchange(true)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return true;
  }
  *handle = RegisterHandle(std::make_shared<DriverDevice>());
  return true;
}

void SetRuRazoDuvVersion(uint32_t version) { g_version = version; }
void SetRuRazoDuvFailingControl(DWORD code) { g_failingControl = code; }
void SetRuRazoDuvStalled(bool stalled) { g_stalled = stalled; }
size_t RuRazoDuvStalledCalls() { return g_stalledCalls.load(); }

}  // namespace platform
