// Class 0 of the node: one entry per remote peer object, plus the node's own
// (self) object. Runs as a login/rendezvous server (socket side non-zero) or as
// a client of exactly one server peer.
//
// The class is the node's front (IWJClassPeer): it holds the parts, each a class of
// its own over the one table of entries (wjPeerTable), and hands each call to the part
// it belongs to: sessions (wjPeerSessions), object sync (wjPeerSync), login
// (wjPeerLogin), peer status (wjPeerStatus), received messages (wjPeerRecv), the
// application's requests (wjPeerReq). Every slot runs under the node lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "p2p/node/wjNode/wjNode.h"
#include "p2p/node/wjNode/wjNodeClass.h"
#include "p2p/node/wjNode/wjNodeList.h"
#include "p2p/node/wjPeer/wjPeerEnv.h"
#include "p2p/node/wjPeer/wjPeerLogin.h"
#include "p2p/node/wjPeer/wjPeerRecv.h"
#include "p2p/node/wjPeer/wjPeerReq.h"
#include "p2p/node/wjPeer/wjPeerResolve.h"
#include "p2p/node/wjPeer/wjPeerSessions.h"
#include "p2p/node/wjPeer/wjPeerStatus.h"
#include "p2p/node/wjPeer/wjPeerSync.h"
#include "p2p/node/wjPeer/wjPeerTable.h"
#include "p2p/transport/wjString.h"

class CWJClassPeer : public IWJClassPeer {
 public:
  using ENTRY_S = CWJPeerTable::ENTRY_S;
  enum : uint32_t {
    NO_ENTRY = CWJPeerTable::NO_ENTRY,
    NO_SESSION = CWJPeerTable::NO_SESSION,
    MAX_USERS = CWJPeerTable::MAX_USERS,
    // Object flags of an entry.
    FLAG_SELF = CWJPeerTable::FLAG_SELF,
    FLAG_SERVER = CWJPeerTable::FLAG_SERVER,
    FLAG_FIXED = CWJPeerTable::FLAG_FIXED,
    FLAG_DIGEST = CWJPeerTable::FLAG_DIGEST,
  };

  CWJClassPeer() = default;
  ~CWJClassPeer() override { OnClean(); }
  CWJClassPeer(const CWJClassPeer&) = delete;
  CWJClassPeer& operator=(const CWJClassPeer&) = delete;

