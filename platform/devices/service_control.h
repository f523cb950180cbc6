// The Service Control Manager, for kernel-driver services only: create,
// open, start, stop, query and delete, with Windows' errors (1073 when the
// service exists, 1060 when it does not, 1062 when it is not running, 1056
// when it already runs, 1072 when it is marked for deletion). The services
// live in the machine's state folder ("services.json", under a lock), so
// every process of the machine sees the same ones. Starting a driver only
// checks that its image file exists (ERROR_FILE_NOT_FOUND otherwise); the
// image path is a Windows path resolved through the drive folders. Stopping
// a driver removes its runtime state ("drivers/<name>" in the state folder).
#pragma once

#include <string>

#include "handle.h"
#include "win_types.h"

using SC_HANDLE = HANDLE;

constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;
constexpr DWORD DELETE = 0x00010000;

constexpr DWORD SERVICE_KERNEL_DRIVER = 0x1;
constexpr DWORD SERVICE_DEMAND_START = 0x3;
constexpr DWORD SERVICE_ERROR_NORMAL = 0x1;
constexpr DWORD SERVICE_CONTROL_STOP = 0x1;
constexpr DWORD SERVICE_STOPPED = 0x1;
constexpr DWORD SERVICE_RUNNING = 0x4;

constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access);
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR displayName, DWORD access, DWORD serviceType,
                         DWORD startType, DWORD errorControl, LPCWSTR binaryPath, LPCWSTR loadOrderGroup,
                         LPDWORD tagId, LPCWSTR dependencies, LPCWSTR account, LPCWSTR password);
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access);
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);

namespace platform {

// True when the named service exists and runs.
bool ServiceRunning(const std::string& name);

// The runtime state folder of a driver service ("<state>/drivers/<NAME>"),
// created when missing; empty when the state folder cannot be used.
std::string DriverStateFolder(const std::string& name);
// The same path without creating it; empty without a state folder.
std::string DriverStatePath(const std::string& name);

}  // namespace platform
