#include "p2p/node/wjGroup/wjClassGroup.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjBytes.h"

namespace {

// A name field of a request: NUL within its 128 bytes.
bool NameFits(const char* name) { return std::memchr(name, 0, 128) != nullptr; }

}  // namespace

CWJClassGroup::~CWJClassGroup() { OnClean(); }

void CWJClassGroup::Delete() { delete this; }

// ---------------------------------------------------------------- lifecycle

uint32_t CWJClassGroup::OnInitialize(void*, IWJClassProc* proc, uint32_t size, uint32_t flag) {
  OnClean();
  m_parser = wjNewOMLParser();
  m_string = wjNewString("");
  if (!m_table.Init(proc, size, flag) || !m_parser || !m_string) {
    OnClean();
    return 0;
  }
  proc->ClassSetTimer(1, 1);
  return 1;
}

void CWJClassGroup::OnClean() {
  m_members.CleanAll();
  m_table.Clean();
  m_work.Reset();
  m_buffers.Free();
  m_recv.Clean();
  std::vector<CHANGE_S>().swap(m_temp);
  if (m_string) m_string->Delete();
  m_string = nullptr;
  if (m_parser) m_parser->Delete();
  m_parser = nullptr;
}

const CWJGroupRing* CWJClassGroup::Ring(uint32_t instance) const {
  const GROUP_S* g = m_table.Entry(instance);
  return g ? &g->ring : nullptr;
}

uint32_t CWJClassGroup::NearCount(uint32_t instance) const {
  const GROUP_S* g = m_table.Entry(instance);
  return g ? g->nearCount : 0;
}

uint32_t CWJClassGroup::Pending(uint32_t instance) const {
  const GROUP_S* g = m_table.Entry(instance);
  return g ? g->pending : 0;
}

uint32_t CWJClassGroup::OnAdd(uint32_t object, uint32_t group, uint32_t flag, uint32_t* instance) {
  if (!m_table.HasFree() || !instance || !m_buffers.Make()) return 0;
  GROUP_S* g = m_table.Take(WjObjHandle::FromRaw(object), WjPeerId::FromRaw(group), flag);
  if (!g) return 0;
  *instance = m_table.IndexOf(*g);
  return 1;
}

void CWJClassGroup::OnDelete(uint32_t instance) {
  GROUP_S* g = m_table.Slot(instance);
  if (!g) return;
  m_objects.DetachAll(*g);
  m_members.Clean(*g);
  m_table.Give(*g);
}

// ---------------------------------------------------------------- requests

uint32_t CWJClassGroup::OnRequest(uint32_t instance, uint32_t method, const void* data, uint32_t size,
                                  uint32_t) {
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

bool CWJClassGroup::LoadMarkup(const void* data) {
  return m_string->Assign(static_cast<const char*>(data)) != 0;
}

uint32_t CWJClassGroup::SetOption(GROUP_S& g, const void* data, uint32_t size) {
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
  if (v & 1) ++v;
  if (v > 0xFFFFFFFEu) v = 0xFFFFFFFEu;
  g.nearCount = v < 7 ? static_cast<uint32_t>(DEFAULT_NEAR) : static_cast<uint32_t>(v);
  return WJ_NODE_OK;
}

uint32_t CWJClassGroup::Modify(GROUP_S& g, const void* data, uint32_t size) {
  if (!data) return WJ_NODE_ERR_PARAM;
  uint32_t action = 0;
  std::vector<WJ_GROUP_PEER_S> list;
  try {
    if (size) {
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
        child->Delete();
        if (!ok) return WJ_NODE_ERR_PARAM;
        list.push_back(e);
      }
    }
    m_temp.resize(list.empty() ? 1 : list.size());
  } catch (const std::bad_alloc&) {
    return WJ_NODE_ERR_FAILED;
  }

  uint32_t noted = 0;
  for (const auto& e : list) {
    if (action) {
      uint32_t peer = m_members.PeerOf(e.name, true).Raw();
      m_temp[noted++] = CHANGE_S{WjPeerId::FromRaw(peer), e.flags, e.name};
      if (WJ_GROUP_MEMBER_S* m = m_members.Add(g, e.name, WjPeerId::FromRaw(peer), e.flags, STATUS_MODIFY)) {
        m_send.UpdateAll(g, m, 1);
        m_send.ModifyAll(g, m, 1);
      }
    } else {
      uint32_t peer = m_members.PeerOf(e.name, false).Raw();
      if (WJ_GROUP_MEMBER_S* m = m_members.ByPeer(g, WjPeerId::FromRaw(peer))) {
        m_send.UpdateAll(g, m, 0);
        m_send.ModifyAll(g, m, 0);
      }
      if (WJ_GROUP_MEMBER_S* m = m_members.Search(g, e.name)) {
        m_temp[noted++] = CHANGE_S{WjPeerId::FromRaw(peer), e.flags, e.name};
        m_members.Delete(g, m);
      }
    }
  }
  m_objects.SyncAll(g, m_temp.data(), noted, action ? 1 : 0, true);
  m_objects.Changed(g, m_temp.data(), noted, action ? 1 : 0, 0);
  return WJ_NODE_OK;
}

