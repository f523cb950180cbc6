// Guest configuration by cloud type, run by the REG command thread while the
// copied system's SYSTEM hive is mounted at HKLM\p2v: the guest helpers and
// their service wrapper (configService), the KMS activation script
// (configbyod), the update-server policy of the SOFTWARE hive
// (deleteRegedit) and the upper filters of three device classes
// (removelowlevelxen). Each logs what it did and returns its real outcome;
// nothing is rolled back.
//
// `targetRoot` is the copied system's drive ("E:"); anything else is refused.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>

// The conf.ini keys these read; a missing key is nullopt.
struct GuestSettings {
  std::optional<std::string> cloudType;   // "cloud_type"
  std::optional<std::string> kmsAddress;  // "kms_address"
};
GuestSettings readGuestSettings();

// Copies the guest helpers from C: to the target, registers RHSrvAny to run
// the install script and sets cloudbase-init (when present) to demand start.
// False when cloud_type is missing, the root is refused, or a copy or write
// failed (the rest is still done).
bool configService(const char* targetRoot, const char* windowsVersion);
bool configServiceWith(const GuestSettings& settings, const char* targetRoot, const char* windowsVersion);

// Writes "C:\byol-flag-kms-key-new.vbs" from the template with the KMS
// address and copies it into the target's startup folder. False when
// kms_address is missing or not a host name, an IPv4 address or a bracketed
// IPv6 address (each with an optional port), or when a step failed.
bool configbyod(const char* targetRoot, const char* windowsVersion);
bool configbyodWith(const GuestSettings& settings, const char* targetRoot, const char* windowsVersion);

// What became of the activation script: placed in the startup folder;
// skipped (no kms_address, or the copied system has no such startup
// folder); or failed (a refused address or root, a script that could not be
// written or copied). configbyodWith is true only for kPlaced; REG fails
// on kFailed.
enum class ActivationScript { kPlaced, kSkipped, kFailed };
ActivationScript placeActivationScript(const GuestSettings& settings, const char* targetRoot,
                                       const char* windowsVersion);

// True for the KMS address shapes above.
bool isKmsAddress(const std::string& address);

// Copies `in` to `out` line by line, each line's first "kmsAddress" replaced
// by `address`, each line ended with CR LF. True.
bool replaceKmsAddress(std::istream& in, std::ostream& out, const char* address);

// Loads the target's SOFTWARE hive at HKLM\QEVSW (unloading one a crash
// left there first) and empties its WindowsUpdate policy key when WUServer
// holds "zeduze"; always unloads it and drops the privileges it enabled.
// 1 when the hive was handled, 0 when the token or WUServer could not be read.
int deleteRegedit(const char* targetRoot);

// Deletes "UpperFilters" of the IDE, network and SCSI classes in
// ControlSet001, ControlSet002 and CurrentControlSet of HKLM\p2v.
void removelowlevelxen();
