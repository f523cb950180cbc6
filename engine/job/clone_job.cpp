#include "clone_job.h"

#include <cctype>
#include <cstring>
#include <cwchar>
#include <functional>
#include <new>

#include "clone_settings.h"
#include "code_page.h"
#include "fat32_volume.h"
#include "handle.h"
#include "log_writer.h"
#include "ntfs_volume.h"
#include "snapshot_mgnt.h"
#include "ssl_stream.h"
#include "volume_naming.h"

namespace {

constexpr DWORD kFileSystemNameSize = 32;
constexpr const WCHAR* kHarddiskVolumePrefix = L"\\\\?\\HarddiskVolume";

// A volume path in UTF-8 (for the log and for matching volumes across
// passes); empty when it cannot be converted.
std::string Utf8(const WCHAR* path) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, path, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string text(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, path, -1, text.data(), size, nullptr, nullptr) != size) return {};
  text.pop_back();  // the terminator
  return text;
}

// Marks a pass as running on the job's state for as long as it runs; it
// leaves done when the receiver confirmed it.
class PassScope {
 public:
  PassScope(ClonePassState& state, const std::function<bool()>& done) : state_(state), done_(done) {
    begun_ = state_.Begin();
  }
  ~PassScope() {
    if (begun_) state_.Leave(done_());
  }
  bool begun() const { return begun_; }
  PassScope(const PassScope&) = delete;
  PassScope& operator=(const PassScope&) = delete;

 private:
  ClonePassState& state_;
  std::function<bool()> done_;
  bool begun_ = false;
};

}  // namespace

CNTFSCloneSrc::CNTFSCloneSrc() { m_queue = new CVolBuffer(); }

CNTFSCloneSrc::~CNTFSCloneSrc() {
  LOG_INFO("CNTFSCloneSrc destroyed");
  m_recvRunning = 0;
  bReadThread = 0;
  bSendThread = 0;
  if (m_pVSocket) m_pVSocket->CloseSocket();
  if (hRecvThread.joinable()) hRecvThread.join();
  JoinTransferThreads();
  DestroyCloneSrc(true, false);
  DeleteSnapshotManager();
  delete m_queue;
}

// ---- initialisation and connection ------------------------------------------------

int CNTFSCloneSrc::InitCloneSrc(bool isReRunOrSync) {
  if (!m_state.Reset()) {
    LOG_ERROR("InitCloneSrc: a pass of this job is still running");
    return VLKC_ERROR;
  }
  // A job that was not torn down still holds threads: end them first.
  if (hRecvThread.joinable() || hReadThread.joinable() || hSendThread.joinable() || m_pVSocket) {
    LOG_INFO("InitCloneSrc: the previous connection is torn down first");
    DestroyCloneSrc(false, false);
  }
  m_init = 0;
  retry_times = 0;
  bReconnect = 1;
  m_recvRunning = 0;
  bReadThread = 0;
  bSendThread = 0;
  m_syncing = false;
  m_repairNeeded = 0;
  m_brokenGeneration = 0;

  if (!isReRunOrSync || m_pstcloneStaus == nullptr) {
    if (!CreateMonitor()) return VLKC_SRC_INIT_ERROR;
    if (m_pstcloneStaus == nullptr) m_pstcloneStaus = new (std::nothrow) stCloneStatus{};
    if (m_pstcloneStaus == nullptr) {
      LOG_ERROR("New clonestaus NULL");
      return VLKC_SRC_INIT_ERROR;
    }
  }
  if (m_encoder == nullptr) {
    // Each job owns its stream state: another job (or a monitor check)
    // resetting a shared one would break this job's stream.
    m_encoder.reset(new (std::nothrow) KzpParallelEncoder());
    if (m_encoder == nullptr || !m_encoder->Usable() || !m_senderWorker.Usable() || CompressSlotSize() == 0 ||
        CompressSlotSize() > kCompressedBufSize) {
      LOG_ERROR("GetKzpEncoder error");
      m_encoder.reset();
      return VLKC_SRC_INIT_ERROR;
    }
  }

  if (!CreateSnapshotManager()) return VLKC_SRC_INIT_ERROR;
  for (uint32_t i = 0; i < kMaxCloneVolumes; ++i) {
    if (m_VolumeList[i]) {
      m_VolumeList[i]->CloseVolume();
      delete m_VolumeList[i];
      m_VolumeList[i] = nullptr;
    }
  }
  *m_pstcloneStaus = stCloneStatus{};
  if (m_hMutex == nullptr) m_hMutex = CreateMutexA(nullptr, FALSE, nullptr);
  if (m_hMutex == nullptr) {
    LOG_ERROR("CreateMutex error");
    return VLKC_SRC_INIT_ERROR;
  }
  m_encoder->ReInit();
  for (auto& slot : m_slots) {
    delete[] slot.buffer;
    slot.buffer = new (std::nothrow) char[CompressSlotSize()];
    if (slot.buffer == nullptr) {
      LOG_ERROR("m_compressedbuf NULL");
      return VLKC_SRC_INIT_ERROR;
    }
  }
  if (!m_poolReady) {
    if (!m_pool.Init()) {
      LOG_ERROR("GetMemoryPoolInstance error");
      return VLKC_MEMORY_ERROR;
    }
    m_poolReady = true;
  }
  m_init = 1;
  return VLKC_OK;
}

