// What a copy of a group takes from the other copies: a join or leave (at the
// host), the member list (from the host), a member update, a master. Each message
// is read into the receive buffer and checked whole before it is acted on. Every
// call runs under the node lock.
#pragma once

#include <cstdint>
#include <vector>

#include "p2p/node/wjGroup/wjGroupBuffers.h"
#include "p2p/node/wjGroup/wjGroupMembers.h"
#include "p2p/node/wjGroup/wjGroupObjects.h"
#include "p2p/node/wjGroup/wjGroupSend.h"
#include "p2p/node/wjGroup/wjGroupTable.h"
#include "p2p/node/wjGroup/wjGroupWork.h"
#include "p2p/transport/wjHandle.h"

class CWJGroupRecv {
 public:
  using GROUP_S = CWJGroupTable::GROUP_S;
  using CHANGE_S = CWJGroupTable::CHANGE_S;

  CWJGroupRecv(CWJGroupTable& table, CWJGroupWork& work, CWJGroupMembers& members, CWJGroupSend& send,
               CWJGroupObjects& objects, CWJGroupBuffers& buffers)
      : m_table(table), m_work(work), m_members(members), m_send(send), m_objects(objects), m_buffers(buffers) {}
  CWJGroupRecv(const CWJGroupRecv&) = delete;
  CWJGroupRecv& operator=(const CWJGroupRecv&) = delete;

  // IWJClass::OnReceive: 1 when a message of the group was read and taken.
  uint32_t Receive(uint32_t instance, uint32_t priority, WjPeerId peer);
  // The scratch list of member changes goes.
  void Clean() { std::vector<CHANGE_S>().swap(m_changes); }

 private:
  void RefRequest(GROUP_S& g, const uint8_t* data, uint32_t size, WjPeerId peer);
  void RefReply(GROUP_S& g, const uint8_t* data, uint32_t size, WjPeerId peer, uint32_t param);
  void RefUpdate(GROUP_S& g, const uint8_t* data, uint32_t size, WjPeerId peer);
  void Master(GROUP_S& g, const uint8_t* data, uint32_t size, WjPeerId peer);

  CWJGroupTable& m_table;
  CWJGroupWork& m_work;
  CWJGroupMembers& m_members;
  CWJGroupSend& m_send;
  CWJGroupObjects& m_objects;
  CWJGroupBuffers& m_buffers;
  std::vector<CHANGE_S> m_changes;  // of a member list, kept for the next
};
