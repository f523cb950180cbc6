// Job objects: a process tree that can be ended as a whole.
//
// Here a job is a process group. The process assigned must lead a group of
// its own (started with CREATE_NEW_PROCESS_GROUP); the job then holds it and
// every process started from it, also those started before the assignment,
// except processes that leave the group (a session of their own, such as a
// DETACHED_PROCESS child). A job holds one such tree.
#pragma once

#include "handle.h"
#include "win_types.h"

// A new, empty job. The name must be null (named jobs are not served).
HANDLE CreateJobObjectA(SECURITY_ATTRIBUTES* attributes, LPCSTR name);

// Puts `process` and its tree into the job. Fails with
// ERROR_INVALID_PARAMETER when the process does not lead its own group
// (or has ended), ERROR_ACCESS_DENIED when the job already holds a tree.
BOOL AssignProcessToJobObject(HANDLE job, HANDLE process);

// Kills every process of the job that still runs; processes ended so report
// exit code 128 + 9 (the kill signal). TRUE also when none was left.
// ERROR_INVALID_PARAMETER when no process was assigned.
BOOL TerminateJobObject(HANDLE job, UINT exitCode);
