// The receiver's fuzz targets share one real target disk: an NTFS and a
// FAT32 partition made by mkntfs and mkfs.fat at start-up, with guard
// sectors before, between and after them, a conf.ini with the agent's
// VOLUME_INFO_ lines for E (NTFS) and F (FAT32), and a machine description
// naming the disk. Every set-up failure aborts: a fuzz target cannot run
// without it.
#pragma once

#include <cstdint>
#include <string>

#include "clone_dst.h"

namespace fuzz_disk {

constexpr uint64_t kSector = 512;
constexpr uint64_t kNtfsStart = 2048;
constexpr uint64_t kNtfsSectors = 16384;  // 8 MiB
constexpr uint64_t kFatStart = kNtfsStart + kNtfsSectors + 64;
constexpr uint64_t kFatSectors = 32768;  // 16 MiB

// The disk the job writes, and the freshly made copy it is restored from.
extern std::string g_disk;
extern std::string g_pristine;
// The receive job, with E and F bound (Bind()).
extern CNTFSCloneDst* g_job;

// Makes the disk in a temporary folder (removed at exit), sends the job's
// log lines nowhere, points CLONE_MACHINE at its description and binds.
void MakeTargetDisk();

// A fresh job with E and F bound, on the pristine disk.
void Bind();

// True when every guard sector still holds its pattern.
bool GuardsIntact();

}  // namespace fuzz_disk
