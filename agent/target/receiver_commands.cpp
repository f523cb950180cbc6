/*
 * Starts the receiver program after ending any earlier copies of it, and passes it a
 * snapshot-complete notice through conf.ini, then waits for its outcome line. Processes are
 * matched by image name and by canonical program path in ForEachProcess, which killProcess uses to
 * end them and countProcesses uses to count live ones. receiverCommandLock serializes starting the
 * receiver and appending the notice. StartReceiver removes old notice and outcome lines before it
 * starts the program, so snapCompleteNoticeThread only ever sees an outcome from the current pass.
 * The notice thread publishes its result under its own task name.
 */
#include "receiver_commands.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "agent_globals.h"
#include "agent_limits.h"
#include "cmd_runner.h"
#include "command_format.h"
#include "conf_file.h"
#include "drive_files.h"
#include "file_api.h"
#include "logger.h"
#include "process.h"
#include "system_info.h"
#include "toolhelp.h"

namespace {

constexpr size_t kEncryptValueSize = 100;
// ParamValue returns nothing for an over-long line, and the caller turns that into an empty
// string, which is then refused.
constexpr size_t kSnapValueSize = 50;  // a longer value does not fit and counts as empty
constexpr size_t kBatchTextLimit = 511;
constexpr DWORD kLongestPath = 32768;  // the longest path Windows knows
constexpr const char* kSnapNoticeKey = "SNAP_COMPLETE_NOTICE";
constexpr const char* kOutcomeKey = "RECONF_RESTORE_INFOR_NOTICE";
constexpr const char* kSnapTaskName = "SNAP_COMPLETE_NOTICE";
constexpr const char* kRestoreFailed = "RECONFIG_RESTORE_VOLUME_INFOR";
constexpr const char* kReceiverGone = "RECEIVER_NOT_RUNNING";
// The notice is a word; anything else would change the meaning of conf.ini.
constexpr const char* kSnapValueShape = "[A-Za-z0-9_-]+";
// A folder that cmd would read differently cannot be put on a batch line.
constexpr const char* kBatchUnsafe = " \t\"%^&|<>";

// g_exeDir is joined with no separator added.
std::string ConfPath() { return std::string(g_exeDir) + "conf.ini"; }
std::string ReceiverPath() { return std::string(g_exeDir) + kReceiverImageName; }

// The path as the system reports a process's program: links resolved, and
// without the "\\?\" prefix of a final path. The path itself when the file
// cannot be opened.
std::string CanonicalPath(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return path;
  // When the buffer of 32768 is too small or the call fails, length is 0 or at least the buffer
  // size, and the plain path is returned.
  std::string resolved(kLongestPath, '\0');
  const DWORD length = GetFinalPathNameByHandleA(file, resolved.data(), kLongestPath, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  CloseHandle(file);
  if (length == 0 || length >= kLongestPath) return path;
  constexpr std::string_view kLongPrefix = "\\\\?\\";
  const std::string_view text(resolved.data(), length);
  // The prefix is removed so that the result compares equal to what QueryFullProcessImageNameA
  // reports; the comparison is an exact, case-sensitive string match.
  return std::string(text.starts_with(kLongPrefix) ? text.substr(kLongPrefix.size()) : text);
}

// Calls `visit` with an open handle for every other process with image name
// `exeName` whose program is `imagePath`; `visit` returns false to stop the
// walk. False when the snapshot fails or a process cannot be opened.
template <class Visit>
bool ForEachProcess(const char* exeName, const std::string& imagePath, Visit visit) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    KLOG_ERROR("Failed to take the snapshot of the process with error: %lu", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  const std::string program = CanonicalPath(imagePath);
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  bool ok = true;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    // The agent's own process is skipped, so it never ends itself.
    if (std::strcmp(entry.szExeFile, exeName) != 0 || entry.th32ProcessID == GetCurrentProcessId()) continue;
    HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, entry.th32ProcessID);
    if (process == nullptr) {
      // Any other open failure stops the walk and returns false, so killProcess reports failure
      // rather than leaving an unchecked process running.
      if (GetLastError() == ERROR_INVALID_PARAMETER) continue;  // ended meanwhile
      KLOG_ERROR("cannot open process %lu (%s): error %lu", static_cast<unsigned long>(entry.th32ProcessID),
                 exeName, static_cast<unsigned long>(GetLastError()));
      ok = false;
      break;
    }
    char image[MAX_PATH] = {};
    DWORD size = sizeof(image);
    const bool ours = QueryFullProcessImageNameA(process, 0, image, &size) && program == image;
    // Processes whose image query fails or whose path differs are skipped without calling visit. A
    // visit that returns false makes the whole walk return false.
    const bool goOn = !ours || visit(process, entry.th32ProcessID);
    CloseHandle(process);
    if (!goOn) {
      ok = false;
      break;
    }
  }
  CloseHandle(snapshot);
  return ok;
}

