/*
 * Keeps the objects linked into a group's list in step with the ring's members and passes member
 * changes on. AttachObj, Disp and SyncAll all end in SyncOne, which starts ObjSync for a peer and,
 * when that fails, hands the pair to CWJGroupWork to be owed. Callers settle the ring first, then
 * synchronise, and call Changed last. The ring and the object list belong to the group entry of
 * CWJGroupTable; nothing is stored here.
 */
#include "p2p/node/wjGroup/wjGroupObjects.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "p2p/node/wjGroup/wjGroupIf.h"
#include "p2p/node/wjNode/wjNodeClassProc.h"
#include "p2p/transport/wjOML.h"

using T = CWJGroupTable;

uint32_t CWJGroupObjects::AttachObj(uint32_t instance, tagWJ_NODE_S* link) {
  GROUP_S* g = m_table.Entry(instance);
  if (!g || !link) return 0;
  wjListAppend(g->objects, link);
  WjObjHandle object = WjObjHandle::FromRaw(m_table.Node()->ObjGetByNode(link));
  SyncOne(*g, object, nullptr, 0, 1, 0);
  m_table.Node()->ObjSetMaster(link, g->master.Raw());
  return 1;
}

uint32_t CWJGroupObjects::DetachObj(uint32_t instance, tagWJ_NODE_S* link) {
  GROUP_S* g = m_table.Entry(instance);
  if (!g || !link) return 0;
  // The handle is fetched first because the syncs and the owed work are addressed by it; the link
  // leaves the list last.
  WjObjHandle object = WjObjHandle::FromRaw(m_table.Node()->ObjGetByNode(link));
  m_table.Node()->ObjSetMaster(link, 0);
  for (const auto& m : g->ring.Members())
    if (m.get() != g->ring.Self() && m->peer) m_table.Proc()->ObjSync(object.Raw(), m->peer, 0);
  m_work.DropSyncs(*g, object);
  wjListRemove(link);
  return 1;
}

void CWJGroupObjects::DetachAll(GROUP_S& g) {
  while (tagWJ_NODE_S* link = wjListTakeFirst(g.objects)) m_table.Node()->ObjDetachGroup(link);
}

uint32_t CWJGroupObjects::Disp(uint32_t instance, uint32_t mask) {
  GROUP_S* g = m_table.Entry(instance);
  if (!g) return 0;
  if (mask & 1)
    for (WjObjHandle object : Attached(*g)) SyncOne(*g, object, nullptr, 0, 1, 0);
  if (mask & 2)
    for (tagWJ_NODE_S* n = g->objects.head; n; n = n->next) m_table.Node()->ObjSetMaster(n, g->master.Raw());
  return 0;
}

// A link the node gives no handle for is left out, since SyncOne would take a none handle for the
// group object itself. The result is a copy, so the list is not being walked while the caller
// syncs.
std::vector<WjObjHandle> CWJGroupObjects::Attached(GROUP_S& g) {
  std::vector<WjObjHandle> objects;
  for (tagWJ_NODE_S* n = g.objects.head; n; n = n->next)
    if (uint32_t h = m_table.Node()->ObjGetByNode(n)) objects.push_back(WjObjHandle::FromRaw(h));
  return objects;
}

