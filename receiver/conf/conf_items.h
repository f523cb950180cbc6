// The receiver's process-wide paths and its items of config.cfg and conf.ini.
//
// The paths are set once by the program entry (SetReceiverFolder) before any
// other thread runs; tests point them at a folder of their own. conf.ini is
// read and changed through the shared conf.ini module, so its rewrites and
// appends are serialised with the agent's (one cross-process lock; a rewrite
// goes through a temporary file and a rename). Every function logs its own
// failure and returns false.
#pragma once

#include <cstdint>
#include <string>

// Kinds of ReadConfItem.
constexpr int kConfItemYesFlag = 4;    // out: uint32, 1 when the value is exactly "yes"
constexpr int kConfItemShortText = 8;  // out: 10 bytes, the value when it has at most 9 characters
constexpr int kConfItemKindLimit = 9;
constexpr size_t kShortTextSize = 10;

constexpr const char* kOutcomeItem = "RECONF_RESTORE_INFOR_NOTICE";
constexpr const char* kSnapNoticeItem = "SNAP_COMPLETE_NOTICE";
constexpr const char* kDebugLevelItem = "DEBUG_LEVEL";

struct ReceiverPaths {
  std::string folder;  // the program folder, ending with a separator
  std::string conf;    // folder + "conf.ini"
  std::string config;  // folder + "config.cfg"
  std::string logs;    // folder + "Logs/"
};

// `folder` must end with a separator.
void SetReceiverFolder(const std::string& folder);
const ReceiverPaths& GetReceiverPaths();

// The first line of the file at `path` that begins with `item` decides:
// kind 4 sets *(uint32*)out, kind 8 fills the 10-byte buffer (empty when the
// value is longer than 9 characters). A line without "=" has no value. False
// for a null argument, another kind, an unreadable file or no such line.
bool ReadConfItem(const char* path, const char* item, void* out, int kind);
// Rewrites conf.ini without the lines that begin with `item`.
bool DeleteConfItem(const char* item);
// Appends a line end, item, "=" and text to conf.ini.
bool WriteConfItem(const char* item, const char* text);
// Sets the IPv6 flag from the first conf.ini line that does not begin with
// skipItem and contains "ipv6": set when that line contains "True". False
// (flag unchanged) when conf.ini cannot be read; true otherwise.
bool ReadIpv6Flag(const char* skipItem);
bool Ipv6Flag();
