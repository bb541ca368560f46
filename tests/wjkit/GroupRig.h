// The group class inside a real node over the node's fakes: a peer class that
// keeps what was sent (bytes included), hands out scripted messages, and plays
// the object synchronisation of a peer that answers at once.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "tests/wjkit/LoopPeer.h"
#include "p2p/node/wjGroup/wjClassGroup.h"

namespace nodetest {

struct SentMsg {
  uint32_t entry, code, object;
  std::string bytes;
};

class GroupPeer : public FakePeer {
 public:
  explicit GroupPeer(Board& b) : FakePeer(b) {}
  int32_t Send(uint32_t entry, tagWJ_SK_BUF_S& b, uint32_t flags) override {
    int32_t r = FakePeer::Send(entry, b, flags);
    if (r > 0) {
      std::lock_guard<std::mutex> l(board.mutex);
      sent.push_back({entry, b.uCode, b.uObjectId, std::string(static_cast<const char*>(b.pData), b.uLength)});
    }
    return r;
  }
  struct Script {
    uint32_t code, param;
    std::string bytes;
  };
  int32_t Receive(uint32_t entry, tagWJ_SK_BUF_S& b, uint32_t) override {
    if (entry >= entries.size() || inbox.empty()) return 0;
    Script s = inbox.front();
    if (b.uLength < s.bytes.size()) return -6;
    inbox.pop_front();
    std::memcpy(b.pData, s.bytes.data(), s.bytes.size());
    b.uCode = static_cast<uint16_t>(s.code);
    b.uParam = static_cast<uint16_t>(s.param);
    return static_cast<int32_t>(s.bytes.size());
  }
  // A peer in step answers a sync report with an id of its own at once.
  uint32_t SendSyncReport(uint32_t object, uint32_t peer, uint32_t on) override {
    Log("SendSyncReport", {object, peer, on});
    if (!syncResult) return 0;
    if (on && peer && peer != self && autoSync) nodeProc->ObjSetPeerID(object, RemoteId(object), peer);
    return 1;
  }
  // The peer class offers an object to the peer it is attached to.
  uint32_t AttachObj(uint32_t e, tagWJ_NODE_S* link) override {
    FakePeer::AttachObj(e, link);
    if (e < entries.size() && attachOk) proc->ObjSync(nodeProc->ObjGetByNode(link), entries[e].object, 1);
    return attachOk;
  }
  static uint32_t RemoteId(uint32_t object) { return object ^ 0x7F000000u; }
  std::vector<SentMsg> Sent() {
    std::lock_guard<std::mutex> l(board.mutex);
    return sent;
  }
  void ClearSent() {
    std::lock_guard<std::mutex> l(board.mutex);
    sent.clear();
  }

  std::vector<SentMsg> sent;
  std::deque<Script> inbox;
  bool autoSync = true;
};

// An owner that keeps a text request (size 0) as its text.
class TextOwner : public FakeOwner {
 public:
  explicit TextOwner(Board& b) : FakeOwner(b) {}
  int32_t OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t handle,
                       uint32_t param) override {
    const char* d = static_cast<const char*>(data);
    {
      std::lock_guard<std::mutex> l(board.mutex);
      requestData.push_back(!d ? std::string() : size ? std::string(d, size) : std::string(d));
    }
    Log("OnExtRequest", {object, method, size, handle, param});
    return requestResult;
  }
};

// Peer names of a group's members in ring order, the own peer's included; `under`
// runs a function under the node lock.
template <typename Under>
std::vector<std::string> RingOf(IWJNode* node, CWJClassGroup* cls, uint32_t groupObj, Under under) {
  std::vector<std::string> r;
  uint32_t inst = 0xFFFFFFFF;
  if (!groupObj || !node->ObjectGetInstID(groupObj, &inst)) return r;
  under([&] {
    if (const CWJGroupRing* ring = cls->Ring(inst))
      for (const auto& m : ring->Members()) r.push_back(m->name);
  });
  return r;
}

// The name of the group's master peer object, "" for none.
template <typename Under>
std::string MasterOf(IWJNode* node, IWJClassProc*& proc, uint32_t groupObj, Under under) {
  uint32_t master = 0;
  under([&] { master = proc->GroupGetMaster(groupObj); });
  char text[128] = "";
  if (master) node->ObjectGetName(master, text, sizeof text);
  return text;
}

