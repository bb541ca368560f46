// What a copy of a group sends the other copies: its join or leave, the member
// list, member updates (one member, everyone about one member, one member about
// everyone, each within the near windows in ring mode), the master; and the retry
// of whatever found a queue full, every second and on each acknowledgement. A send
// that cannot go is owed (wjGroupWork). Every call runs under the node lock.
#pragma once

#include <cstdint>

#include "p2p/node/wjGroup/wjGroupBuffers.h"
#include "p2p/node/wjGroup/wjGroupRing.h"
#include "p2p/node/wjGroup/wjGroupTable.h"
#include "p2p/node/wjGroup/wjGroupWork.h"
#include "p2p/transport/wjHandle.h"

class CWJGroupSend {
 public:
  using GROUP_S = CWJGroupTable::GROUP_S;

  CWJGroupSend(CWJGroupTable& table, CWJGroupWork& work, CWJGroupBuffers& buffers)
      : m_table(table), m_work(work), m_buffers(buffers) {}
  CWJGroupSend(const CWJGroupSend&) = delete;
  CWJGroupSend& operator=(const CWJGroupSend&) = delete;

  // Single sends: 1 needs no retry, 0 must be retried.
  uint32_t RefRequest(GROUP_S& g, uint32_t action);
  uint32_t RefReply(GROUP_S& g, WJ_GROUP_MEMBER_S* m);
  uint32_t Master(GROUP_S& g, WJ_GROUP_MEMBER_S* m);
  // Everyone who should hear of m's coming (action 1) or going (0) is told.
  void UpdateAll(GROUP_S& g, WJ_GROUP_MEMBER_S* m, uint32_t action);
  // m is told about everyone it should know of.
  void ModifyAll(GROUP_S& g, WJ_GROUP_MEMBER_S* m, uint32_t action);
  // The master to every member but the peer it came from, in one unit.
  void MasterAll(GROUP_S& g, WjPeerId except);
  // The master to every member, one by one.
  void MasterToAll(GROUP_S& g);

  // What is owed, again: every group with work, each second.
  void RetryAll();
  // A send of the group was acknowledged: the queue towards that peer drained a little.
  uint32_t Acked(uint32_t instance, uint32_t kind, WjPeerId peer);

 private:
  uint32_t One(GROUP_S& g, uint32_t code, WjPeerId peer, const uint8_t* data, uint32_t size);
  uint32_t Update(GROUP_S& g, WJ_GROUP_MEMBER_S* to, WJ_GROUP_MEMBER_S* about, uint32_t action);
  // One update of a batch through `unit`; a failed send is owed to `to`.
  void Batch(GROUP_S& g, WjMcastHandle unit, WJ_GROUP_MEMBER_S* to, WJ_GROUP_MEMBER_S* about, uint32_t action);
  WjMcastHandle Unit(GROUP_S& g, uint32_t code, WjPeerId peer);
  void Free(WjMcastHandle unit);
  void Retry(GROUP_S& g);
  static uint32_t WindowWidth(const GROUP_S& g) { return g.nearCount < 16 ? g.nearCount : 16; }

  CWJGroupTable& m_table;
  CWJGroupWork& m_work;
  CWJGroupBuffers& m_buffers;
};
