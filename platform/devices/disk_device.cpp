/*
 * Turns the machine description's disks into disk layouts and volumes, and resolves Windows device
 * names to them. ReadDiskLayout opens each disk to learn its size and sector size, then has
 * ReadTable parse the partition table with libfdisk. ListVolumes makes one VolumeRef per partition
 * that is not an LDM partition, with a GUID hashed from the disk and the partition's start and a
 * HarddiskVolume number kept in the layer state. ResolveAt strips path prefixes and tries each
 * name form in turn, looking volumes up in a VolumeListing so one resolution lists them at most
 * once, and follows DOS device definitions one level deeper each time.
 */
#include "disk_device.h"

#include <fcntl.h>
#include <libfdisk/libfdisk.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <strings.h>
#include <map>
#include <mutex>

#include "layer_state.h"
#include "ldm_parser.h"
#include "machine.h"
#include "volume_arrival.h"

namespace platform {
namespace {

// Bounds the recursion in ResolveAt, so a definition that names itself, or a cycle of definitions,
// stops instead of recursing forever.
constexpr int kMaxLinkDepth = 8;  // DOS device definitions followed at most this deep

// Relaxed ordering is enough: the counter is only read as a running total by DiskLayoutsRead and
// orders no other memory.
std::atomic<uint64_t> layoutsRead{0};  // ReadDiskLayout calls that opened their disk

bool StartsWithCi(const std::string& text, const std::string& prefix) {
  // Case is ignored, as Windows does for device names; a text shorter than the prefix never
  // matches.
  return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// Parses all of `text` as a decimal number of at most 9 digits.
bool ParseNumber(const std::string& text, unsigned* value) {
  // Nine digits cap the value at 999999999, below the 32-bit unsigned limit, so the accumulation
  // cannot overflow; signs, spaces and empty text are rejected.
  if (text.empty() || text.size() > 9) return false;
  unsigned n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  *value = n;
  return true;
}

// The seed is a parameter so that DeriveVolumeGuid can draw two independent 64-bit values from one
// key.
uint64_t Fnv1a(const std::string& text, uint64_t seed) {
  uint64_t h = seed;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// The key is built from the disk number, the label identity and the partition's start byte; for
// example, disk 0 with a partition at 1048576 gives "disk:0|id:<identity>|start:1048576". Length
// and type are not part of it, so resizing or retyping a partition keeps its GUID, while changing
// the disk identifier changes every GUID on that disk.
std::string DeriveVolumeGuid(const DiskLayout& disk, const PartitionEntry& part) {
  const std::string key =
      "disk:" + std::to_string(disk.diskNumber) + "|id:" + disk.identity + "|start:" + std::to_string(part.startByte);
  const uint64_t a = Fnv1a(key, 0xcbf29ce484222325ull);
  const uint64_t b = Fnv1a(key, 0x84222325cbf29ce4ull);
  GUID g{};
  g.Data1 = static_cast<DWORD>(a >> 32);
  g.Data2 = static_cast<WORD>(a >> 16);
  // Keeps the low 12 bits of `a` under a version nibble of 4, and Data4[0] below gets the variant
  // bits 10, so the text has the layout of a random GUID.
  g.Data3 = static_cast<WORD>((a & 0x0FFF) | 0x4000);  // version 4 form
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<BYTE>(b >> (56 - 8 * i));
  g.Data4[0] = static_cast<BYTE>((g.Data4[0] & 0x3F) | 0x80);
  return GuidText(g);
}

// Reads the first 512 bytes whatever the disk's logical sector size is; a short read, as on an
// image smaller than one sector, counts as no signature.
bool HasBootSignature(int fd) {
  uint8_t sector[kDiskSectorSize];
  if (pread(fd, sector, sizeof sector, 0) != static_cast<ssize_t>(sizeof sector)) return false;
  return sector[510] == 0x55 && sector[511] == 0xAA;
}

// Widens each byte into its own UTF-16 unit; a null pointer gives an empty string.
std::u16string Utf16FromUtf8Ascii(const char* text) {
  std::u16string out;
  for (const char* p = text; p && *p; ++p) out.push_back(static_cast<unsigned char>(*p));
  return out;
}

// Reads the partition table with libfdisk into `layout` (size already set).
void ReadTable(DiskLayout* layout) {
  // Every early return below releases the context before leaving.
  fdisk_context* cxt = fdisk_new_context();
  if (!cxt) return;
  // libfdisk is told the sector size ReadDiskLayout found, so an image's configured size is
  // honoured; the device is assigned read-only. A disk with no label leaves the layout raw, with
  // no partitions.
  if (fdisk_save_user_sector_size(cxt, layout->sectorBytes, layout->sectorBytes) != 0 ||
      fdisk_assign_device(cxt, layout->path.c_str(), 1) != 0 || !fdisk_has_label(cxt)) {
    fdisk_unref_context(cxt);
    return;
  }
  const bool gpt = fdisk_is_labeltype(cxt, FDISK_DISKLABEL_GPT);
  const bool dos = fdisk_is_labeltype(cxt, FDISK_DISKLABEL_DOS);
  // Any label other than GPT or DOS counts as no table, and the style stays PARTITION_STYLE_RAW.
  if (!gpt && !dos) {
    fdisk_unref_context(cxt);
    return;
  }
  layout->style = gpt ? PARTITION_STYLE_GPT : PARTITION_STYLE_MBR;
  const uint64_t sectorSize = fdisk_get_sector_size(cxt);
  char* id = nullptr;
  // The identity text feeds DeriveVolumeGuid. On MBR it is also parsed as hexadecimal into
  // mbrSignature, and strtoul accepts a leading 0x.
  if (fdisk_get_disklabel_id(cxt, &id) == 0 && id) {
    layout->identity = id;
    if (gpt) {
      ParseGuid(id, &layout->gptDiskId);
    } else {
      layout->mbrSignature = static_cast<uint32_t>(strtoul(id, nullptr, 16));
    }
    free(id);
  }
  fdisk_table* table = nullptr;
  if (fdisk_get_partitions(cxt, &table) == 0 && table) {
    struct Found {
      size_t partno;
      PartitionEntry entry;
    };
    std::vector<Found> found;
    fdisk_iter* it = fdisk_new_iter(FDISK_ITER_FORWARD);
    fdisk_partition* pa = nullptr;
    while (it && fdisk_table_next_partition(table, it, &pa) == 0) {
      if (!fdisk_partition_has_partno(pa) || !fdisk_partition_is_used(pa)) continue;
      if (!fdisk_partition_has_start(pa) || !fdisk_partition_has_size(pa)) continue;
      PartitionEntry e;
      // Table values are outside input: a product that wraps would put the
      // window somewhere else on the disk.
      if (__builtin_mul_overflow(static_cast<uint64_t>(fdisk_partition_get_start(pa)), sectorSize, &e.startByte) ||
          __builtin_mul_overflow(static_cast<uint64_t>(fdisk_partition_get_size(pa)), sectorSize, &e.lengthBytes))
        continue;
      // Entries that start at or past the disk's end are dropped, and the rest are clipped to it:
      // on a 100 MiB disk, an entry at 90 MiB of 20 MiB keeps 10 MiB.
      if (e.lengthBytes == 0 || e.startByte >= layout->sizeBytes) continue;
      e.lengthBytes = std::min(e.lengthBytes, layout->sizeBytes - e.startByte);
      e.bootable = fdisk_partition_is_bootable(pa) == 1;
      e.slot = static_cast<uint32_t>(fdisk_partition_get_partno(pa));
      fdisk_parttype* type = fdisk_partition_get_type(pa);
      if (gpt) {
        if (type && fdisk_parttype_get_string(type)) ParseGuid(fdisk_parttype_get_string(type), &e.gptType);
        if (fdisk_partition_get_uuid(pa)) ParseGuid(fdisk_partition_get_uuid(pa), &e.gptId);
        e.gptName = Utf16FromUtf8Ascii(fdisk_partition_get_name(pa));
      } else if (type) {
        e.mbrType = static_cast<uint8_t>(fdisk_parttype_get_code(type));
      }
      // Extended containers go to `containers` without a number, so they never become volumes.
      if (fdisk_partition_is_container(pa)) {
        layout->containers.push_back(e);
        continue;
      }
      found.push_back({fdisk_partition_get_partno(pa), e});
    }
    if (it) fdisk_free_iter(it);
    fdisk_unref_table(table);
    // Numbers are assigned after sorting by libfdisk's partno, densely from 1, so partnos 0, 1 and
    // 4 become partitions 1, 2 and 3.
    std::sort(found.begin(), found.end(), [](const Found& x, const Found& y) { return x.partno < y.partno; });
    uint32_t number = 0;
    for (auto& f : found) {
      f.entry.number = ++number;
      layout->partitions.push_back(f.entry);
    }
  }
  fdisk_unref_context(cxt);
}

// HarddiskVolume numbers for `guids`, assigned once and kept in the state.
// When the state folder cannot be used the numbers are kept in this process.
std::map<std::string, unsigned> VolumeNumbers(const std::vector<std::string>& guids) {
  // Reads the state first and only takes the update path when some GUID has no number yet.
  std::map<std::string, unsigned> numbers;
  LayerState state = ReadLayerState();
  bool missing = false;
  for (const auto& g : guids) missing |= state.volumeNumbers.count(g) == 0;
  if (missing) {
    // Inside the update, each GUID without a number takes nextVolumeNumber in `guids` order. The
    // lambda copies the updated state out for the lookup at the end.
    const bool stored = UpdateLayerState([&](LayerState& s) {
      for (const auto& g : guids)
        if (!s.volumeNumbers.count(g)) s.volumeNumbers[g] = s.nextVolumeNumber++;
      state = s;
      return true;
    });
    // When the state cannot be stored, numbers come from a process-local table instead; these are
    // independent of the stored numbers and of every other process.
    if (!stored) {
      static std::mutex mutex;  // guards the fallback table
      static LayerState local;
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& g : guids)
        if (!local.volumeNumbers.count(g)) local.volumeNumbers[g] = local.nextVolumeNumber++;
      state = local;
    }
  }
  for (const auto& g : guids) numbers[g] = state.volumeNumbers[g];
  return numbers;
}

// Returns the first match in listing order, which is by disk number and then partition number.
std::optional<VolumeRef> FindVolume(VolumeListing* listing, const std::function<bool(const VolumeRef&)>& match) {
  for (const auto& v : listing->Volumes())
    if (match(v)) return v;
  return std::nullopt;
}

DeviceTarget ResolveAt(const std::string& name, int depth, VolumeListing* listing);

// A dynamic disk's LDM partition holds the dynamic volumes and their
// database; Windows shows those volumes, never the partition as a volume.
bool IsLdmPartition(const DiskLayout& disk, const PartitionEntry& part) {
  // MBR matches the LDM type code; GPT matches either the LDM data type or the LDM metadata type.
  // A raw disk never has one.
  if (disk.style == PARTITION_STYLE_MBR) return part.mbrType == kLdmMbrType;
  return disk.style == PARTITION_STYLE_GPT && (std::memcmp(&part.gptType, &kLdmDataType, sizeof(GUID)) == 0 ||
                                               std::memcmp(&part.gptType, &kLdmMetadataType, sizeof(GUID)) == 0);
}

// Handles the text after "\\Device\\". "HarddiskVolume3" looks up volume number 3.
// "Harddisk0\\DR0" resolves as PhysicalDrive0 and "Harddisk0\\Partition2" as Harddisk0Partition2,
// each starting again at full link depth. Anything else gives Kind::None.
DeviceTarget ResolveNtName(const std::string& rest, VolumeListing* listing) {
  DeviceTarget t;
  unsigned n = 0;
  if (StartsWithCi(rest, "HarddiskVolume") && ParseNumber(rest.substr(14), &n)) {
    t.volume = FindVolume(listing, [&](const VolumeRef& v) { return v.number == n; });
    if (t.volume) {
      t.kind = DeviceTarget::Kind::Volume;
      t.diskNumber = t.volume->diskNumber;
    }
    return t;
  }
  // "HarddiskN\DRN", "HarddiskN\PartitionM"
  if (StartsWithCi(rest, "Harddisk")) {
    const size_t slash = rest.find('\\');
    // The number after "DR" must parse, but only the disk number n chooses the drive.
    if (slash == std::string::npos || !ParseNumber(rest.substr(8, slash - 8), &n)) return t;
    const std::string tail = rest.substr(slash + 1);
    unsigned m = 0;
    if (StartsWithCi(tail, "DR") && ParseNumber(tail.substr(2), &m))
      return ResolveAt("PhysicalDrive" + std::to_string(n), kMaxLinkDepth, listing);
    if (StartsWithCi(tail, "Partition") && ParseNumber(tail.substr(9), &m))
      return ResolveAt("Harddisk" + std::to_string(n) + "Partition" + std::to_string(m), kMaxLinkDepth, listing);
  }
  return t;
}

DeviceTarget ResolveAt(const std::string& input, int depth, VolumeListing* listing) {
  DeviceTarget t;
  // Depth reaches zero only through chains of DOS device definitions; the name then resolves to
  // nothing.
  if (depth <= 0) return t;
  std::string rest = input;
  if (StartsWithCi(rest, "\\\\.\\") || StartsWithCi(rest, "\\\\?\\") || StartsWithCi(rest, "\\??\\")) rest = rest.substr(4);
  if (StartsWithCi(rest, "GLOBALROOT\\")) rest = rest.substr(11);
  if (!rest.empty() && rest.back() == '\\') rest.pop_back();
  if (StartsWithCi(rest, "\\Device\\")) return ResolveNtName(rest.substr(8), listing);
  if (StartsWithCi(rest, "Device\\")) return ResolveNtName(rest.substr(7), listing);

  unsigned n = 0;
  // A PhysicalDrive number counts only when the machine description has that disk; otherwise the
  // result is Kind::None, with no fallback to DOS devices.
  if (StartsWithCi(rest, "PhysicalDrive") && ParseNumber(rest.substr(13), &n)) {
    const auto disks = MachineDiskNumbers();
    if (std::find(disks.begin(), disks.end(), n) != disks.end()) {
      t.kind = DeviceTarget::Kind::Disk;
      t.diskNumber = n;
    }
    return t;
  }
  if (StartsWithCi(rest, "HarddiskVolume") && ParseNumber(rest.substr(14), &n)) return ResolveNtName(rest, listing);
  // The GUID is parsed and re-rendered, so a name in another case still matches the text
  // ListVolumes stores. Partition volumes are searched before the dynamic volumes of the
  // description.
  if (StartsWithCi(rest, "Volume{") && rest.back() == '}') {
    const std::string guid = "{" + rest.substr(7);
    GUID g{};
    if (!ParseGuid(guid, &g)) return t;
    const std::string canonical = GuidText(g);
    t.volume = FindVolume(listing, [&](const VolumeRef& v) { return v.guid == canonical; });
    if (t.volume) {
      t.kind = DeviceTarget::Kind::Volume;
      t.diskNumber = t.volume->diskNumber;
      return t;
    }
    if (auto machine = CurrentMachine()) {
      for (const auto& dynamic : machine->dynamicVolumes)
        if (dynamic.guid == canonical) {
          t.kind = DeviceTarget::Kind::DynamicVolume;
          t.dynamicVolume = dynamic;
        }
    }
    return t;
  }
  if (StartsWithCi(rest, "Harddisk")) {
    const std::string tail = rest.substr(8);
    // Reached only for names like "Harddisk0Partition2", since HarddiskVolume names returned
    // earlier. The tail "0Partition2" splits at "PARTITION" into disk 0 and partition 2. Partition
    // 0 is the whole disk, so it resolves as PhysicalDrive0 at the same depth.
    const size_t p = UpperAscii(tail).find("PARTITION");
    unsigned m = 0;
    if (p != std::string::npos && ParseNumber(tail.substr(0, p), &n) && ParseNumber(tail.substr(p + 9), &m)) {
      if (m == 0) return ResolveAt("PhysicalDrive" + std::to_string(n), depth, listing);
      t.volume = FindVolume(listing, [&](const VolumeRef& v) { return v.diskNumber == n && v.partition.number == m; });
      if (t.volume) {
        t.kind = DeviceTarget::Kind::Volume;
        t.diskNumber = n;
      }
      return t;
    }
  }
  // A dynamic volume's drive letter from the machine description.
  if (rest.size() == 2 && rest[1] == ':') {
    // Dynamic volume letters are tried before DOS device definitions, so a stored definition for
    // the same letter is not consulted.
    if (auto machine = CurrentMachine()) {
      const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
      for (const auto& dynamic : machine->dynamicVolumes)
        if (dynamic.letter != 0 && dynamic.letter == letter) {
          t.kind = DeviceTarget::Kind::DynamicVolume;
          t.dynamicVolume = dynamic;
          return t;
        }
    }
  }
  // A DOS device definition (drive letters among them).
  const LayerState state = ReadLayerState();
  // Only the first target of a definition is followed, one level deeper. When it resolves to
  // nothing, the name is still tried as a bare letter below.
  auto it = state.dosDevices.find(UpperAscii(rest));
  if (it != state.dosDevices.end() && !it->second.empty()) {
    DeviceTarget linked = ResolveAt(it->second.front(), depth - 1, listing);
    if (linked.kind != DeviceTarget::Kind::None) return linked;
  }
  // A drive letter with no disk or volume behind it still resolves, as Kind::Letter, rather than
  // as Kind::None.
  if (rest.size() == 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    t.kind = DeviceTarget::Kind::Letter;
    t.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
  }
  return t;
}

}  // namespace

std::vector<unsigned> MachineDiskNumbers() {
  std::vector<unsigned> numbers;
  auto machine = CurrentMachine();
  if (!machine) return numbers;
  for (const auto& [number, path] : machine->disks) numbers.push_back(number);
  return numbers;
}

// The layout is reset before it is filled, so a reused DiskLayout keeps nothing from an earlier
// disk, even on failure after this point.
bool ReadDiskLayout(unsigned number, DiskLayout* layout) {
  auto machine = CurrentMachine();
  if (!machine || !machine->disks.count(number)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  *layout = DiskLayout{};
  layout->diskNumber = number;
  layout->path = machine->disks.at(number);
  const int fd = open(layout->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only EACCES becomes ERROR_ACCESS_DENIED; every other open failure reports
    // ERROR_FILE_NOT_FOUND.
    SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    return false;
  }
  struct stat st {};
  fstat(fd, &st);
  layout->blockDevice = S_ISBLK(st.st_mode);
  // Block devices report their size and logical sector size through ioctls, and a failed ioctl
  // leaves size 0 or the default sector size. Images take their size from the file and their
  // sector size from the description, defaulting to kDiskSectorSize.
  if (layout->blockDevice) {
    uint64_t size = 0;
    int sectorBytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &size) == 0) layout->sizeBytes = size;
    if (ioctl(fd, BLKSSZGET, &sectorBytes) == 0 && sectorBytes > 0) layout->sectorBytes = static_cast<uint32_t>(sectorBytes);
  } else {
    layout->sizeBytes = static_cast<uint64_t>(st.st_size);
    const auto named = machine->sectorSizes.find(number);
    if (named != machine->sectorSizes.end()) layout->sectorBytes = named->second;
  }
  // Counted only once the disk has opened, so a missing disk adds nothing to DiskLayoutsRead.
  layoutsRead.fetch_add(1, std::memory_order_relaxed);
  const bool signed0 = HasBootSignature(fd);
  // The descriptor is closed before ReadTable, where libfdisk opens the path on its own. Without a
  // boot signature the layout stays raw with no partitions, yet the call still succeeds.
  close(fd);
  if (signed0) ReadTable(layout);
  return true;
}

uint64_t DiskLayoutsRead() { return layoutsRead.load(std::memory_order_relaxed); }

// Each call rereads every disk's table. A disk that cannot be read is skipped rather than failing
// the whole listing.
std::vector<VolumeRef> ListVolumes() {
  std::vector<VolumeRef> volumes;
  for (unsigned number : MachineDiskNumbers()) {
    DiskLayout layout;
    if (!ReadDiskLayout(number, &layout)) continue;
    for (const auto& part : layout.partitions) {
      if (IsLdmPartition(layout, part)) continue;
      VolumeRef v;
      v.diskNumber = number;
      v.diskPath = layout.path;
      v.sectorBytes = layout.sectorBytes;
      v.partition = part;
      v.guid = DeriveVolumeGuid(layout, part);
      volumes.push_back(v);
    }
  }
  // Numbers are fetched for all GUIDs in one batch, so a listing does at most one state update.
  std::vector<std::string> guids;
  for (const auto& v : volumes) guids.push_back(v.guid);
  const auto numbers = VolumeNumbers(guids);
  for (auto& v : volumes) v.number = numbers.at(v.guid);
  auto machine = CurrentMachine();
  // Held-back volumes are filtered only when some test switch is set, which spares the state read
  // otherwise; their numbers were still assigned above.
  if (machine && machine->testSwitches.Any()) {
    const LayerState state = ReadLayerState();
    std::erase_if(volumes, [&](const VolumeRef& v) { return IsVolumeHeldBack(v, state); });
  }
  return volumes;
}

std::string VolumeGuidOf(const DiskLayout& disk, const PartitionEntry& part) { return DeriveVolumeGuid(disk, part); }

// Lists on the first call only; later calls return the same vector even if the disks have changed
// since.
const std::vector<VolumeRef>& VolumeListing::Volumes() {
  if (!volumes_) volumes_ = ListVolumes();
  return *volumes_;
}

DeviceTarget ResolveDeviceName(const std::string& name, VolumeListing* listing) {
  // Without a caller's listing, a local one serves this call, so a chain of DOS device definitions
  // still lists volumes at most once.
  VolumeListing own;
  return ResolveAt(name, kMaxLinkDepth, listing ? listing : &own);
}

}  // namespace platform
