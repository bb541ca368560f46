// The peer class's sessions: incoming sessions waiting for a name, binding a
// session to an entry when it connects, drops, address changes, and the
// address hash.
#include <cstddef>
#include <cstring>

#include "p2p/node/wjPeer/wjClassPeer.h"
#include "p2p/transport/wjLog.h"
#include "p2p/node/wjPeer/wjPeerProto.h"

namespace {
bool SameAddr(const WJ_ADDR_S& a, const WJ_ADDR_S& b) {
  return std::memcmp(a.address, b.address, sizeof a.address) == 0 && a.port == b.port;
}
uint32_t Bucket(const WJ_ADDR_S& a, size_t n) {
  uint32_t sum = a.address[0] + a.address[1] + a.address[2] + a.address[3] + a.port;
  return static_cast<uint32_t>(sum % n);
}
const uint32_t kPendingTag = 0xFFFF;
}  // namespace

void CWJClassPeer::HashAdd(ENTRY_S& e) {
  if (m_hash.empty() || AddrIsNone(e.addr)) return;
  wjListAppend(m_hash[Bucket(e.addr, m_hash.size())], &e.hashLink);
}

void CWJClassPeer::HashRemove(ENTRY_S& e) { wjListRemove(&e.hashLink); }

uint32_t CWJClassPeer::PeerSearch(const WJ_ADDR_S& address) {
  if (m_hash.empty()) return NO_ENTRY;
  for (tagWJ_NODE_S* n = m_hash[Bucket(address, m_hash.size())].head; n; n = n->next) {
    ENTRY_S* e = wjListOwner<ENTRY_S>(n, offsetof(ENTRY_S, hashLink));
    if (e->status != 0 && SameAddr(e->addr, address)) return IndexOf(e);
  }
  return NO_ENTRY;
}

CWJClassPeer::PENDING_S* CWJClassPeer::PendingFrom(const WJ_ADDR_S& addr) {
  for (tagWJ_NODE_S* n = m_pendingUsed.head; n; n = n->next) {
    PENDING_S* p = wjListOwner<PENDING_S>(n, offsetof(PENDING_S, link));
    if (p->session != NO_SESSION && SameAddr(p->addr, addr)) return p;
  }
  return nullptr;
}

bool CWJClassPeer::PendingEvict(const WJ_ADDR_S* host) {
  for (tagWJ_NODE_S* n = m_pendingUsed.head; n; n = n->next) {
    PENDING_S* p = wjListOwner<PENDING_S>(n, offsetof(PENDING_S, link));
    if (p->answered || p->session == NO_SESSION) continue;
    if (host && std::memcmp(p->addr.address, host->address, sizeof host->address) != 0) continue;
    SockNewDelete(*p, false);
    return true;
  }
  return false;
}

void CWJClassPeer::SockNewDelete(PENDING_S& p, bool keepSession) {
  if (!keepSession && p.session != NO_SESSION) {
    // The session layer hands a known peer its old session again: when an entry
    // still holds it, it goes back to the entry instead of being closed.
    for (tagWJ_NODE_S* n = m_used.head; n && !keepSession; n = n->next) {
      ENTRY_S* e = wjListOwner<ENTRY_S>(n, offsetof(ENTRY_S, link));
      if (e->session != p.session) continue;
      m_socket->SetPeerParam(p.session, IndexOf(e) << 16);
      keepSession = true;
    }
  }
  if (!keepSession && p.session != NO_SESSION) m_socket->Delete(p.session);
  p.session = NO_SESSION;
  p.answered = 0;
  std::memset(&p.addr, 0, sizeof p.addr);
  wjListAppend(m_pendingFree, &p.link);
}

