/*
 * Keeps one process-wide pool of fixed-size blocks carved from a single aligned chunk, shared by
 * per-job CMTMemoryPool handles. Init counts a handle in g_poolUsers after GetMemoryPoolInstance
 * creates or finds the pool, and Unregister frees the pool when that count reaches zero. MMalloc
 * serves returned blocks before fresh ones and marks each one in m_lent, so MFree can refuse
 * foreign or repeated returns.
 */
#include "memory_pool.h"

#include <new>

#include "log_writer.h"

namespace {

// The process-wide pool and its number of users; creation and release happen
// under this lock.
std::mutex g_poolLock;
CMemoryPool* g_pool = nullptr;
unsigned g_poolUsers = 0;

// Frees a chunk made by InitMP (aligned new).
void FreeChunk(char* chunk) { ::operator delete[](chunk, std::align_val_t{kPoolBlockAlignment}); }

}  // namespace

CMemoryPool* CMemoryPool::GetMemoryPoolInstance() {
  std::lock_guard<std::mutex> lock(g_poolLock);
  if (g_pool) return g_pool;
  CMemoryPool* pool = new (std::nothrow) CMemoryPool;
  if (!pool) return nullptr;
  if (!pool->InitMP(kPoolBlockCount)) {
    delete pool;
    return nullptr;
  }
  g_pool = pool;
  return g_pool;
}

void CMemoryPool::ReleaseMemoryPool() {
  std::lock_guard<std::mutex> lock(g_poolLock);
  if (!g_pool) return;
  LOG_INFO("Ready to release memory pool.");
  // ReleaseMP frees the chunk and empties m_chunks first, so the destructor run by delete frees
  // nothing twice.
  g_pool->ReleaseMP();
  delete g_pool;
  g_pool = nullptr;
}

CMemoryPool::~CMemoryPool() {
  for (char* chunk : m_chunks) FreeChunk(chunk);
}

