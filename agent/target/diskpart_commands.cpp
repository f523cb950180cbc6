/*
 * Carries out diskpart tasks for the agent. runDiskPart parses key=value parameter lines into
 * DiskPartParams, refuses over-long lines and unknown actions, and gives runLetterAction the first
 * chance at the request. It then checks each field against a regex shape and dispatches to clean,
 * convert, remove, partition creation, active or disk-id changes, each of which publishes ok or
 * fail on the task record. Scripts go through runCmdAndGetResult in diskpart mode and are capped
 * at 499 characters. Success is judged by diskpart's exit code, by success sentences in its
 * output, or, for creation, by both plus a fresh volume listing. Clean bypasses diskpart and
 * deletes each disk's layout with device I/O controls.
 */
#include "diskpart_commands.h"

#include <cstring>
#include <regex>

#include "agent_limits.h"
#include "cmd_runner.h"
#include "command_format.h"
#include "file_api.h"
#include "ioctl.h"
#include "logger.h"
#include "process.h"
#include "registry.h"
#include "system_disk.h"
#include "volume_letters.h"

namespace {

// The mode value that runCmdAndGetResult is given for diskpart scripts.
constexpr int kDiskpartMode = 1;
constexpr size_t kScriptLimit = 499;  // the script buffer holds 500 bytes
constexpr DWORD kMaxDiskCount = 100;  // disk numbers have at most two digits
constexpr const char* kDiskPrefix = "disk ";
// The sentence RunCreation requires in diskpart's output.
constexpr const char* kCreatedText = "DiskPart succeeded in creating the specified partition";
// onlineDisk and convertDisk count any output containing this word as success.
constexpr const char* kSuccessText = "successfully";
constexpr const char* kOnlineText = "already online";
constexpr const char* kDiskEnumKey = "SYSTEM\\CurrentControlSet\\Services\\Disk\\Enum";
constexpr const char* kDiskEnumCount = "Count";
// A disk number is appended, for example "\\\\.\\PhysicalDrive3".
constexpr const char* kPhysicalDrive = "\\\\.\\PhysicalDrive";
constexpr const char* kVolumeWord = "Volume ";
// In "* Volume 3     S" the letter sits 13 characters after the V of "Volume".
constexpr size_t kLetterColumn = 13;  // the Ltr column's letter, counted from "Volume"
constexpr size_t kMaxMarker = 2;      // "* " before the selected row

// Each shape must match the whole value; for example, "disk 7" and "disk 12" fit, while "disk 123"
// does not.
constexpr const char* kDiskShape = "disk [0-9]{1,2}";
// -1 stands for the size clause being left out by formCreatePartitionCmd.
constexpr const char* kSizeShape = "-1|[0-9]{1,12}";
constexpr const char* kAlignShape = "[0-9]{1,12}";
constexpr const char* kLetterShape = "[A-Z]";
constexpr const char* kPartitionShape = "[0-9]{1,3}";
// Either eight hex digits or a braced GUID.
constexpr const char* kSignatureShape =
    "[0-9A-Fa-f]{8}|\\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\}";
// Spelled out letter by letter so that any mix of case is accepted.
constexpr const char* kDiskTypeShape = "[Gg][Pp][Tt]|[Mm][Bb][Rr]|[Bb][Aa][Ss][Ii][Cc]|[Dd][Yy][Nn][Aa][Mm][Ii][Cc]";

// regex_match requires the entire string to match; the regex is compiled on every call.
bool Shaped(const std::string& value, const char* shape) { return std::regex_match(value, std::regex(shape)); }

// One diskpart script through the runner. False when the script is too long
// or the runner could not run it; `exitCode` (when given) is diskpart's.
bool RunScript(const std::string& script, std::string* out, DWORD* exitCode = nullptr) {
  out->clear();
  // Starts as STILL_ACTIVE, so unless the runner writes a code, callers that compare it with 0 see
  // failure.
  if (exitCode) *exitCode = STILL_ACTIVE;
  // An over-long script is refused before anything runs, leaving out empty.
  if (script.size() > kScriptLimit) {
    KLOG_ERROR("the diskpart script is longer than %zu characters: %s", kScriptLimit, script.c_str());
    return false;
  }
  // Zeroed, so output the runner never fills reads as an empty string.
  char text[kCmdOutputSize] = {};
  const int started = runCmdAndGetResult(kDiskpartMode, script.c_str(), text, sizeof(text), nullptr, exitCode);
  *out = text;
  return started != 0;
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Passes one, two or three values to formResultString depending on which trailing arguments are
// null, and closes the list with kResultSentinel.
std::string Detail(const char* a, const char* b = nullptr, const char* c = nullptr) {
  char detail[kFailDetailSize] = {};
  if (b == nullptr) return formResultString(detail, a, kResultSentinel);
  if (c == nullptr) return formResultString(detail, a, b, kResultSentinel);
  return formResultString(detail, a, b, c, kResultSentinel);
}

// Setting the task name and publishing the failure both happen while the TaskInfoGuard is held.
void PublishFailNamed(CommonData* record, const char* taskName, const char* codeWord, const std::string& detail) {
  TaskInfoGuard guard;
  setTaskName(record, taskName);
  publishTaskFail(record, codeWord, detail.c_str());
}

// Fails unless the value exists, is REG_DWORD, and is exactly one DWORD long.
bool ReadDiskCount(DWORD* count) {
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDiskEnumKey, 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) {
    KLOG_ERROR("open SYSTEM\\CurrentControlSet\\Services\\Disk\\Enum\\Count Error,%ld", static_cast<long>(status));
    return false;
  }
  DWORD type = 0;
  // In: the buffer size; out: the number of bytes written.
  DWORD size = sizeof(*count);
  status = RegQueryValueExA(key, kDiskEnumCount, nullptr, &type, reinterpret_cast<LPBYTE>(count), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(*count)) {
    KLOG_ERROR("get SYSTEM\\CurrentControlSet\\Services\\Disk\\Enum\\Count Error,%ld", static_cast<long>(status));
    return false;
  }
  return true;
}

// Opens the physical drive for reading and writing and deletes its partition layout. Only if that
// succeeds is the drive asked to update its properties, so the changed layout is picked up. The
// handle is closed either way, and the result is true only when both controls succeed.
bool WipeDisk(DWORD number) {
  const std::string path = kPhysicalDrive + std::to_string(number);
  HANDLE disk = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (disk == INVALID_HANDLE_VALUE) {
    KLOG_ERROR("CreateFile  Error:%ld", static_cast<long>(GetLastError()));
    return false;
  }
  DWORD returned = 0;
  bool ok = DeviceIoControl(disk, IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, nullptr, 0, &returned, nullptr);
  if (!ok) {
    KLOG_ERROR("IOCTL_DISK_DELETE_DRIVE_LAYOUT Error: %ld", static_cast<long>(GetLastError()));
  } else if (!(ok = DeviceIoControl(disk, IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &returned,
                                    nullptr))) {
    KLOG_ERROR("IOCTL_DISK_UPDATE_PROPERTIES Error: %ld", static_cast<long>(GetLastError()));
  }
  CloseHandle(disk);
  return ok;
}

// A diskpart script that creates a partition: 0 when diskpart ended with 0
// and printed the success sentence, and, when `letter` is given, a fresh
// listing shows a volume with that letter (the sentence comes before the
// assign, which may still fail).
int RunCreation(const std::string& script, std::string* result, const std::string& letter = std::string()) {
  DWORD exitCode = STILL_ACTIVE;
  if (!RunScript(script, result, &exitCode)) {
    KLOG_ERROR("runCmdAndGetResult():[%s] failed!", script.c_str());
    return 1;
  }
  // A zero exit without the creation sentence still counts as failure.
  if (exitCode != 0 || !Contains(*result, kCreatedText)) {
    KLOG_ERROR("diskpart ended with %lu: %s", static_cast<unsigned long>(exitCode), result->c_str());
    return 1;
  }
  std::string volume;
  // Checked with a fresh "list volume" listing.
  if (!letter.empty() && findVolumeByLetter(letter, &volume) != 0) {
    KLOG_ERROR("no volume shows the letter %s after the creation", letter.c_str());
    return 1;
  }
  return 0;
}

// The exact, case-sensitive action words that create partitions; "MSR" is upper case.
bool IsCreateAction(const std::string& action) {
  for (const char* word : {"primary", "efi", "extended", "MSR", "logical"})
    if (action == word) return true;
  return false;
}

// Runs an action whose outcome is diskpart's exit code (active, signature,
// remove).
bool RunJudgedByExit(const std::string& script, const char* logLabel) {
  std::string out;
  DWORD exitCode = STILL_ACTIVE;
  // The output is logged whether or not the script started.
  const bool started = RunScript(script, &out, &exitCode);
  if (!started) KLOG_ERROR("runCmdAndGetResult():%s failed!", script.c_str());
  KLOG_INFO("%s%s", logLabel, out.c_str());
  if (started && exitCode != 0) KLOG_ERROR("diskpart ended with %lu", static_cast<unsigned long>(exitCode));
  return started && exitCode == 0;
}

// Chooses the script from the disk's current partition count n. With n below 3, or a GPT disk
// type, it creates a partition of the requested type. With exactly 3 it creates an extended
// partition and then a logical one inside it. With 4 it refuses, so failed stays 1. Above 4 it
// creates a logical partition. For example, n=3 runs two scripts.
void RunCreate(const DiskPartParams& p, CommonData* record) {
  setTaskName(record, "DISK_FDISKANDMKFS");
  // A failed listing gives 0, which leads to the primary path.
  const int n = getPartitionNum(p.disk);
  std::string result;
  int failed = 1;
  if (n < 3 || Contains(p.diskType, "GPT")) {
    failed = createprimarypartition(p, &result);
  } else if (n == 3) {
    failed = createextendpartition(p, &result);
  } else if (n == 4) {
    KLOG_ERROR("disk %s already holds four partitions", p.disk.c_str());
  } else {
    failed = createlogicpartition(p, &result);
  }
  if (failed == 0) {
    publishTaskOk(record);
    return;
  }
  publishTaskFail(record, "CREATE", Detail(p.disk.c_str(), p.letter.c_str(), p.size.c_str()).c_str());
}

// The name and zero progress are set under the guard before the conversion starts.
void RunConvert(const DiskPartParams& p, CommonData* record) {
  {
    TaskInfoGuard guard;
    setTaskName(record, "DISK_FDISKANDMKFS");
    setTaskProcess(record, 0);
  }
  std::string out;
  if (convertDisk(p.disk, p.diskType, &out) == 0) {
    publishTaskOk(record);
    return;
  }
  // diskpart's output, cut to fit the detail buffer, is the detail; the disk is used only when
  // there is no output.
  const std::string detail = out.empty() ? Detail(p.disk.c_str()) : out.substr(0, kFailDetailSize - 1);
  publishTaskFail(record, "CONVERT", detail.c_str());
}

// Remove sets no task name; its failures and refusals publish
// "ErrorCode=MIGRATE_ERROR_REMOVE" with the letter, and a successful remove
// changes no field of the record.
void PublishRemoveFail(const DiskPartParams& p, CommonData* record) {
  publishTaskFail(record, "REMOVE", Detail(p.letter.c_str()).c_str());
}

// Looks up the volume by letter and refuses any volume that volumeOffSystemDisk rejects; only then
// does it run diskpart's remove.
void RunRemove(const DiskPartParams& p, CommonData* record) {
  std::string volume;
  if (findVolumeByLetter(p.letter, &volume) != 0) {
    KLOG_ERROR("no volume is named by the letter");
    return PublishRemoveFail(p, record);
  }
  if (!volumeOffSystemDisk(p.letter[0])) return PublishRemoveFail(p, record);
  const std::string script = formRemoveVolumeCmd(volume);
  if (!RunJudgedByExit(script, "remove volume result:")) PublishRemoveFail(p, record);
}

// What a refusal of the action's parameters publishes: the action's failure,
// or, for an action word that names no action, DISKPART's own.
void PublishRefusal(const DiskPartParams& p, CommonData* record) {
  const std::string& a = p.action;
  if (a == "clean") return PublishFailNamed(record, "DISK_FDISKANDMKFS", "CLEAN", Detail(p.disk.c_str()));
  if (a == "convert") return PublishFailNamed(record, "DISK_FDISKANDMKFS", "CONVERT", Detail(p.disk.c_str()));
  if (a == "remove") return PublishRemoveFail(p, record);
  if (IsCreateAction(a))
    return PublishFailNamed(record, "DISK_FDISKANDMKFS", "CREATE",
                            Detail(p.disk.c_str(), p.letter.c_str(), p.size.c_str()));
  if (a == "active")
    return PublishFailNamed(record, "Configure_MODIFY", "ACTIVE", Detail(p.disk.c_str(), p.letter.c_str()));
  if (a == "signature")
    return PublishFailNamed(record, "DISK_FDISKANDMKFS", "SIGNATURE", Detail(p.disk.c_str(), p.signature.c_str()));
  // modifyvolnames refusals publish under the CLEAN code word with the DISKPART task name.
  if (a == "modifyvolnames") return PublishFailNamed(record, "DISKPART", "CLEAN", Detail(p.disk.c_str()));
  if (a == "modifyvolnames4offsync")
    return PublishFailNamed(record, "DISKPART", "OFFSYSNC_MODIFYVOLUME", Detail(p.disk.c_str()));
  // An unknown action word becomes the detail itself.
  publishTaskFail(record, "DISKPART", Detail(a.c_str()).c_str());
}

}  // namespace

