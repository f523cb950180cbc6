/*
 * Maps handle values to shared kernel objects in one process-wide table, and builds Windows
 * mutexes and events from a std::mutex and condition variable each. Creating calls register a new
 * object. The other calls look the handle up and act on the returned shared_ptr, which keeps the
 * object alive if another thread closes the handle meanwhile. CloseHandle sends crash-thread files
 * to their own closer before touching the table.
 */
#include "handle.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "crash_dump.h"

namespace platform {
namespace {

// The process's handle table. Handle values are multiples of 4 from 4 up, as
// on Windows, and are never reused within a process.
class HandleTable {
 public:
  HANDLE Add(std::shared_ptr<KernelObject> object) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Incrementing before use makes the first handle 4, so no handle is null. Values only grow, so
    // a closed value is not handed out again.
    next_ += 4;
    objects_.emplace(next_, std::move(object));
    return reinterpret_cast<HANDLE>(next_);
  }
  std::shared_ptr<KernelObject> Find(HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
    return it == objects_.end() ? nullptr : it->second;
  }
  std::shared_ptr<KernelObject> Remove(HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == objects_.end()) return nullptr;
    // Moving the reference out and returning it lets the caller drop the object's last reference
    // after the table lock is released.
    auto object = std::move(it->second);
    objects_.erase(it);
    return object;
  }

 private:
  std::mutex mutex_;  // guards both members
  uintptr_t next_ = 0;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects_;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // lives until the process ends
  return *table;
}

// Converts a Windows timeout to a deadline-based wait on `cv`; returns false
// on timeout.
template <class Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, DWORD ms, Pred ready) {
  if (ms == INFINITE) {
    cv.wait(lock, ready);
    return true;
  }
  // wait_for with a predicate returns the predicate's final value. A wakeup that finds the object
  // ready as time runs out still counts as success.
  return cv.wait_for(lock, std::chrono::milliseconds(ms), ready);
}

class Mutex : public KernelObject {
 public:
  explicit Mutex(bool owned) {
    if (owned) {
      owner_ = std::this_thread::get_id();
      count_ = 1;
    }
  }
  DWORD Wait(DWORD ms) override {
    const auto self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex_);
    // A thread that already owns the mutex re-enters at once and counts up. Two Waits then need
    // two Releases before another thread can take it.
    if (count_ > 0 && owner_ == self) {
      ++count_;
      return WAIT_OBJECT_0;
    }
    if (!WaitFor(cv_, lock, ms, [this] { return count_ == 0; })) return WAIT_TIMEOUT;
    owner_ = self;
    count_ = 1;
    return WAIT_OBJECT_0;
  }
  bool Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the owning thread can release. Any other thread, or an unowned mutex, gets false, which
    // ReleaseMutex turns into ERROR_NOT_OWNER.
    if (count_ == 0 || owner_ != std::this_thread::get_id()) return false;
    if (--count_ == 0) {
      owner_ = std::thread::id();
      // Only one waiter is woken because only one can take ownership; its predicate rechecks
      // count_ under the lock.
      cv_.notify_one();
    }
    return true;
  }

 private:
  std::mutex mutex_;  // guards owner_ and count_
  std::condition_variable cv_;
  std::thread::id owner_;
  unsigned count_ = 0;
};

class Event : public KernelObject {
 public:
  Event(bool manual, bool signalled) : manual_(manual), signalled_(signalled) {}
  DWORD Wait(DWORD ms) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!WaitFor(cv_, lock, ms, [this] { return signalled_; })) return WAIT_TIMEOUT;
    // The waiter that sees an auto-reset event clears it under the same lock. So one Set releases
    // one waiter, even though all are notified.
    if (!manual_) signalled_ = false;
    return WAIT_OBJECT_0;
  }
  void Set(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = on;
    if (on) cv_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards signalled_
  std::condition_variable cv_;
  const bool manual_;
  bool signalled_;
};

HANDLE NewMutex(BOOL owned, bool named) {
  if (named) {
    // A named object fails with null and ERROR_NOT_SUPPORTED, and no table entry is made.
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return RegisterHandle(std::make_shared<Mutex>(owned != FALSE));
}

HANDLE NewEvent(BOOL manual, BOOL initial, bool named) {
  if (named) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return RegisterHandle(std::make_shared<Event>(manual != FALSE, initial != FALSE));
}

}  // namespace

DWORD KernelObject::Wait(DWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

HANDLE RegisterHandle(std::shared_ptr<KernelObject> object) { return Table().Add(std::move(object)); }

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  auto object = Table().Find(handle);
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

}  // namespace platform

BOOL CloseHandle(HANDLE handle) {
  // Crash-thread files are plain descriptors outside the table, so they are checked first and
  // closed without taking the table's lock.
  if (platform::IsCrashFile(handle)) return platform::CloseCrashFile(handle);
  if (!platform::Table().Remove(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

HANDLE CreateMutexA(SECURITY_ATTRIBUTES*, BOOL owned, LPCSTR name) {
  return platform::NewMutex(owned, name != nullptr && *name != 0);
}
HANDLE CreateMutexW(SECURITY_ATTRIBUTES*, BOOL owned, LPCWSTR name) {
  return platform::NewMutex(owned, name != nullptr && *name != 0);
}

BOOL ReleaseMutex(HANDLE handle) {
  auto mutex = platform::LookupHandleAs<platform::Mutex>(handle);
  if (!mutex) return FALSE;
  if (!mutex->Release()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}

HANDLE CreateEventA(SECURITY_ATTRIBUTES*, BOOL manual, BOOL initial, LPCSTR name) {
  return platform::NewEvent(manual, initial, name != nullptr && *name != 0);
}
HANDLE CreateEventW(SECURITY_ATTRIBUTES*, BOOL manual, BOOL initial, LPCWSTR name) {
  return platform::NewEvent(manual, initial, name != nullptr && *name != 0);
}

BOOL SetEvent(HANDLE handle) {
  auto event = platform::LookupHandleAs<platform::Event>(handle);
  if (!event) return FALSE;
  event->Set(true);
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  auto event = platform::LookupHandleAs<platform::Event>(handle);
  if (!event) return FALSE;
  event->Set(false);
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto object = platform::LookupHandle(handle);
  if (!object) return WAIT_FAILED;
  // Dispatches on the object's type; kinds that do not override Wait fail with
  // ERROR_INVALID_HANDLE.
  return object->Wait(milliseconds);
}
