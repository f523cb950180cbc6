// GetFullPathNameA: Windows paths to the full paths the C library opens, with
// Windows' answers for buffers that are too small.
#include "win_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "machine_fixture.h"

namespace {

// Relative cases are expected under the process's current folder.
std::string CurrentFolder() { return std::filesystem::current_path().string(); }

TEST(FullPathName, ResolvesWindowsNativeAndRelativePaths) {
  clonetest::MachineFixture fixture;
  const std::string c = fixture.AddDrive('C');
  // The folders on disk are spelled Agent/config, so the cases check case-insensitive matching.
  std::filesystem::create_directories(c + "/Agent/config");
  struct Case {
    const char* name;
    std::string full;
    const char* filePart;  // null: the path ends in a separator
  };
  // The second case normalizes to AGENT then config, and both take their disk spelling; the fourth
  // keeps its trailing slash, so filePart is null.
  const Case cases[] = {
      {R"(C:\agent\Config\passwd.need)", c + "/Agent/config/passwd.need", "passwd.need"},
      {R"(c:\AGENT\.\x\..\config)", c + "/Agent/config", "config"},
      {R"(/opt/x\config\ca_v2.pem)", "/opt/x/config/ca_v2.pem", "ca_v2.pem"},
      {R"(/opt/x\)", "/opt/x/", nullptr},
      {R"(conf.ini)", CurrentFolder() + "/conf.ini", "conf.ini"},
      {R"(Logs\Korvast.log)", CurrentFolder() + "/Logs/Korvast.log", "Korvast.log"},
  };
  for (const Case& cs : cases) {
    char buffer[4096] = {};
    // Starts non-null so that a null result shows the call wrote it.
    LPSTR filePart = buffer;
    const DWORD length = GetFullPathNameA(cs.name, sizeof(buffer), buffer, &filePart);
    // ASSERT ends the test at the first wrong length, before the buffer is compared.
    ASSERT_EQ(length, cs.full.size()) << cs.name;
    EXPECT_EQ(std::string(buffer), cs.full) << cs.name;
    if (cs.filePart == nullptr) {
      EXPECT_EQ(filePart, nullptr) << cs.name;
    } else {
      ASSERT_NE(filePart, nullptr) << cs.name;
      EXPECT_STREQ(filePart, cs.filePart) << cs.name;
    }
  }
}

TEST(FullPathName, SmallBuffersAndUnknownDrivesAnswerAsWindowsDoes) {
  clonetest::MachineFixture fixture;
  const std::string c = fixture.AddDrive('C');
  const std::string full = c + "/file.txt";
  // Too small by one (no room for the terminator): the size needed, with
  // the terminator, and the buffer untouched.
  std::string buffer(full.size(), 'x');
  EXPECT_EQ(GetFullPathNameA(R"(C:\file.txt)", static_cast<DWORD>(buffer.size()), buffer.data(), nullptr),
            full.size() + 1);
  EXPECT_EQ(buffer, std::string(full.size(), 'x'));
  // A null buffer with size 0 is a pure size query.
  EXPECT_EQ(GetFullPathNameA(R"(C:\file.txt)", 0, nullptr, nullptr), full.size() + 1);
  // Exactly enough.
  buffer.assign(full.size() + 1, 'x');
  EXPECT_EQ(GetFullPathNameA(R"(C:\file.txt)", static_cast<DWORD>(buffer.size()), buffer.data(), nullptr),
            full.size());
  EXPECT_STREQ(buffer.c_str(), full.c_str());

  struct Refused {
    const char* name;
    DWORD error;
  };
  // Each refusal must return 0, set its error and leave the buffer as it was.
  for (const Refused& r : {Refused{R"(Q:\nothing)", ERROR_PATH_NOT_FOUND}, Refused{"", ERROR_INVALID_PARAMETER},
                           Refused{nullptr, ERROR_INVALID_PARAMETER}}) {
    char out[64] = "untouched";
    // Cleared first so the check sees only the error this call set.
    SetLastError(0);
    EXPECT_EQ(GetFullPathNameA(r.name, sizeof(out), out, nullptr), 0u) << (r.name ? r.name : "null");
    EXPECT_EQ(GetLastError(), r.error);
    EXPECT_STREQ(out, "untouched");
  }
}

}  // namespace
