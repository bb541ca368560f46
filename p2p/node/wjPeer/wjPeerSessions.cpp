// The peer class's sessions: incoming sessions waiting for a name, binding a
// session to an entry when it connects, drops, address changes.
#include "p2p/node/wjPeer/wjPeerSessions.h"

#include <cstddef>
#include <cstring>

#include "p2p/node/wjPeer/wjPeerLogin.h"
#include "p2p/node/wjPeer/wjPeerProto.h"
#include "p2p/node/wjPeer/wjPeerStatus.h"
#include "p2p/node/wjPeer/wjPeerSync.h"
#include "p2p/transport/wjLog.h"

namespace {
const uint32_t kPendingTag = 0xFFFF;

const uint32_t NO_ENTRY = CWJPeerTable::NO_ENTRY;
}  // namespace

void CWJPeerSessions::Open(uint32_t entries) {
  m_pending.assign(entries < 512 ? 32 : entries / 16, PENDING_S{});
  wjListInit(m_pendingFree);
  wjListInit(m_pendingUsed);
  for (PENDING_S& p : m_pending) {
    wjLinkInit(p.link);
    p.session = kWjNoSession;
    wjListAppend(m_pendingFree, &p.link);
  }
}

void CWJPeerSessions::Close() {
  for (PENDING_S& p : m_pending)
    if (p.session != kWjNoSession) m_env.Socket().Delete(p.session.Raw());
  m_pending.clear();
  wjListInit(m_pendingFree);
  wjListInit(m_pendingUsed);
}

uint32_t CWJPeerSessions::Used() const {
  uint32_t n = 0;
  for (const tagWJ_NODE_S* p = m_pendingUsed.head; p; p = p->next) ++n;
  return n;
}

uint32_t CWJPeerSessions::ParamOf(const PENDING_S& p) const { return (PendingIndex(&p) << 16) | kPendingTag; }

void CWJPeerSessions::Expire(uint32_t seconds) {
  for (tagWJ_NODE_S* n = m_pendingUsed.head; n;) {
    tagWJ_NODE_S* next = n->next;
    PENDING_S* p = FromLink(n);
    if (seconds - p->arrival >= 6) PendingDelete(*p, false);
    n = next;
  }
}

CWJPeerSessions::PENDING_S* CWJPeerSessions::PendingFrom(const WJ_ADDR_S& addr) {
  for (tagWJ_NODE_S* n = m_pendingUsed.head; n; n = n->next) {
    PENDING_S* p = FromLink(n);
    if (p->session != kWjNoSession && wjPeerSameAddr(p->addr, addr)) return p;
  }
  return nullptr;
}

bool CWJPeerSessions::PendingEvict(const WJ_ADDR_S* host) {
  for (tagWJ_NODE_S* n = m_pendingUsed.head; n; n = n->next) {
    PENDING_S* p = FromLink(n);
    if (p->answered || p->session == kWjNoSession) continue;
    if (host && std::memcmp(p->addr.address, host->address, sizeof host->address) != 0) continue;
    PendingDelete(*p, false);
    return true;
  }
  return false;
}

void CWJPeerSessions::PendingDelete(PENDING_S& p, bool keepSession) {
  if (!keepSession && p.session != kWjNoSession) {
    // The session layer hands a known peer its old session again: when an entry
    // still holds it, it goes back to the entry instead of being closed.
    for (tagWJ_NODE_S* n = m_table.Used().head; n && !keepSession; n = n->next) {
      ENTRY_S* e = CWJPeerTable::FromLink(n);
      if (e->session != p.session) continue;
      m_env.Socket().SetPeerParam(p.session.Raw(), m_table.IndexOf(e) << 16);
      keepSession = true;
    }
  }
  if (!keepSession && p.session != kWjNoSession) m_env.Socket().Delete(p.session.Raw());
  p.session = kWjNoSession;
  p.answered = 0;
  std::memset(&p.addr, 0, sizeof p.addr);
  wjListAppend(m_pendingFree, &p.link);
}

