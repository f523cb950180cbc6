/*
 * Collects the dynamic volumes and disks of every physical drive that opens: each drive path goes
 * to one shared LdmParser, and only after the scan does Finalize combine what was read into the
 * two maps the getters return.
 */
#include "dynamic_disk_enumerator.h"

#include <cstdio>
#include <exception>
#include <string>

#include "file_api.h"
#include "log_writer.h"

namespace {
constexpr int kMaxDrives = 100;
}

bool DynamicDiskEnumerator::ParseAllDisks() {
  LdmParser parser;
  for (int n = 0; n < kMaxDrives; ++n) {
    const std::string path = "\\\\.\\PhysicalDrive" + std::to_string(n);
    HANDLE probe = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    // A drive number that does not open is skipped; a gap in the numbering does not end the scan.
    if (probe == INVALID_HANDLE_VALUE) continue;
    CloseHandle(probe);
    try {
      if (!parser.Parse(path.c_str())) LOG_ERROR("LdmParser::Parse %s failed", path.c_str());
    } catch (const std::exception& e) {
      LOG_ERROR("LdmParser::Parse %s failed: %s", path.c_str(), e.what());
    }
  }
  try {
    // Finalize runs once over all drives; if it throws, both maps are emptied and the call still
    // returns true.
    parser.Finalize();
  } catch (const std::exception& e) {
    LOG_ERROR("LdmParser::Finalize failed: %s", e.what());
    m_volumes.clear();
    m_disks.clear();
    return true;
  }
  m_volumes = parser.GetVolumes();
  m_disks = parser.GetDisks();
  return true;
}
