// The agent's timings and limits, in one place. Tests may shorten the
// timings (through AgentTimings()), nothing else changes them.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kCommandBufferSize = 4096;    // one command message, terminated
constexpr size_t kAnswerLimit = 8000;          // inline answers other than QUERY
constexpr size_t kParamLineSize = 500;         // one parameter line of a command
constexpr size_t kFailDetailSize = 2048;       // formResultString output
constexpr size_t kMaxPassphraseLength = 256;
constexpr unsigned kMaxLogFilesSent = 8;
constexpr uint64_t kMaxLogFileBytes = 31457280;  // 30 MiB per collected log file
constexpr size_t kLogSendPiece = 2048;
constexpr int kListenBacklog = 10;
constexpr size_t kReceiveReadSize = 10000;   // the one read of a command: longer is refused
constexpr size_t kMaxDrainBytes = 1 << 20;   // read and dropped behind a refused message
constexpr size_t kCmdOutputSize = 10000;     // the runner's read buffer and its callers' output
constexpr size_t kReceiverInputBlock = 512;  // the receiver's pass-phrase block on its standard input

struct Timings {
  uint32_t passwordPollMs = 1000;      // between looks for the pass-phrase files
  uint32_t answerPauseMs = 100;        // after an inline answer, before the release
  uint32_t acceptRetryMs = 200;        // after a failed accept
  uint32_t descriptorWaitMs = 10;      // after dropping a waiting connection for its descriptor
  uint32_t drainQuietMs = 200;         // a refused message has ended when nothing comes for this long
  uint32_t connectionTimeoutSec = 30;  // handshake, command read and each write
  uint32_t receiverFirstOutputMs = 10000;  // a receiver start waits this long for its first output
  uint32_t outputPollMs = 20;              // between looks at a pipe while such a wait runs
  uint32_t receiverEndWaitMs = 30000;      // VELKORD waits this long for an old receiver to end
  uint32_t snapNoticePollMs = 3000;        // between looks for the receiver's outcome line
  uint32_t receiverGoneGraceMs = 60000;    // no receiver and no outcome this long: the notice fails
  uint32_t guestServiceWaitMs = 10000;     // guest configuration: after the service wrapper is registered
  // Bounds of tool runs, per command (toolRunBoundFor). At its bound a run's
  // whole process tree is ended and the command fails. Each stays far above
  // the slowest runs seen (a reg run 6.5 s on a 31 MB hive; a whole REG 87 s).
  uint32_t toolRunMs = 600000;        // any run outside the commands below
  uint32_t diskpartRunMs = 600000;    // DISKPART, GET_VOLUME_INFO, RESTORE_VOLUME_INFO: one diskpart script
  uint32_t bootRunMs = 300000;        // BCDEDIT, BOOTINI: one bcdedit, attrib or diskpart run
  uint32_t registryRunMs = 300000;    // REG, MOUNTED_DEVICES, RESTORE_MOUNTED_DEVICES, SERVICE_FORBID: one reg or xcopy run
  // FORMAT: a full format of a large volume takes hours, and the format tool
  // reports its progress while it works. A run is ended when it prints
  // nothing for formatIdleMs, and in any case at its total bound
  // (formatRunBound: formatBaseMs and formatMsPerGiB for every GiB of the
  // volume, about 10 MiB/s, far below the slowest disks seen).
  uint32_t formatIdleMs = 1800000;
  uint32_t formatBaseMs = 1800000;
  uint32_t formatMsPerGiB = 100000;
  uint32_t formatExitGraceMs = 30000;  // after "Format complete" the tool may take this long to end
  uint32_t treeEndWaitMs = 10000;      // an ended process tree's command interpreter is waited for this long
  uint32_t runPollMs = 10;             // between looks at a running tool and its output
};

Timings& AgentTimings();

// The bound of each tool run of command `keyword` (AgentTimings().toolRunMs
// for a keyword not named above; for FORMAT the bound of an empty volume,
// which FORMAT replaces by formatRunBound once it knows the volume). The
// receiver started by VELKORD is never ended by a bound.
uint32_t toolRunBoundFor(const char* keyword);

// The total bound of a format of a volume of `volumeBytes` bytes: grows with
// the volume, at most UINT32_MAX ms.
uint32_t formatRunBound(uint64_t volumeBytes);
