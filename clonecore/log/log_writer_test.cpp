/*
 * Drives the process-wide log writer only through its public calls, each test in a fresh Logs
 * folder under a temporary directory. Contents() reads a file only after ReleaseInstance has
 * closed it, so the next log line reopens the same current path. Rotation is forced by growing the
 * current file to kRotateSize with truncate instead of writing it.
 */
#include "log_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "temp_dir.h"

namespace {

// Each test runs in its own process (CTest runs tests one by one), so the
// process-wide writer starts fresh in every test.
class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing separator is needed because SetLogFilePath joins directory and file name
    // without adding one.
    logs_ = dir_.path() + "/Logs/";
    std::filesystem::create_directories(logs_);
    CLogWriter::SetLogFilePath(logs_.c_str(), true);
    CLogWriter::OpenLogFile();
  }
  std::string Contents() {
    CLogWriter::ReleaseInstance();  // closes the file; the next line reopens it
    return clonetest::ReadFileBytes(CLogWriter::CurrentLogPath());
  }
  clonetest::TempDir dir_;
  std::string logs_;
};

TEST_F(LogWriterTest, FileNameAndLineFormat) {
  const std::string name = std::filesystem::path(CLogWriter::CurrentLogPath()).filename();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{4}_\d{1,2}_\d{1,2}_\d{1,2}_\d{1,2}_\d{1,2}_vlkclog\.log)")))
      << name;
  LOG_ERROR("disk %d failed", 3);
  const std::string text = Contents();
  // ctime text, two blanks, tag, "[Class::Method][line]", message.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}  \[ERROR\]: )"
                       R"(\[LogWriterTest_FileNameAndLineFormat_Test::TestBody\]\[\d+\]disk 3 failed\n)")))
      << text;
}

TEST_F(LogWriterTest, LevelDecidesWhichSeveritiesAreWritten) {
  struct Case {
    int level;
    bool error, info, debug;
  };
  // Error is always written, Info needs level >= 2 and Debug needs level >= 5. So the default 4,
  // checked first, writes Error and Info, and -1 acts like 0.
  const Case cases[] = {{0, true, false, false}, {1, true, false, false}, {2, true, true, false},
                        {4, true, true, false},  {5, true, true, true},   {-1, true, false, false}};
  CLogWriter* log = CLogWriter::GetInstance();
  EXPECT_EQ(log->GetLogLevel(), 4);
  for (const auto& c : cases) {
    log->SetLogLevel(c.level);
    log->Error("E%d", c.level);
    log->Info("I%d", c.level);
    log->Debug("D%d", c.level);
  }
  const std::string text = Contents();
  for (const auto& c : cases) {
    const std::string n = std::to_string(c.level);
    EXPECT_EQ(text.find("[ERROR]: E" + n + "\n") != std::string::npos, c.error) << c.level;
    EXPECT_EQ(text.find("[INFO]: I" + n + "\n") != std::string::npos, c.info) << c.level;
    EXPECT_EQ(text.find("[DEBUG]: D" + n + "\n") != std::string::npos, c.debug) << c.level;
  }
}

TEST_F(LogWriterTest, ControlCharactersAreReplaced) {
  struct Case {
    std::string in, out;
  };
  // Trace of the pair rule: in "three\n\n\nlf" the first two line feeds become one '|' and the
  // third stays, giving "three|\nlf". Four line feeds form two pairs, giving "four||lf". In "\r\n"
  // the CR becomes '|' and the single LF stays.
  const Case cases[] = {
      {"a\tb\r\nc\n\nd", "a|b|\nc|d"},
      {"x\fy\x7fz\bw\vv", "x|y|z|w|v"},
      {"one\ntwo", "one\ntwo"},
      {"three\n\n\nlf", "three|\nlf"},
      {"four\n\n\n\nlf", "four||lf"},
  };
  CLogWriter* log = CLogWriter::GetInstance();
  for (const auto& c : cases) log->Error("%s", c.in.c_str());
  const std::string text = Contents();
  for (const auto& c : cases) EXPECT_NE(text.find("[ERROR]: " + c.out + "\n"), std::string::npos) << c.out;
}

// 8191 characters plus the NUL fill the 8192-byte buffer exactly, so that line is written. The
// 8192-character message and the empty one each fail the length check and print the failure text
// once, hence two lines.
TEST_F(LogWriterTest, MessageLengthLimit) {
  CLogWriter* log = CLogWriter::GetInstance();
  const std::string fits(8191, 'a');
  const std::string tooLong(8192, 'b');
  testing::internal::CaptureStdout();
  log->Error("%s", fits.c_str());
  log->Error("%s", tooLong.c_str());
  log->Error("%s", "");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "vsnwprintf_s failed.\nvsnwprintf_s failed.\n");
  const std::string text = Contents();
  EXPECT_NE(text.find("[ERROR]: " + fits + "\n"), std::string::npos);
  EXPECT_EQ(text.find("bbbb"), std::string::npos);
}

