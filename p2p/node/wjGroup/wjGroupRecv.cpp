/*
 * Reads one message for a group, finds its kind by the code PeerReceive gives back, and hands it
 * to one of four handlers. A handler decides whether the message is accepted, brings the member
 * ring or the master up to date, then has objects synchronised or their master set, and last
 * reports through CWJGroupObjects::Changed or ObjExtRequest. Parsed names point into the shared
 * receive buffer, so they hold only while that message is being handled.
 */
#include "p2p/node/wjGroup/wjGroupRecv.h"

#include <cstring>
#include <new>

#include "p2p/node/wjGroup/wjGroupIf.h"
#include "p2p/node/wjGroup/wjGroupMsg.h"
#include "p2p/transport/wjBytes.h"
#include "p2p/transport/wjOML.h"
#include "p2p/transport/wjString.h"

using T = CWJGroupTable;

// A known code returns 1 even when its handler ignores the message; 0 means nothing was read or
// the code is none of the four.
uint32_t CWJGroupRecv::Receive(uint32_t instance, uint32_t priority, WjPeerId peer) {
  GROUP_S* g = m_table.Entry(instance);
  uint8_t* in = m_buffers.In();
  if (!g || !in) return 0;
  uint32_t prio = priority, object = g->object.Raw(), code = 0xFFFF, param = 0, extra = 0;
  int32_t n = m_table.Proc()->PeerReceive(peer.Raw(), &prio, &object, &code, &param, &extra, in,
                                          CWJGroupBuffers::SIZE - 1, nullptr);
  if (n <= 0) return 0;
  uint32_t size = static_cast<uint32_t>(n);
  switch (code) {
    case WJ_GROUP_REF_REQUEST:
      RefRequest(*g, in, size, peer);
      return 1;
    case WJ_GROUP_REF_REPLY:
      RefReply(*g, in, size, peer, param);
      return 1;
    case WJ_GROUP_REF_UPDATE:
      RefUpdate(*g, in, size, peer);
      return 1;
    case WJ_GROUP_MASTER:
      Master(*g, in, size, peer);
      return 1;
    default:
      return 0;
  }
}

void CWJGroupRecv::RefRequest(GROUP_S& g, const uint8_t* data, uint32_t size, WjPeerId peer) {
  uint32_t action = 0;
  if (!wjGroupParseRefRequest(data, size, &action)) return;
  // Only a host takes joins; a leave is handled by any copy that has the peer in its ring.
  if (action && !(g.flags & T::FLAG_HOST)) return;
  IWJClassProc* proc = m_table.Proc();
  char name[128];
  if (!proc->ObjGetName(peer.Raw(), name, sizeof name)) return;
  m_table.Debug(g, "CWJClassGroup::RecvRefRequest, szName=%s, uStatus=%u", name, proc->PeerGetStatus(peer.Raw()));
  if (action) {
    WJ_GROUP_MEMBER_S* m = m_members.Add(g, name, WjPeerId(), 0, T::STATUS_JOINED);
    if (!m) return;
    CHANGE_S one{WjPeerId::FromRaw(m->peer), m->flags, m->name};
    for (WjObjHandle object : m_objects.Attached(g)) m_objects.SyncOne(g, object, &one, 1, 1, 0);
    // A joiner's list or master that cannot be sent now is owed, and the join itself goes on.
    if (!m_send.RefReply(g, m)) m_work.Owe(g, m, T::PEND_REPLY);
    m_send.UpdateAll(g, m, 1);
    if (!g.master.IsNone() && !m_send.Master(g, m)) m_work.Owe(g, m, T::PEND_MASTER);
  } else {
    WJ_GROUP_MEMBER_S* m = m_members.ByPeer(g, peer);
    if (!m) return;
    // The update goes out while m still exists; after Delete only peer and the local name are
    // used.
    m_send.UpdateAll(g, m, 0);
    m_members.Delete(g, m);
    CHANGE_S one{peer, 0, name};
    for (WjObjHandle object : m_objects.Attached(g)) m_objects.SyncOne(g, object, &one, 1, 0, 1);
  }
  m_table.Debug(g, "CWJClassGroup::RecvRefRequest, szName=%s, ulAction=%u", name, action);
  CHANGE_S change{peer, 0, name};
  m_objects.Changed(g, &change, 1, action, peer.Raw());
}