// Walks the key=value lines. Lines with an empty value are skipped, so they never clear a field,
// and when a key repeats the later non-empty value wins. Unknown keys are ignored, and
// partitiontype fills the action field. lineTooLong records whether the walker failed on a line
// that did not fit.
DiskPartParams parseDiskPartParams(const char* paramText) {
  DiskPartParams p;
  ParamWalker walker(paramText);
  char key[kParamLineSize];
  char value[kParamLineSize];
  const std::pair<const char*, std::string*> fields[] = {
      {"disk", &p.disk},          {"partitiontype", &p.action}, {"size", &p.size},  {"letter", &p.letter},
      {"disksignature", &p.signature}, {"disktype", &p.diskType}, {"align", &p.align},
  };
  while (walker.Next(key, sizeof(key), value, sizeof(value))) {
    KLOG_INFO("keyAndValuePair: %s=%s, key: %s, value: %s", key, value, key, value);
    if (value[0] == '\0') continue;
    for (const auto& [name, field] : fields) {
      if (std::strcmp(key, name) != 0) continue;
      *field = field == &p.disk ? std::string(kDiskPrefix) + value : std::string(value);
      break;
    }
  }
  p.lineTooLong = walker.Failed();
  return p;
}

// A size of "-1" drops the size clause and an align of "0" drops the align clause. For example,
// ("disk 1","primary","1024","E","0") gives "select disk 1\ncreate partition primary size =
// 1024\nassign letter = E".
std::string formCreatePartitionCmd(const std::string& disk, const std::string& type, const std::string& size,
                                   const std::string& letter, const std::string& align) {
  std::string script = "select " + disk + "\ncreate partition " + type;
  if (size != "-1") script += " size = " + size;
  if (align != "0") script += " align = " + align;
  return script + "\nassign letter = " + letter;
}