int CNTFSCloneSrc::InitSocketStream(const char* szServerIP, const char* password, bool encrypt) {
  if (!m_init) {
    LOG_ERROR("CloneSrc init failed");
    return VLKC_SRC_SOCKET_ERROR;
  }
  if (m_pVSocket) {
    StopRecvThread();
    delete m_pVSocket;
    m_pVSocket = nullptr;
  }
  VSocket* stream = nullptr;
  if (encrypt) {
    auto* tls = new (std::nothrow) SSLStream();
    if (tls && !m_configDir.empty()) tls->setConfigDir(m_configDir);
    stream = tls;
  } else {
    stream = new (std::nothrow) VSocket();
  }
  if (stream == nullptr) {
    LOG_ERROR("new VSocket NULL");
    return VLKC_SRC_SOCKET_ERROR;
  }
  m_pVSocket = stream;
  m_state.Connecting();
  const int result = stream->init(VSOCKET_TYPE_CLIENT, szServerIP, password, Settings().port.load());
  m_state.Connected();
  if (result != 0) {
    LOG_ERROR("VSocket init ERROR[%d]", result);
    return VLKC_SRC_SOCKET_ERROR;
  }
  m_generation = m_generation + 1;
  m_recvRunning = 1;
  try {
    hRecvThread = std::thread(&CNTFSCloneSrc::RecvDataThreadEntry, this);
  } catch (...) {
    m_recvRunning = 0;
    LOG_ERROR("recv thread create fail");
    return VLKC_THREAD_ERROR;
  }
  // A receiver answers a new connection with its status at once. One that
  // stays silent, or closes first, does not serve this stream: a receiver in
  // TLS mode waits silently for a handshake a plain stream never starts.
  // The connection fails here, in seconds, instead of in every repair.
  const uint64_t generation = m_generation.load();
  const uint32_t bound = Settings().connectStatusWaitMs.load();
  SleepWhile(bound, [&] {
    return m_statusGeneration.load() != generation && m_brokenGeneration.load() != generation &&
           m_recvRunning.load() != 0;
  });
  if (m_statusGeneration.load() != generation) {
    LOG_ERROR("the receiver sent no status within %u ms of the connection%s", bound,
              encrypt ? "" : "; a receiver in TLS mode (-e) sends nothing to a plain TCP stream");
    StopRecvThread();
    return VLKC_SRC_SOCKET_ERROR;
  }
  return VLKC_OK;
}

// ---- status receiver ----------------------------------------------------------------

void CNTFSCloneSrc::RecvDataThreadEntry() {
  try {
    while (m_recvRunning) {
      const uint64_t generation = m_generation.load();
      uint8_t buffer[kCloneHeadSize];
      const int read = m_pVSocket->read(reinterpret_cast<char*>(buffer), kCloneHeadSize);
      if (!m_recvRunning) break;
      if (read <= 0) {
        LOG_ERROR("peer close or net work error");
        m_brokenGeneration = generation;
        SleepWhile(Settings().statusRetryMs.load(), [&] { return m_recvRunning.load() != 0; });
        continue;
      }
      if (read != static_cast<int>(kCloneHeadSize)) {
        LOG_ERROR("status message of %d bytes", read);
        continue;
      }
      HandleStatus(DecodeCloneHead(buffer), generation);
    }
  } catch (...) {
    LOG_ERROR("exception");
  }
  m_recvRunning = 0;
}

void CNTFSCloneSrc::HandleStatus(const stCloneHead& status, uint64_t generation) {
  if (generation != m_statusGeneration.load()) {
    // The first status of a new connection: the position a repair resumes from.
    m_firstLetter = static_cast<char>(status.head.volPathName);
    m_firstLcn = status.LastLCN;
    m_statusGeneration = generation;
  }
  const uint32_t code = status.status;
  LOG_DEBUG("status %u, letter %c, LastLCN %llu", code, status.head.volPathName,
            static_cast<unsigned long long>(status.LastLCN));
  if (code == VLKC_DST_CLONE_DONE) {
    SetProcType(VLKC_STATUS_COMPLETED);
    m_recvRunning = 0;
    return;
  }
  if (!IsErrorStatus(code)) {
    if (status.head.volPathName != kNoPositionLetter) LastvolPathName = static_cast<char>(status.head.volPathName);
    if (status.LastLCN != 0) LastLCN = status.LastLCN;
    return;
  }
  LOG_ERROR("receiver reported error %u", code);
  SetErrCode(static_cast<int>(code));
  if (!Stopping()) {
    bReconnect = 0;
    bReadThread = 0;
    bSendThread = 0;
  }
  m_recvRunning = 0;
}

void CNTFSCloneSrc::StopRecvThread() {
  m_recvRunning = 0;
  if (m_pVSocket) m_pVSocket->CloseSocket();
  if (hRecvThread.joinable()) hRecvThread.join();
}

// ---- status record ------------------------------------------------------------------

int32_t CNTFSCloneSrc::RunningPercent(uint64_t unitsRead, uint64_t unitsToRead, bool baseline) {
  constexpr int32_t kMaxRunningPercent = 98;
  int32_t percent = 0;
  if (unitsToRead != 0) {
    percent = static_cast<int32_t>(static_cast<float>(unitsRead) / static_cast<float>(unitsToRead) * 100.0f);
  }
  if (percent >= kMaxRunningPercent || baseline) percent = kMaxRunningPercent;
  return percent;
}

int32_t CNTFSCloneSrc::SyncPercent(uint64_t unitsRead, uint64_t syncUnits) {
  constexpr int32_t kMaxRunningPercent = 98;
  if (syncUnits == 0) return 0;
  const auto percent = static_cast<int32_t>(static_cast<float>(unitsRead) / static_cast<float>(syncUnits) * 100.0f);
  return percent >= kMaxRunningPercent ? kMaxRunningPercent : percent;
}

