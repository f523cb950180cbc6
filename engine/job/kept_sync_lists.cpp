/*
 * Holds a pass's change lists after the pass ends. Keep moves them out of a RunLists by volume
 * index, together with the pass's volumes and reported position. Give returns each list to the
 * slot of the current volume that compares equal. Drop deletes whatever remains.
 */
#include "kept_sync_lists.h"

#include "log_writer.h"

void KeptSyncLists::Keep(RunLists& lists, const std::vector<stPassVolume>& volumes, Position reported) {
  // Only change lists are kept; any other lists leave what is already kept untouched.
  if (!lists.AreSync()) return;
  Drop();
  m_volumes = volumes;
  for (size_t i = 0; i < volumes.size() && i < kMaxCloneVolumes; ++i) {
    m_lists.push_back(lists.Release(static_cast<uint32_t>(i)));
  }
  m_position = reported;
  // The lists were moved out, so `lists` no longer counts as change lists.
  lists.SetSync(false);
}

void KeptSyncLists::Give(const SourceVolumes& now, const std::vector<stPassVolume>& nowVolumes, RunLists& lists) {
  lists.DropAll();
  for (uint32_t j = 0; j < now.Count(); ++j) {
    for (size_t i = 0; i < m_volumes.size(); ++i) {
      if (m_lists[i] == nullptr || !(m_volumes[i] == nowVolumes[j])) continue;
      lists.Set(j, m_lists[i]);
      m_lists[i] = nullptr;
    }
    if (lists.Get(j) == nullptr && now.Record(j).fileSystem == FS_NTFS) {
      LOG_ERROR("no kept change list for volume %c", now.Record(j).pathname);
    }
  }
  for (size_t i = 0; i < m_lists.size(); ++i) {
    // Lists that no current volume took are logged here and deleted by the Drop below.
    if (m_lists[i]) LOG_ERROR("kept change list of volume %c is not in this pass", m_volumes[i].letter);
  }
  Drop();
  lists.SetSync(true);
}

void KeptSyncLists::Drop() {
  for (auto* list : m_lists) delete list;
  m_lists.clear();
  m_volumes.clear();
  m_position = Position{};
}