// The extended partition gets no size and no letter; the logical partition created after it
// carries both.
std::string formCreateExtendPartitionCmd(const std::string& disk, const std::string& align) {
  std::string script = "select " + disk + " \ncreate partition extended";
  if (align != "0") script += " align = " + align;
  return script + "\n";
}

// For active, the letter field carries a partition number, checked against kPartitionShape.
std::string formActivePartitionCmd(const std::string& disk, const std::string& partition) {
  return "select " + disk + "\nselect partition " + partition + "\nactive\n";
}

std::string formRemoveVolumeCmd(const std::string& volume) { return "select " + volume + "\nremove \n"; }

std::string formUniqueIdDiskCmd(const std::string& disk, const std::string& signature) {
  return "select " + disk + "\nuniqueid disk id=" + signature + "\n";
}

std::string formConvertDiskCmd(const std::string& disk, const std::string& type) {
  return "select " + disk + " \nconvert " + type + " \n";
}

// Brings the disk online, clears its read-only attribute, and ends with exit.
std::string formOnlineDiskCmd(const std::string& diskNumber) {
  return "select disk " + diskNumber + " \nONLINE DISK \natt disk clear readonly \nexit \n";
}

std::string formListPartitionCmd(const std::string& disk) { return "select " + disk + " \nlist partition \n"; }