bool CNTFSCloneSrc::GetCloneStatus(stCloneStatus* out) {
  if (m_hMutex == nullptr || WaitForSingleObject(m_hMutex, INFINITE) != WAIT_OBJECT_0) {
    LOG_ERROR("WaitForSingleObject m_hMutex err");
    return false;
  }
  if (m_pstcloneStaus == nullptr) {
    LOG_ERROR("GetCloneStatus: m_pstcloneStaus == NULL");
    ReleaseMutex(m_hMutex);
    return false;
  }
  stCloneStatus& status = *m_pstcloneStaus;
  if (status.ProcType == VLKC_STATUS_RUNNING) {
    status.Percent = RunningPercent(m_unitsRead, m_unitsToRead, baseline != 0);
  } else if (status.ProcType == VLKC_STATUS_SYNCING) {
    if (m_syncUnits == 0) m_syncUnits = m_syncUnitsKept;
    status.Percent = SyncPercent(m_unitsRead, m_syncUnits);
  } else if (status.ProcType == VLKC_STATUS_COMPLETED) {
    status.Percent = 100;
  }
  if (out) *out = status;
  LOG_DEBUG("INDLL STATUS: ProcType[%d], Percent[%d], ErrCode[%d]", status.ProcType, status.Percent, status.ErrCode);
  if (!ReleaseMutex(m_hMutex)) {
    LOG_ERROR("ReleaseMutex Handle error");
    return false;
  }
  return true;
}

bool CNTFSCloneSrc::SetErrCode(int code) {
  if (m_hMutex == nullptr || WaitForSingleObject(m_hMutex, INFINITE) != WAIT_OBJECT_0) {
    LOG_ERROR("WaitForSingleObject m_hMutex err");
    return false;
  }
  if (m_pstcloneStaus == nullptr) {
    ReleaseMutex(m_hMutex);
    return false;
  }
  LOG_ERROR("SetErrCode [%d], CurProcType[%d]", code, m_pstcloneStaus->ProcType);
  if (m_pstcloneStaus->ProcType != VLKC_STATUS_ERROR) {
    m_pstcloneStaus->ProcType = VLKC_STATUS_ERROR;
    LOG_INFO("SetErrCode [%d] success", code);
  }
  if (m_pstcloneStaus->ErrCode == 0) m_pstcloneStaus->ErrCode = code;
  return ReleaseMutex(m_hMutex) != FALSE;
}

void CNTFSCloneSrc::SetProcType(int32_t procType) {
  if (m_hMutex == nullptr || WaitForSingleObject(m_hMutex, INFINITE) != WAIT_OBJECT_0) return;
  if (m_pstcloneStaus) m_pstcloneStaus->ProcType = procType;
  ReleaseMutex(m_hMutex);
}

void CNTFSCloneSrc::StoreSyncUnits(uint64_t units) {
  if (m_hMutex == nullptr || WaitForSingleObject(m_hMutex, INFINITE) != WAIT_OBJECT_0) return;
  m_syncUnits = units;
  m_syncUnitsKept = units;
  m_unitsToRead = units;
  ReleaseMutex(m_hMutex);
}

uint64_t CNTFSCloneSrc::SyncUnitsKept() {
  if (m_hMutex == nullptr || WaitForSingleObject(m_hMutex, INFINITE) != WAIT_OBJECT_0) return 0;
  const uint64_t units = m_syncUnitsKept;
  ReleaseMutex(m_hMutex);
  return units;
}

int32_t CNTFSCloneSrc::ProcType() {
  stCloneStatus status{};
  if (m_hMutex == nullptr || WaitForSingleObject(m_hMutex, INFINITE) != WAIT_OBJECT_0) return VLKC_STATUS_ERROR;
  if (m_pstcloneStaus) status = *m_pstcloneStaus;
  ReleaseMutex(m_hMutex);
  return status.ProcType;
}

// ---- preparing a pass -------------------------------------------------------------------

bool CNTFSCloneSrc::PrepareCloneJob(tagstCloneVolInfo* volbs, int n, bool syncing, bool initSnapshot) {
  if (n <= 0 || n > static_cast<int>(kMaxCloneVolumes) || volbs == nullptr) {
    LOG_ERROR("numOfVolumes is NULL!");
    return false;
  }
  KeepSyncLists();
  m_previousPassVolumes = m_passVolumes;
  m_previousPassWasSync = m_passIsSync;
  m_passVolumes.clear();
  m_passIsSync = syncing;
  m_resetSent = false;
  delete[] m_pstCloneVolInfo;
  m_pstCloneVolInfo = new (std::nothrow) stCloneVolRecord[n]();
  if (m_pstCloneVolInfo == nullptr) {
    LOG_ERROR("new stCloneVolRecord failed");
    return false;
  }
  m_dwTotalCloneVolNum = 0;
  for (int i = 0; i < n; ++i) {
    if (!SetCloneVolInfo(volbs, i)) return false;
  }
  m_dwTotalCloneVolNum = static_cast<uint32_t>(n);
  m_passVolumes = PassVolumes();
  if (syncing) {
    LOG_INFO("VLKC_STATUS_SYNCING");
  } else {
    LOG_INFO("VLKC_STATUS_RUNNING");
  }
  if (m_hMutex == nullptr || WaitForSingleObject(m_hMutex, INFINITE) != WAIT_OBJECT_0) return false;
  m_unitsRead = 0;
  m_unitsToRead = 0;
  m_syncUnits = 0;
  if (m_pstcloneStaus) m_pstcloneStaus->ProcType = syncing ? VLKC_STATUS_SYNCING : VLKC_STATUS_RUNNING;
  ReleaseMutex(m_hMutex);
  if (initSnapshot && m_psnapshotmgnt &&
      !m_psnapshotmgnt->InitializeSnapshotMgnt(m_pstCloneVolInfo, static_cast<int>(m_dwTotalCloneVolNum))) {
    LOG_ERROR("InitializeSnapshotMgnt failed");
    return false;
  }
  return true;
}

