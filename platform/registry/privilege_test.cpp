/*
 * Exercises the privilege calls: a root process enabling the restore privilege, a forked child
 * under another uid being refused, and the errors for an unknown name and an unregistered handle.
 */
#include "privilege.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;

// Enables the restore privilege; returns the last error after the call, or
// 0xFFFF when a call failed outright.
DWORD EnableRestore() {
  HANDLE token = nullptr;
  // 0xFFFF is distinct from both results the tests expect, ERROR_SUCCESS and
  // ERROR_NOT_ALL_ASSIGNED.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token)) return 0xFFFF;
  TOKEN_PRIVILEGES p{};
  p.PrivilegeCount = 1;
  p.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueA(nullptr, SE_RESTORE_NAME, &p.Privileges[0].Luid)) return 0xFFFF;
  const BOOL adjusted = AdjustTokenPrivileges(token, FALSE, &p, sizeof(p), nullptr, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(token);
  return adjusted ? error : 0xFFFF;
}

TEST(Privileges, RootEnablesAndOthersGetNotAllAssigned) {
  // Root is needed both for the parent's enable to succeed and for the child to change its uid.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to compare both sides";
  EXPECT_EQ(EnableRestore(), ERROR_SUCCESS);
  EXPECT_TRUE(platform::PrivilegeEnabled(SE_RESTORE_NAME));
  EXPECT_FALSE(platform::PrivilegeEnabled(SE_BACKUP_NAME));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 2 tells a failed uid change apart from a failed check (1).
    if (setresuid(kNobody, kNobody, kNobody) != 0) _exit(2);
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token);
    // The child inherits the parent's mask, with restore on, through fork; clearing it first lets
    // the check show that the refused enable left the mask unchanged.
    AdjustTokenPrivileges(token, TRUE, nullptr, 0, nullptr, nullptr);
    const bool ok = EnableRestore() == ERROR_NOT_ALL_ASSIGNED && !platform::PrivilegeEnabled(SE_RESTORE_NAME);
    // _exit leaves the child without running the test framework's exit handling.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Privileges, UnknownNamesAndHandles) {
  LUID luid{};
  EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeMadeUpPrivilege", &luid));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
  EXPECT_TRUE(LookupPrivilegeValueA(nullptr, "sebackupprivilege", &luid));
  EXPECT_EQ(luid.LowPart, 17u);
  TOKEN_PRIVILEGES p{};
  // 0x1234 was never registered, so the token lookup rejects it.
  EXPECT_FALSE(AdjustTokenPrivileges(reinterpret_cast<HANDLE>(0x1234), FALSE, &p, sizeof(p), nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
