// Token privileges. A process holds every privilege when it runs as root
// and none otherwise; enabling one it does not hold answers
// ERROR_NOT_ALL_ASSIGNED, as Windows does. The enabled set is process-wide.
#pragma once

#include "system_info.h"
#include "win_types.h"

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
using PTOKEN_PRIVILEGES = TOKEN_PRIVILEGES*;
static_assert(sizeof(TOKEN_PRIVILEGES) == 16);

constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;
constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;
#define SE_BACKUP_NAME "SeBackupPrivilege"
#define SE_RESTORE_NAME "SeRestorePrivilege"

// Looks a privilege up by name (case-insensitive); `system` must be null.
// Unknown name: FALSE with ERROR_NO_SUCH_PRIVILEGE.
BOOL LookupPrivilegeValueA(LPCSTR system, LPCSTR name, LUID* luid);

// Enables or disables the listed privileges of a process token. TRUE with
// last error 0 when all were set, TRUE with ERROR_NOT_ALL_ASSIGNED when the
// process does not hold one of them; FALSE for a bad handle or list.
// `previous` and `returnLength` are not served and must be null.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previous, DWORD* returnLength);

namespace platform {
// True when the process has enabled the named privilege.
bool PrivilegeEnabled(const char* name);
}  // namespace platform