bool CNTFSCloneSrc::SetCloneVolInfo(const tagstCloneVolInfo* volbs, int i) {
  stCloneVolRecord& record = m_pstCloneVolInfo[i];
  char path[kVolNameSize] = {};
  memcpy(path, volbs[i].srcVolName, kVolNameSize - 1);  // a path is cut at 260 characters
  if (MultiByteToWideChar(CP_ACP, 0, path, -1, record.volnameBS, kVolNameSize) == 0) {
    LOG_ERROR("volume %d: path cannot be converted", i);
    return false;
  }
  const size_t length = wcslen(record.volnameBS);
  if (length == 0) {
    LOG_ERROR("volume %d: empty path", i);
    return false;
  }
  wmemcpy(record.volname, record.volnameBS, length - 1);
  record.volname[length - 1] = L'\0';
  record.pathname = static_cast<char>(std::toupper(static_cast<unsigned char>(volbs[i].dstPathName)));

  if (wcsstr(record.volnameBS, kHarddiskVolumePrefix) != nullptr) {
    record.fileSystem = FS_FAT32;
    return true;
  }
  WCHAR fileSystem[kFileSystemNameSize] = {};
  if (!GetVolumeInformationW(record.volnameBS, nullptr, 0, nullptr, nullptr, nullptr, fileSystem,
                             kFileSystemNameSize)) {
    LOG_ERROR("GetVolumefileSystemType:%s failed.", Utf8(record.volnameBS).c_str());
    return false;
  }
  if (wcscmp(fileSystem, L"NTFS") == 0) {
    record.fileSystem = FS_NTFS;
  } else if (wcscmp(fileSystem, L"FAT32") == 0) {
    record.fileSystem = FS_FAT32;
  } else {
    LOG_ERROR("File system is not NTFS or FAT32");
    return false;
  }
  return true;
}

int CNTFSCloneSrc::OpenSrcVolumes(bool bSnapshot) {
  for (uint32_t i = 0; i < m_dwTotalCloneVolNum; ++i) {
    const stCloneVolRecord& record = m_pstCloneVolInfo[i];
    CloneVolume* volume = nullptr;
    const WCHAR* name = record.volname;
    if (record.fileSystem == FS_NTFS) {
      volume = new (std::nothrow) CNTFSVolume();
      if (volume == nullptr) {
        LOG_ERROR("NTFS new srcvolume fail!");
        return VLKC_SRC_INIT_ERROR;
      }
      if (bSnapshot) name = record.snapVolName;
    } else if (record.fileSystem == FS_FAT32) {
      volume = new (std::nothrow) CFAT32Volume();
      if (volume == nullptr) {
        LOG_ERROR("new srcvolume fail!");
        return VLKC_SRC_INIT_ERROR;
      }
    } else {
      LOG_ERROR("Invalide volume: filesystem is neither NTFS nor FAT32");
      return VLKC_SRC_INIT_ERROR;
    }
    if (!volume->OpenAndReadVolumeInfo(name, record.pathname)) {
      LOG_ERROR("OpenAndReadVolumeInfo failed: %s", Utf8(name).c_str());
      volume->CloseVolume();
      delete volume;
      return VLKC_SRC_OPEN_VOLUME_ERROR;
    }
    volume->m_fileSystemType = record.fileSystem;
    if (m_VolumeList[i]) {
      m_VolumeList[i]->CloseVolume();
      delete m_VolumeList[i];
    }
    m_VolumeList[i] = volume;
  }
  return VLKC_OK;
}

bool CNTFSCloneSrc::GetValidBlock() {
  uint64_t total = 0;
  for (uint32_t i = 0; i < m_dwTotalCloneVolNum; ++i) {
    CloneVolume* volume = m_VolumeList[i];
    if (volume == nullptr) {
      LOG_ERROR("m_VolumeList[%u] is NULL", i);
      return false;
    }
    delete m_pValidClusterList[i];
    m_pValidClusterList[i] = nullptr;
    auto* list = new (std::nothrow) CSList<tagValid_Cluster>();
    if (list == nullptr) {
      SetErrCode(VLKC_MEMORY_ERROR);
      return false;
    }
    uint32_t count = 0;
    const int result = volume->GetValidBlocks(list, &count);
    if (result != 2) {
      delete list;
      if (result == 1) {
        SetErrCode(VLKC_MEMORY_ERROR);
      } else {
        LOG_ERROR("GetValidBlocks error:%c", m_pstCloneVolInfo[i].pathname);
      }
      return false;
    }
    // The units are summed from the runs in 64 bits: the scan's own total is 32-bit.
    uint64_t units = 0;
    for (tagValid_Cluster* run : *list) units += run->count;
    m_pValidClusterList[i] = list;
    total += units;
  }
  if (m_hMutex == nullptr || WaitForSingleObject(m_hMutex, INFINITE) != WAIT_OBJECT_0) return false;
  m_unitsToRead = total;
  ReleaseMutex(m_hMutex);
  m_totalBytes = total * kBytesPerCountedUnit;
  LOG_INFO("units to read %llu, total bytes %llu", static_cast<unsigned long long>(m_unitsToRead.load()),
           static_cast<unsigned long long>(m_totalBytes));
  return true;
}

