/*
 * Keeps one CommonData record consistent between writer threads and QUERY. Every mutator takes
 * g_taskInfoLock through TaskInfoGuard, and queryTaskAnswer builds its answer under the same lock,
 * so a query sees the whole state either before or after each call. SetText fills the fixed-size
 * text fields, truncating and zero-filling them.
 */
#include "task_state.h"

#include <cstring>

#include "logger.h"
#include "tool_run_bound.h"

CRITICAL_SECTION g_taskInfoLock;

namespace {

// This static object initialises the critical section during static initialisation, before main
// runs.
struct TaskInfoLockInit {
  TaskInfoLockInit() { InitializeCriticalSection(&g_taskInfoLock); }
} g_taskInfoLockInit;

constexpr const char* kErrorCodePrefix = "ErrorCode=MIGRATE_ERROR_";

template <size_t N>
void SetText(char (&field)[N], const char* text) {
  // For N = 100, a 150-character text keeps 99 characters plus a terminator; a null text clears
  // the field.
  const size_t n = text ? std::min(std::strlen(text), N - 1) : 0;
  std::memcpy(field, text ? text : "", n);
  std::memset(field + n, 0, N - n);
}

}  // namespace

void resetCommonData(CommonData* record) {
  TaskInfoGuard guard;
  record->taskProcess = 0;
  SetText(record->failDetail, "");
  SetText(record->resultText, "");
  SetText(record->errorCode, "");
  SetText(record->taskInfo, "ok");
  SetText(record->taskName, "");
}

void setTaskName(CommonData* record, const char* name) {
  TaskInfoGuard guard;
  SetText(record->taskName, name);
}

void setTaskProcess(CommonData* record, int progress) {
  TaskInfoGuard guard;
  record->taskProcess = progress;
}

void publishTaskOk(CommonData* record, const char* resultText) {
  TaskInfoGuard guard;
  SetText(record->taskInfo, "ok");
  record->taskProcess = 100;
  if (resultText) SetText(record->resultText, resultText);
}

void publishTaskFail(CommonData* record, const char* codeWord, const char* failDetail) {
  TaskInfoGuard guard;
  SetText(record->taskInfo, "fail");
  record->taskProcess = -1;
  SetText(record->errorCode, (std::string(kErrorCodePrefix) + codeWord).c_str());
  std::string detail = failDetail ? failDetail : "";
  const std::string timedOut = toolRunTimeoutText();
  if (!timedOut.empty()) {
    // The note always fits: the detail before it gives way.
    const std::string item = "\"" + timedOut + "\"";
    // This is the room left for the detail after a comma, the quoted note and the terminator. With
    // the 23-character note the item is 25 characters, so room is 2048 - 1 - 25 - 1 = 2021.
    const size_t room = sizeof(record->failDetail) - 1 - item.size() - 1;
    if (detail.size() > room) detail.resize(room);
    detail += (detail.empty() ? "" : ",") + item;
  }
  // With neither a detail nor a note, the previous failDetail is left as it was.
  if (failDetail || !timedOut.empty()) SetText(record->failDetail, detail.c_str());
}

std::string buildQueryAnswer(const CommonData& record) {
  const std::string name = record.taskName;
  const std::string info = record.taskInfo;
  const int progress = record.taskProcess;
  if (info == "ok") {
    // An "ok" record with progress -1 answers without a progress number, as in "CONNECT,ok".
    if (progress == -1) return name + "," + info;
    if (progress < -1) {
      KLOG_ERROR("taskProcess is a error number...");
      return {};
    }
    std::string answer = name + "," + info + "," + std::to_string(progress);
    if (record.resultText[0] != '\0' && (name == "DISKPART" || name == "GET_VOLUME_INFO")) {
      answer += ",";
      answer += record.resultText;
    }
    return answer;
  }
  if (info == "fail") {
    std::string answer = name + "," + info + "," + record.errorCode;
    if (record.failDetail[0] != '\0') {
      answer += ",";
      answer += record.failDetail;
    }
    return answer;
  }
  KLOG_ERROR("pData->pCommonData->taskInfo  length is 0!");
  return {};
}

std::string queryTaskAnswer(CommonData* record) {
  TaskInfoGuard guard;
  return buildQueryAnswer(*record);
}
