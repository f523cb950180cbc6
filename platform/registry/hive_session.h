// One operation's access to a registry hive file. The session holds the
// hive's cross-process lock for its whole life (shared for reading,
// exclusive for writing), so every process of the machine sees one
// registry: open, work, commit, release. Keys and values are read straight
// from the file's cells (hive_reader.h), a page at a time; hivex, which
// reads the whole file, is opened only for what needs it (changes made
// through hivex, and callers of hive()).
//
// A process keeps each hive it opened (its reader, and hivex's copy once
// opened) and reuses it for the next session while the file is still the
// one it read (same inode, size, modification time and base-block sequence
// number, which every commit raises) and the hive's generation is
// unchanged. One process-wide mutex, taken before the file lock, guards the
// kept hives and is held by a session for its life, so sessions of one
// process run one at a time.
//
// The kept copy also keeps the sub-key lists it has read, by key, with their
// names looked up by Windows' comparison, so listing or finding one of many
// thousand sub-keys costs one read of the list, not one per call, and the
// sub-keys it found by their hash. A session drops a key's list when it
// adds a key below it and all of them when it deletes a key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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
  // Turns a held lock into an exclusive or a shared one (flock converts it
  // in place; another process may take it in between).
  void Retake(bool exclusive);

 private:
  int fd_ = -1;
  bool held_ = false;
};

// How many times this process has opened a hive file to read it (a reader
// of its cells, or hivex's copy); a kept copy that is still valid is not
// opened again.
uint64_t HiveFileReads();

// How many times this process has opened a hive for an operation: taken
// its lock and looked at its file to see whether the kept copy is current.
// Sessions of a hive held for reading (HiveReadHold) do neither.
uint64_t HiveOpens();

// The name of a hive's lock file.
std::string HiveLockName(const std::string& mountName);

// Writes `data` to `path` through a synced file beside it and a rename, so
// `path` is either the old file or the whole new one. Returns a Windows
// error, 0 on success.
DWORD WriteFileSynced(const std::string& path, const std::string& data);

// Beside a hive file the layer writes: its transaction log (a log base
// block and the pages of the last commit, hive_log.h), and, for a loaded
// hive's working copy, the record of the pages changed since its last
// write-back (the hive's file's sequence number, then a line per commit:
// the sequence number it gave the copy, a colon and the bins offsets of
// its pages; a missing record, or one that lacks a commit the copy shows,
// means the whole file is written back).
constexpr const char* kHiveLogSuffix = ".LOG1";
constexpr const char* kHivePagesSuffix = ".pages";

// Completes a hive file whose last commit was cut short (its sequence
// numbers differ) from its log; true when the file is clean afterwards.
bool RecoverHiveFile(const std::string& path);

struct KeptHive;
struct ValueCell;
class PagedHive;

// A key's sub-keys in the hive's order, and where each is found by name.
struct SubkeyIndex {
  std::vector<size_t> nodes;
  std::vector<std::string> names;  // this code page
  // Upper-cased UTF-16 name (key_name.h) -> position.
  std::unordered_map<std::u16string, size_t> byName;
  // The list cannot be read, a name in it cannot name its key in a path, or
  // two of its keys share a name: nothing in it is listed or found, since a
  // walk by those names would not reach each key once.
  bool damaged = false;
};

class HiveSession {
 public:
  // Opens `file` (or reuses this process's copy of it) under the lock file
  // `lockName` of the state folder; `generation` is the hive's generation
  // in the mount table (0 for a hive that keeps none). On failure ok() is
  // false and error() holds the Windows error (also set as the last error):
  // 2 for a missing file, 1009 for a file that is no hive (hive_reader.h
  // tells what is looked at when a hive is opened).
  HiveSession(const std::string& file, const std::string& lockName, uint64_t generation, bool write);
  ~HiveSession();
  HiveSession(const HiveSession&) = delete;
  HiveSession& operator=(const HiveSession&) = delete;

  bool ok() const { return kept_ != nullptr; }
  DWORD error() const { return error_; }
  // hivex's handle on the hive, opened when first asked for (hivex reads
  // the whole file); null, with the last error ERROR_BADDB, when hivex
  // cannot open the file.
  hive_h* hive();
  size_t Root() const;

  // Reads of keys and values, with hivex's handles and results. They read
  // the file's cells, or hivex's copy once this session has changed it
  // through hivex (MakeWritable). False (0 for GetValue, -1 for
  // NodeTimestamp) when the cells concerned cannot be read.
  bool Children(size_t node, std::vector<size_t>* out);
  int64_t NodeTimestamp(size_t node);
  bool Values(size_t node, std::vector<size_t>* out);
  // The first value whose name equals `name`, ASCII letters compared
  // without case.
  size_t GetValue(size_t node, const std::string& name);
  bool ValueName(size_t value, std::string* out);
  bool ValueData(size_t value, uint32_t* type, std::string* out);
  // The values of `node` whose name and data can be read, in the order of
  // its list; null when the list or a value's name cannot be read. While
  // the hive is held for reads (HiveReadHold) a key's list is read once and
  // kept until the hold ends, so going through many values one index at a
  // time reads each of them once; otherwise the pointer is valid until the
  // session's next call.
  const std::vector<size_t>* ReadableValues(size_t node);

