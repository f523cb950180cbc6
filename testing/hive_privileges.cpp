/*
 * Enables the restore and backup privileges one at a time on the process token; after any failure
 * the && chain skips the remaining calls, and the token is closed either way.
 */
#include "hive_privileges.h"

#include "privilege.h"
#include "registry.h"

namespace clonetest {

bool EnableHiveLoadPrivileges() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token)) return false;
  bool ok = true;
  for (const char* name : {SE_RESTORE_NAME, SE_BACKUP_NAME}) {
    TOKEN_PRIVILEGES p{};
    p.PrivilegeCount = 1;
    p.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    ok = ok && LookupPrivilegeValueA(nullptr, name, &p.Privileges[0].Luid) &&
         AdjustTokenPrivileges(token, FALSE, &p, sizeof(p), nullptr, nullptr) && GetLastError() == ERROR_SUCCESS;
  }
  CloseHandle(token);
  return ok;
}

}  // namespace clonetest
