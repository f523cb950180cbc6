// The folder of the running agent program, for the parts that need it
// without the rest of the server: COLLECTLOGS walks it for log files.
#pragma once

// Writes the program folder without its trailing separator into `out`
// (zeroed first) and returns its length; 0 when `out` is null, the folder is
// unknown, or it does not fit in `len` bytes with its terminator.
int getExeDirectory(char* out, int len);