  // The key at `components` below the root, names compared as Windows
  // does (subkey_list.h); 0 when a component is missing.
  size_t Find(const std::vector<std::string>& components);

  // The sub-keys of `node`, kept with the copy (none, and `damaged`, when
  // they cannot be listed by name). Valid until the session changes the
  // hive's keys.
  const SubkeyIndex& Subkeys(size_t node);

  // The child of `node` named `name`, compared as Windows does; 0 when
  // there is none. Found by its hash in the list where it can be
  // (HiveReader::FindChildByHash), else in Subkeys(node).
  size_t FindChild(size_t node, const std::string& name);

  // Makes the kept copy one hivex can change (a copy only read is mapped
  // from the file); node handles stay valid, and the session's reads go to
  // hivex's copy from then on. False when the file cannot be read. The
  // calls below that change keys do it themselves; a caller that changes
  // values through hivex calls it before taking hive().
  bool MakeWritable();

  // Adds the key `name` below `parent` and notes the parent's list for
  // Commit when hivex left it out of Windows' order or hashing. Returns the
  // new key's node, 0 on failure.
  size_t AddChild(size_t parent, const std::string& name);

  // Deletes the key `node` with everything below it; false when hivex
  // fails (the copy must then be discarded).
  bool DeleteKey(size_t node);

  // Writes the pages of the hive that changed (with the noted sub-key lists
  // rewritten in Windows' order) into its file, as Windows writes a hive:
  // the pages to the log beside it first (and to the record of pages not
  // yet written back, where the file keeps one), then, each step synced,
  // the file marked as being written, the pages and its new base block.
  // Returns a Windows error, 0 on success. After a failure the kept copy is
  // dropped; a file cut short is completed from its log when next opened.
  DWORD Commit();

  // Replaces the value list of the key `node` by `values` straight in the
  // hive file's pages (value_cells.h) and commits the pages it touched as
  // Commit does, log first; hivex has changed nothing in this session. So
  // a value change costs the pages it touches, not the whole hive. Drops
  // the kept copy. Returns a Windows error, 0 on success: ERROR_BADDB when
  // the key's cells are not as they should be.
  DWORD CommitValueCells(size_t node, const std::vector<ValueCell>& values);

  // Adds the keys `names`, each below the one before, the first below
  // `parent`, straight in the hive file's pages (key_cells.h), and commits
  // the pages as Commit does; hivex has changed nothing in this session.
  // Keys below a list of a shape not written there are added through hivex
  // instead. Drops the kept copy. Returns a Windows error, 0 on success.
  DWORD CommitNewKeys(size_t parent, const std::vector<std::string>& names);

  // The hive file as it is now, after committing the changes made through
  // hivex in this session when `pending`. Returns a Windows error, 0 on
  // success.
  DWORD ReadImage(bool pending, std::string* image);

  // Writes `image`, the whole hive edited outside hivex (value_cells.h),
  // as the hive file (synced and renamed into place) and drops the kept
  // copy, so the next session reads the file. Returns a Windows error, 0 on
  // success.
  DWORD CommitImage(const std::string& image);

  // Drops this process's copy (an operation that changed it failed before
  // its commit); the next session reads the file again.
  void Discard();

 private:
  DWORD CommitFile();
  // Opens the file, lets `edit` change its pages and commits the pages
  // written (`edited` then true). A Windows error, 0 on success;
  // ERROR_BADDB when `edit` refused, ERROR_READ_FAULT when a page could
  // not be read (nothing written in both).
  DWORD CommitPaged(const std::function<bool(PagedHive&)>& edit, bool* edited);

  // A key's name as SubkeyIndex keeps it; false when it cannot be read or
  // cannot name the key in a path.
  bool NodeName(size_t node, std::string* out);

  std::unique_lock<std::mutex> guard_;
  std::string file_;
  std::optional<HiveLock> lock_;  // none for a held hive
  KeptHive* kept_ = nullptr;
  bool throughHivex_ = false;  // this session changed hivex's copy: reads go there
  bool held_ = false;          // the hive is held for this process's reads (HiveReadHold)
  std::vector<size_t> readable_;  // ReadableValues' list when the hive is not held
  DWORD error_ = 0;
  std::vector<size_t> listsToRewrite_;
};

// Holds a hive for this process's reads while it lives: the hive's shared
// lock is taken once and this process's copy checked once, and every
// session of this process on the hive meanwhile reads that copy as it is,
// without the lock and the file check of its own (no other process can
// change the hive while the lock is held). A session that would change the
// hive fails with ERROR_BUSY meanwhile, and the process must not unload it
// or write it back (both wait for an exclusive lock). One hold at a time
// per process; when the hive cannot be held (another hold, a commit in
// between) nothing is held and sessions work as usual.
class HiveReadHold {
 public:
  HiveReadHold(const std::string& file, const std::string& lockName, uint64_t generation);
  ~HiveReadHold();
  HiveReadHold(const HiveReadHold&) = delete;
  HiveReadHold& operator=(const HiveReadHold&) = delete;
  bool held() const { return lock_ != nullptr; }

 private:
  std::unique_ptr<HiveLock> lock_;
};

}  // namespace platform
