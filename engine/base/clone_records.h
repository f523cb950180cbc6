// The two records that cross the engine library's boundary, and the checks
// every export that takes volumes applies to its caller's array.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kVolNameSize = 261;   // path characters with the terminator
constexpr uint32_t kMaxCloneVolumes = 26;

// One source volume of a pass, as the caller passes it (262 bytes apart).
struct tagstCloneVolInfo {
  char srcVolName[kVolNameSize];  // GUID or harddisk-volume path with its trailing backslash
  char dstPathName;               // the target volume's drive letter, any case
};
static_assert(sizeof(tagstCloneVolInfo) == 262);
static_assert(offsetof(tagstCloneVolInfo, dstPathName) == 261);

// The status a caller polls.
struct stCloneStatus {
  int32_t ProcType;  // VLKC_STATUS_
  int32_t Percent;   // 0-100
  int32_t ErrCode;   // first error latched since the job was initialised
};
static_assert(sizeof(stCloneStatus) == 12);

constexpr int32_t VLKC_STATUS_INIT = 0;
constexpr int32_t VLKC_STATUS_RUNNING = 1;
constexpr int32_t VLKC_STATUS_COMPLETED = 2;
constexpr int32_t VLKC_STATUS_SYNCING = 3;
constexpr int32_t VLKC_STATUS_ERROR = 4;

// Whether a caller's array may be used: a count of 1 to 26; every path
// non-empty and terminated within 261 characters; every letter A-Z after
// upper-casing and no letter twice. Logs the reason for a refusal.
bool CheckCloneVolInfo(const tagstCloneVolInfo* volbs, int count);
