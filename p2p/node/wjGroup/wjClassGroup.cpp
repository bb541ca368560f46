/*
 * Starts and stops the group class and creates or drops single groups, an instance being the
 * group's index in the table.
 */
#include "p2p/node/wjGroup/wjClassGroup.h"

uint32_t CWJClassGroup::OnInitialize(void*, IWJClassProc* proc, uint32_t size, uint32_t flag) {
  OnClean();
  if (!m_table.Init(proc, size, flag) || !m_req.Init()) {
    OnClean();
    return 0;
  }
  proc->ClassSetTimer(1, 1);
  return 1;
}

void CWJClassGroup::OnClean() {
  // Members go first, because CleanAll reaches them through the table's entries.
  m_members.CleanAll();
  m_table.Clean();
  m_work.Reset();
  m_buffers.Free();
  m_recv.Clean();
  m_req.Clean();
}

uint32_t CWJClassGroup::OnAdd(uint32_t object, uint32_t group, uint32_t flag, uint32_t* instance) {
  if (!m_table.HasFree() || !instance || !m_buffers.Make()) return 0;
  CWJGroupTable::GROUP_S* g = m_table.Take(WjObjHandle::FromRaw(object), WjPeerId::FromRaw(group), flag);
  if (!g) return 0;
  *instance = m_table.IndexOf(*g);
  return 1;
}

void CWJClassGroup::OnDelete(uint32_t instance) {
  CWJGroupTable::GROUP_S* g = m_table.Slot(instance);
  if (!g) return;
  // Objects and members are released while the entry is still taken; Give comes last.
  m_objects.DetachAll(*g);
  m_members.Clean(*g);
  m_table.Give(*g);
}
