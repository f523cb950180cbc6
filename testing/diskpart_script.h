// Runs the diskpart stand-in on a script, as the agent's runner does
// ("diskpart /s FILE"), for tests that partition disk images.
#pragma once

#include <string>

#include "command.h"

namespace clonetest {

// Writes `script` (lines ended by CR LF, as a batch file written in text
// mode has them) into `folder` and runs `binary /s` on it.
CommandResult RunDiskpartScript(const std::string& binary, const std::string& folder, const std::string& script);

}  // namespace clonetest