bool CMemoryPool::InitMP(uint32_t blockNum) {
  LOG_INFO("Initializing memory pool.");
  // Widened before multiplying so the product cannot wrap in 32 bits; four blocks of 0x2002000
  // bytes each give 0x8008000.
  const uint64_t size = static_cast<uint64_t>(blockNum) * kPoolBlockSize;
  if (size == 0) {
    LOG_ERROR("kPoolBlockSize*blockNum <= 0");
    return false;
  }
  char* chunk = new (std::align_val_t{kPoolBlockAlignment}, std::nothrow) char[size];
  if (!chunk) {
    LOG_ERROR("InitMP  malloc error");
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  m_chunks.push_back(chunk);
  m_freshCount = blockNum;
  m_blockNum = blockNum;
  m_lent.assign(blockNum, false);
  LOG_INFO("Initialized memory pool successfully.");
  return true;
}

// Only the last chunk is searched. Example: base + 2 * kPoolBlockSize gives 2, while base + 2 *
// kPoolBlockSize + 16 fails the modulo test and gives -1. Both callers hold mutex_.
int CMemoryPool::BlockIndex(const void* p) const {
  if (m_chunks.empty()) return -1;
  const char* base = m_chunks.back();
  const char* q = static_cast<const char*>(p);
  if (q < base || q >= base + static_cast<uint64_t>(m_blockNum) * kPoolBlockSize) return -1;
  const uint64_t offset = static_cast<uint64_t>(q - base);
  if (offset % kPoolBlockSize != 0) return -1;
  return static_cast<int>(offset / kPoolBlockSize);
}

void* CMemoryPool::MMalloc(uint32_t needSize) {
  if (needSize > kPoolBlockSize) {
    LOG_ERROR("MMalloc oversize:needSize=%u", needSize);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  void* block = nullptr;
  if (!m_freeList.empty()) {
    block = m_freeList.front();
    m_freeList.pop_front();
  } else if (m_freshCount > 0 && !m_chunks.empty()) {
    --m_freshCount;
    // Fresh blocks run from the chunk's end down: with four blocks the first fresh call gives
    // index 3 and the last gives index 0.
    block = m_chunks.back() + static_cast<uint64_t>(m_freshCount) * kPoolBlockSize;
  } else {
    return nullptr;
  }
  // The index is not -1 here: free-list entries passed BlockIndex in MFree, and fresh ones are
  // block starts.
  m_lent[static_cast<size_t>(BlockIndex(block))] = true;
  return block;
}

bool CMemoryPool::MFree(void* p) {
  if (!p) {
    LOG_ERROR("MFree data is NULL");
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const int index = BlockIndex(p);
  if (index < 0) {
    LOG_ERROR("MFree refused a pointer that is not a pool block:%p", p);
    return false;
  }
  // A second return of the same block finds its flag already cleared and is refused, so it never
  // enters m_freeList twice.
  if (!m_lent[static_cast<size_t>(index)]) {
    LOG_ERROR("MFree refused a block that is already free:%p", p);
    return false;
  }
  m_lent[static_cast<size_t>(index)] = false;
  m_freeList.push_back(p);
  LOG_DEBUG("MFree to freeList:%p", p);
  return true;
}

// Lent blocks are freed too; afterwards MMalloc returns null until InitMP runs again.
void CMemoryPool::ReleaseMP() {
  LOG_INFO("Releasing memory pool.");
  std::lock_guard<std::mutex> lock(mutex_);
  m_freeList.clear();
  for (char* chunk : m_chunks) FreeChunk(chunk);
  m_chunks.clear();
  m_freshCount = 0;
  m_blockNum = 0;
  m_lent.clear();
  LOG_INFO("Released memory pool successfully.");
}

CMTMemoryPool::~CMTMemoryPool() {
  // A user that never called Release still counts: without this the pool
  // would outlive every other user.
  Unregister();
  if (m_hMutex) CloseHandle(m_hMutex);
}

// m_registered is cleared first, so Release followed by the destructor decrements g_poolUsers
// once.
void CMTMemoryPool::Unregister() {
  if (!m_registered) return;
  m_registered = false;
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(g_poolLock);
    last = g_poolUsers > 0 && --g_poolUsers == 0;
  }
  // Called after the scope ends because ReleaseMemoryPool locks g_poolLock itself, and a
  // std::mutex cannot be locked twice by one thread.
  if (last) CMemoryPool::ReleaseMemoryPool();
}

bool CMTMemoryPool::Init() {
  if (!m_hMutex) m_hMutex = CreateMutexA(nullptr, FALSE, nullptr);
  if (!m_hMutex) {
    LOG_ERROR("CreateMutex failed, error %lu", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  m_pool = CMemoryPool::GetMemoryPoolInstance();
  if (!m_pool) return false;
  if (!m_registered) {
    std::lock_guard<std::mutex> lock(g_poolLock);
    ++g_poolUsers;
    m_registered = true;
  }
  return true;
}

int CMTMemoryPool::Release() {
  Unregister();
  m_pool = nullptr;
  const int result = m_hMutex ? CloseHandle(m_hMutex) : FALSE;
  m_hMutex = nullptr;
  return result;
}

void* CMTMemoryPool::MMalloc(uint32_t needSize) {
  if (WaitForSingleObject(m_hMutex, INFINITE) != WAIT_OBJECT_0) {
    LOG_ERROR("WaitForSingleObject m_hMutex err");
    return nullptr;
  }
  void* block = m_pool ? m_pool->MMalloc(needSize) : nullptr;
  if (!ReleaseMutex(m_hMutex)) {
    LOG_ERROR("ReleaseMutex Handle error");
    // When the mutex cannot be released the caller gets null, so the block goes back to the pool
    // instead of staying lent.
    if (block) m_pool->MFree(block);
    return nullptr;
  }
  return block;
}

bool CMTMemoryPool::MFree(void* p) {
  if (WaitForSingleObject(m_hMutex, INFINITE) != WAIT_OBJECT_0) {
    LOG_ERROR("WaitForSingleObject m_hMutex err");
    return false;
  }
  if (m_pool)
    m_pool->MFree(p);
  else if (!p)
    LOG_ERROR("MFree data is NULL");
  if (!ReleaseMutex(m_hMutex)) {
    LOG_ERROR("ReleaseMutex Handle error");
    return false;
  }
  return true;
}
