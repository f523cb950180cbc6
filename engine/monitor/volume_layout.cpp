/*
 * Reads a monitored volume's layout into its slot. ZqReadVolumeLayout opens the volume, asks
 * Windows for its disk extents and adds up their lengths. A single extent becomes a basic layout
 * that maps disk bytes to volume bytes one to one. Several extents go to initDynamicVolume, which
 * finds the volume in the enumerator's parsed disk databases by GUID, copies its type and stripe,
 * lists its partitions as byte extents (in column order for striped and RAID-5 volumes) and checks
 * them against what Windows reported. Both paths set clusterCount, from which the bitmap size is
 * derived and logged.
 */
#include "volume_layout.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "code_page.h"
#include "file_api.h"
#include "ioctl.h"
#include "ldm_parser.h"
#include "little_endian.h"
#include "log_writer.h"
#include "overflow.h"

namespace {

constexpr DWORD kExtentsBufferSize = 2432;  // room for 101 extents

// Wide text to the system's code page; empty when the text does not convert.
std::string ToNarrow(const wchar_t* text) {
  // With a null buffer the call returns the size needed; the -1 length makes that size include the
  // terminating null.
  const int count = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (count <= 0) return {};
  std::string narrow(static_cast<size_t>(count), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, text, -1, narrow.data(), count, nullptr, nullptr) != count) return {};
  // Drops the null counted through the -1 length, so size() is the text's own length.
  narrow.resize(static_cast<size_t>(count) - 1);
  return narrow;
}

