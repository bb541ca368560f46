// The peer class's sessions: incoming sessions waiting for a name (the pending records),
// binding a session to an entry when it connects, drops and address changes as the
// session layer reports them, and an entry's session moved to a new address.
#pragma once

#include <cstdint>
#include <vector>

#include "p2p/node/wjPeer/wjPeerEnv.h"
#include "p2p/node/wjPeer/wjPeerTable.h"

class CWJPeerLogin;
class CWJPeerStatus;
class CWJPeerSync;

class CWJPeerSessions {
 public:
  using ENTRY_S = CWJPeerTable::ENTRY_S;

  CWJPeerSessions(CWJPeerEnv& env, CWJPeerTable& table, CWJPeerStatus& status, CWJPeerSync& sync, CWJPeerLogin& login)
      : m_env(env), m_table(table), m_status(status), m_sync(sync), m_login(login) {}
  CWJPeerSessions(const CWJPeerSessions&) = delete;
  CWJPeerSessions& operator=(const CWJPeerSessions&) = delete;

  // Records for a table of `entries`; every one free.
  void Open(uint32_t entries);
  // Closes the sessions still pending and drops the records.
  void Close();
  uint32_t Capacity() const { return static_cast<uint32_t>(m_pending.size()); }
  uint32_t Used() const;

  // The session layer's reports (peer parameters as the class gave them).
  uint32_t SocketNew(uint32_t pending);
  uint32_t SocketConnect(uint32_t param);
  uint32_t SocketDrop(uint32_t param);
  uint32_t SocketAddrChange();
  // Pending sessions that waited too long for a name are closed.
  void Expire(uint32_t seconds);

  // The entry's peer is at `addr` now (a status reply): an entry elsewhere lets its session
  // go; a pending session from there is taken when it announced the entry's name (or none,
  // where the entry had no other address), else closed; an entry without a session gets a new
  // one. False when the session table has no room.
  bool MoveTo(ENTRY_S& e, const WJ_ADDR_S& addr, const char* name);
  // The application set the entry's address: its old session goes, a pending session from
  // there is taken, else a new one is made through the relay given (or none). A node error.
  uint32_t SetAddr(ENTRY_S& e, const WJ_ADDR_S& addr, const WJ_ADDR_S& relay);

 private:
  struct PENDING_S {
    tagWJ_NODE_S link;
    WjSessionHandle session;
    uint32_t arrival;
    WJ_ADDR_S addr;
    // 1 once its session connected: the source answered our handshake from there.
    uint32_t answered;
  };
  // Records whose source never answered, per source address (any port), once the table
  // runs short: a flood of them from one host takes its own oldest, never another's.
  enum : uint32_t { PENDING_PER_SOURCE = 4 };

  PENDING_S* Pending(uint32_t index) { return index < m_pending.size() ? &m_pending[index] : nullptr; }
  uint32_t PendingIndex(const PENDING_S* p) const { return static_cast<uint32_t>(p - m_pending.data()); }
  static PENDING_S* FromLink(tagWJ_NODE_S* n) { return wjListOwner<PENDING_S>(n, offsetof(PENDING_S, link)); }
  uint32_t ParamOf(const PENDING_S& p) const;
  PENDING_S* PendingFrom(const WJ_ADDR_S& addr);
  // A free record, made by giving up the oldest that never answered when there is none.
  PENDING_S* PendingFree();
  // Puts a session on a free record, now, on the used list.
  void PendingHold(PENDING_S& p, WjSessionHandle session, const WJ_ADDR_S& addr, uint32_t answered);
  // Closes the oldest pending session whose source never answered (of the address's
  // host when one is given); false when there is none.
  bool PendingEvict(const WJ_ADDR_S* host);
  // The record goes back to the free list; its session is closed unless kept (or an entry holds it).
  void PendingDelete(PENDING_S& p, bool keepSession);
  // The pending session becomes the entry's.
  void Bind(PENDING_S& p, ENTRY_S& e);
  // A new peer object named `name` for the pending session; its index, or NO_ENTRY.
  uint32_t PeerCreate(PENDING_S& p, const char* name);
  // The entry no longer has a session nor an address; its session is closed when `close`.
  void Unbind(ENTRY_S& e, bool close);
  uint32_t ConnectAtServer(uint32_t param);
  uint32_t ConnectAtClient(uint32_t param);
  // The entry's session now belongs to another node at its address: the entry
  // lets it go, and the session is taken as a newly connected pending one.
  uint32_t HandOver(ENTRY_S& e);

  CWJPeerEnv& m_env;
  CWJPeerTable& m_table;
  CWJPeerStatus& m_status;
  CWJPeerSync& m_sync;
  CWJPeerLogin& m_login;
  std::vector<PENDING_S> m_pending;
  tagWJ_NODE_LIST_S m_pendingFree{}, m_pendingUsed{};
};
