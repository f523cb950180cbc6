/*
 * Builds the Machine description that the layer runs against. LoadMachine reads a JSON description
 * file, rejects unknown fields and bad values with a MachineError naming the file and field, and
 * resolves relative paths against the file's folder. HostMachine describes the real host from
 * /sys/block instead. CurrentMachine picks between them by the environment variable named
 * kMachineEnvVar and caches the result, reloading only when the path or the file's stamp changes.
 */
#include "machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "guid_text.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A description is a few kilobytes; anything far larger is no description.
constexpr size_t kMaxDescriptionBytes = 16 * 1024 * 1024;

// Every validation failure goes through here, so messages read as the file, then the quoted field,
// then the reason.
[[noreturn]] void Fail(const std::string& file, const std::string& field, const std::string& what) {
  throw MachineError("machine description " + file + ": field \"" + field + "\": " + what);
}

std::string PathField(const json& value, const std::string& file, const std::string& field,
                      const fs::path& base) {
  if (!value.is_string() || value.get<std::string>().empty())
    Fail(file, field, "must be a non-empty path string");
  fs::path p(value.get<std::string>());
  // Relative paths are taken from the description's folder and then normalized: with base /m,
  // "disks/../d0.img" gives "/m/d0.img".
  return (p.is_absolute() ? p : base / p).lexically_normal().string();
}

bool ParseDiskNumber(const std::string& key, unsigned* number) {
  // Accepts one to three decimal digits, so 0 to 999; leading zeros are allowed, so "007" and "7"
  // name the same disk.
  if (key.empty() || key.size() > 3) return false;
  unsigned n = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  *number = n;
  return true;
}

// Identity of the file's current version: inode, size and modification time
// (a rewrite by rename changes the inode even within one clock tick).
std::string FileStamp(const std::string& path) {
  struct stat st {};
  // An empty path, or a file that cannot be stat'ed, gives an empty stamp.
  if (path.empty() || stat(path.c_str(), &st) != 0) return {};
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) +
         "." + std::to_string(st.st_mtim.tv_nsec);
}

uint64_t NumberField(const json& value, const std::string& file, const std::string& field) {
  // Rejects negative numbers, fractions and strings, and also the null that value() yields for a
  // missing field.
  if (!value.is_number_unsigned()) Fail(file, field, "must be a number from 0 up");
  return value.get<uint64_t>();
}

std::vector<DynamicVolume> DynamicVolumes(const json& list, const std::string& file) {
  if (!list.is_array()) Fail(file, "dynamicVolumes", "must be a list");
  std::vector<DynamicVolume> volumes;
  for (size_t i = 0; i < list.size(); ++i) {
    // Messages carry the entry's index, as in dynamicVolumes[2].guid.
    const std::string field = "dynamicVolumes[" + std::to_string(i) + "]";
    const json& entry = list[i];
    GUID guid{};
    if (!entry.is_object() || !entry.contains("guid") || !entry["guid"].is_string() ||
        !ParseGuid(entry["guid"].get<std::string>(), &guid))
      Fail(file, field + ".guid", "must be a volume GUID");
    if (!entry.contains("extents") || !entry["extents"].is_array() || entry["extents"].empty() ||
        entry["extents"].size() > kMaxDynamicVolumeExtents)
      Fail(file, field + ".extents", "must be a list of 1 to 128 extents");
    DynamicVolume volume;
    // The GUID is stored in GuidText's form, whatever form ParseGuid accepted from the file.
    volume.guid = GuidText(guid);
    if (entry.contains("letter")) {
      const json& letter = entry["letter"];
      if (!letter.is_string() || letter.get<std::string>().size() != 1 ||
          !std::isalpha(static_cast<unsigned char>(letter.get<std::string>()[0])))
        Fail(file, field + ".letter", "must be one drive letter");
      // Letters are stored in upper case, so "c" and "C" clash in the duplicate check below.
      volume.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter.get<std::string>()[0])));
      for (const auto& other : volumes)
        if (other.letter == volume.letter) Fail(file, field + ".letter", "the letter is named twice");
    }
    for (const json& e : entry["extents"]) {
      if (!e.is_object()) Fail(file, field + ".extents", "each extent must be an object");
      DynamicVolumeExtent extent;
      const uint64_t disk = NumberField(e.value("disk", json()), file, field + ".disk");
      extent.offset = NumberField(e.value("offset", json()), file, field + ".offset");
      extent.length = NumberField(e.value("length", json()), file, field + ".length");
      uint64_t end = 0;
      // An extent must be non-empty and end within the signed 64-bit range: offset 2^63-1 with
      // length 1 ends at 2^63 and is rejected.
      if (disk > 999 || extent.length == 0 || __builtin_add_overflow(extent.offset, extent.length, &end) ||
          end > static_cast<uint64_t>(INT64_MAX))
        Fail(file, field + ".extents", "disk must be 0 to 999 and offset + length a positive 63-bit range");
      extent.disk = static_cast<unsigned>(disk);
      volume.extents.push_back(extent);
    }
    volumes.push_back(volume);
  }
  return volumes;
}

