/*
 * Carries out the methods called on a group object. A size other than 0 means data is a binary
 * record; size 0 means it is markup text, loaded into m_string and read with m_parser, so Init
 * must have succeeded before a markup call. Input is checked in full before the group is touched,
 * so a refused call leaves the group unchanged. Modify then updates the ring and sends the news
 * out, ending with SyncAll and Changed; Master stores the name and sends it on.
 */
#include "p2p/node/wjGroup/wjGroupReq.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "p2p/node/wjGroup/wjGroupIf.h"
#include "p2p/node/wjNode/wjNodeIf.h"

using T = CWJGroupTable;

namespace {

// A name field of a request: NUL within its 128 bytes.
bool NameFits(const char* name) { return std::memchr(name, 0, 128) != nullptr; }

}  // namespace

bool CWJGroupReq::Init() {
  m_parser = wjNewOMLParser();
  m_string = wjNewString("");
  return m_parser && m_string;
}

// Pointers are nulled as they go, so this may run again from the destructor, or after an Init that
// made only one of the two.
void CWJGroupReq::Clean() {
  std::vector<CHANGE_S>().swap(m_changes);
  if (m_string) m_string->Delete();
  m_string = nullptr;
  if (m_parser) m_parser->Delete();
  m_parser = nullptr;
}

uint32_t CWJGroupReq::Request(uint32_t instance, uint32_t method, const void* data, uint32_t size) {
  GROUP_S* g = m_table.Entry(instance);
  if (!g) return WJ_NODE_ERR_NOTAVAIL;
  switch (method) {
    case WJ_GROUP_METHOD_SETOPTION:
      return SetOption(*g, data, size);
    case WJ_GROUP_METHOD_MODIFY:
      return Modify(*g, data, size);
    case WJ_GROUP_METHOD_MASTER:
      return Master(*g, data, size);
    default:
      return WJ_NODE_ERR_METHOD;
  }
}

uint32_t CWJGroupReq::ExtReply(uint32_t instance, uint32_t error, uint32_t handle) {
  GROUP_S* g = m_table.Entry(instance);
  if (!g) return WJ_NODE_ERR_NOTAVAIL;
  // The upper half of handle is what CWJGroupRecv::Master put there with its request; other
  // handles are refused.
  if ((handle >> 16) != WJ_GROUP_EXT_MASTER) return WJ_NODE_ERR_METHOD;
  // The owner refused a master another peer announced.
  if (error) g->master = WjPeerId();
  return WJ_NODE_OK;
}

bool CWJGroupReq::LoadMarkup(const void* data) { return m_string->Assign(static_cast<const char*>(data)) != 0; }

uint32_t CWJGroupReq::SetOption(GROUP_S& g, const void* data, uint32_t size) {
  if (!data) return WJ_NODE_ERR_PARAM;
  uint32_t item = 0;
  char value[256];
  if (size) {
    if (size != sizeof(WJ_GROUP_OPTION_S)) return WJ_NODE_ERR_PARAM;
    const WJ_GROUP_OPTION_S* o = static_cast<const WJ_GROUP_OPTION_S*>(data);
    if (!std::memchr(o->value, 0, sizeof o->value)) return WJ_NODE_ERR_PARAM;
    item = o->item;
    std::memcpy(value, o->value, sizeof value);
  } else {
    if (!LoadMarkup(data)) return WJ_NODE_ERR_FAILED;
    const char* it = m_parser->GetContent(m_string, "Item");
    if (!it) return WJ_NODE_ERR_PARAM;
    item = static_cast<uint32_t>(std::strtoul(it, nullptr, 10));
    const char* v = m_parser->GetContent(m_string, "Value");
    if (!v || std::strlen(v) > 255) return WJ_NODE_ERR_PARAM;
    std::memcpy(value, v, std::strlen(v) + 1);
  }
  if (item != 0) return WJ_NODE_ERR_PARAM;
  uint64_t v = std::strtoull(value, nullptr, 10);
  // An odd count goes up to the next even one: 7 becomes 8 and is kept, while 5 becomes 6, falls
  // under 7 and gives DEFAULT_NEAR. The upper clamp is even as well.
  if (v & 1) ++v;
  if (v > 0xFFFFFFFEu) v = 0xFFFFFFFEu;
  g.nearCount = v < 7 ? static_cast<uint32_t>(T::DEFAULT_NEAR) : static_cast<uint32_t>(v);
  return WJ_NODE_OK;
}

