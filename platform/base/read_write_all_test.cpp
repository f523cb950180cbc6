// The layer's read-everything and write-everything loops against real
// descriptors: files at offsets and in append mode, the end of a file,
// devices that fail, and pipes whose transfers come short and are
// interrupted by signals.
#include "read_write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>

#include "temp_dir.h"

namespace {

using clonetest::ReadFileBytes;
using clonetest::TempDir;
using clonetest::WriteFileBytes;

constexpr char kOld[] = "XXXXXXXXXXX";  // 11 bytes the writes land among

TEST(ReadWriteAllTest, WritesEveryByteWhereAsked) {
  TempDir dir;
  struct Case {
    const char* name;
    bool append;
    uint64_t offset;
    std::string expected;
  } cases[] = {
      {"at the start", false, 0, "payloadXXXX"},
      {"inside", false, 2, "XXpayloadXX"},
      {"past the end leaves a hole", false, 14, std::string("XXXXXXXXXXX\0\0\0payload", 21)},
      {"appended", true, 0, "XXXXXXXXXXXpayload"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.File("file");
    ASSERT_TRUE(WriteFileBytes(path, kOld));
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | (c.append ? O_APPEND : 0));
    ASSERT_GE(fd, 0);
    uint64_t written = 99;
    const int result = c.append ? platform::WriteAll(fd, "payload", 7, &written)
                                : platform::WriteAllAt(fd, "payload", 7, c.offset, &written);
    close(fd);
    EXPECT_EQ(result, 0) << c.name;
    EXPECT_EQ(written, 7u) << c.name;
    EXPECT_EQ(ReadFileBytes(path), c.expected) << c.name;
  }
}

TEST(ReadWriteAllTest, ReadsUpToTheEndOfTheFile) {
  TempDir dir;
  const std::string path = dir.File("file");
  ASSERT_TRUE(WriteFileBytes(path, "0123456789a"));
  struct Case {
    uint64_t offset;
    uint64_t length;
    std::string expected;
  } cases[] = {
      {0, 4, "0123"},
      {5, 20, "56789a"},  // the end comes first
      {11, 4, ""},        // at the end
      {40, 4, ""},        // past it
  };
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const auto& c : cases) {
    std::string bytes(c.length, '\0');
    uint64_t got = 99;
    EXPECT_EQ(platform::ReadAllAt(fd, bytes.data(), c.length, c.offset, &got), 0) << c.offset;
    EXPECT_EQ(bytes.substr(0, got), c.expected) << c.offset;
  }
  // From the position: everything, then nothing.
  std::string bytes(32, '\0');
  uint64_t got = 0;
  EXPECT_EQ(platform::ReadAll(fd, bytes.data(), bytes.size(), &got), 0);
  EXPECT_EQ(bytes.substr(0, got), "0123456789a");
  EXPECT_EQ(platform::ReadAll(fd, bytes.data(), bytes.size(), &got), 0);
  EXPECT_EQ(got, 0u);
  close(fd);
}

TEST(ReadWriteAllTest, AFailureReturnsItsErrorAndWhatWasMoved) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  char buffer[8] = {};
  uint64_t moved = 99;
  EXPECT_EQ(platform::WriteAll(full, "payload", 7, &moved), ENOSPC);
  EXPECT_EQ(moved, 0u);
  EXPECT_EQ(platform::WriteAllAt(-1, "payload", 7, 0, &moved), EBADF);
  EXPECT_EQ(moved, 0u);
  EXPECT_EQ(platform::ReadAllAt(directory, buffer, sizeof buffer, 0, &moved), EISDIR);
  EXPECT_EQ(moved, 0u);
  EXPECT_EQ(platform::ReadAll(-1, buffer, sizeof buffer, &moved), EBADF);
  // An offset no file reaches is refused before any call.
  EXPECT_EQ(platform::ReadAllAt(directory, buffer, sizeof buffer, UINT64_MAX - 2, &moved), EINVAL);
  EXPECT_EQ(platform::WriteAllAt(full, "payload", 7, uint64_t{1} << 63, &moved), EINVAL);
  close(directory);
  close(full);
}

// Two threads on a pipe: the one in WriteAll or ReadAll is interrupted by a
// signal (handled without restarting calls) before each small piece the
// other moves, so its calls return short counts and EINTR.
class PipeWithSignals : public ::testing::Test {
 protected:
  static constexpr size_t kBytes = 1 << 20;  // 16 pipe buffers
  static constexpr size_t kPiece = 4096;

  void SetUp() override {
    struct sigaction interrupt {};
    interrupt.sa_handler = [](int) {};
    sigemptyset(&interrupt.sa_mask);
    interrupt.sa_flags = 0;  // no SA_RESTART: a blocked call returns
    ASSERT_EQ(sigaction(SIGUSR1, &interrupt, &previous_), 0);
    ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    for (size_t i = 0; i < kBytes; ++i) sent_.push_back(static_cast<char>(i * 7 + i / 251));
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
    sigaction(SIGUSR1, &previous_, nullptr);
  }

  struct sigaction previous_ {};
  int fds_[2] = {-1, -1};
  std::string sent_;
};

TEST_F(PipeWithSignals, WriteAllCompletesShortAndInterruptedWritesOfAnotherThread) {
  std::atomic<int> result{-2};
  uint64_t written = 0;
  std::thread writer([&] { result = platform::WriteAll(fds_[1], sent_.data(), sent_.size(), &written); });
  std::string received;
  char piece[kPiece];
  while (received.size() < kBytes) {
    pthread_kill(writer.native_handle(), SIGUSR1);  // valid until joined
    const ssize_t n = read(fds_[0], piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    received.append(piece, static_cast<size_t>(n));
  }
  writer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(written, kBytes);
  EXPECT_TRUE(received == sent_);
}

TEST_F(PipeWithSignals, ReadAllCompletesShortAndInterruptedReadsOfAnotherThread) {
  std::atomic<int> result{-2};
  uint64_t got = 0;
  std::string received(kBytes, '\0');
  std::thread reader([&] { result = platform::ReadAll(fds_[0], received.data(), received.size(), &got); });
  for (size_t put = 0; put < kBytes;) {
    pthread_kill(reader.native_handle(), SIGUSR1);
    const ssize_t n = write(fds_[1], sent_.data() + put, kPiece);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    put += static_cast<size_t>(n);
  }
  reader.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(got, kBytes);
  EXPECT_TRUE(received == sent_);
}

}  // namespace