TestSwitches ParseTestSwitches(const json& doc, const std::string& file) {
  if (!doc.is_object()) Fail(file, "testSwitches", "must be an object");
  TestSwitches switches;
  // Any key other than the three known switches is an error, so a misspelled switch fails the
  // load.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() == "automountLetters") {
      if (!it.value().is_boolean()) Fail(file, "testSwitches.automountLetters", "must be true or false");
      switches.automountLetters = it.value().get<bool>();
    } else if (it.key() == "holdUnflushedWrites") {
      if (!it.value().is_boolean()) Fail(file, "testSwitches.holdUnflushedWrites", "must be true or false");
      switches.holdUnflushedWrites = it.value().get<bool>();
    } else if (it.key() == "delayedReturns") {
      const std::string field = "testSwitches.delayedReturns";
      const json& list = it.value();
      if (!list.is_array() || list.size() > kMaxDelayedReturns) Fail(file, field, "must be a list of at most 128 entries");
      for (const json& e : list) {
        if (!e.is_object()) Fail(file, field, "each entry must be an object");
        const uint64_t disk = NumberField(e.value("disk", json()), file, field + ".disk");
        const uint64_t partition = NumberField(e.value("partition", json()), file, field + ".partition");
        const uint64_t rescans = NumberField(e.value("rescans", json()), file, field + ".rescans");
        // Partition numbers start at 1 and disk numbers at 0.
        if (disk > 999 || partition == 0 || partition > 999 || rescans > kMaxReturnDelay)
          Fail(file, field, "disk must be 0 to 999, partition 1 to 999 and rescans at most 1000");
        // Duplicate disk and partition pairs are kept; DelayOf returns the first one.
        switches.delayedReturns.push_back(
            {static_cast<unsigned>(disk), static_cast<unsigned>(partition), static_cast<unsigned>(rescans)});
      }
    } else {
      Fail(file, "testSwitches." + it.key(), "unknown field");
    }
  }
  return switches;
}

std::vector<std::string> TrafficInterfaces(const json& list, const std::string& file) {
  if (!list.is_array() || list.size() > kMaxTrafficInterfaces)
    Fail(file, "trafficInterfaces", "must be a list of at most 64 interface names");
  std::vector<std::string> names;
  // Empty names are rejected; duplicate names are kept.
  for (const json& name : list) {
    if (!name.is_string() || name.get<std::string>().empty() || name.get<std::string>().size() > kMaxInterfaceNameLength)
      Fail(file, "trafficInterfaces", "each name must be a string of 1 to 255 characters");
    names.push_back(name.get<std::string>());
  }
  return names;
}

// The description file's text. Throws MachineError naming the file and the
// reason when it cannot be read (a folder among them) or is too large.
std::string ReadDescription(const std::string& path) {
  const auto fail = [&path](const std::string& reason) {
    throw MachineError("machine description " + path + ": " + reason);
  };
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(std::string("cannot be opened: ") + std::strerror(errno));
  std::string text;
  struct stat st {};
  // Opening a folder read-only succeeds, so folders are caught by fstat before the read loop.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    fail("is a folder, not a file");
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    // An interrupted read is retried; any other read error keeps its errno for the message.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      close(fd);
      fail(std::string("cannot be read: ") + std::strerror(error));
    }
    if (n == 0) break;
    // Checked before appending, so the text never grows past kMaxDescriptionBytes.
    if (text.size() + static_cast<size_t>(n) > kMaxDescriptionBytes) {
      close(fd);
      fail("is larger than " + std::to_string(kMaxDescriptionBytes) + " bytes");
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

}  // namespace

