/*
 * Checks the unit SizeText picks, and that the tables keep the column positions and exact row text
 * the listing header describes. This includes the selected-row marker and the messages for empty
 * tables.
 */
#include "diskpart_listing.h"

#include <gtest/gtest.h>

#include <sstream>

namespace diskpart {
namespace {

// getline drops the line feeds, so line sizes count only visible characters.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(DiskpartListing, SizesInDiskpartUnits) {
  EXPECT_EQ(SizeText(0), "0 B");
  // 1048576 bytes is over the limit, but as 1024 KB it is below 10240, so the text stops at KB.
  EXPECT_EQ(SizeText(1024 * 1024), "1024 KB");
  EXPECT_EQ(SizeText(351ull << 20), "351 MB");
  EXPECT_EQ(SizeText(60ull << 30), "60 GB");
}

// The agent reads the letter 12 to 14 characters after "Volume" and looks
// for the next row at least 42 characters on.
TEST(DiskpartListing, VolumeRowsKeepTheLetterColumn) {
  // The second row has no letter and is the selected one, so it shows a blank letter after a "*"
  // marker.
  const std::string table = VolumeTable({{0, 'E', "Volume E X", "NTFS", 100ull << 20, false},
                                         {12, 0, "", "RAW", 5ull << 30, true}});
  const auto lines = Lines(table);
  // Two header lines and two rows.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].find("Volume"), 2u);
  EXPECT_EQ(lines[0].substr(2 + 12, 3), "Ltr");
  EXPECT_EQ(lines[2].substr(2, 8), "Volume 0");
  // Index 2 skips the marker, and 13 more reaches the letter inside the Ltr column.
  EXPECT_EQ(lines[2][2 + 13], 'E');
  EXPECT_EQ(lines[3].substr(0, 11), "* Volume 12");
  EXPECT_EQ(lines[3][2 + 13], ' ');
  // Each row must reach at least 42 characters past the start of "Volume".
  for (size_t i = 2; i < lines.size(); ++i) EXPECT_GE(lines[i].size(), 2u + 42u) << lines[i];
  EXPECT_EQ(VolumeTable({}), "There are no volumes.\n");
}

TEST(DiskpartListing, PartitionAndDiskRows) {
  const auto parts = Lines(PartitionTable({{1, "Primary", 100ull << 20, 1ull << 20, false},
                                           {0, "Extended", 50ull << 20, 101ull << 20, false},
                                           {2, "Logical", 49ull << 20, 102ull << 20, true}}));
  ASSERT_EQ(parts.size(), 5u);
  // The extended container shows as number 0, and its sizes are right-aligned in seven-wide
  // columns.
  EXPECT_EQ(parts[3], "  Partition 0    Extended            50 MB   101 MB");
  EXPECT_EQ(parts[4].substr(0, 13), "* Partition 2");
  EXPECT_EQ(PartitionTable({}), "There are no partitions on this disk to show.\n");
  const auto disks = Lines(DiskTable({{1, 64ull << 20, 63ull << 20, true, true}}));
  ASSERT_EQ(disks.size(), 3u);
  // Dyn is blank and the Gpt column holds " *", so trimming leaves the star as the last character.
  EXPECT_EQ(disks[2], "* Disk 1    Online           64 MB    63 MB        *");
}

}  // namespace
}  // namespace diskpart
