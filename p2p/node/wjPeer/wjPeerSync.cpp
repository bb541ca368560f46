// Object synchronisation with peers: which objects are offered to which peer, the
// reports and updates, and the work that waits for room in a session.
#include "p2p/node/wjPeer/wjPeerSync.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "p2p/node/wjPeer/wjPeerLogin.h"
#include "p2p/node/wjPeer/wjPeerProto.h"
#include "p2p/node/wjPeer/wjPeerStatus.h"
#include "p2p/transport/wjLog.h"

namespace {
const uint32_t kOn = 16, kOff = 32;
}

uint32_t CWJPeerSync::AttachObj(ENTRY_S& entry, tagWJ_NODE_S* link) {
  ENTRY_S* e = &entry;
  if (e->object.IsNone() || !link) return 0;
  if (!link->list) wjListAppend(e->objects, link);
  SyncOneObject(*e, m_env.Node().ObjGetByNode(link), 1);
  return 1;
}

uint32_t CWJPeerSync::DetachObj(ENTRY_S& entry, tagWJ_NODE_S* link) {
  ENTRY_S* e = &entry;
  if (!link) return 0;
  if (e->object.Raw()) SyncOneObject(*e, m_env.Node().ObjGetByNode(link), 0);
  if (link->list == &e->objects) wjListRemove(link);
  return 1;
}

uint32_t CWJPeerSync::ForceSync(ENTRY_S& entry) {
  ENTRY_S* e = &entry;
  if (e->object.IsNone()) return 0;
  if (e->status == 1) return m_env.Node().ObjDisp(e->object.Raw(), 1);
  if (e->status >= 2) return SendSyncReport(e->object.Raw(), WjPeerId(), 1);
  return 0;
}

void CWJPeerSync::SyncOneObject(ENTRY_S& e, uint32_t object, uint32_t on) {
  if (!object) return;
  if (SendSyncReport(object, e.object, on)) {
    if (!on) Withdrawn(e, object);
    return;
  }
  if (e.object.IsNone()) return;
  m_table.SetWork(e, on ? CWJPeerTable::WORK_OBJ_SYNC : CWJPeerTable::WORK_OBJ_DELETE);
  ObjSyncAdd(e, object, on);
}

void CWJPeerSync::Withdrawn(ENTRY_S& e, uint32_t object) {
  // The peer's id for the object is gone: an object that was in step tells its
  // owner, as it would had the peer withdrawn it (a session on it is over).
  if (m_env.Node().ObjSetPeerID(object, 0, e.object.Raw()) && object != e.object.Raw())
    m_env.Node().ObjNotify(e.object.Raw(), CWJPeerTable::NOTIFY_SYNC_REQ, object, 0);
}

void CWJPeerSync::ObjSyncAdd(ENTRY_S& e, uint32_t object, uint32_t on) {
  const uint32_t flag = on ? kOn : kOff;
  SYNC_PAIR_S* freePair = nullptr;
  for (uint32_t i = 0; i < e.qCap; ++i) {
    SYNC_PAIR_S& p = e.queue[i];
    if (p.object == object) {
      if (!(p.flags & flag)) {
        p.flags |= flag;
        ++(on ? e.qOn : e.qOff);
      }
      return;
    }
    if (!p.object && !freePair) freePair = &p;
  }
  if (!freePair) {
    if (e.qCap > 0xFFFFu - 16) return;
    uint32_t cap = e.qCap + 16u;
    SYNC_PAIR_S* grown = new (std::nothrow) SYNC_PAIR_S[cap]();
    if (!grown) return;  // the object stays unqueued
    if (e.queue) std::memcpy(grown, e.queue, sizeof(SYNC_PAIR_S) * e.qCap);
    freePair = grown + e.qCap;
    delete[] e.queue;
    e.queue = grown;
    e.qCap = static_cast<uint16_t>(cap);
  }
  freePair->object = object;
  freePair->flags = flag;
  ++e.qUsed;
  ++(on ? e.qOn : e.qOff);
}