// Only one or two digits are accepted. Even when the runner fails, the output it left is still
// searched, and empty output gives false.
bool onlineDisk(const char* diskNumber) {
  if (diskNumber == nullptr || !Shaped(diskNumber, "[0-9]{1,2}")) {
    KLOG_ERROR("Online disk %s failed: not a disk number.", diskNumber ? diskNumber : "(null)");
    return false;
  }
  const std::string script = formOnlineDiskCmd(diskNumber);
  std::string out;
  if (!RunScript(script, &out)) KLOG_ERROR("runCmdAndGetResult():%s failed!", script.c_str());
  if (Contains(out, kSuccessText) || Contains(out, kOnlineText)) {
    KLOG_INFO("Online disk %s successfully.", diskNumber);
    return true;
  }
  KLOG_ERROR("Online disk %s failed.", diskNumber);
  KLOG_ERROR("%s", out.c_str());
  return false;
}

// Counts "Partition" in diskpart's listing and subtracts one for the column header. For example, a
// header and two rows give 3-1=2; a failed run gives -1, which is clamped to 0.
int getPartitionNum(const std::string& disk) {
  const std::string script = formListPartitionCmd(disk);
  std::string out;
  if (!RunScript(script, &out)) KLOG_ERROR("runCmdAndGetResult():[%s] fail!", script.c_str());
  const int rows = static_cast<int>(countSubString(out.c_str(), "Partition")) - 1;  // less the column header
  return rows < 0 ? 0 : rows;
}

