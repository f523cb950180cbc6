// conf.ini, shared by the agent and the receiver in their program folder: a
// text file of "key=value" lines. Both programs (and several threads of the
// agent) read it, append lines to it and rewrite it without some lines.
//
// Every append and every rewrite holds one cross-process lock, an exclusive
// LockFileEx on the whole of "<file>.lock" beside the file (a lock on the file
// itself would be lost by the swap: a waiting appender would write into the
// old file). A rewrite goes through a flushed temporary file in the same
// folder that ReplaceFileA swaps in, so a crash never leaves half a file.
// Reads take the lock shared when they can, so they never see a rewrite's or
// an append's middle.
//
// Lines are of any length; a trailing carriage return is not part of a line's
// text. Failures return false or nothing, with the last error set; logging is
// the caller's (each program logs with its own texts).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ConfFile {
 public:
  explicit ConfFile(std::string path) : path_(std::move(path)) {}
  // "conf.ini" in the running program's folder.
  static ConfFile InProgramFolder();

  const std::string& path() const { return path_; }

  // Every line in order, carriage returns at line ends dropped. An empty file
  // gives no lines; a final line end adds no empty line. False when the file
  // cannot be read.
  bool ReadLines(std::vector<std::string>* lines) const;
  // The first line that begins with `prefix`; nothing when there is none or
  // the file cannot be read.
  std::optional<std::string> FirstLineWithPrefix(std::string_view prefix) const;
  // Every line that begins with `prefix`, in order.
  std::vector<std::string> LinesWithPrefix(std::string_view prefix) const;

  // Appends a line end and `line`, as both programs write their items (the
  // file never needs to end with a line end). False unless all was written.
  bool AppendLine(std::string_view line);

  // Rewrites the file without the lines for which `drop` is true (it sees
  // each line's text without a trailing carriage return); the kept lines keep
  // their bytes and order, and the file's final line end is kept as it was.
  // A file with nothing to drop is left untouched. False (file unchanged)
  // when the file cannot be read or replaced.
  bool RemoveLines(const std::function<bool(std::string_view line)>& drop);
  bool RemoveLinesWithPrefix(std::string_view prefix);

 private:
  std::string LockPath() const { return path_ + ".lock"; }
  bool ReadText(std::string* text) const;

  std::string path_;
};

// The value of a "key=value" line: the text after the first "=", or nothing
// when the line has no "=".
std::optional<std::string> ConfValue(std::string_view line);
