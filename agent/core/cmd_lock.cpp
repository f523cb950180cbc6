/*
 * Creates g_cmdLock with a spin count during static initialisation, before main runs.
 */
#include "cmd_lock.h"

CRITICAL_SECTION g_cmdLock;

namespace {

constexpr DWORD kCmdLockSpinCount = 4000;

struct CmdLockInit {
  CmdLockInit() { InitializeCriticalSectionAndSpinCount(&g_cmdLock, kCmdLockSpinCount); }
} g_cmdLockInit;

}  // namespace