uint32_t CWJPeerSessions::SocketNew(uint32_t pending) {
  if (!m_table.Ready()) return 0;
  // An init query proves nothing of its source until the source answers ours: a full
  // table gives way with its oldest record that never answered, so that a flood of
  // forged queries cannot keep a peer that follows the handshake out.
  PENDING_S* free = PendingFree();
  if (!free) return 0;
  PENDING_S& p = *free;
  const uint32_t param = ParamOf(p);
  WJ_ADDR_S from{};
  int32_t slot = m_env.Socket().Add(&from, pending, param);
  // The sessions of such records are the first to make room in the session table too.
  if (slot < 0 && PendingEvict(nullptr)) slot = m_env.Socket().Add(&from, pending, param);
  if (slot < 0) {
    // The session table is full: give up one peer that may go, then try once more.
    m_table.SetUnsolicited(true);
    uint32_t freed = m_table.GetOld();
    m_table.SetUnsolicited(false);
    if (!freed) {
      wjLogOut(0, "ClassPeer::SockNewAdd, Release old peer failed");
      return 0;
    }
    slot = m_env.Socket().Add(&from, pending, param);
    if (slot < 0) {
      wjLogOut(0, "ClassPeer::SockNewAdd, Add socket failed");
      return 0;
    }
  }
  const WjSessionHandle session = WjSessionHandle::FromRaw(static_cast<uint32_t>(slot));
  // A peer that starts its session again from the same address gets the session
  // its entry holds: it stays the entry's, or its messages would wait unbound.
  if (ENTRY_S* e = m_table.Entry(m_table.Search(from))) {
    if (e->session == session) {
      m_env.Socket().SetPeerParam(e->session.Raw(), m_table.IndexOf(e) << 16);
      return 1;
    }
  }
  uint32_t sameHost = 0, used = 1;
  for (tagWJ_NODE_S* n = m_pendingUsed.head; n;) {
    tagWJ_NODE_S* next = n->next;
    PENDING_S* q = FromLink(n);
    if (q->session == session || wjPeerSameAddr(q->addr, from)) {
      PendingDelete(*q, true);
    } else {
      ++used;
      if (!q->answered && std::memcmp(q->addr.address, from.address, sizeof from.address) == 0) ++sameHost;
    }
    n = next;
  }
  // Only once the table runs short: peers behind one NAT (one host, many ports) that
  // open together must not push each other out while there is room.
  if (sameHost >= PENDING_PER_SOURCE && used * 4 > m_pending.size() * 3) PendingEvict(&from);
  PendingHold(p, session, from, 0);
  return 1;
}

CWJPeerSessions::PENDING_S* CWJPeerSessions::PendingFree() {
  if (!m_pendingFree.head) PendingEvict(nullptr);
  tagWJ_NODE_S* head = m_pendingFree.head;
  return head ? FromLink(head) : nullptr;
}

void CWJPeerSessions::PendingHold(PENDING_S& p, WjSessionHandle session, const WJ_ADDR_S& addr, uint32_t answered) {
  p.session = session;
  p.arrival = m_env.Second();
  p.addr = addr;
  p.answered = answered;
  wjListAppend(m_pendingUsed, &p.link);
}

uint32_t CWJPeerSessions::PeerCreate(PENDING_S& p, const char* name) {
  m_table.SetUnsolicited(true);
  uint32_t object = m_env.Node().ObjAdd(name, 0, 0, 0x10000, nullptr);
  m_table.SetUnsolicited(false);
  if (!object) {
    wjLogOut(0, "ClassPeer:SockNewPeerCreate, Add peer object failed, Name=%s", name);
    PendingDelete(p, false);
    return NO_ENTRY;
  }
  wjLogOut(3, "ClassPeer:SockNewPeerCreate, Add peer object success, Name=%s", name);
  ENTRY_S* e = m_table.EntryOf(WjPeerId::FromRaw(object));
  if (!e) {
    PendingDelete(p, false);
    return NO_ENTRY;
  }
  Bind(p, *e);
  m_table.SetStatus(*e, 1);
  return m_table.IndexOf(e);
}

void CWJPeerSessions::Bind(PENDING_S& p, ENTRY_S& e) {
  if (e.session != kWjNoSession && e.session != p.session) m_env.Socket().Delete(e.session.Raw());
  e.session = p.session;
  m_table.HashRemove(e);
  e.addr = p.addr;
  m_table.HashAdd(e);
  m_env.Socket().SetPeerParam(e.session.Raw(), m_table.IndexOf(&e) << 16);
  e.connected = 1;
  e.lastActive = m_env.Second();
  PendingDelete(p, true);
}

uint32_t CWJPeerSessions::SocketConnect(uint32_t param) {
  if (!m_table.Ready()) return 0;
  return m_env.IsServerRole() ? ConnectAtServer(param) : ConnectAtClient(param);
}

