/*
 * Carries out parsed commands against the platform disk layer and appends text in the listing
 * style to out. Session remembers the selected disk in disk_ and the selected partition or volume
 * in partitionStart_ by its start byte, not its number, so the selection can be found again after
 * the layout is reread. Select, clean, convert and create change this state. Commands that need a
 * disk or partition fail with a fixed message while it is unset. Each command rereads the layout
 * or volume list from the layer instead of caching it.
 */
#include "diskpart_session.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "disk_device.h"
#include "disk_table.h"
#include "diskpart_listing.h"
#include "file_api.h"
#include "volume_naming.h"

namespace diskpart {
namespace {

using platform::DiskLayout;
using platform::TableResult;
using platform::VolumeRef;

constexpr uint64_t kMb = 1024 * 1024;
constexpr uint64_t kKb = 1024;
// The path-name list must fit in this buffer; when it does not, the call fails and the volume
// shows no names.
constexpr DWORD kNameBuffer = 1024;
constexpr DWORD kFsNameBuffer = 32;
constexpr DWORD kLabelBuffer = 64;

constexpr const char* kNoDisk = "There is no disk selected.\nPlease select a disk and try again.\n";
constexpr const char* kNoVolume = "There is no volume selected.\nPlease select a volume and try again.\n";
constexpr const char* kNoPartition = "There is no partition selected.\nPlease select a partition and try again.\n";
// GPT partition type GUIDs, compared as text with GuidText's output, so they match only in that
// exact format.
constexpr const char* kBasicData = "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}";
constexpr const char* kEfiSystem = "{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}";
constexpr const char* kReserved = "{e3c9e316-0b5c-4db8-817d-f92df00215ae}";

// Fail and Done append to out and never replace what earlier commands wrote.
Outcome Fail(std::string* out, const std::string& text) {
  *out += text;
  return Outcome::kFailed;
}
Outcome Done(std::string* out, const std::string& text) {
  *out += text;
  return Outcome::kDone;
}

std::string DiskPath(unsigned disk) { return "\\\\.\\PhysicalDrive" + std::to_string(disk); }

// The volume's drive letters and mount points, as the layer lists them.
std::vector<std::string> PathNames(const VolumeRef& v) {
  // The result is a run of null-terminated names ended by an empty one; the loop walks it name by
  // name. On failure the list is empty.
  std::vector<char> names(kNameBuffer);
  DWORD needed = 0;
  std::vector<std::string> list;
  if (!GetVolumePathNamesForVolumeNameA(v.GuidPath().c_str(), names.data(), kNameBuffer, &needed)) return list;
  for (const char* p = names.data(); *p; p += std::string(p).size() + 1) list.emplace_back(p);
  return list;
}

// Takes the first name shaped like "X:\" and skips mount-point folders; 0 when the volume has no
// drive letter.
char LetterOf(const VolumeRef& v) {
  for (const auto& name : PathNames(v))
    if (name.size() == 3 && name[1] == ':') return name[0];
  return 0;
}

VolumeRow RowOf(const VolumeRef& v, unsigned number, bool selected) {
  VolumeRow row;
  row.number = number;
  row.letter = LetterOf(v);
  row.sizeBytes = v.partition.lengthBytes;
  row.selected = selected;
  char label[kLabelBuffer] = {};
  char fs[kFsNameBuffer] = {};
  // When the volume information cannot be read, the row shows "RAW" with a blank label.
  if (GetVolumeInformationA(v.GuidPath().c_str(), label, kLabelBuffer, nullptr, nullptr, nullptr, fs,
                            kFsNameBuffer)) {
    row.label = label;
    row.fileSystem = fs;
  } else {
    row.fileSystem = "RAW";
  }
  return row;
}

bool ReadLayout(unsigned disk, DiskLayout* layout) { return platform::ReadDiskLayout(disk, layout); }

// A GPT disk shows its disk GUID upper-cased. An MBR disk shows its signature as eight hex digits,
// zero-padded, so 0x1A2B3C4D gives "1A2B3C4D".
std::string DiskIdText(const DiskLayout& layout) {
  if (layout.style == PARTITION_STYLE_GPT) return platform::UpperAscii(platform::GuidText(layout.gptDiskId));
  char id[16];
  std::snprintf(id, sizeof id, "%08X", layout.mbrSignature);
  return id;
}

// kOk maps to empty text; any value outside the switch gets the generic failure text.
std::string TableError(TableResult r) {
  switch (r) {
    case TableResult::kOk:
      return "";
    case TableResult::kNoDisk:
      return "The disk cannot be opened.\n";
    case TableResult::kWriteFailed:
      return "The partition table could not be written.\n";
    case TableResult::kNoLabel:
      return "The disk has no partition table.\n";
    case TableResult::kNotEmpty:
      return "The specified disk is not convertible because it is not empty.\n";
    case TableResult::kNoSpace:
      return "There is not enough usable space for this operation.\n";
    case TableResult::kNoSlot:
      return "The disk has no free primary partition slot, or the partition is not a primary partition.\n";
    case TableResult::kNoExtended:
      return "There is no extended partition in which to create a logical partition.\n";
    case TableResult::kWrongStyle:
      return "The operation is not supported on this disk's partition style.\n";
    case TableResult::kNoPartition:
      return "The specified partition is not valid.\n";
    case TableResult::kBadIdentifier:
      return "The specified identifier is not in the correct format.\n";
  }
  return "The operation failed.\n";
}

std::string PartitionType(const DiskLayout& layout, const platform::PartitionEntry& p) {
  // On MBR disks, slots 0 to 3 are the four primary entries, so any higher slot is a logical
  // partition inside the extended container.
  if (layout.style == PARTITION_STYLE_MBR) return p.slot >= 4 ? "Logical" : "Primary";
  const std::string type = platform::GuidText(p.gptType);
  if (type == kBasicData) return "Primary";
  if (type == kEfiSystem) return "System";
  if (type == kReserved) return "Reserved";
  return "Unknown";
}

platform::NewPartitionKind KindOf(PartitionKind kind) {
  switch (kind) {
    case PartitionKind::kPrimary:
      return platform::NewPartitionKind::kPrimary;
    case PartitionKind::kExtended:
      return platform::NewPartitionKind::kExtended;
    case PartitionKind::kLogical:
      return platform::NewPartitionKind::kLogical;
    case PartitionKind::kEfi:
      return platform::NewPartitionKind::kEfiSystem;
    case PartitionKind::kMsr:
      return platform::NewPartitionKind::kReserved;
  }
  return platform::NewPartitionKind::kPrimary;
}

}  // namespace

// Dispatches by verb. Only exit returns kExit; the final return is reached only for values outside
// the enum.
Outcome Session::Run(const Command& c, std::string* out) {
  switch (c.verb) {
    case Verb::kSelect:
      return Select(c, out);
    case Verb::kList:
      return List(c, out);
    case Verb::kDetail:
      return Detail(out);
    case Verb::kOnline:
      return Online(out);
    case Verb::kAttributes:
      return ClearReadOnly(out);
    case Verb::kClean:
      return Clean(out);
    case Verb::kConvert:
      return Convert(c, out);
    case Verb::kCreate:
      return Create(c, out);
    case Verb::kActive:
      return Active(out);
    case Verb::kAssign:
      return Assign(c, out);
    case Verb::kRemove:
      return Remove(c, out);
    case Verb::kUniqueId:
      return UniqueId(c, out);
    case Verb::kExit:
      *out += "Leaving DiskPart...\n";
      return Outcome::kExit;
  }
  return Outcome::kFailed;
}

// The parser guarantees a digit-only target of at most nine digits for disks and partitions, so
// stoul gets a value that fits in unsigned.
Outcome Session::Select(const Command& c, std::string* out) {
  const auto volumes = platform::ListVolumes();
  if (c.object == Object::kDisk) {
    DiskLayout layout;
    const unsigned n = static_cast<unsigned>(std::stoul(c.target));
    // A disk counts as valid only if its layout can be read. Choosing a new disk clears any
    // partition selection.
    if (!ReadLayout(n, &layout)) return Fail(out, "The disk you specified is not valid.\n\nThere is no disk selected.\n");
    disk_ = n;
    partitionStart_.reset();
    return Done(out, "Disk " + c.target + " is now the selected disk.\n");
  }
  if (c.object == Object::kVolume) {
    // A letter target is upper-case from the parser. A number is the volume's index in
    // ListVolumes, the same numbering that list volume shows.
    const bool byLetter = std::isalpha(static_cast<unsigned char>(c.target[0]));
    for (size_t i = 0; i < volumes.size(); ++i) {
      const bool match = byLetter ? LetterOf(volumes[i]) == c.target[0] : std::to_string(i) == c.target;
      if (!match) continue;
      // Selecting a volume also selects its disk and partition.
      disk_ = volumes[i].diskNumber;
      partitionStart_ = volumes[i].partition.startByte;
      return Done(out, "Volume " + std::to_string(i) + " is the selected volume.\n");
    }
    return Fail(out, "The volume you selected is not valid or does not exist.\n");
  }
  // A partition can be selected only after a disk.
  if (!disk_) return Fail(out, kNoDisk);
  DiskLayout layout;
  if (!ReadLayout(*disk_, &layout)) return Fail(out, TableError(TableResult::kNoDisk));
  const unsigned n = static_cast<unsigned>(std::stoul(c.target));
  const platform::PartitionEntry* found = nullptr;
  // Does not stop at the first hit, so the last partition with that number wins.
  for (const auto& p : layout.partitions)
    if (p.number == n) found = &p;
  // Number 0 picks the first extended container, which the partition listing shows as partition 0.
  if (n == 0 && !layout.containers.empty()) found = &layout.containers.front();
  if (!found) return Fail(out, "The specified partition is not valid.\nPlease select a valid partition.\n\nThere is no partition selected.\n");
  partitionStart_ = found->startByte;
  return Done(out, "Partition " + c.target + " is now the selected partition.\n");
}

Outcome Session::List(const Command& c, std::string* out) {
  if (c.object == Object::kDisk) {
    std::vector<DiskRow> rows;
    for (unsigned n : platform::MachineDiskNumbers()) {
      DiskLayout layout;
      if (!ReadLayout(n, &layout)) continue;
      uint64_t used = 0;
      for (const auto& p : layout.partitions) used += p.lengthBytes;
      for (const auto& x : layout.containers) used += x.lengthBytes;
      for (const auto& p : layout.partitions)
        if (layout.style == PARTITION_STYLE_MBR && p.slot >= 4) used -= std::min(used, p.lengthBytes);
      // Used space is partitions plus containers, minus MBR logical partitions, which already lie
      // inside a counted container. For example, a 64 MiB disk with a 10 MiB primary and a 40 MiB
      // container holding 30 MiB of logicals gives 10+40+30-30 = 50 MiB used and 14 MiB free. The
      // min calls keep both subtractions from wrapping below zero.
      rows.push_back({n, layout.sizeBytes, layout.sizeBytes - std::min(used, layout.sizeBytes),
                      layout.style == PARTITION_STYLE_GPT, disk_ == n});
    }
    return Done(out, DiskTable(rows));
  }
  if (c.object == Object::kVolume) {
    std::vector<VolumeRow> rows;
    const auto volumes = platform::ListVolumes();
    for (size_t i = 0; i < volumes.size(); ++i) {
      // A row is marked selected only when both the disk and the start byte match.
      const bool selected = disk_ == volumes[i].diskNumber && partitionStart_ == volumes[i].partition.startByte;
      rows.push_back(RowOf(volumes[i], static_cast<unsigned>(i), selected));
    }
    return Done(out, VolumeTable(rows));
  }
  if (!disk_) return Fail(out, "There is no disk selected to list partitions.\n\nPlease select a disk and try again.\n");
  DiskLayout layout;
  if (!ReadLayout(*disk_, &layout)) return Fail(out, TableError(TableResult::kNoDisk));
  struct Entry {
    uint32_t slot;
    PartitionRow row;
  };
  std::vector<Entry> entries;
  for (const auto& p : layout.partitions)
    entries.push_back({p.slot, {p.number, PartitionType(layout, p), p.lengthBytes, p.startByte,
                                partitionStart_ == p.startByte}});
  for (const auto& x : layout.containers)
    entries.push_back({x.slot, {0, "Extended", x.lengthBytes, x.startByte, partitionStart_ == x.startByte}});
  // Sorting by slot places the extended container among the primaries in table order, and logical
  // partitions (slot 4 and up) after them.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.slot < b.slot; });
  std::vector<PartitionRow> rows;
  for (const auto& e : entries) rows.push_back(e.row);
  return Done(out, PartitionTable(rows));
}

Outcome Session::Detail(std::string* out) {
  if (!disk_) return Fail(out, kNoDisk);
  DiskLayout layout;
  if (!ReadLayout(*disk_, &layout)) return Fail(out, TableError(TableResult::kNoDisk));
  // No outside text (such as the image's path) goes into this listing: the
  // agent takes every "Volume" in it for a row of the volume table.
  std::string text = std::string(layout.blockDevice ? "Block device" : "Image file") + " disk\n";
  // Everything here is fixed text or the disk ID, so no line starts with "Volume" except the table
  // rows.
  text += "Disk ID: " + DiskIdText(layout) + "\n";
  text += "Type   : Virtual\nStatus : Online\nPath   : 0\nTarget : 0\nLUN ID : 0\n";
  text += "Location Path : UNAVAILABLE\n";
  text += "Current Read-only State : No\nRead-only  : No\nBoot Disk  : No\nPagefile Disk  : No\n";
  text += "Hibernation File Disk  : No\nCrashdump Disk  : No\nClustered Disk  : No\n\n";
  std::vector<VolumeRow> rows;
  const auto volumes = platform::ListVolumes();
  for (size_t i = 0; i < volumes.size(); ++i) {
    if (volumes[i].diskNumber != *disk_) continue;
    // Only volumes on the selected disk are listed, but each keeps its global index so the numbers
    // match list volume.
    rows.push_back(RowOf(volumes[i], static_cast<unsigned>(i), partitionStart_ == volumes[i].partition.startByte));
  }
  return Done(out, text + VolumeTable(rows));
}

Outcome Session::Online(std::string* out) {
  if (!disk_) return Fail(out, kNoDisk);
  // The layer's disks are always online.
  return Done(out, "This disk is already online.\n");
}

Outcome Session::ClearReadOnly(std::string* out) {
  if (!disk_) return Fail(out, kNoDisk);
  // Only opens the disk for reading and writing as a check; no attribute is changed. A failed open
  // is reported as write protection.
  HANDLE h = CreateFileA(DiskPath(*disk_).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(out, "The media is write protected.\n");
  CloseHandle(h);
  return Done(out, "Disk attributes cleared successfully.\n");
}

Outcome Session::Clean(std::string* out) {
  if (!disk_) return Fail(out, kNoDisk);
  HANDLE h = CreateFileA(DiskPath(*disk_).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(out, TableError(TableResult::kNoDisk));
  DWORD returned = 0;
  // The properties refresh runs only if deleting the layout succeeded, and the handle is closed
  // either way.
  const bool ok = DeviceIoControl(h, IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, nullptr, 0, &returned, nullptr) &&
                  DeviceIoControl(h, IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &returned, nullptr);
  CloseHandle(h);
  if (!ok) return Fail(out, "DiskPart has encountered an error: the disk could not be cleaned.\n");
  // The disk stays selected, but its partitions are gone, so the partition selection is cleared.
  partitionStart_.reset();
  return Done(out, "DiskPart succeeded in cleaning the disk.\n");
}

Outcome Session::Convert(const Command& c, std::string* out) {
  if (!disk_) return Fail(out, kNoDisk);
  DiskLayout layout;
  // The layout is read before the target is checked, so an unreadable disk fails even for basic or
  // dynamic.
  if (!ReadLayout(*disk_, &layout)) return Fail(out, TableError(TableResult::kNoDisk));
  if (c.convertTo == ConvertTo::kDynamic)
    return Fail(out, "The disk cannot be converted to dynamic: dynamic disks are not written here.\n");
  if (c.convertTo == ConvertTo::kBasic)
    return Done(out, "DiskPart successfully converted the selected disk to basic format.\n");
  const bool gpt = c.convertTo == ConvertTo::kGpt;
  const PARTITION_STYLE style = gpt ? PARTITION_STYLE_GPT : PARTITION_STYLE_MBR;
  if (!layout.partitions.empty() || !layout.containers.empty()) return Fail(out, TableError(TableResult::kNotEmpty));
  // A new label is written only when the style differs, so converting to the current style
  // succeeds without writing.
  if (layout.style != style) {
    const TableResult r = platform::WriteNewLabel(*disk_, style);
    if (r != TableResult::kOk) return Fail(out, TableError(r));
  }
  partitionStart_.reset();
  return Done(out, std::string("DiskPart successfully converted the selected disk to ") + (gpt ? "GPT" : "MBR") +
                       " format.\n");
}

Outcome Session::Create(const Command& c, std::string* out) {
  if (!disk_) return Fail(out, kNoDisk);
  platform::NewPartition request;
  request.kind = KindOf(c.kind);
  // Both products are overflow-checked. Align 0 means the default of 1024 KB (1 MiB), and align=64
  // gives 65536 bytes. Size 0 stays 0 and is passed on as is.
  if (__builtin_mul_overflow(c.sizeMb, kMb, &request.sizeBytes) ||
      __builtin_mul_overflow(c.alignKb ? c.alignKb : kMb / kKb, kKb, &request.alignBytes))
    return Fail(out, "The arguments specified for this command are not valid.\n");
  uint64_t start = 0;
  const TableResult r = platform::AddPartition(*disk_, request, &start);
  if (r != TableResult::kOk) return Fail(out, TableError(r));
  // The new partition becomes the selection.
  partitionStart_ = start;
  return Done(out, "DiskPart succeeded in creating the specified partition.\n");
}

Outcome Session::Active(std::string* out) {
  if (!disk_) return Fail(out, kNoDisk);
  if (!partitionStart_) return Fail(out, kNoPartition);
  DiskLayout layout;
  if (!ReadLayout(*disk_, &layout)) return Fail(out, TableError(TableResult::kNoDisk));
  if (layout.style != PARTITION_STYLE_MBR)
    return Fail(out, "The selected disk is not a fixed MBR disk.\nThe ACTIVE command can only be used on fixed MBR disks.\n");
  // Only partitions are searched, not containers, so a selected extended container fails as an
  // invalid partition.
  auto p = std::find_if(layout.partitions.begin(), layout.partitions.end(),
                        [&](const platform::PartitionEntry& e) { return e.startByte == *partitionStart_; });
  if (p == layout.partitions.end()) return Fail(out, TableError(TableResult::kNoPartition));
  const TableResult r = platform::SetActivePartition(*disk_, p->number);
  if (r != TableResult::kOk) return Fail(out, TableError(r));
  return Done(out, "DiskPart marked the current partition as active.\n");
}

Outcome Session::Assign(const Command& c, std::string* out) {
  std::optional<VolumeRef> volume;
  // The volume is the one on the selected disk whose partition starts at the selected start byte;
  // if several match, the last one wins.
  if (disk_ && partitionStart_)
    for (auto& v : platform::DiskVolumes(*disk_))
      if (v.partition.startByte == *partitionStart_) volume = v;
  if (!volume) return Fail(out, kNoVolume);
  const std::vector<std::string> before = PathNames(*volume);
  const std::string root = std::string(1, c.letter) + ":\\";
  const bool has = std::find(before.begin(), before.end(), root) != before.end();
  // When the volume already has the letter, no mount call is made and the command still succeeds.
  if (!has && !SetVolumeMountPointA(root.c_str(), volume->GuidPath().c_str()))
    return Fail(out, "The specified drive letter is not free to be assigned.\n");
  // The volume's earlier letter goes, as diskpart moves a volume to the new one.
  for (const auto& name : before)
    if (name.size() == 3 && name[1] == ':' && name != root) DeleteVolumeMountPointA(name.c_str());
  return Done(out, "DiskPart successfully assigned the drive letter or mount point.\n");
}

Outcome Session::Remove(const Command& c, std::string* out) {
  std::optional<VolumeRef> volume;
  if (disk_ && partitionStart_)
    for (auto& v : platform::DiskVolumes(*disk_))
      if (v.partition.startByte == *partitionStart_) volume = v;
  if (!volume) return Fail(out, kNoVolume);
  const std::vector<std::string> names = PathNames(*volume);
  std::string name;
  // With a letter, the volume must have it. Without one, the first listed name is removed, which
  // may be a folder rather than a letter.
  if (c.letter) {
    const std::string root = std::string(1, c.letter) + ":\\";
    if (std::find(names.begin(), names.end(), root) != names.end()) name = root;
  } else if (!names.empty()) {
    name = names.front();
  }
  if (name.empty()) return Fail(out, "The drive letter or mount point you specified is not valid.\n");
  if (!DeleteVolumeMountPointA(name.c_str()))
    return Fail(out, "DiskPart could not remove the drive letter or mount point.\n");
  return Done(out, "DiskPart successfully removed the drive letter or mount point.\n");
}

Outcome Session::UniqueId(const Command& c, std::string* out) {
  if (!disk_) return Fail(out, kNoDisk);
  if (c.id.empty()) {
    DiskLayout layout;
    if (!ReadLayout(*disk_, &layout)) return Fail(out, TableError(TableResult::kNoDisk));
    return Done(out, "Disk ID: " + DiskIdText(layout) + "\n");
  }
  // The layer checks the id's format; kBadIdentifier maps to its own message.
  const TableResult r = platform::SetDiskIdentifier(*disk_, c.id);
  if (r != TableResult::kOk) return Fail(out, TableError(r));
  // Setting the identifier succeeds without printing anything.
  return Outcome::kDone;
}

}  // namespace diskpart