void CWJPeerSync::ObjSyncDelete(ENTRY_S& e, uint32_t pair, uint32_t on) {
  if (pair >= e.qCap) return;
  SYNC_PAIR_S& p = e.queue[pair];
  const uint32_t flag = on ? kOn : kOff;
  if (p.flags & flag) {
    p.flags &= ~flag;
    --(on ? e.qOn : e.qOff);
  }
  if (p.object && !p.flags) {
    p.object = 0;
    --e.qUsed;
  }
  if (!e.qUsed) {
    delete[] e.queue;
    e.queue = nullptr;
    e.qCap = e.qOn = e.qOff = 0;
  }
}

void CWJPeerSync::UpdateAdd(ENTRY_S& e, uint32_t handle, uint32_t reportTime, uint32_t ownTime, const char* name,
                            const char* group) {
  if (!name || !name[0] || e.object.IsNone()) return;
  // Names come from the peer: the records are bounded per entry, and found by
  // a hash of the name before any text is compared.
  const uint32_t hash = NameHash(name);
  for (tagWJ_NODE_S* n = e.updates.head; n; n = n->next) {
    const SYNC_UPDATE_S* u = wjListOwner<SYNC_UPDATE_S>(n, offsetof(SYNC_UPDATE_S, link));
    if (u->hash == hash && std::strcmp(u->name.c_str(), name) == 0) return;
  }
  if (e.updateCount >= SYNC_UPDATES_MAX) {
    if (!e.updatesDropped++) {
      char peer[128];
      m_table.PeerName(e, peer, sizeof peer);
      wjLogOut(0, "ClassPeer::SyncUpdateAdd, %u updates wait already, dropped. Peer=%s", e.updateCount, peer);
    }
    return;
  }
  SYNC_UPDATE_S* u = new (std::nothrow) SYNC_UPDATE_S();
  if (!u) return;
  wjLinkInit(u->link);
  u->hash = hash;
  ++e.updateCount;
  u->handle = handle;
  u->reportTime = reportTime;
  u->ownTime = ownTime;
  u->name.assign(name);
  u->group.assign(group ? group : "");
  wjListAppend(e.updates, &u->link);
  m_table.SetWork(e, CWJPeerTable::WORK_UPDATES);
}

void CWJPeerSync::Drop(ENTRY_S& e) {
  delete[] e.queue;
  e.queue = nullptr;
  e.qCap = e.qUsed = e.qOn = e.qOff = 0;
  while (tagWJ_NODE_S* n = wjListTakeFirst(e.updates))
    delete wjListOwner<SYNC_UPDATE_S>(n, offsetof(SYNC_UPDATE_S, link));
  e.updateCount = 0;
  e.updatesDropped = 0;
}

uint32_t CWJPeerSync::NameHash(const char* name) {
  uint32_t h = 2166136261u;
  for (const char* c = name; *c; ++c) h = (h ^ static_cast<uint8_t>(*c)) * 16777619u;
  return h;
}

