// Object synchronisation with peers: which objects are offered to which peer,
// the work that waits for room in a session, and the dispatch bits.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "p2p/node/wjPeer/wjClassPeer.h"
#include "p2p/transport/wjLog.h"
#include "p2p/node/wjPeer/wjPeerProto.h"

namespace {
// Both bits can stand in one queue pair, so an offer and a withdrawal of the same object share a
// slot, while qOn and qOff count them apart.
const uint32_t kOn = 16, kOff = 32;
}

// Links the object into the entry's list unless the link already sits in a list, then offers it to
// the peer. The return value only says that the entry and link were usable: an offer that could
// not go out yet is queued, not reported.
uint32_t CWJClassPeer::AttachObj(uint32_t entry, tagWJ_NODE_S* link) {
  ENTRY_S* e = m_table.Entry(entry);
  if (!e || !e->object || !link) return 0;
  if (!link->list) wjListAppend(e->objects, link);
  SyncOneObject(*e, m_table.Node().ObjGetByNode(link), 1);
  return 1;
}

uint32_t CWJClassPeer::DetachObj(uint32_t entry, tagWJ_NODE_S* link) {
  ENTRY_S* e = m_table.Entry(entry);
  if (!e || !link) return 0;
  // The withdrawal comes before the unlinking and needs the entry's own object, while the link is
  // taken out even when that object is gone.
  if (e->object) SyncOneObject(*e, m_table.Node().ObjGetByNode(link), 0);
  if (link->list == &e->objects) wjListRemove(link);
  return 1;
}

// Unlike SyncOneObject, a report that finds no room is not queued here: the caller gets 0 and has
// to ask again. Status 0 also gives 0.
uint32_t CWJClassPeer::ForceSync(uint32_t entry) {
  ENTRY_S* e = m_table.Entry(entry);
  if (!e || !e->object) return 0;
  if (e->status == 1) return m_table.Node().ObjDisp(e->object, 1);
  if (e->status >= 2) return SendSyncReport(e->object, 0, 1);
  return 0;
}

void CWJClassPeer::SyncOneObject(ENTRY_S& e, uint32_t object, uint32_t on) {
  if (!object) return;
  // A result of 1 means nothing is left to do, which covers a report sent as well as one that does
  // not apply, such as a peer not in step. Only 0 asks for a retry, so only then is the work bit
  // set and the object queued for SendMaskInst.
  if (SendSyncReport(object, e.object, on)) {
    if (!on) Withdrawn(e, object);
    return;
  }
  if (!e.object) return;
  m_table.SetWork(e, on ? WORK_OBJ_SYNC : WORK_OBJ_DELETE);
  ObjSyncAdd(e, object, on);
}

void CWJClassPeer::Withdrawn(ENTRY_S& e, uint32_t object) {
  // The peer's id for the object is gone: an object that was in step tells its
  // owner, as it would had the peer withdrawn it (a session on it is over).
  if (m_table.Node().ObjSetPeerID(object, 0, e.object) && object != e.object)
    m_table.Node().ObjNotify(e.object, NOTIFY_SYNC_REQ, object, 0);
}

