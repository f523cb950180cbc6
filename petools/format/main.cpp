// format stand-in: writes a real NTFS or FAT32 file system into the
// partition behind a drive letter, asking at most two questions on standard
// input (the confirmation unless /Y is given, then the label unless /V is
// given); every question is flushed before its answer is read. Every check
// (parameters, drive, FAT32 size, label) runs before the first byte is
// written.
//   exit 0: "Format complete."; 1: bad parameters or label; 4: the drive
//   does not exist, is too small for FAT32 or the format failed; 5: the
//   confirmation was refused.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "disk_device.h"
#include "fat32_size.h"
#include "file_system_maker.h"
#include "format_options.h"
#include "help_request.h"
#include "volume_naming.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitParameters = 1;
constexpr int kExitFatal = 4;
constexpr int kExitRefused = 5;
constexpr size_t kMaxAnswer = 256;
constexpr const char* kUsage =
    "Formats a volume of the machine.\n"
    "\n"
    "FORMAT X: /FS:NTFS|FAT32 [/Q] [/V:LABEL] [/A:SIZE] [/Y]\n"
    "\n"
    "  X:         the drive letter of the volume\n"
    "  /FS        the file system to write\n"
    "  /Q         quick format (a full one zeroes the volume first)\n"
    "  /V:LABEL   the volume label (otherwise asked for on standard input)\n"
    "  /A:SIZE    the cluster size, in bytes or kilobytes (4096, 64K)\n"
    "  /Y         no confirmation (otherwise asked for on standard input)\n"
    "Exit status: 0 \"Format complete.\", 1 bad parameters or label, 4 the drive does\n"
    "not exist, is too small for FAT32 or the format failed, 5 the confirmation was refused.\n";
constexpr DWORD kFsNameBuffer = 32;
constexpr double kMb = 1024.0 * 1024.0;

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// One answer line from standard input: up to a line feed, carriage returns
// dropped; the end of input is an empty answer.
std::string ReadAnswer() {
  std::string answer;
  char c = 0;
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    if (c != '\r' && answer.size() < kMaxAnswer) answer.push_back(c);
  }
  return answer;
}

std::string SizeText(uint64_t bytes) {
  char text[64];
  const double mb = static_cast<double>(bytes) / kMb;
  if (mb >= 1024.0)
    std::snprintf(text, sizeof text, "%.1f GB", mb / 1024.0);
  else
    std::snprintf(text, sizeof text, "%.1f MB", mb);
  return text;
}

std::string CurrentFileSystem(char letter) {
  const std::string root = std::string(1, letter) + ":\\";
  char fs[kFsNameBuffer] = {};
  if (!GetVolumeInformationA(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fs, kFsNameBuffer)) return "RAW";
  return fs;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (petools::IsHelpRequest(args)) {
    Print(kUsage);
    return kExitOk;
  }
  format::FormatOptions options;
  std::string error;
  if (!format::ParseFormatOptions(args, &options, &error)) {
    Print(error + "\n");
    return kExitParameters;
  }
  const platform::DeviceTarget target = platform::ResolveDeviceName(std::string(1, options.letter) + ":");
  if (target.kind != platform::DeviceTarget::Kind::Volume || !target.volume) {
    Print("Specified drive does not exist.\n");
    return kExitFatal;
  }
  const platform::VolumeRef volume = *target.volume;
  const char* fsName = options.fat32 ? "FAT32" : "NTFS";
  Print("The type of the file system is " + CurrentFileSystem(options.letter) + ".\nThe new file system is " +
        fsName + ".\n");

  uint32_t clusterBytes = options.clusterBytes;
  if (options.fat32) {
    const uint32_t sectorBytes = volume.sectorBytes;
    if (!clusterBytes) clusterBytes = format::DefaultFat32ClusterBytes(volume.partition.lengthBytes, sectorBytes);
    if (!format::Fat32HasEnoughClusters(volume.partition.lengthBytes, sectorBytes, clusterBytes)) {
      Print("The volume is too small for FAT32 with this cluster size.\n");
      return kExitFatal;
    }
  }

  if (!options.yes) {
    Print("Proceed with Format (Y/N)? ");
    const std::string confirm = ReadAnswer();
    if (confirm.empty() || std::toupper(static_cast<unsigned char>(confirm[0])) != 'Y') {
      Print("\nFormat aborted.\n");
      return kExitRefused;
    }
  }
  Print((options.quick ? "QuickFormatting " : "Verifying ") + SizeText(volume.partition.lengthBytes) + "\n");

  std::string label = options.label;
  if (!options.hasLabel) {
    Print(std::string("Volume label (") + std::to_string(options.fat32 ? format::kFat32LabelMax : format::kNtfsLabelMax) +
          " characters, ENTER for none)? ");
    label = ReadAnswer();
    if (!format::ValidLabel(label, options.fat32)) {
      Print("\nInvalid volume label\n");
      return kExitParameters;
    }
  }
  Print("Creating file system structures.\n");
  platform::FormatRequest request;
  request.kind = options.fat32 ? platform::FileSystemKind::kFat32 : platform::FileSystemKind::kNtfs;
  request.clusterBytes = clusterBytes;
  request.label = options.fat32 ? Upper(label) : label;
  request.quick = options.quick;
  // A full format reports its progress, as it goes, on one line.
  request.progress = [](unsigned percent) { Print(std::to_string(percent) + " percent completed.\r"); };
  std::string message;
  if (!platform::MakeFileSystem(volume, request, &message)) {
    Print("Format failed.\n" + message + "\n");
    return kExitFatal;
  }
  Print(std::string(options.quick ? "" : "\n") + "Format complete.\n" + std::string(7, ' ') + SizeText(volume.partition.lengthBytes) +
        " total disk space.\n");
  return kExitOk;
}
