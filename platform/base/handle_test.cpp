/*
 * Exercises the Win32-style handle calls and system queries: mutex recursion and ownership, mutual
 * exclusion across threads, auto- and manual-reset events, errors on closed handles, local time,
 * the tick count, and token elevation, which must agree with platform::IsElevated().
 */
#include "handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "system_info.h"

namespace {

TEST(Handles, MutexIsRecursiveAndOwnedByItsThread) {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursive
  std::thread other([m] {
    // The main thread holds the mutex, so this thread's short wait times out and its release fails
    // with ERROR_NOT_OWNER.
    EXPECT_EQ(WaitForSingleObject(m, 10), WAIT_TIMEOUT);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  });
  other.join();
  // Two acquisitions need two releases; a third release fails because the count is back at zero.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_TRUE(CloseHandle(m));
  // Once closed, the handle is invalid: a second close fails and so does any wait on it.
  EXPECT_FALSE(CloseHandle(m));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_FAILED);
  // Named mutexes are not supported and give no handle.
  EXPECT_EQ(CreateMutexA(nullptr, FALSE, "named"), nullptr);
}

TEST(Handles, MutexExcludesThreads) {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  int counter = 0;  // guarded by m
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
        ++counter;
        ASSERT_TRUE(ReleaseMutex(m));
      }
    });
  for (auto& t : threads) t.join();
  // Four threads of 2000 increments each; a lost update from broken exclusion would leave fewer
  // than 8000.
  EXPECT_EQ(counter, 8000);
  CloseHandle(m);
}

TEST(Handles, AutoAndManualEvents) {
  HANDLE autoEvent = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  // The auto-reset event starts signaled; the first wait consumes the signal, so the second times
  // out.
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread setter([manual] {
    Sleep(20);
    SetEvent(manual);
  });
  EXPECT_EQ(WaitForSingleObject(manual, 5000), WAIT_OBJECT_0);
  // A manual-reset event stays signaled after a wait until ResetEvent clears it.
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  setter.join();
  CloseHandle(autoEvent);
  CloseHandle(manual);
}

TEST(SystemInfo, ExecutableDirTimeAndElevation) {
  const std::string dir = platform::ExecutableDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  SYSTEMTIME t{};
  GetLocalTime(&t);
  EXPECT_GE(t.wYear, 2024);
  EXPECT_GE(t.wMonth, 1);
  EXPECT_LE(t.wMonth, 12);
  const ULONGLONG a = GetTickCount64();
  Sleep(15);
  EXPECT_GE(GetTickCount64() - a, 15u);

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size));
  EXPECT_EQ(elevation.TokenIsElevated != 0, platform::IsElevated());
  // Two bytes are too few for TOKEN_ELEVATION, so the query fails with ERROR_INSUFFICIENT_BUFFER.
  EXPECT_FALSE(GetTokenInformation(token, TokenElevation, &elevation, 2, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  CloseHandle(token);
}

}  // namespace