void CWJPeerSync::RunWork(ENTRY_S& e) {
  const uint32_t w = e.work;
  if (!(w & 0xFFFFu)) {
    wjListRemove(&e.syncLink);
    return;
  }
  uint32_t left = w;
  if ((w & CWJPeerTable::WORK_SELF_SYNC) && SendSyncReport(e.object.Raw(), WjPeerId(), 1))
    left &= ~CWJPeerTable::WORK_SELF_SYNC;
  if ((w & CWJPeerTable::WORK_STATUS) && m_status.Ask(e)) left &= ~CWJPeerTable::WORK_STATUS;
  if (w & CWJPeerTable::WORK_UPDATES) {
    for (tagWJ_NODE_S* n = e.updates.head; n;) {
      tagWJ_NODE_S* next = n->next;
      SYNC_UPDATE_S* u = wjListOwner<SYNC_UPDATE_S>(n, offsetof(SYNC_UPDATE_S, link));
      if (UpdateSend(e, u->handle, u->reportTime, u->ownTime, u->name.c_str(), u->group.c_str())) {
        wjListRemove(n);
        delete u;
        --e.updateCount;
      }
      n = next;
    }
    if (wjListEmpty(e.updates)) {
      left &= ~CWJPeerTable::WORK_UPDATES;
      if (e.updatesDropped) {
        char peer[128];
        m_table.PeerName(e, peer, sizeof peer);
        wjLogOut(0, "ClassPeer::SendMaskInst, waiting updates sent, %u dropped. Peer=%s", e.updatesDropped, peer);
        e.updatesDropped = 0;
      }
    }
  }
  for (uint32_t on : {1u, 0u}) {
    const uint32_t bit = on ? CWJPeerTable::WORK_OBJ_SYNC : CWJPeerTable::WORK_OBJ_DELETE, flag = on ? kOn : kOff;
    if (!(w & bit)) continue;
    // The queue may be freed by the last dequeue: walk by index against its live capacity.
    for (uint32_t i = 0; i < e.qCap; ++i) {
      if (!(e.queue[i].flags & flag)) continue;
      uint32_t object = e.queue[i].object;
      if (SendSyncReport(object, e.object, on)) {
        if (!on) Withdrawn(e, object);
        ObjSyncDelete(e, i, on);
      }
    }
    if ((on ? e.qOn : e.qOff) == 0) left &= ~bit;
  }
  e.work = left;
  if (!(left & 0xFFFFu)) wjListRemove(&e.syncLink);
}

void CWJPeerSync::AttachedEach(ENTRY_S& e, uint32_t on) {
  for (tagWJ_NODE_S* n = e.objects.head; n;) {
    tagWJ_NODE_S* next = n->next;
    SyncOneObject(e, m_env.Node().ObjGetByNode(n), on);
    n = next && next->list == &e.objects ? next : nullptr;
  }
}

void CWJPeerSync::SetInStep(ENTRY_S& e, uint32_t inStep) {
  if (m_env.IsServerRole()) {
    if (!inStep) {
      if (e.status == 2 || e.status == 3) {
        m_login.Logout(e);
        return;
      }
      AttachedEach(e, 0);
      m_env.Node().GroupPeerSync(e.object.Raw(), 0);
      m_table.SetStatus(e, 1);
    } else if (e.status == 2 || e.status == 3) {
      AttachedEach(e, 1);
      m_env.Node().GroupPeerSync(e.object.Raw(), inStep);
    }
    return;
  }
  if (!inStep) {
    AttachedEach(e, 0);
    m_env.Node().GroupPeerSync(e.object.Raw(), 0);
    m_table.SetStatus(e, (m_table.IsServerLike(e) || (e.flags & CWJPeerTable::FLAG_FIXED)) ? 2 : 1);
  } else {
    m_table.SetStatus(e, 3);
    AttachedEach(e, 1);
    m_env.Node().GroupPeerSync(e.object.Raw(), inStep);
  }
}

void CWJPeerSync::TellOwner(ENTRY_S& e, uint32_t object, uint32_t inStep) {
  uint32_t option = 0;
  if (!object || !m_env.Node().ObjGetOption(object, 0, &option) || !(option & 0x10000u)) return;
  uint32_t action = inStep ? 1 : 0;
  if (m_env.Markup()) {
    char text[64];
    int n = std::snprintf(text, sizeof text, "(Action){%u}", action);
    m_env.Node().ObjExtRequest(object, 0, text, static_cast<uint32_t>(n), 0, e.object.Raw(), m_env.Markup());
  } else {
    m_env.Node().ObjExtRequest(object, 0, &action, sizeof action, 0, e.object.Raw(), m_env.Markup());
  }
}

uint32_t CWJPeerSync::SelfSync(ENTRY_S& e) {
  if (SendSyncReport(e.object.Raw(), WjPeerId(), 1)) return 1;
  m_table.SetWork(e, CWJPeerTable::WORK_SELF_SYNC);
  return 0;
}

