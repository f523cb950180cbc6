#include "paged_hive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr size_t kPage = platform::PagedHive::kPageSize;

// A source of three pages and a bit, counting the pages read from it.
struct Source {
  std::string bytes;
  int reads = 0;
  bool broken = false;
  platform::PagedHive::Source Reader() {
    return [this](uint64_t offset, char* out, size_t size) {
      ++reads;
      if (broken || offset + size > bytes.size()) return false;
      std::memcpy(out, bytes.data() + offset, size);
      return true;
    };
  }
};

Source Pattern() {
  Source source;
  for (size_t i = 0; i < 3 * kPage + 100; ++i) source.bytes.push_back(static_cast<char>('a' + i % 26));
  return source;
}

std::string Read(platform::PagedHive& hive, uint64_t at, size_t n) {
  std::string out(n, '?');
  hive.Read(at, out.data(), n);
  return out;
}

// Only the pages touched are read, each once; a write across a page
// boundary marks both pages and keeps their bytes as they were.
TEST(PagedHive, ReadsOnlyThePagesTouchedAndKeepsTheirBytesAsTheyWere) {
  Source source = Pattern();
  platform::PagedHive hive(source.bytes.size(), source.Reader());
  EXPECT_EQ(Read(hive, kPage - 2, 4), source.bytes.substr(kPage - 2, 4));
  EXPECT_EQ(Read(hive, kPage + 7, 9), source.bytes.substr(kPage + 7, 9));
  EXPECT_EQ(source.reads, 2);
  hive.Write(2 * kPage - 1, "XY", 2);
  EXPECT_EQ(Read(hive, 2 * kPage - 2, 4), source.bytes.substr(2 * kPage - 2, 1) + "XY" + source.bytes.substr(2 * kPage + 1, 1));
  EXPECT_EQ(source.reads, 3);
  ASSERT_FALSE(hive.failed());
  std::string written;
  for (const auto& [offset, page] : hive.pages()) {
    if (!page.written) continue;
    written += std::to_string(offset) + " ";
    EXPECT_EQ(page.before, source.bytes.substr(offset, kPage));
  }
  EXPECT_EQ(written, std::to_string(kPage) + " " + std::to_string(2 * kPage) + " ");
}

// Cutting the end and growing again gives zeros where the cut bytes were;
// every page that gains bytes is written, the short last page included.
TEST(PagedHive, BytesCutOffReadAsZerosWhenTheHiveGrowsAgain) {
  Source source = Pattern();
  const uint64_t size = source.bytes.size();
  platform::PagedHive hive(size, source.Reader());
  EXPECT_EQ(Read(hive, 3 * kPage, 10), source.bytes.substr(3 * kPage, 10));
  hive.Resize(kPage + 10);
  EXPECT_EQ(hive.size(), kPage + 10);
  hive.Resize(5 * kPage);
  EXPECT_EQ(Read(hive, kPage, 10), source.bytes.substr(kPage, 10));
  EXPECT_EQ(Read(hive, kPage + 10, 10), std::string(10, '\0'));
  EXPECT_EQ(Read(hive, 3 * kPage, 10), std::string(10, '\0')) << "a page read before the cut";
  EXPECT_EQ(Read(hive, 2 * kPage + 50, 10), std::string(10, '\0')) << "a page not read before the cut";
  size_t written = 0;
  for (const auto& [offset, page] : hive.pages()) written += page.written ? 1 : 0;
  EXPECT_EQ(written, 4u) << "the pages from the cut to the new end";
  EXPECT_FALSE(hive.failed());
}

// What cannot be read or lies past the end fails the hive instead of
// giving bytes that are not there.
TEST(PagedHive, ReadsAndWritesOutsideOrFromABrokenSourceFail) {
  struct Case {
    const char* what;
    bool broken;
    uint64_t at;
    bool write;
  };
  const Case cases[] = {
      {"read past the end", false, 3 * kPage + 98, false},
      {"write past the end", false, 3 * kPage + 99, true},
      {"read from a broken source", true, 0, false},
      {"write to a page that cannot be read", true, kPage, true},
      {"read at an offset that wraps", false, UINT64_MAX - 1, false},
  };
  for (const auto& c : cases) {
    Source source = Pattern();
    source.broken = c.broken;
    platform::PagedHive hive(source.bytes.size(), source.Reader());
    char bytes[4] = {'?', '?', '?', '?'};
    if (c.write)
      hive.Write(c.at, bytes, sizeof(bytes));
    else
      hive.Read(c.at, bytes, sizeof(bytes));
    EXPECT_TRUE(hive.failed()) << c.what;
    if (!c.write) {
      EXPECT_EQ(std::string(bytes, 4), std::string(4, '\0')) << c.what;
    }
  }
}

}  // namespace
