// C stdio on Windows paths: what the system's code opens with fopen
// ("E:\boot.ini", "D:\p2vol.txt") it opens here with OpenStream.
//
// A drive-letter path gives a stream over an in-memory copy: the whole file
// is read when it opens and, when the stream changed it, written back when it
// closes, each as one locked operation of drive_files.h, so two open streams
// on one volume never wait for each other. "w" and "a" create the file when
// it opens (a read-only file or a missing folder fails there, as on Windows).
// fclose returns EOF with errno set when the write-back fails; the file then
// keeps its old contents. Bytes pass unchanged (no text-mode translation:
// lines read with their "\r\n" are written back the same).
// Native paths open with the C library's fopen.
#pragma once

#include <cstdio>

namespace platform {

// fopen's modes ("r", "w", "a", with "+", "b", "t", "x"). Null with errno
// set (ENOENT, EACCES, EEXIST, ENOSPC, EIO) and the last error.
FILE* OpenStream(const char* path, const char* mode);

}  // namespace platform
