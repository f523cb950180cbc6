/*
 * Checks that hives written by the builder helpers read back through the hivex command-line tools:
 * an empty hive must show its root node in hivexml output, and a SYSTEM hive with added string and
 * binary values must return the expected data.
 */
#include "hive_builder.h"

#include <gtest/gtest.h>

#include "command.h"
#include "temp_dir.h"

namespace {

TEST(HiveBuilder, EmptyHiveOpensInHivexTools) {
  clonetest::TempDir dir;
  ASSERT_TRUE(clonetest::WriteEmptyHive(dir.File("empty"), "CsiTool"));
  const auto xml = clonetest::RunChecked({"hivexml", dir.File("empty")});
  EXPECT_NE(xml.find("<node name=\"CsiTool\""), std::string::npos) << xml;
}

TEST(HiveBuilder, ValuesReadBackWithHivexget) {
  clonetest::TempDir dir;
  const std::string hive = dir.File("SYSTEM");
  clonetest::WriteSystemHive(hive, 2, 3);
  clonetest::HiveBuilder(hive)
      .SetString("ControlSet002\\Control", "Name", "Gr\xc3\xbc\xc3\x9f")
      .SetBinary("MountedDevices", "\\DosDevices\\C:", {1, 2, 0xff})
      .Commit();
  struct Case {
    const char* key;
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {"\\Select", "Current", "2\n"},
      {"\\ControlSet002\\Services\\Disk\\Enum", "Count", "3\n"},
      {"\\controlset002\\control", "Name", "Gr\xc3\xbc\xc3\x9f\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clonetest::RunChecked({"hivexget", hive, c.key, c.value}), c.expected) << c.key;
  const auto xml = clonetest::RunChecked({"hivexml", hive});
  EXPECT_NE(xml.find("<value type=\"binary\" encoding=\"base64\" key=\"\\DosDevices\\C:\" value=\"AQL/\">"),
            std::string::npos)
      << xml;
}

}  // namespace
