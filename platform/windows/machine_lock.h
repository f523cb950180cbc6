// Windows side of the layer header: a lock for the whole machine, one holder
// at a time among every thread and process. On Windows it is a lock file
// opened without sharing; the handle goes with its holder.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <string>

namespace platform {

class MachineLock {
 public:
  MachineLock() = default;
  ~MachineLock() { Release(); }

  // Takes the lock `name` without waiting. False, with the last error set,
  // when another holder has it (ERROR_SHARING_VIOLATION). True at once when
  // this object holds it already.
  bool TryAcquire(const std::string& name);
  void Release();
  bool Held() const { return file_ != INVALID_HANDLE_VALUE; }

  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;  // the open lock file while held
};

}  // namespace platform
