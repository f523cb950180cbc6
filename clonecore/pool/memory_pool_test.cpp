#include "memory_pool.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <mutex>
#include <thread>

#include "vol_buffer.h"

namespace {

TEST(MemoryPool, BlockOrderLimitsAndReuse) {
  CMTMemoryPool pool;
  ASSERT_TRUE(pool.Init());
  char* b3 = static_cast<char*>(pool.MMalloc(kPoolBlockSize));
  char* b2 = static_cast<char*>(pool.MMalloc(100));
  char* b1 = static_cast<char*>(pool.MMalloc(1));
  char* b0 = static_cast<char*>(pool.MMalloc(0));
  ASSERT_TRUE(b3 && b2 && b1 && b0);
  // Fresh blocks come from the end of the chunk towards its start.
  EXPECT_EQ(b3 - b0, 3 * static_cast<ptrdiff_t>(kPoolBlockSize));
  EXPECT_EQ(b2 - b0, 2 * static_cast<ptrdiff_t>(kPoolBlockSize));
  EXPECT_EQ(b1 - b0, 1 * static_cast<ptrdiff_t>(kPoolBlockSize));
  EXPECT_EQ(pool.MMalloc(1), nullptr);  // all four lent
  // Aligned, with room for a whole message whose data after its header is
  // aligned too.
  for (char* b : {b0, b1, b2, b3}) EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % kPoolBlockAlignment, 0u);
  EXPECT_GE(kPoolBlockSize, kPoolBlockAlignment - 16 + MAX_DATA_BUF_SIZE);
  std::memset(b3, 0xAB, kPoolBlockSize);  // the whole block is usable

  EXPECT_TRUE(pool.MFree(b1));
  EXPECT_TRUE(pool.MFree(b3));
  EXPECT_EQ(pool.MMalloc(10), b1);  // oldest return first
  EXPECT_EQ(pool.MMalloc(10), b3);
  EXPECT_EQ(pool.MMalloc(kPoolBlockSize + 1), nullptr);
  EXPECT_EQ(pool.Release(), TRUE);
}

TEST(MemoryPool, ReturnedBlocksBeatFreshOnes) {
  CMTMemoryPool pool;
  ASSERT_TRUE(pool.Init());
  void* a = pool.MMalloc(1);
  void* b = pool.MMalloc(1);
  pool.MFree(a);
  pool.MFree(b);
  EXPECT_EQ(pool.MMalloc(1), a);
  EXPECT_EQ(pool.MMalloc(1), b);
  pool.Release();
}

TEST(MemoryPool, ForeignAndDoubleFreesAreRefused) {
  CMTMemoryPool pool;
  ASSERT_TRUE(pool.Init());
  char* a = static_cast<char*>(pool.MMalloc(1));
  char* b = static_cast<char*>(pool.MMalloc(1));
  int local = 0;
  EXPECT_TRUE(pool.MFree(a));
  EXPECT_TRUE(pool.MFree(a));        // refused inside; the mutex was released
  EXPECT_TRUE(pool.MFree(&local));   // not a pool block
  EXPECT_TRUE(pool.MFree(b + 16));   // not the start of a block
  EXPECT_TRUE(pool.MFree(nullptr));
  // Only one copy of a went back: the next requests give a, then a fresh
  // block, never a twice.
  void* first = pool.MMalloc(1);
  void* second = pool.MMalloc(1);
  EXPECT_EQ(first, a);
  EXPECT_NE(second, a);
  EXPECT_NE(second, b + 16);
  pool.Release();
}

TEST(MemoryPool, SharedByUsersUntilTheLastRelease) {
  CMTMemoryPool job1, job2;
  ASSERT_TRUE(job1.Init());
  ASSERT_TRUE(job2.Init());
  EXPECT_EQ(CMemoryPool::GetMemoryPoolInstance(), CMemoryPool::GetMemoryPoolInstance());
  void* a = job1.MMalloc(1);
  ASSERT_NE(a, nullptr);
  job2.Release();
  // job1 still owns a block of the live pool.
  std::memset(a, 1, 4096);
  EXPECT_TRUE(job1.MFree(a));
  job1.Release();
  // Init, Release, Init again gives a working pool.
  CMTMemoryPool job3;
  ASSERT_TRUE(job3.Init());
  EXPECT_NE(job3.MMalloc(1), nullptr);
  job3.Release();
}

