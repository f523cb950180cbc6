// Security descriptors from their text form: the owner-only descriptors the
// system asks for are served, anything else is refused.
#include "security_descriptor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace {

TEST(SecurityDescriptor, OwnerOnlyDescriptorsGiveOwnerOnlyFiles) {
  struct Case {
    const char* text;
    mode_t mode;  // 0: refused
  };
  // The refusals cover unknown inheritance flags, a list without P, a trustee other than OW, one
  // stray entry spoiling a good text, a deny entry, an empty list and an unclosed entry. FR and FW
  // entries combine to 0600.
  const Case cases[] = {
      {"D:P(A;;FA;;;OW)", 0600},
      {"D:P(A;;GA;;;OW)", 0600},
      {"D:P(A;;FR;;;OW)(A;;FW;;;OW)", 0600},
      {"D:P(A;;GR;;;OW)", 0400},
      {"D:P(A;OICI;FA;;;OW)", 0600},  // inherited by what a folder holds
      {"D:P(A;XX;FA;;;OW)", 0},
      {"D:(A;;FA;;;OW)", 0},       // not protected: the folder's entries would be inherited
      {"D:P(A;;FA;;;WD)", 0},      // everyone
      {"D:P(A;;FA;;;OW)(A;;FR;;;BU)", 0},
      {"D:P(D;;FA;;;OW)", 0},      // a deny entry
      {"D:P", 0},
      {"D:P(A;;FA;;;OW", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ULONG size = 0;
    SetLastError(0);
    const BOOL made = ConvertStringSecurityDescriptorToSecurityDescriptorA(c.text, SDDL_REVISION_1, &descriptor, &size);
    EXPECT_EQ(made != FALSE, c.mode != 0) << c.text;
    // A refused text leaves descriptor null and sets ERROR_INVALID_PARAMETER, which the
    // SetLastError(0) above makes observable.
    if (!made) {
      EXPECT_EQ(descriptor, nullptr) << c.text;
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.text;
      continue;
    }
    EXPECT_GT(size, 0u);
    SECURITY_ATTRIBUTES security{sizeof(security), descriptor, FALSE};
    EXPECT_EQ(platform::NewFileMode(&security, 0644), c.mode) << c.text;
    // For folders, read access adds search: 0600 gives 0700, and 0400 gives 0500.
    EXPECT_EQ(platform::NewFolderMode(&security, 0755), c.mode | ((c.mode & 0400) ? 0100 : 0)) << c.text;
    EXPECT_EQ(LocalFree(descriptor), nullptr);
  }
  // Another revision is refused; without a descriptor the default holds.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Revision 2 is refused even for a text that is otherwise served.
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;FA;;;OW)", 2, &descriptor, nullptr));
  SECURITY_ATTRIBUTES none{sizeof(none), nullptr, FALSE};
  // With no descriptor, or no attributes at all, the given default comes back unchanged.
  EXPECT_EQ(platform::NewFileMode(&none, 0644), 0644u);
  EXPECT_EQ(platform::NewFileMode(nullptr, 0644), 0644u);
  EXPECT_EQ(platform::NewFolderMode(nullptr, 0755), 0755u);
}

TEST(SecurityDescriptor, PrivateFolderIsOursUnwritableByOthersAndNoLink) {
  namespace fs = std::filesystem;
  clonetest::TempDir dir;
  struct Case {
    const char* name;
    mode_t mode;  // 0: not made as a folder
    bool isPrivate;
  };
  // Only the group and other write bits matter: 0755 is private, while 0770 and 0707 are not.
  // "missing" creates nothing, so lstat fails.
  const Case cases[] = {
      {"owner", 0700, true},
      {"readable", 0755, true},
      {"group-writable", 0770, false},
      {"world-writable", 0707, false},
      {"file", 0, false},
      {"missing", 0, false},
  };
  for (const auto& c : cases) {
    const std::string path = dir.File(c.name);
    if (c.mode != 0) {
      // chmod follows mkdir because the umask reduces mkdir's mode, while chmod sets the exact
      // bits.
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    } else if (std::string(c.name) == "file") {
      ASSERT_TRUE(clonetest::WriteFileBytes(path, "x"));
    }
    EXPECT_EQ(platform::IsPrivateFolder(path.c_str()), c.isPrivate) << c.name;
  }
  // A link to the private "owner" folder is refused, since lstat looks at the link itself.
  fs::create_directory_symlink(dir.File("owner"), dir.File("link"));
  EXPECT_FALSE(platform::IsPrivateFolder(dir.File("link").c_str()));
  EXPECT_FALSE(platform::IsPrivateFolder(nullptr));
}

}  // namespace