uint32_t CWJPeerSync::SendSyncReport(uint32_t object, WjPeerId peer, uint32_t on) {
  if (!m_table.Ready() || m_env.Self().IsNone() || object == m_env.Self().Raw()) return 1;
  uint32_t classId = 0xFFFF, group = 0;
  if (!m_env.Node().ObjGetInfo(object, &classId, &group, nullptr, nullptr)) return 1;
  WjPeerId dest;
  if (classId == 0) {
    dest = WjPeerId::FromRaw(object);
    ENTRY_S* d = m_table.EntryOf(dest);
    if (!d || d->status < 2) return 1;
  } else {
    dest = peer.IsNone() ? WjPeerId::FromRaw(group) : peer;
    if (dest.IsNone()) return 1;
    if (classId != 1) {
      uint32_t destClass = 0xFFFF;
      if (!m_env.Node().ObjGetInfo(dest.Raw(), &destClass, nullptr, nullptr, nullptr) || destClass != 0) return 1;
    }
    if (m_env.Node().PeerGetStatus(dest.Raw()) != 3) return 1;
  }
  if (dest == m_env.Self()) return 1;
  char destName[128];
  if (!m_env.Node().ObjGetName(dest.Raw(), destName, sizeof destName) || !destName[0]) return 1;
  // A peer known only by its address cannot be told ids yet: the report waits.
  if (wjPeerIsAddrName(destName)) return 0;
  ENTRY_S* d = m_table.EntryOf(dest);
  if (!d) return 1;
  WJ_PEER_SYNC_S s{};
  s.handle = on ? object : 0;
  s.time0 = wjPeerNowMs();
  s.stamp = d->ownStamp;
  if (!m_env.Node().ObjGetName(object, s.name, sizeof s.name) || !s.name[0]) return 1;
  if (group && classId != 0 && !m_env.Node().ObjGetName(group, s.group, sizeof s.group)) s.group[0] = 0;
  uint8_t out[WJ_PEER_SYNC_MAX];
  uint32_t n = wjPeerBuildSync(out, sizeof out, &s);
  if (!n) return 1;
  return m_table.SendDirect(*d, WJ_PEER_SYNC_REPORT, 0, out, n) ? 1 : 0;
}

bool CWJPeerSync::UpdateSend(ENTRY_S& e, uint32_t handle, uint32_t reportTime, uint32_t ownTime, const char* name,
                             const char* group) {
  WJ_PEER_SYNC_S s{};
  s.handle = handle;
  s.time0 = reportTime;
  s.time1 = ownTime;
  s.stamp = e.ownStamp;
  size_t nl = std::strlen(name), gl = std::strlen(group);
  if (nl >= sizeof s.name || gl >= sizeof s.group) return true;  // nothing that fits to send
  std::memcpy(s.name, name, nl + 1);
  std::memcpy(s.group, group, gl + 1);
  uint8_t out[WJ_PEER_SYNC_MAX];
  uint32_t n = wjPeerBuildSync(out, sizeof out, &s);
  if (!n) return true;
  return m_table.SendDirect(e, WJ_PEER_SYNC_UPDATE, 0, out, n);
}

bool CWJPeerSync::MayName(const ENTRY_S& e, uint32_t local, uint32_t classId, uint32_t group, const char* named,
                          bool update) {
  if (classId == 0) {
    // A report names this node's own object (the peer's object for us); an
    // update names the sender's own peer object. No peer speaks for another
    // peer. An unvetted peer (status 1, a session nobody asked for) may offer
    // itself but cannot bring itself in step.
    if (update) return local == e.object.Raw() && (m_env.IsServerRole() || e.status >= 2);
    return local == m_env.Self().Raw();
  }
  // Any other object only from a peer the server vouched for (status 2 or 3,
  // not a session nobody asked for), and an object that sits in a peer object
  // only from that very peer, once in step.
  if (classId == 1) return update ? e.status == 3 : e.status >= 2;
  if (e.status < 2) return false;
  uint32_t groupClass = 0xFFFF;
  if (group && m_env.Node().ObjGetInfo(group, &groupClass, nullptr, nullptr, nullptr) && groupClass == 0 &&
      (group != e.object.Raw() || e.status != 3))
    return false;
  uint32_t namedId = named[0] ? m_env.Node().ObjGetID(named) : 0;
  return namedId == group || namedId == m_env.Self().Raw();
}