uint32_t CWJClassPeer::SocketNew(uint32_t pending) {
  if (!m_ready) return 0;
  // An init query proves nothing of its source until the source answers ours: a full
  // table gives way with its oldest record that never answered, so that a flood of
  // forged queries cannot keep a peer that follows the handshake out.
  PENDING_S* free = PendingFree();
  if (!free) return 0;
  PENDING_S& p = *free;
  const uint32_t param = (PendingIndex(&p) << 16) | kPendingTag;
  WJ_ADDR_S from{};
  int32_t slot = m_socket->Add(&from, pending, param);
  // The sessions of such records are the first to make room in the session table too.
  if (slot < 0 && PendingEvict(nullptr)) slot = m_socket->Add(&from, pending, param);
  if (slot < 0) {
    // The session table is full: give up one peer that may go, then try once more.
    m_unsolicited = true;
    uint32_t freed = GetOld();
    m_unsolicited = false;
    if (!freed) {
      wjLogOut(0, "ClassPeer::SockNewAdd, Release old peer failed");
      return 0;
    }
    slot = m_socket->Add(&from, pending, param);
    if (slot < 0) {
      wjLogOut(0, "ClassPeer::SockNewAdd, Add socket failed");
      return 0;
    }
  }
  // A peer that starts its session again from the same address gets the session
  // its entry holds: it stays the entry's, or its messages would wait unbound.
  if (ENTRY_S* e = Entry(PeerSearch(from))) {
    if (e->session == static_cast<uint32_t>(slot)) {
      m_socket->SetPeerParam(e->session, IndexOf(e) << 16);
      return 1;
    }
  }
  uint32_t sameHost = 0, used = 1;
  for (tagWJ_NODE_S* n = m_pendingUsed.head; n;) {
    tagWJ_NODE_S* next = n->next;
    PENDING_S* q = wjListOwner<PENDING_S>(n, offsetof(PENDING_S, link));
    if (q->session == static_cast<uint32_t>(slot) || SameAddr(q->addr, from)) {
      SockNewDelete(*q, true);
    } else {
      ++used;
      if (!q->answered && std::memcmp(q->addr.address, from.address, sizeof from.address) == 0) ++sameHost;
    }
    n = next;
  }
  // Only once the table runs short: peers behind one NAT (one host, many ports) that
  // open together must not push each other out while there is room.
  if (sameHost >= PENDING_PER_SOURCE && used * 4 > m_pending.size() * 3) PendingEvict(&from);
  PendingHold(p, static_cast<uint32_t>(slot), from, 0);
  return 1;
}

CWJClassPeer::PENDING_S* CWJClassPeer::PendingFree() {
  if (!m_pendingFree.head) PendingEvict(nullptr);
  tagWJ_NODE_S* head = m_pendingFree.head;
  return head ? wjListOwner<PENDING_S>(head, offsetof(PENDING_S, link)) : nullptr;
}

void CWJClassPeer::PendingHold(PENDING_S& p, uint32_t session, const WJ_ADDR_S& addr, uint32_t answered) {
  p.session = session;
  p.arrival = m_second;
  p.addr = addr;
  p.answered = answered;
  wjListAppend(m_pendingUsed, &p.link);
}

uint32_t CWJClassPeer::SockNewPeerCreate(PENDING_S& p, const char* name) {
  m_unsolicited = true;
  uint32_t object = m_proc->ObjAdd(name, 0, 0, 0x10000, nullptr);
  m_unsolicited = false;
  if (!object) {
    wjLogOut(0, "ClassPeer:SockNewPeerCreate, Add peer object failed, Name=%s", name);
    SockNewDelete(p, false);
    return NO_ENTRY;
  }
  wjLogOut(3, "ClassPeer:SockNewPeerCreate, Add peer object success, Name=%s", name);
  ENTRY_S* e = EntryOf(object);
  if (!e) {
    SockNewDelete(p, false);
    return NO_ENTRY;
  }
  if (e->session != NO_SESSION && e->session != p.session) m_socket->Delete(e->session);
  e->session = p.session;
  HashRemove(*e);
  e->addr = p.addr;
  HashAdd(*e);
  m_socket->SetPeerParam(e->session, IndexOf(e) << 16);
  e->connected = 1;
  SetStatus(*e, 1);
  e->lastActive = m_second;
  SockNewDelete(p, true);
  return IndexOf(e);
}