uint32_t CWJPeerSessions::ConnectAtServer(uint32_t param) {
  char announced[128] = "";
  if ((param & 0xFFFFu) == kPendingTag) {
    PENDING_S* p = Pending(param >> 16);
    if (!p || p->session == kWjNoSession) return 0;
    p->answered = 1;
    if (!m_env.Socket().GetPeerName(p->session.Raw(), announced, sizeof announced) || !announced[0]) return 0;
    if (uint32_t other = m_env.Node().ObjGetID(announced)) {
      if (!m_table.EntryOf(WjPeerId::FromRaw(other))) {
        PendingDelete(*p, false);
        return 0;
      }
    }
    uint32_t found = m_table.Search(p->addr);
    if (ENTRY_S* e = m_table.Entry(found)) {
      char name[128];
      m_table.PeerName(*e, name, sizeof name);
      if (std::strcmp(name, announced) == 0 || wjPeerIsAddrName(name)) {
        e->connected = 1;
        e->lastActive = m_env.Second();
        m_table.SetStatus(*e, 1);
        return 1;
      }
      m_env.Node().ObjDelete(e->object.Raw());
    }
    char addrName[128];
    if (!wjPeerAddrName(&p->addr, addrName, sizeof addrName)) {
      PendingDelete(*p, false);
      return 0;
    }
    PeerCreate(*p, addrName);
    return 1;
  }
  ENTRY_S* e = m_table.Entry(param >> 16);
  if (!e || e->status == 0) return 0;
  char name[128];
  m_table.PeerName(*e, name, sizeof name);
  if (e->session == kWjNoSession || !m_env.Socket().GetPeerName(e->session.Raw(), announced, sizeof announced) ||
      !announced[0] || !name[0])
    return 0;
  e->connected = 1;
  e->lastActive = m_env.Second();
  if (std::strcmp(name, announced) != 0 && !wjPeerIsAddrName(name)) m_table.SetStatus(*e, 1);
  return 1;
}

uint32_t CWJPeerSessions::ConnectAtClient(uint32_t param) {
  char announced[128] = "";
  if ((param & 0xFFFFu) == kPendingTag) {
    PENDING_S* p = Pending(param >> 16);
    if (!p || p->session == kWjNoSession) return 0;
    p->answered = 1;
    if (!m_env.Socket().GetPeerName(p->session.Raw(), announced, sizeof announced) || !announced[0]) return 0;
    uint32_t object = m_env.Node().ObjGetID(announced);
    if (!object) {
      uint32_t at = m_table.Search(p->addr);
      if (ENTRY_S* old = m_table.Entry(at)) {
        // A peer that is connected or logged in keeps its object: the newcomer
        // from the same address is turned away instead.
        if (old->connected || old->status == 3 || m_table.IsServerLike(*old) ||
            (old->flags & CWJPeerTable::FLAG_FIXED)) {
          PendingDelete(*p, false);
          return 0;
        }
        m_env.Node().ObjDelete(old->object.Raw());
      }
      uint32_t index = PeerCreate(*p, announced);
      ENTRY_S* e = m_table.Entry(index);
      if (!e) return 0;
      m_env.Node().ObjDisp(e->object.Raw(), 1);
      return 1;
    }
    ENTRY_S* e = m_table.EntryOf(WjPeerId::FromRaw(object));
    if (!e) {
      PendingDelete(*p, false);
      return 0;
    }
    if (!wjPeerAddrIsNone(e->addr) && !wjPeerSameAddr(e->addr, p->addr)) {
      m_status.AskOrQueue(*e);
      return 1;
    }
    e->connected = 1;
    e->lastActive = m_env.Second();
    if (e->status >= 2) {
      Bind(*p, *e);
      m_table.ClearWork(*e, CWJPeerTable::WORK_SELF_SYNC);
      m_sync.SelfSync(*e);
    } else {
      m_status.AskOrQueue(*e);
    }
    return 1;
  }
  ENTRY_S* ep = m_table.Entry(param >> 16);
  if (!ep || ep->status == 0) return 0;
  ENTRY_S& e = *ep;
  if (e.session == kWjNoSession || !m_env.Socket().GetPeerName(e.session.Raw(), announced, sizeof announced) ||
      !announced[0])
    return 0;
  e.connected = 1;
  e.lastActive = m_env.Second();
  if (m_table.IsServerLike(e)) {
    m_login.ServerConnected();
    m_table.ClearWork(e, CWJPeerTable::WORK_SELF_SYNC);
  } else if (e.flags & CWJPeerTable::FLAG_FIXED) {
    m_table.ClearWork(e, CWJPeerTable::WORK_SELF_SYNC);
  } else {
    char name[128];
    m_table.PeerName(e, name, sizeof name);
    if (std::strcmp(name, announced) != 0) {
      // A connect under another name comes only from a handshake completed at the
      // entry's address: another node holds that address now (a new process bound
      // to the old one's port). Its traffic must not be taken as the old peer's.
      if (name[0] && !wjPeerIsAddrName(name)) return HandOver(e);
      m_status.AskOrQueue(e);
      return 1;
    }
    if (e.status < 2) {
      m_env.Node().ObjDisp(e.object.Raw(), 1);
      return 1;
    }
    m_table.ClearWork(e, CWJPeerTable::WORK_SELF_SYNC);
  }
  m_table.ClearWork(e, 0);
  m_sync.SelfSync(e);
  return 1;
}

