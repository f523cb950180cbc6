// The boot configuration commands: BCDEDIT rewrites the copied Windows'
// boot configuration store for its new partitions through bcdedit, and
// BOOTINI rewrites the ARC digits of boot.ini for systems that boot through
// it. Both run on a detached command thread and publish their outcome in the
// task record ("Configure_MODIFY").
//
// Tool runs go through the command runner set by setBootCommandRunner (the
// agent's runCmdAndGetResult; tests set their own). Mode 0 runs a command
// batch, mode 1 a diskpart script.
#pragma once

#include <cstddef>

#include "task_state.h"
#include "win_types.h"

// The signature of runCmdAndGetResult. Until a runner is set every tool run
// fails (logged).
using BootCommandRunner = int (*)(int mode, const char* cmd, char* out, int outLen, const char* stdinText,
                                  DWORD* exitCode);
void setBootCommandRunner(BootCommandRunner runner);

constexpr size_t kBcdSlotSize = 20;        // one `param` value: a drive letter with its colon
constexpr size_t kBcdSlotCount = 2;        // boot volume, system volume
constexpr size_t kBcdCommandListSize = 2048;
constexpr size_t kBcdOutputSize = 10000;   // a run's output and the /enum listing

// Builds the bcdedit lines into `out` (kBcdCommandListSize bytes) from the
// slots (`count` of them, kBcdSlotSize bytes each). Returns 1 when built, 0
// when there are fewer than two slots, the boot slot is not one letter with
// its colon, the system slot is neither empty nor one, or the list would not
// fit; `out` is then empty.
int formBcdeditCmd(char* out, const char* params, int count, const char* firmware, const char* isfs61);

// The identifier printed last before the first `marker` of `listing`, copied
// into `work` (kBcdOutputSize bytes). Null when the marker or an identifier
// is missing, or when the identifier is neither a braced GUID nor a braced
// well-known name (so listing text never reaches a command line).
char* getBcdDevOptIdentifer(const char* listing, char* work, const char* marker);

// True when diskpart's "list volume" shows a volume with `letter`, or when
// the listing cannot be had: then the system letter must not be assigned,
// so that no volume ever loses its letter to it.
bool systemLetterHeld(char letter);

// Gives partition `partitionNumber` of disk 1 the letter; true when diskpart
// reports success. The command list calls it with partition 1 only when
// systemLetterHeld is false.
bool changeLetter(const char* partitionNumber, const char* letter);

// Rewrites the rdisk and partition digits of `bootVolume`:\boot.ini through
// boot_backup.ini. On any write or close failure the backup is removed and
// boot.ini is left as it was; the old file is deleted only once the backup
// is complete, and a backup left complete by an interrupted run is put in
// place first. True when the new file is in place with its hidden, system
// and read-only bits back.
bool modifyBootIni(const char* diskNumber, const char* partitionNumber, const char* bootVolume);

int bcdeditThread(TaskThreadParam* param);
int bootiniThread(TaskThreadParam* param);
