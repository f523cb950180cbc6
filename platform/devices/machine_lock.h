// A lock for the whole machine: one holder at a time among every thread and
// process of the machine. It is an exclusive lock on a lock file in the
// layer's state folder ("locks/<name>"); the lock goes with its holder, also
// when the holding process ends. On Windows the same helper would open a
// lock file without sharing.
#pragma once

#include <string>

namespace platform {

class MachineLock {
 public:
  MachineLock() = default;
  ~MachineLock() { Release(); }

  // Takes the lock `name` without waiting. False, with the last error set,
  // when another holder has it (ERROR_SHARING_VIOLATION) or the state
  // folder cannot be used. True at once when this object holds it already.
  bool TryAcquire(const std::string& name);
  void Release();
  bool Held() const { return fd_ >= 0; }

  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int fd_ = -1;  // the open lock file while held
};

}  // namespace platform
