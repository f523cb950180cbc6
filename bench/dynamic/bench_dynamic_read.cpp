// Reading a dynamic volume through the layer against a basic volume of the
// same size: a striped volume over two disks (64 KiB stripe units, written
// by the LDM writer) and a basic MBR partition, both 256 MiB of random bytes,
// read front to back through volume handles in 1 MiB reads, as the engine's
// block reader reads. The images are read once first, so both come from the
// page cache; each volume is opened once and read whole per round; rounds
// alternate; medians are reported with the load average. Beside them, the
// same bytes read without the layer: one pread per 1 MiB of the basic
// partition, and per 1 MiB of the striped volume one preadv per column
// scattering its units into place (the least a striped read costs), so the
// layer's own cost shows apart from the kernel's.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "disk_images.h"
#include "file_api.h"
#include "ldm_database.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kVolumeBytes = 256 * kMiB;
constexpr uint64_t kColumnSectors = kVolumeBytes / 2 / 512;
constexpr uint64_t kStripeSectors = 128;
constexpr uint64_t kRead = kMiB;
constexpr int kRounds = 12;
constexpr const char* kGuid = "d1a00000-0000-4000-8000-00000000be01";

void Fill(const std::string& path, uint64_t offset, uint64_t length, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> block(kMiB / 8);
  const int fd = open(path.c_str(), O_WRONLY);
  for (uint64_t done = 0; done < length; done += kMiB) {
    for (auto& word : block) word = rng();
    if (pwrite(fd, block.data(), kMiB, static_cast<off_t>(offset + done)) != static_cast<ssize_t>(kMiB)) std::abort();
  }
  close(fd);
}

// One destination for every kind of read, so they all write to the same pages.
std::vector<char>& Buffer() {
  static std::vector<char> buffer(kRead);
  return buffer;
}

HANDLE Open(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(1);
  }
  return h;
}

// Sequential reads of the whole volume from its start, as the engine reads
// a volume it has open; the bytes read, to keep them used.
uint64_t ReadVolume(HANDLE h) {
  LARGE_INTEGER start{};
  SetFilePointerEx(h, start, nullptr, FILE_BEGIN);
  std::vector<char>& buffer = Buffer();
  uint64_t total = 0;
  DWORD got = 0;
  while (ReadFile(h, buffer.data(), kRead, &got, nullptr) && got > 0) total += got + static_cast<uint8_t>(buffer[got - 1]);
  return total;
}

// The same bytes without the layer, from the images' page cache.
uint64_t PlainBasic(int fd, uint64_t start) {
  std::vector<char>& buffer = Buffer();
  uint64_t total = 0;
  for (uint64_t at = 0; at < kVolumeBytes; at += kRead)
    if (pread(fd, buffer.data(), kRead, static_cast<off_t>(start + at)) == static_cast<ssize_t>(kRead))
      total += kRead + static_cast<uint8_t>(buffer[kRead - 1]);
  return total;
}

uint64_t PlainStriped(const int fds[2], uint64_t start) {
  std::vector<char>& buffer = Buffer();
  constexpr uint64_t kStripe = kStripeSectors * 512;
  constexpr size_t kUnitsPerColumn = kRead / kStripe / 2;
  uint64_t total = 0;
  for (uint64_t at = 0; at < kVolumeBytes; at += kRead) {
    for (int c = 0; c < 2; ++c) {
      iovec pieces[kUnitsPerColumn];
      for (size_t i = 0; i < kUnitsPerColumn; ++i) pieces[i] = {buffer.data() + (2 * i + c) * kStripe, kStripe};
      if (preadv(fds[c], pieces, kUnitsPerColumn, static_cast<off_t>(start + at / 2)) == static_cast<ssize_t>(kRead / 2))
        total += kRead / 2;
    }
    total += static_cast<uint8_t>(buffer[kRead - 1]);
  }
  return total;
}

}  // namespace

