// DISKPART: the migration service's disk preparation, one action per
// command (clean the non-system disks, convert a disk's partition style,
// remove a volume, create a partition, mark one active, set a disk's
// identifier; the letter alignment of volume_letters.h), done through
// diskpart scripts run by the command runner.
//
// Every parameter is checked against its shape before anything runs; a
// refusal publishes the action's own failure, and an action word that names
// no action publishes "ErrorCode=MIGRATE_ERROR_DISKPART" with the word. None of these functions holds
// g_taskInfoLock while a script runs.
#pragma once

#include <string>

#include "task_state.h"

// The parameters of one DISKPART command. `disk` holds "disk N".
struct DiskPartParams {
  std::string disk;
  std::string action;
  std::string size;
  std::string letter;
  std::string signature;
  std::string diskType;
  std::string align;
  bool lineTooLong = false;  // a parameter line did not fit its buffer: the command fails
};

// Reads the key=value lines up to "ENDFLAG" (later lines win; empty values
// leave a field as it was).
DiskPartParams parseDiskPartParams(const char* paramText);

// The scripts, exactly as diskpart is given them ("\n" line ends).
std::string formCreatePartitionCmd(const std::string& disk, const std::string& type, const std::string& size,
                                   const std::string& letter, const std::string& align);
std::string formCreateExtendPartitionCmd(const std::string& disk, const std::string& align);
std::string formActivePartitionCmd(const std::string& disk, const std::string& partition);
std::string formRemoveVolumeCmd(const std::string& volume);
std::string formUniqueIdDiskCmd(const std::string& disk, const std::string& signature);
std::string formConvertDiskCmd(const std::string& disk, const std::string& type);
std::string formOnlineDiskCmd(const std::string& diskNumber);
std::string formListPartitionCmd(const std::string& disk);

// Brings disk `diskNumber` (one or two digits) online and clears its
// read-only attribute; true when diskpart says "successfully" or "already
// online". A malformed number runs nothing and gives false.
bool onlineDisk(const char* diskNumber);

// The partitions diskpart lists for `disk` ("disk N"); 0 when none or when
// the listing cannot be had.
int getPartitionNum(const std::string& disk);

// Runs the convert script; `out` receives diskpart's output. 0 when it says
// "successfully", 1 otherwise (also when the runner fails).
int convertDisk(const std::string& disk, const std::string& type, std::string* out);

// Finds the volume whose Ltr column in "list volume" shows `letter` (one
// character A-Z); `volume` receives "Volume N". 0 when found, 1 when not.
int findVolumeByLetter(const std::string& letter, std::string* volume);
// The same search over a listing (for the runner-less part of the work).
bool findVolumeInListing(const std::string& listing, char letter, std::string* volume);

// The creation scripts; `result` receives the last diskpart output. 0 when
// diskpart ended with 0 after saying it created the partition and a fresh
// "list volume" shows the letter; 1 otherwise.
int createprimarypartition(const DiskPartParams& p, std::string* result);
int createextendpartition(const DiskPartParams& p, std::string* result);
int createlogicpartition(const DiskPartParams& p, std::string* result);

// The clean of every disk but disk 0: the disk count is read from the
// registry ("SYSTEM\CurrentControlSet\Services\Disk\Enum", "Count"); each
// disk is brought online and its layout deleted. 0 on success (also for a
// count of 1, which cleans nothing), 1 when the count cannot be read, is 0
// or above 100, or a disk cannot be opened or wiped (the disks before it
// stay wiped).
int formDirectDiskCleanCmd();
int performCleanAction();

// Shape check of the fields `p.action` uses; false (with the reason in
// *why) when one of them does not have its shape, or when the action would
// change disk 0, the environment's system disk ("disk 00" included).
bool checkDiskPartParams(const DiskPartParams& p, std::string* why);

// The DISKPART work for one command; `param` stays with the caller.
void runDiskPart(const TaskThreadParam& param);
// Thread body of DISKPART. Frees `param`.
int diskPartThread(TaskThreadParam* param);
