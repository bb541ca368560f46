// The group object class (class 1): group objects whose members are peer
// objects, kept in ring order by address. One copy of a group is its host,
// which takes joins and leaves and tells the other copies about changes; the
// objects attached to a group are kept in step with every member.
#pragma once

#include <cstdint>
#include <vector>

#include "p2p/node/wjGroup/wjGroupBuffers.h"
#include "p2p/node/wjGroup/wjGroupBits.h"
#include "p2p/node/wjGroup/wjGroupIf.h"
#include "p2p/node/wjGroup/wjGroupMembers.h"
#include "p2p/node/wjGroup/wjGroupMsg.h"
#include "p2p/node/wjGroup/wjGroupObjects.h"
#include "p2p/node/wjGroup/wjGroupRecv.h"
#include "p2p/node/wjGroup/wjGroupReq.h"
#include "p2p/node/wjGroup/wjGroupRing.h"
#include "p2p/node/wjGroup/wjGroupSend.h"
#include "p2p/node/wjGroup/wjGroupTable.h"
#include "p2p/node/wjGroup/wjGroupWork.h"
#include "p2p/node/wjNode/wjNode.h"
#include "p2p/node/wjNode/wjNodeClass.h"
#include "p2p/transport/wjOML.h"
#include "p2p/transport/wjString.h"

class CWJClassGroup : public IWJClassGroup, public WjGroupBits {
 public:
  enum : uint32_t { WORK_SIZE = CWJGroupBuffers::SIZE };

  CWJClassGroup() = default;
  ~CWJClassGroup() override;
  CWJClassGroup(const CWJClassGroup&) = delete;
  CWJClassGroup& operator=(const CWJClassGroup&) = delete;

  // IWJClass
  void Delete() override;  // the node owns the class and deletes it with itself
  uint32_t OnInitialize(void* context, IWJClassProc* proc, uint32_t size, uint32_t flag) override;
  void OnClean() override;
  uint32_t OnAdd(uint32_t object, uint32_t group, uint32_t flag, uint32_t* instance) override;
  void OnDelete(uint32_t instance) override;
  uint32_t OnRequest(uint32_t instance, uint32_t method, const void* data, uint32_t size, uint32_t param) override;
  uint32_t OnExtReply(uint32_t instance, uint32_t error, const void* data, uint32_t size, uint32_t handle) override;
  uint32_t OnSend(uint32_t instance, uint32_t kind, const WJ_MCAST_RES_S* result, uint32_t mcast,
                  uint32_t peer) override;
  uint32_t OnReceive(uint32_t instance, uint32_t priority, uint32_t code, uint32_t extra, uint32_t peer) override;
  uint32_t OnDisp(uint32_t instance, uint32_t mask) override;
  void OnNotify(uint32_t instance, uint32_t code, uint32_t param0, uint32_t param1) override;
  void OnExtend(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void OnTimer(uint32_t seconds) override;

  // IWJClassGroup
  void Attach(CWJNodeClassProc* proc) override { m_table.SetNode(proc); }
  uint32_t AttachObj(uint32_t instance, tagWJ_NODE_S* link) override;
  uint32_t DetachObj(uint32_t instance, tagWJ_NODE_S* link) override;
  uint32_t GetPeer(uint32_t instance, uint32_t* peers, uint32_t* count) override;
  uint32_t GetNear(uint32_t instance, uint32_t* peers, uint32_t* count) override;
  uint32_t IsNear(uint32_t instance, uint32_t peer, uint32_t count) override;
  uint32_t GetMaster(uint32_t instance) override;
  uint32_t HelperPeerStatus(uint32_t peer, uint32_t online, uint32_t deleted) override;

  // Read-outs for tests: the members of an entry in ring order (self included),
  // its near count and pending bits; null or 0 for an entry that is not active.
  const CWJGroupRing* Ring(uint32_t instance) const;
  uint32_t NearCount(uint32_t instance) const;
  uint32_t Pending(uint32_t instance) const;

 private:
  using GROUP_S = CWJGroupTable::GROUP_S;
  IWJClassProc* Proc() const { return m_table.Proc(); }
  CWJNodeClassProc* Node() const { return m_table.Node(); }

  using CHANGE_S = CWJGroupTable::CHANGE_S;


  // --- members
  uint32_t MemberAdjustPos(GROUP_S& g, WJ_GROUP_MEMBER_S* m);

  CWJGroupTable m_table;
  CWJGroupWork m_work;
  CWJGroupMembers m_members{m_table, m_work};
  CWJGroupBuffers m_buffers;
  CWJGroupSend m_send{m_table, m_work, m_buffers};
  CWJGroupObjects m_objects{m_table, m_work};
  CWJGroupRecv m_recv{m_table, m_work, m_members, m_send, m_objects, m_buffers};
  CWJGroupReq m_req{m_table, m_members, m_send, m_objects};
};
