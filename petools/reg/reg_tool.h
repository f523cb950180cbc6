// The `reg` stand-in's commands: load, unload, query, add, delete, export,
// import and restore, on the layer's registry. Keys are named with a root
// (HKLM or HKEY_LOCAL_MACHINE; the other roots hold nothing here) and a
// path. Success prints "The operation completed successfully."; a failure
// prints "ERROR: " and the reason, and gives a non-zero exit code. A command
// that changed a loaded hive writes it back before it ends.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace regtool {

// Runs one command (the arguments after the program name). Confirmations
// (a command without /f or /y) are read from `in`. Returns the exit code.
int RunReg(const std::vector<std::string>& args, std::istream& in, std::ostream& out);

// Whether the command (the same arguments) may read a hive of `largeBytes`
// or more into memory whole: an import or a restore always may; a delete of
// a key when the loaded hive it names is that large; a query, an add, a
// delete of values or an export never does (they read the pages they
// touch), nor does a load (it copies the file in pieces) or an unload (it
// writes back the changed pages).
bool MayReadLargeHive(const std::vector<std::string>& args, uint64_t largeBytes);

}  // namespace regtool
