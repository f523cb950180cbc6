// A diskpart session: the selected disk, partition and volume, and the
// commands acting on the machine's disks through the layer. Partition-table
// writes go through platform/disk_table.h (per-disk lock, letters released
// with the volumes they named); letters through the layer's volume naming.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "diskpart_command.h"

namespace diskpart {

enum class Outcome { kDone, kFailed, kExit };

class Session {
 public:
  // Runs one command and appends what it prints to *out. kFailed ends a
  // script run (as diskpart does with /s).
  Outcome Run(const Command& command, std::string* out);

 private:
  Outcome Select(const Command& c, std::string* out);
  Outcome List(const Command& c, std::string* out);
  Outcome Detail(std::string* out);
  Outcome Online(std::string* out);
  Outcome ClearReadOnly(std::string* out);
  Outcome Clean(std::string* out);
  Outcome Convert(const Command& c, std::string* out);
  Outcome Create(const Command& c, std::string* out);
  Outcome Active(std::string* out);
  Outcome Assign(const Command& c, std::string* out);
  Outcome Remove(const Command& c, std::string* out);
  Outcome UniqueId(const Command& c, std::string* out);

  std::optional<unsigned> disk_;
  // The selected partition (or extended container) by its start on disk_;
  // its volume, when it has one, is the selected volume.
  std::optional<uint64_t> partitionStart_;
};

}  // namespace diskpart