void CWJClassPeer::SockNewPeerMove(PENDING_S& p, ENTRY_S& e) {
  if (e.session != NO_SESSION && e.session != p.session) m_socket->Delete(e.session);
  e.session = p.session;
  HashRemove(e);
  e.addr = p.addr;
  HashAdd(e);
  m_socket->SetPeerParam(e.session, IndexOf(&e) << 16);
  e.connected = 1;
  e.lastActive = m_second;
  SockNewDelete(p, true);
}

uint32_t CWJClassPeer::SocketConnect(uint32_t param) {
  if (!m_ready) return 0;
  return m_server ? SocketConnectAtServer(param) : SocketConnectAtClient(param);
}

uint32_t CWJClassPeer::SocketConnectAtServer(uint32_t param) {
  char announced[128] = "";
  if ((param & 0xFFFFu) == kPendingTag) {
    PENDING_S* p = Pending(param >> 16);
    if (!p || p->session == NO_SESSION) return 0;
    p->answered = 1;
    if (!m_socket->GetPeerName(p->session, announced, sizeof announced) || !announced[0]) return 0;
    if (uint32_t other = m_proc->ObjGetID(announced)) {
      if (!EntryOf(other)) {
        SockNewDelete(*p, false);
        return 0;
      }
    }
    uint32_t found = PeerSearch(p->addr);
    if (ENTRY_S* e = Entry(found)) {
      char name[128];
      PeerName(*e, name, sizeof name);
      if (std::strcmp(name, announced) == 0 || wjPeerIsAddrName(name)) {
        e->connected = 1;
        e->lastActive = m_second;
        SetStatus(*e, 1);
        return 1;
      }
      m_proc->ObjDelete(e->object);
    }
    char addrName[128];
    if (!wjPeerAddrName(&p->addr, addrName, sizeof addrName)) {
      SockNewDelete(*p, false);
      return 0;
    }
    SockNewPeerCreate(*p, addrName);
    return 1;
  }
  ENTRY_S* e = Entry(param >> 16);
  if (!e || e->status == 0) return 0;
  char name[128];
  PeerName(*e, name, sizeof name);
  if (e->session == NO_SESSION || !m_socket->GetPeerName(e->session, announced, sizeof announced) || !announced[0] ||
      !name[0])
    return 0;
  e->connected = 1;
  e->lastActive = m_second;
  if (std::strcmp(name, announced) != 0 && !wjPeerIsAddrName(name)) SetStatus(*e, 1);
  return 1;
}

