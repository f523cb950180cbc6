// Small files of the layer shared by several processes: a cross-process lock
// held on a lock file, and a rewrite that goes through a synced temporary
// file in the same folder and a rename, so a reader or a crash sees the old
// contents or the new, never half.
#pragma once

#include <string>

namespace platform {

// Holds a flock on `path` (created when missing, mode 0644) for its life:
// exclusive, or shared when `exclusive` is false. held() is false (errno
// set) when the file cannot be opened or locked.
class FileLock {
 public:
  explicit FileLock(const std::string& path, bool exclusive = true);
  ~FileLock();
  bool held() const { return fd_ >= 0; }

  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// The folder part of a native path: "." for a bare name, "/" at the root.
std::string FolderOf(const std::string& path);

// Syncs the folder that holds `path`, so that a file created or renamed
// there stays after a crash. False (errno set) when it cannot be synced.
bool SyncFolderOf(const std::string& path);

// The whole file into `text`. False (errno set) when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* text);

// Replaces `path` with `text`: a temporary file beside it, written, synced,
// given the old file's mode, renamed over `path`, then, with `syncFolder`,
// the folder synced so the new contents stay after a crash (without it a
// crash may leave the old contents, whole). False (errno set, `path`
// untouched) on any failure.
bool ReplaceFileContents(const std::string& path, const std::string& text, bool syncFolder = true);

}  // namespace platform
