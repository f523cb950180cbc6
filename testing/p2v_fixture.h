// Test support: enables the restore and backup privileges of the process and
// mounts a copied system's hive at HKLM\p2v, as REG does through `reg load`.
#pragma once

#include <gtest/gtest.h>

#include "handle.h"
#include "offline_registry.h"
#include "privilege.h"
#include "registry.h"
#include "system_info.h"

namespace agenttest {

inline ::testing::AssertionResult EnableHivePrivileges() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token))
    return ::testing::AssertionFailure() << "no process token";
  const bool ok = SetPrivilege(token, SE_RESTORE_NAME, true) == 1 && SetPrivilege(token, SE_BACKUP_NAME, true) == 1;
  CloseHandle(token);
  return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "privileges not enabled";
}

// `file` is a Windows path ("D:\\system").
inline ::testing::AssertionResult MountP2v(const char* file) {
  auto enabled = EnableHivePrivileges();
  if (!enabled) return enabled;
  const LSTATUS status = RegLoadKeyA(HKEY_LOCAL_MACHINE, "p2v", file);
  if (status != ERROR_SUCCESS) return ::testing::AssertionFailure() << "RegLoadKeyA: " << status;
  return ::testing::AssertionSuccess();
}

}  // namespace agenttest
