/*
 * Turns a FORMAT command's key=value lines into a drive letter, a file system and a list of param
 * slots, checks them, builds one format command line, and runs it while feeding answers to its
 * prompts. formatDiskThread hands the command to runFormat, which parses, forms and checks the
 * command, refuses volumes that are on the system disk or whose size cannot be read, sets the
 * thread's tool-run bound from the volume size, and only then calls runCmdProcess, which reads
 * that bound. Progress and the final ok or fail go into the CommonData record of the
 * TaskThreadParam.
 */
#include "format_command.h"

#include <cctype>
#include <cstring>
#include <regex>

#include "agent_limits.h"
#include "batch_process.h"
#include "command_format.h"
#include "logger.h"
#include "system_disk.h"
#include "system_info.h"
#include "tool_line.h"
#include "tool_run_bound.h"

namespace {

constexpr int kCommandMode = 0;
// Applies to the whole formed command. Example: five "/V:ABCDEFGHIJKLMNO" slots are 19 characters
// each with their blank, so 19 + 95 + 3 = 117 characters, and the command is refused.
constexpr size_t kCommandLimit = 99;
// Applies to each param on its own, so "/V:" allows at most 16 characters after it.
constexpr size_t kParamSlotLimit = 19;
constexpr const char* kTaskName = "DISK_FDISKANDMKFS";
constexpr const char* kCompleteText = "Format complete";
constexpr const char* kNoDriveText = "Specified drive does not exist";
// Enough of the previous piece to find a text split across two pieces.
constexpr size_t kCarry = 64;
// Published each time the tool prints a piece that shows neither outcome.
constexpr int kProgressRunning = 10;

// regex_match needs the whole value to fit, so "E" passes "[A-Z]" but "EF" and "e" do not; the
// pattern is compiled again on each call.
bool Shaped(const std::string& value, const char* shape) { return std::regex_match(value, std::regex(shape)); }

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// True for a "/FS:x" param whose x is not `fs` (letter case aside).
bool NamesAnotherFileSystem(const std::string& param, const std::string& fs) {
  const std::string upper = Upper(param);
  const std::string prefix = "/FS:";
  // Only the first four characters are compared with the prefix. With fs "NTFS", "/fs:FAT32" gives
  // "FAT32" != "NTFS" and is refused, while "/FS:ntfs" upper-cases to "NTFS" and is let through.
  return upper.compare(0, prefix.size(), prefix) == 0 && upper.substr(prefix.size()) != Upper(fs);
}

void SetRunning(CommonData* record) {
  // The guard is held so that progress, info text and task name change together.
  TaskInfoGuard guard;
  setTaskProcess(record, kProgressRunning);
  std::snprintf(record->taskInfo, sizeof(record->taskInfo), "%s", "ok");
  setTaskName(record, kTaskName);
}

}  // namespace

FormatParams parseFormatParams(const char* paramText) {
  FormatParams p;
  ParamWalker walker(paramText);
  char key[kParamLineSize];
  char value[kParamLineSize];
  // Keys other than fs, letter and param are ignored; for a repeated fs or letter, the last
  // non-empty value wins.
  while (walker.Next(key, sizeof(key), value, sizeof(value))) {
    KLOG_INFO("keyAndValuePair: %s=%s, key: %s, value: %s", key, value, key, value);
    if (std::strcmp(key, "fs") == 0) {
      if (value[0] != '\0') p.fs = value;
    } else if (std::strcmp(key, "letter") == 0) {
      if (value[0] != '\0') p.letter = value;
    } else if (std::strcmp(key, "param") == 0) {
      // Empty values are kept so that each slot keeps its place; runFormat reports slot 1 on
      // failure.
      p.params.push_back(value);
    }
  }
  p.lineTooLong = walker.Failed();
  return p;
}

