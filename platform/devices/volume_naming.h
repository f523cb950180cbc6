// Volume naming: enumeration, GUID paths, the path names (drive letters and
// folder mount points) of a volume, drive types, volume information, DOS
// device names and mount points, with Windows semantics.
//
// Drive letters and DOS device definitions made here persist in the layer's
// state folder (layer_state.h), so every process of the machine sees them.
// The machine description's plain drive folders are drive letters too; they
// are fixed drives without a volume.
//
// Output buffers are counted in characters. A list ("multi-string") is a run
// of NUL-terminated strings ended by one more NUL.
#pragma once

#include "win_types.h"

constexpr DWORD DRIVE_UNKNOWN = 0;
constexpr DWORD DRIVE_NO_ROOT_DIR = 1;
constexpr DWORD DRIVE_REMOVABLE = 2;
constexpr DWORD DRIVE_FIXED = 3;
constexpr DWORD DRIVE_REMOTE = 4;
constexpr DWORD DRIVE_CDROM = 5;
constexpr DWORD DRIVE_RAMDISK = 6;

constexpr DWORD DDD_RAW_TARGET_PATH = 0x1;
constexpr DWORD DDD_REMOVE_DEFINITION = 0x2;
constexpr DWORD DDD_EXACT_MATCH_ON_REMOVE = 0x4;
constexpr DWORD DDD_NO_BROADCAST_SYSTEM = 0x8;

constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_BAD_LENGTH = 24;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_UNRECOGNIZED_VOLUME = 1005;

// Volumes as "\\?\Volume{GUID}\". A buffer too small for the name fails with
// ERROR_FILENAME_EXCED_RANGE; the end of the list is ERROR_NO_MORE_FILES.
HANDLE FindFirstVolumeW(LPWSTR name, DWORD length);
HANDLE FindFirstVolumeA(LPSTR name, DWORD length);
BOOL FindNextVolumeW(HANDLE find, LPWSTR name, DWORD length);
BOOL FindNextVolumeA(HANDLE find, LPSTR name, DWORD length);
BOOL FindVolumeClose(HANDLE find);

// "X:\", a folder mount point ("C:\mnt\data\") or a volume GUID path, with
// the trailing backslash -> "\\?\Volume{GUID}\".
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mountPoint, LPWSTR name, DWORD length);
BOOL GetVolumeNameForVolumeMountPointA(LPCSTR mountPoint, LPSTR name, DWORD length);

// The drive letters ("X:\") and folder mount points of a volume, as a list.
// Too small: ERROR_MORE_DATA with the needed count in *returnLength.
BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWSTR names, DWORD length, DWORD* returnLength);
BOOL GetVolumePathNamesForVolumeNameA(LPCSTR volumeName, LPSTR names, DWORD length, DWORD* returnLength);

// The mount point (root) under which a path lies.
BOOL GetVolumePathNameW(LPCWSTR path, LPWSTR root, DWORD length);
BOOL GetVolumePathNameA(LPCSTR path, LPSTR root, DWORD length);

DWORD GetDriveTypeW(LPCWSTR root);
DWORD GetDriveTypeA(LPCSTR root);

// The volume's label, serial number and file-system name ("NTFS", "FAT32",
// "FAT") from its boot sector. `root` is a volume root with a trailing
// backslash: "X:\", "\\?\Volume{GUID}\" or a device path such as
// "\Device\HarddiskVolume3\".
BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR volumeName, DWORD volumeNameSize, DWORD* serialNumber,
                           DWORD* maxComponentLength, DWORD* fileSystemFlags, LPWSTR fileSystemName,
                           DWORD fileSystemNameSize);
BOOL GetVolumeInformationA(LPCSTR root, LPSTR volumeName, DWORD volumeNameSize, DWORD* serialNumber,
                           DWORD* maxComponentLength, DWORD* fileSystemFlags, LPSTR fileSystemName,
                           DWORD fileSystemNameSize);

// With a name: its targets, the current one first. Without: every DOS device
// name. Returns the characters stored; 0 with ERROR_INSUFFICIENT_BUFFER when
// the buffer is too small, ERROR_FILE_NOT_FOUND for an unknown name.
DWORD QueryDosDeviceW(LPCWSTR name, LPWSTR targets, DWORD length);
DWORD QueryDosDeviceA(LPCSTR name, LPSTR targets, DWORD length);

// Defines (pushes) or, with DDD_REMOVE_DEFINITION, removes a DOS device
// name. Without DDD_RAW_TARGET_PATH the target is a Windows path.
BOOL DefineDosDeviceW(DWORD flags, LPCWSTR name, LPCWSTR target);
BOOL DefineDosDeviceA(DWORD flags, LPCSTR name, LPCSTR target);

// Gives a volume ("\\?\Volume{GUID}\") a drive letter ("X:\") or mounts it on
// an empty folder ("C:\mnt\data\"); deletes such a mount point.
BOOL SetVolumeMountPointW(LPCWSTR mountPoint, LPCWSTR volumeName);
BOOL SetVolumeMountPointA(LPCSTR mountPoint, LPCSTR volumeName);
BOOL DeleteVolumeMountPointW(LPCWSTR mountPoint);
BOOL DeleteVolumeMountPointA(LPCSTR mountPoint);

// Bit n set for each drive letter 'A' + n in use.
DWORD GetLogicalDrives();
DWORD GetLogicalDriveStringsW(DWORD length, LPWSTR buffer);
DWORD GetLogicalDriveStringsA(DWORD length, LPSTR buffer);