uint32_t CWJGroupReq::Modify(GROUP_S& g, const void* data, uint32_t size) {
  if (!data) return WJ_NODE_ERR_PARAM;
  uint32_t action = 0;
  std::vector<WJ_GROUP_PEER_S> list;
  try {
    if (size) {
      // A record is a 4-byte head followed by whole WJ_GROUP_PEER_S entries, and the head's count
      // must agree with the size.
      if (size < sizeof(WJ_GROUP_MODIFY_S) || (size - 4) % sizeof(WJ_GROUP_PEER_S)) return WJ_NODE_ERR_PARAM;
      const WJ_GROUP_MODIFY_S* head = static_cast<const WJ_GROUP_MODIFY_S*>(data);
      if (head->count != (size - 4) / sizeof(WJ_GROUP_PEER_S)) return WJ_NODE_ERR_PARAM;
      action = head->action;
      list.resize(head->count);
      std::memcpy(list.data(), static_cast<const uint8_t*>(data) + 4, size - 4);
      for (const auto& e : list)
        if (!NameFits(e.name)) return WJ_NODE_ERR_PARAM;
    } else {
      if (!LoadMarkup(data)) return WJ_NODE_ERR_FAILED;
      const char* a = m_parser->GetContent(m_string, "Action");
      if (!a) return WJ_NODE_ERR_PARAM;
      action = static_cast<uint32_t>(std::strtoul(a, nullptr, 10));
      for (uint32_t i = 0;; ++i) {
        IWJString* child = m_parser->GetEle(m_string, "PeerList.", 1, i);
        if (!child) break;
        const char* name = m_parser->GetName(child, "");
        const char* flags = m_parser->GetContent(child, "");
        bool ok = name && *name && std::strlen(name) < 128 && flags && *flags;
        WJ_GROUP_PEER_S e{};
        if (ok) {
          std::memcpy(e.name, name, std::strlen(name) + 1);
          e.flags = static_cast<uint32_t>(std::strtoul(flags, nullptr, 10));
        }
        // The child must be released on the refused path too, so it goes before the return; name
        // and flags have been copied by then.
        child->Delete();
        if (!ok) return WJ_NODE_ERR_PARAM;
        list.push_back(e);
      }
    }
    // Sized before the first change, so running out of memory here leaves the group as it was. One
    // element at the least keeps data() non-null, since SyncOne reads null as every member.
    m_changes.resize(list.empty() ? 1 : list.size());
  } catch (const std::bad_alloc&) {
    return WJ_NODE_ERR_FAILED;
  }

  uint32_t noted = 0;
  for (const auto& e : list) {
    if (action) {
      WjPeerId peer = m_members.PeerOf(e.name, true);
      // An add is noted even when Add returns null, a removal only if the name was in the ring:
      // removing three names of which one is unknown leaves noted at 2. The noted name points into
      // list, which lives to the end of the call.
      m_changes[noted++] = CHANGE_S{peer, e.flags, e.name};
      if (WJ_GROUP_MEMBER_S* m = m_members.Add(g, e.name, peer, e.flags, T::STATUS_MODIFY)) {
        m_send.UpdateAll(g, m, 1);
        m_send.ModifyAll(g, m, 1);
      }
    } else {
      WjPeerId peer = m_members.PeerOf(e.name, false);
      if (WJ_GROUP_MEMBER_S* m = m_members.ByPeer(g, peer)) {
        // The removal is announced while the member still exists; Delete below ends it.
        m_send.UpdateAll(g, m, 0);
        m_send.ModifyAll(g, m, 0);
      }
      if (WJ_GROUP_MEMBER_S* m = m_members.Search(g, e.name)) {
        m_changes[noted++] = CHANGE_S{peer, e.flags, e.name};
        m_members.Delete(g, m);
      }
    }
  }
  m_objects.SyncAll(g, m_changes.data(), noted, action ? 1 : 0, true);
  m_objects.Changed(g, m_changes.data(), noted, action ? 1 : 0, 0);
  return WJ_NODE_OK;
}

uint32_t CWJGroupReq::Master(GROUP_S& g, const void* data, uint32_t size) {
  if (!(g.flags & T::FLAG_MASTER)) return WJ_NODE_ERR_DENIED;
  if (!data) return WJ_NODE_ERR_PARAM;
  char name[128];
  if (size) {
    // A record must be the whole 128-byte field, even for a short name; an empty name clears the
    // master.
    if (size != sizeof name || !NameFits(static_cast<const char*>(data))) return WJ_NODE_ERR_PARAM;
    std::memcpy(name, data, sizeof name);
  } else {
    if (!LoadMarkup(data)) return WJ_NODE_ERR_FAILED;
    const char* p = m_parser->GetContent(m_string, "Peer");
    if (!p || std::strlen(p) > 127) return WJ_NODE_ERR_PARAM;
    std::memcpy(name, p, std::strlen(p) + 1);
  }
  IWJClassProc* proc = m_table.Proc();
  if (name[0]) {
    g.masterName.assign(name);
    g.master = WjPeerId::FromRaw(proc->ObjGetID(name));
    g.state |= T::STATE_MASTER_HERE;
  } else {
    g.masterName.assign("");
    g.master = WjPeerId();
    g.state &= ~static_cast<uint32_t>(T::STATE_MASTER_HERE);
  }
  m_send.MasterToAll(g);
  proc->ObjDisp(g.object.Raw(), 2);
  return WJ_NODE_OK;
}