// Returns 0 only when the output contains "successfully"; out keeps the output for the failure
// detail.
int convertDisk(const std::string& disk, const std::string& type, std::string* out) {
  const std::string script = formConvertDiskCmd(disk, type);
  if (!RunScript(script, out)) {
    KLOG_ERROR("runCmdAndGetResult():[%s] failed.", script.c_str());
    return 1;
  }
  return Contains(*out, kSuccessText) ? 0 : 1;
}

// Goes row by row. A row counts only when "Volume " starts within its first two characters with
// nothing but spaces or "*" before it, a volume number follows, and the given letter stands alone
// at column at+13. For example, "* Volume 3     S  ..." yields "Volume 3".
bool findVolumeInListing(const std::string& listing, char letter, std::string* volume) {
  size_t begin = 0;
  while (begin < listing.size()) {
    size_t end = listing.find('\n', begin);
    if (end == std::string::npos) end = listing.size();
    const std::string row = listing.substr(begin, end - begin);
    begin = end + 1;
    const size_t at = row.find(kVolumeWord);
    if (at == std::string::npos || at > kMaxMarker || row.find_first_not_of(" *") < at) continue;
    const size_t digits = at + std::strlen(kVolumeWord);
    const size_t digitsEnd = row.find_first_not_of("0123456789", digits);
    // The header has "###" where the number goes, and a row that ends right after its digits has
    // no letter column.
    if (digitsEnd == digits || digitsEnd == std::string::npos) continue;  // the column header, or a cut row
    const size_t column = at + kLetterColumn;
    // The letter must be preceded by a space and followed by a space or the end of the row, so
    // text that merely contains the letter does not match.
    if (row.size() <= column || row[column] != letter || row[column - 1] != ' ') continue;
    if (column + 1 < row.size() && row[column + 1] != ' ') continue;
    *volume = row.substr(at, digitsEnd - at);
    return true;
  }
  return false;
}

