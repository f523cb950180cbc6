/*
 * Keeps kernel-driver service records in a JSON file in the machine's state folder, keyed by
 * upper-cased name, so every process sees the same services. Each read or change goes through
 * UpdateServices, which holds an exclusive flock for the whole read-change-write cycle and writes
 * back only when the change returns true. Service handles hold only the key, so each call reads
 * the record as it is now. Stopping a service also removes its driver state folder.
 */
#include "service_control.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "code_page.h"
#include "disk_device.h"
#include "layer_state.h"
#include "machine.h"
#include "win_path.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kServicesFile = "services.json";
constexpr const char* kServicesLock = "services.lock";
constexpr const char* kDriversFolder = "drivers";

struct Service {
  std::string name;  // as created
  std::string displayName;
  std::string imagePath;  // Windows path
  DWORD type = 0;
  DWORD startType = 0;
  bool running = false;
  // Set on a running service that was deleted; the record is erased when the service stops.
  bool deletePending = false;
};

using ServiceMap = std::map<std::string, Service>;  // by upper-case name

std::string StateFolder() {
  auto machine = CurrentMachine();
  return machine ? machine->stateFolder : std::string();
}

// A missing or unparsable file yields an empty map. Parsing with exceptions off returns a value
// that is not an object, and non-object entries are skipped. Missing fields take defaults, and the
// name defaults to the key.
ServiceMap ReadServices(const std::string& path) {
  ServiceMap services;
  std::ifstream in(path);
  if (!in) return services;
  std::stringstream text;
  text << in.rdbuf();
  const json doc = json::parse(text.str(), nullptr, false);
  if (!doc.is_object()) return services;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const json& v = it.value();
    if (!v.is_object()) continue;
    Service s;
    s.name = v.value("name", it.key());
    s.displayName = v.value("displayName", "");
    s.imagePath = v.value("imagePath", "");
    s.type = v.value("type", 0u);
    s.startType = v.value("startType", 0u);
    s.running = v.value("running", false);
    s.deletePending = v.value("deletePending", false);
    services[it.key()] = s;
  }
  return services;
}

bool WriteServices(const std::string& path, const ServiceMap& services) {
  json doc = json::object();
  for (const auto& [key, s] : services)
    doc[key] = {{"name", s.name},           {"displayName", s.displayName}, {"imagePath", s.imagePath},
                {"type", s.type},           {"startType", s.startType},     {"running", s.running},
                {"deletePending", s.deletePending}};
  // Writes a temporary file and renames it over the old one, so other processes read either the
  // old or the new file whole. A failed flush returns before the rename and leaves the old file.
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << doc.dump(1);
    if (!out.flush()) return false;
  }
  return rename(temp.c_str(), path.c_str()) == 0;
}

// Runs `change` on the services under the lock; writes them back when it
// returns true. The last error tells a failure.
bool UpdateServices(const std::function<bool(ServiceMap&)>& change) {
  const std::string folder = StateFolder();
  const int lock = OpenStateLockFile(kServicesLock);
  // Both the state folder and the lock are needed. A lock that did open is closed before failing.
  if (folder.empty() || lock < 0) {
    if (lock >= 0) close(lock);
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  // Waits for the lock, retrying only when a signal interrupts.
  while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  const std::string path = folder + "/" + kServicesFile;
  ServiceMap services = ReadServices(path);
  // A change that returns false has set its own last error, and nothing is written.
  bool ok = change(services);
  if (ok && !WriteServices(path, services)) {
    SetLastErrorFromErrno();
    ok = false;
  }
  // Closing the descriptor drops the lock.
  close(lock);
  return ok;
}

void RemoveDriverState(const std::string& key) {
  const std::string folder = StateFolder();
  if (folder.empty()) return;
  std::error_code ec;
  // Errors are ignored; the key is the upper-case name, as in DriverStatePath.
  fs::remove_all(folder + "/" + kDriversFolder + "/" + key, ec);
}

class ServiceManagerObject : public KernelObject {};

class ServiceObject : public KernelObject {
 public:
  explicit ServiceObject(std::string key) : key(std::move(key)) {}
  const std::string key;
};

std::shared_ptr<ServiceObject> Lookup(SC_HANDLE handle) { return LookupHandleAs<ServiceObject>(handle); }

// Rejects null, empty, over-256-byte and slash-containing names, since the key also names a folder
// under drivers.
bool ValidName(LPCWSTR name, std::string* key) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  const std::string narrow = Narrow(name);
  if (narrow.size() > 256 || narrow.find_first_of("/\\") != std::string::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  *key = UpperAscii(narrow);
  return true;
}

}  // namespace

// False as well when the services cannot be read.
bool ServiceRunning(const std::string& name) {
  bool running = false;
  const std::string key = UpperAscii(name);
  UpdateServices([&](ServiceMap& services) {
    auto it = services.find(key);
    running = it != services.end() && it->second.running;
    return false;  // nothing to write
  });
  return running;
}

// Only builds the path. DriverStateFolder below creates it and returns an empty string when it
// cannot.
std::string DriverStatePath(const std::string& name) {
  const std::string folder = StateFolder();
  if (folder.empty()) return {};
  return folder + "/" + kDriversFolder + "/" + UpperAscii(name);
}

std::string DriverStateFolder(const std::string& name) {
  const std::string path = DriverStatePath(name);
  if (path.empty()) return {};
  std::error_code ec;
  fs::create_directories(path, ec);
  return ec ? std::string() : path;
}

}  // namespace platform

using platform::ServiceMap;

SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR, DWORD) {
  // Accepts only a null or empty machine name.
  if (machine != nullptr && *machine != 0) {
    SetLastError(ERROR_INVALID_NAME);  // only the local machine
    return nullptr;
  }
  return platform::RegisterHandle(std::make_shared<platform::ServiceManagerObject>());
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR displayName, DWORD, DWORD serviceType,
                         DWORD startType, DWORD errorControl, LPCWSTR binaryPath, LPCWSTR, LPDWORD, LPCWSTR,
                         LPCWSTR, LPCWSTR) {
  if (!platform::LookupHandleAs<platform::ServiceManagerObject>(manager)) return nullptr;
  std::string key;
  if (!platform::ValidName(name, &key)) return nullptr;
  // Only kernel drivers with a binary path are accepted, with errorControl 0 to 3 and startType 0
  // to 4.
  if (serviceType != SERVICE_KERNEL_DRIVER || binaryPath == nullptr || *binaryPath == 0 || errorControl > 3 ||
      startType > 4) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const bool created = platform::UpdateServices([&](ServiceMap& services) {
    auto it = services.find(key);
    if (it != services.end()) {
      // A name pending deletion answers differently from a live one.
      SetLastError(it->second.deletePending ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
      return false;
    }
    platform::Service s;
    s.name = platform::Narrow(name);
    // The display name defaults to the name as given.
    s.displayName = displayName ? platform::Narrow(displayName) : s.name;
    s.imagePath = platform::Narrow(binaryPath);
    s.type = serviceType;
    s.startType = startType;
    services[key] = s;
    return true;
  });
  if (!created) return nullptr;
  return platform::RegisterHandle(std::make_shared<platform::ServiceObject>(key));
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD) {
  if (!platform::LookupHandleAs<platform::ServiceManagerObject>(manager)) return nullptr;
  std::string key;
  if (!platform::ValidName(name, &key)) return nullptr;
  bool exists = false;
  platform::UpdateServices([&](ServiceMap& services) {
    exists = services.count(key) != 0;
    return false;
  });
  if (!exists) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  return platform::RegisterHandle(std::make_shared<platform::ServiceObject>(key));
}

BOOL StartServiceW(SC_HANDLE service, DWORD, LPCWSTR*) {
  auto object = platform::Lookup(service);
  if (!object) return FALSE;
  // Checks run in order: the service exists, is not pending deletion, and is not running. The
  // image path must then resolve to a regular file, so a missing binary is caught here, not at
  // creation.
  const bool started = platform::UpdateServices([&](ServiceMap& services) {
    auto it = services.find(object->key);
    if (it == services.end()) {
      SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
      return false;
    }
    platform::Service& s = it->second;
    if (s.deletePending) {
      SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
      return false;
    }
    if (s.running) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return false;
    }
    std::string native;
    struct stat st {};
    if (!platform::ResolveWindowsPath(s.imagePath, &native) || stat(native.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    s.running = true;
    return true;
  });
  return started ? TRUE : FALSE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  auto object = platform::Lookup(service);
  if (!object) return FALSE;
  // STOP is the only control handled.
  if (control != SERVICE_CONTROL_STOP) {
    SetLastError(ERROR_INVALID_SERVICE_CONTROL);
    return FALSE;
  }
  const bool stopped = platform::UpdateServices([&](ServiceMap& services) {
    auto it = services.find(object->key);
    if (it == services.end()) {
      SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
      return false;
    }
    if (!it->second.running) {
      SetLastError(ERROR_SERVICE_NOT_ACTIVE);
      return false;
    }
    it->second.running = false;
    // A service deleted while running is erased now that it stops.
    if (it->second.deletePending) services.erase(it);
    return true;
  });
  if (!stopped) return FALSE;
  // Runs after the services lock is released and only on a successful stop. It removes the
  // driver's state folder and the files kept there.
  platform::RemoveDriverState(object->key);
  if (status) {
    *status = SERVICE_STATUS{};
    status->dwServiceType = SERVICE_KERNEL_DRIVER;
    status->dwCurrentState = SERVICE_STOPPED;
  }
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  auto object = platform::Lookup(service);
  if (!object) return FALSE;
  if (status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool found = false;
  bool running = false;
  // Found and running are kept apart so a missing service can be told from a stopped one.
  platform::UpdateServices([&](ServiceMap& services) {
    auto it = services.find(object->key);
    found = it != services.end();
    running = found && it->second.running;
    return false;
  });
  if (!found) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return FALSE;
  }
  *status = SERVICE_STATUS{};
  status->dwServiceType = SERVICE_KERNEL_DRIVER;
  status->dwCurrentState = running ? SERVICE_RUNNING : SERVICE_STOPPED;
  return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
  auto object = platform::Lookup(service);
  if (!object) return FALSE;
  const bool deleted = platform::UpdateServices([&](ServiceMap& services) {
    auto it = services.find(object->key);
    if (it == services.end()) {
      SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
      return false;
    }
    if (it->second.deletePending) {
      SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
      return false;
    }
    // A running service goes when it stops, as on Windows.
    if (it->second.running)
      it->second.deletePending = true;
    else
      services.erase(it);
    return true;
  });
  return deleted ? TRUE : FALSE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  // Accepts only service and manager handles. Any other handle fails before CloseHandle is called.
  if (!platform::LookupHandleAs<platform::ServiceObject>(handle) &&
      !platform::LookupHandleAs<platform::ServiceManagerObject>(handle))
    return FALSE;
  return CloseHandle(handle);
}