uint32_t CWJClassPeer::SocketConnectAtClient(uint32_t param) {
  char announced[128] = "";
  if ((param & 0xFFFFu) == kPendingTag) {
    PENDING_S* p = Pending(param >> 16);
    if (!p || p->session == NO_SESSION) return 0;
    p->answered = 1;
    if (!m_socket->GetPeerName(p->session, announced, sizeof announced) || !announced[0]) return 0;
    uint32_t object = m_proc->ObjGetID(announced);
    if (!object) {
      uint32_t at = PeerSearch(p->addr);
      if (ENTRY_S* old = Entry(at)) {
        // A peer that is connected or logged in keeps its object: the newcomer
        // from the same address is turned away instead.
        if (old->connected || old->status == 3 || IsServerLike(*old) || (old->flags & FLAG_FIXED)) {
          SockNewDelete(*p, false);
          return 0;
        }
        m_proc->ObjDelete(old->object);
      }
      uint32_t index = SockNewPeerCreate(*p, announced);
      ENTRY_S* e = Entry(index);
      if (!e) return 0;
      m_proc->ObjDisp(e->object, 1);
      return 1;
    }
    ENTRY_S* e = EntryOf(object);
    if (!e) {
      SockNewDelete(*p, false);
      return 0;
    }
    if (!AddrIsNone(e->addr) && !SameAddr(e->addr, p->addr)) {
      SendStatusOrQueue(*e);
      return 1;
    }
    e->connected = 1;
    e->lastActive = m_second;
    if (e->status >= 2) {
      SockNewPeerMove(*p, *e);
      ClearWork(*e, WORK_SELF_SYNC);
      SelfSync(*e);
    } else {
      SendStatusOrQueue(*e);
    }
    return 1;
  }
  ENTRY_S* ep = Entry(param >> 16);
  if (!ep || ep->status == 0) return 0;
  ENTRY_S& e = *ep;
  if (e.session == NO_SESSION || !m_socket->GetPeerName(e.session, announced, sizeof announced) || !announced[0])
    return 0;
  e.connected = 1;
  e.lastActive = m_second;
  if (IsServerLike(e)) {
    if (m_loginPending) m_loginSendPending = 1;
    ClearWork(e, WORK_SELF_SYNC);
  } else if (e.flags & FLAG_FIXED) {
    ClearWork(e, WORK_SELF_SYNC);
  } else {
    char name[128];
    PeerName(e, name, sizeof name);
    if (std::strcmp(name, announced) != 0) {
      // A connect under another name comes only from a handshake completed at the
      // entry's address: another node holds that address now (a new process bound
      // to the old one's port). Its traffic must not be taken as the old peer's.
      if (name[0] && !wjPeerIsAddrName(name)) return SockNewPeerHandOver(e);
      SendStatusOrQueue(e);
      return 1;
    }
    if (e.status < 2) {
      m_proc->ObjDisp(e.object, 1);
      return 1;
    }
    ClearWork(e, WORK_SELF_SYNC);
  }
  ClearWork(e, 0);
  SelfSync(e);
  return 1;
}

uint32_t CWJClassPeer::SockNewPeerHandOver(ENTRY_S& e) {
  const uint32_t session = e.session;
  const WJ_ADDR_S addr = e.addr;
  e.session = NO_SESSION;
  e.connected = 0;
  HashRemove(e);
  std::memset(&e.addr, 0, sizeof e.addr);
  // The node the entry was in step with is no longer where it was; the server is
  // asked where it is now.
  PeerOffline(e);
  SendStatusOrQueue(e);
  PENDING_S* free = PendingFree();
  if (!free) {
    // No record to hold it: the new node opens again and is met as a newcomer then.
    m_socket->Delete(session);
    return 0;
  }
  PENDING_S& p = *free;
  PendingHold(p, session, addr, 1);
  const uint32_t param = (PendingIndex(&p) << 16) | kPendingTag;
  m_socket->SetPeerParam(session, param);
  return SocketConnectAtClient(param);
}

uint32_t CWJClassPeer::SocketDrop(uint32_t param) {
  if (!m_ready) return 0;
  if ((param & 0xFFFFu) == kPendingTag) {
    PENDING_S* p = Pending(param >> 16);
    if (!p || p->session == NO_SESSION) return 0;
    SockNewDelete(*p, false);
    return 1;
  }
  ENTRY_S* e = Entry(param >> 16);
  if (!e || !e->object) return 0;
  if (IsServerLike(*e)) {
    m_proc->ObjNotify(e->object, NOTIFY_SERVER_DROP, 0, 0);
    return 1;
  }
  if (e->flags & FLAG_FIXED) return 0;
  m_proc->ObjNotify(e->object, NOTIFY_DROP, 0, 0);
  return 1;
}

uint32_t CWJClassPeer::SocketAddrChange(uint32_t) {
  if (!m_ready || m_serverEntry == NO_ENTRY) return 0;
  m_proc->ObjNotify(m_entries[m_serverEntry].object, NOTIFY_ADDR_CHANGE, 0, 0);
  return 1;
}