uint32_t CWJPeerSessions::HandOver(ENTRY_S& e) {
  const WjSessionHandle session = e.session;
  const WJ_ADDR_S addr = e.addr;
  Unbind(e, false);
  // The node the entry was in step with is no longer where it was; the server is
  // asked where it is now.
  m_status.PeerOffline(e);
  m_status.AskOrQueue(e);
  PENDING_S* free = PendingFree();
  if (!free) {
    // No record to hold it: the new node opens again and is met as a newcomer then.
    m_env.Socket().Delete(session.Raw());
    return 0;
  }
  PENDING_S& p = *free;
  PendingHold(p, session, addr, 1);
  const uint32_t param = ParamOf(p);
  m_env.Socket().SetPeerParam(session.Raw(), param);
  return ConnectAtClient(param);
}

uint32_t CWJPeerSessions::SocketDrop(uint32_t param) {
  if (!m_table.Ready()) return 0;
  if ((param & 0xFFFFu) == kPendingTag) {
    PENDING_S* p = Pending(param >> 16);
    if (!p || p->session == kWjNoSession) return 0;
    PendingDelete(*p, false);
    return 1;
  }
  ENTRY_S* e = m_table.Entry(param >> 16);
  if (!e || e->object.IsNone()) return 0;
  if (m_table.IsServerLike(*e)) {
    m_env.Node().ObjNotify(e->object.Raw(), CWJPeerTable::NOTIFY_SERVER_DROP, 0, 0);
    return 1;
  }
  if (e->flags & CWJPeerTable::FLAG_FIXED) return 0;
  m_env.Node().ObjNotify(e->object.Raw(), CWJPeerTable::NOTIFY_DROP, 0, 0);
  return 1;
}

uint32_t CWJPeerSessions::SocketAddrChange() {
  if (!m_table.Ready() || m_env.ServerIndex() == NO_ENTRY) return 0;
  m_env.Node().ObjNotify(m_table.Server()->object.Raw(), CWJPeerTable::NOTIFY_ADDR_CHANGE, 0, 0);
  return 1;
}

void CWJPeerSessions::Unbind(ENTRY_S& e, bool close) {
  if (close && e.session != kWjNoSession) m_env.Socket().Delete(e.session.Raw());
  e.session = kWjNoSession;
  e.connected = 0;
  m_table.HashRemove(e);
  std::memset(&e.addr, 0, sizeof e.addr);
}

bool CWJPeerSessions::MoveTo(ENTRY_S& e, const WJ_ADDR_S& addr, const char* name) {
  if (!wjPeerAddrIsNone(e.addr) && !wjPeerSameAddr(e.addr, addr)) Unbind(e, true);
  if (PENDING_S* p = PendingFrom(addr)) {
    char announced[128];
    bool named = m_env.Socket().GetPeerName(p->session.Raw(), announced, sizeof announced) && announced[0];
    if (named ? std::strcmp(announced, name) == 0 : (wjPeerAddrIsNone(e.addr) || wjPeerSameAddr(e.addr, addr)))
      Bind(*p, e);
    else
      PendingDelete(*p, false);
  }
  if (wjPeerAddrIsNone(e.addr)) {
    WJ_ADDR_S to = addr;
    int32_t slot = m_env.Socket().Add(&to, 0, m_table.IndexOf(&e) << 16);
    if (slot < 0) return false;
    e.addr = addr;
    e.session = WjSessionHandle::FromRaw(static_cast<uint32_t>(slot));
    e.connected = 0;
    m_table.HashAdd(e);
  }
  return true;
}

uint32_t CWJPeerSessions::SetAddr(ENTRY_S& e, const WJ_ADDR_S& addr, const WJ_ADDR_S& relay) {
  Unbind(e, true);
  if (PENDING_S* p = PendingFrom(addr)) {
    Bind(*p, e);
    return 0;
  }
  WJ_ADDR_S to = addr;
  int32_t slot = m_env.Socket().Add(&to, 0, m_table.IndexOf(&e) << 16);
  if (slot < 0) return WJ_NODE_ERR_FAILED;
  if (!m_env.Socket().SetPeerProxy(static_cast<uint32_t>(slot), &relay)) {
    m_env.Socket().Delete(static_cast<uint32_t>(slot));
    return WJ_NODE_ERR_FAILED;
  }
  e.session = WjSessionHandle::FromRaw(static_cast<uint32_t>(slot));
  e.addr = addr;
  m_table.HashAdd(e);
  return 0;
}
