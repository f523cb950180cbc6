#include "agent_limits.h"

#include <cstdint>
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
  if (k == "FORMAT") return t.formatBaseMs;
  return t.toolRunMs;
}

uint32_t formatRunBound(uint64_t volumeBytes) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  const Timings& t = AgentTimings();
  // Every GiB begun counts whole. With at most 2^32 GiB counted, the product
  // and the sum stay within 64 bits; more passes the cap anyway.
  const uint64_t gibs = volumeBytes / kGiB + (volumeBytes % kGiB != 0 ? 1 : 0);
  if (gibs > UINT32_MAX && t.formatMsPerGiB != 0) return UINT32_MAX;
  const uint64_t ms = uint64_t{t.formatBaseMs} + gibs * t.formatMsPerGiB;
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}
