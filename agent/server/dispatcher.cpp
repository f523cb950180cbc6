/*
 * Routes each command keyword through a fixed table to one of four actions: a detached worker
 * thread for long commands, an answer written directly on the TLS connection, or starting or
 * stopping the migration speed meter. creatThreadForCmd looks the keyword up, applies the row's
 * reset and task name to the shared CommonData record, and then either starts the thread or runs
 * the inline answer. sendreceivedata acknowledges every keyword that is not answered inline.
 * Inline answers end in FinishAnswer, which sends the text and the end flag, pauses and releases
 * the connection. COLLECTLOGS gathers the .log files below the program folder, puts the agent's
 * own log first and streams each file as a "FILE,name,size," header followed by exactly that many
 * bytes.
 */
#include "dispatcher.h"

#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <thread>

#include "agent_limits.h"
#include "boot_config.h"
#include "command_format.h"
#include "diskpart_commands.h"
#include "drive_files.h"
#include "file_api.h"
#include "format_command.h"
#include "logger.h"
#include "mounted_devices.h"
#include "receiver_commands.h"
#include "service_forbid.h"
#include "program_folder.h"
#include "regedit_command.h"
#include "registry.h"
#include "speed_meter.h"
#include "system_info.h"
#include "tool_run_bound.h"
#include "volume_info_commands.h"

