// One line of a diskpart script, parsed: the command word, its object and
// its parameters. Words are case-insensitive and may be shortened to any
// prefix of at least three letters (the short words "efi" and "msr" in
// full); blanks around "=" are allowed ("size = 500").
#pragma once

#include <cstdint>
#include <string>

namespace diskpart {

enum class Verb { kSelect, kList, kDetail, kOnline, kAttributes, kClean, kConvert, kCreate, kActive, kAssign,
                  kRemove, kUniqueId, kExit };
enum class Object { kNone, kDisk, kVolume, kPartition };
enum class PartitionKind { kPrimary, kExtended, kLogical, kEfi, kMsr };
enum class ConvertTo { kGpt, kMbr, kBasic, kDynamic };

struct Command {
  Verb verb = Verb::kExit;
  Object object = Object::kNone;
  std::string target;  // select: a number, or a letter for a volume
  PartitionKind kind = PartitionKind::kPrimary;  // create
  ConvertTo convertTo = ConvertTo::kBasic;       // convert
  uint64_t sizeMb = 0;                           // create: 0 = the whole free region
  uint64_t alignKb = 0;                          // create: 0 = the default alignment
  char letter = 0;                               // assign, remove: 0 = none given
  std::string id;                                // uniqueid: empty = show the identifier
};

// Parses one line (no line end). False with an error text when the line is
// not a command this tool knows or its parameters are wrong. Blank lines
// are the caller's to skip.
bool ParseCommand(const std::string& line, Command* command, std::string* error);

}  // namespace diskpart