// letter must be a single upper-case letter. A failed "list volume" leaves the listing empty, so
// the lookup returns 1.
int findVolumeByLetter(const std::string& letter, std::string* volume) {
  if (!Shaped(letter, kLetterShape)) {
    KLOG_ERROR("pLetterTag is NULL, findVolumeByLetter failed!");
    return 1;
  }
  std::string listing;
  if (!RunScript("list volume", &listing)) KLOG_ERROR("runCmdAndGetResult():list volume failed!");
  if (!findVolumeInListing(listing, letter[0], volume)) {
    KLOG_ERROR("pVolumeDetailTmp is NULL, findVolumeByLetter failed!");
    return 1;
  }
  return 0;
}

int createprimarypartition(const DiskPartParams& p, std::string* result) {
  return RunCreation(formCreatePartitionCmd(p.disk, p.action, p.size, p.letter, p.align), result, p.letter);
}

int createextendpartition(const DiskPartParams& p, std::string* result) {
  if (RunCreation(formCreateExtendPartitionCmd(p.disk, p.align), result) != 0) return 1;
  return RunCreation(formCreatePartitionCmd(p.disk, "Logical", p.size, p.letter, p.align), result, p.letter);
}

int createlogicpartition(const DiskPartParams& p, std::string* result) {
  return RunCreation(formCreatePartitionCmd(p.disk, "Logical", p.size, p.letter, p.align), result, p.letter);
}

// Reads the disk count from the registry and refuses a count of 0 or one above 100. Disks 1 to
// count-1 are wiped and disk 0 is never touched; for example, a count of 3 wipes disks 1 and 2.
// The first failure stops the loop, and disks already wiped stay wiped.
int formDirectDiskCleanCmd() {
  KLOG_INFO("start to clean all disk");
  DWORD count = 0;
  if (!ReadDiskCount(&count) || count == 0 || count > kMaxDiskCount) {
    KLOG_ERROR("get disk number error.");
    return 1;
  }
  for (DWORD i = 1; i < count; ++i) {
    onlineDisk(std::to_string(i).c_str());  // a disk that stays offline fails below
    if (!WipeDisk(i)) return 1;
  }
  return 0;
}

int performCleanAction() {
  if (formDirectDiskCleanCmd() != 0) {
    KLOG_ERROR("clean all disk ERROR");
    return 1;
  }
  KLOG_INFO("clean all disk success");
  return 0;
}

// First, each non-empty field must fit its shape, and the first misfit is returned at once. Then
// the per-action requirements are checked; each one that fails overwrites why, so the last failing
// rule is the one reported. Finally, a disk whose number is kSystemDiskNumber is refused.
bool checkDiskPartParams(const DiskPartParams& p, std::string* why) {
  struct Field {
    const std::string& value;
    const char* shape;
    const char* name;
  };
  const Field fixed[] = {
      {p.disk, kDiskShape, "disk"},           {p.size, kSizeShape, "size"},
      {p.align, kAlignShape, "align"},         {p.signature, kSignatureShape, "disksignature"},
      {p.diskType, kDiskTypeShape, "disktype"},
  };
  for (const auto& f : fixed) {
    if (!f.value.empty() && !Shaped(f.value, f.shape)) {
      *why = std::string(f.name) + " has not its shape: " + f.value;
      return false;
    }
  }
  const std::string& a = p.action;
  const bool needsDisk = a == "convert" || a == "active" || a == "signature" || IsCreateAction(a);
  // active takes a partition number, remove and the create actions take a single letter, and every
  // other action takes no letter check.
  const char* letterShape = a == "active" ? kPartitionShape : (a == "remove" || IsCreateAction(a)) ? kLetterShape : "";
  if (needsDisk && p.disk.empty()) *why = "disk is missing";
  if (letterShape[0] != '\0' && !Shaped(p.letter, letterShape)) *why = "letter has not its shape: " + p.letter;
  if (IsCreateAction(a) && p.size.empty()) *why = "size is missing";
  if (a == "convert" && p.diskType.empty()) *why = "disktype is missing";
  if (a == "signature" && p.signature.empty()) *why = "disksignature is missing";
  uint32_t number = 0;
  // Reads the number after "disk " and runs only when no earlier rule has refused the request.
  if (why->empty() && needsDisk && parseDiskNumber(p.disk.substr(std::strlen(kDiskPrefix)), &number) &&
      number == kSystemDiskNumber)
    *why = "disk " + std::to_string(number) + " is the environment's system disk";
  return why->empty();
}

