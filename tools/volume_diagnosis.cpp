/*
 * Checks a source volume the way the engine looks it up: it opens the volume's device for reading,
 * then reads the file-system name of its root, and turns the first failure into a sentence naming
 * the volume.
 */
#include "volume_diagnosis.h"

#include <string>

#include "file_api.h"
#include "volume_naming.h"

std::string DiagnoseSourceVolume(const std::string& path) {
  // The volume's device is its path without the trailing backslash.
  const std::string device = !path.empty() && path.back() == '\\' ? path.substr(0, path.size() - 1) : path;
  // The device form has no trailing backslash. Sharing read and write lets the open succeed while
  // others use the volume.
  HANDLE h = CreateFileA(device.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // These three errors mean no such volume exists. Any other error gets the generic message with
    // its code.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME) {
      return "the source volume " + path + " does not exist on this machine (list-volumes lists its volumes)";
    }
    return "the source volume " + path + " cannot be opened (error " + std::to_string(error) + ")";
  }
  CloseHandle(h);
  char fileSystem[MAX_PATH] = {};
  // GetVolumeInformationA needs the root with its trailing backslash, so it is added back.
  const std::string root = device + "\\";
  if (!GetVolumeInformationA(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fileSystem, MAX_PATH)) {
    return "the source volume " + path + " holds no file system that is recognised (neither NTFS nor FAT32)";
  }
  const std::string name = fileSystem;
  if (name == "NTFS" && path.find("HarddiskVolume") != std::string::npos) {
    // The engine takes a harddisk-volume path as a FAT32 volume.
    return "the source volume " + path + " holds NTFS: give an NTFS volume by its GUID path (list-volumes shows it)";
  }
  if (name != "NTFS" && name != "FAT32") {
    return "the source volume " + path + " holds " + name + ", neither NTFS nor FAT32";
  }
  return "";
}
