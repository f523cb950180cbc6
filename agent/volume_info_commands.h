// GET_VOLUME_INFO: measures the volumes named by letter, replaces every
// "VOLUME_INFO" line of conf.ini with one line per volume and reports the
// values as the result text. RESTORE_VOLUME_INFO (added with the command
// runner, which brings the named disks online) appends lines from its
// parameter.
//
// Both publish their outcome in the task record; conf.ini is changed only
// through the shared module (ConfFile: appends and rewrites under its lock,
// rewrites through a temporary file and a rename).
#pragma once

#include "conf_file.h"
#include "task_state.h"

// Thread body of GET_VOLUME_INFO, on the agent's own conf.ini. Frees `param`.
int getVolumeInforThread(TaskThreadParam* param);

// The work of GET_VOLUME_INFO on `conf`; `param` stays with the caller.
void runGetVolumeInfo(const TaskThreadParam& param, ConfFile& conf);
