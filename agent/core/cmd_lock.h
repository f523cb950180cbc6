// The external-command lock: held while a command's batch file is written,
// its process started and fed and the child's pipe ends closed, so that no
// run's child inherits another run's pipe ends and no batch file is written
// while another run starts. Never held while output is read, and never
// nested with g_taskInfoLock.
#pragma once

#include "critical_section.h"

// Initialised before main runs; never deleted (detached command threads may
// use it until the process ends).
extern CRITICAL_SECTION g_cmdLock;

// Holds g_cmdLock for its scope.
class CmdLockGuard {
 public:
  CmdLockGuard() { EnterCriticalSection(&g_cmdLock); }
  ~CmdLockGuard() { LeaveCriticalSection(&g_cmdLock); }
  CmdLockGuard(const CmdLockGuard&) = delete;
  CmdLockGuard& operator=(const CmdLockGuard&) = delete;
};