void CNTFSCloneSrc::DropRunLists() {
  for (auto& list : m_pValidClusterList) {
    delete list;
    list = nullptr;
  }
  m_listsAreSync = false;
}

std::vector<stPassVolume> CNTFSCloneSrc::PassVolumes() const {
  std::vector<stPassVolume> volumes;
  for (uint32_t i = 0; i < m_dwTotalCloneVolNum; ++i) {
    volumes.push_back(stPassVolume{static_cast<uint8_t>(m_pstCloneVolInfo[i].pathname),
                                   Utf8(m_pstCloneVolInfo[i].volnameBS)});
  }
  return volumes;
}

void CNTFSCloneSrc::KeepSyncLists() {
  if (!m_listsAreSync) return;
  DropKeptSyncLists();
  m_kept.volumes = m_passVolumes;
  for (size_t i = 0; i < m_passVolumes.size() && i < kMaxCloneVolumes; ++i) {
    m_kept.lists.push_back(m_pValidClusterList[i]);
    m_pValidClusterList[i] = nullptr;
  }
  m_kept.letter = LastvolPathName.load();
  m_kept.lcn = LastLCN.load();
  m_listsAreSync = false;
}

void CNTFSCloneSrc::TakeKeptSyncLists() {
  DropRunLists();
  for (uint32_t j = 0; j < m_dwTotalCloneVolNum; ++j) {
    for (size_t i = 0; i < m_kept.volumes.size(); ++i) {
      if (m_kept.lists[i] == nullptr || !(m_kept.volumes[i] == m_passVolumes[j])) continue;
      m_pValidClusterList[j] = m_kept.lists[i];
      m_kept.lists[i] = nullptr;
    }
    if (m_pValidClusterList[j] == nullptr && m_pstCloneVolInfo[j].fileSystem == FS_NTFS) {
      LOG_ERROR("no kept change list for volume %c", m_pstCloneVolInfo[j].pathname);
    }
  }
  for (size_t i = 0; i < m_kept.lists.size(); ++i) {
    if (m_kept.lists[i]) LOG_ERROR("kept change list of volume %c is not in this pass", m_kept.volumes[i].letter);
  }
  DropKeptSyncLists();
  m_listsAreSync = true;
}

void CNTFSCloneSrc::DropKeptSyncLists() {
  for (auto* list : m_kept.lists) delete list;
  m_kept = KeptSync{};
}

bool CNTFSCloneSrc::SendCloneHead(uint32_t msgval) {
  const bool perVolume = msgval == MSG_CTRL_BEGIN_VOLUME || msgval == MSG_CTRL_SRC_STOP_CLONE;
  const uint32_t head = MakeEncoderHead(false, kCloneHeadSize);
  const uint32_t count = perVolume ? m_dwTotalCloneVolNum : 1;
  for (uint32_t i = 0; i < count; ++i) {
    stCloneHead message = MakeControlHead(msgval);
    if (perVolume) {
      if (m_VolumeList[i] == nullptr) {
        LOG_ERROR("m_VolumeList[%u] is NULL", i);
        return false;
      }
      message = MakeControlHead(msgval, static_cast<uint8_t>(m_pstCloneVolInfo[i].pathname),
                                m_VolumeList[i]->m_fileSystemType);
    }
    uint8_t body[kCloneHeadSize];
    EncodeCloneHead(message, body);
    if (!SendHeadAndData(&head, body, kCloneHeadSize)) {
      LOG_ERROR("Send CMD[%u] error", msgval);
      return false;
    }
  }
  return true;
}

bool CNTFSCloneSrc::SendBeginSet() {
  return SendCloneHead(MSG_CTRL_BEGIN_VOLUME) && SendCloneHead(MSG_CTRL_BEGIN_DATA) &&
         (!m_resetSent || SendCloneHead(MSG_CTRL_RESET));
}

int CNTFSCloneSrc::SendBeginMessages() {
  bSendThread = 1;
  if (SendBeginSet()) return VLKC_OK;
  // A repair sends the whole begin set on the new connection.
  if (m_repairNeeded && Repair()) return VLKC_OK;
  return VLKC_SRC_SEND_CTRL_ERROR;
}

bool CNTFSCloneSrc::SendRestCMDToDst() {
  m_resetSent = true;
  if (SendCloneHead(MSG_CTRL_RESET)) return true;
  if (m_repairNeeded && Repair()) return true;
  LOG_ERROR("SendCloneHead MSG_CTRL_RESET error");
  return false;
}

void CNTFSCloneSrc::CloseSrcVolumes(bool deleteSnapshot) {
  for (auto* volume : m_VolumeList) {
    if (volume) volume->CloseVolume();
  }
  if (deleteSnapshot) DeleteSnapshotSet();
}

int CNTFSCloneSrc::FailPass(int code) {
  CloseSrcVolumes(false);
  SetErrCode(code);
  return code;
}

// ---- passes -----------------------------------------------------------------------------

int CNTFSCloneSrc::replicateinit(bool sync, bool bSnapshot, bool compress, bool ReRun) {
  (void)compress;
  const int opened = OpenSrcVolumes(bSnapshot);
  if (opened != VLKC_OK) {
    SetErrCode(opened);
    return opened;
  }
  if (sync && (!ReRun || !MonitorRunning())) {
    if (!StartMonitorVolumes()) return FailPass(VLKC_SRC_MONITOR_ERROR);
  }
  if (SendBeginMessages() != VLKC_OK) {
    CloseSrcVolumes(false);
    SetErrCode(VLKC_SRC_SEND_CTRL_ERROR);
    return VLKC_SRC_SEND_CTRL_ERROR;
  }
  if (Stopping()) return FailPass(VLKC_STOPPED);
  return VLKC_OK;
}

