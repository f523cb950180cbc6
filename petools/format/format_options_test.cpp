/*
 * Checks ParseFormatOptions on argument lists: an accepted list must yield the expected drive
 * letter, file system, quick flag, cluster size and label, and a refused list must return false
 * with a non-empty error text.
 */
#include "format_options.h"

#include <gtest/gtest.h>

namespace format {
namespace {

TEST(FormatOptions, TheAgentsCommandLines) {
  struct Case {
    std::vector<std::string> args;
    char letter;
    bool fat32;
    bool quick;
    uint32_t cluster;
    std::string label;
  };
  // Per these rows, the letter and the switches are read in any case, the letter comes out in
  // upper case, and /A is taken in bytes or with a K suffix (64K gives 65536). Without /A,
  // clusterBytes stays 0, and without /V the label stays empty.
  const Case cases[] = {
      {{"E:", "/fs:NTFS", "/Y"}, 'E', false, false, 0, ""},
      {{"e:", "/FS:FAT32", "/q", "/A:4096", "/y"}, 'E', true, true, 4096, ""},
      {{"F:", "/fs:NTFS", "/Q", "/A:64K", "/V:DATA_1", "/Y"}, 'F', false, true, 65536, "DATA_1"},
  };
  for (const auto& c : cases) {
    FormatOptions o;
    std::string error;
    ASSERT_TRUE(ParseFormatOptions(c.args, &o, &error)) << error;
    EXPECT_EQ(o.letter, c.letter);
    EXPECT_EQ(o.fat32, c.fat32);
    EXPECT_EQ(o.quick, c.quick);
    EXPECT_EQ(o.clusterBytes, c.cluster);
    EXPECT_EQ(o.label, c.label);
  }
}

TEST(FormatOptions, RefusesWhatItCannotMake) {
  const std::vector<std::vector<std::string>> bad = {
      {"E:", "/fs:exFAT", "/Y"},       {"E:", "/fs:NTFS", "/A:3000"},  {"E:", "/fs:NTFS", "/A:128K"},
      {"E:", "/fs:NTFS", "/A:256"},    {"E:", "/fs:NTFS", "/X"},       {"/fs:NTFS", "/Y"},
      {"E:", "/Y"},                    {"E:", "/fs:FAT32", "/V:TWELVECHARSX"}, {"E:", "/fs:NTFS", "/V:a*b"},
      {"E:", "F:", "/fs:NTFS"},
  };
  for (const auto& args : bad) {
    FormatOptions o;
    std::string error;
    // args[1] is printed to show which row failed; every row has at least two entries, so the
    // index stays in range.
    EXPECT_FALSE(ParseFormatOptions(args, &o, &error)) << args[1];
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace format