// The layout of a volume of several extents from the disks' databases: its
// type, stripe and extents, checked against the `reportedBytes` that
// Windows says its extents hold.
bool initDynamicVolume(ZqVolumeSlot& slot, const DynamicDiskEnumerator& enumerator, uint64_t reportedBytes) {
  // The database GUID is searched for as a substring of this narrow name, so a name that does not
  // convert (empty) matches no volume.
  const std::string name = ToNarrow(slot.volName);
  const LdmVolume* found = nullptr;
  // The first volume in the enumerator's map order whose non-empty GUID appears in the name is
  // used.
  for (const auto& [id, v] : enumerator.GetVolumes())
    if (!v.guid.empty() && name.find(v.guid) != std::string::npos) {
      found = &v;
      break;
    }
  if (found == nullptr) {
    LOG_ERROR("Cannot find the vol:%s in m_volumes", name.c_str());
    return false;
  }
  slot.volumeType = static_cast<uint32_t>(found->volumeType);
  const uint64_t sector = static_cast<uint64_t>(found->sectorSize);
  // The database stripe is multiplied by the sector size into bytes, e.g. 128 sectors of 512 bytes
  // give 65536.
  if (MulOverflows(sector, found->stripeSize, &slot.stripeSize)) return false;
  // A striped or RAID-5 volume's extents in column order: an entry's place
  // in the table is its column in the mapping.
  const bool columns = slot.volumeType == kLdmVolumeStriped || slot.volumeType == kLdmVolumeRaid5;
  // n counts extents across all components; it indexes slot.extents and must end equal to the
  // count Windows reported.
  int n = 0;
  for (const auto& [cid, component] : found->components) {
    std::vector<const LdmPartition*> ordered;
    std::string why;
    // Other types take the partitions in the component map's own order.
    if (!columns) {
      for (const auto& [pid, p] : component.partitions) ordered.push_back(&p);
    } else if (!LdmColumnOrder(component, &ordered, &why)) {
      LOG_ERROR("columns of %s: %s", name.c_str(), why.c_str());
      return false;
    }
    for (const LdmPartition* partition : ordered) {
      const LdmPartition& p = *partition;
      // Checked before each store so slot.extents never receives more than kZqMaxExtents entries.
      if (n >= kZqMaxExtents) return false;
      const uint64_t s = static_cast<uint64_t>(p.sectorSize);
      ZqExtent e;
      uint64_t bytes = 0;
      e.diskNumber = static_cast<uint32_t>(p.diskNumber);
      // Partition fields are in sectors and ends are inclusive, so end = begin + bytes - 1: sector
      // 512, volumeOffset 2048 and size 1024 give volBegin 1048576 and volEnd 1572863. A size of 0
      // is refused first because bytes - 1 would wrap.
      if (p.size == 0 || MulOverflows(s, p.volumeOffset, &e.volBegin) ||
          MulOverflows(s, p.size, &bytes) || AddOverflows(e.volBegin, bytes - 1, &e.volEnd) ||
          MulOverflows(s, p.start, &e.diskBegin) || AddOverflows(e.diskBegin, bytes - 1, &e.diskEnd))
        return false;
      slot.extents[n++] = e;
    }
  }
  // extentCount came from the Windows query; a different count means the database and the system
  // disagree on this volume.
  if (n != slot.extentCount) {
    LOG_ERROR("extents of %s: %d in the database, %d reported", name.c_str(), n, slot.extentCount);
    return false;
  }
  if (slot.volumeType < kLdmVolumeSimple || slot.volumeType > kLdmVolumeRaid5) {
    LOG_ERROR("Cannot recognize the volume type %u of %s", slot.volumeType, name.c_str());
    return false;
  }
  if (slot.volumeType == kLdmVolumeStriped || slot.volumeType == kLdmVolumeRaid5) {
    // A stripe unit lies within one column: 0 would divide by zero, a larger
    // one is no layout of the database's own columns.
    uint64_t column = UINT64_MAX;
    // The shortest extent on disk bounds the stripe unit: columns of 1 GiB and 2 GiB give a bound
    // of 1 GiB.
    for (int i = 0; i < n; ++i) column = std::min(column, slot.extents[i].diskEnd - slot.extents[i].diskBegin + 1);
    if (slot.stripeSize == 0 || slot.stripeSize > column) {
      LOG_ERROR("stripe size of %s is not usable: %llu bytes, columns of %llu bytes", name.c_str(),
                static_cast<unsigned long long>(slot.stripeSize), static_cast<unsigned long long>(column));
      return false;
    }
    // RAID-5 needs a parity column and at least one data column; ZqRaid5Cluster refuses fewer than
    // two as well.
    if (slot.volumeType == kLdmVolumeRaid5 && n < 2) {
      LOG_ERROR("raid-5 volume %s has %d columns", name.c_str(), n);
      return false;
    }
  }
  // The three bitmaps are sized by the volume: it must fit on its extents.
  uint64_t volumeBytes = 0;
  // found->size is in sectors; the volume's byte size may not exceed the sum of the extent lengths
  // Windows gave.
  if (MulOverflows(sector, found->size, &volumeBytes) || volumeBytes > reportedBytes) {
    LOG_ERROR("size of %s is not usable: %llu sectors of %llu bytes, its extents hold %llu bytes", name.c_str(),
              static_cast<unsigned long long>(found->size), static_cast<unsigned long long>(sector),
              static_cast<unsigned long long>(reportedBytes));
    return false;
  }
  // Rounded up so a partial last cluster gets its own bit: 10000 bytes in 4096-byte clusters give
  // 3. AddVol refuses a cluster size of 0.
  slot.clusterCount = static_cast<int64_t>((volumeBytes + slot.clusterSize - 1) / slot.clusterSize);
  return true;
}

}  // namespace

