// The engine library's exported interface: 22 functions whose names begin
// with nt_. nt_check_monitor keeps C++ linkage (its decorated name encodes
// its argument types); the others have plain C names. Nothing else is
// exported (velkasp.map).
//
// Every export runs under an exception guard: nothing thrown inside crosses
// into the host. A refused call returns the export's failure result with the
// job untouched. The job handle is a CNTFSCloneSrc pointer that the
// interface creates and never deletes.
#pragma once

#include <cstdint>

#include "clone_records.h"
#include "compiler.h"
#include "iphelper.h"

class CNTFSCloneSrc;

#define VELKASP_EXPORT PLATFORM_DLL_EXPORT

extern "C" {
VELKASP_EXPORT int nt_clone_job_new(CNTFSCloneSrc** job, bool isReRunOrSync);
VELKASP_EXPORT int nt_clone_connect(const char* szServerIP, const char* password, bool encrypt, CNTFSCloneSrc* job);
VELKASP_EXPORT int nt_clone_start(tagstCloneVolInfo* volbs, int NumOfVolumes, bool Sync, bool bSnapshot,
                                  bool Compress, bool ReRun, CNTFSCloneSrc* job);
VELKASP_EXPORT int nt_clone_sync(tagstCloneVolInfo* volbs, int n, bool internalSync, bool compress, bool bSnapshot,
                                 CNTFSCloneSrc* job);
VELKASP_EXPORT int nt_clone_stop(CNTFSCloneSrc* job);
VELKASP_EXPORT int nt_clone_get_status(stCloneStatus* out, CNTFSCloneSrc* job);
VELKASP_EXPORT int nt_clone_job_free(bool bFull, bool bDeleteSnapshot, CNTFSCloneSrc* job);

VELKASP_EXPORT bool nt_get_syncing(CNTFSCloneSrc* job);
VELKASP_EXPORT uint64_t nt_get_total_size(CNTFSCloneSrc* job);
VELKASP_EXPORT uint64_t nt_get_replicate_size(CNTFSCloneSrc* job);
VELKASP_EXPORT void nt_set_notice_snapshot(CNTFSCloneSrc* job, bool value);
VELKASP_EXPORT bool nt_is_wait_snapshot(CNTFSCloneSrc* job);
VELKASP_EXPORT void nt_set_stop_sync(CNTFSCloneSrc* job);

VELKASP_EXPORT int nt_set_log_path(const char* relativePath);
VELKASP_EXPORT uint32_t nt_get_disk_number(const char* volumeDevicePath);
VELKASP_EXPORT int nt_clone_get_fat32_cluster_size(const char* deviceName);
VELKASP_EXPORT int nt_get_mac_by_get_adapters_addresses(char* out, int outLen);
VELKASP_EXPORT int nt_add_traffic_control(int protocol, const char* sourceAddress, int sourcePort,
                                          const char* destinationAddress, int destinationPort, int rateKBps);
VELKASP_EXPORT void nt_delete_traffic_control();
// A pass phrase of `length` bytes (at least 3, no terminator written); 0 or 1.
VELKASP_EXPORT int nt_generated_password(int length, char* buffer);
// Re-encrypts an RSA key under a new pass phrase; `out` holds 8,192 bytes
// (kReencryptedKeyCapacity). 0 or 1.
VELKASP_EXPORT int nt_set_password(const char* newPassPhrase, const char* pemKey, char* out, int* outLength);
}

VELKASP_EXPORT bool nt_check_monitor(tagstCloneVolInfo* volbs, int n);

// The MAC text of the first adapter the engine reports ("%02X-...", 18 bytes
// with the terminator) into out, from the adapter list. Skips adapters with
// any address in 169.254 or 0.0, Bluetooth adapters, and anything but
// 6-byte Ethernet. False (out untouched) when none qualifies.
bool SelectAdapterMac(const IP_ADAPTER_ADDRESSES* adapters, char* out, int outLen);
