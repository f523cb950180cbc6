// SERVICE_FORBID: sets the start type of listed services to 4 (disabled) in
// the current control set of the copied system's SYSTEM hive at HKLM\p2v,
// holding the p2v lock while it works.
#pragma once

#include "task_state.h"

// `serviceList`: service key names, each followed by ","; text after the
// last comma is not used. Every name is checked before any is changed.
// 0 when every listed service was handled (also for a list without a name),
// 1 when a name is refused or a service key does not open: then the names
// before it are changed and the rest are not.
int setServiceForbid(const char* serviceList);

// Thread body (the dispatcher's CommandThread); frees `param`. The hive is
// written back to its file before the outcome is published; a failed
// write-back fails the command.
int serviceForbidThread(TaskThreadParam* param);