bool checkFormatParams(const FormatParams& p, std::string* why) {
  // The first failing check sets *why and later checks are skipped. The result is why->empty(), so
  // *why must be empty on entry.
  if (p.lineTooLong) {
    *why = "a parameter line does not fit";
  } else if (!Shaped(p.letter, "[A-Z]")) {
    *why = "letter has not its shape: " + p.letter;
  } else if (!Shaped(p.fs, "[Nn][Tt][Ff][Ss]|[Ff][Aa][Tt]32")) {
    *why = "fs is neither NTFS nor FAT32: " + p.fs;
  } else if (p.params.size() > kMaxFormatParams) {
    *why = "more than " + std::to_string(kMaxFormatParams) + " params";
  } else {
    for (const auto& param : p.params) {
      // A skipped empty slot still adds a blank to the command, e.g. {"", "/Q"} gives "/fs:FAT32
      // /Q  /Y".
      if (param.empty()) continue;  // an empty slot stays empty
      if (param.size() > kParamSlotLimit || !Shaped(param, "/[A-Za-z]+(:[A-Za-z0-9]+)?")) {
        *why = "param has not its shape: " + param;
        break;
      }
      if (NamesAnotherFileSystem(param, p.fs)) {
        *why = "param names another file system than " + p.fs + ": " + param;
        break;
      }
    }
  }
  // This runs last, and only when every other check passed, because the length counts all slots.
  if (why->empty() && formFormatDiskCmd(p).size() > kCommandLimit) *why = "the format command is too long";
  return why->empty();
}

std::string formFormatDiskCmd(const FormatParams& p) {
  // For letter E and fs NTFS this gives "format E: /fs:NTFS ", which is 19 characters.
  std::string cmd = "format " + p.letter + ": /fs:" + p.fs + " ";
  for (const auto& param : p.params) cmd += param + " ";
  // Every param already ends with a blank, so " /Y" leaves two blanks before it.
  return cmd + " /Y";
}

int runCmdProcess(const char* cmd, const char* const* answers, int answerCount, TaskThreadParam* param) {
  CommonData* record = param->pCommonData;
  BatchProcess run;
  // If the tool cannot be started, progress is set to -1 and no answer is written.
  if (!run.Start(kCommandMode, cmd, std::string(), true)) {
    setTaskProcess(record, -1);
    return 1;
  }
  const uint32_t idleMs = AgentTimings().formatIdleMs;
  const uint32_t totalMs = toolRunBound();
  const ULONGLONG end = GetTickCount64() + totalMs;
  int written = 0;
  bool complete = false;
  bool noDrive = false;
  bool silent = false;   // printed nothing for idleMs
  bool tooLong = false;  // ran past its total bound
  std::string carry;
  char piece[kCmdOutputSize];
  DWORD got = 0;
  while (!complete && !noDrive) {
    // Each piece starts the wait for the next anew, within the total bound.
    const ULONGLONG idleEnd = GetTickCount64() + idleMs;
    // Each read waits until whichever deadline comes first: the idle one, restarted for every
    // piece, or the fixed total one.
    const auto result = run.ReadPiece(piece, sizeof(piece) - 1, &got, idleEnd < end ? idleEnd : end);
    if (result == BatchProcess::Piece::kTimedOut) {
      // The earlier deadline decides the kind of timeout. Example: idleMs 3000 with 2000 ms left
      // in the total bound means end comes first, so tooLong is set.
      silent = idleEnd < end;
      tooLong = !silent;
    }
    // End of output or an error also leaves the loop with neither outcome flag set; the result
    // then comes from the exit code.
    if (result != BatchProcess::Piece::kData) break;
    const std::string text = carry + std::string(piece, strnlen(piece, got));
    // The last 64 characters are kept, so "Format com" in one piece and "plete." in the next are
    // found together in the joined text.
    carry = text.size() > kCarry ? text.substr(text.size() - kCarry) : text;
    // The missing-drive text is tested before the completion text, so it wins when both appear.
    if (text.find(kNoDriveText) != std::string::npos) {
      noDrive = true;
    } else if (text.find(kCompleteText) != std::string::npos) {
      complete = true;
    } else {
      SetRunning(record);
      KLOG_INFO("****************** taskProcess = 10 *******************");
      // One answer is written per piece without an outcome. After the last answer the input is
      // closed, and a null entry stops the answering early.
      if (written < answerCount && answers[written] != nullptr) {
        const char* answer = answers[written++];
        if (!run.WriteInput(answer, std::strlen(answer))) KLOG_ERROR("writing the answer to format failed");
        if (written == answerCount) run.CloseInput();
      }
    }
  }
  if (complete) {
    // Done as far as the volume goes: say so at once, then give the tool a
    // while to end by itself before its tree is ended.
    setTaskProcess(record, 100);
    KLOG_INFO("complete Format::::::: %d", 100);
    const ULONGLONG grace = GetTickCount64() + AgentTimings().formatExitGraceMs;
    BatchProcess::Piece rest;
    // Output is drained until the tool ends or the grace deadline passes; kTimedOut means it was
    // still running.
    while ((rest = run.ReadPiece(piece, sizeof(piece) - 1, &got, grace)) == BatchProcess::Piece::kData) {
    }
    if (rest == BatchProcess::Piece::kTimedOut) KLOG_WARN("the format tool did not end after \"%s\": ended", kCompleteText);
  }
  if (silent) {
    KLOG_ERROR("the format tool printed nothing for %u ms: ended", idleMs);
    noteToolRunTimedOut(idleMs);
  }
  if (tooLong) {
    KLOG_ERROR("the format tool ran for %u ms, its bound, without \"%s\": ended", totalMs, kCompleteText);
    noteToolRunTimedOut(totalMs);
  }
  const bool timedOut = silent || tooLong;
  // Finish is reached on every path after a successful start, timeouts included, and gives the
  // exit code used below.
  const DWORD exitCode = run.Finish();
  if (noDrive) {
    setTaskProcess(record, -1);
    return 1;
  }
  // Completion wins over the exit code: a tool that prints the text and then exits 7 still gives
  // 0.
  if (complete) return 0;
  if (timedOut) return 1;
  if (exitCode != 0) {
    KLOG_ERROR("format ended with %lu without \"%s\"", static_cast<unsigned long>(exitCode), kCompleteText);
    return 1;
  }
  // A tool that ended on its own with 0 and printed no outcome counts as done.
  setTaskProcess(record, 100);
  KLOG_INFO("complete Format::::::: %d", 100);
  return 0;
}

