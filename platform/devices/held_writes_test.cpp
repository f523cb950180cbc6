#include "held_writes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "command.h"
#include "disk_images.h"
#include "file_api.h"
#include "machine_fixture.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kSector = 512;
constexpr uint64_t kPartitionStart = 2048;  // sectors

HANDLE OpenWrite(const std::wstring& name, DWORD flags = 0) {
  return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, flags, nullptr);
}

bool WriteAt(HANDLE h, uint64_t offset, const void* bytes, size_t size) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD written = 0;
  return WriteFile(h, bytes, static_cast<DWORD>(size), &written, &ov) && written == size;
}

bool WriteAt(HANDLE h, uint64_t offset, const std::string& bytes) { return WriteAt(h, offset, bytes.data(), bytes.size()); }

// Whether the file system of `folder` takes O_DIRECT (else the layer's
// unbuffered handles are cached ones).
bool DirectIoWorks(const std::string& folder) {
  const std::string probe = folder + "/direct-probe";
  const int fd = open(probe.c_str(), O_CREAT | O_RDWR | O_DIRECT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  unlink(probe.c_str());
  return fd >= 0;
}

class HeldWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = machine_.dir().File("disk.img");
    clonetest::MakePartitionedDisk(image_, 8 * kMiB, clonetest::PartitionTable::Mbr,
                                   {clonetest::PartitionPlan{kPartitionStart, 8192, "7"}});
    machine_.AddDisk(1, image_);
  }
  std::string Image() const { return clonetest::ReadFileBytes(image_); }

  clonetest::MachineFixture machine_;
  std::string image_;
};

// Writes through the disk and through its volume (which share one disk):
// what a flush covered survives the power loss, what came after it is gone,
// and an overwrite after the flush comes back to its flushed bytes.
TEST_F(HeldWritesTest, PowerLossKeepsWhatWasFlushedAndDropsTheRest) {
  machine_.SetHoldUnflushedWrites(true);
  const std::string before = Image();
  HANDLE disk = OpenWrite(L"\\\\.\\PhysicalDrive1");
  HANDLE volume = OpenWrite(L"\\\\?\\GLOBALROOT\\Device\\Harddisk1\\Partition1");
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  const uint64_t a = kPartitionStart * kSector + 4096;  // on the disk: the volume's byte 4096
  const uint64_t b = 3 * kMiB;
  ASSERT_TRUE(WriteAt(volume, 4096, std::string(1000, 'A')));
  ASSERT_TRUE(WriteAt(disk, b, std::string(700, 'B')));
  ASSERT_TRUE(FlushFileBuffers(volume));  // any handle of the disk makes all of it durable
  ASSERT_TRUE(WriteAt(disk, a + 500, std::string(1000, 'C')));
  ASSERT_TRUE(WriteAt(volume, 8192, std::string(300, 'D')));
  ASSERT_TRUE(WriteAt(disk, a + 600, std::string(10, 'E')));
  // Until the power goes, reads see every write.
  EXPECT_EQ(Image().substr(a + 600, 10), std::string(10, 'E'));
  CloseHandle(disk);
  CloseHandle(volume);
  ASSERT_TRUE(platform::SimulatePowerLoss());

  std::string expected = before;
  expected.replace(a, 1000, std::string(1000, 'A'));
  expected.replace(b, 700, std::string(700, 'B'));
  EXPECT_TRUE(Image() == expected);
  // Nothing is held any more: a second power loss changes nothing.
  ASSERT_TRUE(platform::SimulatePowerLoss());
  EXPECT_TRUE(Image() == expected);
}

// A disk handle opened with FILE_FLAG_NO_BUFFERING writes past the cache:
// its writes are held like any other until a flush on any handle of the
// disk, cached readers see them at once, and a misaligned transfer is
// refused with ERROR_INVALID_PARAMETER, as on Windows.
TEST_F(HeldWritesTest, UnbufferedWritesAreHeldLikeTheOthers) {
  machine_.SetHoldUnflushedWrites(true);
  const std::string before = Image();
  HANDLE cached = OpenWrite(L"\\\\.\\PhysicalDrive1");
  HANDLE uncached = OpenWrite(L"\\\\.\\PhysicalDrive1", FILE_FLAG_NO_BUFFERING);
  ASSERT_NE(cached, INVALID_HANDLE_VALUE);
  ASSERT_NE(uncached, INVALID_HANDLE_VALUE);
  std::unique_ptr<char, decltype(&std::free)> block(static_cast<char*>(std::aligned_alloc(4096, 8192)), &std::free);
  ASSERT_NE(block, nullptr);
  std::memset(block.get(), 'F', 8192);
  ASSERT_TRUE(WriteAt(uncached, 1 * kMiB, block.get(), 8192));
  ASSERT_TRUE(FlushFileBuffers(cached));
  std::memset(block.get(), 'G', 4096);
  ASSERT_TRUE(WriteAt(uncached, 2 * kMiB, block.get(), 4096));
  EXPECT_EQ(Image().substr(2 * kMiB, 4096), std::string(4096, 'G'));
  if (DirectIoWorks(machine_.dir().path())) {
    const std::string image = Image();
    SetLastError(0);
    EXPECT_FALSE(WriteAt(uncached, 3 * kMiB, block.get() + 1, 4096));  // a misaligned buffer
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(WriteAt(uncached, 3 * kMiB, block.get(), 100));  // a part of a sector
    EXPECT_TRUE(Image() == image);
  }
  CloseHandle(cached);
  CloseHandle(uncached);
  ASSERT_TRUE(platform::SimulatePowerLoss());

  std::string expected = before;
  expected.replace(1 * kMiB, 8192, std::string(8192, 'F'));
  EXPECT_TRUE(Image() == expected);
}

TEST_F(HeldWritesTest, WithoutTheSwitchEveryWriteStays) {
  HANDLE disk = OpenWrite(L"\\\\.\\PhysicalDrive1");
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(WriteAt(disk, 2 * kMiB, "kept"));
  CloseHandle(disk);
  ASSERT_TRUE(platform::SimulatePowerLoss());
  EXPECT_EQ(Image().substr(2 * kMiB, 4), "kept");
}

}  // namespace
