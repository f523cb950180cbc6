// The hives under HKEY_LOCAL_MACHINE: the environment's own SYSTEM hive (the
// machine description's file, worked on in place) and the hives loaded by
// RegLoadKeyA (a working copy each, recorded in the layer state's mount
// table; beside the copy, a record of each process that holds key handles
// inside it). Used by registry.cpp; every call takes
// the layer state's lock for its own update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win_types.h"

namespace platform {

struct HiveLocation {
  std::string name;          // the mount name as given ("SYSTEM", "p2v")
  std::string file;          // the file operations work on
  std::string lockName;      // its lock in the state folder
  bool environment = false;  // the environment's own SYSTEM hive
  uint64_t generation = 0;   // a loaded hive's generation in the mount table
};

// The hive mounted under `name` (case-insensitive), if any.
std::optional<HiveLocation> FindHive(const std::string& name);

// The mount names of the loaded hives.
std::vector<std::string> LoadedHiveNames();

// Counts a key handle opened (+1) or closed (-1) by this process inside a
// loaded hive; the environment's hive keeps no count.
void NoteHandle(const std::string& hive, int delta);

// Loads `file` (native path) as `name`; returns a Windows error.
DWORD LoadHive(const std::string& name, const std::string& file);
// Unloads `name`; returns a Windows error.
DWORD UnloadHive(const std::string& name);
// A write-back stopped by a test (Windows' code for an aborted operation).
constexpr DWORD kWriteBackStopped = 995;

// Writes `name` back when changed: the pages its working copy changed
// since the last write-back, in Windows' order (log, file marked as being
// written, pages, base block), or the whole file when they are not known.
// Returns a Windows error. Tests stop a write-back of pages before its step
// `stopAfter` (0 to 3), as a power cut there would, with kWriteBackStopped.
DWORD WriteBackHive(const std::string& name, int stopAfter = -1);

}  // namespace platform
