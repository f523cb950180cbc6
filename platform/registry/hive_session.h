// One operation's access to a registry hive file through hivex. The session
// holds the hive's cross-process lock for its whole life (shared for reading,
// exclusive for writing), so every process of the machine sees one registry:
// open, work, commit, release.
//
// A process keeps each hive it opened (hivex's copy in memory) and reuses it
// for the next session while the file is still the one it read (same inode,
// size and modification time; every commit renames a new file into place)
// and the hive's generation is unchanged. One process-wide mutex, taken
// before the file lock, guards the kept hives and is held by a session for
// its life, so sessions of one process run one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "win_types.h"

struct hive_h;

namespace platform {

// Holds a hive's cross-process lock (a flock on its lock file in the state
// folder) for its life.
class HiveLock {
 public:
  HiveLock(const std::string& lockName, bool exclusive);
  ~HiveLock();
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  // False with the last error set when the lock could not be taken.
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// How many times this process has read a hive file into memory (a kept
// copy that is still valid is not read again).
uint64_t HiveFileReads();

// The name of a hive's lock file.
std::string HiveLockName(const std::string& mountName);

// Writes `data` to `path` through a synced file beside it and a rename, so
// `path` is either the old file or the whole new one. Returns a Windows
// error, 0 on success.
DWORD WriteFileSynced(const std::string& path, const std::string& data);

struct KeptHive;

class HiveSession {
 public:
  // Opens `file` (or reuses this process's copy of it) under the lock file
  // `lockName` of the state folder; `generation` is the hive's generation
  // in the mount table (0 for a hive that keeps none). On failure ok() is
  // false and error() holds the Windows error (also set as the last error):
  // 2 for a missing file, 1009 for a file that is no hive.
  HiveSession(const std::string& file, const std::string& lockName, uint64_t generation, bool write);
  ~HiveSession();
  HiveSession(const HiveSession&) = delete;
  HiveSession& operator=(const HiveSession&) = delete;

  bool ok() const { return hive_ != nullptr; }
  DWORD error() const { return error_; }
  hive_h* hive() const { return hive_; }
  size_t Root() const;

  // The key at `components` below the root, names compared as Windows
  // does (subkey_list.h); 0 when a component is missing.
  size_t Find(const std::vector<std::string>& components) const;

  // Adds the key `name` below `parent` and notes the parent's list for
  // Commit when hivex left it out of Windows' order or hashing. Returns the
  // new key's node, 0 on failure.
  size_t AddChild(size_t parent, const std::string& name);

  // Writes the hive beside its file (with the noted sub-key lists rewritten
  // in Windows' order), syncs it and renames it over the file, so a failed
  // write (a full disk) keeps the old hive. Returns a Windows error, 0 on
  // success. After a failure the kept copy is dropped.
  DWORD Commit();

  // The hive file as it is now, after committing the changes made through
  // hivex in this session when `pending`. Returns a Windows error, 0 on
  // success.
  DWORD ReadImage(bool pending, std::string* image);

  // Writes `image`, the whole hive edited outside hivex (value_cells.h),
  // as the hive file (synced and renamed into place) and drops the kept
  // copy, so the next session reads the file. Returns a Windows error, 0 on
  // success.
  DWORD CommitImage(const std::string& image);

  // The generation the mount table gave the hive for this session's commit;
  // the kept copy is valid for it.
  void SetGeneration(uint64_t generation);

  // Drops this process's copy (an operation that changed it failed before
  // its commit); the next session reads the file again.
  void Discard();

 private:
  DWORD CommitFile();

  std::unique_lock<std::mutex> guard_;
  std::string file_;
  HiveLock lock_;
  KeptHive* kept_ = nullptr;
  hive_h* hive_ = nullptr;
  DWORD error_ = 0;
  std::vector<size_t> listsToRewrite_;
};

}  // namespace platform
