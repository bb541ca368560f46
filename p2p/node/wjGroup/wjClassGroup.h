// The group object class (class 1): group objects whose members are peer
// objects, kept in ring order by address. One copy of a group is its host,
// which takes joins and leaves and tells the other copies about changes; the
// objects attached to a group are kept in step with every member.
//
// The class is the node's front (IWJClassGroup): it holds the parts, each a class
// of its own over the one table of group entries (wjGroupTable), and hands each
// call to the part it belongs to: the members (wjGroupMembers), the work still
// owed (wjGroupWork), the senders and their retry (wjGroupSend) over the two
// message buffers (wjGroupBuffers), received messages (wjGroupRecv), the attached
// objects and the reports of member changes (wjGroupObjects), the object's methods
// (wjGroupReq), and the peers' and the object's status (wjGroupStatus). Every
// slot runs under the node lock.
#pragma once

#include <cstdint>

#include "p2p/node/wjGroup/wjGroupBits.h"
#include "p2p/node/wjGroup/wjGroupBuffers.h"
#include "p2p/node/wjGroup/wjGroupIf.h"
#include "p2p/node/wjGroup/wjGroupMembers.h"
#include "p2p/node/wjGroup/wjGroupMsg.h"
#include "p2p/node/wjGroup/wjGroupObjects.h"
#include "p2p/node/wjGroup/wjGroupRecv.h"
#include "p2p/node/wjGroup/wjGroupReq.h"
#include "p2p/node/wjGroup/wjGroupRing.h"
#include "p2p/node/wjGroup/wjGroupSend.h"
#include "p2p/node/wjGroup/wjGroupStatus.h"
#include "p2p/node/wjGroup/wjGroupTable.h"
#include "p2p/node/wjGroup/wjGroupWork.h"
#include "p2p/node/wjNode/wjNode.h"
#include "p2p/node/wjNode/wjNodeClass.h"
#include "p2p/transport/wjHandle.h"

class CWJClassGroup : public IWJClassGroup, public WjGroupBits {
 public:
  enum : uint32_t { WORK_SIZE = CWJGroupBuffers::SIZE };

  CWJClassGroup() = default;
  ~CWJClassGroup() override { OnClean(); }
  CWJClassGroup(const CWJClassGroup&) = delete;
  CWJClassGroup& operator=(const CWJClassGroup&) = delete;

  // IWJClass
  void Delete() override { delete this; }  // the node owns the class and deletes it with itself
  uint32_t OnInitialize(void* context, IWJClassProc* proc, uint32_t size, uint32_t flag) override;
  void OnClean() override;
  uint32_t OnAdd(uint32_t object, uint32_t group, uint32_t flag, uint32_t* instance) override;
  void OnDelete(uint32_t instance) override;
  uint32_t OnRequest(uint32_t instance, uint32_t method, const void* data, uint32_t size, uint32_t) override {
    return m_req.Request(instance, method, data, size);
  }
  uint32_t OnExtReply(uint32_t instance, uint32_t error, const void*, uint32_t, uint32_t handle) override {
    return m_req.ExtReply(instance, error, handle);
  }
  uint32_t OnSend(uint32_t instance, uint32_t kind, const WJ_MCAST_RES_S*, uint32_t, uint32_t peer) override {
    return m_send.Acked(instance, kind, WjPeerId::FromRaw(peer));
  }
  uint32_t OnReceive(uint32_t instance, uint32_t priority, uint32_t, uint32_t, uint32_t peer) override {
    return m_recv.Receive(instance, priority, WjPeerId::FromRaw(peer));
  }
  uint32_t OnDisp(uint32_t instance, uint32_t mask) override { return m_objects.Disp(instance, mask); }
  void OnNotify(uint32_t instance, uint32_t code, uint32_t param0, uint32_t param1) override {
    m_status.Notify(instance, code, WjPeerId::FromRaw(param0), param1);
  }
  void OnExtend(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void OnTimer(uint32_t) override { m_send.RetryAll(); }

  // IWJClassGroup
  void Attach(CWJNodeClassProc* proc) override { m_table.SetNode(proc); }
  uint32_t AttachObj(uint32_t instance, tagWJ_NODE_S* link) override { return m_objects.AttachObj(instance, link); }
  uint32_t DetachObj(uint32_t instance, tagWJ_NODE_S* link) override { return m_objects.DetachObj(instance, link); }
  uint32_t GetPeer(uint32_t instance, uint32_t* peers, uint32_t* count) override {
    return m_members.GetPeer(instance, peers, count);
  }
  uint32_t GetNear(uint32_t instance, uint32_t* peers, uint32_t* count) override {
    return m_members.GetNear(instance, peers, count);
  }
  uint32_t IsNear(uint32_t instance, uint32_t peer, uint32_t count) override {
    return m_members.IsNear(instance, WjPeerId::FromRaw(peer), count);
  }
  uint32_t GetMaster(uint32_t instance) override { return m_members.GetMaster(instance).Raw(); }
  uint32_t HelperPeerStatus(uint32_t peer, uint32_t online, uint32_t deleted) override {
    return m_status.PeerStatus(WjPeerId::FromRaw(peer), online, deleted);
  }

  // Read-outs for tests: the members of an entry in ring order (self included),
  // its near count and pending bits; null or 0 for an entry that is not active.
  const CWJGroupRing* Ring(uint32_t instance) const { return m_table.Ring(instance); }
  uint32_t NearCount(uint32_t instance) const { return m_table.NearCount(instance); }
  uint32_t Pending(uint32_t instance) const { return m_table.Pending(instance); }

 private:
  CWJGroupTable m_table;
  CWJGroupWork m_work;
  CWJGroupMembers m_members{m_table, m_work};
  CWJGroupBuffers m_buffers;
  CWJGroupSend m_send{m_table, m_work, m_buffers};
  CWJGroupObjects m_objects{m_table, m_work};
  CWJGroupRecv m_recv{m_table, m_work, m_members, m_send, m_objects, m_buffers};
  CWJGroupReq m_req{m_table, m_members, m_send, m_objects};
  CWJGroupStatus m_status{m_table, m_work, m_members, m_send, m_objects};
};
