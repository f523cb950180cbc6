// Enabling the privileges that loading and unloading hives asks for, for
// tests that call the registry directly.
#pragma once

namespace clonetest {

// Enables the restore and backup privileges in this process's token; false
// when either could not be enabled.
bool EnableHiveLoadPrivileges();

}  // namespace clonetest
