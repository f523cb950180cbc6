// Reads values from the agent's conf.ini beside the executable.
#pragma once

#include "win_types.h"

class TmpConfiger {
 public:
  // Pointer into `buf` at the value of the first conf.ini line that begins
  // with `name` (just behind the name and one more character), or null.
  // Lines longer than len - 2 characters end the search. A trailing carriage
  // return is not part of the value.
  char* ReadTmpConfig(const char* name, char* buf, unsigned len);

 private:
  void getConfigPath();
  char m_cfgPath[MAX_PATH] = {};
};
