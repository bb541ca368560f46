// The objects attached to a group: their copies kept in step with every member
// (a synchronisation that cannot start is owed), their master, and the member
// changes that they and the group object's owner are told. Every call runs under
// the node lock.
#pragma once

#include <cstdint>
#include <vector>

#include "p2p/node/wjGroup/wjGroupTable.h"
#include "p2p/node/wjGroup/wjGroupWork.h"
#include "p2p/node/wjNode/wjNodeList.h"
#include "p2p/transport/wjHandle.h"

class CWJGroupObjects {
 public:
  using GROUP_S = CWJGroupTable::GROUP_S;
  using CHANGE_S = CWJGroupTable::CHANGE_S;

  CWJGroupObjects(CWJGroupTable& table, CWJGroupWork& work) : m_table(table), m_work(work) {}
  CWJGroupObjects(const CWJGroupObjects&) = delete;
  CWJGroupObjects& operator=(const CWJGroupObjects&) = delete;

  // IWJClassGroup: an object joins or leaves the group.
  uint32_t AttachObj(uint32_t instance, tagWJ_NODE_S* link);
  uint32_t DetachObj(uint32_t instance, tagWJ_NODE_S* link);
  // The group object goes: every attached object leaves it.
  void DetachAll(GROUP_S& g);
  // The node thread's pass: bit 1 synchronises the attached objects anew, bit 2 sets their master.
  uint32_t Disp(uint32_t instance, uint32_t mask);

  // The attached objects the node still knows.
  std::vector<WjObjHandle> Attached(GROUP_S& g);
  // One object (none: the group object) in or out of step with the peers noted, or
  // with every member when none are noted. Out of step without `force` is only
  // forgotten here: no message goes.
  void SyncOne(GROUP_S& g, WjObjHandle object, const CHANGE_S* noted, uint32_t count, uint32_t on, uint32_t force);
  // The attached objects, and with groupToo the group object, in or out of step.
  void SyncAll(GROUP_S& g, const CHANGE_S* noted, uint32_t count, uint32_t on, bool groupToo);
  // Members came (action 1) or went (0): the attached objects hear of it, and the owner with FLAG_REPORT.
  void Changed(GROUP_S& g, const CHANGE_S* changes, uint32_t count, uint32_t action, uint32_t param);

 private:
  void Report(GROUP_S& g, const CHANGE_S* changes, uint32_t count, uint32_t action, uint32_t param);

  CWJGroupTable& m_table;
  CWJGroupWork& m_work;
};