// The "key=value" lines of a command up to "ENDFLAG": the value of `wanted`.
// Nothing when a line does not fit its buffer.
std::optional<std::string> ParamValue(const TaskThreadParam* param, const char* wanted, size_t valueSize) {
  ParamWalker walker(param->param);
  char key[kParamLineSize];
  std::string found;
  // The walker writes each value into this buffer of valueSize. found copies the text up to its
  // first NUL, and the last match wins.
  std::string value(valueSize, '\0');
  while (walker.Next(key, sizeof(key), value.data(), value.size())) {
    const char* text = value.c_str();
    KLOG_INFO("keyAndValuePair: %s=%s, key: %s, value: %s", key, text, key, text);
    if (std::strcmp(key, wanted) == 0) found = text;
  }
  if (walker.Failed()) return std::nullopt;
  return found;
}

std::string ReceiverBatch(bool tls) {
  const std::string dir = g_exeDir;
  // The first line changes into the program folder and the second runs the receiver with its
  // flags, e.g. TLS with IPv6 ends in " -e -v6".
  std::string text = "cd " + dir + " \n" + ReceiverPath();
  if (tls) return text + (g_ipv6Flag ? " -e -v6" : " -e");
  return text + (g_ipv6Flag ? " -p -v6" : " -p ");
}

void StartReceiver(const std::string& encrypt) {
  // Earlier receivers are ended first; if one does not end, no new one is started.
  if (!killProcess(kReceiverImageName, ReceiverPath())) {
    KLOG_ERROR("a running receiver could not be ended; no new receiver is started");
    return;
  }
  const std::string exe = ReceiverPath();
  const DWORD attributes = GetFileAttributesA(exe.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    KLOG_ERROR("velkord.exe is not exist");
    return;
  }
  KLOG_INFO("%s is exist!", exe.c_str());
  // The folder goes unquoted onto the batch line, so any character in kBatchUnsafe stops the
  // start.
  if (std::strpbrk(g_exeDir, kBatchUnsafe) != nullptr) {
    KLOG_ERROR("the program folder %s holds blanks or characters with meaning to cmd; the receiver cannot be started",
               g_exeDir);
    return;
  }
  // An earlier pass's notice or outcome must not govern this one.
  ConfFile conf(ConfPath());
  if (!conf.RemoveLines([](std::string_view line) {
        return line.substr(0, std::strlen(kSnapNoticeKey)) == kSnapNoticeKey ||
               line.substr(0, std::strlen(kOutcomeKey)) == kOutcomeKey;
      })) {
    KLOG_ERROR("cannot remove the earlier notice lines from %s; the receiver is not started", conf.path().c_str());
    return;
  }
  // Only the exact value "true" selects TLS.
  const bool tls = encrypt == "true";
  const std::string batch = ReceiverBatch(tls);
  if (batch.size() > kBatchTextLimit) {
    KLOG_ERROR("the receiver's batch text is longer than %zu characters", kBatchTextLimit);
    return;
  }
  if (tls) KLOG_INFO("taskThread: is ipv6 flag: %d", g_ipv6Flag);
  char out[kCmdOutputSize] = {};
  // The passphrase is passed only for TLS and only when one is set.
  const char* passphrase = tls && g_receiverKeyPasswd ? g_receiverKeyPasswd : nullptr;
  if (runCmdAndGetResult(0, batch.c_str(), out, sizeof(out), passphrase) == 0) KLOG_ERROR("runCmdAndGetResult failed");
}

enum class Outcome { kNone, kValue, kUnreadable };

// Unreadable is kept apart from "no line yet", because unreadable ends the wait with a failure.
Outcome ReadOutcome(std::string* value) {
  std::vector<std::string> lines;
  if (!ConfFile(ConfPath()).ReadLines(&lines)) return Outcome::kUnreadable;
  for (const auto& line : lines) {
    if (line.compare(0, std::strlen(kOutcomeKey), kOutcomeKey) != 0) continue;
    // The value begins one character behind the key, as the reader of the
    // agent takes it.
    *value = line.size() > std::strlen(kOutcomeKey) ? line.substr(std::strlen(kOutcomeKey) + 1) : std::string();
    return Outcome::kValue;
  }
  return Outcome::kNone;
}

