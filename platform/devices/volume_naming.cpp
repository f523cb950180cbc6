/*
 * Implements the Windows volume and drive-name calls over three sources: the machine description's
 * folder drives and dynamic volumes, the basic volumes that ListVolumes finds on the disks, and
 * the letters, DOS device definitions and folder mount points in the shared layer state. The calls
 * cover volume enumeration, mount points, path names, drive types, volume information, DOS device
 * names and logical drives. Each W and A entry point narrows its text with In and calls one
 * template over the character type, which widens results back with Out. Reads go through
 * ReadLayerState and every change through UpdateLayerState, so other processes of the machine see
 * it.
 */
#include "volume_naming.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "code_page.h"
#include "disk_device.h"
#include "file_api.h"
#include "handle.h"
#include "layer_state.h"
#include "little_endian.h"
#include "machine.h"
#include "win_path.h"

namespace platform {
namespace {

constexpr size_t kBootSectorSize = 512;
constexpr DWORD kMaxComponentLength = 255;
constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x1;
constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x2;
constexpr DWORD FILE_UNICODE_ON_DISK = 0x4;
constexpr DWORD FILE_PERSISTENT_ACLS = 0x8;

// ---- text in and out -------------------------------------------------------

std::string In(LPCSTR text) { return text ? std::string(text) : std::string(); }
// A null pointer becomes an empty string, so callers that must tell null from empty pass a
// separate marker (see QueryDosDevice and DefineDosDevice below).
std::string In(LPCWSTR text) { return text ? Narrow(text) : std::string(); }

template <class C>
std::basic_string<C> Out(const std::string& text);
template <>
std::string Out<char>(const std::string& text) {
  return text;
}
template <>
std::wstring Out<wchar_t>(const std::string& text) {
  return Widen(text);
}

// Copies one string with its terminator; false with `error` when it does not fit.
template <class C>
bool CopyString(const std::string& text, C* out, DWORD length, DWORD error) {
  // The length check counts characters of C after conversion and includes the terminator: "D:\"
  // needs a length of at least 4.
  const auto converted = Out<C>(text);
  if (out == nullptr || converted.size() + 1 > length) {
    SetLastError(error);
    return false;
  }
  std::copy(converted.begin(), converted.end(), out);
  out[converted.size()] = 0;
  return true;
}

// A list: each string with its terminator, then one more terminator.
template <class C>
std::basic_string<C> MultiString(const std::vector<std::string>& items) {
  std::basic_string<C> all;
  for (const auto& item : items) {
    all += Out<C>(item);
    all.push_back(0);
  }
  // The final terminator ends the list; an empty list is just this one character, and {"C:\",
  // "D:\"} gives nine characters.
  all.push_back(0);
  return all;
}

bool IsLetterRoot(const std::string& path) {  // "X:\"
  return path.size() == 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && path[2] == '\\';
}
// Expects a non-empty path; the letter comes back upper-case, matching the keys LetterName builds
// for the state.
char LetterOf(const std::string& path) { return static_cast<char>(std::toupper(static_cast<unsigned char>(path[0]))); }
std::string LetterName(char letter) { return std::string(1, letter) + ":"; }

bool IsFolderDrive(char letter) {
  auto machine = CurrentMachine();
  return machine && machine->drives.count(letter);
}

std::optional<VolumeRef> VolumeOf(const std::string& name) {
  const DeviceTarget t = ResolveDeviceName(name);
  // Only basic volumes count; a dynamic volume yields nullopt, so SetMountPoint rejects it.
  if (t.kind == DeviceTarget::Kind::Volume) return t.volume;
  return std::nullopt;
}

// The GUID ("{...}") of the basic or dynamic volume a name resolves to;
// empty when it names no volume.
std::string VolumeGuidOfName(const std::string& name) {
  const DeviceTarget t = ResolveDeviceName(name);
  if (t.kind == DeviceTarget::Kind::Volume) return t.volume->guid;
  if (t.kind == DeviceTarget::Kind::DynamicVolume) return t.dynamicVolume->guid;
  return {};
}

std::string GuidPathOf(const std::string& guid) { return "\\\\?\\Volume" + guid + "\\"; }

bool IsVolumeGuidPath(const std::string& path) {
  // The 11 characters are the prefix up to and including "{", compared ignoring case; the path
  // must go on past it.
  return path.size() > 11 && strncasecmp(path.c_str(), "\\\\?\\Volume{", 11) == 0;
}

// ---- volumes and their names -----------------------------------------------

// The stored folder mount point equal to `folder` ignoring case, or end().
std::map<std::string, std::string>::const_iterator FindMountPoint(const std::map<std::string, std::string>& points,
                                                                  const std::string& folder) {
  // Compares upper-cased keys one by one, because the map itself orders and finds keys by exact
  // case.
  const std::string upper = UpperAscii(folder);
  return std::find_if(points.begin(), points.end(), [&](const auto& p) { return UpperAscii(p.first) == upper; });
}

// The path names of the volume with GUID `guid` ("{...}"): a dynamic
// volume's letter from the description, then the letters and folder mount
// points in the state.
std::vector<std::string> PathNamesOf(const std::string& guid) {
  std::vector<std::string> names;
  // Dynamic volumes have no state entry; their letter comes only from the description.
  if (auto machine = CurrentMachine())
    for (const auto& dynamic : machine->dynamicVolumes)
      if (dynamic.guid == guid && dynamic.letter != 0) names.push_back(LetterName(dynamic.letter) + "\\");
  const LayerState state = ReadLayerState();
  for (const auto& [name, targets] : state.dosDevices) {
    // Only two-character letter names such as "D:" are path names; other DOS names and emptied
    // entries are skipped.
    if (name.size() != 2 || name[1] != ':' || targets.empty()) continue;
    // Only the first target counts; DefineDos puts new definitions in front, so the newest one
    // decides which volume a letter names.
    if (VolumeGuidOfName(targets.front()) == guid) names.push_back(name + "\\");
  }
  // Folder keys are stored with their trailing backslash, so they go into the list as they are.
  for (const auto& [folder, guidPath] : state.mountPoints)
    if (VolumeGuidOfName(guidPath) == guid) names.push_back(folder);
  return names;
}

// Targets of a DOS device name: a definition in the state first, else the
// machine's own names.
std::vector<std::string> DosTargets(const std::string& rawName) {
  const std::string name = UpperAscii(rawName);
  const LayerState state = ReadLayerState();
  auto it = state.dosDevices.find(name);
  // An entry whose list has been emptied falls through to the built-in names.
  if (it != state.dosDevices.end() && !it->second.empty()) return it->second;
  if (name.size() == 2 && name[1] == ':' && IsFolderDrive(name[0]))
    return {"\\??\\" + CurrentMachine()->drives.at(name[0])};
  const DeviceTarget t = ResolveDeviceName(rawName);
  // PhysicalDriveN resolves to \Device\HarddiskN\DRN, so PhysicalDrive1 gives
  // \Device\Harddisk1\DR1.
  if (t.kind == DeviceTarget::Kind::Disk && strncasecmp(name.c_str(), "PHYSICALDRIVE", 13) == 0)
    return {"\\Device\\Harddisk" + std::to_string(t.diskNumber) + "\\DR" + std::to_string(t.diskNumber)};
  // HarddiskNPartitionM and Volume{...} names with no further path part map to the volume's device
  // path. Any other name gives an empty list, which QueryDos reports as ERROR_FILE_NOT_FOUND.
  if (t.kind == DeviceTarget::Kind::Volume &&
      (strncasecmp(name.c_str(), "HARDDISK", 8) == 0 || strncasecmp(name.c_str(), "VOLUME{", 7) == 0) &&
      name.find('\\') == std::string::npos)
    return {t.volume->DevicePath()};
  return {};
}

std::vector<std::string> AllDosNames() {
  std::vector<std::string> names;
  // Built-in names come first: each disk, then two names per basic volume, then the folder drive
  // letters.
  for (unsigned disk : MachineDiskNumbers()) names.push_back("PhysicalDrive" + std::to_string(disk));
  for (const auto& v : ListVolumes()) {
    names.push_back("Harddisk" + std::to_string(v.diskNumber) + "Partition" + std::to_string(v.partition.number));
    names.push_back("Volume" + v.guid);
  }
  if (auto machine = CurrentMachine())
    for (const auto& [letter, folder] : machine->drives) names.push_back(LetterName(letter));
  const LayerState state = ReadLayerState();
  for (const auto& entry : state.dosDevices) {
    const std::string& name = entry.first;
    if (entry.second.empty()) continue;
    // State names are stored upper-case, so built-in names are upper-cased before comparing; a
    // state definition of a built-in name is listed once.
    const bool known = std::any_of(names.begin(), names.end(),
                                   [&](const std::string& n) { return UpperAscii(n) == name; });
    if (!known) names.push_back(name);
  }
  return names;
}

// ---- volume information -----------------------------------------------------

struct VolumeFacts {
  std::string label;
  DWORD serial = 0;
  DWORD flags = 0;
  std::string fileSystem;
};

std::string FatLabel(const uint8_t* p) {
  // The label field is 11 bytes padded with spaces or NULs; "NO NAME" is the placeholder for no
  // label and becomes an empty string.
  std::string label(reinterpret_cast<const char*>(p), 11);
  while (!label.empty() && (label.back() == ' ' || label.back() == '\0')) label.pop_back();
  return label == "NO NAME" ? std::string() : label;
}

bool ReadFacts(const std::string& guid, VolumeFacts* facts) {
  // The device name has no trailing backslash, so the open reaches the volume device and the read
  // starts at its boot sector.
  const std::string device = "\\\\?\\Volume" + guid;
  HANDLE h = CreateFileA(device.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  uint8_t sector[kBootSectorSize] = {};
  DWORD got = 0;
  const BOOL ok = ReadFile(h, sector, sizeof sector, &got, nullptr);
  CloseHandle(h);
  // A short read or a missing 55 AA boot signature at offsets 510 and 511 means no file system is
  // recognized.
  if (!ok || got != sizeof sector || sector[510] != 0x55 || sector[511] != 0xAA) {
    SetLastError(ERROR_UNRECOGNIZED_VOLUME);
    return false;
  }
  // NTFS is recognized by the name at offset 3. It gets no label here and reports case-sensitive
  // search, preserved case, Unicode names and persistent ACLs.
  if (std::memcmp(sector + 3, "NTFS    ", 8) == 0) {
    facts->fileSystem = "NTFS";
    facts->serial = byteorder::GetLe32(sector + 0x48);
    facts->flags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS;
    return true;
  }
  // FAT32 and the older FAT layout keep their type text, serial and label at different offsets, so
  // each is checked at its own place.
  if (std::memcmp(sector + 0x52, "FAT32", 5) == 0) {
    facts->fileSystem = "FAT32";
    facts->serial = byteorder::GetLe32(sector + 0x43);
    facts->label = FatLabel(sector + 0x47);
    facts->flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    return true;
  }
  // The four characters "FAT1" match both the FAT12 and FAT16 type texts, and both report "FAT".
  if (std::memcmp(sector + 0x36, "FAT1", 4) == 0) {
    facts->fileSystem = "FAT";
    facts->serial = byteorder::GetLe32(sector + 0x27);
    facts->label = FatLabel(sector + 0x2B);
    facts->flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    return true;
  }
  SetLastError(ERROR_UNRECOGNIZED_VOLUME);
  return false;
}

// ---- implementations shared by the W and A forms ---------------------------

class VolumeFind : public KernelObject {
 public:
  // A snapshot of volume GUID paths taken when the search starts; volumes added or removed later
  // do not change an open search.
  std::vector<std::string> names;
  size_t next = 0;
};

template <class C>
HANDLE FindFirst(C* name, DWORD length) {
  auto find = std::make_shared<VolumeFind>();
  // Basic volumes come first, then the machine's dynamic volumes.
  for (const auto& v : ListVolumes()) find->names.push_back(v.GuidPath());
  if (auto machine = CurrentMachine())
    for (const auto& dynamic : machine->dynamicVolumes) find->names.push_back(GuidPathOf(dynamic.guid));
  if (find->names.empty()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  // If the first name does not fit, the search object is dropped and no handle is registered.
  if (!CopyString(find->names[0], name, length, ERROR_FILENAME_EXCED_RANGE)) return INVALID_HANDLE_VALUE;
  find->next = 1;
  return RegisterHandle(find);
}

template <class C>
BOOL FindNext(HANDLE handle, C* name, DWORD length) {
  auto find = LookupHandleAs<VolumeFind>(handle);
  if (!find) return FALSE;
  if (find->next >= find->names.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  // A name that does not fit leaves next unchanged, so a retry with a larger buffer gets the same
  // name.
  if (!CopyString(find->names[find->next], name, length, ERROR_FILENAME_EXCED_RANGE)) return FALSE;
  ++find->next;
  return TRUE;
}

// The volume GUID path a mount point names, or empty (last error set).
std::string VolumeNameFor(const std::string& mountPoint) {
  if (mountPoint.empty() || mountPoint.back() != '\\') {
    SetLastError(ERROR_INVALID_NAME);
    return {};
  }
  // Letter roots are resolved as "X:" without the backslash, so "D:\" resolves "D:" and, if that
  // is a volume, gives "\\?\Volume{...}\".
  if (IsVolumeGuidPath(mountPoint) || IsLetterRoot(mountPoint)) {
    const std::string guid = VolumeGuidOfName(IsLetterRoot(mountPoint) ? mountPoint.substr(0, 2) : mountPoint);
    if (!guid.empty()) return GuidPathOf(guid);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return {};
  }
  const LayerState state = ReadLayerState();
  auto it = FindMountPoint(state.mountPoints, mountPoint);
  // A folder whose stored volume no longer resolves counts as not found.
  if (it != state.mountPoints.end()) {
    const std::string guid = VolumeGuidOfName(it->second);
    if (!guid.empty()) return GuidPathOf(guid);
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return {};
}

template <class C>
BOOL PathNames(const std::string& volumeName, C* names, DWORD length, DWORD* returnLength) {
  if (!IsVolumeGuidPath(volumeName) || volumeName.back() != '\\') {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  const std::string guid = VolumeGuidOfName(volumeName);
  if (guid.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  const auto list = MultiString<C>(PathNamesOf(guid));
  // The needed length, in characters including the final terminator, is reported even when the
  // buffer is too small, so callers can size a second call.
  if (returnLength) *returnLength = static_cast<DWORD>(list.size());
  if (names == nullptr || list.size() > length) {
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::copy(list.begin(), list.end(), names);
  return TRUE;
}

template <class C>
BOOL VolumePathName(const std::string& path, C* root, DWORD length) {
  if (path.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string best;
  // A trailing backslash is added so that a path equal to a mount folder, which is stored with its
  // backslash, still matches it.
  const std::string upper = UpperAscii(path.back() == '\\' ? path : path + "\\");
  for (const auto& [folder, guid] : ReadLayerState().mountPoints)
    if (upper.rfind(UpperAscii(folder), 0) == 0 && folder.size() > best.size()) best = folder;
  if (best.empty()) {
    // Without a folder match, a drive-letter path yields its upper-case root and a GUID path is
    // cut after "}".
    if (IsDriveLetterPath(path)) {
      best = std::string(1, LetterOf(path)) + ":\\";
    } else if (IsVolumeGuidPath(path) && path.find('}') != std::string::npos) {
      best = path.substr(0, path.find('}') + 1) + "\\";
    } else {
      SetLastError(ERROR_INVALID_NAME);
      return FALSE;
    }
  }
  return CopyString(best, root, length, ERROR_FILENAME_EXCED_RANGE);
}

// Only DRIVE_FIXED or DRIVE_NO_ROOT_DIR comes back; a letter is fixed when it is a folder drive or
// names a volume.
DWORD DriveType(const std::string& root) {
  if (root.empty()) return DRIVE_FIXED;  // the current directory's drive
  std::string name = root;
  if (name.back() == '\\') name.pop_back();
  if (name.size() == 2 && name[1] == ':') {
    if (IsFolderDrive(LetterOf(name)) || !VolumeGuidOfName(name).empty()) return DRIVE_FIXED;
    return DRIVE_NO_ROOT_DIR;
  }
  if (!VolumeGuidOfName(name).empty()) return DRIVE_FIXED;
  // VolumeNameFor needs the trailing backslash, so it is added to root when missing.
  if (!VolumeNameFor(root.back() == '\\' ? root : root + "\\").empty()) return DRIVE_FIXED;
  return DRIVE_NO_ROOT_DIR;
}

template <class C>
BOOL VolumeInformation(const std::string& root, C* volumeName, DWORD volumeNameSize, DWORD* serial,
                       DWORD* maxComponent, DWORD* flags, C* fileSystemName, DWORD fileSystemNameSize) {
  if (root.empty() || root.back() != '\\') {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  std::string device = root.substr(0, root.size() - 1);
  // A root that is neither a letter root nor a GUID path but contains a colon, such as "C:\mnt\",
  // is taken as a folder mount point and replaced by its volume's device name.
  if (!IsLetterRoot(root) && !IsVolumeGuidPath(root) && device.find(':') != std::string::npos) {
    // A folder mount point.
    const std::string guidPath = VolumeNameFor(root);
    if (guidPath.empty()) return FALSE;
    device = guidPath.substr(0, guidPath.size() - 1);
  }
  const std::string guid = VolumeGuidOfName(device);
  if (guid.empty()) {
    // A folder drive exists but has no volume behind it, hence ERROR_NOT_SUPPORTED instead of
    // ERROR_PATH_NOT_FOUND.
    SetLastError(IsLetterRoot(root) && IsFolderDrive(LetterOf(root)) ? ERROR_NOT_SUPPORTED : ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  VolumeFacts facts;
  if (!ReadFacts(guid, &facts)) return FALSE;
  // Each output is optional: a null pointer skips it, and a buffer that is too small fails with
  // ERROR_BAD_LENGTH.
  if (volumeName && !CopyString(facts.label, volumeName, volumeNameSize, ERROR_BAD_LENGTH)) return FALSE;
  if (fileSystemName && !CopyString(facts.fileSystem, fileSystemName, fileSystemNameSize, ERROR_BAD_LENGTH))
    return FALSE;
  if (serial) *serial = facts.serial;
  if (maxComponent) *maxComponent = kMaxComponentLength;
  if (flags) *flags = facts.flags;
  return TRUE;
}

template <class C>
DWORD QueryDos(LPCSTR nameOrNull, const std::string& name, C* targets, DWORD length) {
  // A null name lists every DOS name; otherwise only that name's targets are listed.
  const std::vector<std::string> items = nameOrNull ? DosTargets(name) : AllDosNames();
  if (nameOrNull && items.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  const auto list = MultiString<C>(items);
  if (targets == nullptr || list.size() > length) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(list.begin(), list.end(), targets);
  // The count returned includes every terminator, the final one too.
  return static_cast<DWORD>(list.size());
}

bool ValidDosName(const std::string& name) {
  return !name.empty() && name.find('\\') == std::string::npos && name.find('/') == std::string::npos;
}

BOOL DefineDos(DWORD flags, const std::string& rawName, const char* targetOrNull, const std::string& rawTarget) {
  if (!ValidDosName(rawName)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string name = UpperAscii(rawName);
  const std::string target = (flags & DDD_RAW_TARGET_PATH) ? rawTarget : "\\??\\" + rawTarget;
  if (flags & DDD_REMOVE_DEFINITION) {
    DWORD error = ERROR_FILE_NOT_FOUND;
    const bool done = UpdateLayerState([&](LayerState& s) {
      auto it = s.dosDevices.find(name);
      if (it == s.dosDevices.end() || it->second.empty()) return false;
      auto& list = it->second;
      auto match = list.begin();
      // Without a target, the first entry (the most recent definition) goes. With a target, the
      // first entry equal to it (under DDD_EXACT_MATCH_ON_REMOVE) or starting with it is removed,
      // ignoring case either way.
      if (targetOrNull != nullptr) {
        const bool exact = (flags & DDD_EXACT_MATCH_ON_REMOVE) != 0;
        match = std::find_if(list.begin(), list.end(), [&](const std::string& t) {
          return exact ? UpperAscii(t) == UpperAscii(target) : UpperAscii(t).rfind(UpperAscii(target), 0) == 0;
        });
        if (match == list.end()) return false;
      }
      list.erase(match);
      // An emptied list is dropped, so the name falls back to its built-in targets.
      if (list.empty()) s.dosDevices.erase(it);
      error = ERROR_SUCCESS;
      return true;
    });
    // When the lambda succeeded but the write did not, error is ERROR_SUCCESS and the last error
    // stays as UpdateLayerState left it.
    if (!done && error != ERROR_SUCCESS) SetLastError(error);
    return done ? TRUE : FALSE;
  }
  if (targetOrNull == nullptr || rawTarget.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return UpdateLayerState([&](LayerState& s) {
           auto& list = s.dosDevices[name];
           // New targets go in front, so the latest definition shadows earlier ones until it is
           // removed.
           list.insert(list.begin(), target);
           return true;
         })
             ? TRUE
             : FALSE;
}

bool FolderIsEmpty(const std::string& native) {
  std::error_code ec;
  if (!std::filesystem::is_directory(native, ec)) return false;
  // False for a missing path, a non-directory or any filesystem error.
  return std::filesystem::is_empty(native, ec) && !ec;
}

BOOL SetMountPoint(const std::string& mountPoint, const std::string& volumeName) {
  if (mountPoint.empty() || mountPoint.back() != '\\' || !IsVolumeGuidPath(volumeName) ||
      volumeName.back() != '\\') {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  auto volume = VolumeOf(volumeName);
  // Only basic volumes can be mounted; a dynamic volume's GUID path fails here with
  // ERROR_FILE_NOT_FOUND.
  if (!volume) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (IsLetterRoot(mountPoint)) {
    const char letter = LetterOf(mountPoint);
    if (IsFolderDrive(letter)) {
      SetLastError(ERROR_DIR_NOT_EMPTY);
      return FALSE;
    }
    DWORD error = ERROR_SUCCESS;
    const bool done = UpdateLayerState([&](LayerState& s) {
      // A letter already defined in the state is refused rather than stacked, unlike with
      // DefineDosDevice.
      auto& list = s.dosDevices[LetterName(letter)];
      if (!list.empty()) {
        error = ERROR_DIR_NOT_EMPTY;  // the letter is in use
        return false;
      }
      // The letter maps to the volume's device path, which PathNamesOf and DosTargets later
      // resolve back to the volume.
      list.push_back(volume->DevicePath());
      return true;
    });
    if (!done && error != ERROR_SUCCESS) SetLastError(error);
    return done ? TRUE : FALSE;
  }
  std::string native;
  if (!ResolveWindowsPath(mountPoint, &native)) return FALSE;
  if (!FolderIsEmpty(native)) {
    // An existing non-directory or non-empty folder gives ERROR_DIR_NOT_EMPTY; a missing one gives
    // ERROR_PATH_NOT_FOUND.
    SetLastError(std::filesystem::exists(native) ? ERROR_DIR_NOT_EMPTY : ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  return UpdateLayerState([&](LayerState& s) {
           auto it = FindMountPoint(s.mountPoints, mountPoint);
           // A mount on the same folder spelled in another case is replaced, so each folder has
           // one entry, stored in the caller's spelling.
           if (it != s.mountPoints.end()) s.mountPoints.erase(it);
           s.mountPoints[mountPoint] = volume->GuidPath();
           return true;
         })
             ? TRUE
             : FALSE;
}

BOOL DeleteMountPoint(const std::string& mountPoint) {
  if (mountPoint.empty() || mountPoint.back() != '\\') {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  bool found = false;
  const bool done = UpdateLayerState([&](LayerState& s) {
    if (IsLetterRoot(mountPoint)) {
      // Removing a letter drops every definition stacked on it, not only the latest.
      found = s.dosDevices.erase(LetterName(LetterOf(mountPoint))) > 0;
    } else {
      auto it = FindMountPoint(s.mountPoints, mountPoint);
      found = it != s.mountPoints.end();
      if (found) s.mountPoints.erase(it);
    }
    return found;
  });
  // A found entry whose write failed keeps the last error from UpdateLayerState.
  if (!done && !found) SetLastError(ERROR_FILE_NOT_FOUND);
  return done ? TRUE : FALSE;
}

std::vector<char> Letters() {
  std::vector<char> letters;
  auto machine = CurrentMachine();
  const LayerState state = ReadLayerState();
  for (char c = 'A'; c <= 'Z'; ++c) {
    auto it = state.dosDevices.find(LetterName(c));
    const bool dynamic = machine && std::any_of(machine->dynamicVolumes.begin(), machine->dynamicVolumes.end(),
                                                [c](const DynamicVolume& v) { return v.letter == c; });
    // A letter is in use when it is a folder drive, a dynamic volume's letter or has a non-empty
    // state definition.
    if ((machine && machine->drives.count(c)) || dynamic || (it != state.dosDevices.end() && !it->second.empty()))
      letters.push_back(c);
  }
  return letters;
}

template <class C>
DWORD LogicalDriveStrings(DWORD length, C* buffer) {
  std::vector<std::string> roots;
  for (char c : Letters()) roots.push_back(std::string(1, c) + ":\\");
  const auto list = MultiString<C>(roots);
  // A null or too-small buffer returns the needed size including the final terminator; success
  // returns the count without it. For C: and D: the list is nine characters, so 9 comes back for a
  // small buffer and 8 after copying.
  if (buffer == nullptr || list.size() > length) return static_cast<DWORD>(list.size());
  std::copy(list.begin(), list.end(), buffer);
  return static_cast<DWORD>(list.size() - 1);
}

}  // namespace
}  // namespace platform

using platform::In;

HANDLE FindFirstVolumeW(LPWSTR name, DWORD length) { return platform::FindFirst(name, length); }
HANDLE FindFirstVolumeA(LPSTR name, DWORD length) { return platform::FindFirst(name, length); }
BOOL FindNextVolumeW(HANDLE find, LPWSTR name, DWORD length) { return platform::FindNext(find, name, length); }
BOOL FindNextVolumeA(HANDLE find, LPSTR name, DWORD length) { return platform::FindNext(find, name, length); }
BOOL FindVolumeClose(HANDLE find) {
  // Only a volume search handle is closed; any other kind of handle gives FALSE and stays open.
  if (!platform::LookupHandleAs<platform::VolumeFind>(find)) return FALSE;
  return CloseHandle(find);
}

BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mountPoint, LPWSTR name, DWORD length) {
  const std::string guid = platform::VolumeNameFor(In(mountPoint));
  return !guid.empty() && platform::CopyString(guid, name, length, ERROR_FILENAME_EXCED_RANGE);
}
BOOL GetVolumeNameForVolumeMountPointA(LPCSTR mountPoint, LPSTR name, DWORD length) {
  const std::string guid = platform::VolumeNameFor(In(mountPoint));
  return !guid.empty() && platform::CopyString(guid, name, length, ERROR_FILENAME_EXCED_RANGE);
}

BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWSTR names, DWORD length, DWORD* returnLength) {
  return platform::PathNames(In(volumeName), names, length, returnLength);
}
BOOL GetVolumePathNamesForVolumeNameA(LPCSTR volumeName, LPSTR names, DWORD length, DWORD* returnLength) {
  return platform::PathNames(In(volumeName), names, length, returnLength);
}

BOOL GetVolumePathNameW(LPCWSTR path, LPWSTR root, DWORD length) { return platform::VolumePathName(In(path), root, length); }
BOOL GetVolumePathNameA(LPCSTR path, LPSTR root, DWORD length) { return platform::VolumePathName(In(path), root, length); }

DWORD GetDriveTypeW(LPCWSTR root) { return platform::DriveType(In(root)); }
DWORD GetDriveTypeA(LPCSTR root) { return platform::DriveType(In(root)); }

BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR volumeName, DWORD volumeNameSize, DWORD* serialNumber,
                           DWORD* maxComponentLength, DWORD* fileSystemFlags, LPWSTR fileSystemName,
                           DWORD fileSystemNameSize) {
  return platform::VolumeInformation(In(root), volumeName, volumeNameSize, serialNumber, maxComponentLength,
                                     fileSystemFlags, fileSystemName, fileSystemNameSize);
}
BOOL GetVolumeInformationA(LPCSTR root, LPSTR volumeName, DWORD volumeNameSize, DWORD* serialNumber,
                           DWORD* maxComponentLength, DWORD* fileSystemFlags, LPSTR fileSystemName,
                           DWORD fileSystemNameSize) {
  return platform::VolumeInformation(In(root), volumeName, volumeNameSize, serialNumber, maxComponentLength,
                                     fileSystemFlags, fileSystemName, fileSystemNameSize);
}

DWORD QueryDosDeviceW(LPCWSTR name, LPWSTR targets, DWORD length) {
  // In turns a null name into an empty string, so "" or nullptr tells QueryDos whether a name was
  // given; no name lists them all.
  return platform::QueryDos(name ? "" : nullptr, In(name), targets, length);
}
DWORD QueryDosDeviceA(LPCSTR name, LPSTR targets, DWORD length) {
  return platform::QueryDos(name ? "" : nullptr, In(name), targets, length);
}

BOOL DefineDosDeviceW(DWORD flags, LPCWSTR name, LPCWSTR target) {
  // The same marker tells DefineDos whether a target was given; removal without one drops the
  // latest definition.
  return platform::DefineDos(flags, In(name), target ? "" : nullptr, In(target));
}
BOOL DefineDosDeviceA(DWORD flags, LPCSTR name, LPCSTR target) {
  return platform::DefineDos(flags, In(name), target ? "" : nullptr, In(target));
}

BOOL SetVolumeMountPointW(LPCWSTR mountPoint, LPCWSTR volumeName) {
  return platform::SetMountPoint(In(mountPoint), In(volumeName));
}
BOOL SetVolumeMountPointA(LPCSTR mountPoint, LPCSTR volumeName) {
  return platform::SetMountPoint(In(mountPoint), In(volumeName));
}
BOOL DeleteVolumeMountPointW(LPCWSTR mountPoint) { return platform::DeleteMountPoint(In(mountPoint)); }
BOOL DeleteVolumeMountPointA(LPCSTR mountPoint) { return platform::DeleteMountPoint(In(mountPoint)); }

DWORD GetLogicalDrives() {
  DWORD mask = 0;
  // Bit 0 is A:, so C: and D: in use give 0xC.
  for (char c : platform::Letters()) mask |= 1u << (c - 'A');
  return mask;
}
DWORD GetLogicalDriveStringsW(DWORD length, LPWSTR buffer) { return platform::LogicalDriveStrings(length, buffer); }
DWORD GetLogicalDriveStringsA(DWORD length, LPSTR buffer) { return platform::LogicalDriveStrings(length, buffer); }
