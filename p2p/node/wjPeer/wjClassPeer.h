// Class 0 of the node: one entry per remote peer object, plus the node's own
// (self) object. Runs as a login/rendezvous server (socket side non-zero) or as
// a client of exactly one server peer.
//
// The class is split by concern: tables, gates, notify and timer here
// (wjClassPeer.cpp); received messages and sync reports (wjClassPeerRecv.cpp);
// login, logout and status (wjClassPeerLogin.cpp); the application's requests
// (wjClassPeerReq.cpp); sessions (wjClassPeerSess.cpp); sync queues
// (wjClassPeerSync.cpp). Every slot runs under the node lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "p2p/node/wjNode/wjNode.h"
#include "p2p/node/wjNode/wjNodeClass.h"
#include "p2p/node/wjNode/wjNodeList.h"
#include "p2p/node/wjPeer/wjPeerResolve.h"
#include "p2p/transport/wjString.h"

class CWJClassPeer : public IWJClassPeer {
 public:
  enum : uint32_t {
    NO_ENTRY = 0xFFFF,
    NO_SESSION = 0xFFFF,
    MAX_USERS = 65536,
    // Object flags of an entry.
    FLAG_SELF = 1,
    FLAG_SERVER = 2,
    FLAG_FIXED = 4,
    FLAG_DIGEST = 8,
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
  uint32_t OnReceive(uint32_t instance, uint32_t priority, uint32_t code, uint32_t extra, uint32_t peer) override;
  uint32_t OnDisp(uint32_t instance, uint32_t mask) override;
  void OnNotify(uint32_t instance, uint32_t code, uint32_t param0, uint32_t param1) override;
  void OnExtend(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void OnTimer(uint32_t seconds) override;

  // IWJClassPeer
  void Attach(IWJNodeSocket* socket, CWJNodeClassProc* proc) override;
  void SetSockSide(uint32_t side) override { m_server = side; }
  void SetClientInfo(const char* text) override { m_clientInfo = text ? text : ""; }
  uint32_t SetLocalAddr(const char* text) override;
  uint32_t GetLocalAddr(char* buffer, uint32_t size) override;
  uint32_t GetSize() override { return static_cast<uint32_t>(m_entries.size()); }
  uint32_t GetSelf() override { return m_self; }
  uint32_t GetStatus(uint32_t entry) override;
  uint32_t GetAddr(uint32_t entry, WJ_ADDR_S* address) override;
  uint32_t GetSession(uint32_t entry) override;
  uint32_t GetObject(uint32_t entry) override;
  uint32_t GetStamps(uint32_t entry, uint32_t* localTime, uint32_t* peerTime) override;
  int32_t Send(uint32_t entry, tagWJ_SK_BUF_S& buf, uint32_t flags) override;
  int32_t Receive(uint32_t entry, tagWJ_SK_BUF_S& buf, uint32_t flags) override;
  uint32_t SocketNew(uint32_t pending) override;
  uint32_t SocketConnect(uint32_t peerParam) override;
  uint32_t SocketDrop(uint32_t peerParam) override;
  uint32_t SocketAddrChange(uint32_t peerParam) override;
  uint32_t AttachObj(uint32_t entry, tagWJ_NODE_S* link) override;
  uint32_t DetachObj(uint32_t entry, tagWJ_NODE_S* link) override;
  uint32_t ForceSync(uint32_t entry) override;
  uint32_t SendSyncReport(uint32_t object, uint32_t peer, uint32_t on) override;
  uint32_t SendError(uint32_t entry, uint32_t priority, uint32_t code, uint32_t target, uint32_t extra) override;
  uint32_t DigestHash(uint32_t entry, uint32_t form, const void* data, uint32_t size, uint8_t* digest,
                      uint32_t* digestSize) override;

  // Read-outs for the node's tests.
  uint32_t PendingCapacity() const { return static_cast<uint32_t>(m_pending.size()); }
  uint32_t ServerEntry() const { return m_serverEntry; }
  uint32_t LoggedIn() const { return m_loggedIn; }
  uint32_t UserCount() const { return m_users; }
  uint32_t PendingUsed() const;
  // The entry with this address, or a value not below the entry count.
  uint32_t PeerSearch(const WJ_ADDR_S& address);
  uint32_t Connected(uint32_t entry) { return entry < m_entries.size() ? m_entries[entry].connected : 0; }
  uint32_t Work(uint32_t entry) { return entry < m_entries.size() ? m_entries[entry].work : 0; }
  uint32_t QueueCapacity(uint32_t entry) { return entry < m_entries.size() ? m_entries[entry].qCap : 0; }
  uint32_t QueueWaiting(uint32_t entry, uint32_t on) {
    return entry < m_entries.size() ? (on ? m_entries[entry].qOn : m_entries[entry].qOff) : 0;
  }

  // Work flags of an entry.
  enum : uint32_t {
    WORK_SELF_SYNC = 1,
    WORK_STATUS = 4,
    WORK_OBJ_SYNC = 16,
    WORK_OBJ_DELETE = 32,
    WORK_UPDATES = 64,
  };
  // Waiting sync updates kept per peer entry: more than a peer can have
  // objects in step with us in one stretch of a full session.
  enum : uint32_t { SYNC_UPDATES_MAX = 256 };
  // How long a GetInfo waits for a lookup, and then for the path of the session it made, in seconds.
  enum : uint32_t { kInfoWait = 5 };
  uint32_t UpdatesWaiting(uint32_t entry) { return entry < m_entries.size() ? m_entries[entry].updateCount : 0; }
  // The class's own notify codes.
  enum : uint32_t {
    NOTIFY_SYNC_REQ = 257,
    NOTIFY_DROP = 258,
    NOTIFY_SERVER_DROP = 259,
    NOTIFY_ADDR_CHANGE = 260,
  };
  // Waiter kinds and their time-outs in seconds.
  enum : uint32_t { WAIT_LOGIN = 0, WAIT_STATUS = 1, WAIT_CALL = 2 };

 private:
  struct SYNC_PAIR_S {
    uint32_t object;
    uint32_t flags;  // 16 sync report waiting, 32 delete report waiting
  };
 public:
  struct SYNC_UPDATE_S {
    tagWJ_NODE_S link;
    uint32_t handle;
    uint32_t reportTime;
    uint32_t ownTime;
    uint32_t hash;  // of the name
    WJ_STRING name;
    WJ_STRING group;
  };

 private:
  struct ENTRY_S {
    tagWJ_NODE_S link;        // free or used list
    tagWJ_NODE_S hashLink;    // address hash bucket
    tagWJ_NODE_S createLink;  // create-status list (status 1)
    tagWJ_NODE_S syncLink;    // sync-pending list
    tagWJ_NODE_LIST_S objects;
    WJ_ADDR_S addr;
    uint32_t status;
    uint32_t object;
    uint32_t session;
    uint32_t flags;
    uint32_t work;
    uint16_t connected;
    uint16_t keepAlive;
    uint32_t type;
    uint32_t lastActive;
    uint16_t relogin;
    uint16_t loginInProgress;
    uint32_t ownStamp;
    uint32_t peerStamp;
    uint32_t localTime;
    uint32_t peerTime;
    SYNC_PAIR_S* queue;  // object sync queue
    uint16_t qCap, qUsed, qOn, qOff;
    tagWJ_NODE_LIST_S updates;  // SYNC_UPDATE_S
    uint16_t updateCount;       // records on that list
    uint16_t updatesDropped;    // refused for want of room since the list was last empty
    // The waiter of a status request in flight (0 none), and a GetInfo held until it is answered
    // and the session it gave has a path (for a few seconds at most): until then "no path" would
    // only mean "not looked up yet" or "not tried yet".
    uint32_t lookup;
    uint32_t infoParam;
    uint32_t infoSince;
    uint16_t infoHeld;
  };
  struct PENDING_S {
    tagWJ_NODE_S link;
    uint32_t session;
    uint32_t arrival;
    WJ_ADDR_S addr;
    // 1 once its session connected: the source answered our handshake from there.
    uint32_t answered;
  };
  // Records whose source never answered, per source address (any port), once the table
  // runs short: a flood of them from one host takes its own oldest, never another's.
  enum : uint32_t { PENDING_PER_SOURCE = 4 };

  ENTRY_S* Entry(uint32_t index);
  uint32_t IndexOf(const ENTRY_S* e) const { return static_cast<uint32_t>(e - m_entries.data()); }
  // The entry of a peer object (class 0, its entry holding it), else null.
  ENTRY_S* EntryOf(uint32_t object);
  void SetStatus(ENTRY_S& e, uint32_t status);
  uint32_t GetOld();
  void Clean(ENTRY_S& e);
  void LoginReset();
  void PeerName(const ENTRY_S& e, char* name, uint32_t size);
  bool AddrIsNone(const WJ_ADDR_S& a) const;
  bool IsServerLike(const ENTRY_S& e) const;
  void SetWork(ENTRY_S& e, uint32_t bits);
  void ClearWork(ENTRY_S& e, uint32_t bits);
  static uint32_t NowMs();
  // One message straight on the entry's session (codes 1, 2, 12); true when queued.
  bool SendDirect(ENTRY_S& e, uint16_t code, uint32_t extra, const void* data, uint32_t len);
  // One message through a unit on `object` to one peer, freed after the send; true when sent.
  bool SendPeerReply(uint32_t object, uint16_t code, uint32_t peer, uint32_t extra, uint16_t param, const void* data,
                     uint32_t len);
  void ErrorToOwner(ENTRY_S& e, uint32_t method, uint32_t error);

  // Requests.
  uint32_t ReqGetInfo(ENTRY_S& e, uint32_t param);
  uint32_t AnswerInfo(ENTRY_S& e, uint32_t param);
  // The status request of the entry is over (answered or timed out).
  void LookupDone(ENTRY_S& e);
  bool InfoWaits(ENTRY_S& e);
  // A held GetInfo is answered once it need wait no longer.
  void InfoCheck(ENTRY_S& e);
  uint32_t ReqDigest(ENTRY_S& e, uint32_t form, const void* data, uint32_t size, uint32_t param);
  uint32_t ReqCheckInfo(ENTRY_S& e, const void* data, uint32_t size);
  uint32_t ReqCall(ENTRY_S& e, const void* data, uint32_t size, uint32_t param);
  uint32_t ReqMessage(ENTRY_S& e, const void* data, uint32_t size, uint32_t param);
  uint32_t ReqSetAddr(ENTRY_S& e, const void* data, uint32_t size);
  uint32_t ExtRepCall(uint32_t mcast, uint32_t error, const void* data, uint32_t size);

  // Received messages.
  // Whether the sender of a sync report (or update) may set its id for the local
  // object: `named` is the group name the message gave.
  bool MayName(const ENTRY_S& e, uint32_t local, uint32_t classId, uint32_t group, const char* named, bool update);
  void RecvSyncReport(ENTRY_S& e, uint32_t len);
  void RecvSyncUpdate(ENTRY_S& e, uint32_t len);
  void RecvCall(ENTRY_S& e, uint32_t param, uint32_t extra, uint32_t len);
  void RecvReply(ENTRY_S& e, uint32_t param, uint32_t extra, uint32_t len);
  void RecvMessage(ENTRY_S& e, uint32_t len);

  // Login, logout and status.
  uint32_t ReqLogin(ENTRY_S& e, const void* data, uint32_t size, uint32_t param);
  uint32_t ReqLogout(ENTRY_S& e);
  void SendLogin();
  bool SendActive();
  void RecvLoginRequest(ENTRY_S& e, uint32_t extra, uint32_t len);
  uint32_t ExtRepLogin(uint32_t mcast, uint32_t error, const void* data, uint32_t size, uint32_t param);
  void RecvLoginReply(ENTRY_S& e, uint32_t param, uint32_t extra, uint32_t len);
  void HelperLogout();
  void ExtRequestLogout(ENTRY_S& e);
  uint32_t ExtRepLogout(uint32_t mcast);
  void HelperResetStatus(ENTRY_S& e, bool groupRemoval);
  void HelperCheckExpire();
  uint32_t SendStatus(ENTRY_S& e);
  void SendStatusOrQueue(ENTRY_S& e);
  void RecvStatusRequest(ENTRY_S& e, uint32_t extra, uint32_t len);
  uint32_t ExtRepStatus(uint32_t mcast, uint32_t error, const void* data, uint32_t size, uint32_t param);
  void RecvStatusReply(ENTRY_S& e, uint32_t param, uint32_t extra, uint32_t len);
  void ApplyStatusReply(ENTRY_S& t, uint32_t param, uint32_t len);
  void PeerOffline(ENTRY_S& e);
  bool StatusReplyFor(ENTRY_S& asker, const ENTRY_S& target, uint32_t* len, uint8_t* out, uint32_t size);

  // Sessions.
  void HashAdd(ENTRY_S& e);
  void HashRemove(ENTRY_S& e);
  PENDING_S* Pending(uint32_t index) { return index < m_pending.size() ? &m_pending[index] : nullptr; }
  uint32_t PendingIndex(const PENDING_S* p) const { return static_cast<uint32_t>(p - m_pending.data()); }
  void SockNewDelete(PENDING_S& p, bool keepSession);
  uint32_t SockNewPeerCreate(PENDING_S& p, const char* name);
  void SockNewPeerMove(PENDING_S& p, ENTRY_S& e);
  PENDING_S* PendingFrom(const WJ_ADDR_S& addr);
  // Puts a session on a free record, now, on the used list.
  // A free record, made by giving up the oldest that never answered when there is none.
  PENDING_S* PendingFree();
  void PendingHold(PENDING_S& p, uint32_t session, const WJ_ADDR_S& addr, uint32_t answered);
  // Closes the oldest pending session whose source never answered (of the address's
  // host when one is given); false when there is none.
  bool PendingEvict(const WJ_ADDR_S* host);
  uint32_t SocketConnectAtServer(uint32_t param);
  uint32_t SocketConnectAtClient(uint32_t param);
  // The entry's session now belongs to another node at its address: the entry
  // lets it go, and the session is taken as a newly connected pending one.
  uint32_t SockNewPeerHandOver(ENTRY_S& e);

  // Object synchronisation.
  uint32_t SelfSync(ENTRY_S& e);  // sync report of the peer object, or work bit 0
  void SyncOneObject(ENTRY_S& e, uint32_t object, uint32_t on);
  void ObjSyncAdd(ENTRY_S& e, uint32_t object, uint32_t on);
  // Clears the peer's id for an object withdrawn from it.
  void Withdrawn(ENTRY_S& e, uint32_t object);
  void ObjSyncDelete(ENTRY_S& e, uint32_t pair, uint32_t on);
  void SendMaskInst(ENTRY_S& e);
  bool SyncUpdateSend(ENTRY_S& e, uint32_t handle, uint32_t reportTime, uint32_t ownTime, const char* name,
                      const char* group);
  void SyncUpdateAdd(ENTRY_S& e, uint32_t handle, uint32_t reportTime, uint32_t ownTime, const char* name,
                     const char* group);
  void FreeSyncWork(ENTRY_S& e);
  static uint32_t NameHash(const char* name);
  void HelperSetPeerSync(ENTRY_S& e, uint32_t inStep);
  void ExtRequestSync(ENTRY_S& e, uint32_t object, uint32_t inStep);
  void AttachedEach(ENTRY_S& e, uint32_t on);

  IWJNodeSocket* m_socket = nullptr;
  CWJNodeClassProc* m_proc = nullptr;
  uint32_t m_server = 0;
  std::string m_clientInfo;
  std::string m_localAddr;
  bool m_ready = false;
  uint32_t m_markup = 0;

  std::vector<ENTRY_S> m_entries;
  tagWJ_NODE_LIST_S m_free{}, m_used{}, m_create{}, m_syncPending{};
  std::vector<tagWJ_NODE_LIST_S> m_hash;
  std::vector<PENDING_S> m_pending;
  tagWJ_NODE_LIST_S m_pendingFree{}, m_pendingUsed{};

  uint32_t m_self = 0;
  uint32_t m_serverEntry = NO_ENTRY;
  uint32_t m_maxUsers = MAX_USERS;
  uint32_t m_users = 0;
  uint32_t m_loginPending = 0, m_loginSendPending = 0, m_loginWaiter = 0;
  std::string m_user, m_password, m_param;
  uint32_t m_loggedIn = 0;
  uint32_t m_activePeriod = 30;
  uint32_t m_activeCounter = 0;
  uint32_t m_expiryCounter = 0;
  uint32_t m_second = 0;
  // Set while a peer is made for a session nobody asked for: eviction then
  // spares peers that are connected or logged in.
  bool m_unsolicited = false;
  CWJPeerResolve m_resolve;
  // Not zero-filled: a page of it is taken only when a message reaches it.
  std::unique_ptr<uint8_t[]> m_recv;
  std::vector<uint8_t> m_digest;
};
