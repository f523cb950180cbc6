// The pool of large transfer blocks shared by a clone pass's producer and
// consumer threads: four blocks of kPoolBlockSize bytes carved from one
// page-aligned allocation, lent and returned first in, first out.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "handle.h"

// One message: the 16-byte block header and at most 0x2000000 data bytes.
constexpr uint32_t MAX_DATA_BUF_SIZE = 0x2000010;
constexpr uint32_t kPoolBlockCount = 4;
// Every block starts on a multiple of kPoolBlockAlignment and holds a
// message of MAX_DATA_BUF_SIZE placed kPoolBlockAlignment - 16 bytes in, so
// that the data after its header is aligned too (writes that bypass the
// system's cache need that).
constexpr uint32_t kPoolBlockAlignment = 4096;
constexpr uint32_t kPoolBlockSize =
    (MAX_DATA_BUF_SIZE + kPoolBlockAlignment + kPoolBlockAlignment - 1) / kPoolBlockAlignment * kPoolBlockAlignment;

// The process-wide pool. Its operations are reached through CMTMemoryPool;
// the pool also keeps a lock of its own, so several CMTMemoryPool objects
// (several jobs of one process) can share it.
class CMemoryPool {
 public:
  // The pool, created with kPoolBlockCount blocks on first use. Null when the
  // allocation fails; then nothing stays registered and the next call tries
  // again.
  static CMemoryPool* GetMemoryPoolInstance();
  // Frees the pool (all blocks, lent or not) for the whole process.
  static void ReleaseMemoryPool();

  bool InitMP(uint32_t blockNum);
  // A block of kPoolBlockSize bytes, or null when needSize is above
  // kPoolBlockSize or all blocks are lent. Returned blocks are reused,
  // oldest return first, before a fresh one is carved.
  void* MMalloc(uint32_t needSize);
  // Returns a block. Null, a pointer that is not a block of the pool, and a
  // block that is not lent are refused and logged; returns whether p was taken.
  bool MFree(void* p);
  void ReleaseMP();

  CMemoryPool(const CMemoryPool&) = delete;
  CMemoryPool& operator=(const CMemoryPool&) = delete;

 private:
  CMemoryPool() = default;
  ~CMemoryPool();
  // Index of the block p, or -1 when p is not the start of a block.
  int BlockIndex(const void* p) const;

  std::mutex mutex_;                 // guards everything below
  std::vector<char*> m_chunks;       // the large allocations (exactly one; aligned new[])
  std::list<void*> m_freeList;       // returned blocks, oldest return first
  uint32_t m_freshCount = 0;         // blocks of the chunk never handed out
  uint32_t m_blockNum = 0;
  std::vector<bool> m_lent;          // per block: handed out and not returned
};

// One job's handle on the process-wide pool. Init registers the job as a
// user of the pool; Release (or the destructor, when Release was not
// called) unregisters it, and the last user to go frees the pool.
class CMTMemoryPool {
 public:
  CMTMemoryPool() = default;
  ~CMTMemoryPool();
  bool Init();
  // Returns the result of closing the mutex (nonzero on success).
  int Release();
  void* MMalloc(uint32_t needSize);
  // True after a successful release of the mutex, also when p was refused.
  bool MFree(void* p);

  CMTMemoryPool(const CMTMemoryPool&) = delete;
  CMTMemoryPool& operator=(const CMTMemoryPool&) = delete;

 private:
  // Stops counting this object as a user; frees the pool after the last one.
  void Unregister();

  CMemoryPool* m_pool = nullptr;
  HANDLE m_hMutex = nullptr;
  bool m_registered = false;  // counted as a user of the process-wide pool
};
