// The registry export format (.reg files): "Windows Registry Editor Version
// 5.00" files in UTF-16LE with a byte-order mark, as `reg export` writes
// them, and "REGEDIT4" or version 5 files in 8-bit text, which `reg import`
// also reads.
#pragma once

#include <string>
#include <vector>

#include "registry.h"

namespace regtool {

// One value line. `data` is in the registry interface's form: strings in
// this code page with their terminator, other types as stored.
struct RegFileValue {
  std::string name;  // empty: the key's default value ("@")
  bool remove = false;
  DWORD type = REG_SZ;
  std::string data;
};

struct RegFileKey {
  std::string path;  // full path with its root name, "HKEY_LOCAL_MACHINE\\p2v\\..."
  bool remove = false;
  std::vector<RegFileValue> values;
};

// The file's bytes: UTF-16LE with a byte-order mark.
std::string FormatRegFile(const std::vector<RegFileKey>& keys);

// Parses a file's bytes. Returns false with `error` set for a file without
// the header or with a line it cannot read.
bool ParseRegFile(const std::string& bytes, std::vector<RegFileKey>* keys, std::string* error);

}  // namespace regtool
