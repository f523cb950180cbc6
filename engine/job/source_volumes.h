// SourceVolumes: the source volumes of a clone job's pass, in the caller's
// order: their records (paths, target letter, file system, snapshot device)
// built from the caller's array, and the volumes opened for reading, live or
// from their snapshots. The pass's thread builds, opens and closes them; the
// reader reads the opened volumes while a data phase runs; the teardown
// deletes them once every thread was joined.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "block_plan.h"
#include "clone_records.h"
#include "clone_vol_record.h"
#include "clone_volume.h"

class SourceVolumes {
 public:
  SourceVolumes() = default;
  ~SourceVolumes() { Delete(); }
  SourceVolumes(const SourceVolumes&) = delete;
  SourceVolumes& operator=(const SourceVolumes&) = delete;

  // Builds the records of volbs[0..n): paths converted and their file
  // systems asked for. False (logged) when one cannot be built; the records
  // built before it are kept.
  bool Build(const tagstCloneVolInfo* volbs, int n);
  uint32_t Count() const { return m_count; }
  // Records were made for a pass (even when building one of them failed).
  bool HasRecords() const { return !m_records.empty(); }
  stCloneVolRecord& Record(uint32_t i) { return m_records[i]; }
  const stCloneVolRecord& Record(uint32_t i) const { return m_records[i]; }
  const stCloneVolRecord* Records() const { return m_records.data(); }
  bool AnyNtfs() const;
  // The volumes as a resumed pass recognises them (letter, source path).
  std::vector<stPassVolume> PassVolumes() const;

  // Opens every volume (NTFS ones from their snapshot devices with
  // `fromSnapshot`), replacing those opened before: VLKC_OK, or the code of
  // the first that fails.
  int Open(bool fromSnapshot);
  CloneVolume* Volume(uint32_t i) const { return i < kMaxCloneVolumes ? m_volumes[i] : nullptr; }
  CloneVolume* const* Volumes() const { return m_volumes; }
  // Closes the opened volumes' handles; the objects stay.
  void Close();
  // Closes and deletes the opened volumes.
  void Delete();
  // Deletes the opened volumes and forgets the records.
  void Clear();

 private:
  bool BuildRecord(const tagstCloneVolInfo& volume, int i);

  std::vector<stCloneVolRecord> m_records;
  uint32_t m_count = 0;  // records complete and in use
  CloneVolume* m_volumes[kMaxCloneVolumes] = {};  // owned
};

// A volume path in UTF-8 (for the log and for matching volumes across
// passes); empty when it cannot be converted.
std::string Utf8Path(const WCHAR* path);
