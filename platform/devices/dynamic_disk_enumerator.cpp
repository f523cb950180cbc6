/*
 * Probes each "\\.\PhysicalDrive0" to 99 by opening it for reading and writing. Each drive that
 * opens is fed to one shared LdmParser. Finalize then links the whole database, and its volumes
 * and disks replace the maps. Every failure becomes a line of text, and the scan goes on.
 */
#include "dynamic_disk_enumerator.h"

#include <exception>
#include <string>

#include "file_api.h"

namespace {
constexpr int kMaxDrives = 100;
}

bool DynamicDiskEnumerator::ParseAllDisks() {
  LdmParser parser;
  m_errors.clear();
  for (int n = 0; n < kMaxDrives; ++n) {
    const std::string path = "\\\\.\\PhysicalDrive" + std::to_string(n);
    HANDLE probe = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE) continue;
    // The probe only tests that the drive opens. It is closed before Parse, which receives just
    // the path.
    CloseHandle(probe);
    try {
      if (!parser.Parse(path.c_str())) m_errors.push_back("LdmParser::Parse " + path + " failed");
    } catch (const std::exception& e) {
      m_errors.push_back("LdmParser::Parse " + path + " failed: " + e.what());
    }
  }
  try {
    parser.Finalize();
  } catch (const std::exception& e) {
    m_errors.push_back(std::string("LdmParser::Finalize failed: ") + e.what());
    // When linking fails, no partial result is kept from the drives that did parse.
    m_volumes.clear();
    m_disks.clear();
    return true;
  }
  m_volumes = parser.GetVolumes();
  m_disks = parser.GetDisks();
  return true;
}
