// bench_registry: REG (guest configuration, driver check, the WINDOWS2012
// XML actions, the hive written back to its file) on a generated SYSTEM hive
// of about 40 MB, beside REG on a 0.3 MB hive holding the same keys REG
// touches (the anchor), in the same run; rounds interleaved, medians
// reported, the guest configuration's wait shortened as in the tests.
// Beside them, the same reads and writes done directly with hivex in this
// process (REG runs reg and xcopy as processes of their own), and the ratio.
// Then `reg export` of a key of 60,000 sub-keys beside `hivexregedit
// --export` of the same key, and the ratio. Then, on keys of 2,000 and
// 8,000 values in a copy of the large hive, `reg query /v` of one value and
// `reg export` of the key beside `hivexget` and `hivexregedit --export`,
// and the cost of 8,000 values against 2,000. The load average and the
// processors online are printed with the figures, and the CPU seconds of
// REG and of hivex (the benchmark's process and its children) beside the
// times.
//
// Usage: bench_registry   Variables: CLONE_BENCH_ROUNDS=3 CLONE_BENCH_HIVE_MB=40 CLONE_BENCH_WORK=DIR
//                                    CLONE_BENCH_EXPORT_KEYS=60000 CLONE_BENCH_EXPORT_LIMIT_S=1800
//                                    CLONE_BENCH_NTFS=0
// The copied system's drive D: is a folder drive; with CLONE_BENCH_NTFS=1 it
// is an NTFS volume (mkntfs) in the first partition of a disk image of the
// machine, as on a target disk, and the hives are copied in through the layer.
#include <fcntl.h>
#include <sys/resource.h>
#include <hivex.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent_globals.h"
#include "agent_limits.h"
#include "bench_stats.h"
#include "disk_device.h"
#include "disk_images.h"
#include "drive_files.h"
#include "handle.h"
#include "hive_builder.h"
#include "logger.h"
#include "offline_registry.h"
#include "privilege.h"
#include "reg_commands.h"
#include "regedit_command.h"
#include "registry.h"
#include "system_info.h"
#include "task_state.h"
#include "temp_dir.h"
#include "volume_naming.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = 1024 * 1024;

// The writes of the XML configuration, also done directly with hivex.
struct Write {
  const char* key;  // below the control set
  const char* item;
  const char* type;
  const char* value;
};
const Write kWrites[] = {
    {"Services\\viostor", "Start", "REG_DWORD", "0"},
    {"Services\\viostor", "Type", "REG_DWORD", "1"},
    {"Services\\viostor", "ErrorControl", "REG_DWORD", "1"},
    {"Services\\viostor", "Group", "REG_SZ", "SCSI miniport"},
    {"Services\\viostor", "ImagePath", "REG_EXPAND_SZ", "system32\\drivers\\viostor.sys"},
    {"Services\\vioscsi", "Start", "REG_DWORD", "0"},
    {"Services\\vioscsi", "Type", "REG_DWORD", "1"},
    {"Services\\vioscsi", "ImagePath", "REG_EXPAND_SZ", "system32\\drivers\\vioscsi.sys"},
    {"Services\\netkvm", "Start", "REG_DWORD", "3"},
    {"Services\\netkvm", "Type", "REG_DWORD", "1"},
    {"Services\\netkvm", "ImagePath", "REG_EXPAND_SZ", "system32\\drivers\\netkvm.sys"},
    {"Control\\CriticalDeviceDatabase\\pci#ven_1af4&dev_1001", "Service", "REG_SZ", "viostor"},
    {"Control\\CriticalDeviceDatabase\\pci#ven_1af4&dev_1004", "Service", "REG_SZ", "vioscsi"},
};

