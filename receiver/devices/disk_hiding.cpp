// Hiding the target disks while data arrives, and giving them back.
#include "disk_hiding.h"

#include <vector>

#include "log_writer.h"

namespace {

// Returned by HideVolumeStatus on any failure: a missing or unopened disk, a signature that cannot
// be cleared, or a failed rescan.
constexpr uint32_t kHideDiskStatus = 2014;

// True when the last two bytes of the disk's sector 0 are 0x55 0xAA.
bool HasBootSignature(CHardDisk& disk) {
  const uint32_t size = disk.GetSectorSize();
  // A disk that reports fewer bytes per sector than CHardDisk::kSectorSize counts as unsigned.
  // This also keeps size - 2 from wrapping when the size is zero.
  if (size < CHardDisk::kSectorSize) return false;
  std::vector<uint8_t> sector(size);
  return disk.ReadDiskBySector(0, size, sector.data()) && sector[size - 2] == 0x55 && sector[size - 1] == 0xAA;
}

}  // namespace

void CDiskHiding::Reset() {
  m_disksHidden = false;
  m_hiddenDisks.clear();
}

int CDiskHiding::HideVolumeStatus() {
  LOG_INFO("Hide disks status. The number of disks is %d", static_cast<int>(m_table.AllDisks().size()));
  for (auto& [number, disk] : m_table.AllDisks()) {
    LOG_INFO("Ready to set MBR signature of Disk.%lu to 0x%04hX", (unsigned long)number, (unsigned short)0);
    // Whether the disk had its signature: only such a disk gets it back
    // when the pass writes nothing.
    const bool signed55AA = disk != nullptr && disk->GetHandle() != INVALID_HANDLE_VALUE && HasBootSignature(*disk);
    // A failure returns at once and leaves m_disksHidden false. Disks already handled earlier in
    // the loop stay in m_hiddenDisks, so EndUnrestored can still give them back.
    if (disk == nullptr || disk->GetHandle() == INVALID_HANDLE_VALUE || !disk->SetMBRSignature(0)) {
      LOG_ERROR("SetMBRSignature failed");
      return kHideDiskStatus;
    }
    if (signed55AA) m_hiddenDisks.push_back(disk);
    if (!disk->Rescan()) {
      LOG_ERROR("Rescan failed");
      return kHideDiskStatus;
    }
  }
  // Set only after every disk in the table was cleared and rescanned.
  m_disksHidden = true;
  return 0;
}

bool CDiskHiding::UnhideUnwrittenDisks() {
  bool ok = true;
  for (const auto& disk : m_hiddenDisks) {
    const uint32_t number = disk->GetDiskNumber();
    // Flush is tried only when the signature was written. A failure skips that disk's rescan but
    // the loop continues with the remaining disks.
    if (!disk->SetMBRSignature(0x55AA) || !disk->Flush()) {
      LOG_ERROR("Disk %u cannot get its boot signature back", number);
      ok = false;
      continue;
    }
    if (!disk->Rescan()) {
      LOG_ERROR("Rescan failed");
      ok = false;
    }
  }
  // The list is cleared even after a failure, so a second call does not retry any disk.
  m_hiddenDisks.clear();
  return ok;
}

void CDiskHiding::EndUnrestored(bool partitionWritten) {
  // The list is empty when HideVolumeStatus never ran, or when no disk it handled had the
  // signature.
  if (m_hiddenDisks.empty()) return;
  if (partitionWritten) {
    LOG_ERROR("Data was written into the target partitions: the target disks stay hidden");
    return;
  }
  LOG_INFO("Nothing was written into the target partitions: the target disks get their boot signatures back");
  if (!UnhideUnwrittenDisks()) LOG_ERROR("The target disks could not all get their boot signatures back");
}
