// The peer class's table of entries: one record per remote peer object, the lists the
// records sit on (free, used, being created, with work waiting) and the address hash, over
// the class's surroundings (wjPeerEnv.h). Every call runs under the node lock.
#pragma once

#include <cstdint>
#include <vector>

#include "p2p/node/wjNode/wjNode.h"
#include "p2p/node/wjNode/wjNodeClass.h"
#include "p2p/node/wjNode/wjNodeList.h"
#include "p2p/node/wjPeer/wjPeerEnv.h"
#include "p2p/transport/wjHandle.h"
#include "p2p/transport/wjString.h"

// The peer class's sessions are the session layer's slot numbers, where 0 is a slot like
// any other: "no session" is this value, never IsNone().
constexpr WjSessionHandle kWjNoSession = WjSessionHandle::FromRaw(0xFFFF);

// An address of all zeros: none.
bool wjPeerAddrIsNone(const WJ_ADDR_S& a);
// Same address and port.
bool wjPeerSameAddr(const WJ_ADDR_S& a, const WJ_ADDR_S& b);
// Wall-clock milliseconds, for the stamps in logs and sync reports.
uint32_t wjPeerNowMs();

class CWJPeerTable {
 public:
  enum : uint32_t {
    NO_ENTRY = CWJPeerEnv::NO_ENTRY,
    NO_SESSION = 0xFFFF,
    MAX_USERS = 65536,
    // Object flags of an entry.
    FLAG_SELF = 1,
    FLAG_SERVER = 2,
    FLAG_FIXED = 4,
    FLAG_DIGEST = 8,
  };
  // Work flags of an entry.
  enum : uint32_t {
    WORK_SELF_SYNC = 1,
    WORK_STATUS = 4,
    WORK_OBJ_SYNC = 16,
    WORK_OBJ_DELETE = 32,
    WORK_UPDATES = 64,
  };
  // The class's own notify codes.
  enum : uint32_t {
    NOTIFY_SYNC_REQ = 257,
    NOTIFY_DROP = 258,
    NOTIFY_SERVER_DROP = 259,
    NOTIFY_ADDR_CHANGE = 260,
  };
  // Waiter kinds.
  enum : uint32_t { WAIT_LOGIN = 0, WAIT_STATUS = 1, WAIT_CALL = 2 };

  struct SYNC_PAIR_S {
    uint32_t object;
    uint32_t flags;  // 16 sync report waiting, 32 delete report waiting
  };
  struct SYNC_UPDATE_S {
    tagWJ_NODE_S link;
    uint32_t handle;
    uint32_t reportTime;
    uint32_t ownTime;
    uint32_t hash;  // of the name
    WJ_STRING name;
    WJ_STRING group;
  };

  // One peer record. The table and the sessions keep who and where the peer is; the other
  // fields are each one part's own, grouped below by the part that keeps them.
  struct ENTRY_S {
    tagWJ_NODE_S link;          // free or used list
    tagWJ_NODE_S hashLink;      // address hash bucket
    tagWJ_NODE_S createLink;    // create-status list (status 1)
    tagWJ_NODE_S syncLink;      // work-waiting list
    tagWJ_NODE_LIST_S objects;  // objects attached to the peer object (sync)
    WJ_ADDR_S addr;
    uint32_t status;          // 0 free, 1 created, 2 located, 3 in step (logged in at a server)
    WjPeerId object;          // the peer object, none while free
    WjSessionHandle session;  // kWjNoSession while none
    uint32_t flags;
    uint32_t work;
    uint16_t connected;
    uint16_t keepAlive;
    uint32_t type;
    uint32_t lastActive;
    uint16_t relogin;          // login: the client's relogin count
    uint16_t loginInProgress;  // login: its owner is asked
    uint32_t ownStamp;
    uint32_t peerStamp;
    uint32_t localTime;
    uint32_t peerTime;
    // Sync: offers and withdrawals waiting for room, and updates waiting to be sent.
    SYNC_PAIR_S* queue;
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

