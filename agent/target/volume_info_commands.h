// GET_VOLUME_INFO: measures the volumes named by letter, replaces every
// "VOLUME_INFO" line of conf.ini with one line per volume and reports the
// values as the result text. RESTORE_VOLUME_INFO appends lines from its
// parameter and brings the disks they name online.
//
// Both publish their outcome in the task record; conf.ini is changed only
// through the shared module (ConfFile: appends and rewrites under its lock,
// rewrites through a temporary file and a rename).
#pragma once

#include "conf_file.h"
#include "task_state.h"
#include "volume_info.h"

// Thread body of GET_VOLUME_INFO, on the agent's own conf.ini. Frees `param`.
int getVolumeInforThread(TaskThreadParam* param);

// The work of GET_VOLUME_INFO on `conf`; `param` stays with the caller.
void runGetVolumeInfo(const TaskThreadParam& param, ConfFile& conf);

// Appends the lines of `count` records in one append (a failed write leaves
// none), prints each line, then brings each record's disk online (its result
// is only logged). False when a line cannot be formed or the append fails.
// Never called with g_taskInfoLock held.
bool restoreolumeInfortoConfig(ConfFile& conf, const VolumeInfor* records, int count);

// Thread body of RESTORE_VOLUME_INFO, on the agent's own conf.ini. Frees
// `param`.
int restoreVolumeInforThread(TaskThreadParam* param);

// The work of RESTORE_VOLUME_INFO on `conf`; `param` stays with the caller.
// A record list that does not parse appends nothing and fails.
void runRestoreVolumeInfo(const TaskThreadParam& param, ConfFile& conf);
