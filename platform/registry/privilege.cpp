/*
 * Keeps the process's enabled privileges as bits of one atomic 64-bit mask, indexed by the value
 * the name table gives. LookupPrivilegeValueA turns a name into a LUID carrying that value,
 * AdjustTokenPrivileges sets or clears bits when IsElevated allows it, and PrivilegeEnabled tests
 * the bit for a name.
 */
#include "privilege.h"

#include <strings.h>

#include <atomic>
#include <cstdint>

namespace platform {
namespace {

struct PrivilegeName {
  const char* name;
  DWORD value;
};

constexpr PrivilegeName kPrivileges[] = {
    {"SeSecurityPrivilege", 8},        {"SeTakeOwnershipPrivilege", 9}, {"SeLoadDriverPrivilege", 10},
    {"SeBackupPrivilege", 17},         {"SeRestorePrivilege", 18},      {"SeShutdownPrivilege", 19},
    {"SeDebugPrivilege", 20},          {"SeSystemEnvironmentPrivilege", 22},
    {"SeManageVolumePrivilege", 28},
};
// The number of bits in g_enabled: a LUID at or above this would shift past the mask.
constexpr DWORD kPrivilegeLimit = 64;

// Bit n set: privilege n is enabled in this process.
std::atomic<uint64_t> g_enabled{0};

bool LookupValue(const char* name, DWORD* value) {
  if (name == nullptr) return false;
  for (const auto& p : kPrivileges) {
    // The match ignores case, so "sebackupprivilege" finds the entry whose value is 17.
    if (strcasecmp(p.name, name) == 0) {
      *value = p.value;
      return true;
    }
  }
  return false;
}

}  // namespace

bool PrivilegeEnabled(const char* name) {
  DWORD value = 0;
  // An unknown name gives false without reading the mask; a known one tests bit 1 << value.
  return LookupValue(name, &value) && (g_enabled.load() & (uint64_t{1} << value)) != 0;
}

}  // namespace platform

BOOL LookupPrivilegeValueA(LPCSTR system, LPCSTR name, LUID* luid) {
  DWORD value = 0;
  // Only the local system is served.
  if (system != nullptr || luid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!platform::LookupValue(name, &value)) {
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
  }
  luid->LowPart = value;
  luid->HighPart = 0;
  return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD,
                           PTOKEN_PRIVILEGES previous, DWORD* returnLength) {
  if (!platform::LookupHandleAs<platform::ProcessToken>(token)) return FALSE;
  if (previous != nullptr || returnLength != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Clears the whole mask whether or not the process is elevated; newState is not read.
  if (disableAll) {
    platform::g_enabled.store(0);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (newState == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const bool held = platform::IsElevated();
  bool allAssigned = true;
  for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
    const LUID_AND_ATTRIBUTES& entry = newState->Privileges[i];
    // The LUID is checked before the held test, so a bad entry fails the call even for a process
    // that is not elevated.
    if (entry.Luid.HighPart != 0 || entry.Luid.LowPart >= platform::kPrivilegeLimit) {
      SetLastError(ERROR_NO_SUCH_PRIVILEGE);
      return FALSE;
    }
    const uint64_t bit = uint64_t{1} << entry.Luid.LowPart;
    // Without the privileges nothing changes, yet the call still returns TRUE, and the refusal
    // shows only in the last error.
    if (!held) {
      allAssigned = false;
      continue;
    }
    if (entry.Attributes & SE_PRIVILEGE_ENABLED)
      platform::g_enabled.fetch_or(bit);
    else
      platform::g_enabled.fetch_and(~bit);
  }
  // The last error is set even on full success, so a caller reading GetLastError does not see an
  // older error.
  SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}
