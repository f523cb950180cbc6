#include "agent_limits.h"

#include <string>

Timings& AgentTimings() {
  static Timings timings;
  return timings;
}

uint32_t toolRunBoundFor(const char* keyword) {
  const Timings& t = AgentTimings();
  const std::string k = keyword ? keyword : "";
  if (k == "DISKPART" || k == "GET_VOLUME_INFO" || k == "RESTORE_VOLUME_INFO") return t.diskpartRunMs;
  if (k == "BCDEDIT" || k == "BOOTINI") return t.bootRunMs;
  if (k == "REG" || k == "MOUNTED_DEVICES" || k == "RESTORE_MOUNTED_DEVICES" || k == "SERVICE_FORBID")
    return t.registryRunMs;
  if (k == "FORMAT") return t.formatIdleMs;
  return t.toolRunMs;
}
