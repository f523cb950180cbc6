#include "crash_dump.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "file_api.h"
#include "handle.h"
#include "system_info.h"
#include "temp_dir.h"

namespace {

char g_report[4096];

// The filter a program sets: a report of the crash into g_report.
LONG WINAPI WriteReport(EXCEPTION_POINTERS* exception) {
  HANDLE file = CreateFileA(g_report, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return EXCEPTION_EXECUTE_HANDLER;
  MINIDUMP_EXCEPTION_INFORMATION info{};
  info.ThreadId = GetCurrentThreadId();
  info.ExceptionPointers = exception;
  MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &info, nullptr, nullptr);
  CloseHandle(file);
  return EXCEPTION_EXECUTE_HANDLER;
}

// The process did not end normally (the signal's default action, or a
// sanitizer's handler that ran after the filter and exited).
bool EndedByTheCrash(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }

void WriteToAddress16() { *reinterpret_cast<volatile int*>(uintptr_t{0x10}) = 1; }
void ReadAddress32() { static_cast<void>(*reinterpret_cast<volatile int*>(uintptr_t{0x20})); }
void IllegalInstruction() { __builtin_trap(); }
void Abort() { std::abort(); }
void DivideByZero() {
#if defined(__x86_64__)
  asm volatile("xorl %%ecx, %%ecx\n\tdivl %%ecx" ::: "eax", "ecx", "edx");
#else
  raise(SIGFPE);
#endif
}

std::string ReportPrefix(const std::string& path) {
  const std::string text = clonetest::ReadFileBytes(path);
  return text.substr(0, text.find("backtrace:\n"));
}

// Each fatal signal reaches the filter as the exception Windows would report,
// and the file the filter creates at that moment holds the report.
TEST(UnhandledExceptionFilter, EachFatalSignalReachesTheFilterAsItsException) {
  struct Case {
    const char* name;
    std::function<void()> crash;
    std::string report;  // before the backtrace; empty: only the code line is checked
    std::string code;
  };
  const Case cases[] = {
      {"write to 0x10", WriteToAddress16, "crash report\nexception code 0xc0000005\nsignal 11\naddress 0x10\n", ""},
      {"read of 0x20", ReadAddress32, "crash report\nexception code 0xc0000005\nsignal 11\naddress 0x20\n", ""},
      {"abort", Abort, "", "crash report\nexception code 0x40000015\nsignal 6\naddress 0x"},
      {"sent segmentation fault", [] { raise(SIGSEGV); },
       "crash report\nexception code 0xc0000005\nsignal 11\naddress 0x0\n", ""},
      {"illegal instruction", IllegalInstruction, "", "exception code 0xc000001d\nsignal 4\n"},
#if defined(__x86_64__)
      {"integer division by zero", DivideByZero, "", "exception code 0xc0000094\nsignal 8\n"},
#endif
  };
  for (const auto& c : cases) {
    clonetest::TempDir dir;
    const std::string report = dir.File("testdump.dmp");
    std::snprintf(g_report, sizeof g_report, "%s", report.c_str());
    EXPECT_EXIT(
        {
          SetUnhandledExceptionFilter(WriteReport);
          c.crash();
          std::exit(0);
        },
        EndedByTheCrash, "")
        << c.name;
    struct stat st {};
    ASSERT_EQ(stat(report.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    const std::string text = clonetest::ReadFileBytes(report);
    if (!c.report.empty()) {
      EXPECT_EQ(ReportPrefix(report), c.report) << c.name;
    }
    if (!c.code.empty()) {
      EXPECT_NE(text.find(c.code), std::string::npos) << c.name << "\n" << text;
    }
    EXPECT_NE(text.find("backtrace:\n"), std::string::npos) << c.name;
    EXPECT_LT(text.size(), 64u * 1024) << c.name;  // a report, not the process's memory
  }
}

// The crash's file is never opened through a link, and an older report that
// others could read becomes private before anything is written into it.
TEST(UnhandledExceptionFilter, TheCrashFileIsPrivateAndNeverFollowsALink) {
  clonetest::TempDir dir;
  const std::string report = dir.File("testdump.dmp");
  const std::string elsewhere = dir.File("elsewhere");
  std::snprintf(g_report, sizeof g_report, "%s", report.c_str());
  ASSERT_TRUE(clonetest::WriteFileBytes(elsewhere, "keep"));
  ASSERT_EQ(chmod(elsewhere.c_str(), 0644), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), report.c_str()), 0);
  EXPECT_EXIT(
      {
        SetUnhandledExceptionFilter(WriteReport);
        WriteToAddress16();
      },
      EndedByTheCrash, "");
  EXPECT_EQ(clonetest::ReadFileBytes(elsewhere), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(report));

  ASSERT_TRUE(std::filesystem::remove(report));
  ASSERT_TRUE(clonetest::WriteFileBytes(report, "an older report"));
  ASSERT_EQ(chmod(report.c_str(), 0644), 0);
  EXPECT_EXIT(
      {
        SetUnhandledExceptionFilter(WriteReport);
        WriteToAddress16();
      },
      EndedByTheCrash, "");
  struct stat st {};
  ASSERT_EQ(stat(report.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(clonetest::ReadFileBytes(report).rfind("crash report\n", 0), 0u);
}

// Runs in a death test's child: the host program's own handlers.
void HostHandler(int) { _exit(3); }
void LaterHandler(int) { _exit(4); }

// After the filter the signal goes to the handler the process had before;
// a null filter gives that handler back, but keeps one set after the layer's.
TEST(UnhandledExceptionFilter, TheEarlierHandlerRunsAfterTheFilterAndComesBackWithANullFilter) {
  struct Case {
    const char* name;
    bool clearFilter;     // SetUnhandledExceptionFilter(nullptr) before the crash
    bool laterHandler;    // the host sets a handler of its own after the filter
    int exitCode;
    bool reported;
  };
  const Case cases[] = {
      {"filter, then the host's handler", false, false, 3, true},
      {"no filter: the host's handler alone", true, false, 3, false},
      {"a handler set after the filter stays", true, true, 4, false},
  };
  for (const auto& c : cases) {
    clonetest::TempDir dir;
    const std::string report = dir.File("testdump.dmp");
    std::snprintf(g_report, sizeof g_report, "%s", report.c_str());
    EXPECT_EXIT(
        {
          signal(SIGSEGV, HostHandler);
          SetUnhandledExceptionFilter(WriteReport);
          if (c.laterHandler) signal(SIGSEGV, LaterHandler);
          if (c.clearFilter) SetUnhandledExceptionFilter(nullptr);
          raise(SIGSEGV);
        },
        ::testing::ExitedWithCode(c.exitCode), "")
        << c.name;
    EXPECT_EQ(std::filesystem::exists(report), c.reported) << c.name;
  }
}

TEST(UnhandledExceptionFilter, SettingReturnsTheFilterBefore) {
  EXPECT_EQ(SetUnhandledExceptionFilter(WriteReport), nullptr);
  EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), WriteReport);
  EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), nullptr);
}

// Outside a crash the dump has no file of the crash thread to write to, and
// never another process.
TEST(MiniDump, OnlyTheCrashThreadsFilesAndThisProcessAreServed) {
  clonetest::TempDir dir;
  HANDLE file = CreateFileA(dir.File("dump").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, nullptr, nullptr,
                                 nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId() + 1, file, MiniDumpNormal, nullptr,
                                 nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(file);
  EXPECT_EQ(clonetest::ReadFileBytes(dir.File("dump")), "");
}

}  // namespace