void PublishSnap(CommonData* record, bool ok, const char* codeWord = kRestoreFailed) {
  TaskInfoGuard guard;
  setTaskName(record, kSnapTaskName);
  if (ok) {
    publishTaskOk(record);
  } else {
    publishTaskFail(record, codeWord);
  }
}

}  // namespace

std::mutex& receiverCommandLock() {
  // A function-local static, made on first use and shared by both commands.
  static std::mutex lock;
  return lock;
}

bool killProcess(const char* exeName, const std::string& imagePath) {
  int killed = 0;
  const bool ok = ForEachProcess(exeName, imagePath, [&](HANDLE process, DWORD pid) {
    TerminateProcess(process, 0);
    // Each match is terminated and then waited on for receiverEndWaitMs; a process that does not
    // end stops the walk and makes the result false.
    if (WaitForSingleObject(process, AgentTimings().receiverEndWaitMs) != WAIT_OBJECT_0) {
      KLOG_ERROR("process %lu (%s) did not end", static_cast<unsigned long>(pid), exeName);
      return false;
    }
    KLOG_INFO("Has killed a %s.", exeName);
    ++killed;
    return true;
  });
  // A successful walk that ended nothing means no matching process was running.
  if (ok && killed == 0) KLOG_INFO("There is no running %s!", exeName);
  return ok;
}

int countProcesses(const char* exeName, const std::string& imagePath) {
  int count = 0;
  ForEachProcess(exeName, imagePath, [&](HANDLE process, DWORD) {
    // A zero wait that times out means the process is still running, so listed processes that have
    // already ended are not counted. The walk's result is ignored, so a failed snapshot counts 0.
    if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) ++count;
    return true;
  });
  return count;
}

// Returns 1 on both paths.
int VelkordThread(TaskThreadParam* param) {
  const auto encrypt = ParamValue(param, "encrypt", kEncryptValueSize);
  if (!encrypt) {
    KLOG_ERROR("the parameters do not fit; no receiver is started");
    delete param;
    return 1;
  }
  KLOG_INFO("encrypt:%s", encrypt->c_str());
  {
    std::lock_guard<std::mutex> lock(receiverCommandLock());
    StartReceiver(*encrypt);
  }
  delete param;
  return 1;
}

int snapCompleteNoticeThread(TaskThreadParam* param) {
  CommonData* record = param->pCommonData;
  const std::string notice = ParamValue(param, "snapnotice", kSnapValueSize).value_or(std::string());
  delete param;
  // An empty, unused or wrongly shaped notice fails at once, before conf.ini is touched.
  if (notice.empty() || notice == kUnusedValue || validatePatternMatch(notice.c_str(), kSnapValueShape) != 1) {
    KLOG_ERROR("snapnotice is null.");
    PublishSnap(record, false);
    return 1;
  }
  {
    std::lock_guard<std::mutex> lock(receiverCommandLock());
    // The file must be there already: an append would create a new one.
    ConfFile conf(ConfPath());
    std::vector<std::string> lines;
    if (!conf.ReadLines(&lines) || !conf.AppendLine(std::string(kSnapNoticeKey) + "=" + notice)) {
      KLOG_ERROR("Open conf.ini failed");
      PublishSnap(record, false);
      return 1;
    }
  }
  std::string value;
  ULONGLONG noReceiverSince = 0;
  // Polls until an outcome line appears. The clock starts at the first poll that finds no receiver
  // and resets whenever one is found again; the wait fails only after receiverGoneGraceMs without
  // a receiver.
  for (;;) {
    const Outcome outcome = ReadOutcome(&value);
    if (outcome == Outcome::kValue) break;
    if (outcome == Outcome::kUnreadable) {
      KLOG_ERROR("Open conf.ini failed");
      PublishSnap(record, false);
      return 1;
    }
    // A pass can take hours; only a receiver that is gone ends the wait.
    if (countProcesses(kReceiverImageName, ReceiverPath()) > 0) {
      noReceiverSince = 0;
    } else if (noReceiverSince == 0) {
      noReceiverSince = GetTickCount64();
    } else if (GetTickCount64() - noReceiverSince >= AgentTimings().receiverGoneGraceMs) {
      KLOG_ERROR("no receiver is running and it wrote no outcome; the notice fails");
      PublishSnap(record, false, kReceiverGone);
      return 1;
    }
    KLOG_INFO("wait restore volume information complete.");
    Sleep(AgentTimings().snapNoticePollMs);
  }
  std::printf("reconfig notice:%s\n", value.c_str());
  std::fflush(stdout);
  // Only the value "yes" counts as success; any other value fails with kRestoreFailed.
  PublishSnap(record, value == "yes");
  return 1;
}
