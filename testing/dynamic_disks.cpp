/*
 * Lays out five dynamic volumes over three disks from a fixed table of pieces. Each volume is
 * recorded in one LDM database of disks, volumes, components and partitions, and that database is
 * written onto each of the three images under that disk's GUID. Each volume's extents are
 * registered with the machine, and the function returns where its pieces sit in disk bytes. A
 * piece's byte offset is its data-area sector plus kLdmLogicalDiskStart, times kLdmSectorSize. The
 * read and write helpers open a volume path as a device and do one positioned transfer.
 * PutNtfsOnVolume builds an NTFS image sized to a volume, fills it and writes it through the write
 * helper.
 */
#include "dynamic_disks.h"

#include <stdexcept>

#include "disk_images.h"
#include "file_api.h"
#include "ldm_database.h"

namespace clonetest {
namespace {

constexpr uint64_t kStripeSectors = kDynamicStripeBytes / kLdmSectorSize;

struct PlannedPiece {
  unsigned disk;     // index among the three disks
  uint64_t start;    // sector in the data area
  uint64_t sectors;
};

// Component type 2 gets no stripe size in MakeDynamicDisks; types 1 and 3 get kStripeSectors.
struct Plan {
  DynamicKind kind;
  uint64_t volumeId;
  const char* guid;
  uint8_t componentType;
  int components;  // 2 for the mirror
  std::vector<PlannedPiece> pieces;  // in volume, plex or column order (the mirror's second plex last)
};

// On each disk the pieces run back to back from sector 0 without overlapping. Disk 0, for example,
// holds the simple volume at 0–16384, spanned at 16384–24576, striped at 24576–30720 and RAID-5 at
// 30720–38912.
const std::vector<Plan>& Plans() {
  static const std::vector<Plan> plans = {
      {DynamicKind::Simple, 1, "d1a00000-0000-4000-8000-000000000001", 2, 1, {{0, 0, 16384}}},
      {DynamicKind::Spanned, 2, "d1a00000-0000-4000-8000-000000000002", 2, 1, {{0, 16384, 8192}, {1, 0, 8192}}},
      {DynamicKind::Striped, 3, "d1a00000-0000-4000-8000-000000000003", 1, 1,
       {{0, 24576, 6144}, {1, 8192, 6144}, {2, 0, 6144}}},
      {DynamicKind::Mirrored, 4, "d1a00000-0000-4000-8000-000000000004", 2, 2, {{1, 14336, 16384}, {2, 6144, 16384}}},
      {DynamicKind::Raid5, 5, "d1a00000-0000-4000-8000-000000000005", 3, 1,
       {{0, 30720, 8192}, {1, 30720, 8192}, {2, 22528, 8192}}},
  };
  return plans;
}

// A mirror counts half its pieces, and RAID-5 loses one column to parity. RAID-5 gives 3×8192 =
// 24576, then 24576/3×2 = 16384. The mirror gives 2×16384/2 = 16384. Striped gives 3×6144 = 18432.
uint64_t VolumeSectors(const Plan& plan) {
  uint64_t sum = 0;
  for (const auto& p : plan.pieces) sum += p.sectors;
  if (plan.kind == DynamicKind::Mirrored) return sum / 2;
  if (plan.kind == DynamicKind::Raid5) return sum / plan.pieces.size() * (plan.pieces.size() - 1);
  return sum;
}

// n is 0 to 2 here, so the three GUIDs differ only in their last digit.
std::string DiskGuid(int n) { return "5e1c7d2a-0b3f-4c8e-9a6d-0000000000a" + std::to_string(n); }

// The id of column `column` of `columns`, from the volume's first id.
uint64_t ColumnIdOffset(ColumnIds ids, size_t column, size_t columns) {
  // With three columns, Reversed gives offsets 2, 1, 0 and Shuffled gives 1, 2, 0 for columns 0,
  // 1, 2. With Shuffled, column 2's record therefore gets the lowest id.
  if (ids == ColumnIds::Reversed) return columns - 1 - column;
  if (ids == ColumnIds::Shuffled) return (column + 1) % columns;
  return column;
}

// 0 means no drive letter, which becomes an empty hint in the volume record.
char Hint(const std::map<DynamicKind, char>& letters, DynamicKind kind) {
  auto it = letters.find(kind);
  return it == letters.end() ? 0 : it->second;
}

}  // namespace

const std::vector<DynamicKindCase>& DynamicKinds() {
  static const std::vector<DynamicKindCase> kinds = {{"Simple", DynamicKind::Simple},
                                                     {"Spanned", DynamicKind::Spanned},
                                                     {"Striped", DynamicKind::Striped},
                                                     {"Mirrored", DynamicKind::Mirrored},
                                                     {"Raid5", DynamicKind::Raid5}};
  return kinds;
}

DynamicDiskSet MakeDynamicDisks(MachineFixture& machine, unsigned firstDisk, const std::map<DynamicKind, char>& letters,
                                ColumnIds ids) {
  LdmDatabaseLayout database;
  // Disk ids 101 to 103 match the 101 + disk used in the partition records below.
  for (int d = 0; d < 3; ++d) database.disks.push_back({101u + d, DiskGuid(d)});
  // Partition ids (from 21) and component ids (from 11) are handed out in sequence across all
  // volumes in Plans() order.
  uint64_t partitionId = 21;
  uint64_t componentId = 11;
  DynamicDiskSet set;
  for (const Plan& plan : Plans()) {
    const char hint = Hint(letters, plan.kind);
    database.volumes.push_back({plan.volumeId, "Volume" + std::to_string(plan.volumeId), plan.guid,
                                VolumeSectors(plan), 0x07, "", hint ? std::string(1, hint) + ":" : ""});
    // Simple, spanned and mirrored volumes use component type 2 and so have stripe 0. Striped and
    // RAID-5 get kStripeSectors.
    const uint64_t stripe = plan.componentType == 2 ? 0 : kStripeSectors;
    const uint64_t firstComponent = componentId;
    // A mirror gets two components, one per plex; every other kind gets one.
    for (int c = 0; c < plan.components; ++c) database.components.push_back({componentId++, plan.volumeId, plan.componentType, stripe});
    DynamicSetVolume volume;
    volume.guid = plan.guid;
    volume.guidPath = std::string("\\\\?\\Volume{") + plan.guid + "}\\";
    volume.sizeBytes = VolumeSectors(plan) * kLdmSectorSize;
    volume.stripeBytes = stripe * kLdmSectorSize;
    std::vector<DynamicExtent> extents;
    uint64_t volumeOffset = 0;
    for (size_t i = 0; i < plan.pieces.size(); ++i) {
      const auto& [disk, start, sectors] = plan.pieces[i];
      // The mirror's second piece is the second plex; spanned pieces follow
      // each other in the volume; columns all start at volume offset 0.
      const uint64_t component = plan.components == 2 ? firstComponent + i : firstComponent;
      const uint64_t offset = plan.kind == DynamicKind::Spanned ? volumeOffset : 0;
      const bool columns = plan.kind == DynamicKind::Striped || plan.kind == DynamicKind::Raid5;
      // Only columns take the ColumnIdOffset order. The striped volume's first id is 24 (after 1
      // simple and 2 spanned ids from 21), so under Reversed its columns 0, 1, 2 get ids 26, 25,
      // 24.
      const uint64_t id = partitionId + (columns ? ColumnIdOffset(ids, i, plan.pieces.size()) : i);
      database.partitions.push_back({id, component, 101 + disk, start, offset, sectors});
      volumeOffset += sectors;
      const unsigned number = firstDisk + static_cast<unsigned>(disk);
      // Pieces and extents are absolute byte offsets on the machine's disk, not data-area sectors.
      const uint64_t at = (kLdmLogicalDiskStart + start) * kLdmSectorSize;
      volume.pieces.push_back({number, at, sectors * kLdmSectorSize});
      extents.push_back({number, at, sectors * kLdmSectorSize});
    }
    // Moves past this volume's ids so that no two volumes share a partition id.
    partitionId += plan.pieces.size();
    machine.AddDynamicVolume(plan.guid, extents, hint);
    set.volumes[plan.kind] = volume;
  }
  // The images are written only after the loop, once the database holds every volume.
  for (int d = 0; d < 3; ++d) {
    const std::string image = machine.dir().File("dynamic" + std::to_string(d) + ".img");
    WriteLdmDisk(image, kDynamicDiskBytes, DiskGuid(d), database);
    machine.AddDisk(firstDisk + static_cast<unsigned>(d), image);
    set.images.push_back(image);
  }
  return set;
}

// The trailing backslash is dropped because CreateFile on a volume GUID path with it opens the
// root directory, not the volume. The OVERLAPPED offset positions the single ReadFile, and any
// read shorter than length throws.
std::string ReadVolumeThroughLayer(const std::string& volumePath, uint64_t offset, uint64_t length) {
  std::string device = volumePath;
  if (!device.empty() && device.back() == '\\') device.pop_back();
  HANDLE h = CreateFileA(device.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + volumePath);
  std::string bytes(length, '\0');
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const BOOL ok = ReadFile(h, bytes.data(), static_cast<DWORD>(length), &got, &at);
  // The error is taken before CloseHandle, which can overwrite the last error.
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (!ok || got != length)
    throw std::runtime_error("cannot read " + volumePath + ": error " + std::to_string(error));
  return bytes;
}

void WriteVolumeThroughLayer(const std::string& volumePath, uint64_t offset, const std::string& bytes) {
  std::string device = volumePath;
  if (!device.empty() && device.back() == '\\') device.pop_back();
  HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + volumePath + " for writing");
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD put = 0;
  // FlushFileBuffers runs only if WriteFile succeeded; either failing throws below.
  const BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, &at) && FlushFileBuffers(h);
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (!ok || put != bytes.size())
    throw std::runtime_error("cannot write " + volumePath + ": error " + std::to_string(error));
}

std::string PutNtfsOnVolume(MachineFixture& machine, const DynamicSetVolume& volume, const std::string& name,
                            std::map<std::string, std::string>* files) {
  const std::string image = machine.dir().File(name + "-ntfs.img");
  NtfsOptions options;
  options.sizeBytes = volume.sizeBytes;
  options.label = name;
  MakeNtfsImage(image, options);
  // 3 MiB + 4321 bytes is not a multiple of 4096. The pattern mixes position, name length and
  // 4096-byte block number, so bytes differ between blocks and between volumes with different name
  // lengths.
  std::string big(3 * 1024 * 1024 + 4321, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + name.size() * 7 + i / 4096) & 0xff);
  (*files)["/big.bin"] = big;
  (*files)["/small.txt"] = "a file on the " + name + " volume";
  // Files are added in map order. Entries the caller already put in files are written too, unless
  // they use these two names, which are overwritten.
  for (const auto& [path, bytes] : *files) NtfsAddFile(image, path, bytes);
  // The whole image, holes included, is read into memory and written at offset 0 of the volume.
  WriteVolumeThroughLayer(volume.guidPath, 0, ReadFileBytes(image));
  return image;
}

}  // namespace clonetest
