// The peer class's sessions: incoming sessions waiting for a name, binding a
// session to an entry when it connects, drops, address changes, and the
// address hash.
#include <cstddef>
#include <cstring>

#include "p2p/node/wjPeer/wjClassPeer.h"
#include "p2p/transport/wjLog.h"
#include "p2p/node/wjPeer/wjPeerProto.h"

namespace {
const uint32_t kPendingTag = 0xFFFF;
}  // namespace

CWJClassPeer::PENDING_S* CWJClassPeer::PendingFrom(const WJ_ADDR_S& addr) {
  for (tagWJ_NODE_S* n = m_pendingUsed.head; n; n = n->next) {
    PENDING_S* p = wjListOwner<PENDING_S>(n, offsetof(PENDING_S, link));
    if (p->session != NO_SESSION && CWJPeerTable::SameAddr(p->addr, addr)) return p;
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
    for (tagWJ_NODE_S* n = m_table.Used().head; n && !keepSession; n = n->next) {
      ENTRY_S* e = CWJPeerTable::FromLink(n);
      if (e->session != p.session) continue;
      m_table.Socket().SetPeerParam(p.session, m_table.IndexOf(e) << 16);
      keepSession = true;
    }
  }
  if (!keepSession && p.session != NO_SESSION) m_table.Socket().Delete(p.session);
  p.session = NO_SESSION;
  p.answered = 0;
  std::memset(&p.addr, 0, sizeof p.addr);
  wjListAppend(m_pendingFree, &p.link);
}

