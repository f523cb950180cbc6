/*
 * Looks up a setting in conf.ini beside the program by line prefix, copies the matching line into
 * the caller's buffer and returns a pointer to its value. getConfigPath rebuilds the path on every
 * lookup and leaves it empty when the folder is unknown or the path is too long.
 */
#include "tmp_configer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "conf_file.h"
#include "logger.h"
#include "program_folder.h"
#include "system_info.h"

void TmpConfiger::getConfigPath() {
  std::memset(m_cfgPath, 0, sizeof(m_cfgPath));
  char folder[MAX_PATH] = {};
  if (getExeDirectory(folder, sizeof(folder)) == 0) return;
  const std::string path = std::string(folder) + "/conf.ini";
  if (path.size() >= sizeof(m_cfgPath)) return;
  std::memcpy(m_cfgPath, path.data(), path.size());
  // The open only checks that the file exists; a missing file keeps the path, and the read in
  // ReadTmpConfig then fails.
  FILE* f = std::fopen(m_cfgPath, "rb+");
  if (f == nullptr) {
    KLOG_WARN("Korvast config file not exist.");
    return;
  }
  std::fclose(f);
}

char* TmpConfiger::ReadTmpConfig(const char* name, char* buf, unsigned len) {
  if (len < 2) {
    KLOG_ERROR("bufferLen is less than 2!");
    return nullptr;
  }
  std::memset(buf, 0, len);
  getConfigPath();
  if (m_cfgPath[0] == '\0') {
    KLOG_ERROR("m_cfgPath' length is 0!");
    return nullptr;
  }
  std::vector<std::string> lines;
  if (!ConfFile(m_cfgPath).ReadLines(&lines)) {
    KLOG_ERROR("open %s failed.", "cfgReader");
    return nullptr;
  }
  // A line that does not fit the caller's buffer ends the search.
  const size_t maxLine = len - 2;
  const size_t nameLen = std::strlen(name);
  for (const std::string& line : lines) {
    if (line.size() > maxLine) return nullptr;
    if (!std::string_view(line).starts_with(name)) continue;
    std::memcpy(buf, line.data(), line.size());
    return buf + std::min(nameLen + 1, line.size());
  }
  return nullptr;
}
