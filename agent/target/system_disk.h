// Disk 0 is the environment's own system disk. No command that changes a
// disk or a volume (FORMAT, the DISKPART actions, the volume records that
// tell the receiver where to write) may reach it or a volume on it; these
// checks are the one place that decides.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t kSystemDiskNumber = 0;

// The number of a disk given as decimal digits ("00" is 0). False for an
// empty text, any other character, or a number above 999.
bool parseDiskNumber(const std::string& text, uint32_t* number);

// The disk that holds the volume lettered `letter` (A-Z), from the volume's
// storage device number. False (logged) when the letter names no volume or
// the number cannot be read.
bool diskOfVolume(char letter, uint32_t* disk);

// The length in bytes of the volume lettered `letter`. False (logged) when
// the letter names no volume or the length cannot be read.
bool volumeLength(char letter, uint64_t* bytes);

// True when the volume lettered `letter` lies on a disk other than the
// system disk. False (logged) when it lies on the system disk or its disk
// cannot be told: a volume that cannot be placed is never changed.
bool volumeOffSystemDisk(char letter);
