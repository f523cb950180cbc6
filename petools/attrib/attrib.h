// The attrib stand-in: "attrib [+R|-R] [+S|-S] [+H|-H] [+A|-A] X:\path".
// Without changes it prints one line per matching file, as Windows does:
// the archive, system, hidden and read-only letters in their columns, then
// the path ("A  SHR       E:\boot.ini"). With changes it sets them and prints
// nothing. A path that matches nothing prints "File not found - " and the
// path. The last part of the path may hold * and ?.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace petools {

// Returns the exit code: 0 done, 1 nothing found, 2 a bad argument or a
// file whose attributes could not be set.
int RunAttrib(const std::vector<std::string>& args, std::ostream& out);

}  // namespace petools
