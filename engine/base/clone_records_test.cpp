/*
 * Checks which caller arrays CheckCloneVolInfo accepts and which it refuses: good arrays, bad
 * counts, a null array and each kind of bad entry.
 */
#include "clone_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Builds zeroed records, so every copied path keeps its terminator.
std::vector<tagstCloneVolInfo> Volumes(std::initializer_list<std::pair<const char*, char>> list) {
  std::vector<tagstCloneVolInfo> volumes;
  for (const auto& [path, letter] : list) {
    tagstCloneVolInfo v{};
    // Copying at most 260 characters leaves the last byte zero from the value-initialisation
    // above.
    std::strncpy(v.srcVolName, path, sizeof(v.srcVolName) - 1);
    v.dstPathName = letter;
    volumes.push_back(v);
  }
  return volumes;
}

TEST(CloneRecordsTest, CallerArraysAreCheckedBeforeUse) {
  const auto two = Volumes({{"\\\\?\\Volume{a}\\", 'c'}, {"\\\\?\\HarddiskVolume2\\", 'D'}});
  EXPECT_TRUE(CheckCloneVolInfo(two.data(), 2));
  EXPECT_FALSE(CheckCloneVolInfo(two.data(), 0));
  EXPECT_FALSE(CheckCloneVolInfo(nullptr, 1));

  // Letters wrap with i % 26, so the first 26 entries use A to Z once; entry 26 repeats 'A' but is
  // refused first by the count limit.
  std::vector<tagstCloneVolInfo> many(27);
  for (size_t i = 0; i < many.size(); ++i) {
    std::strcpy(many[i].srcVolName, "\\\\?\\Volume{x}\\");
    many[i].dstPathName = static_cast<char>('A' + i % 26);
  }
  EXPECT_TRUE(CheckCloneVolInfo(many.data(), 26));
  EXPECT_FALSE(CheckCloneVolInfo(many.data(), 27));

  struct Case {
    const char* name;
    std::vector<tagstCloneVolInfo> volumes;
  } refused[] = {
      {"empty path", Volumes({{"", 'C'}})},
      {"letter outside A-Z", Volumes({{"\\\\?\\Volume{a}\\", '1'}})},
      {"letter zero", Volumes({{"\\\\?\\Volume{a}\\", '\0'}})},
      {"same letter twice", Volumes({{"\\\\?\\Volume{a}\\", 'c'}, {"\\\\?\\Volume{b}\\", 'C'}})},
  };
  for (auto& c : refused) EXPECT_FALSE(CheckCloneVolInfo(c.volumes.data(), static_cast<int>(c.volumes.size()))) << c.name;

  auto unterminated = Volumes({{"x", 'C'}});
  // Filling all 261 bytes leaves no terminator, so strnlen returns the full field size.
  std::memset(unterminated[0].srcVolName, 'x', sizeof(unterminated[0].srcVolName));
  EXPECT_FALSE(CheckCloneVolInfo(unterminated.data(), 1));
}

}  // namespace
