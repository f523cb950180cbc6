#include "p2v_lock.h"

std::mutex& p2vLock() {
  // Never destroyed: detached command threads may hold it while the process ends.
  static std::mutex* lock = new std::mutex;
  return *lock;
}
