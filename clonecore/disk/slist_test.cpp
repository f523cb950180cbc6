#include "slist.h"

#include <gtest/gtest.h>

#include "valid_cluster.h"

namespace {

// Counts live instances so the tests can see that the list deletes entries
// through the virtual destructor.
struct Base {
  static inline int live = 0;
  Base() { ++live; }
  virtual ~Base() { --live; }
};
struct Derived : Base {
  static inline int derivedLive = 0;
  Derived() { ++derivedLive; }
  ~Derived() override { --derivedLive; }
};

TEST(SListTest, AppendToEmptyMakesHeadAndTail) {
  CSList<tagValid_Cluster> list;
  auto* run = new tagValid_Cluster{8, 100};
  ASSERT_EQ(list.Append(run), 1);
  EXPECT_EQ(list.GetCount(), 1u);
  ASSERT_NE(list.GetHead(), nullptr);
  EXPECT_EQ(list.GetHead(), list.GetTail());
  EXPECT_EQ(list.GetHead()->entry, run);
  EXPECT_EQ(list.GetHead()->next, nullptr);
}

TEST(SListTest, KeepsOrderAndWalksWithTheCursor) {
  CSList<tagValid_Cluster> list;
  for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(list.Append(new tagValid_Cluster{i + 1, i * 10ull}), 1);
  EXPECT_EQ(list.GetCount(), 5u);
  std::vector<uint64_t> starts;
  for (tagValid_Cluster* run = list.First(); run != nullptr; run = list.Next()) starts.push_back(run->start);
  EXPECT_EQ(starts, (std::vector<uint64_t>{0, 10, 20, 30, 40}));
  EXPECT_EQ(list.GetCursor(), nullptr);
  EXPECT_EQ(list.Next(), nullptr);  // stepping past the end stays at the end
  std::vector<uint32_t> counts;
  for (tagValid_Cluster* run : list) counts.push_back(run->count);
  EXPECT_EQ(counts, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(list.GetTail()->entry->start, 40u);
}

TEST(SListTest, ClearDeletesEntriesThroughVirtualDestructorAndSkipsNull) {
  {
    CSList<Base> list;
    list.Append(new Derived);
    list.Append(nullptr);
    list.Append(new Base);
    EXPECT_EQ(Base::live, 2);
    EXPECT_EQ(Derived::derivedLive, 1);
    list.Clear();
    EXPECT_EQ(Base::live, 0);
    EXPECT_EQ(Derived::derivedLive, 0);
    EXPECT_EQ(list.GetCount(), 0u);
    EXPECT_EQ(list.GetHead(), nullptr);
    EXPECT_EQ(list.GetTail(), nullptr);
    EXPECT_EQ(list.GetCursor(), nullptr);
    list.Clear();  // clearing an empty list leaves it empty
    EXPECT_EQ(list.GetCount(), 0u);
    list.Append(new Derived);  // usable after clearing
    EXPECT_EQ(list.GetCount(), 1u);
  }
  EXPECT_EQ(Base::live, 0);  // the destructor cleared the rest
}

TEST(SListTest, EmplacedAndAppendedEntriesShareOneList) {
  CSList<tagValid_Cluster> list;
  // Enough entries to fill several chunks of growing size.
  constexpr uint32_t kRuns = 20000;
  for (uint32_t i = 0; i < kRuns; ++i) {
    if (i % 7 == 0) {
      ASSERT_EQ(list.Append(new tagValid_Cluster{i, 3ull * i}), 1);
    } else {
      tagValid_Cluster* run = list.Emplace(i, 3ull * i);
      ASSERT_NE(run, nullptr);
      EXPECT_EQ(run, list.GetTail()->entry);
    }
  }
  EXPECT_EQ(list.GetCount(), kRuns);
  uint32_t i = 0;
  for (tagValid_Cluster* run = list.First(); run != nullptr; run = list.Next(), ++i) {
    ASSERT_EQ(run->count, i);
    ASSERT_EQ(run->start, 3ull * i);
  }
  EXPECT_EQ(i, kRuns);
  // Clear frees the appended entries and the chunks (checked by the
  // sanitizer build's leak check); the list is usable again after.
  list.Clear();
  EXPECT_EQ(list.GetCount(), 0u);
  EXPECT_EQ(list.First(), nullptr);
  ASSERT_NE(list.Emplace(5u, 9ull), nullptr);
  list.Append(nullptr);
  EXPECT_EQ(list.GetCount(), 2u);
  EXPECT_EQ(list.First()->start, 9u);
}

TEST(SListTest, IsNotCopyable) {
  static_assert(!std::is_copy_constructible_v<CSList<tagValid_Cluster>>);
  static_assert(!std::is_copy_assignable_v<CSList<tagValid_Cluster>>);
  static_assert(std::has_virtual_destructor_v<CSList<tagValid_Cluster>>);
}

}  // namespace