// A user destroyed without Release stops counting: the last Release of the
// others frees the pool, so the next user finds all four blocks free again.
TEST(MemoryPool, UserDestroyedWithoutReleaseDoesNotKeepThePool) {
  {
    CMTMemoryPool forgotten;
    ASSERT_TRUE(forgotten.Init());
    for (uint32_t i = 0; i < kPoolBlockCount; ++i) ASSERT_NE(forgotten.MMalloc(1), nullptr);
  }
  CMTMemoryPool other;
  ASSERT_TRUE(other.Init());
  EXPECT_EQ(other.Release(), TRUE);
  CMTMemoryPool next;
  ASSERT_TRUE(next.Init());
  for (uint32_t i = 0; i < kPoolBlockCount; ++i) EXPECT_NE(next.MMalloc(1), nullptr) << i;
  next.Release();
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A pool whose allocation fails leaves nothing behind; the next Init tries
// again and succeeds once memory is there. (Address-space limits and the
// sanitizers' shadow memory do not mix, so this runs in the normal build.)
TEST(MemoryPool, FailedAllocationIsRetriedByTheNextInit) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  long pages = 0;
  {
    FILE* f = std::fopen("/proc/self/statm", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fscanf(f, "%ld", &pages), 1);
    std::fclose(f);
  }
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  CMTMemoryPool pool;
  const bool first = pool.Init();
  const bool registered = CMemoryPool::GetMemoryPoolInstance() != nullptr;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
  EXPECT_FALSE(first);
  EXPECT_FALSE(registered);
  ASSERT_TRUE(pool.Init());
  EXPECT_NE(pool.MMalloc(1), nullptr);
  pool.Release();
}
#endif

TEST(VolBuffer, QueueBasics) {
  CVolBuffer queue;
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.OutQueue(), nullptr);
  stCloneDataNode a{1, nullptr}, b{2, nullptr};
  EXPECT_TRUE(queue.InQueue(&a));
  EXPECT_TRUE(queue.InQueue(&b));
  EXPECT_EQ(queue.GetQueueSize(), 2u);
  EXPECT_FALSE(queue.IsEmpty());
  EXPECT_EQ(queue.OutQueue(), &a);
  EXPECT_TRUE(queue.ClearQueue());
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.OutQueue(), nullptr);
}

TEST(VolBuffer, ClearQueueLeavesThePoolAlone) {
  CMTMemoryPool pool;
  ASSERT_TRUE(pool.Init());
  CVolBuffer queue;
  void* block = pool.MMalloc(1);
  queue.InQueue(new stCloneDataNode{1, block});
  stCloneDataNode* node = queue.OutQueue();
  queue.InQueue(node);
  queue.ClearQueue();
  delete node;
  // The block was not returned: three fresh blocks remain and then none.
  EXPECT_NE(pool.MMalloc(1), nullptr);
  EXPECT_NE(pool.MMalloc(1), nullptr);
  EXPECT_NE(pool.MMalloc(1), nullptr);
  EXPECT_EQ(pool.MMalloc(1), nullptr);
  pool.Release();
}

// A producer fills numbered blocks, a consumer checks and returns them: the
// order holds and no block is ever owned by both at once.
TEST(VolBuffer, ThreadedProducerAndConsumer) {
  CMTMemoryPool pool;
  ASSERT_TRUE(pool.Init());
  CVolBuffer queue;
  constexpr uint32_t kNodes = 5000;
  std::mutex inFlightLock;
  std::set<void*> inFlight;  // blocks lent to the producer and not yet returned
  std::atomic<bool> failed{false};

  std::thread producer([&] {
    for (uint32_t i = 0; i < kNodes;) {
      char* block = static_cast<char*>(pool.MMalloc(64));
      if (!block) {
        std::this_thread::yield();
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(inFlightLock);
        if (!inFlight.insert(block).second) failed = true;  // lent twice
      }
      std::memcpy(block, &i, sizeof(i));
      queue.InQueue(new stCloneDataNode{64, block});
      ++i;
    }
  });
  std::thread consumer([&] {
    for (uint32_t expected = 0; expected < kNodes;) {
      stCloneDataNode* node = queue.OutQueue();
      if (!node) {
        std::this_thread::yield();
        continue;
      }
      uint32_t value = 0;
      std::memcpy(&value, node->pData, sizeof(value));
      if (value != expected) failed = true;
      ++expected;
      {
        std::lock_guard<std::mutex> lock(inFlightLock);
        inFlight.erase(node->pData);
      }
      pool.MFree(node->pData);
      delete node;
    }
  });
  producer.join();
  consumer.join();
  EXPECT_FALSE(failed.load());
  EXPECT_TRUE(queue.IsEmpty());
  // Every block is back: four can be taken again, a fifth cannot.
  for (uint32_t i = 0; i < kPoolBlockCount; ++i) EXPECT_NE(pool.MMalloc(1), nullptr);
  EXPECT_EQ(pool.MMalloc(1), nullptr);
  pool.Release();
}

}  // namespace