  // IWJClass
  void Delete() override { delete this; }
  uint32_t OnInitialize(void* context, IWJClassProc* proc, uint32_t size, uint32_t flag) override;
  void OnClean() override;
  uint32_t OnAdd(uint32_t object, uint32_t group, uint32_t flag, uint32_t* instance) override;
  void OnDelete(uint32_t instance) override;
  uint32_t OnRequest(uint32_t instance, uint32_t method, const void* data, uint32_t size, uint32_t param) override;
  uint32_t OnExtReply(uint32_t instance, uint32_t error, const void* data, uint32_t size, uint32_t handle) override;
  uint32_t OnSend(uint32_t instance, uint32_t kind, const WJ_MCAST_RES_S* result, uint32_t mcast,
                  uint32_t peer) override;
  uint32_t OnReceive(uint32_t, uint32_t priority, uint32_t, uint32_t, uint32_t peer) override {
    return m_recv.Receive(peer, priority);
  }
  uint32_t OnDisp(uint32_t instance, uint32_t mask) override;
  void OnNotify(uint32_t instance, uint32_t code, uint32_t param0, uint32_t param1) override;
  void OnExtend(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void OnTimer(uint32_t seconds) override;

  // IWJClassPeer
  void Attach(IWJNodeSocket* socket, CWJNodeClassProc* proc) override;
  void SetSockSide(uint32_t side) override { m_env.SetRole(side); }
  void SetClientInfo(const char* text) override { m_login.SetClientInfo(text); }
  uint32_t SetLocalAddr(const char* text) override { return m_status.SetLocalAddr(text); }
  uint32_t GetLocalAddr(char* buffer, uint32_t size) override { return m_status.GetLocalAddr(buffer, size); }
  uint32_t GetSize() override { return m_table.Size(); }
  uint32_t GetSelf() override { return m_env.Self().Raw(); }
  uint32_t GetStatus(uint32_t entry) override;
  uint32_t GetAddr(uint32_t entry, WJ_ADDR_S* address) override;
  uint32_t GetSession(uint32_t entry) override;
  uint32_t GetObject(uint32_t entry) override;
  uint32_t GetStamps(uint32_t entry, uint32_t* localTime, uint32_t* peerTime) override;
  int32_t Send(uint32_t entry, tagWJ_SK_BUF_S& buf, uint32_t flags) override;
  int32_t Receive(uint32_t entry, tagWJ_SK_BUF_S& buf, uint32_t flags) override;
  uint32_t SocketNew(uint32_t pending) override { return m_sessions.SocketNew(pending); }
  uint32_t SocketConnect(uint32_t peerParam) override { return m_sessions.SocketConnect(peerParam); }
  uint32_t SocketDrop(uint32_t peerParam) override { return m_sessions.SocketDrop(peerParam); }
  uint32_t SocketAddrChange(uint32_t) override { return m_sessions.SocketAddrChange(); }
  uint32_t AttachObj(uint32_t entry, tagWJ_NODE_S* link) override {
    ENTRY_S* e = m_table.Entry(entry);
    return e ? m_sync.AttachObj(*e, link) : 0;
  }
  uint32_t DetachObj(uint32_t entry, tagWJ_NODE_S* link) override {
    ENTRY_S* e = m_table.Entry(entry);
    return e ? m_sync.DetachObj(*e, link) : 0;
  }
  uint32_t ForceSync(uint32_t entry) override {
    ENTRY_S* e = m_table.Entry(entry);
    return e ? m_sync.ForceSync(*e) : 0;
  }
  uint32_t SendSyncReport(uint32_t object, uint32_t peer, uint32_t on) override {
    return m_sync.SendSyncReport(object, WjPeerId::FromRaw(peer), on);
  }
  uint32_t SendError(uint32_t entry, uint32_t priority, uint32_t code, uint32_t target, uint32_t extra) override;
  uint32_t DigestHash(uint32_t entry, uint32_t form, const void* data, uint32_t size, uint8_t* digest,
                      uint32_t* digestSize) override;

  // Read-outs for the node's tests.
  uint32_t PendingCapacity() const { return m_sessions.Capacity(); }
  uint32_t ServerEntry() const { return m_env.ServerIndex(); }
  uint32_t LoggedIn() const { return m_login.LoggedIn(); }
  uint32_t UserCount() const { return m_login.Users(); }
  uint32_t PendingUsed() const { return m_sessions.Used(); }
  // The entry with this address, or a value not below the entry count.
  uint32_t PeerSearch(const WJ_ADDR_S& address) { return m_table.Search(address); }
  uint32_t Connected(uint32_t entry) {
    const ENTRY_S* e = m_table.Entry(entry);
    return e ? e->connected : 0;
  }
  uint32_t Work(uint32_t entry) {
    const ENTRY_S* e = m_table.Entry(entry);
    return e ? e->work : 0;
  }
  uint32_t QueueCapacity(uint32_t entry) {
    const ENTRY_S* e = m_table.Entry(entry);
    return e ? e->qCap : 0;
  }
  uint32_t QueueWaiting(uint32_t entry, uint32_t on) {
    const ENTRY_S* e = m_table.Entry(entry);
    return e ? (on ? e->qOn : e->qOff) : 0;
  }

  // Work flags of an entry.
  enum : uint32_t {
    WORK_SELF_SYNC = CWJPeerTable::WORK_SELF_SYNC,
    WORK_STATUS = CWJPeerTable::WORK_STATUS,
    WORK_OBJ_SYNC = CWJPeerTable::WORK_OBJ_SYNC,
    WORK_OBJ_DELETE = CWJPeerTable::WORK_OBJ_DELETE,
    WORK_UPDATES = CWJPeerTable::WORK_UPDATES,
  };
  // Waiting sync updates kept per peer entry: more than a peer can have
  // objects in step with us in one stretch of a full session.
  enum : uint32_t { SYNC_UPDATES_MAX = CWJPeerSync::SYNC_UPDATES_MAX };
  // How long a GetInfo waits for a lookup, and then for the path of the session it made, in seconds.
  enum : uint32_t { kInfoWait = CWJPeerStatus::kInfoWait };
  uint32_t UpdatesWaiting(uint32_t entry) {
    const ENTRY_S* e = m_table.Entry(entry);
    return e ? e->updateCount : 0;
  }
  // The class's own notify codes.
  enum : uint32_t {
    NOTIFY_SYNC_REQ = CWJPeerTable::NOTIFY_SYNC_REQ,
    NOTIFY_DROP = CWJPeerTable::NOTIFY_DROP,
    NOTIFY_SERVER_DROP = CWJPeerTable::NOTIFY_SERVER_DROP,
    NOTIFY_ADDR_CHANGE = CWJPeerTable::NOTIFY_ADDR_CHANGE,
  };
  // Waiter kinds.
  enum : uint32_t {
    WAIT_LOGIN = CWJPeerTable::WAIT_LOGIN,
    WAIT_STATUS = CWJPeerTable::WAIT_STATUS,
    WAIT_CALL = CWJPeerTable::WAIT_CALL,
  };

 private:
  void Clean(ENTRY_S& e);

  CWJPeerEnv m_env;
  CWJPeerTable m_table{m_env};
  CWJPeerResolve m_resolve;
  CWJPeerSessions m_sessions{m_env, m_table, m_status, m_sync, m_login};
  CWJPeerSync m_sync{m_env, m_table, m_status, m_login};
  CWJPeerLogin m_login{m_env, m_table, m_sync};
  CWJPeerStatus m_status{m_env, m_table, m_sessions, m_sync, m_login, m_resolve};
  CWJPeerRecv m_recv{m_env, m_table, m_login, m_status, m_sync};
  CWJPeerReq m_req{m_env, m_table, m_sessions, m_sync, m_resolve};
};
