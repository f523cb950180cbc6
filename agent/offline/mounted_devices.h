// MOUNTED_DEVICES and RESTORE_MOUNTED_DEVICES: the copied system's
// MountedDevices entries (in its SYSTEM hive, mounted at HKLM\p2v by REG)
// get the data the environment records for the same volumes under the
// letters it shows them by, are exported to a .reg file and put back from
// it. Each thread body holds the p2v lock for its whole run, publishes its
// outcome in the task record and frees its parameter block.
#pragma once

#include <cstddef>

#include "task_state.h"

// The next item up to `delim` (at most 100 characters; without `delim` the
// rest, and the cursor becomes null; a null cursor does nothing), split at
// its first `sep`: at most 20 characters before it into `name`, at most 20
// after it into `value` (each buffer at least 21 bytes). An item without
// `sep` leaves both as they were.
void getNextPairValue(char** cursor, char* name, char* value, const char* delim, const char* sep);

// The same for an item that must end with ";" (at most 100 characters):
// without a ";" nothing is taken and the cursor stays. The parts go into
// buffers of firstLen and secondLen bytes; a part that does not fit comes
// back empty.
void getNextSemicolonPair(char** cursor, char* first, size_t firstLen, char* second, size_t secondLen,
                          const char* sep);

// The lettered volume `targetLetter` ("E:") of the copied system, and the
// volume entry holding its old data, get the environment's data of
// `peLetter`. 1 done, 0 failed.
int changeDstRegByPe(const char* dstKey, const char* peLetter, const char* targetLetter);

// A volume without a letter, named by `valueName` in the copied system,
// gets the environment's data of `peLetter` (on the entry that holds the
// same 12 bytes, else on "#" + the name from its "{"). 1 done, 0 failed.
int changeDstRegByWinPEHideVol(const char* dstKey, const char* peLetter, const char* valueName);

// Thread bodies (the dispatcher's CommandThread).
int mountedDevicesThread(TaskThreadParam* param);
int restoreMountedDevicesThread(TaskThreadParam* param);
