/*
 * Stores and loads the latched position whole under its lock.
 */
#include "position.h"

void PositionLatch::Store(Position position) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_position = position;
}

Position PositionLatch::Load() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_position;
}
