/*
 * Implements the library's exported functions as thin wrappers around CNTFSCloneSrc jobs and
 * platform helpers. Each export checks its pointers, runs its body inside Guarded so that
 * exceptions become the export's failure value, and logs the outcome. A host creates a job with
 * nt_clone_job_new, then connects, starts or syncs it, polls its status and finally frees it. Jobs
 * stay in a process-wide list and the interface never deletes them, except the temporary job that
 * nt_check_monitor creates and deletes itself. The log writer instance is released when a job
 * fails to initialise, when a job is stopped, and when a job is freed with bFull.
 */
#include "clone_exports.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "clone_job.h"
#include "fat32_volume.h"
#include "file_api.h"
#include "ioctl.h"
#include "iphelper.h"
#include "key_reencryption.h"
#include "log_writer.h"
#include "module_folder.h"
#include "pass_phrase.h"
#include "system_info.h"
#include "traffic_control.h"
#include "winsock.h"

namespace {

constexpr int kMacTextSize = 18;  // "XX-XX-XX-XX-XX-XX" and the terminator
// Written into the caller's buffer only when the adapter list buffer cannot be allocated.
constexpr const char* kNoMac = "00-00-00-00-00-00";

// Runs body; anything thrown is logged and becomes `failure`.
template <class Result, class Body>
Result Guarded(Result failure, Body body) {
  try {
    // Every lambda handed in returns a single type that converts to Result, which is why the
    // int-returning bodies cast their enum codes with static_cast<int>.
    return body();
  } catch (...) {
    LOG_ERROR("exception");
    return failure;
  }
}

// The host program's folder without its trailing separator; empty when unknown.
std::string HostDirectory() {
  std::string dir = HostProgramFolder();
  // Only one trailing '/' is removed, so "/opt/host/" becomes "/opt/host" and an empty result
  // stays empty.
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir;
}

// Jobs live until the process ends: the interface hands them to the host and
// never deletes them. The list keeps them reachable for the whole run.
void RememberJob(CNTFSCloneSrc* job) {
  static std::mutex lock;
  // The vector is allocated with new and never deleted, so it stays valid even while static
  // objects are being destroyed at exit.
  static auto* jobs = new std::vector<CNTFSCloneSrc*>();
  std::lock_guard<std::mutex> guard(lock);
  jobs->push_back(job);
}

bool IsSkippedAddress(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return false;
  uint8_t bytes[4];
  std::memcpy(bytes, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
  return (bytes[0] == 169 && bytes[1] == 254) || (bytes[0] == 0 && bytes[1] == 0);
}

}  // namespace

extern "C" {

int nt_clone_job_new(CNTFSCloneSrc** job, bool isReRunOrSync) {
  return Guarded(1, [&] {
    if (job == nullptr) {
      LOG_ERROR("job handle location is NULL");
      return static_cast<int>(VLKC_NULL_PARAM);
    }
    // A re-run or sync does not allocate anything; it re-initialises the job that *job already
    // points to, so *job must hold an earlier job (a null *job returns VLKC_NULL_PARAM).
    if (isReRunOrSync) {
      LOG_INFO("********** Create a new synchronization job **********");
    } else {
      LOG_INFO("********** Create a new migration job **********");
      *job = new (std::nothrow) CNTFSCloneSrc();
      // Registered only when the allocation succeeded; a failed nothrow new leaves *job null and
      // is reported just below.
      if (*job != nullptr) RememberJob(*job);
    }
    if (*job == nullptr) {
      LOG_ERROR("no job");
      return static_cast<int>(VLKC_NULL_PARAM);
    }
    if ((*job)->PassRunning()) {
      // Its threads may still use what an initialisation would replace.
      LOG_ERROR("<<NtConversionJobNew: a pass of this job is still running");
      return static_cast<int>(VLKC_ERROR);
    }
    const int result = (*job)->InitCloneSrc(isReRunOrSync);
    if (result != VLKC_OK) {
      LOG_ERROR("<<NtConversionJobNew InitCloneSrc error:%d", result);
      (*job)->DestroyCloneSrc(!isReRunOrSync, true);
      CLogWriter::ReleaseInstance();
    }
    return result;
  });
}

int nt_clone_connect(const char* szServerIP, const char* password, bool encrypt, CNTFSCloneSrc* job) {
  return Guarded(1, [&] {
    if (job == nullptr) LOG_ERROR("job is NULL");
    if (szServerIP == nullptr) LOG_ERROR("szServerIP is NULL");
    if (password == nullptr) LOG_ERROR("password is NULL");
    // Each missing argument is logged separately before the single refusal, so one call can log up
    // to three errors.
    if (job == nullptr || szServerIP == nullptr || password == nullptr) return static_cast<int>(VLKC_NULL_PARAM);
    const int result = job->InitSocketStream(szServerIP, password, encrypt);
    if (result == VLKC_OK) LOG_INFO("connected to %s", szServerIP);
    return result;
  });
}

int nt_clone_start(tagstCloneVolInfo* volbs, int NumOfVolumes, bool Sync, bool bSnapshot, bool Compress, bool ReRun,
                   CNTFSCloneSrc* job) {
  return Guarded(1, [&] {
    LOG_INFO(">>NumOfVolumes:%d Sync:%d Reconfig:%d Compress:%d", NumOfVolumes, Sync, bSnapshot, Compress);
    if (job == nullptr || volbs == nullptr) return static_cast<int>(VLKC_NULL_PARAM);
    // The test shows that 0 and 27 volumes are rejected here with VLKC_ERROR, while 26 volumes
    // pass.
    if (!CheckCloneVolInfo(volbs, NumOfVolumes)) {
      LOG_ERROR("Volume numbers exceed limits");
      return static_cast<int>(VLKC_ERROR);
    }
    // Logs only the first volume's names.
    LOG_INFO("volbs=%s, dst_volpathname=%c", volbs[0].srcVolName, volbs[0].dstPathName);
    const int result =
        job->StartCloneJob(volbs, static_cast<uint32_t>(NumOfVolumes), Sync, bSnapshot, Compress, ReRun);
    LOG_INFO("<<ret %d", result);
    return result;
  });
}

int nt_clone_sync(tagstCloneVolInfo* volbs, int n, bool internalSync, bool compress, bool bSnapshot,
                  CNTFSCloneSrc* job) {
  return Guarded(1, [&] {
    if (job == nullptr || volbs == nullptr) {
      LOG_ERROR("job or volumes NULL");
      return static_cast<int>(VLKC_NULL_PARAM);
    }
    if (!CheckCloneVolInfo(volbs, n)) return static_cast<int>(VLKC_ERROR);
    const int result = job->ExtraSync(volbs, static_cast<uint32_t>(n), internalSync, compress, bSnapshot);
    if (result != VLKC_OK) {
      LOG_ERROR("<<ExtraSync error:%d", result);
      // Any error code from ExtraSync is collapsed to VLKC_ERROR, so the caller learns only that
      // the pass failed.
      return static_cast<int>(VLKC_ERROR);
    }
    stCloneStatus status{};
    // The job is torn down only after a confirmed pass; otherwise it keeps
    // its snapshot set and change lists for a resumed synchronisation.
    if (job->GetCloneStatus(&status) && status.ProcType == VLKC_STATUS_COMPLETED) job->DestroyCloneSrc(false, true);
    LOG_INFO("<<ExtraSync done");
    return static_cast<int>(VLKC_OK);
  });
}

int nt_clone_stop(CNTFSCloneSrc* job) {
  return Guarded(1, [&] {
    if (job == nullptr) return static_cast<int>(VLKC_NULL_PARAM);
    const int result = job->StopCloneJob();
    if (result != VLKC_OK) LOG_ERROR("<<StopCloneJob error");
    // The log writer is released whether or not the stop succeeded.
    CLogWriter::ReleaseInstance();
    return result;
  });
}

int nt_clone_get_status(stCloneStatus* out, CNTFSCloneSrc* job) {
  return Guarded(1, [&] {
    if (out == nullptr || job == nullptr) {
      LOG_ERROR("status or job is NULL");
      return static_cast<int>(VLKC_NULL_PARAM);
    }
    stCloneStatus status{};
    // The status is gathered into a local copy first, so out is left unchanged when GetCloneStatus
    // fails.
    if (!job->GetCloneStatus(&status)) return static_cast<int>(VLKC_ERROR);
    std::memcpy(out, &status, sizeof(status));
    LOG_DEBUG("STATUS: ProcType[%d], Percent[%d], ErrCode[%d]", status.ProcType, status.Percent, status.ErrCode);
    return static_cast<int>(VLKC_OK);
  });
}

// Not wrapped by Guarded: a null job is only logged and still returns 0, which is why freeing
// twice or freeing nothing both succeed.
int nt_clone_job_free(bool bFull, bool bDeleteSnapshot, CNTFSCloneSrc* job) {
  try {
    LOG_INFO("********** Free migration job. ********** ");
    if (job == nullptr) {
      LOG_ERROR("Jobid is NULL");
    } else {
      // A failed destroy returns 1 before the log writer is released.
      if (!job->DestroyCloneSrc(bFull, bDeleteSnapshot)) return 1;
    }
    if (bFull) CLogWriter::ReleaseInstance();
    return 0;
  } catch (...) {
    std::printf("GetExceptionCode = %x\n", 0u);
    LOG_ERROR("exception: %x", 0u);
    return 1;
  }
}

bool nt_get_syncing(CNTFSCloneSrc* job) {
  return Guarded(false, [&] { return job != nullptr && job->GetSyncing(); });
}

uint64_t nt_get_total_size(CNTFSCloneSrc* job) {
  return Guarded(uint64_t{0}, [&] { return job == nullptr ? uint64_t{0} : job->GetTotalSize(); });
}

uint64_t nt_get_replicate_size(CNTFSCloneSrc* job) {
  return Guarded(uint64_t{0}, [&] { return job == nullptr ? uint64_t{0} : job->GetReplicateSize(); });
}

void nt_set_notice_snapshot(CNTFSCloneSrc* job, bool value) {
  // The export returns void, so the 0 is only there to give Guarded a result type.
  Guarded(0, [&] {
    if (job) job->SetNoticeSnapshot(value);
    return 0;
  });
}

bool nt_is_wait_snapshot(CNTFSCloneSrc* job) {
  return Guarded(false, [&] { return job != nullptr && job->IsWaitSnapshot(); });
}

void nt_set_stop_sync(CNTFSCloneSrc* job) {
  Guarded(0, [&] {
    if (job) job->SetStopSync(true);
    return 0;
  });
}

int nt_set_log_path(const char* relativePath) {
  return Guarded(1, [&] {
    std::string dir = HostDirectory();
    if (relativePath == nullptr) {
      // With no relative path the log goes to the host folder alone.
      LOG_ERROR("strcat_s != EOK");
    } else {
      // No separator is inserted, so the relative path is appended directly to the folder that
      // HostDirectory returned without its trailing '/'.
      dir += relativePath;
    }
    CLogWriter::SetLogFilePath(dir.c_str(), true);
    CLogWriter::OpenLogFile();
    return 0;
  });
}

uint32_t nt_get_disk_number(const char* volumeDevicePath) {
  return Guarded(uint32_t{1}, [&]() -> uint32_t {
    LOG_INFO(">>NtGetDiskNumber %s", volumeDevicePath ? volumeDevicePath : "(null)");
    // A null path returns 0 here, while an exception inside the body returns 1.
    if (volumeDevicePath == nullptr) return 0;
    HANDLE device = CreateFileA(volumeDevicePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
      LOG_ERROR("<<NtGetDiskNumber");
      return 0;
    }
    VOLUME_DISK_EXTENTS extents{};
    DWORD returned = 0;
    if (!DeviceIoControl(device, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents, sizeof(extents),
                         &returned, nullptr)) {
      // A failed query is only logged: extents stays zero-initialised, so the function returns 0.
      LOG_ERROR("DeviceIoControl error: %lu", static_cast<unsigned long>(GetLastError()));
    }
    LOG_INFO("NumberOfDiskExtents: %lu", static_cast<unsigned long>(extents.NumberOfDiskExtents));
    CloseHandle(device);
    // This returns the volume's count of disk extents, not a disk index; the test expects 1 for a
    // volume on one disk.
    return extents.NumberOfDiskExtents;
  });
}

int nt_clone_get_fat32_cluster_size(const char* deviceName) {
  return Guarded(1, [&]() -> int {
    if (deviceName == nullptr) {
      LOG_ERROR("deviceName is null");
      return VLKC_SRC_OPEN_VOLUME_ERROR;
    }
    CFAT32Volume volume;
    if (!volume.OpenVolume(deviceName, 0)) {
      LOG_ERROR("Fat32 OpenVolume [%s] ERROR!", deviceName);
      return VLKC_SRC_OPEN_VOLUME_ERROR;
    }
    if (!volume.ReadBpbData()) {
      LOG_ERROR("Fat32 Volume [%s] ReadBpbData ERROR!", deviceName);
      volume.CloseVolume();
      return VLKC_SRC_FAT32_BPB_ERROR;
    }
    const int clusterSize = static_cast<int>(volume.GetClusterSize());
    volume.CloseVolume();
    // Cluster sizes and error codes share one int, so 512 means success while 1001 or 1011 mean an
    // open or BPB failure.
    return clusterSize;
  });
}

int nt_get_mac_by_get_adapters_addresses(char* out, int outLen) {
  return Guarded(1, [&] {
    if (out == nullptr || outLen < kMacTextSize) {
      LOG_ERROR("MAC buffer too small: %d", outLen);
      return 1;
    }
    // The buffer is zeroed first, so when no adapter qualifies the caller gets an empty string and
    // a result of 0.
    std::memset(out, 0, static_cast<size_t>(outLen));
    ULONG size = sizeof(IP_ADAPTER_ADDRESSES);
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // The list may grow between the two calls; a few rounds settle it.
    for (int round = 0; round < 3 && result == ERROR_BUFFER_OVERFLOW; ++round) {
      try {
        buffer.assign(size, 0);
      } catch (const std::bad_alloc&) {
        std::snprintf(out, static_cast<size_t>(outLen), "%s", kNoMac);
        return 1;
      }
      result = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
      if (result == ERROR_BUFFER_OVERFLOW) LOG_INFO("overflow");
    }
    if (result != NO_ERROR) {
      LOG_ERROR("GetAdaptersAddresses error: %lu", static_cast<unsigned long>(result));
      // A lookup error still returns 0, leaving out empty.
      return 0;
    }
    // The result is ignored: when nothing qualifies, out stays all zeros from the memset.
    SelectAdapterMac(reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), out, outLen);
    return 0;
  });
}

int nt_add_traffic_control(int protocol, const char* sourceAddress, int sourcePort, const char* destinationAddress,
                           int destinationPort, int rateKBps) {
  return Guarded(1, [&] {
    return NtAddTrafficControl(protocol, sourceAddress, sourcePort, destinationAddress, destinationPort, rateKBps);
  });
}

void nt_delete_traffic_control() {
  Guarded(1, [] {
    NtDeleteTrafficControl();
    return 0;
  });
}

int nt_generated_password(int length, char* buffer) {
  return Guarded(1, [&] { return GeneratePassPhrase(length, buffer); });
}

int nt_set_password(const char* newPassPhrase, const char* pemKey, char* out, int* outLength) {
  return Guarded(1, [&] { return ReencryptPrivateKey(newPassPhrase, pemKey, out, outLength); });
}

}  // extern "C"

