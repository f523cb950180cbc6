// diskpart stand-in: "diskpart /s FILE" runs a diskpart script on the
// machine's disks through the layer and prints what diskpart prints. The
// first failing command ends the run with a non-zero exit code.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>
#include <strings.h>

#include "diskpart_command.h"
#include "diskpart_journal.h"
#include "diskpart_session.h"
#include "help_request.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFatal = 1;
constexpr int kExitSyntax = 2;
constexpr int kExitScript = 3;
constexpr int kExitFailed = 5;
// Scripts over 1 MiB are refused as unreadable rather than cut short.
constexpr std::streamsize kMaxScriptBytes = 1 << 20;
constexpr const char* kBanner = "\nDiskPart version 10.0\n\n";
constexpr const char* kUsage =
    "Usage: diskpart /s FILE\n"
    "\n"
    "Runs the diskpart script FILE (one command a line; words may be shortened to three\n"
    "letters) on the machine's disks. The commands:\n"
    "  SELECT DISK|VOLUME|PARTITION N (a volume also by its letter)\n"
    "  LIST DISK|VOLUME|PARTITION      DETAIL DISK     ONLINE DISK\n"
    "  ATTRIBUTES DISK CLEAR READONLY  CLEAN           ACTIVE\n"
    "  CONVERT GPT|MBR|BASIC|DYNAMIC\n"
    "  CREATE PARTITION PRIMARY|EXTENDED|LOGICAL|EFI|MSR [SIZE=MB] [ALIGN=KB]\n"
    "  ASSIGN LETTER=X                 REMOVE [LETTER=X]\n"
    "  UNIQUEID DISK [ID=ID]           EXIT\n"
    "The first failing command ends the run.\n"
    "Exit status: 0 done, 1 usage, 2 a line it does not know, 3 the script cannot be read,\n"
    "5 a command failed.\n";

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Reads one byte past the limit, so a file of exactly 1 MiB is accepted and one of 1 MiB + 1 bytes
// returns false; an empty file yields an empty script.
bool ReadScript(const std::string& path, std::string* script) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text(static_cast<size_t>(kMaxScriptBytes) + 1, '\0');
  in.read(text.data(), kMaxScriptBytes + 1);
  if (in.gcount() > kMaxScriptBytes) return false;
  text.resize(static_cast<size_t>(in.gcount()));
  *script = text;
  return true;
}

// One Session keeps the selections across lines; a line that does not parse stops the run with
// exit 2 before it runs, while a command's output is printed even when the command fails.
int RunScript(const std::string& script) {
  diskpart::Session session;
  std::istringstream lines(script);
  for (std::string line; std::getline(lines, line);) {
    // Dropping the CR lets CRLF scripts parse; lines holding only spaces and tabs are skipped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    diskpart::Command command;
    std::string error;
    if (!diskpart::ParseCommand(line, &command, &error)) {
      Print("\n" + error + "\n");
      return kExitSyntax;
    }
    std::string out;
    const diskpart::Outcome outcome = session.Run(command, &out);
    Print("\n" + out);
    if (outcome == diskpart::Outcome::kFailed) return kExitFailed;
    if (outcome == diskpart::Outcome::kExit) return kExitOk;
  }
  return kExitOk;
}

}  // namespace

// The banner comes first on every path; the journal append happens after the script is read but
// before any command runs, so scripts that later fail are journaled too, and a journal failure
// only prints a warning.
int main(int argc, char** argv) {
  Print(kBanner);
  if (petools::IsHelpRequest(std::vector<std::string>(argv + 1, argv + argc))) {
    Print(kUsage);
    return kExitOk;
  }
  // strcasecmp also accepts "/S"; any other argument count is a usage error.
  if (argc != 3 || strcasecmp(argv[1], "/s") != 0) {
    Print("Usage: diskpart /s FILE\n");
    return kExitFatal;
  }
  std::string script;
  if (!ReadScript(argv[2], &script)) {
    Print("The script file could not be read: " + std::string(argv[2]) + "\n");
    return kExitScript;
  }
  if (!diskpart::AppendToJournal(script)) std::fprintf(stderr, "diskpart: the script journal cannot be written\n");
  return RunScript(script);
}