int CNTFSCloneSrc::replicate(bool sync, bool bSnapshot, bool compress, bool ReRun) {
  if (sync && ReRun && !MonitorRunning()) {
    // Writes made since the failed pass's snapshot were recorded by nothing:
    // this rerun reads a fresh snapshot taken once monitoring is on, and
    // sends everything.
    LOG_INFO("rerun starts write monitoring: fresh snapshot, nothing is skipped");
    if (m_snapshotHeld) DeleteSnapshotSet();
    m_resume = stResumePlan{};
  }
  bool monitorStarted = false;
  if (sync && bSnapshot && !(ReRun && MonitorRunning())) {
    // Monitoring starts before the snapshot, so no write between the two is missed.
    const int opened = OpenSrcVolumes(false);
    if (opened != VLKC_OK) return FailPass(opened);
    if (!StartMonitorVolumes()) return FailPass(VLKC_SRC_MONITOR_ERROR);
    monitorStarted = true;
  }
  if (bSnapshot) {
    const int snapshot = GetVolumeSnapshot();
    if (snapshot != VLKC_OK) return snapshot;
    m_snapshotHeld = 1;
  }
  const int begun = replicateinit(sync && !monitorStarted, bSnapshot, compress, ReRun);
  if (begun != VLKC_OK) return begun;
  if (!GetValidBlock()) return FailPass(VLKC_SRC_GET_VALID_BLOCK_ERROR);
  if (Stopping()) {
    CloseSrcVolumes(false);
    return VLKC_STOPPED;
  }
  return VLKC_OK;
}

int CNTFSCloneSrc::StartCloneJob(tagstCloneVolInfo* volbs, uint32_t numOfVolumes, bool sync, bool bSnapshot,
                                 bool compress, bool ReRun) {
  PassScope scope(m_state, [this] { return ProcType() == VLKC_STATUS_COMPLETED; });
  if (!scope.begun()) return Stopping() ? VLKC_STOPPED : VLKC_ERROR;
  try {
    m_resumeLetter = ReRun ? LastvolPathName.load() : static_cast<char>(kNoPositionLetter);
    StartLCN = ReRun ? LastLCN.load() : 0;
    if (!PrepareCloneJob(volbs, static_cast<int>(numOfVolumes), false, true)) {
      SetErrCode(VLKC_SRC_PREPARE_ERROR);
      return VLKC_SRC_PREPARE_ERROR;
    }
    m_resume = stResumePlan{};
    if (ReRun) {
      // Only what the failed pass's receiver confirmed is skipped.
      std::string why;
      if (m_previousPassWasSync) why = "the last pass was a synchronisation";
      else m_resume = MakeResumePlan(m_previousPassVolumes, m_passVolumes, static_cast<uint8_t>(m_resumeLetter), StartLCN, &why);
      if (why.empty()) {
        LOG_INFO("rerun resumes at %c:%llu", m_resumeLetter, static_cast<unsigned long long>(StartLCN));
      } else {
        LOG_INFO("rerun sends everything: %s", why.c_str());
      }
    }
    m_syncing = false;
    m_readDone = 0;
    m_compress = compress ? 1 : 0;
    // A held snapshot set feeds only a rerun of the pass that took it.
    if (!ReRun && m_snapshotHeld) DeleteSnapshotSet();

    const int replicated = replicate(sync, bSnapshot, compress, ReRun);
    if (replicated != VLKC_OK) return replicated;

    const int finished = TransferAndFinish(true);
    if (finished != VLKC_OK) {
      CloseSrcVolumes(false);
      return finished;
    }
    const bool done = ProcType() == VLKC_STATUS_COMPLETED;
    CloseSrcVolumes(bSnapshot && done);
    if (done) {
      // Every used cluster is on the target: pending change lists are moot.
      DropRunLists();
      DropKeptSyncLists();
      m_syncPending = 0;
    }
    return VLKC_OK;
  } catch (...) {
    return PassException();
  }
}

int CNTFSCloneSrc::ExtraSync(tagstCloneVolInfo* volbs, uint32_t numOfVolumes, bool internalSync, bool compress,
                             bool bSnapshot) {
  PassScope scope(m_state, [this] { return ProcType() == VLKC_STATUS_COMPLETED; });
  if (!scope.begun()) return Stopping() ? VLKC_STOPPED : VLKC_ERROR;
  try {
    if (!PrepareCloneJob(volbs, static_cast<int>(numOfVolumes), true, true)) {
      SetErrCode(VLKC_SRC_PREPARE_ERROR);
      return VLKC_SRC_PREPARE_ERROR;
    }
    m_compress = compress ? 1 : 0;
    const int begun = replicateinit(false, false, compress, true);
    if (begun != VLKC_OK) return begun;
    if (internalSync) {
      LOG_INFO("internal sync after migrate");
      const int prepared = InternalSyncAfterMigrat(bSnapshot);
      if (prepared != VLKC_OK) {
        CloseSrcVolumes(false);
        LOG_ERROR("Internal sync error");
        return prepared;
      }
    }
    const int finished = TransferAndFinish(internalSync);
    if (finished != VLKC_OK) {
      CloseSrcVolumes(false);
      return finished;
    }
    const bool done = ProcType() == VLKC_STATUS_COMPLETED;
    CloseSrcVolumes(internalSync && bSnapshot && done);
    if (done && internalSync) {
      // The change lists go only when the receiver confirmed them.
      m_syncPending = 0;
      DropRunLists();
      DropKeptSyncLists();
    }
    return VLKC_OK;
  } catch (...) {
    return PassException();
  }
}

