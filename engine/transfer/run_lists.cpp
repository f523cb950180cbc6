/*
 * Owns one list pointer per volume index: Set replaces and deletes, Release hands a list over, and
 * DropAll deletes all and clears the sync mark.
 */
#include "run_lists.h"

void RunLists::Set(uint32_t index, List* list) {
  // An index past the array still takes ownership: the list is deleted, not leaked.
  if (index >= kMaxCloneVolumes) {
    delete list;
    return;
  }
  delete m_lists[index];
  m_lists[index] = list;
}

RunLists::List* RunLists::Release(uint32_t index) {
  if (index >= kMaxCloneVolumes) return nullptr;
  List* list = m_lists[index];
  m_lists[index] = nullptr;
  return list;
}

void RunLists::DropAll() {
  for (auto& list : m_lists) {
    delete list;
    list = nullptr;
  }
  m_sync = false;
}