int main() {
  const std::string dir = std::filesystem::temp_directory_path() / ("bench-dynamic-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir + "/state");
  // Two dynamic disks with one striped volume, and one basic disk.
  clonetest::LdmDatabaseLayout database;
  database.disks = {{101, "5e1c7d2a-0b3f-4c8e-9a6d-0000000000c0"}, {102, "5e1c7d2a-0b3f-4c8e-9a6d-0000000000c1"}};
  database.volumes = {{1, "Volume1", kGuid, 2 * kColumnSectors, 0x07, "", ""}};
  database.components = {{11, 1, 1, kStripeSectors}};
  database.partitions = {{21, 11, 101, 0, 0, kColumnSectors}, {22, 11, 102, 0, 0, kColumnSectors}};
  const uint64_t diskBytes = kVolumeBytes / 2 + 4 * kMiB;
  const uint64_t start = clonetest::kLdmLogicalDiskStart * 512;
  for (int d = 0; d < 2; ++d) {
    const std::string image = dir + "/dynamic" + std::to_string(d) + ".img";
    clonetest::WriteLdmDisk(image, diskBytes, database.disks[d].guid, database);
    Fill(image, start, kVolumeBytes / 2, 1 + d);
  }
  const std::string basic = dir + "/basic.img";
  clonetest::MakePartitionedDisk(basic, kVolumeBytes + 2 * kMiB, clonetest::PartitionTable::Mbr,
                                 {{2048, kVolumeBytes / 512, "7"}});
  Fill(basic, 2048 * 512, kVolumeBytes, 3);
  std::ofstream(dir + "/machine.json")
      << "{ \"disks\": { \"0\": \"" << basic << "\", \"1\": \"" << dir << "/dynamic0.img\", \"2\": \"" << dir
      << "/dynamic1.img\" }, \"stateFolder\": \"" << dir << "/state\", \"dynamicVolumes\": [ { \"guid\": \"" << kGuid
      << "\", \"extents\": [ { \"disk\": 1, \"offset\": " << start << ", \"length\": " << kVolumeBytes / 2
      << " }, { \"disk\": 2, \"offset\": " << start << ", \"length\": " << kVolumeBytes / 2 << " } ] } ] }\n";
  setenv("CLONE_MACHINE", (dir + "/machine.json").c_str(), 1);

  const std::string striped = std::string("\\\\?\\Volume{") + kGuid + "}";
  const std::string plain = "\\\\.\\Harddisk0Partition1";
  HANDLE stripedHandle = Open(striped);
  HANDLE basicHandle = Open(plain);
  if (ReadVolume(stripedHandle) == 0 || ReadVolume(basicHandle) == 0) return 1;  // warms the page cache
  const int plainBasic = open(basic.c_str(), O_RDONLY);
  const int plainColumns[2] = {open((dir + "/dynamic0.img").c_str(), O_RDONLY),
                               open((dir + "/dynamic1.img").c_str(), O_RDONLY)};
  if (plainBasic < 0 || plainColumns[0] < 0 || plainColumns[1] < 0) return 1;
  std::vector<double> stripedTimes;
  std::vector<double> basicTimes;
  std::vector<double> plainBasicTimes;
  std::vector<double> plainStripedTimes;
  // Each round starts with the next of the four, so none always runs first.
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < 4; ++k) {
      switch ((round + k) % 4) {
        case 0: stripedTimes.push_back(bench::Seconds([&] { ReadVolume(stripedHandle); })); break;
        case 1: basicTimes.push_back(bench::Seconds([&] { ReadVolume(basicHandle); })); break;
        case 2: plainStripedTimes.push_back(bench::Seconds([&] { PlainStriped(plainColumns, start); })); break;
        default: plainBasicTimes.push_back(bench::Seconds([&] { PlainBasic(plainBasic, 2048 * 512); })); break;
      }
    }
  }
  close(plainBasic);
  close(plainColumns[0]);
  close(plainColumns[1]);
  CloseHandle(stripedHandle);
  CloseHandle(basicHandle);
  const double mib = static_cast<double>(kVolumeBytes) / kMiB;
  const double s = bench::Median(stripedTimes);
  const double b = bench::Median(basicTimes);
  const double pb = bench::Median(plainBasicTimes);
  const double ps = bench::Median(plainStripedTimes);
  double load[3] = {};
  if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
  std::printf("256 MiB read through the layer in 1 MiB reads, median of %d rounds (page cache warm)\n", kRounds);
  std::printf("  basic volume (one partition):        %8.1f MiB/s\n", mib / b);
  std::printf("  striped dynamic volume (two disks):  %8.1f MiB/s  (%.2fx the basic volume)\n", mib / s, b / s);
  std::printf("without the layer:\n");
  std::printf("  pread of the basic partition:        %8.1f MiB/s  (the layer: %.2fx of it)\n", mib / pb, pb / b);
  std::printf("  preadv per column of the stripes:    %8.1f MiB/s  (%.2fx the pread; the layer: %.2fx of it)\n",
              mib / ps, pb / ps, ps / s);
  std::printf("load average %.2f %.2f %.2f; processors online %ld\n", load[0], load[1], load[2],
              sysconf(_SC_NPROCESSORS_ONLN));
  std::filesystem::remove_all(dir);
  return 0;
}
