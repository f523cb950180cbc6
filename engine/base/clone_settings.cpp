/*
 * Holds the process-wide settings and the sleep that SleepWhile steps with.
 */
#include "clone_settings.h"

#include "system_info.h"

CloneSettings& Settings() {
  static CloneSettings settings;
  return settings;
}

void SleepMs(uint32_t milliseconds) { Sleep(milliseconds); }

uint32_t CloneSettings::ClampCompressWorkers(uint32_t wanted) {
  if (wanted < 1) return 1;
  return wanted > kMaxCompressWorkers ? kMaxCompressWorkers : wanted;
}

uint32_t CloneSettings::DefaultCompressWorkers() {
  // Four processors give 3; one gives 0, raised to 1; twelve give 11, lowered to 8.
  return ClampCompressWorkers(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS) - 1);
}