uint32_t CWJClassGroup::Master(GROUP_S& g, const void* data, uint32_t size) {
  if (!(g.flags & FLAG_MASTER)) return WJ_NODE_ERR_DENIED;
  if (!data) return WJ_NODE_ERR_PARAM;
  char name[128];
  if (size) {
    if (size != sizeof name || !NameFits(static_cast<const char*>(data))) return WJ_NODE_ERR_PARAM;
    std::memcpy(name, data, sizeof name);
  } else {
    if (!LoadMarkup(data)) return WJ_NODE_ERR_FAILED;
    const char* p = m_parser->GetContent(m_string, "Peer");
    if (!p || std::strlen(p) > 127) return WJ_NODE_ERR_PARAM;
    std::memcpy(name, p, std::strlen(p) + 1);
  }
  if (name[0]) {
    g.masterName.assign(name);
    g.master = WjPeerId::FromRaw(Proc()->ObjGetID(name));
    g.state |= STATE_MASTER_HERE;
  } else {
    g.masterName.assign("");
    g.master = WjPeerId();
    g.state &= ~static_cast<uint32_t>(STATE_MASTER_HERE);
  }
  m_send.MasterToAll(g);
  Proc()->ObjDisp(g.object.Raw(), 2);
  return WJ_NODE_OK;
}

uint32_t CWJClassGroup::OnExtReply(uint32_t instance, uint32_t error, const void*, uint32_t, uint32_t handle) {
  GROUP_S* g = m_table.Entry(instance);
  if (!g) return WJ_NODE_ERR_NOTAVAIL;
  if ((handle >> 16) != WJ_GROUP_EXT_MASTER) return WJ_NODE_ERR_METHOD;
  // The owner refused a master another peer announced.
  if (error) g->master = WjPeerId();
  return WJ_NODE_OK;
}

// ---------------------------------------------------------------- node services

uint32_t CWJClassGroup::AttachObj(uint32_t instance, tagWJ_NODE_S* link) {
  return m_objects.AttachObj(instance, link);
}

uint32_t CWJClassGroup::DetachObj(uint32_t instance, tagWJ_NODE_S* link) {
  return m_objects.DetachObj(instance, link);
}

uint32_t CWJClassGroup::GetPeer(uint32_t instance, uint32_t* peers, uint32_t* count) {
  return m_members.GetPeer(instance, peers, count);
}

uint32_t CWJClassGroup::GetNear(uint32_t instance, uint32_t* peers, uint32_t* count) {
  return m_members.GetNear(instance, peers, count);
}

uint32_t CWJClassGroup::IsNear(uint32_t instance, uint32_t peer, uint32_t count) {
  return m_members.IsNear(instance, WjPeerId::FromRaw(peer), count);
}

uint32_t CWJClassGroup::GetMaster(uint32_t instance) {
  return m_members.GetMaster(instance).Raw();
}