std::string XmlActions() {
  std::string xml = "<?xml version=\"1.0\"?>\n<Root>\n"
                    "  <Reconfiguration name=\"WINDOWS2012\"><Use action=\"Virtio\"/></Reconfiguration>\n"
                    "  <Action name=\"Virtio\">\n";
  for (const auto& w : kWrites) {
    std::string key = w.key;
    for (size_t at = key.find('&'); at != std::string::npos; at = key.find('&', at + 1)) key.replace(at, 1, "&amp;");
    xml += std::string("    <RegistryAdd key=\"\\") + key + "\" item=\"" + w.item + "\" type=\"" + w.type +
           "\" value=\"" + w.value + "\"/>\n";
  }
  xml += "    <RegistryDeleteItem testKey=\"\\Services\\viostor\" item=\"Old\"/>\n"
         "    <RegistryModifyItem testKey=\"\\Enum\\Root\" item=\"ConfigFlags\" value=\"0\"/>\n"
         "  </Action>\n</Root>\n";
  return xml;
}

std::string Utf16(const std::string& text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out + std::string(2, '\0');
}

std::string Dword(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

hive_node_h Child(hive_h* h, hive_node_h parent, const std::string& name) {
  const hive_node_h found = hivex_node_get_child(h, parent, name.c_str());
  return found != 0 ? found : hivex_node_add_child(h, parent, name.c_str());
}

void SetValues(hive_h* h, hive_node_h node, std::vector<std::pair<std::string, std::pair<int, std::string>>> values) {
  std::vector<hive_set_value> set;
  for (auto& [name, value] : values)
    set.push_back({name.data(), static_cast<hive_type>(value.first), value.second.size(), value.second.data()});
  if (hivex_node_set_values(h, node, set.size(), set.data(), 0) != 0) {
    std::perror("hivex_node_set_values");
    std::exit(1);
  }
}

// A copied system's SYSTEM hive booting control set 2 (three sets): the keys
// REG reads and writes, and `services` extra services per set plus driver
// package records up to a file of `bytes`, which REG never touches.
void WriteHive(const std::string& path, size_t services, size_t bytes) {
  clonetest::WriteSystemHive(path, 2, 1);
  clonetest::HiveBuilder(path).SetDword("Select", "Default", 2).SetDword("Select", "LastKnownGood", 3).Commit();
  hive_h* h = hivex_open(path.c_str(), HIVEX_OPEN_WRITE);
  if (h == nullptr) {
    std::perror("hivex_open");
    std::exit(1);
  }
  const hive_node_h root = hivex_root(h);
  for (const char* set : {"ControlSet001", "ControlSet002", "ControlSet003"}) {
    const hive_node_h cs = Child(h, root, set);
    const hive_node_h svc = Child(h, cs, "Services");
    for (const char* name : {"viostor", "vioscsi"}) SetValues(h, Child(h, svc, name), {{"Start", {4, Dword(0)}}});
    SetValues(h, Child(h, svc, "cloudbase-init"), {{"Start", {4, Dword(2)}}});
    for (size_t i = 0; i < services; ++i) {
      char name[32];
      std::snprintf(name, sizeof(name), "Svc%05zu", i);
      const hive_node_h s = hivex_node_add_child(h, svc, name);
      SetValues(h, s,
                {{"Start", {4, Dword(3)}},
                 {"Type", {4, Dword(1)}},
                 {"ErrorControl", {4, Dword(1)}},
                 {"ImagePath", {2, Utf16(std::string("system32\\drivers\\") + name + ".sys")}},
                 {"DisplayName", {1, Utf16(std::string("Service ") + name + " of the copied system")}},
                 {"Description", {1, Utf16(std::string(160, 'd'))}}});
      SetValues(h, hivex_node_add_child(h, s, "Parameters"), {{"Setting", {4, Dword(static_cast<uint32_t>(i))}}});
    }
    const hive_node_h control = Child(h, cs, "Control");
    const hive_node_h classes = Child(h, control, "Class");
    for (const char* id : {"{4D36E96A-E325-11CE-BFC1-08002BE10318}", "{4D36E972-E325-11CE-BFC1-08002bE10318}",
                           "{4D36E97B-E325-11CE-BFC1-08002BE10318}"})
      SetValues(h, Child(h, classes, id), {{"UpperFilters", {7, Utf16("xenfilt") + std::string(2, '\0')}}});
    Child(h, control, "CriticalDeviceDatabase");
    SetValues(h, Child(h, Child(h, Child(h, root, set), "Enum"), "Root"), {{"ConfigFlags", {4, Dword(1)}}});
  }
  // Driver package records until the file has `bytes`, committed in batches.
  const hive_node_h database = Child(h, root, "DriverDatabase");
  constexpr size_t kRecord = 3000;  // below the size hivex keeps in one cell
  const size_t batch = std::max<size_t>(10, bytes / kRecord / 20);  // about 5 % of the size each
  for (size_t i = 0;; ++i) {
    if (i % batch == 0) {
      if (hivex_commit(h, nullptr, 0) != 0) {
        std::perror("hivex_commit");
        std::exit(1);
      }
      if (fs::file_size(path) >= bytes) break;
    }
    char name[32];
    std::snprintf(name, sizeof(name), "pkg%06zu.inf", i);
    SetValues(h, hivex_node_add_child(h, database, name), {{"Data", {3, std::string(kRecord, static_cast<char>(i))}}});
  }
  hivex_close(h);
}

// The reads and writes of REG done directly with hivex on `path`, in one
// process: open, read Select\Default and the three services, write the
// configuration's values and the guest service, commit and sync.
void DirectHivex(const std::string& path) {
  hive_h* h = hivex_open(path.c_str(), HIVEX_OPEN_WRITE);
  if (h == nullptr) std::exit(1);
  const hive_node_h root = hivex_root(h);
  const hive_node_h select = hivex_node_get_child(h, root, "Select");
  const hive_value_h def = hivex_node_get_value(h, select, "Default");
  const int set = static_cast<int>(hivex_value_dword(h, def));
  const hive_node_h cs = hivex_node_get_child(h, root, ("ControlSet00" + std::to_string(set)).c_str());
  const hive_node_h services = hivex_node_get_child(h, cs, "Services");
  for (const char* name : {"viostor", "vioscsi", "netkvm"}) hivex_node_get_child(h, services, name);
  for (const auto& w : kWrites) {
    hive_node_h node = cs;
    std::string key = w.key;
    size_t start = 0;
    while (start <= key.size()) {
      size_t end = key.find('\\', start);
      if (end == std::string::npos) end = key.size();
      node = Child(h, node, key.substr(start, end - start));
      start = end + 1;
    }
    const std::string type = w.type;
    std::string data = type == "REG_DWORD" ? Dword(static_cast<uint32_t>(std::atoi(w.value))) : Utf16(w.value);
    std::string name = w.item;
    hive_set_value value{name.data(), static_cast<hive_type>(type == "REG_DWORD" ? 4 : type == "REG_SZ" ? 1 : 2),
                         data.size(), data.data()};
    hivex_node_set_value(h, node, &value, 0);
  }
  const hive_node_h rhsrvany = Child(h, services, "RHSrvAny");
  SetValues(h, rhsrvany, {{"Start", {4, Dword(2)}}, {"ImagePath", {1, Utf16("c:\\rhsrvany.exe")}}});
  SetValues(h, Child(h, rhsrvany, "Parameters"), {{"CommandLine", {1, Utf16("c:\\install.bat")}}});
  const std::string temp = path + ".new";
  if (hivex_commit(h, temp.c_str(), 0) != 0) std::exit(1);
  hivex_close(h);
  const int fd = ::open(temp.c_str(), O_RDONLY);
  fsync(fd);
  ::close(fd);
  std::rename(temp.c_str(), path.c_str());
}

uint32_t Get32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// A hive whose key "Big" holds `count` sub-keys "Key000000"..., each with a
// number and a text, as a driver or device store holds them, its list an
// index root over lists of 250 ("ri" over "lh"), as Windows keeps a long
// list. hivex compares a new key with every sibling, so the keys are made
// in groups of 250 under a staging key; the groups' lists then become the
// leaves of Big's index root, and the staging key goes.
void WriteWideHive(const std::string& path, size_t count) {
  constexpr size_t kGroup = 250;
  constexpr size_t kBins = 0x1000;  // hivex's node handles are file offsets of cells
  constexpr size_t kParent = 4 + 0x10, kSubkeys = 4 + 0x14, kList = 4 + 0x1C, kMaxName = 4 + 0x34;
  clonetest::WriteEmptyHive(path);
  hive_h* h = hivex_open(path.c_str(), HIVEX_OPEN_WRITE);
  if (h == nullptr) {
    std::perror("hivex_open");
    std::exit(1);
  }
  const hive_node_h big = hivex_node_add_child(h, hivex_root(h), "Big");
  const hive_node_h stage = hivex_node_add_child(h, hivex_root(h), "Stage");
  std::vector<hive_node_h> groups;
  for (size_t first = 0; first < count; first += kGroup) {
    char name[32];
    std::snprintf(name, sizeof(name), "G%06zu", first);
    groups.push_back(hivex_node_add_child(h, stage, name));
    for (size_t i = std::min(count, first + kGroup); i-- > first;) {
      std::snprintf(name, sizeof(name), "Key%06zu", i);
      SetValues(h, hivex_node_add_child(h, groups.back(), name),
                {{"Index", {4, Dword(static_cast<uint32_t>(i))}}, {"Name", {1, Utf16(std::string("entry ") + name)}}});
    }
  }
  if (hivex_commit(h, nullptr, 0) != 0) {
    std::perror("hivex_commit");
    std::exit(1);
  }
  hivex_close(h);

  std::string b = clonetest::ReadFileBytes(path);
  // The index root, in a bin of its own at the end.
  const uint32_t binStart = Get32(b, 0x28);
  const size_t cellSize = (4 + 4 + 4 * groups.size() + 7) / 8 * 8;
  const size_t binSize = (0x20 + cellSize + 8 + 0xFFF) / 0x1000 * 0x1000;
  const size_t bin = b.size();
  b.resize(bin + binSize, '\0');
  b.replace(bin, 4, "hbin");
  Put32(b, bin + 4, binStart);
  Put32(b, bin + 8, static_cast<uint32_t>(binSize));
  Put32(b, bin + 0x20, static_cast<uint32_t>(-static_cast<int32_t>(cellSize)));
  b.replace(bin + 0x24, 2, "ri");
  b[bin + 0x26] = static_cast<char>(groups.size());
  b[bin + 0x27] = static_cast<char>(groups.size() >> 8);
  Put32(b, bin + 0x20 + cellSize, static_cast<uint32_t>(binSize - 0x20 - cellSize));  // the rest: free
  Put32(b, 0x28, binStart + static_cast<uint32_t>(binSize));
  uint16_t maxName = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    const uint32_t list = Get32(b, groups[g] + kList);
    Put32(b, bin + 0x28 + 4 * g, list);
    const size_t leaf = kBins + list + 4;
    const uint32_t entries = static_cast<uint8_t>(b[leaf + 2]) | static_cast<uint8_t>(b[leaf + 3]) << 8;
    for (uint32_t i = 0; i < entries; ++i) Put32(b, kBins + Get32(b, leaf + 4 + 8 * i) + kParent, static_cast<uint32_t>(big - kBins));
    maxName = std::max<uint16_t>(maxName, static_cast<uint16_t>(static_cast<uint8_t>(b[groups[g] + kMaxName]) |
                                                                 static_cast<uint8_t>(b[groups[g] + kMaxName + 1]) << 8));
    Put32(b, groups[g] + kSubkeys, 0);
    Put32(b, groups[g] + kList, 0xFFFFFFFF);
  }
  Put32(b, big + kSubkeys, static_cast<uint32_t>(count));
  Put32(b, big + kList, static_cast<uint32_t>(bin + 0x20 - kBins));
  b[big + kMaxName] = static_cast<char>(maxName);
  b[big + kMaxName + 1] = static_cast<char>(maxName >> 8);
  uint32_t sum = 0;
  for (size_t i = 0; i < 508; i += 4) sum ^= Get32(b, i);
  Put32(b, 508, sum == 0 ? 1 : sum == 0xFFFFFFFF ? 0xFFFFFFFE : sum);
  clonetest::WriteFileBytes(path, b);

  h = hivex_open(path.c_str(), HIVEX_OPEN_WRITE);
  if (h == nullptr || hivex_node_delete_child(h, stage) != 0 || hivex_commit(h, nullptr, 0) != 0) {
    std::perror("the wide hive");
    std::exit(1);
  }
  hivex_close(h);
}

