// The xcopy stand-in: "xcopy SOURCE DESTINATION [/s] [/e] [/y]".
//
// SOURCE is a file, a folder (its files) or a folder and a name with * and ?
// (matched ignoring case). DESTINATION is a folder when it ends with "\",
// already is a folder, or the source names several files (a folder or a
// wildcard); a single file to a name that does not exist is copied to that
// name. Folders on the way are created. /s copies the files of subfolders
// too, /e also their empty folders; /y replaces existing files without
// asking (otherwise the question "Overwrite X (Yes/No/All)? " is answered
// from standard input, and no answer is no). Hidden and system files are
// left out and copies are plain (archive bit only), as xcopy does by default.
//
// Prints each copied source path, then "N File(s) copied"; a source that
// matches nothing prints "File not found - NAME" first.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace petools {

// Returns xcopy's exit codes: 0 copied, 1 nothing found, 4 bad arguments,
// 5 a write failed (the copy stops there).
int RunXcopy(const std::vector<std::string>& args, std::istream& in, std::ostream& out);

}  // namespace petools
