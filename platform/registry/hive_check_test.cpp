#include "hive_check.h"

#include <gtest/gtest.h>
#include <hivex.h>

#include <cstdio>
#include <functional>
#include <string>

#include "command.h"
#include "hive_builder.h"
#include "hive_shapes.h"
#include "little_endian.h"
#include "temp_dir.h"

namespace {

// Offsets inside a key's or a value's cell (after its 4-byte size).
constexpr size_t kNkSubkeyList = 0x1C;
constexpr size_t kNkValueList = 0x28;
constexpr uint32_t kOutside = 0x00F00000;  // a cell offset far past the hive bins

// A hive of 48 keys over several bins (hivex writes it), and the byte edits
// that damage it.
class HiveCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("hive");
    clonetest::HiveBuilder builder(path_, true);
    for (int i = 0; i < 47; ++i) {
      char name[32];
      std::snprintf(name, sizeof(name), "Services\\Service%02d", i);
      builder.SetDword(name, "Start", static_cast<uint32_t>(i)).SetString(name, "DisplayName", std::string(40, 'x'));
    }
    builder.Commit();
    image_ = clonetest::ReadFileBytes(path_);
    ASSERT_GE(image_.size(), 0x4000u);
  }

  // The file offset of the cell of `key` or of its value `value`, as hivex
  // hands them out.
  size_t Cell(const std::string& key, const std::string& value = {}) {
    hive_h* h = hivex_open(path_.c_str(), 0);
    EXPECT_NE(h, nullptr);
    hive_node_h node = hivex_root(h);
    size_t start = 0;
    while (node != 0 && start < key.size()) {
      size_t end = key.find('\\', start);
      if (end == std::string::npos) end = key.size();
      node = hivex_node_get_child(h, node, key.substr(start, end - start).c_str());
      start = end + 1;
    }
    const size_t out = value.empty() || node == 0 ? node : hivex_node_get_value(h, node, value.c_str());
    hivex_close(h);
    EXPECT_NE(out, 0u) << key << " " << value;
    return out;
  }
  uint32_t Get32(const std::string& image, size_t at) { return byteorder::GetLe32(image.data() + at); }
  void Put32(std::string* image, size_t at, uint32_t v) { byteorder::PutLe32(image->data() + at, v); }

  clonetest::TempDir dir_;
  std::string path_;
  std::string image_;
};

TEST_F(HiveCheck, DamagedStructureIsFoundAndNamedValueDataIsLeftToTheReader) {
  const size_t services = Cell("Services");
  const size_t service = Cell("Services\\Service07");
  const std::string edited = path_ + ".edited";
  // Each case edits the bytes of the hive, or the file `edited` (a copy).
  struct Case {
    const char* what;
    std::function<void(std::string*)> edit;
    const char* problem;  // empty: the hive is sound
    bool hivexWalks;      // hivexml reads the whole hive
  };
  const Case cases[] = {
      {"intact", [](std::string*) {}, "", true},
      {"the first 8 KiB of the file", [](std::string* h) { h->resize(0x2000); }, "truncated", false},
      {"bins declared past the file", [&](std::string* h) { Put32(h, 0x28, Get32(*h, 0x28) + 0x1000); }, "truncated",
       false},
      {"a bin that says it is elsewhere", [&](std::string* h) { Put32(h, 0x1000 + 4, 0x1000); }, "hive bin at 0x1000",
       false},
      {"a sub-key list outside the bins", [&](std::string* h) { Put32(h, services + 4 + kNkSubkeyList, kOutside); },
       "sub-key list of Services is damaged", false},
      {"a value list entry outside the bins",
       [&](std::string* h) { Put32(h, Get32(*h, service + 4 + kNkValueList) + 0x1000 + 4, kOutside); },
       "value list of Services\\Service07", false},
      {"a sub-key list looping back to the root",
       [&](std::string* h) {
         clonetest::LoopSubkeyListToRoot(edited, "Services");
         *h = clonetest::ReadFileBytes(edited);
       },
       "sub-key list of Services lists ROOT, a key listed before", false},
      {"a value whose data lies outside the bins",
       [&](std::string* h) {
         clonetest::PointValueDataOutside(edited, "Services\\Service07", "DisplayName");
         *h = clonetest::ReadFileBytes(edited);
       },
       "", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(clonetest::WriteFileBytes(edited, image_));
    std::string image = image_;
    c.edit(&image);
    std::string problem;
    const bool sound = platform::CheckHiveImage(image, &problem);
    EXPECT_EQ(sound, *c.problem == '\0') << c.what << ": " << problem;
    EXPECT_NE(problem.find(c.problem), std::string::npos) << c.what << ": " << problem;
    // hivexml, which reads every key and value, fails on each of these (on
    // value data too, which is left to the reader here).
    ASSERT_TRUE(clonetest::WriteFileBytes(edited, image));
    EXPECT_EQ(clonetest::RunCommand({"hivexml", edited}).exitCode == 0, c.hivexWalks) << c.what;
  }
}

}  // namespace
