// The command interpreter's rules for batch files and command lines, as the
// stand-in `cmd` applies them (never through a shell):
//   - lines end in LF or CRLF; with echo on, each line is shown behind the
//     prompt (the current folder and ">") after % expansion, as it runs; a
//     line that begins with "@" is not shown;
//   - %NAME% expands to the variable (names ignore case; undefined gives ""
//     in a batch file and stays as written on a command line), %% gives %,
//     %0 to %9 the batch file and its arguments;
//   - outside quotes, ^ takes the next character literally; | & < > are
//     refused (unlike cmd, which would pipe, chain or redirect): such a line
//     ends the batch, so no outside text can add a command or a file write;
//   - `cd [/d] folder` (drive-letter or native), `set NAME=value` and
//     `set /p NAME=prompt`, which reads one line of standard input (up to
//     LF, CR or NUL) without reading further;
//   - any other first word is a program (platform::FindProgram: the own
//     folder, then the machine's tools folder); it gets the rest of the line
//     split by the C runtime's rules, this process's standard handles and
//     the variables as its environment; its exit code becomes the error
//     level. An unknown program gives the error level 9009 and the batch
//     goes on (a process exit status keeps 8 bits: 9009 leaves as 49).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace cmdtool {

constexpr int kUnknownProgram = 9009;
constexpr int kRefusedLine = 255;

class CmdInterpreter {
 public:
  // Takes the variables from this process's environment.
  CmdInterpreter();

  // Runs a batch file; `args` are %1 to %9. Returns the error level after
  // its last line, or a non-zero level when the file cannot be read or a
  // line was refused.
  int RunBatchFile(const std::string& path, const std::vector<std::string>& args);
  // Runs one command line without echo (the form `cmd /c LINE`).
  int RunCommandLine(const std::string& line);

  CmdInterpreter(const CmdInterpreter&) = delete;
  CmdInterpreter& operator=(const CmdInterpreter&) = delete;

 private:
  struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  enum class Outcome { kDone, kRefused };

  Outcome Execute(const std::string& line, bool inBatch);
  bool Expand(const std::string& line, bool inBatch, std::string* out) const;
  void ChangeFolder(const std::string& rest);
  void Set(const std::string& rest);
  void RunProgram(const std::string& line);
  std::string EnvironmentBlock() const;

  std::map<std::string, std::string, NoCase> variables_;
  std::vector<std::string> batchArgs_;  // %0 to %9
  int errorLevel_ = 0;
};

// The arguments of `cmd`: options up to "/c", then the line. Returns the
// exit code of the interpreter.
int CmdMain(int argc, char** argv);

}  // namespace cmdtool
