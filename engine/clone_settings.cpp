/*
 * Process-wide settings instance and a millisecond sleep over Sleep.
 */
#include "clone_settings.h"

#include "system_info.h"

CloneSettings& Settings() {
  static CloneSettings settings;
  return settings;
}

void SleepMs(uint32_t milliseconds) { Sleep(milliseconds); }