bool ZqReadVolumeLayout(ZqVolumeSlot& slot, const DynamicDiskEnumerator& enumerator) {
  // The handle serves only the extents query below and is closed right after it.
  HANDLE volume = CreateFileW(slot.volName, FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (volume == INVALID_HANDLE_VALUE) {
    LOG_ERROR("open volume %ls failed", slot.volName);
    return false;
  }
  std::vector<uint8_t> buffer(kExtentsBufferSize);
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer.data(),
                                  kExtentsBufferSize, &returned, nullptr);
  CloseHandle(volume);
  if (!ok) {
    LOG_ERROR("query volume %ls failed", slot.volName);
    return false;
  }
  // The first 32-bit field is the extent count; a count above kZqMaxExtents is refused before any
  // extent is read, which keeps the reads inside the buffer.
  const uint32_t count = byteorder::GetLe32(buffer.data());
  if (count > static_cast<uint32_t>(kZqMaxExtents)) {
    LOG_ERROR("query volume %ls failed: %u extents", slot.volName, count);
    return false;
  }
  slot.extentCount = static_cast<int32_t>(count);
  // The bytes the volume's extents hold on its disks, as Windows reports
  // them: no volume is larger.
  uint64_t reportedBytes = 0;
  for (uint32_t i = 0; i < count; ++i) {
    DISK_EXTENT e{};
    // Each extent is copied out of the byte buffer from the array's offset plus i entries.
    std::memcpy(&e, buffer.data() + offsetof(VOLUME_DISK_EXTENTS, Extents) + i * sizeof e, sizeof e);
    // A length of zero or less, or a sum past 64 bits, ends the read; the sum becomes
    // reportedBytes, the bound on a dynamic volume's size.
    if (e.ExtentLength.QuadPart <= 0 ||
        AddOverflows(reportedBytes, static_cast<uint64_t>(e.ExtentLength.QuadPart), &reportedBytes)) {
      LOG_ERROR("query volume %ls failed: bad extent", slot.volName);
      return false;
    }
  }
  // One extent is one contiguous range whose start is volume byte 0: start 1048576 and length 4096
  // give volume bytes 0..4095 on disk bytes 1048576..1052671.
  if (count == 1) {
    DISK_EXTENT e{};
    std::memcpy(&e, buffer.data() + offsetof(VOLUME_DISK_EXTENTS, Extents), sizeof e);
    const uint64_t start = static_cast<uint64_t>(e.StartingOffset.QuadPart);
    const uint64_t length = static_cast<uint64_t>(e.ExtentLength.QuadPart);
    uint64_t end = 0;
    if (AddOverflows(start, length, &end)) {
      LOG_ERROR("query volume %ls failed: bad extent", slot.volName);
      return false;
    }
    slot.volumeType = kZqVolumeBasic;
    slot.stripeSize = 0;
    slot.extents[0] = ZqExtent{e.DiskNumber, 0, length - 1, start, end - 1};
    slot.clusterCount = static_cast<int64_t>((length + slot.clusterSize - 1) / slot.clusterSize);
  } else if (count > 1) {
    if (!initDynamicVolume(slot, enumerator, reportedBytes)) {
      LOG_ERROR("init volume %ls failed", slot.volName);
      return false;
    }
  }
  // One bit per cluster, rounded up to whole bytes: 3 clusters need 1 byte, 9 need 2.
  slot.bitmapSize = (static_cast<uint64_t>(slot.clusterCount) + 7) / 8;
  LOG_INFO("volumeName:%ls, volPathName:%c, Partition Number:%d", slot.volName, slot.letter, slot.extentCount);
  LOG_INFO("clusters:%lld, bytes_of_clusters:%lld, dwClusterSize:%d , stripeSize:%lld",
           static_cast<long long>(slot.clusterCount), static_cast<long long>(slot.bitmapSize),
           static_cast<int>(slot.clusterSize), static_cast<long long>(slot.stripeSize));
  for (int i = 0; i < slot.extentCount; ++i) {
    const ZqExtent& e = slot.extents[i];
    LOG_INFO("partionNumber:%d, diskNumber:%d, vol_begin=%lld, vol_end=%lld, disk_begin=%lld, disk_end=%lld", i,
             static_cast<int>(e.diskNumber), static_cast<long long>(e.volBegin), static_cast<long long>(e.volEnd),
             static_cast<long long>(e.diskBegin), static_cast<long long>(e.diskEnd));
  }
  return true;
}
