// Kernel objects behind HANDLE values: the handle table, CloseHandle, mutexes,
// events and waiting. Windows semantics: a mutex is recursive and owned by the
// thread that holds it; a handle stays usable by a thread that looked it up
// even when another thread closes it meanwhile.
#pragma once

#include <memory>

#include "win_types.h"

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// Accepted by the creating calls; inheritance is decided by CreateProcessA,
// which hands a child only its standard handles.
struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};

namespace platform {

// Base of everything a HANDLE can name. Objects are owned by the handle table
// (and by callers holding a shared_ptr from LookupHandle).
class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Waits up to `milliseconds` for the object to be signalled. Returns
  // WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
  virtual DWORD Wait(DWORD milliseconds);
};

// A device whose I/O controls the object serves itself (the drivers of the
// layer); DeviceIoControl hands such a handle's controls to Control, which
// sets the last error when it fails.
class ControlDevice : public KernelObject {
 public:
  virtual bool Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) = 0;
};

// Registers `object` and returns a new handle for it (never null and never
// INVALID_HANDLE_VALUE).
HANDLE RegisterHandle(std::shared_ptr<KernelObject> object);

// Returns the object of an open handle, or null with ERROR_INVALID_HANDLE.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  auto object = std::dynamic_pointer_cast<T>(LookupHandle(handle));
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

}  // namespace platform

BOOL CloseHandle(HANDLE handle);

// Only unnamed mutexes and events are served (the system names none).
HANDLE CreateMutexA(SECURITY_ATTRIBUTES* attributes, BOOL initialOwner, LPCSTR name);
HANDLE CreateMutexW(SECURITY_ATTRIBUTES* attributes, BOOL initialOwner, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);

HANDLE CreateEventA(SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
