// How a group follows the peers of its members and its own object: a peer that
// comes into step takes its place in the ring, one that goes offline or is
// deleted leaves (as the group's flags say), and the group object's coming into
// step with the host sends the join. Every call runs under the node lock.
#pragma once

#include <cstdint>

#include "p2p/node/wjGroup/wjGroupMembers.h"
#include "p2p/node/wjGroup/wjGroupObjects.h"
#include "p2p/node/wjGroup/wjGroupSend.h"
#include "p2p/node/wjGroup/wjGroupTable.h"
#include "p2p/node/wjGroup/wjGroupWork.h"
#include "p2p/transport/wjHandle.h"

class CWJGroupStatus {
 public:
  using GROUP_S = CWJGroupTable::GROUP_S;
  using CHANGE_S = CWJGroupTable::CHANGE_S;

  CWJGroupStatus(CWJGroupTable& table, CWJGroupWork& work, CWJGroupMembers& members, CWJGroupSend& send,
                 CWJGroupObjects& objects)
      : m_table(table), m_work(work), m_members(members), m_send(send), m_objects(objects) {}
  CWJGroupStatus(const CWJGroupStatus&) = delete;
  CWJGroupStatus& operator=(const CWJGroupStatus&) = delete;

  // IWJClassGroup::HelperPeerStatus: a peer came online, went offline or was deleted.
  uint32_t PeerStatus(WjPeerId peer, uint32_t online, uint32_t deleted);
  // IWJClass::OnNotify of a group object.
  void Notify(uint32_t instance, uint32_t code, WjPeerId peer, uint32_t param1);

 private:
  // After m's peer came into step: its address is read anew and it moves to its
  // place; 1 when it moved.
  uint32_t AdjustPos(GROUP_S& g, WJ_GROUP_MEMBER_S* m);

  CWJGroupTable& m_table;
  CWJGroupWork& m_work;
  CWJGroupMembers& m_members;
  CWJGroupSend& m_send;
  CWJGroupObjects& m_objects;
};
