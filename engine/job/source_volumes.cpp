#include "source_volumes.h"

#include <cctype>
#include <cstring>
#include <cwchar>
#include <new>

#include "code_page.h"
#include "fat32_volume.h"
#include "log_writer.h"
#include "ntfs_volume.h"
#include "volume_naming.h"

namespace {
constexpr DWORD kFileSystemNameSize = 32;
constexpr const WCHAR* kHarddiskVolumePrefix = L"\\\\?\\HarddiskVolume";
}  // namespace

std::string Utf8Path(const WCHAR* path) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, path, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string text(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, path, -1, text.data(), size, nullptr, nullptr) != size) return {};
  text.pop_back();  // the terminator
  return text;
}

bool SourceVolumes::Build(const tagstCloneVolInfo* volbs, int n) {
  m_count = 0;
  m_records.assign(static_cast<size_t>(n), stCloneVolRecord{});
  for (int i = 0; i < n; ++i) {
    if (!BuildRecord(volbs[i], i)) return false;
  }
  m_count = static_cast<uint32_t>(n);
  return true;
}

bool SourceVolumes::BuildRecord(const tagstCloneVolInfo& volume, int i) {
  stCloneVolRecord& record = m_records[static_cast<size_t>(i)];
  char path[kVolNameSize] = {};
  memcpy(path, volume.srcVolName, kVolNameSize - 1);  // a path is cut at 260 characters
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
  record.pathname = static_cast<VolumeLetter>(std::toupper(static_cast<unsigned char>(volume.dstPathName)));

  if (wcsstr(record.volnameBS, kHarddiskVolumePrefix) != nullptr) {
    record.fileSystem = FS_FAT32;
    return true;
  }
  WCHAR fileSystem[kFileSystemNameSize] = {};
  if (!GetVolumeInformationW(record.volnameBS, nullptr, 0, nullptr, nullptr, nullptr, fileSystem,
                             kFileSystemNameSize)) {
    LOG_ERROR("GetVolumefileSystemType:%s failed.", Utf8Path(record.volnameBS).c_str());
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

bool SourceVolumes::AnyNtfs() const {
  for (uint32_t i = 0; i < m_count; ++i) {
    if (m_records[i].fileSystem == FS_NTFS) return true;
  }
  return false;
}

std::vector<stPassVolume> SourceVolumes::PassVolumes() const {
  std::vector<stPassVolume> volumes;
  for (uint32_t i = 0; i < m_count; ++i) {
    volumes.push_back(stPassVolume{m_records[i].pathname, Utf8Path(m_records[i].volnameBS)});
  }
  return volumes;
}

int SourceVolumes::Open(bool fromSnapshot) {
  for (uint32_t i = 0; i < m_count; ++i) {
    const stCloneVolRecord& record = m_records[i];
    CloneVolume* volume = nullptr;
    const WCHAR* name = record.volname;
    if (record.fileSystem == FS_NTFS) {
      volume = new (std::nothrow) CNTFSVolume();
      if (volume == nullptr) {
        LOG_ERROR("NTFS new srcvolume fail!");
        return VLKC_SRC_INIT_ERROR;
      }
      if (fromSnapshot) name = record.snapVolName;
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
    if (!volume->OpenAndReadVolumeInfo(name, static_cast<char>(record.pathname))) {
      LOG_ERROR("OpenAndReadVolumeInfo failed: %s", Utf8Path(name).c_str());
      volume->CloseVolume();
      delete volume;
      return VLKC_SRC_OPEN_VOLUME_ERROR;
    }
    volume->m_fileSystemType = record.fileSystem;
    if (m_volumes[i]) {
      m_volumes[i]->CloseVolume();
      delete m_volumes[i];
    }
    m_volumes[i] = volume;
  }
  return VLKC_OK;
}

void SourceVolumes::Close() {
  for (auto* volume : m_volumes) {
    if (volume) volume->CloseVolume();
  }
}

void SourceVolumes::Delete() {
  for (auto& volume : m_volumes) {
    if (volume == nullptr) continue;
    volume->CloseVolume();
    delete volume;
    volume = nullptr;
  }
}

void SourceVolumes::Clear() {
  Delete();
  m_records.clear();
  m_count = 0;
}