uint32_t CWJClassGroup::HelperPeerStatus(uint32_t peer, uint32_t online, uint32_t deleted) {
  char name[128];
  if (!Proc() || !Proc()->ObjGetName(peer, name, sizeof name)) return 0;
  m_table.EachActive([&](GROUP_S& g) {
    WJ_GROUP_MEMBER_S* m = m_members.Search(g, name);
    if (!m) return;
    m->peer = peer;
    CHANGE_S t{WjPeerId::FromRaw(peer), m->flags, m->name};
    if (online && !deleted) {
      MemberAdjustPos(g, m);
      m_objects.SyncAll(g, &t, 1, 1, true);
      return;
    }
    bool remove = deleted || (g.flags & FLAG_OFFLINE);
    bool goes = m->status == STATUS_JOINED || (g.flags & FLAG_OFFLINE);
    if (remove && goes) {
      m_send.UpdateAll(g, m, 0);
      m_send.ModifyAll(g, m, 0);
    }
    // Only forgotten here: the peer is gone or out of step, a message would not reach it.
    m_objects.SyncOne(g, g.object, &t, 1, 0, 0);
    for (WjObjHandle object : m_objects.Attached(g)) m_objects.SyncOne(g, object, &t, 1, 0, 0);
    if (remove) {
      if (goes) m_members.Delete(g, m);
      else m->peer = 0;
    }
  });
  return 1;
}

// ---------------------------------------------------------------- members

uint32_t CWJClassGroup::MemberAdjustPos(GROUP_S& g, WJ_GROUP_MEMBER_S* m) {
  if (m_table.Self().Raw() && m->peer == m_table.Self().Raw()) g.ring.MarkSelf(m);
  WJ_ADDR_S addr = m->addr;
  Proc()->PeerGetAddr(m->peer, &addr);
  if (!g.ring.NeedsMove(m, addr)) {
    m->addr = addr;
    return 0;
  }
  // In ring mode its old neighbours are told it went and its new ones that it came.
  if (g.flags & FLAG_RING) m_send.UpdateAll(g, m, 0);
  g.ring.AdjustPos(m, addr);
  if (g.flags & FLAG_RING) m_send.UpdateAll(g, m, 1);
  return 1;
}

// ---------------------------------------------------------------- pending work

void CWJClassGroup::OnTimer(uint32_t) { m_send.RetryAll(); }

uint32_t CWJClassGroup::OnSend(uint32_t instance, uint32_t kind, const WJ_MCAST_RES_S*, uint32_t,
                               uint32_t peer) {
  return m_send.Acked(instance, kind, WjPeerId::FromRaw(peer));
}

// ---------------------------------------------------------------- senders

// ---------------------------------------------------------------- receivers

uint32_t CWJClassGroup::OnReceive(uint32_t instance, uint32_t priority, uint32_t, uint32_t, uint32_t peer) {
  return m_recv.Receive(instance, priority, WjPeerId::FromRaw(peer));
}

// ---------------------------------------------------------------- objects and reports

// ---------------------------------------------------------------- node thread

uint32_t CWJClassGroup::OnDisp(uint32_t instance, uint32_t mask) {
  return m_objects.Disp(instance, mask);
}

void CWJClassGroup::OnNotify(uint32_t instance, uint32_t code, uint32_t p0, uint32_t p1) {
  GROUP_S* g = m_table.Entry(instance);
  if (!g) return;
  if (code == WJ_NOTIFY_DELETE) {
    if (g->host.Raw()) m_send.RefRequest(*g, 0);
    return;
  }
  if (code != WJ_NOTIFY_SYNC || !p1) return;
  // The group object came into step with peer p0.
  if (!(g->flags & FLAG_HOST) && g->host.Raw() && g->host.Raw() == p0 && !m_send.RefRequest(*g, 1)) m_work.SetPending(*g, PEND_JOIN);
  if ((g->flags & FLAG_MODIFY)) {
    WJ_GROUP_MEMBER_S* m = m_members.ByPeer(*g, WjPeerId::FromRaw(p0));
    if (m && (m->status & STATUS_MODIFY)) m_send.ModifyAll(*g, m, 1);
  }
  if (!(g->flags & FLAG_HOST) && (g->state & STATE_MASTER_HERE) && g->master.Raw() && (!g->host.Raw() || p0 == g->host.Raw())) {
    WJ_GROUP_MEMBER_S* m = m_members.ByPeer(*g, WjPeerId::FromRaw(p0));
    if (m && !m_send.Master(*g, m)) m_work.Owe(*g, m, PEND_MASTER);
  }
}