// Keeps at most one pair per object. The search runs through the whole array even after a free
// slot turns up, because the object may sit further on and would otherwise be queued twice.
void CWJClassPeer::ObjSyncAdd(ENTRY_S& e, uint32_t object, uint32_t on) {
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
    // qCap is 16 bits wide and grows in steps of 16: at 65504 the step to 65520 still fits, at
    // 65520 the next one would wrap, so the queue stops there.
    if (e.qCap > 0xFFFFu - 16) return;
    uint32_t cap = e.qCap + 16u;
    // The trailing parentheses zero the new pairs, and a zero object is what marks a slot as free.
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

// Clears one direction of a pair. The slot is freed only when neither flag is left, and the array
// goes with the last used slot, so a caller must not hold a pointer or a saved capacity across
// this call.
void CWJClassPeer::ObjSyncDelete(ENTRY_S& e, uint32_t pair, uint32_t on) {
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

void CWJClassPeer::SyncUpdateAdd(ENTRY_S& e, uint32_t handle, uint32_t reportTime, uint32_t ownTime, const char* name,
                                 const char* group) {
  if (!name || !name[0] || !e.object) return;
  // Names come from the peer: the records are bounded per entry, and found by
  // a hash of the name before any text is compared.
  const uint32_t hash = NameHash(name);
  for (tagWJ_NODE_S* n = e.updates.head; n; n = n->next) {
    const SYNC_UPDATE_S* u = wjListOwner<SYNC_UPDATE_S>(n, offsetof(SYNC_UPDATE_S, link));
    if (u->hash == hash && std::strcmp(u->name.c_str(), name) == 0) return;
  }
  if (e.updateCount >= SYNC_UPDATES_MAX) {
    // Only the first drop is logged. Later ones are just counted, until SendMaskInst has emptied
    // the list and reports the total.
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
  m_table.SetWork(e, WORK_UPDATES);
}

// Drops the queued work but leaves the attached objects and the work bits alone. A bit left set
// for a queue or for updates does no harm: the next SendMaskInst finds zero counters and an empty
// list and clears it.
void CWJClassPeer::FreeSyncWork(ENTRY_S& e) {
  delete[] e.queue;
  e.queue = nullptr;
  e.qCap = e.qUsed = e.qOn = e.qOff = 0;
  while (tagWJ_NODE_S* n = wjListTakeFirst(e.updates))
    delete wjListOwner<SYNC_UPDATE_S>(n, offsetof(SYNC_UPDATE_S, link));
  e.updateCount = 0;
  e.updatesDropped = 0;
}

// 32-bit FNV-1a. The cast to an unsigned byte keeps names with bytes above 127 hashing alike
// whether char is signed or not. Equal hashes prove nothing, so the caller still compares the
// text.
uint32_t CWJClassPeer::NameHash(const char* name) {
  uint32_t h = 2166136261u;
  for (const char* c = name; *c; ++c) h = (h ^ static_cast<uint8_t>(*c)) * 16777619u;
  return h;
}

// Retries everything that waits for this entry. Each kind of work clears its bit only when it is
// finished, and the entry stays on the sync list while any of the low 16 bits remains.
void CWJClassPeer::SendMaskInst(ENTRY_S& e) {
  const uint32_t w = e.work;
  if (!(w & 0xFFFFu)) {
    wjListRemove(&e.syncLink);
    return;
  }
  uint32_t left = w;
  if ((w & WORK_SELF_SYNC) && SendSyncReport(e.object, 0, 1)) left &= ~WORK_SELF_SYNC;
  if ((w & WORK_STATUS) && SendStatus(e)) left &= ~WORK_STATUS;
  if (w & WORK_UPDATES) {
    for (tagWJ_NODE_S* n = e.updates.head; n;) {
      tagWJ_NODE_S* next = n->next;
      SYNC_UPDATE_S* u = wjListOwner<SYNC_UPDATE_S>(n, offsetof(SYNC_UPDATE_S, link));
      // True also comes back for a record that can never be built into a message, so such a record
      // is removed instead of being retried for ever. One that fails to send stays, and the walk
      // goes on to the next.
      if (SyncUpdateSend(e, u->handle, u->reportTime, u->ownTime, u->name.c_str(), u->group.c_str())) {
        wjListRemove(n);
        delete u;
        --e.updateCount;
      }
      n = next;
    }
    if (wjListEmpty(e.updates)) {
      left &= ~WORK_UPDATES;
      if (e.updatesDropped) {
        char peer[128];
        m_table.PeerName(e, peer, sizeof peer);
        wjLogOut(0, "ClassPeer::SendMaskInst, waiting updates sent, %u dropped. Peer=%s", e.updatesDropped, peer);
        e.updatesDropped = 0;
      }
    }
  }
  for (uint32_t on : {1u, 0u}) {
    const uint32_t bit = on ? WORK_OBJ_SYNC : WORK_OBJ_DELETE, flag = on ? kOn : kOff;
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
    // The counter, not the walk, decides: if three offers waited and one found no room, qOn is 1
    // and the bit stays for the next pass.
    if ((on ? e.qOn : e.qOff) == 0) left &= ~bit;
  }
  e.work = left;
  if (!(left & 0xFFFFu)) wjListRemove(&e.syncLink);
}

uint32_t CWJClassPeer::OnDisp(uint32_t instance, uint32_t mask) {
  ENTRY_S* ep = m_table.Entry(instance);
  if (!ep || !ep->object) return 0;
  ENTRY_S& e = *ep;
  // Each bit acts only in the status it belongs to, so a request that arrives after the status has
  // moved on does nothing. A status query that cannot be sent becomes waiting work.
  if ((mask & 1) && e.status == 1 && !SendStatus(e)) m_table.SetWork(e, WORK_STATUS);
  if ((mask & 2) && e.status == 2) {
    m_table.ClearWork(e, WORK_SELF_SYNC);
    SelfSync(e);
  }
  if (mask & 4) SendLogin();
  // Only a client with a server entry does this: every other peer falls back to status 1 and is
  // dispatched again, while the server's entry keeps its status.
  if ((mask & 8) && !m_table.IsServerRole() && m_table.ServerIndex() != NO_ENTRY) {
    for (tagWJ_NODE_S* n = m_table.Used().head; n; n = n->next) {
      ENTRY_S* o = CWJPeerTable::FromLink(n);
      if (m_table.IndexOf(o) == m_table.ServerIndex()) continue;
      m_table.SetStatus(*o, 1);
      m_table.Node().ObjDisp(o->object, 1);
    }
  }
  return 0;
}

void CWJClassPeer::AttachedEach(ENTRY_S& e, uint32_t on) {
  for (tagWJ_NODE_S* n = e.objects.head; n;) {
    tagWJ_NODE_S* next = n->next;
    SyncOneObject(e, m_table.Node().ObjGetByNode(n), on);
    // Syncing an object can notify its owner, which may change this list. The walk goes on only if
    // the saved next link still belongs to it.
    n = next && next->list == &e.objects ? next : nullptr;
  }
}

void CWJClassPeer::HelperSetPeerSync(ENTRY_S& e, uint32_t inStep) {
  if (m_table.IsServerRole()) {
    if (!inStep) {
      // A peer with status 2 or 3 that falls out of step at the server is logged out as a whole,
      // and the steps below are left to peers of lower status.
      if (e.status == 2 || e.status == 3) {
        ExtRequestLogout(e);
        return;
      }
      AttachedEach(e, 0);
      m_table.Node().GroupPeerSync(e.object, 0);
      m_table.SetStatus(e, 1);
    } else if (e.status == 2 || e.status == 3) {
      AttachedEach(e, 1);
      m_table.Node().GroupPeerSync(e.object, inStep);
    }
    return;
  }
  if (!inStep) {
    // Withdrawals go out before the status is lowered, since SendSyncReport sends an attached
    // object's report only while the peer's status is 3. For the same reason the branch below
    // raises the status to 3 before it offers anything.
    AttachedEach(e, 0);
    m_table.Node().GroupPeerSync(e.object, 0);
    m_table.SetStatus(e, (m_table.IsServerLike(e) || (e.flags & FLAG_FIXED)) ? 2 : 1);
  } else {
    m_table.SetStatus(e, 3);
    AttachedEach(e, 1);
    m_table.Node().GroupPeerSync(e.object, inStep);
  }
}

// Tells an object of the change only if its option has bit 0x10000 set. With markup the action
// travels as text, "(Action){1}" with length 11 and the NUL not counted; otherwise as a plain
// 4-byte integer.
void CWJClassPeer::ExtRequestSync(ENTRY_S& e, uint32_t object, uint32_t inStep) {
  uint32_t option = 0;
  if (!object || !m_table.Node().ObjGetOption(object, 0, &option) || !(option & 0x10000u)) return;
  uint32_t action = inStep ? 1 : 0;
  if (m_table.Markup()) {
    char text[64];
    int n = std::snprintf(text, sizeof text, "(Action){%u}", action);
    m_table.Node().ObjExtRequest(object, 0, text, static_cast<uint32_t>(n), 0, e.object, m_table.Markup());
  } else {
    m_table.Node().ObjExtRequest(object, 0, &action, sizeof action, 0, e.object, m_table.Markup());
  }
}
