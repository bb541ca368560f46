// Class 0 of the node: one entry per remote peer object, plus the node's own
// (self) object. Runs as a login/rendezvous server (socket side non-zero) or as
// a client of exactly one server peer.
//
// Built so far: the entry table and its lists, eviction, status, the send and
// receive gates, digests, and the requests GetInfo, DigGen, DigVerify, CheckInfo
// and the role query. Not yet built: the wire handling of received messages,
// login/logout/status, Call, Message, SetAddr, the session up-calls and object synchronisation; those slots refuse (method
// error, message dropped, nothing sent), so no node is built over this class yet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wjNode.h"
#include "wjNodeClass.h"
#include "wjNodeList.h"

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
  };
  struct PENDING_S {
    tagWJ_NODE_S link;
    uint32_t session;
    uint32_t arrival;
  };

  ENTRY_S* Entry(uint32_t index);
  uint32_t IndexOf(const ENTRY_S* e) const { return static_cast<uint32_t>(e - m_entries.data()); }
  void SetStatus(ENTRY_S& e, uint32_t status);
  uint32_t GetOld();
  void Clean(ENTRY_S& e);
  void LoginReset();
  uint32_t ReqGetInfo(ENTRY_S& e, uint32_t param);
  uint32_t ReqDigest(ENTRY_S& e, uint32_t form, const void* data, uint32_t size, uint32_t param);
  uint32_t ReqCheckInfo(ENTRY_S& e, const void* data, uint32_t size);
  void PeerName(const ENTRY_S& e, char* name, uint32_t size);
  bool AddrIsNone(const WJ_ADDR_S& a) const;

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
  std::vector<uint8_t> m_recv;
  std::vector<uint8_t> m_digest;
};