uint32_t CWJClassPeer::SocketNew(uint32_t pending) {
  if (!m_table.Ready()) return 0;
  // An init query proves nothing of its source until the source answers ours: a full
  // table gives way with its oldest record that never answered, so that a flood of
  // forged queries cannot keep a peer that follows the handshake out.
  PENDING_S* free = PendingFree();
  if (!free) return 0;
  PENDING_S& p = *free;
  const uint32_t param = (PendingIndex(&p) << 16) | kPendingTag;
  WJ_ADDR_S from{};
  int32_t slot = m_table.Socket().Add(&from, pending, param);
  // The sessions of such records are the first to make room in the session table too.
  if (slot < 0 && PendingEvict(nullptr)) slot = m_table.Socket().Add(&from, pending, param);
  if (slot < 0) {
    // The session table is full: give up one peer that may go, then try once more.
    m_table.SetUnsolicited(true);
    uint32_t freed = m_table.GetOld();
    m_table.SetUnsolicited(false);
    if (!freed) {
      wjLogOut(0, "ClassPeer::SockNewAdd, Release old peer failed");
      return 0;
    }
    slot = m_table.Socket().Add(&from, pending, param);
    if (slot < 0) {
      wjLogOut(0, "ClassPeer::SockNewAdd, Add socket failed");
      return 0;
    }
  }
  // A peer that starts its session again from the same address gets the session
  // its entry holds: it stays the entry's, or its messages would wait unbound.
  if (ENTRY_S* e = m_table.Entry(m_table.Search(from))) {
    if (e->session == static_cast<uint32_t>(slot)) {
      m_table.Socket().SetPeerParam(e->session, m_table.IndexOf(e) << 16);
      return 1;
    }
  }
  uint32_t sameHost = 0, used = 1;
  for (tagWJ_NODE_S* n = m_pendingUsed.head; n;) {
    tagWJ_NODE_S* next = n->next;
    PENDING_S* q = wjListOwner<PENDING_S>(n, offsetof(PENDING_S, link));
    if (q->session == static_cast<uint32_t>(slot) || CWJPeerTable::SameAddr(q->addr, from)) {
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
  p.arrival = m_table.Second();
  p.addr = addr;
  p.answered = answered;
  wjListAppend(m_pendingUsed, &p.link);
}

uint32_t CWJClassPeer::SockNewPeerCreate(PENDING_S& p, const char* name) {
  m_table.SetUnsolicited(true);
  uint32_t object = m_table.Node().ObjAdd(name, 0, 0, 0x10000, nullptr);
  m_table.SetUnsolicited(false);
  if (!object) {
    wjLogOut(0, "ClassPeer:SockNewPeerCreate, Add peer object failed, Name=%s", name);
    SockNewDelete(p, false);
    return NO_ENTRY;
  }
  wjLogOut(3, "ClassPeer:SockNewPeerCreate, Add peer object success, Name=%s", name);
  ENTRY_S* e = m_table.EntryOf(object);
  if (!e) {
    SockNewDelete(p, false);
    return NO_ENTRY;
  }
  if (e->session != NO_SESSION && e->session != p.session) m_table.Socket().Delete(e->session);
  e->session = p.session;
  m_table.HashRemove(*e);
  e->addr = p.addr;
  m_table.HashAdd(*e);
  m_table.Socket().SetPeerParam(e->session, m_table.IndexOf(e) << 16);
  e->connected = 1;
  m_table.SetStatus(*e, 1);
  e->lastActive = m_table.Second();
  SockNewDelete(p, true);
  return m_table.IndexOf(e);
}

void CWJClassPeer::SockNewPeerMove(PENDING_S& p, ENTRY_S& e) {
  if (e.session != NO_SESSION && e.session != p.session) m_table.Socket().Delete(e.session);
  e.session = p.session;
  m_table.HashRemove(e);
  e.addr = p.addr;
  m_table.HashAdd(e);
  m_table.Socket().SetPeerParam(e.session, m_table.IndexOf(&e) << 16);
  e.connected = 1;
  e.lastActive = m_table.Second();
  SockNewDelete(p, true);
}

uint32_t CWJClassPeer::SocketConnect(uint32_t param) {
  if (!m_table.Ready()) return 0;
  return m_table.IsServerRole() ? SocketConnectAtServer(param) : SocketConnectAtClient(param);
}

uint32_t CWJClassPeer::SocketConnectAtServer(uint32_t param) {
  char announced[128] = "";
  if ((param & 0xFFFFu) == kPendingTag) {
    PENDING_S* p = Pending(param >> 16);
    if (!p || p->session == NO_SESSION) return 0;
    p->answered = 1;
    if (!m_table.Socket().GetPeerName(p->session, announced, sizeof announced) || !announced[0]) return 0;
    if (uint32_t other = m_table.Node().ObjGetID(announced)) {
      if (!m_table.EntryOf(other)) {
        SockNewDelete(*p, false);
        return 0;
      }
    }
    uint32_t found = m_table.Search(p->addr);
    if (ENTRY_S* e = m_table.Entry(found)) {
      char name[128];
      m_table.PeerName(*e, name, sizeof name);
      if (std::strcmp(name, announced) == 0 || wjPeerIsAddrName(name)) {
        e->connected = 1;
        e->lastActive = m_table.Second();
        m_table.SetStatus(*e, 1);
        return 1;
      }
      m_table.Node().ObjDelete(e->object);
    }
    char addrName[128];
    if (!wjPeerAddrName(&p->addr, addrName, sizeof addrName)) {
      SockNewDelete(*p, false);
      return 0;
    }
    SockNewPeerCreate(*p, addrName);
    return 1;
  }
  ENTRY_S* e = m_table.Entry(param >> 16);
  if (!e || e->status == 0) return 0;
  char name[128];
  m_table.PeerName(*e, name, sizeof name);
  if (e->session == NO_SESSION || !m_table.Socket().GetPeerName(e->session, announced, sizeof announced) ||
      !announced[0] || !name[0])
    return 0;
  e->connected = 1;
  e->lastActive = m_table.Second();
  if (std::strcmp(name, announced) != 0 && !wjPeerIsAddrName(name)) m_table.SetStatus(*e, 1);
  return 1;
}

uint32_t CWJClassPeer::SocketConnectAtClient(uint32_t param) {
  char announced[128] = "";
  if ((param & 0xFFFFu) == kPendingTag) {
    PENDING_S* p = Pending(param >> 16);
    if (!p || p->session == NO_SESSION) return 0;
    p->answered = 1;
    if (!m_table.Socket().GetPeerName(p->session, announced, sizeof announced) || !announced[0]) return 0;
    uint32_t object = m_table.Node().ObjGetID(announced);
    if (!object) {
      uint32_t at = m_table.Search(p->addr);
      if (ENTRY_S* old = m_table.Entry(at)) {
        // A peer that is connected or logged in keeps its object: the newcomer
        // from the same address is turned away instead.
        if (old->connected || old->status == 3 || m_table.IsServerLike(*old) || (old->flags & FLAG_FIXED)) {
          SockNewDelete(*p, false);
          return 0;
        }
        m_table.Node().ObjDelete(old->object);
      }
      uint32_t index = SockNewPeerCreate(*p, announced);
      ENTRY_S* e = m_table.Entry(index);
      if (!e) return 0;
      m_table.Node().ObjDisp(e->object, 1);
      return 1;
    }
    ENTRY_S* e = m_table.EntryOf(object);
    if (!e) {
      SockNewDelete(*p, false);
      return 0;
    }
    if (!CWJPeerTable::AddrIsNone(e->addr) && !CWJPeerTable::SameAddr(e->addr, p->addr)) {
      SendStatusOrQueue(*e);
      return 1;
    }
    e->connected = 1;
    e->lastActive = m_table.Second();
    if (e->status >= 2) {
      SockNewPeerMove(*p, *e);
      m_table.ClearWork(*e, WORK_SELF_SYNC);
      SelfSync(*e);
    } else {
      SendStatusOrQueue(*e);
    }
    return 1;
  }
  ENTRY_S* ep = m_table.Entry(param >> 16);
  if (!ep || ep->status == 0) return 0;
  ENTRY_S& e = *ep;
  if (e.session == NO_SESSION || !m_table.Socket().GetPeerName(e.session, announced, sizeof announced) || !announced[0])
    return 0;
  e.connected = 1;
  e.lastActive = m_table.Second();
  if (m_table.IsServerLike(e)) {
    if (m_loginPending) m_loginSendPending = 1;
    m_table.ClearWork(e, WORK_SELF_SYNC);
  } else if (e.flags & FLAG_FIXED) {
    m_table.ClearWork(e, WORK_SELF_SYNC);
  } else {
    char name[128];
    m_table.PeerName(e, name, sizeof name);
    if (std::strcmp(name, announced) != 0) {
      // A connect under another name comes only from a handshake completed at the
      // entry's address: another node holds that address now (a new process bound
      // to the old one's port). Its traffic must not be taken as the old peer's.
      if (name[0] && !wjPeerIsAddrName(name)) return SockNewPeerHandOver(e);
      SendStatusOrQueue(e);
      return 1;
    }
    if (e.status < 2) {
      m_table.Node().ObjDisp(e.object, 1);
      return 1;
    }
    m_table.ClearWork(e, WORK_SELF_SYNC);
  }
  m_table.ClearWork(e, 0);
  SelfSync(e);
  return 1;
}

uint32_t CWJClassPeer::SockNewPeerHandOver(ENTRY_S& e) {
  const uint32_t session = e.session;
  const WJ_ADDR_S addr = e.addr;
  e.session = NO_SESSION;
  e.connected = 0;
  m_table.HashRemove(e);
  std::memset(&e.addr, 0, sizeof e.addr);
  // The node the entry was in step with is no longer where it was; the server is
  // asked where it is now.
  PeerOffline(e);
  SendStatusOrQueue(e);
  PENDING_S* free = PendingFree();
  if (!free) {
    // No record to hold it: the new node opens again and is met as a newcomer then.
    m_table.Socket().Delete(session);
    return 0;
  }
  PENDING_S& p = *free;
  PendingHold(p, session, addr, 1);
  const uint32_t param = (PendingIndex(&p) << 16) | kPendingTag;
  m_table.Socket().SetPeerParam(session, param);
  return SocketConnectAtClient(param);
}

uint32_t CWJClassPeer::SocketDrop(uint32_t param) {
  if (!m_table.Ready()) return 0;
  if ((param & 0xFFFFu) == kPendingTag) {
    PENDING_S* p = Pending(param >> 16);
    if (!p || p->session == NO_SESSION) return 0;
    SockNewDelete(*p, false);
    return 1;
  }
  ENTRY_S* e = m_table.Entry(param >> 16);
  if (!e || !e->object) return 0;
  if (m_table.IsServerLike(*e)) {
    m_table.Node().ObjNotify(e->object, NOTIFY_SERVER_DROP, 0, 0);
    return 1;
  }
  if (e->flags & FLAG_FIXED) return 0;
  m_table.Node().ObjNotify(e->object, NOTIFY_DROP, 0, 0);
  return 1;
}

uint32_t CWJClassPeer::SocketAddrChange(uint32_t) {
  if (!m_table.Ready() || m_table.ServerIndex() == NO_ENTRY) return 0;
  m_table.Node().ObjNotify((*m_table.Server()).object, NOTIFY_ADDR_CHANGE, 0, 0);
  return 1;
}
