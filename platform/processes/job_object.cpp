#include "job_object.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "process.h"

namespace platform {
namespace {

// The group id stays allocated while any process of the group lives, so a
// kill aimed at it reaches only the job's processes; once all have ended it
// finds none.
class JobObject : public KernelObject {
 public:
  bool Assign(pid_t leader) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (group_ != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    if (leader <= 0 || getpgid(leader) != leader) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    group_ = leader;
    return true;
  }

  bool Terminate() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (group_ == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    if (kill(-group_, SIGKILL) != 0 && errno != ESRCH) {
      SetLastError(ErrorFromErrno(errno));
      return false;
    }
    return true;
  }

 private:
  std::mutex mutex_;  // guards group_
  pid_t group_ = 0;
};

}  // namespace
}  // namespace platform

HANDLE CreateJobObjectA(SECURITY_ATTRIBUTES*, LPCSTR name) {
  if (name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return platform::RegisterHandle(std::make_shared<platform::JobObject>());
}

BOOL AssignProcessToJobObject(HANDLE job, HANDLE process) {
  auto object = platform::LookupHandleAs<platform::JobObject>(job);
  if (!object) return FALSE;
  const DWORD pid = GetProcessId(process);
  if (pid == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return object->Assign(static_cast<pid_t>(pid)) ? TRUE : FALSE;
}

BOOL TerminateJobObject(HANDLE job, UINT) {
  auto object = platform::LookupHandleAs<platform::JobObject>(job);
  if (!object) return FALSE;
  return object->Terminate() ? TRUE : FALSE;
}
