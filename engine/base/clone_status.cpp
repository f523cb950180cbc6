/*
 * Implements the locked status record and its percent rules. CreateRecord and Open must come
 * before any getter or setter succeeds, and Close undoes both. The reader thread adds to the
 * atomic counters, and each Get turns them into the percent of the current state and writes it
 * back into the record.
 */
#include "clone_status.h"

#include <new>

#include "log_writer.h"

namespace {
// The running and sync percents stop here, so 100 appears only once the state is COMPLETED.
constexpr int32_t kMaxRunningPercent = 98;
}

bool CloneStatusRecord::CreateRecord() {
  std::lock_guard<std::mutex> guard(m_lock);
  // The nothrow form turns an allocation failure into null, which is logged and returned as false.
  // An existing record is kept.
  if (m_record == nullptr) m_record.reset(new (std::nothrow) stCloneStatus{});
  if (m_record == nullptr) LOG_ERROR("New clonestaus NULL");
  return m_record != nullptr;
}

bool CloneStatusRecord::HasRecord() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_record != nullptr;
}

void CloneStatusRecord::Open() {
  std::lock_guard<std::mutex> guard(m_lock);
  // Only the record is cleared here; BeginPass resets the counters.
  if (m_record) *m_record = stCloneStatus{};
  m_open = true;
}

void CloneStatusRecord::Close() {
  std::lock_guard<std::mutex> guard(m_lock);
  // The counters and the kept sync count stay as they are.
  m_record.reset();
  m_open = false;
}

int32_t CloneStatusRecord::RunningPercent(uint64_t unitsRead, uint64_t unitsToRead, bool baseline) {
  int32_t percent = 0;
  if (unitsToRead != 0) {
    // The percent is truncated, not rounded: 1000 of 4000 units gives 25, and 3999 of 4000 gives
    // 99, which the next line lowers to 98.
    percent = static_cast<int32_t>(static_cast<float>(unitsRead) / static_cast<float>(unitsToRead) * 100.0f);
  }
  // Once a data phase of the job has finished, the running percent stays at 98 whatever the
  // counters say.
  if (percent >= kMaxRunningPercent || baseline) percent = kMaxRunningPercent;
  return percent;
}

int32_t CloneStatusRecord::SyncPercent(uint64_t unitsRead, uint64_t syncUnits) {
  // Zero sync units give 0 instead of a division by zero.
  if (syncUnits == 0) return 0;
  const auto percent = static_cast<int32_t>(static_cast<float>(unitsRead) / static_cast<float>(syncUnits) * 100.0f);
  return percent >= kMaxRunningPercent ? kMaxRunningPercent : percent;
}

bool CloneStatusRecord::Get(stCloneStatus* out) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_open) {
    LOG_ERROR("WaitForSingleObject m_hMutex err");
    return false;
  }
  if (m_record == nullptr) {
    LOG_ERROR("GetCloneStatus: m_pstcloneStaus == NULL");
    return false;
  }
  stCloneStatus& status = *m_record;
  // INIT and ERROR keep whatever Percent the record already holds.
  if (status.ProcType == VLKC_STATUS_RUNNING) {
    status.Percent = RunningPercent(m_unitsRead, m_unitsToRead, m_baseline != 0);
  } else if (status.ProcType == VLKC_STATUS_SYNCING) {
    // When no count has been stored since BeginPass cleared it, the count kept from an earlier
    // synchronisation is used.
    if (m_syncUnits == 0) m_syncUnits = m_syncUnitsKept;
    status.Percent = SyncPercent(m_unitsRead, m_syncUnits);
  } else if (status.ProcType == VLKC_STATUS_COMPLETED) {
    status.Percent = 100;
  }
  if (out) *out = status;
  LOG_DEBUG("INDLL STATUS: ProcType[%d], Percent[%d], ErrCode[%d]", status.ProcType, status.Percent, status.ErrCode);
  return true;
}

bool CloneStatusRecord::SetError(int code) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_open) {
    LOG_ERROR("WaitForSingleObject m_hMutex err");
    return false;
  }
  if (m_record == nullptr) return false;
  LOG_ERROR("SetErrCode [%d], CurProcType[%d]", code, m_record->ProcType);
  // Every call leaves the state at ERROR, but only the first nonzero code is kept in ErrCode.
  if (m_record->ProcType != VLKC_STATUS_ERROR) {
    m_record->ProcType = VLKC_STATUS_ERROR;
    LOG_INFO("SetErrCode [%d] success", code);
  }
  if (m_record->ErrCode == 0) m_record->ErrCode = code;
  return true;
}

void CloneStatusRecord::SetProcType(int32_t procType) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_open && m_record) m_record->ProcType = procType;
}

int32_t CloneStatusRecord::ProcType() {
  std::lock_guard<std::mutex> guard(m_lock);
  // A record that is not usable reports ERROR; a usable one without a record reports INIT.
  if (!m_open) return VLKC_STATUS_ERROR;
  return m_record ? m_record->ProcType : VLKC_STATUS_INIT;
}

bool CloneStatusRecord::BeginPass(bool syncing) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_open) return false;
  m_unitsRead = 0;
  m_unitsToRead = 0;
  m_syncUnits = 0;
  if (m_record) m_record->ProcType = syncing ? VLKC_STATUS_SYNCING : VLKC_STATUS_RUNNING;
  return true;
}

bool CloneStatusRecord::StoreUnitsToRead(uint64_t units) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_open) return false;
  m_unitsToRead = units;
  return true;
}

void CloneStatusRecord::StoreSyncUnits(uint64_t units) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_open) return;
  m_syncUnits = units;
  // One count feeds three uses: the sync percent, the kept copy for a resumed synchronisation, and
  // TotalBytes.
  m_syncUnitsKept = units;
  m_unitsToRead = units;
}

uint64_t CloneStatusRecord::SyncUnitsKept() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_open ? m_syncUnitsKept : 0;
}

void CloneStatusRecord::DataPhaseDone() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_open) return;
  // ReadBytes now equals TotalBytes, and the baseline flag pins later running percents at 98.
  m_unitsRead = m_unitsToRead.load();
  m_baseline = 1;
}
