// What tests and benchmarks of the write monitor may reach past its public
// face (zq_monitor_vol.h): records folded without a driver, slot layouts set
// without asking Windows, a slot read, the running flag set without a drain
// thread. Only tests and benchmarks include this header.
#pragma once

#include <cstdint>

#include "zq_monitor_vol.h"

class ZqMonitorVolTestSeam {
 public:
  // Folds whole 24-byte driver records into the bitmaps, as the drain thread
  // does; false on an unrecognised volume type.
  static bool HandleRecords(ZqMonitorVol& monitor, const uint8_t* records, uint32_t bytes) {
    return monitor.HandleRecords(records, bytes);
  }
  // What initialsectors fills in for slot `index` (already added), and fresh
  // bitmaps.
  static bool SetSlotLayout(ZqMonitorVol& monitor, int index, uint32_t volumeType, uint64_t stripeSize,
                            const ZqExtent* extents, int count, int64_t clusterCount) {
    return monitor.SetSlotLayout(index, volumeType, stripeSize, extents, count, clusterCount);
  }
  static const ZqVolumeSlot& Slot(const ZqMonitorVol& monitor, int index) { return monitor.m_slots[index]; }
  // SwitchBitmap and GetBitmap serve only a running monitor; this makes one
  // look running (or not) with no drain thread.
  static void SetRunning(ZqMonitorVol& monitor, bool running) { monitor.m_running = running ? 1 : 0; }
};