// Adds to the hive at `path` a key "Values<count>" below the root for each
// of `counts`, holding that many values: numbers and texts, as a device's
// or a driver's key holds them.
void AddWideValueKeys(const std::string& path, const std::vector<size_t>& counts) {
  hive_h* h = hivex_open(path.c_str(), HIVEX_OPEN_WRITE);
  if (h == nullptr) {
    std::perror("hivex_open");
    std::exit(1);
  }
  for (size_t count : counts) {
    std::vector<std::pair<std::string, std::pair<int, std::string>>> values;
    for (size_t i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof(name), "Value%05zu", i);
      if (i % 2 == 0)
        values.push_back({name, {4, Dword(static_cast<uint32_t>(i))}});
      else
        values.push_back({name, {1, Utf16(std::string("setting ") + name)}});
    }
    SetValues(h, hivex_node_add_child(h, hivex_root(h), ("Values" + std::to_string(count)).c_str()), values);
  }
  if (hivex_commit(h, nullptr, 0) != 0) {
    std::perror("hivex_commit");
    std::exit(1);
  }
  hivex_close(h);
}

// Runs `command` through the shell with at most `limitSeconds`; its time in
// seconds, or a negative figure when it failed or ran out of time.
double TimedShell(const std::string& command, int limitSeconds) {
  int status = 0;
  const double seconds = bench::Seconds([&] {
    status = std::system(("timeout " + std::to_string(limitSeconds) + " " + command).c_str());
  });
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_registry: failed or out of time (%d s): %s\n", limitSeconds, command.c_str());
    return -1;
  }
  return seconds;
}

}  // namespace