void CWJGroupObjects::SyncOne(GROUP_S& g, WjObjHandle object, const CHANGE_S* noted, uint32_t count, uint32_t on,
                              uint32_t force) {
  if (object.IsNone()) object = g.object;
  auto one = [&](uint32_t peer) {
    if (!peer) return;
    if (on || force) {
      if (m_table.Proc()->ObjSync(object.Raw(), peer, on)) return;
      // A failed start is owed only while the peer is still in the ring; a caller that deleted the
      // member first gets one try.
      if (WJ_GROUP_MEMBER_S* m = g.ring.FindPeer(peer))
        m_work.OweSync(g, m, on ? T::PEND_SYNC_ON : T::PEND_SYNC_OFF, object);
    } else {
      m_table.Node()->ObjSetPeerID(object.Raw(), 0, peer);
    }
  };
  // A null list means every member, a list with count 0 means nobody, so a caller with an empty
  // list must still pass a real pointer.
  if (noted) {
    for (uint32_t i = 0; i < count; ++i) one(noted[i].peer.Raw());
    return;
  }
  // Peers are copied out first, so the ring is not being walked while ObjSync runs.
  std::vector<uint32_t> peers;
  for (const auto& m : g.ring.Members())
    if (m.get() != g.ring.Self()) peers.push_back(m->peer);
  for (uint32_t p : peers) one(p);
}

void CWJGroupObjects::SyncAll(GROUP_S& g, const CHANGE_S* noted, uint32_t count, uint32_t on, bool groupToo) {
  if (groupToo) SyncOne(g, g.object, noted, count, on, on ? 0 : 1);
  for (WjObjHandle object : Attached(g)) SyncOne(g, object, noted, count, on, on ? 0 : 1);
}

void CWJGroupObjects::Changed(GROUP_S& g, const CHANGE_S* changes, uint32_t count, uint32_t action,
                              uint32_t param) {
  std::vector<uint32_t> peers;
  for (uint32_t i = 0; i < count; ++i) peers.push_back(changes[i].peer.Raw());
  for (tagWJ_NODE_S* n = g.objects.head; n; n = n->next)
    m_table.Node()->ObjMemberChange(n, peers.data(), count, action);
  Report(g, changes, count, action, param);
}

void CWJGroupObjects::Report(GROUP_S& g, const CHANGE_S* changes, uint32_t count, uint32_t action,
                             uint32_t param) {
  if (!(g.flags & T::FLAG_REPORT)) return;
  const uint32_t markup = m_table.Markup();
  std::vector<char> buf;
  uint32_t size = 0;
  try {
    if (markup) {
      buf.resize(160u * count + 48u);
      size_t at = 0;
      auto put = [&](const char* format, auto... args) {
        if (at >= buf.size()) return;
        // snprintf returns the length it wanted, so a cut text moves at to the end of buf or past
        // it and later puts do nothing. With 5 members and action 1 the first put leaves at on 36.
        int k = std::snprintf(&buf[at], buf.size() - at, format, args...);
        at = k < 0 ? buf.size() : at + static_cast<size_t>(k);
      };
      put("(MemberNum){%u}(Action){%u}(PeerList){", g.ring.Count(), action);
      for (uint32_t i = 0; i < count; ++i) put("(%s){%u}", omlEncode(changes[i].name).c_str(), changes[i].flags & 0xFF);
      put("%s", "}");
      if (at >= buf.size()) return;  // a text that does not fit is not reported
      size = static_cast<uint32_t>(at) + 1;
    } else {
      size = static_cast<uint32_t>(sizeof(WJ_GROUP_REPORT_S) + sizeof(WJ_GROUP_PEER_S) * count);
      buf.assign(size, 0);
      WJ_GROUP_REPORT_S head{g.ring.Count(), static_cast<uint16_t>(action), static_cast<uint16_t>(count)};
      std::memcpy(buf.data(), &head, sizeof head);
      for (uint32_t i = 0; i < count; ++i) {
        WJ_GROUP_PEER_S e{};
        // The entry starts zeroed and one byte is held back, so the name ends in NUL even when it
        // is cut.
        std::strncpy(e.name, changes[i].name, sizeof e.name - 1);
        e.flags = changes[i].flags & 0xFF;
        std::memcpy(buf.data() + sizeof head + sizeof e * i, &e, sizeof e);
      }
    }
  } catch (const std::bad_alloc&) {
    return;
  }
  m_table.Proc()->ObjExtRequest(g.object.Raw(), WJ_GROUP_EXT_MEMBERS, buf.data(), size, 0, param, markup);
}