namespace {

// Sent as the third field of the GET_VERSION answer, after the task name and the task info.
constexpr const char* kAgentVersion = "6.1.7";
// Sent with an end flag by sendreceivedata for each keyword not answered inline, including
// keywords the table does not hold.
constexpr const char* kAcknowledgement = "Data receive";

using InlineAnswer = void (*)(SSL* ssl, CommonData* record, const char* keyword);

// kThread starts a detached thread, kInline writes the answer on the connection, and kMeterStart
// and kMeterStop start and stop the migration speed meter.
enum class Action { kThread, kInline, kMeterStart, kMeterStop };

struct CommandEntry {
  const char* keyword;
  // When true the record is cleared with resetCommonData before the task name is set: before the
  // thread starts, or inside ResetAndDescribe for the inline answers that call it.
  bool reset;
  const char* taskName;  // null: left as the reset made it
  Action action;
  CommandThread thread;  // kThread: null until the handler is built
  InlineAnswer answer;   // kInline
  const char* logLine;   // null: nothing logged
};

void AnswerConnect(SSL* ssl, CommonData* record, const char* keyword);
void AnswerVersion(SSL* ssl, CommonData* record, const char* keyword);
void AnswerQuery(SSL* ssl, CommonData* record, const char* keyword);
// The agent's own log goes first, so that it is among the files sent
// however many other logs the folder holds.
void PutOwnLogFirst(std::vector<std::string>& files) {
  const std::string own = Logger::GetInstance().LogFile();
  std::error_code error;
  // Without a regular own log file, the list stays as collectLogFiles built it.
  if (own.empty() || !std::filesystem::is_regular_file(own, error)) return;
  // Removes every entry that names the own log by any path, so the file goes out only once; a
  // comparison that fails keeps its entry.
  std::erase_if(files, [&](const std::string& path) {
    std::error_code same;
    return std::filesystem::equivalent(path, own, same);
  });
  // At index 0 it falls inside the index limit that sendFiles applies.
  files.insert(files.begin(), own);
}

void AnswerCollectLogs(SSL* ssl, CommonData* record, const char* keyword);
void AnswerRealSpeed(SSL* ssl, CommonData* record, const char* keyword);
void AnswerAverageSpeed(SSL* ssl, CommonData* record, const char* keyword);

// The keyword table, tested in order. A long command's handler goes in the
// `thread` column; until then its thread publishes "not available".
constexpr CommandEntry kCommands[] = {
    {"DISKPART", true, nullptr, Action::kThread, diskPartThread, nullptr, "enter the diskPart Thread"},
    {"FORMAT", true, "DISK_FDISKANDMKFS", Action::kThread, formatDiskThread, nullptr, "enter the format Thread"},
    {"REG", true, "Configure_MODIFY", Action::kThread, regeditThread, nullptr, "enter the reg thread"},
    {"MOUNTED_DEVICES", true, "Configure_MODIFY", Action::kThread, mountedDevicesThread, nullptr,
     "enter the MountedDevices thread"},
    {"RESTORE_MOUNTED_DEVICES", true, "Configure_MODIFY", Action::kThread, restoreMountedDevicesThread, nullptr,
     "enter the restore MountedDevices thread"},
    {"COLLECTLOGS", false, nullptr, Action::kInline, nullptr, AnswerCollectLogs, nullptr},
    {"VELKORD", true, nullptr, Action::kThread, VelkordThread, nullptr, "enter the Velkord thread"},
    {"SNAP_COMPLETE_NOTICE", true, "SNAP_COMPLETE_NOTICE", Action::kThread, snapCompleteNoticeThread, nullptr,
     "enter the snapCompleteNoticeThread."},
    {"GET_VOLUME_INFO", true, "GET_VOLUME_INFO", Action::kThread, getVolumeInforThread, nullptr,
     "enter the getVolumeInforThread."},
    {"RESTORE_VOLUME_INFO", true, "RESTORE_VOLUME_INFO", Action::kThread, restoreVolumeInforThread, nullptr,
     "enter the restoreVolumeInforThread."},
    {"BCDEDIT", true, "Configure_MODIFY", Action::kThread, bcdeditThread, nullptr, "enter the bcdedit"},
    {"SERVICE_FORBID", true, "Configure_MODIFY", Action::kThread, serviceForbidThread, nullptr,
     "enter the service_forbid"},
    {"BOOTINI", true, "Configure_MODIFY", Action::kThread, bootiniThread, nullptr, nullptr},
    {"CONNECT", true, "CONNECT", Action::kInline, nullptr, AnswerConnect, nullptr},
    {"SET_MIGRATE_SPEED_START", false, nullptr, Action::kMeterStart, nullptr, nullptr, "start migrateSpeedThread"},
    {"SET_MIGRATE_SPEED_FINISH", false, nullptr, Action::kMeterStop, nullptr, nullptr, "finish migrateSpeedThread"},
    {"GET_MIGRATE_REAL_SPEED", false, nullptr, Action::kInline, nullptr, AnswerRealSpeed, nullptr},
    {"GET_MIGRATE_AVE_SPEED", false, nullptr, Action::kInline, nullptr, AnswerAverageSpeed, nullptr},
    {"GET_VERSION", true, "GET_VERSION", Action::kInline, nullptr, AnswerVersion, nullptr},
    {"QUERY", false, nullptr, Action::kInline, nullptr, AnswerQuery, nullptr},
};
// Pins the row count: adding or removing a row fails to compile until this number is changed with
// it.
static_assert(sizeof(kCommands) / sizeof(kCommands[0]) == 20);

// Linear, exact and case-sensitive match; the first matching row wins, and an unknown keyword
// gives null.
const CommandEntry* FindCommand(const char* keyword) {
  for (const auto& entry : kCommands) {
    if (std::strcmp(entry.keyword, keyword) == 0) return &entry;
  }
  return nullptr;
}

// Text, end flag, pause, release: the tail of every inline answer.
void FinishAnswer(SSL* ssl, const std::string& text, const char* dataError, const char* flagError, int minimum) {
  // With minimum 0 only negative counts are logged; with 1 a count of 0 is logged too. For
  // example, sendData returning 0 is logged for GET_VERSION but not for CONNECT.
  if (sendData(ssl, text.c_str()) < minimum) KLOG_ERROR("%s", dataError);
  if (sendEndFlag(ssl) < minimum) KLOG_ERROR("%s", flagError);
  Sleep(AgentTimings().answerPauseMs);
  // This release is why the caller must not use ssl after an inline answer.
  cleanSocketData(ssl, nullptr, nullptr);
}

// Reset, task name and the answer's fields under one hold of the lock, so
// that a command thread publishing meanwhile cannot show up in the answer.
std::string ResetAndDescribe(CommonData* record, const char* keyword, const char* extra) {
  // The keyword must be one of the table's; each inline answer is handed the keyword that matched
  // its own row.
  const CommandEntry* entry = FindCommand(keyword);
  TaskInfoGuard guard;
  if (entry->reset) resetCommonData(record);
  if (entry->taskName) setTaskName(record, entry->taskName);
  std::string text = std::string(record->taskName) + "," + record->taskInfo;
  if (extra) text += std::string(",") + extra;
  return text;
}

void AnswerConnect(SSL* ssl, CommonData* record, const char* keyword) {
  KLOG_INFO("connect");
  // The CONNECT row has reset set and the task name "CONNECT", so the answer shows a freshly reset
  // record under that name.
  const std::string text = ResetAndDescribe(record, keyword, nullptr);
  KLOG_INFO("message: %s", text.c_str());
  FinishAnswer(ssl, text, "sendData()' num is less 0", "sendEndFlag()' num is less 0", 0);
  KLOG_INFO("connect over");
}

void AnswerVersion(SSL* ssl, CommonData* record, const char* keyword) {
  const std::string text = ResetAndDescribe(record, keyword, kAgentVersion);
  FinishAnswer(ssl, text, "sendData()' num <= 0", "sendEndFlag()' num <= 0", 1);
}

std::string SpeedAnswer(const char* keyword, double speed) {
  char text[kAnswerLimit] = {};
  // The fields are the keyword, "ok" and the speed with six decimals, for example
  // "GET_MIGRATE_AVE_SPEED,ok,2.500000"; snprintf cuts the text to kAnswerLimit minus one
  // characters.
  std::snprintf(text, sizeof(text), "%s,%s,%f", keyword, "ok", speed);
  return text;
}

void AnswerRealSpeed(SSL* ssl, CommonData* /*record*/, const char* keyword) {
  // The record is not touched, and the meter is read without checking that it was started.
  FinishAnswer(ssl, SpeedAnswer(keyword, MigrateSpeedMeter::Instance().getRealSpeed()), "sendData()' num <= 0",
               "sendEndFlag()' num <= 0", 1);
}

void AnswerAverageSpeed(SSL* ssl, CommonData* /*record*/, const char* keyword) {
  FinishAnswer(ssl, SpeedAnswer(keyword, MigrateSpeedMeter::Instance().getAverageSpeed()), "sendData()' num  <= 0",
               "sendEndFlag()' num <= 0", 1);
}

// The lock is held across the writes so that the answer shows one state.
void AnswerQuery(SSL* ssl, CommonData* record, const char* /*keyword*/) {
  {
    // The guard stays held through FinishAnswer, its pause and the release included.
    TaskInfoGuard guard;
    KLOG_INFO("Enter query task.");
    std::string text = buildQueryAnswer(*record);
    KLOG_INFO("Query task[%d]: %s", static_cast<int>(text.size()), text.c_str());
    // The size logged above is that of the built text, so an empty answer logs 0 and then sends
    // this placeholder instead.
    if (text.empty()) text = "the message is null.";
    FinishAnswer(ssl, text, "sendData()' num is less 0", "sendEndFlag()' num is less 0", 0);
  }
  KLOG_INFO("Leave query task.");
}

void AnswerCollectLogs(SSL* ssl, CommonData* /*record*/, const char* /*keyword*/) {
  char folder[MAX_PATH] = {};
  std::vector<std::string> files;
  // If the program folder cannot be found, only the agent's own log is sent, provided it exists.
  if (getExeDirectory(folder, sizeof(folder)) > 0) collectLogFiles(folder, files);
  PutOwnLogFirst(files);
  bool aborted = false;
  // With continueOnError true, unreadable files are skipped and the rest are still sent.
  if (!sendFiles(ssl, files, true, &aborted)) KLOG_ERROR("COLLECTLOGS sendFiles() is fail!");
  // After a failed write the connection is released at once, with no end flag and no pause.
  if (aborted) {
    cleanSocketData(ssl, nullptr, nullptr);
    return;
  }
  // Even a list that sent nothing still ends with the end flag.
  if (sendEndFlag(ssl) < 0) KLOG_ERROR("sendEndFlag num is less 0!");
  Sleep(AgentTimings().answerPauseMs);
  cleanSocketData(ssl, nullptr, nullptr);
}

// A log file opened for reading, never through a link; the writer of the
// agent's own log keeps writing it meanwhile.
HANDLE OpenLogFile(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Only a probe: the handle is closed here, and sendFile opens the file again.
bool Readable(const std::string& path) {
  const HANDLE file = OpenLogFile(path);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

void StartCommandThread(const CommandEntry& entry, const char* paramText, CommonData* record) {
  // Once the thread starts, the parameter belongs to the thread body; it is freed here only when
  // the start fails.
  auto* param = new (std::nothrow) TaskThreadParam();
  if (param == nullptr) {
    KLOG_ERROR("pData is NULL, creatThreadForCmd failed!");
    return;
  }
  // The connection is released after the acknowledgement: the thread gets
  // no pointer to it.
  std::snprintf(param->param, sizeof(param->param), "%s", paramText ? paramText : "");
  std::snprintf(param->keyword, sizeof(param->keyword), "%s", entry.keyword);
  param->pCommonData = record;
  // Reset and task name are applied before the thread exists, so they stay in the record even when
  // the start fails and publishTaskFail then records CREATE_THREAD.
  if (entry.reset) resetCommonData(record);
  if (entry.taskName) setTaskName(record, entry.taskName);
  // A row without a handler runs unavailableCommandThread, which publishes NOT_AVAILABLE and frees
  // the parameter.
  const CommandThread body = entry.thread ? entry.thread : unavailableCommandThread;
  try {
    // The bound for this keyword is looked up on the dispatching thread and applied as the new
    // thread's first step, before the body runs.
    const uint32_t runBound = toolRunBoundFor(entry.keyword);
    std::thread([body, param, runBound] {
      setToolRunBound(runBound);
      // The body frees param, and nothing after this line touches it.
      body(param);
      // The hive commands write their changes back before they publish; this
      // catches whatever a command thread left unwritten in a loaded hive.
      // Flushing the registry's root flushes every loaded hive.
      const LSTATUS error = RegFlushKey(HKEY_LOCAL_MACHINE);
      // A flush failure is only logged; the outcome the command published stays as it is.
      if (error != ERROR_SUCCESS)
        KLOG_ERROR("writing back the loaded hives failed, error %lu", static_cast<unsigned long>(error));
    }).detach();
  } catch (const std::exception& e) {
    KLOG_ERROR("cannot start the thread of %s: %s", entry.keyword, e.what());
    // std::thread throws std::system_error when no thread can be started, which lands here.
    publishTaskFail(record, "CREATE_THREAD");
    delete param;
    return;
  }
  // The log line appears only after the thread has started.
  if (entry.logLine) KLOG_INFO("%s", entry.logLine);
}

}  // namespace

bool isInlineKeyword(const char* keyword) {
  const CommandEntry* entry = FindCommand(keyword);
  // Unknown keywords count as not inline, so they receive the acknowledgement.
  return entry != nullptr && entry->action == Action::kInline;
}

int unavailableCommandThread(TaskThreadParam* param) {
  char detail[kFailDetailSize] = {};
  // Example: the keyword "BOOTINI" gives "BOOTINI is not available in this build".
  const std::string text = std::string(param->keyword) + " is not available in this build";
  formResultString(detail, text.c_str(), kResultSentinel);
  KLOG_ERROR("%s", text.c_str());
  publishTaskFail(param->pCommonData, "NOT_AVAILABLE", detail);
  delete param;
  return 1;
}

bool creatThreadForCmd(const char* keyword, const char* paramText, SSL* ssl, CommonData* record) {
  const CommandEntry* entry = FindCommand(keyword);
  // For an unknown keyword nothing is reset and nothing is sent here.
  if (entry == nullptr) return false;
  switch (entry->action) {
    case Action::kThread:
      StartCommandThread(*entry, paramText, record);
      return true;
    case Action::kInline:
      // CONNECT and GET_VERSION apply their reset and task name themselves,
      // together with building their answer.
      entry->answer(ssl, record, keyword);
      // False because no thread was started; the answer has already released the connection.
      return false;
    case Action::kMeterStart:
      try {
        // Each START starts a new detached thread running migrateSpeedThread; the record is not
        // touched.
        std::thread([] { migrateSpeedThread(); }).detach();
      } catch (const std::exception& e) {
        KLOG_ERROR("cannot start migrateSpeedThread: %s", e.what());
        return false;
      }
      return true;
    case Action::kMeterStop:
      // Stopping reaches the meter singleton directly; no thread is involved, hence false.
      MigrateSpeedMeter::Instance().stop();
      KLOG_INFO("%s", entry->logLine);
      return false;
  }
  // Reached by none of the four actions; it keeps every path returning a value.
  return false;
}

void sendreceivedata(const char* keyword, SSL* ssl) {
  // Inline keywords have already answered and released the connection.
  if (isInlineKeyword(keyword)) return;
  if (sendData(ssl, kAcknowledgement) < 0) KLOG_ERROR("sendData<0");
  if (sendEndFlag(ssl) < 0) KLOG_ERROR("sendEndFlag<0!");
}

void collectLogFiles(const std::string& dir, std::vector<std::string>& out) {
  WIN32_FIND_DATAA found{};
  // If the folder is missing or cannot be listed, out is left unchanged.
  HANDLE find = FindFirstFileA((dir + "/*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = found.cFileName;
    // Skipping these keeps the recursion from entering the folder itself or its parent.
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    // Links are never followed, to files or folders.
    if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
    // Depth first: a subfolder's files enter out before the entries this folder lists after it.
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      collectLogFiles(path, out);
    } else if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
      // The transfer header separates its fields with commas.
      if (name.find(',') != std::string::npos) {
        KLOG_ERROR("log file %s is not sent: its name holds a comma", path.c_str());
        continue;
      }
      // The suffix test is case-sensitive: "x.log" is collected, "x.LOG" is not.
      out.push_back(path);
    }
  } while (FindNextFileA(find, &found));
  FindClose(find);
}

bool sendFiles(SSL* ssl, const std::vector<std::string>& paths, bool continueOnError, bool* aborted) {
  // Cleared first, so the caller sees true only if a write fails during this call.
  if (aborted) *aborted = false;
  // An empty list counts as a failure, and nothing is written to the connection.
  if (paths.empty()) return false;
  bool result = true;
  for (size_t i = 0; i < paths.size(); ++i) {
    // An unreadable file makes the result false; with continueOnError false the loop stops at it.
    if (!Readable(paths[i])) {
      KLOG_ERROR("cannot read log file %s", paths[i].c_str());
      result = false;
      if (!continueOnError) break;
      continue;
    }
    // The limit counts positions in paths, skipped files included: with a limit of N, the file at
    // index N is never sent even if an earlier one was skipped.
    if (i >= kMaxLogFilesSent) break;
    const SendFileResult sent = sendFile(ssl, paths[i].c_str());
    // After a failed write the stream has lost its framing, so no later file is tried.
    if (sent == SendFileResult::kWriteFailed) {
      if (aborted) *aborted = true;
      return false;
    }
    // kUnreadable, for example when the file cannot be opened again after the probe, makes the
    // result false, but the loop goes on.
    if (sent != SendFileResult::kSent) result = false;
  }
  return result;
}

SendFileResult sendFile(SSL* ssl, const char* path) {
  const HANDLE file = OpenLogFile(path);
  LARGE_INTEGER length{};
  // A file that cannot be opened or sized sends nothing at all, so the stream keeps its framing.
  if (file == INVALID_HANDLE_VALUE || !GetFileSizeEx(file, &length) || length.QuadPart < 0) {
    KLOG_ERROR("Failed to open file: %lu, %s", static_cast<unsigned long>(GetLastError()), path);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return SendFileResult::kUnreadable;
  }
  const uint64_t size = static_cast<uint64_t>(length.QuadPart);
  KLOG_INFO("file size %" PRIu64, size);
  // A larger file sends only its first kMaxLogFileBytes bytes, and the header announces that
  // count.
  const uint64_t announced = std::min(size, kMaxLogFileBytes);
  const char* slash = std::strrchr(path, '/');
  const std::string header =
      std::string("FILE,") + (slash ? slash + 1 : path) + "," + std::to_string(announced) + ",";
  if (SSL_write(ssl, header.data(), static_cast<int>(header.size())) < 1) {
    KLOG_INFO("Bytes returned by SSL_write is not bigger than 0");
    CloseHandle(file);
    return SendFileResult::kWriteFailed;
  }
  char piece[kLogSendPiece];
  uint64_t sent = 0;
  bool padded = false;
  while (sent < announced) {
    // Were the piece 4096 bytes, 10000 announced bytes would go out as 4096, 4096 and 1808.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(piece), announced - sent));
    DWORD got = 0;
    // Once padding starts, no more reads are made; at end of file ReadFile reports got 0, which
    // counts as no data.
    const bool gotData = !padded && ReadFile(file, piece, static_cast<DWORD>(want), &got, nullptr) && got > 0;
    size_t n = got;
    if (!gotData) {
      // The file shrank: zeros keep the announced framing.
      if (!padded) KLOG_ERROR("log file %s ended after %" PRIu64 " of %" PRIu64 " bytes", path, sent, announced);
      padded = true;
      std::memset(piece, 0, want);
      n = want;
    }
    // A short write counts as a failure, because the peer reads exactly the announced count.
    if (SSL_write(ssl, piece, static_cast<int>(n)) != static_cast<int>(n)) {
      KLOG_ERROR("sending log file %s failed", path);
      CloseHandle(file);
      return SendFileResult::kWriteFailed;
    }
    sent += static_cast<uint64_t>(n);
  }
  CloseHandle(file);
  return SendFileResult::kSent;
}