// Waits, bounded, for nodes on loopback to settle on what `want` says.
template <typename F>
bool Converge(F want) {
  for (int i = 0; i < 2000; ++i) {
    if (want()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return want();
}

struct GroupRig {
  Board board;
  FakeSocket* socket = new FakeSocket(board);
  GroupPeer* peer = new GroupPeer(board);
  CWJClassGroup* group = new CWJClassGroup();
  FakeClass cls{board};  // the driver object and objects attached to groups
  TextOwner owner{board};
  CWJNode* node = new CWJNode(socket, peer, group);
  uint32_t driver = 0, self = 0;

  ~GroupRig() { node->Delete(); }
  // Own peer "me" at 10.0.0.50 unless another address is given.
  bool Start(uint32_t peers = 64, const char* own = "10.0.0.50:1", uint32_t units = 0, uint32_t markup = 0) {
    socket->haveAddr = true;
    socket->addr = V4(own);
    WJ_CFG_S cfg{};
    cfg.word[0] = peers;
    cfg.word[2] = peers * 2 + 64;
    cfg.word[3] = units;  // multicast units; 0 keeps the default
    cfg.word[18] = markup;
    if (!node->AttachClass(&cls, 5, 16) || !node->Initialize(&board, &owner, &cfg)) return false;
    driver = node->ObjectAdd("driver", 5, 0, 0);
    self = node->ObjectAdd("me", 0, 0, 1);
    return driver && self;
  }
  void Under(const std::function<void()>& f) { node->ObjectRequest(driver, 999, &f, 0, 0); }
  uint32_t Inst(uint32_t object) {
    uint32_t i = 0xFFFFFFFF;
    node->ObjectGetInstID(object, &i);
    return i;
  }
  // A peer object whose peer is in step at the given address.
  uint32_t Peer(const std::string& name, const char* addr) {
    uint32_t p = node->ObjectAdd(name.c_str(), 0, 0, 0);
    uint32_t e = Inst(p);
    if (p && e < peer->entries.size()) {
      Under([&] {
        peer->entries[e].addr = V4(addr);
        peer->entries[e].status = 3;
      });
    }
    return p;
  }
  // The copy of an object at a peer is known there, as after its sync.
  void InStep(uint32_t object, uint32_t peerObj) {
    Under([&] { peer->nodeProc->ObjSetPeerID(object, GroupPeer::RemoteId(object), peerObj); });
  }
  void ClearOwner() {
    Settle();
    std::lock_guard<std::mutex> l(board.mutex);
    owner.calls.clear();
    owner.requestData.clear();
  }
  // A message from a peer to a group object, through the session layer's up-call.
  void Deliver(uint32_t groupObj, uint32_t from, uint32_t code, const std::string& bytes, uint32_t param = 0) {
    Under([&] { peer->inbox.push_back({code, param, bytes}); });
    node->SocketProc(WJ_SOCK_EVENT_RECEIVE, 0, code, groupObj, 0, Inst(from) << 16);
  }
  std::vector<std::string> Names(uint32_t groupObj) {
    return RingOf(node, group, groupObj, [this](const std::function<void()>& f) { Under(f); });
  }
  // The peer handle a member of that name holds; 0xFFFFFFFF for no member.
  uint32_t MemberPeer(uint32_t groupObj, const char* name) {
    uint32_t inst = Inst(groupObj), r = 0xFFFFFFFF;
    Under([&] {
      const CWJGroupRing* ring = group->Ring(inst);
      if (const WJ_GROUP_MEMBER_S* m = ring ? ring->Find(name) : nullptr) r = m->peer;
    });
    return r;
  }
  uint32_t Pending(uint32_t groupObj) {
    uint32_t inst = Inst(groupObj), r = 0;
    Under([&] { r = group->Pending(inst); });
    return r;
  }
  uint32_t Near(uint32_t groupObj) {
    uint32_t inst = Inst(groupObj), r = 0;
    Under([&] { r = group->NearCount(inst); });
    return r;
  }
  // What the peer class answers to sends towards a peer; no value: the bytes queued.
  void SendResult(uint32_t peerObj, int32_t result) {
    uint32_t e = Inst(peerObj);
    Under([&] { peer->sendResult[e] = result; });
  }
  void SendsGo() {
    Under([&] { peer->sendResult.clear(); });
  }
  uint32_t Modify(uint32_t groupObj, uint32_t action, const std::vector<std::pair<std::string, uint32_t>>& list) {
    std::string rec(4 + 132 * list.size(), '\0');
    WJ_GROUP_MODIFY_S head{static_cast<uint16_t>(action), static_cast<uint16_t>(list.size())};
    std::memcpy(&rec[0], &head, 4);
    for (size_t i = 0; i < list.size(); ++i) {
      WJ_GROUP_PEER_S e{};
      std::strncpy(e.name, list[i].first.c_str(), sizeof e.name - 1);
      e.flags = list[i].second;
      std::memcpy(&rec[4 + 132 * i], &e, sizeof e);
    }
    return node->ObjectRequest(groupObj, WJ_GROUP_METHOD_MODIFY, rec.data(), static_cast<uint32_t>(rec.size()), 0);
  }
  // Owner requests of one method so far, as {object, method, size, handle, param} and their data.
  std::vector<std::pair<Call, std::string>> Ext(uint32_t method) {
    std::lock_guard<std::mutex> l(board.mutex);
    std::vector<std::pair<Call, std::string>> r;
    size_t k = 0;
    for (auto& c : owner.calls) {
      if (c.what != "OnExtRequest") continue;
      if (c.v[1] == method) r.push_back({c, owner.requestData[k]});
      ++k;
    }
    return r;
  }
  // Waits until the node thread has passed every owner request queued so far.
  void Settle() {
    for (int i = 0; i < 2; ++i) {
      size_t before = cls.Count("Barrier");
      Under([&] { cls.proc->ObjNotify(driver, FakeClass::kBarrier, 0, 0); });
      cls.WaitCount("Barrier", before + 1);
    }
  }
  void Tick(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      node->SocketTimer(1000 + i);
      node->SocketTimer(1050 + i);
      Settle();
    }
  }
};

inline std::string RefRequest(uint32_t action) {
  uint8_t b[16];
  wjGroupPackRefRequest(b, 16, action);
  return std::string(reinterpret_cast<char*>(b), 16);
}

inline std::string RefUpdate(uint32_t action, uint32_t flags, const std::string& name) {
  uint8_t b[200];
  uint32_t n = wjGroupPackRefUpdate(b, sizeof b, action, flags, name.c_str());
  return std::string(reinterpret_cast<char*>(b), n);
}

inline std::string RefReply(const std::vector<std::pair<std::string, uint32_t>>& list) {
  std::string b(WJ_GROUP_REPLY_MAX, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(&b[0]);
  uint32_t n = wjGroupReplyBegin(p, WJ_GROUP_REPLY_MAX);
  for (auto& e : list) n = wjGroupReplyAdd(p, WJ_GROUP_REPLY_MAX, n, e.second, e.first.c_str());
  b.resize(n);
  return b;
}

inline std::string MasterMsg(const std::string& name) {
  uint8_t b[300];
  uint32_t n = wjGroupPackMaster(b, sizeof b, name.c_str());
  return std::string(reinterpret_cast<char*>(b), n);
}

// "+name" / "-name" for a RefUpdate, "reply:a,b" for a RefReply, "join"/"leave", "master:name".
inline std::string Describe(const SentMsg& m) {
  const uint8_t* d = reinterpret_cast<const uint8_t*>(m.bytes.data());
  uint32_t len = static_cast<uint32_t>(m.bytes.size()), action = 0, flags = 0, count = 0;
  const char* name = nullptr;
  switch (m.code) {
    case WJ_GROUP_REF_REQUEST:
      return wjGroupParseRefRequest(d, len, &action) ? (action ? "join" : "leave") : "?";
    case WJ_GROUP_REF_UPDATE:
      return wjGroupParseRefUpdate(d, len, &action, &flags, &name) ? std::string(action ? "+" : "-") + name : "?";
    case WJ_GROUP_MASTER:
      return wjGroupParseMaster(d, len, &name) ? std::string("master:") + name : "?";
    case WJ_GROUP_REF_REPLY: {
      std::vector<WJ_GROUP_ENTRY_S> e(300);
      int32_t n = wjGroupParseRefReply(d, len, &count, e.data(), 300);
      std::string s = "reply:";
      for (int32_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + e[i].name;
      return s;
    }
    default:
      return "code" + std::to_string(m.code);
  }
}

}  // namespace nodetest