void runFormat(TaskThreadParam* param) {
  const FormatParams p = parseFormatParams(param->param);
  // The command is formed and logged before the checks, so the log also shows refused values.
  const std::string cmd = formFormatDiskCmd(p);
  KLOG_INFO("**************** formFormatDiskCmd **********************");
  KLOG_INFO("%s", cmd.c_str());
  std::string why;
  int result = 1;
  if (!checkFormatParams(p, &why)) {
    KLOG_ERROR("format refused: %s", why.c_str());
  } else if (!volumeOffSystemDisk(p.letter[0])) {
    KLOG_ERROR("format refused: volume %s is not on a target disk", p.letter.c_str());
  } else if (uint64_t bytes = 0; !volumeLength(p.letter[0], &bytes)) {
    KLOG_ERROR("format refused: the size of volume %s cannot be read", p.letter.c_str());
  } else {
    // The whole run is bounded by a time that grows with the volume.
    setToolRunBound(formatRunBound(bytes));
    KLOG_INFO("the format of %llu bytes is bounded to %u ms", static_cast<unsigned long long>(bytes), toolRunBound());
    // Written in this order, one for each output piece that shows no outcome.
    const char* const answers[] = {"Y\r\n", "\r\n"};
    result = runCmdProcess(toolLine(cmd).c_str(), answers, 2, param);
  }
  CommonData* record = param->pCommonData;
  TaskInfoGuard guard;
  setTaskName(record, kTaskName);
  if (result == 0) {
    publishTaskOk(record);
  } else {
    char detail[kFailDetailSize] = {};
    // The failure detail holds letter, fs and slot 1; it is empty when there are fewer than two
    // slots.
    const std::string second = p.params.size() > 1 ? p.params[1] : std::string();
    formResultString(detail, p.letter.c_str(), p.fs.c_str(), second.c_str(), kResultSentinel);
    publishTaskFail(record, "FORMAT", detail);
  }
  KLOG_INFO("exit the disk format thread,OK!");
}

int formatDiskThread(TaskThreadParam* param) {
  if (param == nullptr) {
    KLOG_ERROR("lpParam is NULL,formatDiskThread failed!");
    return 1;
  }
  runFormat(param);
  // The parameter is freed only here, because runFormat leaves it with its caller; a null
  // parameter returns 1 and does no work.
  delete param;
  return 0;
}
