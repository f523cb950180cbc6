/*
 * Implements the two boot-repair tasks: building and running a bcdedit command list that points
 * the boot store's entries at the given boot and system volumes, and rewriting the ARC digits of
 * boot.ini. Every tool run goes through the runner stored in g_runner. formBcdeditCmd validates
 * the slots, may assign the system letter, reads one /enum all listing and pulls entry identifiers
 * out of it with getBcdDevOptIdentifer. bcdeditThread parses the task parameters, runs the list
 * and judges it by counting success lines. bootiniThread validates its three fields and hands them
 * to modifyBootIni; both threads publish their outcome into the task record.
 */
#include "boot_config.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "command_format.h"
#include "diskpart_commands.h"
#include "drive_files.h"
#include "drive_stream.h"
#include "logger.h"
#include "process.h"
#include "tool_line.h"

namespace {

constexpr size_t kFieldSize = 100;       // firmware, isfs61, disknumber, parnumber, bootvol
constexpr size_t kRamdiskTextSize = 500;
constexpr size_t kBootIniLineSize = 1024;  // 1023 characters and the terminator
constexpr const char* kTaskName = "Configure_MODIFY";
constexpr const char* kErrorWord = "BCDEDIT";
constexpr const char* kSuccessText = "successfully";

std::atomic<BootCommandRunner> g_runner{nullptr};

// Runs a command through the runner; false (logged) when it could not run.
bool Run(int mode, const char* cmd, char* out, size_t outLen) {
  // The output is cleared before the run, so a caller that ignores the result still reads an empty
  // output rather than stale bytes.
  out[0] = '\0';
  const BootCommandRunner runner = g_runner.load();
  // The runner must return exactly 1; any other value, or no runner set yet, counts as not run.
  if (runner == nullptr || runner(mode, cmd, out, static_cast<int>(outLen), nullptr, nullptr) != 1) {
    KLOG_ERROR("runCmdAndGetResult():[%s] failed.", cmd);
    return false;
  }
  return true;
}

// Copies a parameter value into its field; a value that does not fit is
// refused (the field stays empty).
bool CopyField(char* field, size_t size, const char* value) {
  const size_t length = std::strlen(value);
  field[0] = '\0';
  // The field needs room for the terminator: a 100-byte field takes values of at most 99
  // characters.
  if (length >= size) {
    KLOG_ERROR("parameter value too long: %s", value);
    return false;
  }
  std::memcpy(field, value, length + 1);
  return true;
}

bool IsLetterColon(const char* text) {
  return std::strlen(text) == 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

bool IsDigit(const char* text) { return std::strlen(text) == 1 && std::isdigit(static_cast<unsigned char>(text[0])); }

bool IsLetter(const char* text) { return std::strlen(text) == 1 && std::isalpha(static_cast<unsigned char>(text[0])); }

// A braced GUID or a braced well-known name ("{default}", "{bootmgr}").
bool IsIdentifier(const char* text) {
  static const char* const kWellKnown[] = {
      "{default}",       "{current}",        "{bootmgr}",        "{fwbootmgr}",           "{memdiag}",
      "{ntldr}",         "{badmemory}",      "{bootloadersettings}", "{globalsettings}", "{resumeloadersettings}",
      "{ramdiskoptions}", "{emssettings}",   "{dbgsettings}",    "{hypervisorsettings}",
  };
  for (const char* name : kWellKnown)
    if (std::strcmp(text, name) == 0) return true;
  // The pattern accepts eight, then three groups of four, then twelve hex digits between braces;
  // any other text is refused.
  return validatePatternMatch(text, "\\{[0-9A-Fa-f]{8}-([0-9A-Fa-f]{4}-){3}[0-9A-Fa-f]{12}\\}") == 1;
}

// Appends `text` to the list; false when it would not fit.
bool Append(std::string& list, const std::string& text) {
  // Keeps the list within kBcdCommandListSize - 1 characters, so the final copy with its
  // terminator fits the caller's buffer.
  if (list.size() + text.size() > kBcdCommandListSize - 1) return false;
  list += text;
  return true;
}

// Lines of the list: one per line feed.
size_t LineCount(const char* list) {
  size_t lines = 0;
  // Each command is appended ending in a line feed, so the count equals the number of bcdedit
  // commands in the list.
  for (const char* p = list; *p; ++p) lines += *p == '\n';
  return lines;
}

void PublishBoot(CommonData* record, bool ok, const char* detailField) {
  if (ok) {
    publishTaskOk(record);
    return;
  }
  char detail[kFailDetailSize] = {};
  // The failure detail is built from the given field and kResultSentinel.
  formResultString(detail, detailField, kResultSentinel);
  publishTaskFail(record, kErrorWord, detail);
}

std::string BootFile(const char* volume, const char* name) { return std::string(volume) + ":\\" + name; }

// The attrib runs of the rewrite; their results are only logged, as the
// check afterwards decides.
void RunAttrib(const std::string& command) {
  char output[kBcdOutputSize];
  Run(0, command.c_str(), output, sizeof output);
  KLOG_INFO("attrib buffer:%s", output);
}

// Copies boot.ini into the backup with the digits replaced. False (the
// backup removed) on a read, write or close failure.
bool WriteBackup(const std::string& bootIni, const std::string& backup, char disk, char partition) {
  // Only the input is closed by the deleter. The output is closed by hand below so that a failing
  // fclose, which can report a lost buffered write, is noticed.
  std::unique_ptr<FILE, int (*)(FILE*)> in(platform::OpenStream(bootIni.c_str(), "r"), std::fclose);
  if (!in) {
    KLOG_ERROR("cann't open boot.ini.");
    return false;
  }
  FILE* out = platform::OpenStream(backup.c_str(), "w");
  if (!out) {
    KLOG_ERROR("cann't create boot_backup.ini");
    return false;
  }
  bool ok = true;
  char line[kBootIniLineSize];
  while (ok && std::fgets(line, sizeof line, in.get())) {
    KLOG_INFO("before modified: %s", line);
    char* rdisk = std::strstr(line, "rdisk(");
    char* part = std::strstr(line, "partition(");
    // Only the character right after the first "rdisk(" and the first "partition(" of a line
    // changes, and only when the line has both: rdisk(0)partition(1) with disk '1' and partition
    // '2' becomes rdisk(1)partition(2).
    if (rdisk && part && rdisk[6] != '\0' && part[10] != '\0') {
      rdisk[6] = disk;
      part[10] = partition;
    }
    KLOG_INFO("after modified: %s", line);
    if (std::fputs(line, out) == EOF) {
      KLOG_ERROR("fputs fail.");
      ok = false;
    }
  }
  if (std::ferror(in.get())) {
    KLOG_ERROR("reading boot.ini failed.");
    ok = false;
  }
  if (std::fclose(out) != 0) {
    KLOG_ERROR("writing boot_backup.ini failed: %s", std::strerror(errno));
    ok = false;
  }
  // A backup that was never created is not treated as an error here.
  if (!ok && !DeleteFileA(backup.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
    KLOG_ERROR("cannot remove %s: %lu", backup.c_str(), static_cast<unsigned long>(GetLastError()));
  return ok;
}

}  // namespace

void setBootCommandRunner(BootCommandRunner runner) { g_runner.store(runner); }

char* getBcdDevOptIdentifer(const char* listing, char* work, const char* marker) {
  work[0] = '\0';
  if (listing == nullptr || *listing == '\0') return nullptr;
  const char* hit = std::strstr(listing, marker);
  if (hit == nullptr) return nullptr;
  // Only the text before the marker is searched, capped to the work buffer, and the last brace
  // pair in that text is taken as the identifier.
  const size_t before = std::min<size_t>(static_cast<size_t>(hit - listing), kBcdOutputSize - 1);
  std::memcpy(work, listing, before);
  work[before] = '\0';
  char* open = std::strrchr(work, '{');
  char* close = std::strrchr(work, '}');
  // A '}' before the last '{' means the last brace is still open, so no whole identifier precedes
  // the marker.
  if (open == nullptr || close == nullptr || close < open) return nullptr;
  close[1] = '\0';
  if (!IsIdentifier(open)) {
    KLOG_ERROR("identifier before %s is not one: %s", marker, open);
    return nullptr;
  }
  // The result points into work, so the next call overwrites it; callers copy it into a string
  // before calling again.
  return open;
}

bool systemLetterHeld(char letter) {
  auto listing = std::make_unique<char[]>(kBcdOutputSize);
  listing[0] = '\0';
  // Starts as STILL_ACTIVE, so a runner that does not report an exit code is treated as a failed
  // listing.
  DWORD exitCode = STILL_ACTIVE;
  const BootCommandRunner runner = g_runner.load();
  if (runner == nullptr || runner(1, "list volume", listing.get(), static_cast<int>(kBcdOutputSize), nullptr,
                                  &exitCode) != 1 || exitCode != 0) {
    KLOG_ERROR("the volumes cannot be listed; no letter is changed");
    return true;
  }
  std::string volume;
  // A listing that does not show the letter is the only case in which the caller may assign it.
  if (!findVolumeInListing(listing.get(), letter, &volume)) return false;
  KLOG_INFO("%s already holds the letter %c; no letter is changed", volume.c_str(), letter);
  return true;
}

bool changeLetter(const char* partitionNumber, const char* letter) {
  // Always targets disk 1; each diskpart line ends with a space and a line feed.
  const std::string script = std::string("select disk 1") + " \n" + "select partition " + partitionNumber + " \n" +
                             "assign letter=" + letter + " \n" + "exit \n";
  KLOG_INFO("cmdIn: %s", script.c_str());
  char output[kBcdOutputSize];
  // diskpart's output must contain "successfully"; a run that completes without it still fails.
  if (!Run(1, script.c_str(), output, sizeof output) || std::strstr(output, kSuccessText) == nullptr) {
    KLOG_ERROR("runCmdAndGetResult():%s failed!", script.c_str());
    return false;
  }
  KLOG_INFO("runCmdAndGetResult():%s successfully!", script.c_str());
  return true;
}

int formBcdeditCmd(char* out, const char* params, int count, const char* firmware, const char* isfs61) {
  out[0] = '\0';
  if (count < static_cast<int>(kBcdSlotCount)) {
    KLOG_ERROR("get system and boot volume from server error.");
    return 0;
  }
  char boot[kBcdSlotSize] = {}, sys[kBcdSlotSize] = {};
  std::snprintf(boot, sizeof boot, "%s", params);
  // The system slot is the second kBcdSlotSize-byte slot; snprintf gives bounded, terminated
  // copies of both slots.
  std::snprintf(sys, sizeof sys, "%s", params + kBcdSlotSize);
  KLOG_INFO("bootVol: %s, sysVol: %s", boot, sys);
  if (!IsLetterColon(boot) || (sys[0] != '\0' && !IsLetterColon(sys))) {
    KLOG_ERROR("the boot and system volumes must be drive letters with their colon");
    return 0;
  }
  // The letter is assigned to partition 1 only when no volume holds it. A failed assignment is
  // logged by changeLetter, and the list is still built.
  if (sys[0] != '\0' && !systemLetterHeld(sys[0])) changeLetter("1", std::string(1, sys[0]).c_str());
  KLOG_INFO("firware: %s, isFS61: %s", firmware, isfs61);
  std::string store;
  // UEFI firmware uses the store under EFI\Microsoft\Boot on the system volume, and isfs61 "true"
  // uses the one under Boot. Otherwise store stays empty and bcdedit works on its default store.
  if (std::strstr(firmware, "UEFI"))
    store = std::string("/store ") + sys + "\\EFI\\Microsoft\\Boot\\BCD ";
  else if (std::strstr(isfs61, "true"))
    store = std::string("/store ") + sys + "\\Boot\\BCD ";
  KLOG_INFO("****bcdpath***: %s", store.c_str());
  if (!store.empty() && sys[0] == '\0') {
    KLOG_ERROR("the store lies on the system volume, which was not given");
    return 0;
  }
  // Each line starts with the same bcdedit prefix, passed through toolLine; the target entry and
  // the setting follow it.
  const std::string set = toolLine("bcdedit " + store + "/set ");
  const std::string partition = std::string("partition=") + boot;
  std::string list;
  // The && chains keep fits false once one append fails, and the later appends are then skipped.
  bool fits = Append(list, set + "{default} " + "device " + partition + " \n") &&
              Append(list, set + "{default} " + "osdevice " + partition + " \n") &&
              Append(list, set + "{default} " + "detecthal 1" + " \n");

  auto listing = std::make_unique<char[]>(kBcdOutputSize);
  auto work = std::make_unique<char[]>(kBcdOutputSize);
  // One /enum all listing serves every identifier lookup below. If it cannot run, the listing is
  // empty and each lookup finds nothing.
  Run(0, toolLine("bcdedit " + store + "/enum all ").c_str(), listing.get(), kBcdOutputSize);
  std::string ramdiskOptions;
  if (const char* d = getBcdDevOptIdentifer(listing.get(), work.get(), "ramdisksdidevice")) {
    // Copied before the next lookup overwrites work, and cut to at most 99 characters.
    ramdiskOptions = std::string(d).substr(0, kFieldSize - 1);
    fits = fits && Append(list, set + ramdiskOptions + " ramdisksdidevice " + partition + " \n");
  }
  if (const char* r = getBcdDevOptIdentifer(listing.get(), work.get(), "Windows Resume Application")) {
    const std::string resume = r;
    fits = fits && Append(list, set + resume + " device " + partition + " \n") &&
           Append(list, set + resume + " filedevice " + partition + " " + " \n");
  }
  if (sys[0] != '\0') {
    const std::string sysPartition = std::string("partition=") + sys;
    fits = fits && Append(list, set + "{memdiag} " + "device " + sysPartition + " \n") &&
           Append(list, set + "{bootmgr} " + "device " + sysPartition + " \n");
  }
  const char* w = getBcdDevOptIdentifer(listing.get(), work.get(), "recoveryenabled");
  // The recovery entry is rewritten only when a ramdisk options identifier was found, since its
  // ramdisk value names that identifier.
  if (w != nullptr && !ramdiskOptions.empty()) {
    const std::string recovery = w;
    std::string bare;
    for (char c : recovery)
      if (c != '{' && c != '}') bare.push_back(c);
    // With boot volume C: this gives ramdisk=[C:]\Recovery\<recovery id without
    // braces>\Winre.wim,<ramdisk options id>.
    const std::string ramdisk = std::string("ramdisk=[") + boot + "]\\Recovery\\" + bare + "\\Winre.wim," + ramdiskOptions;
    fits = fits && ramdisk.size() < kRamdiskTextSize && Append(list, set + recovery + " device " + ramdisk + " \n") &&
           Append(list, set + recovery + " osdevice " + ramdisk + " \n");
  }
  if (!fits) {
    KLOG_ERROR("the bcdedit command list does not fit %zu characters", kBcdCommandListSize - 1);
    return 0;
  }
  // The Append bound guarantees that list.size() + 1 bytes fit within kBcdCommandListSize.
  std::memcpy(out, list.c_str(), list.size() + 1);
  return 1;
}

int bcdeditThread(TaskThreadParam* param) {
  if (param == nullptr) {
    KLOG_ERROR("lpParam is NULL,bcdeditThread failed!");
    return 1;
  }
  // The thread owns param from here, and it is deleted on every return below.
  std::unique_ptr<TaskThreadParam> owned(param);
  char slots[kBcdSlotCount * kBcdSlotSize] = {};
  char firmware[kFieldSize] = {}, isfs61[kFieldSize] = {};
  int count = 0;
  bool bad = false;  // a third slot or a value longer than its field
  ParamWalker walker(param->param);
  char key[kFieldSize], value[kFieldSize * 5];
  while (walker.Next(key, sizeof key, value, sizeof value)) {
    KLOG_INFO("keyAndValuePair:%s=%s, key: %s, value: %s", key, value, key, value);
    if (std::strcmp(key, "param") == 0) {
      if (count >= static_cast<int>(kBcdSlotCount)) {
        bad = true;
        continue;
      }
      // CopyField runs before the ||, so every value is still copied after an earlier error, and a
      // later success never clears a failure.
      bad = !CopyField(slots + count * kBcdSlotSize, kBcdSlotSize, value) || bad;
      ++count;
    } else if (std::strcmp(key, "firmware") == 0) {
      bad = !CopyField(firmware, sizeof firmware, value) || bad;
    } else if (std::strcmp(key, "isfs61") == 0) {
      bad = !CopyField(isfs61, sizeof isfs61, value) || bad;
    }
  }
  bad = bad || walker.Failed();
  char list[kBcdCommandListSize] = {};
  // On any parameter error the list is emptied, so nothing runs and the zero line count below
  // makes the task fail.
  if (bad || formBcdeditCmd(list, slots, count, firmware, isfs61) != 1) {
    KLOG_ERROR("formBcdeditCmd():param error.");
    list[0] = '\0';
  }
  KLOG_INFO("BcdeditCmd: %s", list);
  auto output = std::make_unique<char[]>(kBcdOutputSize);
  output[0] = '\0';
  if (list[0] != '\0') Run(0, list, output.get(), kBcdOutputSize);
  KLOG_INFO("%s", output.get());
  // Every line must have succeeded, not just one of them.
  const size_t lines = LineCount(list);
  // For example, a five-line list whose output contains "successfully" four times fails, and an
  // empty list never succeeds.
  const bool ok = lines > 0 && countSubString(output.get(), kSuccessText) >= lines;
  setTaskName(param->pCommonData, kTaskName);
  // The first slot, the boot volume, becomes the failure detail.
  PublishBoot(param->pCommonData, ok, slots);
  return ok ? 0 : 1;
}

bool modifyBootIni(const char* diskNumber, const char* partitionNumber, const char* bootVolume) {
  if (diskNumber == nullptr || partitionNumber == nullptr || bootVolume == nullptr) return false;
  const std::string bootIni = BootFile(bootVolume, "boot.ini");
  const std::string backup = BootFile(bootVolume, "boot_backup.ini");
  // A run that stopped between deleting boot.ini and renaming its backup
  // left the complete backup: put it in place first. A backup beside a
  // boot.ini is the leftover of a run that stopped earlier.
  const bool haveIni = GetFileAttributesA(bootIni.c_str()) != INVALID_FILE_ATTRIBUTES;
  const bool haveBackup = GetFileAttributesA(backup.c_str()) != INVALID_FILE_ATTRIBUTES;
  if (!haveIni && haveBackup) {
    KLOG_INFO("boot.ini is missing; its complete backup is put in place");
    if (!MoveFileA(backup.c_str(), bootIni.c_str())) {
      KLOG_ERROR("rename bootIniFile failed!");
      return false;
    }
  } else if (haveBackup && !DeleteFileA(backup.c_str())) {
    KLOG_ERROR("cannot remove the old %s", backup.c_str());
    return false;
  }
  // Only the first character of each number is written into the lines.
  if (!WriteBackup(bootIni, backup, diskNumber[0], partitionNumber[0])) return false;
  // The hidden, system and read-only bits are cleared so that the delete and the rename can
  // replace the file.
  RunAttrib(toolLine(std::string("attrib -R -S -H ") + bootVolume + ":\\boot.ini" + " \n"));
  if (!DeleteFileA(bootIni.c_str())) {
    KLOG_ERROR("cannot delete boot.ini: %lu", static_cast<unsigned long>(GetLastError()));
    // The untouched boot.ini remains, so the backup is removed and the file's bits are set again.
    DeleteFileA(backup.c_str());
    RunAttrib(toolLine(std::string("attrib +H +S +R ") + bootVolume + ":\\boot.ini" + " \n"));
    return false;
  }
  // A failed rename leaves only the complete backup, which the next run puts in place through the
  // recovery branch above.
  if (!MoveFileA(backup.c_str(), bootIni.c_str())) {
    KLOG_ERROR("rename bootIniFile failed!");
    return false;
  }
  RunAttrib(toolLine(std::string("attrib +H +S +R ") + bootVolume + ":\\boot.ini" + " \n"));
  char output[kBcdOutputSize];
  Run(0, toolLine(std::string("attrib ") + bootVolume + ":\\boot.ini" + " \n").c_str(), output, sizeof output);
  // All three bits must be back.
  if (std::strstr(output, "SHR") == nullptr) {
    KLOG_ERROR("attrib +H +S boot.ini failed.\n");
    return false;
  }
  KLOG_INFO("modified complete.");
  return true;
}

int bootiniThread(TaskThreadParam* param) {
  if (param == nullptr) {
    KLOG_ERROR("lpParam is NULL,bootiniThread failed!");
    return 1;
  }
  std::unique_ptr<TaskThreadParam> owned(param);
  char disk[kFieldSize] = {}, partition[kFieldSize] = {}, volume[kFieldSize] = {};
  ParamWalker walker(param->param);
  char key[kFieldSize], value[kFieldSize * 5];
  while (walker.Next(key, sizeof key, value, sizeof value)) {
    // A value too long for its field leaves the field empty, which the one-character checks below
    // then refuse.
    if (std::strcmp(key, "disknumber") == 0) CopyField(disk, sizeof disk, value);
    if (std::strcmp(key, "parnumber") == 0) CopyField(partition, sizeof partition, value);
    if (std::strcmp(key, "bootvol") == 0) CopyField(volume, sizeof volume, value);
  }
  bool ok = false;
  // Nothing is changed when parsing failed or a field is not a single digit or letter, and the
  // failure is still published below.
  if (walker.Failed())
    KLOG_ERROR("the parameters do not fit; boot.ini is left as it is");
  else if (!IsDigit(disk) || !IsDigit(partition) || !IsLetter(volume))
    KLOG_ERROR("disknumber and parnumber must be one digit and bootvol one letter: %s, %s, %s", disk, partition, volume);
  else
    ok = modifyBootIni(disk, partition, volume);
  setTaskName(param->pCommonData, kTaskName);
  PublishBoot(param->pCommonData, ok, disk);
  return ok ? 0 : 1;
}
