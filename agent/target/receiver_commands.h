// The two commands that connect the agent with the clone receiver, which
// lives in the agent's folder as "velkord.exe" and shares its conf.ini:
// VELKORD starts a fresh receiver for one pass; SNAP_COMPLETE_NOTICE passes
// the snapshot-complete notice on through conf.ini and waits for the
// receiver's outcome line.
//
// Both commands hold receiverCommandLock(): VELKORD from ending the old
// receiver until the new one has started, SNAP_COMPLETE_NOTICE around its
// append, so that VELKORD's clean-up of conf.ini never deletes a notice sent
// while it restarts the receiver.
#pragma once

#include <mutex>
#include <string>

#include "task_state.h"

constexpr const char* kReceiverImageName = "velkord.exe";

std::mutex& receiverCommandLock();

// The VELKORD command thread. It ends every running receiver of the agent's
// folder, removes the earlier passes' SNAP_COMPLETE_NOTICE and
// RECONF_RESTORE_INFOR_NOTICE lines and starts the receiver through the
// command runner: "-e" (encrypt=true) with the receiver's pass phrase as its
// standard-input block, else "-p"; "-v6" behind either with IPv6. It
// publishes no task state. Frees `param`.
int VelkordThread(TaskThreadParam* param);

// The SNAP_COMPLETE_NOTICE command thread: appends the notice and publishes
// "ok" when the outcome line says "yes", "fail" when it says anything else,
// when conf.ini cannot be used, or when no receiver has run for the grace
// period without an outcome. Frees `param`.
int snapCompleteNoticeThread(TaskThreadParam* param);

// Ends every process other than this one whose image name equals `exeName`
// exactly and whose program is `imagePath` (processes of other programs are
// left alone), and waits until each is gone. False (logged) when the
// snapshot fails, one cannot be opened, or one does not end.
bool killProcess(const char* exeName, const std::string& imagePath);

// The number of running processes with image name `exeName` and program
// `imagePath`.
int countProcesses(const char* exeName, const std::string& imagePath);