int main() {
  const int rounds = std::getenv("CLONE_BENCH_ROUNDS") ? std::atoi(std::getenv("CLONE_BENCH_ROUNDS")) : 3;
  const size_t largeMb = std::getenv("CLONE_BENCH_HIVE_MB") ? std::strtoul(std::getenv("CLONE_BENCH_HIVE_MB"), nullptr, 10) : 40;
  clonetest::TempDir scratch;
  // CLONE_BENCH_WORK keeps the machine, the hives and the agent's log there.
  struct Work {
    std::string path;
    std::string File(const std::string& name) const { return path + "/" + name; }
  } work{std::getenv("CLONE_BENCH_WORK") ? std::getenv("CLONE_BENCH_WORK") : scratch.path()};
  fs::create_directories(work.path);
  const bool ntfs = std::getenv("CLONE_BENCH_NTFS") && std::string(std::getenv("CLONE_BENCH_NTFS")) == "1";

  // The machine: the environment's hive, drive C (the guest helpers), drive
  // D (the copied system: a folder, or an NTFS volume of disk 0), the tools
  // folder with the stand-ins.
  const std::string tools = work.File("tools");
  const std::string c = work.File("c");
  const std::string d = work.File("d");
  const std::string agent = work.File("bin") + "/";
  for (const auto& dir : {tools, c, agent + "OpenStack/windows_device_driver/Windows2012R2"}) fs::create_directories(dir);
  if (!ntfs) fs::create_directories(d + "/Windows/System32/config");
  fs::create_symlink(CMD_BINARY, tools + "/cmd");
  clonetest::WriteSystemHive(work.File("SYSTEM"), 1, 1);
  for (const char* file : {"install.bat", "rhsrvany.exe", "pnp_wait.exe"}) clonetest::WriteFileBytes(c + "/" + file, file);
  for (const char* file : {"viostor.inf", "viostor.cat", "viostor.sys", "netkvm.inf", "netkvm.sys"})
    clonetest::WriteFileBytes(agent + "OpenStack/windows_device_driver/Windows2012R2/" + file, file);
  clonetest::WriteFileBytes(agent + "p2vOpenStack.xml", XmlActions());
  std::string drives = "\"drives\": { \"C\": \"" + c + "\", \"D\": \"" + d + "\" }";
  if (ntfs) {
    // One NTFS partition from 1 MiB, room for the hive, its log and the copies.
    constexpr uint64_t kSector = 512;
    const uint64_t volumeBytes = (256 + 4 * largeMb) * kMiB;
    const std::string disk = work.File("disk0.img");
    const std::string volume = work.File("ntfs.img");
    clonetest::MakePartitionedDisk(disk, volumeBytes + 2 * kMiB, clonetest::PartitionTable::Mbr,
                                   {{kMiB / kSector, volumeBytes / kSector, "7"}});
    clonetest::MakeNtfsImage(volume, {.sizeBytes = volumeBytes, .hiddenSectors = kMiB / kSector, .label = "COPIED"});
    clonetest::PlaceVolume(disk, volume, kMiB);
    fs::remove(volume);
    drives = "\"disks\": { \"0\": \"" + disk + "\" }, \"drives\": { \"C\": \"" + c + "\" }";
  }
  clonetest::WriteFileBytes(work.File("machine.json"),
                            "{ " + drives + ", \"systemHive\": \"" + work.File("SYSTEM") + "\", \"toolsFolder\": \"" +
                                tools + "\", \"stateFolder\": \"" + work.File("state") + "\" }\n");
  setenv("CLONE_MACHINE", work.File("machine.json").c_str(), 1);
  if (ntfs) {
    bool lettered = false;
    for (const auto& v : platform::ListVolumes())
      if (v.diskNumber == 0 && v.partition.number == 1) lettered = SetVolumeMountPointA("D:\\", v.GuidPath().c_str());
    for (const char* folder : {"D:\\Windows", "D:\\Windows\\System32", "D:\\Windows\\System32\\config"})
      lettered = lettered && CreateDirectoryA(folder, nullptr);
    if (!lettered) {
      std::fprintf(stderr, "bench_registry: the NTFS drive D: cannot be made (error %u)\n", static_cast<unsigned>(GetLastError()));
      return 1;
    }
  }
  std::snprintf(g_exeDir, sizeof(g_exeDir), "%s", agent.c_str());
  Logger::GetInstance().Init(work.File("no-log.conf"), work.File("Logs"));
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token) ||
      SetPrivilege(token, SE_RESTORE_NAME, true) != 1 || SetPrivilege(token, SE_BACKUP_NAME, true) != 1) {
    std::fprintf(stderr, "bench_registry: the hive privileges need root\n");
    return 1;
  }
  CloseHandle(token);
  AgentTimings().guestServiceWaitMs = 0;
  platform::DeferHiveWriteBack();  // as the agent does at start-up

  const std::string small = work.File("small.hive");
  const std::string large = work.File("large.hive");
  WriteHive(small, 0, 256 * 1024);
  WriteHive(large, 300, largeMb * kMiB);
  const std::string target = ntfs ? "D:\\Windows\\System32\\config\\system" : d + "/Windows/System32/config/system";
  const std::string params =
      "actiontype=openstackdriver\npartitionvalue=D:\nsysdir=D:\\Windows\\System32\n"
      "windowsversion=WINDOWS2012_R2_64BIT\nENDFLAG";
  const std::map<std::string, std::string> conf = {{"active", "True"}, {"cloud_type", "bench"}};

  std::vector<double> cpu;  // of the last reg or direct call
  auto reg = [&](const std::string& hive) {
    if (ntfs ? !CopyFileA(hive.c_str(), target.c_str(), FALSE)
             : !fs::copy_file(hive, target, fs::copy_options::overwrite_existing)) {
      std::fprintf(stderr, "bench_registry: cannot copy %s to %s\n", hive.c_str(), target.c_str());
      std::exit(1);
    }
    CommonData record;
    TaskThreadParam param;
    param.pCommonData = &record;
    std::snprintf(param.param, sizeof(param.param), "%s", params.c_str());
    const double cpuBefore = bench::CpuSeconds();
    const double seconds = bench::Seconds([&] {
      runRegedit(param, [&conf](const char* key) -> std::optional<std::string> {
        const auto it = conf.find(key);
        return it == conf.end() ? std::nullopt : std::optional<std::string>(it->second);
      });
      if (platform::WriteBackHives() != ERROR_SUCCESS) std::fprintf(stderr, "write-back failed\n");
    });
    cpu.push_back(bench::CpuSeconds() - cpuBefore);
    const std::string answer = queryTaskAnswer(&record);
    if (answer != "Configure_MODIFY,ok,100") {
      std::fprintf(stderr, "bench_registry: REG answered %s; the agent's log:\n%s\n", answer.c_str(),
                   clonetest::ReadFileBytes(Logger::GetInstance().LogFile()).c_str());
      std::exit(1);
    }
    return seconds;
  };
  auto direct = [&](const std::string& hive) {
    const std::string copy = work.File("direct.hive");
    fs::copy_file(hive, copy, fs::copy_options::overwrite_existing);
    const double cpuBefore = bench::CpuSeconds();
    const double seconds = bench::Seconds([&] { DirectHivex(copy); });
    cpu.push_back(bench::CpuSeconds() - cpuBefore);
    return seconds;
  };

  bench::PrintLoad("at the start");
  std::vector<double> regSmall, regLarge, hivexSmall, hivexLarge;
  std::vector<double> regSmallCpu, regLargeCpu, hivexSmallCpu, hivexLargeCpu;
  reg(small);  // warms the page cache and the programs
  for (int r = 0; r < rounds; ++r) {
    regSmall.push_back(reg(small));
    regSmallCpu.push_back(cpu.back());
    regLarge.push_back(reg(large));
    regLargeCpu.push_back(cpu.back());
    hivexSmall.push_back(direct(small));
    hivexSmallCpu.push_back(cpu.back());
    hivexLarge.push_back(direct(large));
    hivexLargeCpu.push_back(cpu.back());
  }
  char out[kCmdOutputSize] = {};
  unloadP2vHive(out, sizeof(out));

  // reg export of a wide key beside hivexregedit --export, one round each.
  const size_t exportKeys =
      std::getenv("CLONE_BENCH_EXPORT_KEYS") ? std::strtoul(std::getenv("CLONE_BENCH_EXPORT_KEYS"), nullptr, 10) : 60000;
  const int exportLimit =
      std::getenv("CLONE_BENCH_EXPORT_LIMIT_S") ? std::atoi(std::getenv("CLONE_BENCH_EXPORT_LIMIT_S")) : 1800;
  WriteWideHive(c + "/wide.hive", exportKeys);
  const std::string regTool = REG_TOOL_BINARY;
  if (TimedShell(regTool + " load 'HKLM\\wide' 'C:\\wide.hive' >/dev/null", 60) < 0) return 1;
  const double regExport = TimedShell(regTool + " export 'HKLM\\wide\\Big' 'C:\\wide.reg' /y >/dev/null", exportLimit);
  TimedShell(regTool + " unload 'HKLM\\wide' >/dev/null", 60);
  const double hivexExport =
      TimedShell("hivexregedit --export " + c + "/wide.hive '\\Big' >" + work.File("wide-hivex.reg"), exportLimit);

  // One value looked up and one key exported, on keys of 2,000 and 8,000
  // values in a copy of the large hive, by reg (a process per command, the
  // hive loaded) and by hivexget and hivexregedit on the same file; rounds
  // interleaved.
  const std::vector<size_t> valueCounts = {2000, 8000};
  const std::string valuesHive = c + "/values.hive";
  fs::copy_file(large, valuesHive, fs::copy_options::overwrite_existing);
  AddWideValueKeys(valuesHive, valueCounts);
  struct ValueRuns {
    std::vector<double> regQuery, hivexGet, regExport, hivexExport;
  };
  std::map<size_t, ValueRuns> valueRuns;
  if (TimedShell(regTool + " load 'HKLM\\vals' 'C:\\values.hive' >/dev/null", 60) < 0) return 1;
  for (int r = 0; r < rounds; ++r) {
    for (size_t count : valueCounts) {
      const std::string key = "Values" + std::to_string(count);
      char last[32];
      std::snprintf(last, sizeof(last), "Value%05zu", count - 1);
      ValueRuns& runs = valueRuns[count];
      runs.regQuery.push_back(
          TimedShell(regTool + " query 'HKLM\\vals\\" + key + "' /v " + last + " >/dev/null", exportLimit));
      runs.hivexGet.push_back(TimedShell("hivexget " + valuesHive + " '\\" + key + "' " + last + " >/dev/null", exportLimit));
      runs.regExport.push_back(
          TimedShell(regTool + " export 'HKLM\\vals\\" + key + "' 'C:\\values.reg' /y >/dev/null", exportLimit));
      runs.hivexExport.push_back(TimedShell("hivexregedit --export " + valuesHive + " '\\" + key + "' >" +
                                                work.File("values-hivex.reg"),
                                            exportLimit));
    }
  }
  TimedShell(regTool + " unload 'HKLM\\vals' >/dev/null", 60);

  const double mb = 1.0 / kMiB;
  std::printf("REG, %d rounds interleaved, medians (guest wait shortened to 0 as in the tests), drive D: %s\n", rounds,
              ntfs ? "an NTFS volume of a disk image" : "a folder");
  std::printf("  anchor: REG on a %.1f MB hive      %8.2f s\n", fs::file_size(small) * mb, bench::Median(regSmall));
  std::printf("  REG on a %.1f MB hive              %8.2f s   ratio %.2fx (aim: within 2x)\n",
              fs::file_size(large) * mb, bench::Median(regLarge), bench::Median(regLarge) / bench::Median(regSmall));
  std::printf("  the same reads and writes directly with hivex in one process:\n");
  std::printf("    %.1f MB hive %8.3f s    %.1f MB hive %8.3f s\n", fs::file_size(small) * mb,
              bench::Median(hivexSmall), fs::file_size(large) * mb, bench::Median(hivexLarge));
  std::printf("  REG against hivex on the %.1f MB hive: ratio %.2fx (aim: within 3x)\n", fs::file_size(large) * mb,
              bench::Median(regLarge) / bench::Median(hivexLarge));
  std::printf("  CPU seconds (this process and its children), medians: REG %.3f s and %.3f s, hivex %.3f s and %.3f s\n",
              bench::Median(regSmallCpu), bench::Median(regLargeCpu), bench::Median(hivexSmallCpu),
              bench::Median(hivexLargeCpu));
  std::printf("export of a key of %zu sub-keys, one round each\n", exportKeys);
  std::printf("  reg export               %8.2f s%s\n", regExport, regExport < 0 ? " (failed or out of time)" : "");
  std::printf("  hivexregedit --export    %8.2f s\n", hivexExport);
  if (regExport > 0 && hivexExport > 0)
    std::printf("  ratio %.2fx (aim: within 3x)\n", regExport / hivexExport);
  std::printf("keys of many values in the %.1f MB hive, %d rounds interleaved, medians (a process per command)\n",
              fs::file_size(valuesHive) * mb, rounds);
  for (size_t count : valueCounts) {
    const ValueRuns& runs = valueRuns[count];
    std::printf("  %zu values: reg query /v %8.3f s, anchor hivexget %8.3f s: ratio %.2fx (aim: within 3x)\n", count,
                bench::Median(runs.regQuery), bench::Median(runs.hivexGet),
                bench::Median(runs.regQuery) / bench::Median(runs.hivexGet));
    std::printf("  %zu values: reg export   %8.3f s, anchor hivexregedit --export %8.3f s: ratio %.2fx (aim: within 3x)\n",
                count, bench::Median(runs.regExport), bench::Median(runs.hivexExport),
                bench::Median(runs.regExport) / bench::Median(runs.hivexExport));
  }
  const ValueRuns& few = valueRuns[valueCounts.front()];
  const ValueRuns& many = valueRuns[valueCounts.back()];
  std::printf("  %zu values against %zu (4x the values): reg query /v %.2fx, reg export %.2fx (aim: at most 4.5x)\n",
              valueCounts.back(), valueCounts.front(), bench::Median(many.regQuery) / bench::Median(few.regQuery),
              bench::Median(many.regExport) / bench::Median(few.regExport));
  bench::PrintLoad("at the end");
  return 0;
}
