#include "fuzz_target_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "log_writer.h"

namespace fuzz_disk {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kDiskSectors = kFatStart + kFatSectors + 64;
constexpr uint64_t kGuardSectors = 64;
constexpr uint8_t kGuard = 0xA5;

std::string g_dir;

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "fuzz set-up failed: %s\n", command.c_str());
    std::abort();
  }
}

// The guard regions, as (first sector, sectors), each kGuardSectors long.
static_assert(kFatStart - kNtfsStart - kNtfsSectors == kGuardSectors);
const std::pair<uint64_t, uint64_t> kGuards[] = {{kNtfsStart - kGuardSectors, kGuardSectors},
                                                 {kNtfsStart + kNtfsSectors, kFatStart - kNtfsStart - kNtfsSectors},
                                                 {kFatStart + kFatSectors, kGuardSectors}};

void WriteGuards() {
  const int fd = open(g_disk.c_str(), O_WRONLY | O_CLOEXEC);
  const std::vector<uint8_t> guard(kGuardSectors * kSector, kGuard);
  for (const auto& [first, sectors] : kGuards)
    if (pwrite(fd, guard.data(), sectors * kSector, static_cast<off_t>(first * kSector)) < 0) std::abort();
  close(fd);
}

}  // namespace

std::string g_disk;
std::string g_pristine;
CNTFSCloneDst* g_job = nullptr;

// Checked after every input, so it stays cheap: one read per guard into a
// buffer kept across inputs and one memcmp (a byte loop here would be
// instrumented for coverage and cost more than the messages themselves).
bool GuardsIntact() {
  static const std::vector<uint8_t> expected(kGuardSectors * kSector, kGuard);
  static std::vector<uint8_t> bytes(kGuardSectors * kSector);
  const int fd = open(g_disk.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool intact = true;
  for (const auto& [first, sectors] : kGuards) {
    const size_t size = sectors * kSector;
    intact = intact && pread(fd, bytes.data(), size, static_cast<off_t>(first * kSector)) == static_cast<ssize_t>(size) &&
             std::memcmp(bytes.data(), expected.data(), size) == 0;
  }
  close(fd);
  return intact;
}

namespace {

// The begin message that binds a letter to its partition.
std::vector<uint8_t> Begin(char letter) {
  std::vector<uint8_t> m(16, 0);
  m[0] = 1;
  m[1] = static_cast<uint8_t>(letter);
  m[2] = letter == 'E' ? 1 : 2;
  m[4] = 1;
  return m;
}

}  // namespace

void Bind() {
  delete g_job;
  fs::copy_file(g_pristine, g_disk, fs::copy_options::overwrite_existing);
  g_job = new CNTFSCloneDst(g_dir + "/conf.ini");
  for (char letter : {'E', 'F'}) {
    const std::vector<uint8_t> m = Begin(letter);
    if (g_job->ParseMsgProc(m.data(), m.size()) != 0) {
      std::fprintf(stderr, "fuzz set-up: volume %c does not bind\n", letter);
      std::abort();
    }
  }
}

void MakeTargetDisk() {
  char pattern[] = "/tmp/fuzz-receiver.XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  g_dir = pattern;
  // Log lines go nowhere: a folder that does not exist (the writer's default
  // is a file in the working folder, which would cost a write per refused
  // message and fill the folder).
  CLogWriter::SetLogFilePath((g_dir + "/no-logs/").c_str(), true);
  CLogWriter::OpenLogFile();
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(g_dir, ignored);
  });
  g_disk = g_dir + "/disk.img";
  g_pristine = g_dir + "/pristine.img";
  const std::string ntfs = g_dir + "/ntfs.img";
  const std::string fat = g_dir + "/fat.img";
  Run("truncate -s " + std::to_string(kDiskSectors * kSector) + " " + g_pristine);
  Run("printf 'label: dos\\nunit: sectors\\n\\nstart=" + std::to_string(kNtfsStart) + ", size=" +
      std::to_string(kNtfsSectors) + ", type=7\\nstart=" + std::to_string(kFatStart) + ", size=" +
      std::to_string(kFatSectors) + ", type=c\\n' | sfdisk --no-reread --no-tell-kernel -q " + g_pristine);
  Run("truncate -s " + std::to_string(kNtfsSectors * kSector) + " " + ntfs + " && mkntfs -F -f -q -s 512 -c 4096 -p " +
      std::to_string(kNtfsStart) + " " + ntfs + " >/dev/null");
  Run("truncate -s " + std::to_string(kFatSectors * kSector) + " " + fat + " && mkfs.fat -F 32 -s 1 -h " +
      std::to_string(kFatStart) + " " + fat + " >/dev/null");
  Run("dd if=" + ntfs + " of=" + g_pristine + " bs=512 seek=" + std::to_string(kNtfsStart) +
      " conv=notrunc,sparse status=none");
  Run("dd if=" + fat + " of=" + g_pristine + " bs=512 seek=" + std::to_string(kFatStart) +
      " conv=notrunc,sparse status=none");
  g_disk.swap(g_pristine);
  WriteGuards();
  g_disk.swap(g_pristine);
  // The agent's lines: disk, begin, end (bytes), partition, total sectors,
  // hidden sectors, sectors per track, file system.
  const std::string conf =
      "VOLUME_INFO_E=0 " + std::to_string(kNtfsStart * kSector) + " " +
      std::to_string((kNtfsStart + kNtfsSectors) * kSector) + " 1 " + std::to_string(kNtfsSectors - 1) + " " +
      std::to_string(kNtfsStart) + " 63 1\nVOLUME_INFO_F=0 " + std::to_string(kFatStart * kSector) + " " +
      std::to_string((kFatStart + kFatSectors) * kSector) + " 2 " + std::to_string(kFatSectors) + " " +
      std::to_string(kFatStart) + " 63 2\n";
  FILE* f = std::fopen((g_dir + "/conf.ini").c_str(), "w");
  std::fputs(conf.c_str(), f);
  std::fclose(f);
  f = std::fopen((g_dir + "/machine.json").c_str(), "w");
  std::fprintf(f, "{\"disks\": {\"0\": \"%s\"}, \"drives\": {}, \"stateFolder\": \"%s/state\"}", g_disk.c_str(),
               g_dir.c_str());
  std::fclose(f);
  setenv("CLONE_MACHINE", (g_dir + "/machine.json").c_str(), 1);
  Bind();
}

}  // namespace fuzz_disk