// Gives the rescans of the first entry for the disk and partition, or 0 when no entry names them.
unsigned TestSwitches::DelayOf(unsigned disk, unsigned partition) const {
  for (const auto& d : delayedReturns)
    if (d.disk == disk && d.partition == partition) return d.rescans;
  return 0;
}

Machine LoadMachine(const std::string& path) {
  const std::string text = ReadDescription(path);
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::parse_error& e) {
    // Parse errors become a MachineError; the content checks below then work on the parsed tree.
    throw MachineError("machine description " + path + ": not valid JSON: " + e.what());
  }
  if (!doc.is_object()) Fail(path, "(top level)", "must be an object");

  static const char* const kKnown[] = {"disks",       "drives",     "systemHive",     "toolsFolder",
                                       "stateFolder", "bootStore",  "systemRoot",     "dynamicVolumes",
                                       "testSwitches", "trafficInterfaces", "sectorSizes"};
  // Every top-level key must be one of kKnown, so a typo in a field name fails the load.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (std::find_if(std::begin(kKnown), std::end(kKnown),
                     [&](const char* k) { return it.key() == k; }) == std::end(kKnown))
      Fail(path, it.key(), "unknown field");
  }

  // Relative paths in the description are resolved against this folder, and stateFolder defaults
  // to its "state" subfolder.
  const fs::path base = fs::absolute(fs::path(path)).parent_path();
  Machine m;
  m.sourcePath = fs::absolute(fs::path(path)).string();
  if (doc.contains("disks")) {
    const json& disks = doc["disks"];
    if (!disks.is_object()) Fail(path, "disks", "must be an object of disk number to path");
    for (auto it = disks.begin(); it != disks.end(); ++it) {
      unsigned number = 0;
      if (!ParseDiskNumber(it.key(), &number))
        Fail(path, "disks." + it.key(), "the key must be a disk number from 0 to 999");
      // JSON objects iterate in key order, so of "007" and "7" the later one, "7", is kept.
      m.disks[number] = PathField(it.value(), path, "disks." + it.key(), base);
    }
  }
  if (doc.contains("sectorSizes")) {
    const json& sizes = doc["sectorSizes"];
    if (!sizes.is_object()) Fail(path, "sectorSizes", "must be an object of disk number to bytes per sector");
    for (auto it = sizes.begin(); it != sizes.end(); ++it) {
      unsigned number = 0;
      if (!ParseDiskNumber(it.key(), &number))
        Fail(path, "sectorSizes." + it.key(), "the key must be a disk number from 0 to 999");
      const json& size = it.value();
      // is_number_unsigned is checked first, so the get calls never meet a negative or non-number
      // value; only sizes listed in kSectorSizes pass.
      if (!size.is_number_unsigned() || std::find(std::begin(kSectorSizes), std::end(kSectorSizes),
                                                  size.get<uint64_t>()) == std::end(kSectorSizes))
        Fail(path, "sectorSizes." + it.key(), "must be 512, 1024, 2048 or 4096");
      m.sectorSizes[number] = size.get<uint32_t>();
    }
  }
  if (doc.contains("drives")) {
    const json& drives = doc["drives"];
    if (!drives.is_object()) Fail(path, "drives", "must be an object of drive letter to folder");
    for (auto it = drives.begin(); it != drives.end(); ++it) {
      const std::string& key = it.key();
      if (key.size() != 1 || !std::isalpha(static_cast<unsigned char>(key[0])))
        Fail(path, "drives." + key, "the key must be one drive letter");
      const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
      // "c" and "C" both become C, so naming one letter twice in either case fails.
      if (m.drives.count(letter)) Fail(path, "drives." + key, "the letter is named twice");
      m.drives[letter] = PathField(it.value(), path, "drives." + key, base);
    }
  }
  if (doc.contains("systemHive")) m.systemHive = PathField(doc["systemHive"], path, "systemHive", base);
  if (doc.contains("bootStore")) {
    // bootStore stays a Windows path as given; it is not resolved against the description's
    // folder.
    if (!doc["bootStore"].is_string() || doc["bootStore"].get<std::string>().empty())
      Fail(path, "bootStore", "must be a non-empty Windows path");
    m.bootStore = doc["bootStore"].get<std::string>();
  }
  if (doc.contains("toolsFolder")) m.toolsFolder = PathField(doc["toolsFolder"], path, "toolsFolder", base);
  m.stateFolder = doc.contains("stateFolder") ? PathField(doc["stateFolder"], path, "stateFolder", base)
                                              : (base / "state").string();
  if (doc.contains("systemRoot")) {
    const json& root = doc["systemRoot"];
    // Only the shape is checked: at least three characters with a colon second, as in
    // "C:\Windows".
    if (!root.is_string() || root.get<std::string>().size() < 3 || root.get<std::string>()[1] != ':')
      Fail(path, "systemRoot", "must be a Windows path beginning with a drive letter");
    m.systemRoot = root.get<std::string>();
  }
  if (doc.contains("dynamicVolumes")) m.dynamicVolumes = DynamicVolumes(doc["dynamicVolumes"], path);
  // Runs after both drives and dynamicVolumes are read: a letter may belong to a drive folder or
  // to a dynamic volume, not both.
  for (const auto& volume : m.dynamicVolumes)
    if (volume.letter != 0 && m.drives.count(volume.letter))
      Fail(path, "dynamicVolumes", std::string("letter ") + volume.letter + " is also a drive folder");
  if (doc.contains("testSwitches")) m.testSwitches = ParseTestSwitches(doc["testSwitches"], path);
  if (doc.contains("trafficInterfaces")) m.trafficInterfaces = TrafficInterfaces(doc["trafficInterfaces"], path);
  return m;
}