  explicit CWJPeerTable(CWJPeerEnv& env) : m_env(env) {}
  CWJPeerTable(const CWJPeerTable&) = delete;
  CWJPeerTable& operator=(const CWJPeerTable&) = delete;

  // Every entry free, none on any list; the table ready (markup goes to the surroundings).
  void Open(uint32_t size, uint32_t markup);
  // Drops the records (their owners cleaned them first) and the table's state, and with
  // them the self object and the server index.
  void Close();
  bool Ready() const { return m_ready; }

  // The server entry, else null.
  ENTRY_S* Server() { return Entry(m_env.ServerIndex()); }
  bool IsServer(const ENTRY_S& e) const { return IndexOf(&e) == m_env.ServerIndex(); }
  // The server entry or a peer flagged as a server.
  bool IsServerLike(const ENTRY_S& e) const;

  uint32_t Size() const { return static_cast<uint32_t>(m_entries.size()); }
  ENTRY_S* Entry(uint32_t index) { return index < m_entries.size() ? &m_entries[index] : nullptr; }
  uint32_t IndexOf(const ENTRY_S* e) const { return static_cast<uint32_t>(e - m_entries.data()); }
  // The entry of a peer object (class 0, its entry holding it), else null.
  ENTRY_S* EntryOf(WjPeerId object);

  // The used list and the list of entries with work waiting, walked by their links.
  tagWJ_NODE_LIST_S& Used() { return m_used; }
  tagWJ_NODE_LIST_S& WorkWaiting() { return m_syncPending; }
  static ENTRY_S* FromLink(tagWJ_NODE_S* n) { return wjListOwner<ENTRY_S>(n, offsetof(ENTRY_S, link)); }
  static ENTRY_S* FromWorkLink(tagWJ_NODE_S* n) { return wjListOwner<ENTRY_S>(n, offsetof(ENTRY_S, syncLink)); }

  // A free entry for the object, on the used list in status 1; null when none is free.
  ENTRY_S* Take(WjPeerId object, uint32_t flag);
  bool HasFree() const { return !wjListEmpty(m_free); }
  // The entry back on the free list; its session, objects and work are its owners' to end first.
  void Release(ENTRY_S& e);
  // Deletes the peer object that may go first to make room; 0 when none may.
  uint32_t GetOld();
  // While set, a peer is made for a session nobody asked for: making room then
  // spares peers that are connected or logged in.
  void SetUnsolicited(bool on) { m_unsolicited = on; }

  void SetStatus(ENTRY_S& e, uint32_t status);
  void SetWork(ENTRY_S& e, uint32_t bits);
  void ClearWork(ENTRY_S& e, uint32_t bits);

  // The address hash: entries by their peer's address.
  void HashAdd(ENTRY_S& e);
  void HashRemove(ENTRY_S& e) { wjListRemove(&e.hashLink); }
  // The entry with this address, or NO_ENTRY.
  uint32_t Search(const WJ_ADDR_S& address);

  void PeerName(const ENTRY_S& e, char* name, uint32_t size);
  // One message straight on the entry's session (codes 1, 2, 12); true when queued.
  bool SendDirect(ENTRY_S& e, uint16_t code, uint32_t extra, const void* data, uint32_t len);
  // Tells the owner of the entry's object that a method failed with an error.
  void ErrorToOwner(ENTRY_S& e, uint32_t method, uint32_t error);
  // The keyed digest that binds data to the entry's pair of stamps (form 1 generating, 0
  // verifying): 1 with 32 bytes in *digestSize, else 0.
  uint32_t Digest(ENTRY_S& e, uint32_t form, const void* data, uint32_t size, uint8_t* digest, uint32_t* digestSize);

 private:
  CWJPeerEnv& m_env;
  bool m_ready = false;
  bool m_unsolicited = false;
  std::vector<ENTRY_S> m_entries;
  tagWJ_NODE_LIST_S m_free{}, m_used{}, m_create{}, m_syncPending{};
  std::vector<tagWJ_NODE_LIST_S> m_hash;
  std::vector<uint8_t> m_digest;  // scratch of the digest, grown by whole pages
};
