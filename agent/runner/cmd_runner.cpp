/*
 * Runs one command through BatchProcess and collects what it prints into the caller's buffer,
 * NUL-terminated and cut to fit. A command naming the receiver starts detached, gets at most one
 * read of its first output and is left running. Any other command is read until it ends or the
 * tool-run bound passes, then finished for its exit code. Returns 1 after a run, with cmd's code
 * or STILL_ACTIVE in *exitCode. Returns 0 on bad arguments, a failed start or a timeout.
 */
#include "cmd_runner.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "agent_limits.h"
#include "batch_process.h"
#include "logger.h"
#include "process.h"
#include "secure_memory.h"
#include "system_info.h"
#include "tool_run_bound.h"

namespace {

constexpr const char* kReceiverName = "velkord";
constexpr const char* kReceiverTlsStart = "velkord.exe -e";

// Appends the piece up to its first NUL, as far as it fits.
void AppendPiece(const char* piece, DWORD size, char* out, size_t outLen, size_t* used) {
  const size_t text = strnlen(piece, size);
  // Leaves one byte for the terminator, so used never passes outLen - 1; with outLen 10 and used
  // 7, only 2 more bytes fit.
  const size_t room = outLen - 1 - *used;
  const size_t n = text < room ? text : room;
  std::memcpy(out + *used, piece, n);
  *used += n;
  out[*used] = '\0';
}

void LogOutput(const char* cmd, const char* out) {
  // Output mentioning net use is logged only from where the command text appears in it, together
  // with the command's length, and not at all otherwise.
  if (std::strstr(out, "net use") != nullptr) {
    if (const char* from = std::strstr(out, cmd)) KLOG_INFO("%s: %d", from, static_cast<int>(std::strlen(cmd)));
    return;
  }
  // Output mentioning xcopy or the receiver is not logged.
  if (std::strstr(out, "xcopy") == nullptr && std::strstr(out, kReceiverName) == nullptr) KLOG_INFO("%s", out);
}

}  // namespace

int runCmdAndGetResult(int mode, const char* cmd, char* out, int outLen, const char* stdinText, DWORD* exitCode) {
  if (exitCode) *exitCode = STILL_ACTIVE;
  if (cmd == nullptr || out == nullptr || outLen <= 0) {
    KLOG_ERROR("runCmdAndGetResult: no command or no output buffer");
    return 0;
  }
  KLOG_DEBUG("this is the run cmd and getResult: %s", cmd);
  out[0] = '\0';
  const bool receiverStart = std::strstr(cmd, kReceiverName) != nullptr;
  std::string input;
  if (std::strstr(cmd, kReceiverTlsStart) != nullptr) {
    const size_t length = stdinText ? std::strlen(stdinText) : 0;
    // A longer text is refused; otherwise input is exactly kReceiverInputBlock bytes, the text
    // padded with NULs.
    if (length > kReceiverInputBlock) {
      KLOG_ERROR("the receiver's standard input text is longer than %zu characters", kReceiverInputBlock);
      return 0;
    }
    input.assign(kReceiverInputBlock, '\0');
    if (length > 0) std::memcpy(input.data(), stdinText, length);
  }
  BatchProcess run;
  const bool started = run.Start(mode, cmd, input, false, receiverStart);
  // Wiped right after Start, whether or not the run started.
  SecureZeroMemory(input.data(), input.size());
  if (!started) return 0;

  char piece[kCmdOutputSize];
  // One byte of the piece buffer stays spare.
  const DWORD pieceSize = static_cast<DWORD>(sizeof(piece) - 1);
  size_t used = 0;
  DWORD got = 0;
  if (receiverStart) {
    if (!run.WaitForOutput(AgentTimings().receiverFirstOutputMs)) {
      KLOG_WARN("the receiver start gave no output within %u ms", AgentTimings().receiverFirstOutputMs);
    } else if (run.Read(piece, pieceSize, &got)) {
      AppendPiece(piece, got, out, static_cast<size_t>(outLen), &used);
    }
    std::printf("velkord don't wait exitCode\n");
    std::fflush(stdout);
    run.Detach();
  } else {
    // One deadline covers the whole read loop, not each piece.
    const uint32_t bound = toolRunBound();
    const ULONGLONG deadline = GetTickCount64() + bound;
    BatchProcess::Piece result;
    while ((result = run.ReadPiece(piece, pieceSize, &got, deadline)) == BatchProcess::Piece::kData)
      AppendPiece(piece, got, out, static_cast<size_t>(outLen), &used);
    if (result == BatchProcess::Piece::kTimedOut) {
      run.EndTree();
      run.Finish();
      KLOG_ERROR("the tool run timed out after %u ms and was ended: %s", bound, cmd);
      LogOutput(cmd, out);
      noteToolRunTimedOut(bound);
      // What it printed before is no outcome: nothing to judge.
      out[0] = '\0';
      if (exitCode) *exitCode = kToolRunTimedOut;
      return 0;
    }
    const DWORD code = run.Finish();
    if (exitCode) *exitCode = code;
  }
  LogOutput(cmd, out);
  return 1;
}
