// JobMonitor: a clone job's write monitoring: the monitor of its NTFS
// volumes (kept from the first pass that starts it until the job's full
// teardown), the switch to a new recording period when a snapshot is taken,
// the wait for the monitor's sign that the snapshot is complete, and the
// change lists built from its bitmaps. Process-wide it counts the jobs whose
// monitor was started, so a monitoring check never unloads the driver under
// one. The pass's thread and the teardown use it, never at the same time.
#pragma once

#include <atomic>

#include "clone_status.h"
#include "run_lists.h"
#include "source_volumes.h"

class ZqMonitorVol;

class JobMonitor {
 public:
  JobMonitor() = default;
  ~JobMonitor() { Stop(); }
  JobMonitor(const JobMonitor&) = delete;
  JobMonitor& operator=(const JobMonitor&) = delete;

  // Makes the monitor when there is none; false when it cannot be made.
  bool Create();
  // Whether this job's monitor runs.
  bool Running() const;
  // Whether any job of the process has its monitor running.
  static bool AnyRunning();
  // Monitors the NTFS volumes of `volumes` (opened), stopping a running
  // monitor first. False (logged) when it cannot start.
  bool Start(const SourceVolumes& volumes);
  // Stops monitoring and deletes the monitor.
  void Stop();
  // A snapshot is about to be taken: the writes recorded so far belong
  // before it, a new recording period begins. False when a switch fails.
  bool SwitchBitmaps();
  // The snapshot was taken: asks the monitor to mark its completion (only
  // with an NTFS volume in the pass; otherwise the request is withdrawn).
  void RequestSnapComplete(bool anyNtfs);
  // Waits (bounded) for the monitor's sign that the snapshot is complete.
  bool WaitSnapshotCompleted();
  // The change lists of the NTFS volumes into `lists` (change lists from
  // now on) and their units into the status record. False when a list
  // cannot be built or no volume had a bitmap.
  bool ChangeLists(const SourceVolumes& volumes, RunLists& lists, CloneStatusRecord& status);

 private:
  // This job's monitor no longer counts as started for the process.
  void ForgetStart();

  ZqMonitorVol* m_monitor = nullptr;          // owned
  std::atomic<bool> m_started{false};         // the monitor was started with volumes (driver loaded)
};