void CWJPeerSync::RecvReport(ENTRY_S& e, const uint8_t* data, uint32_t len) {
  WJ_PEER_SYNC_S s;
  if (!wjPeerParseSync(data, len, &s) || wjPeerIsAddrName(s.name)) return;
  uint32_t local = m_env.Node().ObjGetID(s.name);
  bool inStep = false;
  if (local) {
    uint32_t classId = 0xFFFF, group = 0;
    m_env.Node().ObjGetInfo(local, &classId, &group, nullptr, nullptr);
    // A peer object the sender may not name gets no answer at all: the
    // answer would hand out our id for another peer.
    if (classId == 0 && !MayName(e, local, classId, group, s.group, false)) return;
    if (MayName(e, local, classId, group, s.group, false)) {
      if (m_env.Node().ObjSetPeerID(local, s.handle, e.object.Raw()))
        m_env.Node().ObjNotify(e.object.Raw(), CWJPeerTable::NOTIFY_SYNC_REQ, local, s.handle != 0);
      inStep = s.handle != 0;
      // A peer object out of step gets no answer.
      if (classId == 0 && !inStep) return;
    }
  }
  e.peerStamp = s.stamp;
  uint32_t own = wjPeerNowMs();
  uint32_t handle = inStep ? local : 0;
  if (!UpdateSend(e, handle, s.time0, own, s.name, s.group)) UpdateAdd(e, handle, s.time0, own, s.name, s.group);
}

void CWJPeerSync::RecvUpdate(ENTRY_S& e, const uint8_t* data, uint32_t len) {
  WJ_PEER_SYNC_S s;
  if (!wjPeerParseSync(data, len, &s) || wjPeerIsAddrName(s.name)) return;
  uint32_t local = m_env.Node().ObjGetID(s.name);
  uint32_t classId = 0xFFFF, group = 0;
  if (local && !m_env.Node().ObjGetInfo(local, &classId, &group, nullptr, nullptr)) local = 0;
  // An update that may not change what it names changes nothing here, the
  // entry's clocks and stamps included.
  if (local && !MayName(e, local, classId, group, s.group, true)) return;
  e.localTime = s.time0;
  e.peerTime = s.time1;
  e.peerStamp = s.stamp;
  if (!local) return;
  // The answer to an offer of one of our objects tells its owner even when the
  // id is the one it had: an owner that forced the offer waits for this word.
  if (m_env.Node().ObjSetPeerID(local, s.handle, e.object.Raw()) || (classId != 0 && s.handle != 0))
    m_env.Node().ObjNotify(e.object.Raw(), CWJPeerTable::NOTIFY_SYNC_REQ, local, s.handle != 0);
}

void CWJPeerSync::RunAllWork() {
  for (tagWJ_NODE_S* n = m_table.WorkWaiting().head; n;) {
    tagWJ_NODE_S* next = n->next;
    RunWork(*CWJPeerTable::FromWorkLink(n));
    n = next;
  }
}

void CWJPeerSync::SelfCreated() {
  for (tagWJ_NODE_S* n = m_table.Used().head; n; n = n->next) {
    ENTRY_S* e = CWJPeerTable::FromLink(n);
    if (e->status >= 2 && !SendSyncReport(e->object.Raw(), WjPeerId(), 1))
      m_table.SetWork(*e, CWJPeerTable::WORK_SELF_SYNC);
  }
}

void CWJPeerSync::PeerGone(ENTRY_S& e) {
  SendSyncReport(e.object.Raw(), WjPeerId(), 0);
  m_table.SetStatus(e, 1);
  for (tagWJ_NODE_S* n = e.objects.head; n; n = n->next) TellOwner(e, m_env.Node().ObjGetByNode(n), 0);
  m_env.Node().GroupPeerSync(e.object.Raw(), 0);
}
