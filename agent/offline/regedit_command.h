// REG: prepares the copied Windows installation to boot on its new virtual
// machine. Its thread mounts the copied system's SYSTEM hive at
// HKEY_LOCAL_MACHINE\p2v (and leaves it mounted for MOUNTED_DEVICES,
// RESTORE_MOUNTED_DEVICES and SERVICE_FORBID), runs the guest configuration
// for the cloud type in conf.ini, copies the virtio storage and network
// drivers in when their services are missing, and applies the XML registry
// actions chosen by the Windows version.
//
// The whole run holds the p2v lock (p2v_lock.h), so no other command loads,
// edits or unloads the hive meanwhile. The hive is written back to its file
// before the outcome is published in the task record (task name
// "Configure_MODIFY"); a failed write-back fails REG with LOAD_P2V, and an
// activation script that was asked for and not placed with CONFIG_BYOD.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "task_state.h"

// A conf.ini value by key; nothing when the key is missing.
using ConfValueReader = std::function<std::optional<std::string>(const char* key)>;

// The driver folder below "OpenStack\windows_device_driver\" for a Windows
// version name: the first row of the version table whose text the name
// contains; null when no row does.
const char* openStackDriverFolder(const char* windowsVersion);

// The XML action configuration for a Windows version name ("WINDOWS2008",
// "WINDOWS2012", "WINDOWS2022"); null when none applies.
const char* registryConfigurationName(const char* windowsVersion);

// Copies the version's driver files (.inf, .cat, .sys, netkvm*) from the
// agent's driver folder into the copied system below `sysDir` (e.g.
// "D:\Windows\System32") with one xcopy batch. True when that batch ran;
// false (logged) for a null argument, a `sysDir` without a Windows folder,
// an unknown version, a driver folder that is missing or holds no .sys file,
// or a command line that cannot be built safely.
bool installOpenStackDrivers(const char* windowsVersion, const char* sysDir);

// The REG command thread, reading the agent's conf.ini. Frees `param`.
// Returns 1 when the command completed, 0 otherwise.
int regeditThread(TaskThreadParam* param);

// The work of REG with conf.ini values from `conf`; `param` stays with the
// caller. True when the command completed ("ok", 100).
bool runRegedit(const TaskThreadParam& param, const ConfValueReader& conf);
