// One run of the command interpreter `cmd` over a batch file of its own,
// with the child's standard output and error on one pipe and its standard
// input on another. Used by the command runner and the format runner.
//
// The batch file is created exclusively (mode 0600, never through a link)
// in the agent's folder "batForCmd", which only the agent may write; it is
// deleted once the child has been reaped. A BatchProcess is used by one
// thread; copying is deleted because it owns the child and the pipes.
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
  // child sees its end. `creationFlags` go to CreateProcessA. False (and
  // logged) when the file, a pipe or the process cannot be made, or the
  // input cannot be written; nothing runs then.
  bool Start(int mode, const char* cmd, const std::string& input, bool keepInput, DWORD creationFlags = 0);

  // One read of at most `size` bytes of output; false at its end (every
  // writer has closed the pipe) or after a failure.
  bool Read(char* buffer, DWORD size, DWORD* got);
  // True once output (or its end) can be read, false after `ms`.
  bool WaitForOutput(DWORD ms);
  // The whole text to the child's standard input (kept by keepInput).
  bool WriteInput(const char* text, size_t length);
  // Closes the child's standard input, which then reads its end.
  void CloseInput();

  // Closes the input, reads and drops the rest of the output, waits for
  // `cmd` to end and deletes the batch file. Returns cmd's exit code (the
  // one of its last program), or STILL_ACTIVE when nothing was started.
  DWORD Finish();
  // Leaves `cmd` running: the pipes are closed here, and a thread reaps it
  // and deletes the batch file when it ends.
  void Detach();

 private:
  void CloseOutput();

  HANDLE process_ = nullptr;
  HANDLE output_ = nullptr;  // read end
  HANDLE input_ = nullptr;   // write end, while kept
  std::string batchPath_;
};

// Writes `cmd` and a line end (line ends become CRLF, as a text-mode write
// makes them) into a new batch file in the agent's batch folder and puts its
// path in `path`. Logs "output cmd: %s". False (logged, nothing written) when
// the folder or the file cannot be made.
bool createCmdBat(const char* cmd, std::string* path);