void CWJGroupRecv::RefReply(GROUP_S& g, const uint8_t* data, uint32_t size, WjPeerId peer, uint32_t param) {
  if ((param & 1) || g.host.IsNone() || peer != g.host || size < WJ_GROUP_HEAD) return;
  uint32_t count = wjGet16(data);
  // The count comes from the message, so it is bounded before it sizes the vectors and serves the
  // parser as max.
  if (count > m_table.Proc()->PeerGetSize()) return;
  std::vector<WJ_GROUP_ENTRY_S> entries;
  try {
    // At least one element keeps data() non-null when the list is empty: SyncOne reads a null list
    // as every member.
    entries.resize(count ? count : 1);
    if (m_changes.size() < entries.size()) m_changes.resize(entries.size());
  } catch (const std::bad_alloc&) {
    return;
  }
  m_table.Debug(g, "CWJClassGroup::RecvRefReply, uPrivID=%u", m_table.IndexOf(g));
  int32_t got = wjGroupParseRefReply(data, size, nullptr, entries.data(), count);
  if (got < 0) return;
  uint32_t n = static_cast<uint32_t>(got);
  // Every peer object is looked up or made first: making one may take an old peer's place.
  for (uint32_t i = 0; i < n; ++i)
    m_changes[i] = CHANGE_S{m_members.PeerOf(entries[i].name, true), entries[i].flags, entries[i].name};
  for (uint32_t i = 0; i < n; ++i)
    m_members.Add(g, m_changes[i].name, m_changes[i].peer, m_changes[i].flags, T::STATUS_LEARNED);
  // The group object is synchronised with the listed peers except the host, while the attached
  // objects below include the host if it is listed.
  for (uint32_t i = 0; i < n; ++i)
    if (m_changes[i].peer != g.host) m_objects.SyncOne(g, g.object, &m_changes[i], 1, 1, 0);
  for (WjObjHandle object : m_objects.Attached(g)) m_objects.SyncOne(g, object, m_changes.data(), n, 1, 0);
  m_objects.Changed(g, m_changes.data(), n, 1, peer.Raw());
}

void CWJGroupRecv::RefUpdate(GROUP_S& g, const uint8_t* data, uint32_t size, WjPeerId peer) {
  uint32_t action = 0, flags = 0;
  const char* text = nullptr;
  if (!wjGroupParseRefUpdate(data, size, &action, &flags, &text)) return;
  char name[128];
  std::memcpy(name, text, std::strlen(text) + 1);
  const uint32_t instance = m_table.IndexOf(g);
  const bool fromHost = !g.host.IsNone() && peer == g.host;
  m_table.Debug(g, "CWJClassGroup::RecvRefUpdate, uPrivID=%u, pszPeer=%s", instance, name);
  if (!(g.flags & T::FLAG_MODIFY) && !fromHost) {
    WjPeerId known = WjPeerId::FromRaw(m_table.Proc()->ObjGetID(name));
    // Without FLAG_MODIFY an update from a peer other than the host passes only if it names a
    // present member or this node itself. Another name is dropped here, before PeerOf is asked to
    // make a peer object for it.
    if (!m_members.Search(g, name) && !(!known.IsNone() && known == m_table.Self())) {
      m_table.Debug(g, "CWJClassGroup::RecvRefUpdate, Check modify option failed, uPrivID=%u, pszPeer=%s", instance,
                    name);
      return;
    }
  }
  WjPeerId about = m_members.PeerOf(name, true);
  if (about.IsNone()) return;
  if (!action) {
    if (WJ_GROUP_MEMBER_S* m = m_members.Search(g, name)) m_members.Delete(g, m);
  } else {
    m_members.Add(g, name, about, flags, T::STATUS_LEARNED);
  }
  CHANGE_S t{about, flags, name};
  // The group object follows only the host's word, and not when the update is about the host
  // itself. The action doubles as on, and force makes a removal go through ObjSync instead of
  // being forgotten locally.
  if (about != peer && fromHost) m_objects.SyncOne(g, g.object, &t, 1, action, 1);
  for (WjObjHandle object : m_objects.Attached(g)) m_objects.SyncOne(g, object, &t, 1, action, 1);
  m_objects.Changed(g, &t, 1, action, peer.Raw());
}

void CWJGroupRecv::Master(GROUP_S& g, const uint8_t* data, uint32_t size, WjPeerId peer) {
  if (!(g.flags & T::FLAG_MASTER)) return;
  const char* name = nullptr;
  if (!wjGroupParseMaster(data, size, &name)) return;
  IWJClassProc* proc = m_table.Proc();
  if (*name) {
    g.masterName.assign(name);
    g.master = WjPeerId::FromRaw(proc->ObjGetID(name));
  } else {
    g.masterName.assign("");
    g.master = WjPeerId();
  }
  proc->ObjDisp(g.object.Raw(), 2);
  if (g.flags & T::FLAG_HOST) m_send.MasterAll(g, peer);
  const uint32_t markup = m_table.Markup();
  if (markup) {
    WJ_STRING text = "(Peer){" + omlEncode(g.masterName.c_str()) + "}";
    // The handle holds WJ_GROUP_EXT_MASTER in its upper 16 bits; CWJGroupReq::ExtReply looks for
    // it there when the owner answers, and an error then clears g.master.
    proc->ObjExtRequest(g.object.Raw(), WJ_GROUP_EXT_MASTER, text.c_str(), text.size() + 1, WJ_GROUP_EXT_MASTER << 16,
                        peer.Raw(), markup);
  } else {
    char record[128] = {0};
    // The parser refuses names of 128 characters or more, so name and NUL fit the record.
    std::memcpy(record, g.masterName.c_str(), g.masterName.size() + 1);
    proc->ObjExtRequest(g.object.Raw(), WJ_GROUP_EXT_MASTER, record, sizeof record, WJ_GROUP_EXT_MASTER << 16,
                        peer.Raw(), markup);
  }
}
