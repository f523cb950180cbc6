/*
 * Turns the agent's raw answers into readable text through table lookups and a small parser.
 * IsAgentCommand checks a keyword against the fixed command list. DescribeAgentError strips the
 * optional error prefix and looks up the remaining word in the code table. ReadableDetail takes
 * apart the quoted field list the agent publishes. The three functions share no state and can be
 * called in any order.
 */
#include "agent_codes.h"

#include <string_view>

namespace migration {

namespace {

// IsAgentCommand matches these exactly and case-sensitively, so "Query" or "QUERY " is not a
// command.
constexpr const char* kCommands[] = {
    "DISKPART",    "FORMAT",           "REG",        "MOUNTED_DEVICES",         "RESTORE_MOUNTED_DEVICES",
    "COLLECTLOGS", "VELKORD",          "SNAP_COMPLETE_NOTICE", "GET_VOLUME_INFO", "RESTORE_VOLUME_INFO",
    "BCDEDIT",     "SERVICE_FORBID",   "BOOTINI",    "CONNECT",                 "SET_MIGRATE_SPEED_START",
    "SET_MIGRATE_SPEED_FINISH",        "GET_MIGRATE_REAL_SPEED", "GET_MIGRATE_AVE_SPEED", "GET_VERSION", "QUERY",
};

// This is stripped only when it begins the code, so a bare word such as "BCDEDIT" is looked up as
// it stands.
constexpr std::string_view kErrorPrefix = "ErrorCode=MIGRATE_ERROR_";

struct CodeText {
  const char* word;
  const char* text;
};

// The words here are the part after kErrorPrefix. Any word not listed, including an empty one,
// gets the generic sentence.
constexpr CodeText kTexts[] = {
    {"CLEAN", "a disk could not be cleaned, or the volume letters could not be changed (modifyvolnames)"},
    {"CONVERT", "the disk could not be converted to the partition style asked"},
    {"CREATE", "the partition could not be created"},
    {"ACTIVE", "the partition could not be marked active"},
    {"SIGNATURE", "the disk signature could not be written"},
    {"OFFSYSNC_MODIFYVOLUME", "the volume letters could not be set for the offline synchronisation"},
    {"FORMAT", "the volume could not be formatted"},
    {"GET_VOLUME_INFOR", "the target volumes could not be measured for the receiver (conf.ini)"},
    {"RESTORE_VOLUME_INFOR", "the receiver's volume table could not be restored (conf.ini)"},
    {"RECONFIG_RESTORE_VOLUME_INFOR", "the receiver did not restore the target (or the notice had no value)"},
    {"RECEIVER_NOT_RUNNING", "no receiver is running and none wrote an outcome"},
    {"REG_PARAMETER", "the REG command's parameters are not right"},
    {"LOAD_P2V", "the copied system's SYSTEM hive could not be loaded"},
    {"LOAD_P2V_QUERY", "the loaded SYSTEM hive could not be read"},
    {"INSTALL_OPENSTACK_DRIVERS", "the drivers could not be copied into the copied system"},
    {"CONFIG_BYOD", "the activation script could not be placed in the copied system"},
    {"SERVICE_FORBID", "a service of the copied system could not be disabled"},
    {"MOUNTED_DEVICES", "the copied system's MountedDevices entries could not be rewritten"},
    {"EXPORT_MOUNTEDDEVICES", "the copied system's MountedDevices key could not be exported"},
    {"IMPORT_MOUNTEDDEVICES", "the saved MountedDevices key could not be imported"},
    {"BCDEDIT", "the boot configuration could not be rewritten"},
    {"NOT_AVAILABLE", "the command is not available in this agent"},
    {"CREATE_THREAD", "the agent could not start the command's thread"},
};

}  // namespace

bool IsAgentCommand(const std::string& keyword) {
  for (const char* command : kCommands) {
    if (keyword == command) return true;
  }
  return false;
}

std::string DescribeAgentError(const std::string& errorCode) {
  std::string_view word = errorCode;
  // substr clamps to the string's length, so a code shorter than the prefix fails this test and is
  // compared whole.
  if (word.substr(0, kErrorPrefix.size()) == kErrorPrefix) word.remove_prefix(kErrorPrefix.size());
  for (const auto& entry : kTexts) {
    if (word == entry.word) return entry.text;
  }
  return "an error code without a text here (see the agent's log)";
}

std::string ReadableDetail(const std::string& detail) {
  // Anything that does not start and end with a quote, including an empty or one-character detail,
  // is returned unchanged.
  if (detail.size() < 2 || detail.front() != '"' || detail.back() != '"') return detail;
  // "a","b","/0": fields never hold a quote followed by a comma (the agent
  // turns commas into dots), so the separators are plain.
  std::string out;
  size_t at = 0;
  while (at < detail.size()) {
    // Each field must open with a quote exactly where the previous field and its comma ended. A
    // quote inside a field, as in "a"b", leaves another character here or at the comma check, and
    // the whole detail comes back as it is.
    if (detail[at] != '"') return detail;
    const size_t end = detail.find('"', at + 1);
    if (end == std::string::npos) return detail;
    const std::string field = detail.substr(at + 1, end - at - 1);
    // The end marker and empty fields are dropped. For example, "E","NTFS","/Q","/0" gives E;
    // NTFS; /Q, and "","/0" gives an empty string.
    if (field != "/0" && !field.empty()) out += (out.empty() ? "" : "; ") + field;
    at = end + 1;
    // A field is followed either by the end of the text or by exactly one comma before the next
    // quoted field.
    if (at < detail.size()) {
      if (detail[at] != ',') return detail;
      ++at;
    }
  }
  return out;
}

}  // namespace migration
