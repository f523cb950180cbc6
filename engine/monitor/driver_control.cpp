#include "driver_control.h"

#include <cwchar>
#include <string>

#include "file_api.h"
#include "log_writer.h"
#include "service_control.h"

namespace {

constexpr size_t kMaxDriverNameLength = 255;

// Closes a service handle when it goes.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ServiceHandle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  SC_HANDLE get() const { return handle_; }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;

 private:
  SC_HANDLE handle_;
};

}  // namespace

bool InstallDriver(SC_HANDLE manager, const WCHAR* name, const WCHAR* imagePath) {
  LOG_INFO("install driver %ls %ls", name, imagePath);
  ServiceHandle service(CreateServiceW(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, imagePath, nullptr, nullptr,
                                       nullptr, nullptr, nullptr));
  if (service.get() == nullptr) {
    LOG_ERROR("schService1 is NULL");
    return false;
  }
  return true;
}

bool StartDriver(SC_HANDLE manager, const WCHAR* name) {
  ServiceHandle service(OpenServiceW(manager, name, SERVICE_ALL_ACCESS));
  if (service.get() == nullptr || !StartServiceW(service.get(), 0, nullptr)) {
    const DWORD error = GetLastError();
    LOG_ERROR("start driver %ls %d %d", name, service.get() != nullptr, static_cast<int>(error));
    return false;
  }
  return true;
}

bool StopDriver(SC_HANDLE manager, const WCHAR* name) {
  ServiceHandle service(OpenServiceW(manager, name, SERVICE_ALL_ACCESS));
  if (service.get() == nullptr) {
    LOG_ERROR("schService3 is NULL");
    return false;
  }
  SERVICE_STATUS status{};
  if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    LOG_ERROR("StopDriver %ls %d %d", name, 1, static_cast<int>(GetLastError()));
    return false;
  }
  return true;
}

bool RemoveDriver(SC_HANDLE manager, const WCHAR* name) {
  ServiceHandle service(OpenServiceW(manager, name, SERVICE_ALL_ACCESS));
  if (service.get() == nullptr) {
    LOG_ERROR("schService2 is NULL");
    return false;
  }
  if (!DeleteService(service.get())) {
    LOG_ERROR("remove driver %ls %d %d", name, 1, static_cast<int>(GetLastError()));
    return false;
  }
  return true;
}

bool LoadDeviceDriver(const WCHAR* name, const WCHAR* imagePath, HANDLE* device, DWORD* error) {
  *device = INVALID_HANDLE_VALUE;
  *error = 0;
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (manager.get() == nullptr) {
    LOG_ERROR("schSCManager1 is NULL");
    *error = GetLastError();
    return false;
  }
  RemoveDriver(manager.get(), name);
  InstallDriver(manager.get(), name, imagePath);
  StartDriver(manager.get(), name);
  if (std::wcslen(name) > kMaxDriverNameLength) {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  const std::wstring path = std::wstring(L"\\\\.\\Global\\") + name;
  *device = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
  *error = GetLastError();
  return *device != INVALID_HANDLE_VALUE;
}

bool UnloadDeviceDriver(const WCHAR* name) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (manager.get() != nullptr) {
    StopDriver(manager.get(), name);
    RemoveDriver(manager.get(), name);
  }
  return true;
}
