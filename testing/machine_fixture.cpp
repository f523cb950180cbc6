/*
 * Keeps a machine description file in a temporary folder in step with the fixture's members and
 * points the machine environment variable at it. The changing methods update a member and call
 * Write, which rebuilds the whole JSON document from all members and replaces the file.
 */
#include "machine_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "machine.h"

namespace clonetest {

MachineFixture::MachineFixture() {
  // The old value is kept so the destructor can restore it, or unset the variable when there was
  // none.
  if (const char* old = std::getenv(platform::kMachineEnvVar)) {
    previous_ = old;
    hadPrevious_ = true;
  }
  std::filesystem::create_directories(StateFolder());
  // The file exists before the variable names it, so the variable never points at a missing file.
  Write();
  setenv(platform::kMachineEnvVar, DescriptionPath().c_str(), 1);
}

MachineFixture::~MachineFixture() {
  if (hadPrevious_)
    setenv(platform::kMachineEnvVar, previous_.c_str(), 1);
  else
    unsetenv(platform::kMachineEnvVar);
}

void MachineFixture::AddDisk(unsigned number, const std::string& image) {
  disks_[number] = image;
  Write();
}

std::string MachineFixture::AddBlankDisk(unsigned number, uint64_t sizeBytes) {
  const std::string image = dir_.File("disk" + std::to_string(number) + ".img");
  // Removing first drops any earlier image at the path; writing it empty and growing it with
  // resize_file gives a file of sizeBytes that reads as zeros.
  std::filesystem::remove(image);
  WriteFileBytes(image, "");
  std::filesystem::resize_file(image, sizeBytes);
  AddDisk(number, image);
  return image;
}

std::string MachineFixture::AddDrive(char letter, const std::string& folder) {
  const std::string path = folder.empty() ? dir_.File(std::string("drive_") + letter) : folder;
  std::filesystem::create_directories(path);
  drives_[letter] = path;
  Write();
  return path;
}

void MachineFixture::DelayReturn(unsigned disk, unsigned partition, unsigned rescans) {
  delays_.push_back({disk, partition, rescans});
  Write();
}

std::string MachineFixture::AddSystemDriver(const std::string& fileName) {
  const auto drive = drives_.find('C');
  // An existing drive C is reused wherever it is mapped; otherwise one is created in the temporary
  // folder.
  const std::string c = drive != drives_.end() ? drive->second : AddDrive('C');
  const std::string drivers = c + "/Windows/system32/drivers";
  std::filesystem::create_directories(drivers);
  WriteFileBytes(drivers + "/" + fileName, "driver");
  return drivers;
}

void MachineFixture::AddDynamicVolume(const std::string& guid, const std::vector<DynamicExtent>& extents, char letter) {
  dynamicVolumes_[guid] = extents;
  // A letter of 0 leaves any letter an earlier call recorded for this GUID in place; a repeated
  // GUID replaces its extents.
  if (letter != 0) dynamicLetters_[guid] = letter;
  Write();
}

void MachineFixture::Write() {
  nlohmann::json doc;
  // disks and drives are always written, as empty objects when nothing is mapped; the optional
  // strings are left out while empty.
  doc["disks"] = nlohmann::json::object();
  for (const auto& [n, p] : disks_) doc["disks"][std::to_string(n)] = p;
  if (!sectorSizes_.empty()) {
    doc["sectorSizes"] = nlohmann::json::object();
    for (const auto& [n, bytes] : sectorSizes_) doc["sectorSizes"][std::to_string(n)] = bytes;
  }
  doc["drives"] = nlohmann::json::object();
  for (const auto& [l, p] : drives_) doc["drives"][std::string(1, l)] = p;
  if (!systemHive_.empty()) doc["systemHive"] = systemHive_;
  if (!toolsFolder_.empty()) doc["toolsFolder"] = toolsFolder_;
  if (!bootStore_.empty()) doc["bootStore"] = bootStore_;
  doc["stateFolder"] = StateFolder();
  if (!dynamicVolumes_.empty()) {
    doc["dynamicVolumes"] = nlohmann::json::array();
    for (const auto& [guid, extents] : dynamicVolumes_) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& e : extents) list.push_back({{"disk", e.disk}, {"offset", e.offset}, {"length", e.length}});
      nlohmann::json entry = {{"guid", guid}, {"extents", list}};
      if (dynamicLetters_.count(guid)) entry["letter"] = std::string(1, dynamicLetters_.at(guid));
      doc["dynamicVolumes"].push_back(entry);
    }
  }
  // Once set, the list is written even when empty, so an empty list, meaning no scheduler, stays
  // distinct from no key at all.
  if (hasTrafficInterfaces_) doc["trafficInterfaces"] = trafficInterfaces_;
  // testSwitches appears only when some switch is on; then automountLetters and delayedReturns are
  // always present, holdUnflushedWrites only when true.
  if (automountLetters_ || !delays_.empty() || holdUnflushedWrites_) {
    nlohmann::json switches;
    switches["automountLetters"] = automountLetters_;
    switches["delayedReturns"] = nlohmann::json::array();
    for (const auto& d : delays_)
      switches["delayedReturns"].push_back({{"disk", d.disk}, {"partition", d.partition}, {"rescans", d.rescans}});
    if (holdUnflushedWrites_) switches["holdUnflushedWrites"] = true;
    doc["testSwitches"] = switches;
  }
  // Write beside and rename, so a reader never sees half a file; the new
  // modification time makes the layer read it again.
  const std::string tmp = DescriptionPath() + ".tmp";
  WriteFileBytes(tmp, doc.dump(2));
  std::filesystem::rename(tmp, DescriptionPath());
}

}  // namespace clonetest