int CNTFSCloneSrc::PassException() {
  LOG_ERROR("exception");
  bReadThread = 0;
  bSendThread = 0;
  JoinTransferThreads();
  ClearQueue();
  SetErrCode(VLKC_ERROR);
  return VLKC_ERROR;
}

int CNTFSCloneSrc::InternalSyncAfterMigrat(bool bSnapshot) {
  m_syncing = true;
  bSendThread = 1;
  if (!SendRestCMDToDst()) {
    SetErrCode(VLKC_SRC_SEND_CTRL_ERROR);
    LOG_ERROR("SendRestCMDToDst Error");
    return VLKC_SRC_SEND_CTRL_ERROR;
  }
  bSendThread = 0;
  // A held set feeds only a resumed synchronisation.
  if (m_snapshotHeld && !m_syncPending) DeleteSnapshotSet();
  if (bSnapshot) {
    const int snapshot = GetVolumeSnapshot();
    if (snapshot != VLKC_OK) {
      LOG_ERROR("GetVolumeSnapshot Error");
      return snapshot;
    }
  }
  const int opened = OpenSrcVolumes(bSnapshot);
  if (opened != VLKC_OK) {
    SetErrCode(opened);
    return opened;
  }
  if (!MonitorRunning()) {
    LOG_ERROR("write monitoring is not running");
    SetErrCode(VLKC_SRC_MONITOR_ERROR);
    return VLKC_SRC_MONITOR_ERROR;
  }
  return initvolumeinfo(bSnapshot);
}

int CNTFSCloneSrc::initvolumeinfo(bool bSnapshot) {
  if (m_syncPending) {
    m_resumeLetter = m_kept.letter;
    StartLCN = m_kept.lcn;
    std::string why;
    m_resume = MakeResumePlan(m_kept.volumes, m_passVolumes, static_cast<uint8_t>(m_resumeLetter), StartLCN, &why);
    if (why.empty()) {
      LOG_INFO("resuming the pending synchronisation at %c:%llu", m_resumeLetter, static_cast<unsigned long long>(StartLCN));
    } else {
      LOG_INFO("the pending synchronisation is sent whole: %s", why.c_str());
    }
    TakeKeptSyncLists();
    m_unitsToRead = SyncUnitsKept();
    return VLKC_OK;
  }
  LastLCN = 0;
  StartLCN = 0;
  LastvolPathName = static_cast<char>(kNoPositionLetter);
  m_resumeLetter = static_cast<char>(kNoPositionLetter);
  m_resume = stResumePlan{};
  if (bSnapshot && !m_snapshotHeld) {
    if (!WaitSnapshotCompleted()) {
      SetErrCode(VLKC_SRC_SYNC_DATA_ERROR);
      return VLKC_SRC_SYNC_DATA_ERROR;
    }
    m_snapshotHeld = 1;
  }
  if (!GetSyncData()) {
    LOG_ERROR("GetSyncData error");
    SetErrCode(VLKC_SRC_SYNC_DATA_ERROR);
    return VLKC_SRC_SYNC_DATA_ERROR;
  }
  m_syncPending = 1;
  return VLKC_OK;
}

int CNTFSCloneSrc::TransferAndFinish(bool withData) {
  for (;;) {
    if (withData) {
      const int phase = RunDataPhase();
      if (phase != VLKC_OK) return phase;
    }
    m_state.Enter(ClonePassState::State::kVerdict);
    bSendThread = 1;
    if (!SendCloneHead(MSG_CTRL_END_CLONE)) {
      if (m_repairNeeded && Repair()) continue;
      bSendThread = 0;
      if (Stopping()) return VLKC_STOPPED;
      LOG_ERROR("SendCloneHead MSG_CTRL_END_CLONE error");
      SetErrCode(VLKC_SRC_SEND_CTRL_ERROR);
      return VLKC_SRC_SEND_CTRL_ERROR;
    }
    bSendThread = 0;
    bool repaired = false;
    const int verdict = WaitForVerdict(&repaired);
    if (repaired) continue;
    return verdict;
  }
}

int CNTFSCloneSrc::RunDataPhase() {
  for (;;) {
    if (Stopping()) return VLKC_STOPPED;
    m_state.Enter(ClonePassState::State::kData);
    m_repairNeeded = 0;
    m_readDone = 0;
    m_unitsRead = 0;
    StartTransferThreads();
    JoinTransferThreads();
    ClearQueue();
    if (Stopping()) {
      LOG_INFO("Return STOP");
      return VLKC_STOPPED;
    }
    if (m_repairNeeded) {
      if (Repair()) continue;
      SetErrCode(VLKC_SRC_SEND_DATA_ERROR);
      return VLKC_ERROR;
    }
    if (ProcType() == VLKC_STATUS_ERROR) {
      LOG_ERROR("Execute Error");
      return VLKC_ERROR;
    }
    // The poller sees the full count and the baseline together.
    if (m_hMutex != nullptr && WaitForSingleObject(m_hMutex, INFINITE) == WAIT_OBJECT_0) {
      m_unitsRead = m_unitsToRead.load();
      baseline = 1;
      ReleaseMutex(m_hMutex);
    }
    return VLKC_OK;
  }
}

int CNTFSCloneSrc::WaitForVerdict(bool* repaired) {
  *repaired = false;
  while (m_recvRunning) {
    if (Stopping()) return VLKC_OK;
    if (m_brokenGeneration.load() == m_generation.load() && m_recvRunning) {
      // The stream broke before the verdict: repair and send again from the
      // receiver's position.
      LOG_ERROR("connection lost before the receiver's verdict");
      if (Repair()) {
        *repaired = true;
        return VLKC_OK;
      }
      SetErrCode(VLKC_SRC_SEND_DATA_ERROR);
      return VLKC_ERROR;
    }
    SleepMs(Settings().pollMs.load());
  }
  return VLKC_OK;
}

