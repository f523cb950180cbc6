// Control of a kernel-driver service through the Service Control Manager:
// install, start, open its device, stop and delete. Each function opens and
// closes its own service handles and logs its failures.
#pragma once

#include "service_control.h"
#include "win_types.h"

// Deletes a stale service of that name, installs and starts it, then opens
// the device "\\.\Global\<name>". True when the device opened (*device is
// its handle); *error is the last error after the open. Install and start
// failures alone are only logged.
bool LoadDeviceDriver(const WCHAR* name, const WCHAR* imagePath, HANDLE* device, DWORD* error);
bool InstallDriver(SC_HANDLE manager, const WCHAR* name, const WCHAR* imagePath);
bool StartDriver(SC_HANDLE manager, const WCHAR* name);
bool StopDriver(SC_HANDLE manager, const WCHAR* name);
bool RemoveDriver(SC_HANDLE manager, const WCHAR* name);
// Stops and deletes the service; always true.
bool UnloadDeviceDriver(const WCHAR* name);
