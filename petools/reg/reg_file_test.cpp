/*
 * Tests the .reg format in both directions. A key with one value of each common type is formatted,
 * checked as decoded text and parsed back, and must return the same names, types and data. An
 * 8-bit REGEDIT4 file covers comments, key and value removal, hex(2) and line continuation, and is
 * followed by inputs that must be refused.
 */
#include "reg_file.h"

#include <gtest/gtest.h>

#include "code_page.h"

namespace {

using regtool::RegFileKey;

TEST(RegFile, EveryTypeSurvivesFormatAndParse) {
  RegFileKey key;
  key.path = "HKEY_LOCAL_MACHINE\\p2v\\Key";
  // The default value holds quotes and a backslash to exercise escaping. The REG_MULTI_SZ and
  // REG_QWORD values go through hex(N), and only the string one is converted through UTF-16LE. The
  // 100-byte value is long enough to wrap.
  key.values = {
      {"", false, REG_SZ, std::string("default \"quoted\" \\ back") + '\0'},
      {"\\DosDevices\\C:", false, REG_BINARY, std::string("\x11\x22\x33\x00\x01", 5)},
      {"Start", false, REG_DWORD, std::string("\x02\x00\x00\x01", 4)},
      {"Path", false, REG_EXPAND_SZ, std::string("%SystemRoot%\\x") + '\0'},
      {"Multi", false, REG_MULTI_SZ, std::string("a\0b\0\0", 5)},
      {"Long", false, REG_BINARY, std::string(100, '\x7f')},
      {"Q", false, REG_QWORD, std::string(8, '\x01')},
  };
  const std::string bytes = regtool::FormatRegFile({key});
  ASSERT_EQ(bytes.compare(0, 2, "\xFF\xFE"), 0);
  const std::string text = platform::FromUtf16Le(bytes.substr(2));
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\p2v\\Key]\r\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("@=\"default \\\"quoted\\\" \\\\ back\"\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"\\\\DosDevices\\\\C:\"=hex:11,22,33,00,01\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Start\"=dword:01000002\r\n"), std::string::npos) << text;
  // Wrapping puts a comma and a backslash before CRLF, and two spaces before the next byte.
  EXPECT_NE(text.find(",\\\r\n  7f"), std::string::npos) << "long lists wrap";

  std::vector<RegFileKey> parsed;
  std::string error;
  ASSERT_TRUE(regtool::ParseRegFile(bytes, &parsed, &error)) << error;
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].path, key.path);
  ASSERT_EQ(parsed[0].values.size(), key.values.size());
  for (size_t i = 0; i < key.values.size(); ++i) {
    EXPECT_EQ(parsed[0].values[i].name, key.values[i].name);
    EXPECT_EQ(parsed[0].values[i].type, key.values[i].type) << key.values[i].name;
    EXPECT_EQ(parsed[0].values[i].data, key.values[i].data) << key.values[i].name;
  }
}

TEST(RegFile, EightBitFilesDeletionsAndBadLines) {
  const std::string file =
      "REGEDIT4\r\n\r\n; comment\r\n[-HKEY_LOCAL_MACHINE\\p2v\\Gone]\r\n[HKEY_LOCAL_MACHINE\\p2v\\K]\r\n"
      "\"Old\"=-\r\n\"Exp\"=hex(2):25,53,00\r\n\"Bin\"=hex:01,02,\\\r\n  03\r\n";
  std::vector<RegFileKey> keys;
  std::string error;
  ASSERT_TRUE(regtool::ParseRegFile(file, &keys, &error)) << error;
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys[0].remove);
  ASSERT_EQ(keys[1].values.size(), 3u);
  EXPECT_TRUE(keys[1].values[0].remove);
  // hex(2) data in a REGEDIT4 file is not converted from UTF-16LE, so 25,53,00 stays "%S" followed
  // by a NUL.
  EXPECT_EQ(keys[1].values[1].data, std::string("%S\0", 3));
  EXPECT_EQ(keys[1].values[2].data, "\x01\x02\x03");

  // The refused inputs are: an empty file, a wrong header, a value before any key, a dword of nine
  // digits, a bad hex digit, and a key line without its closing bracket.
  const char* bad[] = {"", "not a header\r\n", "REGEDIT4\r\n\"v\"=1\r\n", "REGEDIT4\r\n[K]\r\n\"v\"=dword:123456789\r\n",
                       "REGEDIT4\r\n[K]\r\n\"v\"=hex:1g\r\n", "REGEDIT4\r\n[K\r\n"};
  for (const char* text : bad) EXPECT_FALSE(regtool::ParseRegFile(text, &keys, &error)) << text;
}

}  // namespace