// ---- stop and teardown --------------------------------------------------------------------

int CNTFSCloneSrc::StopCloneJob() {
  try {
    LOG_INFO("StopCloneJob");
    m_state.RequestStop();
    bReadThread = 0;
    bSendThread = 0;
    bReconnect = 0;
    const uint32_t bound = Settings().stopWaitMs.load();
    if (!WaitPassLeft()) {
      LOG_ERROR("the pass did not leave within %u ms; teardown left to the job's release", bound);
      return VLKC_ERROR;
    }
    int result = VLKC_OK;
    if (m_pVSocket && m_pstCloneVolInfo) {
      bSendThread = 1;
      bReconnect = 1;
      const bool sent = SendStopToReceiver(bound);
      bSendThread = 0;
      bReconnect = 0;
      if (sent) {
        LOG_INFO("MSG_CTRL_SRC_STOP_CLONE send success");
        SetErrCode(VLKC_STOPPED);
      } else {
        LOG_ERROR("MSG_CTRL_SRC_STOP_CLONE send failed");
        SetErrCode(VLKC_SRC_SEND_CTRL_ERROR);
        result = VLKC_SRC_SEND_CTRL_ERROR;
      }
    } else {
      SetErrCode(VLKC_STOPPED);
    }
    StopRecvThread();
    DestroyCloneSrc(false, false);
    m_state.Enter(ClonePassState::State::kFailed);
    return result;
  } catch (...) {
    LOG_ERROR("exception");
    return VLKC_ERROR;
  }
}

bool CNTFSCloneSrc::SendStopToReceiver(uint32_t answerWaitMs) {
  // A message written may still sit in a stalled connection's buffers: while
  // the status reader runs, the stop counts as said once the receiver
  // answered it (status 2 ends the reader). Unanswered on the current
  // connection, it is said once more on a new one, which the receiver takes.
  const bool readerRuns = m_recvRunning.load() != 0;
  auto unanswered = [&] { return m_recvRunning.load() != 0; };
  for (int sends = 0; sends < 2;) {
    if (SendCloneHead(MSG_CTRL_SRC_STOP_CLONE)) {
      ++sends;
      if (!readerRuns || !SleepWhile(answerWaitMs, unanswered)) return true;
      LOG_ERROR("MSG_CTRL_SRC_STOP_CLONE not answered within %u ms", answerWaitMs);
      if (m_pVSocket) m_pVSocket->CloseSocket();
    } else if (!m_repairNeeded) {
      return false;
    }
    if (sends >= 2 || !Reconnect()) return false;
  }
  return false;
}

bool CNTFSCloneSrc::WaitPassLeft() {
  auto passRuns = [&] { return !PassLeft(); };
  const uint32_t wake = Settings().stopWakeMs.load();
  const uint32_t bound = Settings().stopWaitMs.load();
  if (SleepWhile(wake < bound ? wake : bound, passRuns) && wake < bound) {
    // A write blocked on a stalled connection: shut the stream to wake it.
    LOG_ERROR("pass still running after %u ms, waking it", wake);
    if (m_pVSocket) m_pVSocket->CloseSocket();
    SleepWhile(bound - wake, passRuns);
  }
  return PassLeft();
}

bool CNTFSCloneSrc::DestroyCloneSrc(bool bFull, bool bDeleteSnapshot) {
  try {
    if (!PassLeft()) {
      // A pass still runs on another thread: stop it and wait (bounded).
      m_state.RequestStop();
      bReconnect = 0;
      m_recvRunning = 0;
      bReadThread = 0;
      bSendThread = 0;
      if (!WaitPassLeft()) {
        LOG_ERROR("a pass is still running; nothing is freed");
        return false;
      }
    }
    m_recvRunning = 0;
    bReadThread = 0;
    bSendThread = 0;
    if (m_pVSocket) m_pVSocket->CloseSocket();
    if (hRecvThread.joinable()) hRecvThread.join();
    JoinTransferThreads();

    if (bFull) {
      StopMonitor();
      if (m_hMutex) WaitForSingleObject(m_hMutex, INFINITE);
      delete m_pstcloneStaus;
      m_pstcloneStaus = nullptr;
      if (m_hMutex) {
        ReleaseMutex(m_hMutex);
        CloseHandle(m_hMutex);
        m_hMutex = nullptr;
      }
    }
    delete m_pVSocket;
    m_pVSocket = nullptr;
    if (bDeleteSnapshot) DeleteSnapshotManager();
    // Pending change lists stay for a resumed synchronisation.
    KeepSyncLists();
    DropRunLists();
    if (bFull) {
      DropKeptSyncLists();
      m_syncPending = 0;
    }
    for (auto& volume : m_VolumeList) {
      if (volume == nullptr) continue;
      volume->CloseVolume();
      delete volume;
      volume = nullptr;
    }
    delete[] m_pstCloneVolInfo;
    m_pstCloneVolInfo = nullptr;
    m_dwTotalCloneVolNum = 0;
    for (auto& slot : m_slots) {
      delete[] slot.buffer;
      slot.buffer = nullptr;
    }
    ClearQueue();
    if (m_poolReady) {
      m_pool.Release();
      m_poolReady = false;
    }
    m_init = 0;
    return true;
  } catch (...) {
    LOG_ERROR("exception");
    return false;
  }
}
