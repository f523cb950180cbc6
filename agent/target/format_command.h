// FORMAT: formats one volume with the format tool, answering its two
// questions on its standard input and publishing progress while it runs.
#pragma once

#include <string>
#include <vector>

#include "task_state.h"

constexpr int kMaxFormatParams = 10;

struct FormatParams {
  std::string letter;
  std::string fs;
  std::vector<std::string> params;  // one slot per "param" line, empty values too
  bool lineTooLong = false;         // a parameter line did not fit its buffer
};

// Reads the key=value lines up to "ENDFLAG".
FormatParams parseFormatParams(const char* paramText);

// Letter A-Z, file system NTFS or FAT32, at most ten params, each "/word" or
// "/word:value" of at most 19 characters, and the whole command within 99
// characters. False (with the reason in *why) otherwise; nothing is cut.
bool checkFormatParams(const FormatParams& p, std::string* why);

// "format E: /fs:NTFS " then each param and a blank, then " /Y".
std::string formFormatDiskCmd(const FormatParams& p);

// Runs `cmd` as a batch through cmd under g_cmdLock and, for each piece of
// its output that shows neither outcome, writes the next of `answers`
// (closing the tool's input after the last). Progress goes into the record
// of `param`: 10 while it runs, 100 on "Format complete", -1 on "Specified
// drive does not exist". The texts are found across piece boundaries.
// After "Format complete" the tool gets AgentTimings().formatExitGraceMs to
// end by itself; then (and whenever the run ends) its whole process tree is
// ended. When the tool prints nothing for AgentTimings().formatIdleMs, or
// has not shown either outcome within toolRunBound() of the calling thread
// (however much it prints), the run is ended there and noted as timed out
// (tool_run_bound.h). 0 when "Format complete" appeared or the tool exited
// with 0 (and the drive was not missing); 1 otherwise, also when it cannot
// be started or timed out.
int runCmdProcess(const char* cmd, const char* const* answers, int answerCount, TaskThreadParam* param);

// The FORMAT work for one command; `param` stays with the caller. A volume
// that lies on the system disk, or whose disk or size cannot be told, is
// refused. The format's total bound (formatRunBound of the volume's size)
// becomes the calling thread's tool-run bound.
void runFormat(TaskThreadParam* param);
// Thread body of FORMAT. Frees `param`.
int formatDiskThread(TaskThreadParam* param);