// The order is: parse, default the align, refuse over-long lines, refuse unknown actions, let
// runLetterAction handle its own actions, check shapes, then dispatch. Any action that reaches the
// last lines runs the uniqueid script.
void runDiskPart(const TaskThreadParam& param) {
  DiskPartParams p = parseDiskPartParams(param.param);
  if (p.align.empty()) p.align = "0";  // no align clause, as the value "0" asks
  CommonData* record = param.pCommonData;
  const std::string& a = p.action;
  const bool known = a == "clean" || a == "convert" || a == "remove" || IsCreateAction(a) || a == "active" ||
                     a == "signature" || a == "modifyvolnames" || a == "modifyvolnames4offsync";
  if (p.lineTooLong) {
    KLOG_ERROR("diskPartThread: a parameter line does not fit; nothing runs");
    // Nothing has run yet, so the refusal carries the action's own failure answer.
    return PublishRefusal(p, record);
  }
  if (!known) {
    KLOG_ERROR("diskPartThread:actionType not right");
    return PublishRefusal(p, record);
  }
  // The letter alignment checks its own letter list.
  if (runLetterAction(a.c_str(), p.letter.c_str(), p.disk.c_str(), record)) return;
  std::string why;
  if (!checkDiskPartParams(p, &why)) {
    KLOG_ERROR("diskPartThread: %s refused: %s", a.c_str(), why.c_str());
    return PublishRefusal(p, record);
  }
  // Clean ignores the disk field and wipes every non-zero disk.
  if (a == "clean") {
    setTaskName(record, "DISK_FDISKANDMKFS");
    if (performCleanAction() == 0) return publishTaskOk(record);
    return publishTaskFail(record, "CLEAN", Detail(p.disk.c_str()).c_str());
  }
  if (a == "convert") return RunConvert(p, record);
  if (a == "remove") return RunRemove(p, record);
  if (IsCreateAction(a)) return RunCreate(p, record);
  if (a == "active") {
    setTaskName(record, "Configure_MODIFY");
    if (RunJudgedByExit(formActivePartitionCmd(p.disk, p.letter), "active partition result:"))
      return publishTaskOk(record);
    return publishTaskFail(record, "ACTIVE", Detail(p.disk.c_str(), p.letter.c_str()).c_str());
  }
  // The uniqueid script, judged by diskpart's exit code.
  setTaskName(record, "DISK_FDISKANDMKFS");
  if (RunJudgedByExit(formUniqueIdDiskCmd(p.disk, p.signature), "create patition: ")) return publishTaskOk(record);
  publishTaskFail(record, "SIGNATURE", Detail(p.disk.c_str(), p.signature.c_str()).c_str());
}

// A null param returns 1. Otherwise param is deleted after the run, so the caller must pass a heap
// allocation it no longer uses.
int diskPartThread(TaskThreadParam* param) {
  if (param == nullptr) {
    KLOG_ERROR("lpParam is NULL,diskPartThread failed!");
    return 1;
  }
  runDiskPart(*param);
  delete param;
  return 0;
}