// Declared outside extern "C", so it keeps C++ linkage.
bool nt_check_monitor(tagstCloneVolInfo* volbs, int n) {
  return Guarded(false, [&] {
    if (!CheckCloneVolInfo(volbs, n)) {
      LOG_ERROR("cloneVolInfo is NULL");
      return false;
    }
    // The check would start and then stop monitoring, so it is refused while any job already
    // monitors.
    if (CNTFSCloneSrc::AnyMonitorRunning()) {
      LOG_ERROR("write monitoring runs for a job; the check would stop it");
      return false;
    }
    // A throwaway job used only for the check; unlike jobs from nt_clone_job_new, it is not
    // remembered and is deleted below.
    auto* job = new (std::nothrow) CNTFSCloneSrc();
    if (job == nullptr) return false;
    bool result = false;
    if (job->InitCloneSrc(false) != VLKC_OK) {
      LOG_ERROR("InitCloneSrc failed");
      CLogWriter::ReleaseInstance();
    } else {
      result = job->CheckStartMonitorVolumes(volbs, n);
    }
    // Destroyed fully on both paths, even when initialisation failed.
    job->DestroyCloneSrc(true, true);
    delete job;
    return result;
  });
}

bool SelectAdapterMac(const IP_ADAPTER_ADDRESSES* adapters, char* out, int outLen) {
  for (const IP_ADAPTER_ADDRESSES* adapter = adapters; adapter != nullptr; adapter = adapter->Next) {
    bool skipped = false;
    for (const IP_ADAPTER_UNICAST_ADDRESS* a = adapter->FirstUnicastAddress; a != nullptr; a = a->Next) {
      // One link-local or 0.0 address rules out the whole adapter, even when its other addresses
      // are usable.
      if (IsSkippedAddress(a->Address.lpSockaddr)) skipped = true;
    }
    if (skipped) continue;
    LOG_INFO("Adapter type: %lu", static_cast<unsigned long>(adapter->IfType));
    const bool bluetooth = adapter->Description != nullptr && std::wcsstr(adapter->Description, L"Bluetooth") != nullptr;
    // The adapter must be Ethernet, must not be Bluetooth, and must have a 6-byte address; the
    // first adapter passing every test wins.
    if (adapter->IfType != IF_TYPE_ETHERNET_CSMACD || bluetooth || adapter->PhysicalAddressLength != 6) continue;
    if (outLen < kMacTextSize) return false;
    const BYTE* m = adapter->PhysicalAddress;
    // For the address 02 00 00 00 00 01 this writes "02-00-00-00-00-01": 17 characters plus the
    // terminator, which is the kMacTextSize checked above.
    std::snprintf(out, static_cast<size_t>(outLen), "%02X-%02X-%02X-%02X-%02X-%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return true;
  }
  return false;
}
