// The journal of diskpart scripts: every script the stand-in runs is
// appended, as it was read (carriage returns dropped), to one file in the
// machine's state folder, so tests can see which scripts ran and in which
// order. Appends from concurrent runs never interleave (one write under a
// lock on the file).
#pragma once

#include <string>
#include <vector>

namespace diskpart {

constexpr const char* kJournalFile = "diskpart-journal.txt";
constexpr const char* kJournalRecordLine = "### diskpart script";

// The journal's path; empty when the machine has no usable state folder.
std::string JournalPath();

// Appends one script. False when the journal cannot be written.
bool AppendToJournal(const std::string& script);

// The scripts in the journal, oldest first (each ends with a line feed).
std::vector<std::string> ReadJournal(const std::string& path);

}  // namespace diskpart
