// CVolumeReconfig: the reconfiguration of the copied volumes for their
// target partitions at the end of a pass: on NTFS the allocation bitmap's
// growth first, then the boot sector's geometry (and NTFS's backup boot
// sector). It keeps what each volume's reconfiguration gave in this run.
//
// Threads: the run's thread (the restore) after the disk writer was joined;
// tests and the fuzz target call it directly.
#pragma once

#include <array>
#include <cstdint>

#include "reconfig_writer.h"
#include "volume_table.h"

class CVolumeReconfig {
 public:
  // What the reconfiguration of one volume gave in this run: not run (no
  // volume bound, or the restore stopped before it), done, or failed.
  enum class ReconfigResult { kNotRun, kDone, kFailed };

  explicit CVolumeReconfig(CVolumeTable& table) : m_table(table) {}
  CVolumeReconfig(const CVolumeReconfig&) = delete;
  CVolumeReconfig& operator=(const CVolumeReconfig&) = delete;

  // Adapts the copied volume at `index` (letter - 'A') to its target
  // partition: the NTFS bitmap first, then the boot sector. False (logged)
  // at the first step that fails or is refused.
  bool ReconfigDstVolume(char letter, uint32_t index);
  bool ReconfigBootSector(uint32_t index);
  bool ReconfigBitmapFileRecord(char letter, uint32_t index);
  ReconfigResult ReconfigOutcome(char letter) const;

  // Test seam: the reconfiguration stops, as a crash would, before its
  // (limit + 1)-th disk write (-1: no limit). ReconfigWrites counts the
  // writes made.
  void SetReconfigWriteLimit(int limit) { m_reconfigWriteLimit = limit; }
  int ReconfigWrites() const { return m_reconfigWrites; }

 private:
  // The writer of a reconfiguration step, within the test's write limit.
  ReconfigWriter NewReconfigWriter() const;

  CVolumeTable& m_table;
  std::array<ReconfigResult, CVolumeTable::kLetters> m_reconfigResult{};
  int m_reconfigWriteLimit = -1;
  int m_reconfigWrites = 0;
};
