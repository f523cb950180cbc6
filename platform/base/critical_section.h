// Critical sections: recursive locks owned by the thread that entered them,
// as on Windows. The spin count is accepted and has no effect here.
#pragma once

#include <pthread.h>

#include "win_types.h"

struct CRITICAL_SECTION {
  pthread_mutex_t mutex;
};

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD spinCount);
void InitializeCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);
