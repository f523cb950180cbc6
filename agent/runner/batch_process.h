// One run of the command interpreter `cmd` over a batch file of its own,
// with the child's standard output and error on one pipe and its standard
// input on another. Used by the command runner and the format runner.
//
// The batch file is created exclusively (mode 0600, never through a link)
// in the agent's folder "batForCmd", which only the agent may write; it is
// deleted once the child has been reaped. Unless detached, the child and
// everything it starts run in a job of their own, which Finish (or
// EndTree) ends as a whole, so no process of a run outlives it. A
// BatchProcess is used by one thread; copying is deleted because it owns
// the child, the job and the pipes.
#pragma once

#include <string>

#include "win_types.h"

class BatchProcess {
 public:
  BatchProcess() = default;
  // Finishes a run that was neither finished nor detached.
  ~BatchProcess();
  BatchProcess(const BatchProcess&) = delete;
  BatchProcess& operator=(const BatchProcess&) = delete;

  // Under g_cmdLock: writes `cmd` and a line end into a new batch file,
  // creates the pipes, starts "cmd /c FILE" (mode 1: "cmd /c diskpart /s
  // FILE", the file being a diskpart script), writes `input` (when not
  // empty) to the child's standard input in one write and closes the
  // child's pipe ends. Unless `keepInput`, the input is then closed, so the
  // child sees its end. `detached`: the child runs in a session of its own
  // and in no job (the receiver, which outlives the run). False (and
  // logged) when the file, a pipe, the job or the process cannot be made,
  // or the input cannot be written; nothing runs then.
  bool Start(int mode, const char* cmd, const std::string& input, bool keepInput, bool detached = false);

  enum class Piece { kData, kEnd, kTimedOut };
  // The next piece of output (at most `size` bytes) into `buffer`, waiting
  // until GetTickCount64() reaches `deadline` at most. kEnd once `cmd` has
  // ended and the output it left in the pipe has been read (a process it
  // left behind may still hold the pipe), or when every writer has closed
  // it; kTimedOut at the deadline, also while output keeps coming.
  Piece ReadPiece(char* buffer, DWORD size, DWORD* got, ULONGLONG deadline);

  // One read of at most `size` bytes of output; false at its end (every
  // writer has closed the pipe) or after a failure.
  bool Read(char* buffer, DWORD size, DWORD* got);
  // True once output (or its end) can be read, false after `ms`.
  bool WaitForOutput(DWORD ms);
  // The whole text to the child's standard input (kept by keepInput).
  bool WriteInput(const char* text, size_t length);
  // Closes the child's standard input, which then reads its end.
  void CloseInput();

  // Kills every process of the run that still runs.
  void EndTree();

  // Closes the input and the output, ends what is left of the run's tree,
  // waits for `cmd` (AgentTimings().treeEndWaitMs at most) and deletes the
  // batch file. Returns cmd's exit code (the one of its last program; 137
  // when it was killed), or STILL_ACTIVE when nothing was started or it
  // did not end.
  DWORD Finish();
  // Leaves `cmd` running: the pipes are closed here, and a thread reaps it
  // and deletes the batch file when it ends.
  void Detach();

 private:
  void CloseOutput();

  HANDLE process_ = nullptr;
  HANDLE job_ = nullptr;     // the run's process tree; null for a detached run
  HANDLE output_ = nullptr;  // read end
  bool exited_ = false;      // cmd was seen ended by ReadPiece
  DWORD drainLeft_ = 0;      // output cmd left in the pipe, still to be read
  HANDLE input_ = nullptr;   // write end, while kept
  std::string batchPath_;
};

// Writes `cmd` and a line end (line ends become CRLF, as a text-mode write
// makes them) into a new batch file in the agent's batch folder and puts its
// path in `path`. Logs "output cmd: %s". False (logged, nothing written) when
// the folder or the file cannot be made.
bool createCmdBat(const char* cmd, std::string* path);
