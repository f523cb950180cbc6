// The agent's one task-state record, shared by the connection threads, the
// command threads and QUERY, and the block handed to every thread. Every
// write of a record field and the whole QUERY answer happen under
// g_taskInfoLock; the helpers below take it.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "agent_limits.h"
#include "critical_section.h"

struct CommonData {
  int taskProcess = 0;  // 0 after a reset, 100 done, -1 failed
  char failDetail[2048] = {};
  char resultText[10240] = {};
  char errorCode[100] = {};
  char taskInfo[100] = "ok";
  char taskName[100] = {};
};

struct TaskThreadParam {
  SSL* ssl = nullptr;  // a connection thread's connection; always null for command threads
  char param[kCommandBufferSize] = {};
  CommonData* pCommonData = nullptr;
  char keyword[32] = {};  // the command that started the thread
};

// Initialised before main runs; never deleted.
extern CRITICAL_SECTION g_taskInfoLock;

// Holds g_taskInfoLock for its scope.
class TaskInfoGuard {
 public:
  TaskInfoGuard() { EnterCriticalSection(&g_taskInfoLock); }
  ~TaskInfoGuard() { LeaveCriticalSection(&g_taskInfoLock); }
  TaskInfoGuard(const TaskInfoGuard&) = delete;
  TaskInfoGuard& operator=(const TaskInfoGuard&) = delete;
};

void resetCommonData(CommonData* record);
void setTaskName(CommonData* record, const char* name);
void setTaskProcess(CommonData* record, int progress);
// Success: "ok", progress 100 and, when given, the result text.
void publishTaskOk(CommonData* record, const char* resultText = nullptr);
// Failure: "fail", progress -1, "ErrorCode=MIGRATE_ERROR_" + codeWord and,
// when given, the failure detail (normally from formResultString). When a
// tool run of the calling thread was ended at its bound, the detail ends
// with the quoted "timed out after N ms".
void publishTaskFail(CommonData* record, const char* codeWord, const char* failDetail = nullptr);

// The QUERY answer for the record's current state ("" when there is none to
// give). The caller holds g_taskInfoLock.
std::string buildQueryAnswer(const CommonData& record);
// The same, taking the lock.
std::string queryTaskAnswer(CommonData* record);
