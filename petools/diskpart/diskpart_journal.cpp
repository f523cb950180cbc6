/*
 * Appends each script to a per-machine journal file and reads the file back as a list.
 * AppendToJournal frames a script as a marker line followed by the script's lines, with carriage
 * returns removed and a final line feed ensured. It then writes the whole record with O_APPEND
 * under an exclusive flock. ReadJournal splits the file at the marker lines.
 */
#include "diskpart_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "machine.h"

namespace diskpart {

// Empty when CurrentMachine gives nothing or the machine has no state folder; AppendToJournal
// treats empty as "cannot write".
std::string JournalPath() {
  auto machine = platform::CurrentMachine();
  if (!machine || machine->stateFolder.empty()) return {};
  return machine->stateFolder + "/" + kJournalFile;
}

bool AppendToJournal(const std::string& script) {
  const std::string path = JournalPath();
  if (path.empty()) return false;
  std::error_code ec;
  // Errors are ignored here; if the folder is still missing, open fails below and the append
  // returns false.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::string record = std::string(kJournalRecordLine) + "\n";
  for (char c : script)
    if (c != '\r') record.push_back(c);
  // The record always holds at least the marker line, so back() is valid. The added line feed
  // keeps the next marker from joining the script's last line.
  if (record.back() != '\n') record.push_back('\n');
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The exclusive lock keeps a record that needs several write calls from interleaving with
  // another process's record.
  bool ok = flock(fd, LOCK_EX) == 0;
  size_t done = 0;
  // Retries after EINTR and continues after short writes; any other error, or a write of zero
  // bytes, ends the loop with failure.
  while (ok && done < record.size()) {
    const ssize_t n = write(fd, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  close(fd);  // also releases the lock
  return ok;
}

std::vector<std::string> ReadJournal(const std::string& path) {
  std::vector<std::string> scripts;
  std::ifstream in(path);
  // A file that cannot be opened gives an empty list. Lines before the first marker are dropped,
  // and each kept line gets back the line feed that getline removed.
  for (std::string line; std::getline(in, line);) {
    if (line == kJournalRecordLine) {
      scripts.emplace_back();
      continue;
    }
    if (!scripts.empty()) scripts.back() += line + "\n";
  }
  return scripts;
}

}  // namespace diskpart