// Twelve rotations after SetUp's file make thirteen files. Once the list holds ten, each rotation
// deletes its front, so seen[0] to seen[2] go. Rotations within one second get numbered names
// because every opened path is remembered.
TEST_F(LogWriterTest, RotationKeepsTenFilesOfThisProcess) {
  // A file of someone else's in the folder is never touched.
  const std::string foreign = logs_ + "2020_1_1_0_0_0_vlkclog.log";
  clonetest::WriteFileBytes(foreign, "foreign");
  CLogWriter* log = CLogWriter::GetInstance();
  std::vector<std::string> seen;
  for (int i = 0; i < 12; ++i) {
    // Pre-size the current file to the threshold (sparse) instead of writing 20 MB.
    const std::string current = CLogWriter::CurrentLogPath();
    ASSERT_EQ(truncate(current.c_str(), CLogWriter::kRotateSize), 0);
    log->Error("line %d", i);
    const std::string next = CLogWriter::CurrentLogPath();
    ASSERT_NE(next, current) << "no rotation at " << i;
    seen.push_back(current);
    EXPECT_NE(clonetest::ReadFileBytes(next).find("line " + std::to_string(i) + "\n"), std::string::npos);
    const auto written = CLogWriter::WrittenFiles();
    EXPECT_LE(written.size(), CLogWriter::kMaxWrittenFiles);
    EXPECT_EQ(written.back(), next);
  }
  const auto written = CLogWriter::WrittenFiles();
  EXPECT_EQ(written.size(), 10u);
  // The three oldest of the thirteen files are gone, the ten in the list exist.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(std::filesystem::exists(seen[i])) << seen[i];
  for (const auto& p : written) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  EXPECT_EQ(clonetest::ReadFileBytes(foreign), "foreign");
  std::set<std::string> unique(written.begin(), written.end());
  EXPECT_EQ(unique.size(), written.size());
}

TEST_F(LogWriterTest, SetLogFilePathKeepsStoredDirectoryUnlessReset) {
  // With false the stored logs_ directory wins over "/elsewhere/". With true, Other/ replaces it
  // even though it does not exist, since SetLogFilePath opens nothing.
  CLogWriter::SetLogFilePath("/elsewhere/", false);
  EXPECT_EQ(CLogWriter::CurrentLogPath().rfind(logs_, 0), 0u);
  const std::string other = dir_.path() + "/Other/";
  CLogWriter::SetLogFilePath(other.c_str(), true);
  EXPECT_EQ(CLogWriter::CurrentLogPath().rfind(other, 0), 0u);
}

// CreateFileA fails for the missing folder, so each line returns at the invalid handle, and the
// writer never creates the folder.
TEST_F(LogWriterTest, MissingFolderLogsNothingAndNeverFails) {
  const std::string missing = dir_.path() + "/NoSuchFolder/";
  CLogWriter::SetLogFilePath(missing.c_str(), true);
  CLogWriter::OpenLogFile();
  for (int i = 0; i < 3; ++i) LOG_ERROR("lost %d", i);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Each release closes the file under the writer's lock, and the next line from either thread
// reopens the current path.
TEST_F(LogWriterTest, ReleaseWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  std::thread logger([&] {
    for (int i = 0; !stop.load(); ++i) LOG_INFO("background %d", i);
  });
  for (int i = 0; i < 200; ++i) {
    CLogWriter::ReleaseInstance();
    LOG_INFO("foreground %d", i);
  }
  stop = true;
  logger.join();
  EXPECT_NE(Contents().find("foreground 199\n"), std::string::npos);
}

// Each line goes out in one WriteFile call under the writer's lock, so the file must split into
// exactly 8 x 500 well-formed lines, each thread's in order. The .{24} in the pattern is the
// fixed-width ctime text.
TEST_F(LogWriterTest, ConcurrentThreadsWriteWholeLines) {
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) LOG_INFO("thread %d line %d %s", t, i, std::string(100, 'x').c_str());
    });
  for (auto& th : threads) th.join();
  const std::string text = Contents();
  const std::regex line(R"(.{24}  \[INFO\]: \[[^\]]+\]\[\d+\]thread (\d) line (\d+) x{100})");
  std::vector<int> next(kThreads, 0);
  size_t start = 0, count = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::smatch m;
    const std::string one = text.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's lines in order
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
