// The external command runner: every tool run of the agent (diskpart
// scripts, format, bcdedit, reg, xcopy, the receiver start) goes through
// runCmdAndGetResult, which runs the command text as a batch file of its own
// (see batch_process.h) and collects the output for the caller, who judges
// success from that text. Any number of threads may run commands at once.
#pragma once

#include "win_types.h"

// The exit code reported for a run ended at its bound (ERROR_TIMEOUT).
constexpr DWORD kToolRunTimedOut = 1460;

// Runs `cmd` (mode 1: as a diskpart script; any other value: as a command
// batch) and copies at most outLen - 1 bytes of its output into `out`,
// which stays terminated; a NUL in a piece of output drops the rest of that
// piece. When `exitCode` is given, cmd's exit code is stored there.
//
// A command that names the receiver ("velkord") is a receiver start: the
// child is detached into a session of its own, and the runner returns after
// its first piece of output (or after AgentTimings().receiverFirstOutputMs
// without any) while the receiver goes on; `exitCode` is then STILL_ACTIVE.
// When the command contains "velkord.exe -e" (TLS mode), `stdinText` (at
// most 512 characters) is written to the child's standard input as one
// zero-padded 512-byte block; the runner wipes its copy of the block.
//
// Every other run is bounded: toolRunBound() of the calling thread (its
// command's bound). The runner reads until cmd has ended and the output it
// left is read; then, or at the bound, the run's whole process tree is
// ended (nothing it started outlives it). At the bound the run returns 0
// with `out` empty and kToolRunTimedOut in `exitCode`, and notes the time-
// out for the thread (tool_run_bound.h), so the command fails and says so.
//
// Returns 1 when the process was started (and fed) and ended, whatever its
// exit code; 0 when the batch file, a pipe or the process cannot be made,
// the stdin text is too long or cannot be written (nothing runs then), or
// the run was ended at its bound.
int runCmdAndGetResult(int mode, const char* cmd, char* out, int outLen, const char* stdinText,
                       DWORD* exitCode = nullptr);
