/*
 * Converts every LF in the script to CR LF, writes the result as diskpart-script.txt in the
 * folder, and runs the binary with /s on that file. It throws if the file cannot be written.
 */
#include "diskpart_script.h"

#include <stdexcept>

#include "temp_dir.h"

namespace clonetest {

CommandResult RunDiskpartScript(const std::string& binary, const std::string& folder, const std::string& script) {
  std::string text;
  for (char c : script) {
    if (c == '\n') text.push_back('\r');
    text.push_back(c);
  }
  const std::string file = folder + "/diskpart-script.txt";
  if (!WriteFileBytes(file, text)) throw std::runtime_error("cannot write " + file);
  return RunCommand({binary, "/s", file});
}

}  // namespace clonetest
