// The p2v lock: serialises the commands that load, edit and unload the copied
// system's hive at HKLM\p2v (REG, MOUNTED_DEVICES, RESTORE_MOUNTED_DEVICES,
// SERVICE_FORBID), so that no command unloads the hive under another.
// Use: `P2vLockGuard guard;` for the whole load-edit-unload span of a command.
// Never taken while g_taskInfoLock or g_cmdLock is held (those are taken
// inside it, briefly).
#pragma once

#include <mutex>

// The process-wide mutex; lives until the process ends.
std::mutex& p2vLock();

// Holds p2vLock() for its scope.
class P2vLockGuard {
 public:
  P2vLockGuard() : hold_(p2vLock()) {}
  P2vLockGuard(const P2vLockGuard&) = delete;
  P2vLockGuard& operator=(const P2vLockGuard&) = delete;

 private:
  std::lock_guard<std::mutex> hold_;
};
