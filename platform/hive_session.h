// One operation's access to a registry hive file through hivex. The session
// holds the hive's cross-process lock for its whole life (shared for reading,
// exclusive for writing), so every process of the machine sees one registry:
// open, work, commit, release.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "win_types.h"

struct hive_h;

namespace platform {

class HiveSession {
 public:
  // Opens `file` under the lock file `lockName` of the state folder. On
  // failure ok() is false and error() holds the Windows error (also set as
  // the last error): 2 for a missing file, 1009 for a file that is no hive.
  HiveSession(const std::string& file, const std::string& lockName, bool write);
  ~HiveSession();
  HiveSession(const HiveSession&) = delete;
  HiveSession& operator=(const HiveSession&) = delete;

  bool ok() const { return hive_ != nullptr; }
  DWORD error() const { return error_; }
  hive_h* hive() const { return hive_; }
  size_t Root() const;

  // The key at `components` below the root, names compared ignoring case;
  // 0 when a component is missing.
  size_t Find(const std::vector<std::string>& components) const;

  // Writes the hive beside its file, syncs it and renames it over the file,
  // so a failed write (a full disk) keeps the old hive. Returns a Windows
  // error, 0 on success.
  DWORD Commit();

 private:
  std::string file_;
  int lockFd_ = -1;
  hive_h* hive_ = nullptr;
  DWORD error_ = 0;
};

}  // namespace platform