Machine HostMachine() {
  Machine m;
  std::vector<std::string> names;
  // When /sys/block cannot be opened, the host has no disks.
  if (DIR* dir = opendir("/sys/block")) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      // Loop and RAM block devices are skipped.
      if (name == "." || name == ".." || name.rfind("loop", 0) == 0 || name.rfind("ram", 0) == 0) continue;
      names.push_back(name);
    }
    closedir(dir);
  }
  // Sorted names are numbered from 0, so nvme0n1, sda and sdb become disks 0, 1 and 2.
  std::sort(names.begin(), names.end());
  unsigned number = 0;
  for (const auto& name : names) m.disks[number++] = "/dev/" + name;
  m.stateFolder = "/var/lib/clone-migration/state";
  return m;
}

std::shared_ptr<const Machine> CurrentMachine() {
  static std::mutex mutex;  // guards the cache below
  static std::string cachedPath;
  static std::shared_ptr<const Machine> cached;
  static bool loaded = false;
  static std::string cachedStamp;

  const char* env = std::getenv(kMachineEnvVar);
  const std::string path = env ? env : "";
  // Stamped outside the lock; an unchanged path and stamp return the cached machine, even when it
  // is null.
  const std::string stamp = FileStamp(path);
  std::lock_guard<std::mutex> lock(mutex);
  if (loaded && path == cachedPath && stamp == cachedStamp) return cached;
  loaded = true;
  cachedPath = path;
  cachedStamp = stamp;
  // An unset or empty variable means the real host.
  if (path.empty()) {
    cached = std::make_shared<const Machine>(HostMachine());
    return cached;
  }
  try {
    // A successful load replaces the cached machine; holders of the old shared pointer keep it.
    cached = std::make_shared<const Machine>(LoadMachine(path));
  } catch (const MachineError& e) {
    // The error is printed once per path and stamp: a later call with the same file returns the
    // cached null without loading or printing again.
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, e.what());
    cached = nullptr;
  }
  return cached;
}

}  // namespace platform
