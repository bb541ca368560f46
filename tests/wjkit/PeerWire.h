// A scripted session layer under a node with the kit's peer class: sessions
// are slots the test opens and names, what the class sends is recorded, and
// what a peer sends is queued on a slot and announced with the layer's
// receive up-call. Everything runs synchronously under the node lock, so a
// test sees the class's answer as soon as its up-call returns.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/wjkit/NodeFakes.h"
#include "p2p/node/wjPeer/wjClassPeer.h"
#include "p2p/node/wjPeer/wjPeerProto.h"

namespace peerwire {

// One record for both directions: Send fills it from the class's buffer, and Receive hands a
// queued one back. Receive does not pass on slot or send, so these two matter only in recorded
// messages.
struct Msg {
  uint32_t slot = 0, object = 0, code = 0, param = 0, extra = 0, send = 0;
  std::string data;
};

// The mutex guards the maps, queues and records, because the node thread also sends through this
// object while the test reads them. Calls that the class needs but no test scripts return a fixed
// answer.
class WireSocket : public IWJNodeSocket {
 public:
  void Attach(IWJSocketNode* n) override { node = n; }
  void SetConfig(const CWJSocket::CFG_S&) override {}
  uint32_t Initialize() override { return 1; }
  void Clean() override {}
  uint32_t Reset(uint32_t) override { return ++resets, 1; }
  uint32_t SetAddr(const WJ_ADDR_S*) override { return 1; }
  uint32_t GetAddr(WJ_ADDR_S* a, uint32_t) override {
    *a = own;
    return 1;
  }
  uint32_t SetProxy(const WJ_ADDR_S*) override { return 1; }
  uint32_t SetRelay(const tagWJ_RELAY_INFO_S*, uint32_t) override { return 1; }
  uint32_t GetSocketPrivate(uint32_t) override { return 0; }
  uint32_t SetName(const char* name) override {
    std::lock_guard<std::mutex> l(mutex);
    localName = name;
    return 1;
  }
  // With a nonzero pending, the address comes from pendingAddr and is written back to the caller;
  // with zero, the caller's address is used as it stands. The result is the slot, or -1 when
  // addFails is set or the pending number is unknown.
  int32_t Add(WJ_ADDR_S* address, uint32_t pending, uint32_t peerParam) override {
    std::lock_guard<std::mutex> l(mutex);
    if (addFails) return -1;
    if (pending) {
      auto it = pendingAddr.find(pending);
      if (it == pendingAddr.end()) return -1;
      *address = it->second;
    }
    // As the real layer does for a peer it knows: the same session again.
    if (reuse) {
      for (const auto& a : addr) {
        // Delete leaves the address in addr and erases only the slot's params entry, so the count
        // check keeps a closed session from being picked again.
        if (std::memcmp(&a.second, address, 18) == 0 && params.count(a.first)) {
          // The reused session takes the new parameter, so later up-calls on this slot carry this
          // one and not the first.
          params[a.first] = peerParam;
          return static_cast<int32_t>(a.first);
        }
      }
    }
    uint32_t slot = nextSlot++;
    addr[slot] = *address;
    params[slot] = peerParam;
    return static_cast<int32_t>(slot);
  }
  void Delete(uint32_t slot) override {
    std::lock_guard<std::mutex> l(mutex);
    deleted.push_back(slot);
    params.erase(slot);
  }
  int32_t Send(uint32_t slot, tagWJ_SK_BUF_S& b, uint32_t) override {
    std::lock_guard<std::mutex> l(mutex);
    // Only the presence of the key counts, not its value: full[3] = 0 still blocks slot 3. A
    // blocked message is not recorded, and the test has to erase the key to let sends through
    // again.
    if (full.count(slot)) return -4;
    Msg m;
    m.slot = slot;
    m.object = b.uObjectId;
    m.code = b.uCode;
    m.param = b.uParam;
    m.extra = b.uExtra;
    m.send = b.hSend;
    m.data.assign(static_cast<const char*>(b.pData), b.uLength);
    sent.push_back(m);
    b.uFree = 10;
    cond.notify_all();
    // An empty message returns 1, so that a successful send never yields 0; five bytes return 5.
    return static_cast<int32_t>(b.uLength ? b.uLength : 1);
  }
  int32_t Receive(uint32_t slot, tagWJ_SK_BUF_S& b, uint32_t) override {
    std::lock_guard<std::mutex> l(mutex);
    auto& q = inbox[slot];
    if (q.empty()) return 0;
    Msg m = q.front();
    // The size is checked before the pop, so a message too big for the buffer stays at the head of
    // the queue and can be fetched again with a larger one.
    if (m.data.size() > b.uLength) return -6;
    q.pop_front();
    std::memcpy(b.pData, m.data.data(), m.data.size());
    b.uCode = static_cast<uint16_t>(m.code);
    b.uParam = static_cast<uint16_t>(m.param);
    b.uExtra = m.extra;
    b.uObjectId = m.object;
    return static_cast<int32_t>(m.data.size());
  }
  int32_t SendRemain(uint32_t, uint32_t) override { return 10; }
  int32_t ReceiveRemain(uint32_t, uint32_t) override { return 0; }
  uint32_t SetPeerParam(uint32_t slot, uint32_t value) override {
    std::lock_guard<std::mutex> l(mutex);
    params[slot] = value;
    return 1;
  }
  uint32_t SetPeerProxy(uint32_t, const WJ_ADDR_S*) override { return 1; }
  uint32_t GetPeerName(uint32_t slot, char* buf, uint32_t size) override {
    std::lock_guard<std::mutex> l(mutex);
    auto it = names.find(slot);
    // The terminator must fit too: a name of 8 characters needs a size of at least 9. Otherwise
    // buf is left untouched.
    if (it == names.end() || it->second.size() >= size) return 0;
    std::memcpy(buf, it->second.c_str(), it->second.size() + 1);
    return 1;
  }
  uint32_t GetPeerAddrInfo(uint32_t, uint32_t* through, WJ_ADDR_S*, WJ_ADDR_S*, WJ_ADDR_S*, WJ_ADDR_S*,
                           WJ_ADDR_S*) override {
    if (through) *through = 0;
    return 1;
  }
  uint32_t GetPeerAddr(uint32_t, WJ_ADDR_S*) override { return 0; }
  uint32_t Search(const WJ_ADDR_S*) override { return 0xFFFFFFFFu; }

  // What was sent with this code (on any slot), in order.
  std::vector<Msg> Sent(uint32_t code) {
    // The result is a copy made under the lock, so the test can walk it while the node thread goes
    // on sending.
    std::lock_guard<std::mutex> l(mutex);
    std::vector<Msg> r;
    for (const Msg& m : sent)
      if (m.code == code) r.push_back(m);
    return r;
  }
  // Waits for the n-th message of a code; the node thread sends some of them.
  bool WaitSent(uint32_t code, size_t n, Msg* out = nullptr) {
    std::unique_lock<std::mutex> l(mutex);
    // The predicate is tested before the first wait and recounts from the start of sent, so a
    // message that went out earlier satisfies it at once. n counts from 1: with codes 5, 7, 5
    // sent, code 5 and n = 2 pick the third message. After 20 seconds without a match the result
    // is false.
    return cond.wait_for(l, std::chrono::seconds(20), [&] {
      size_t k = 0;
      for (const Msg& m : sent)
        if (m.code == code && ++k == n) {
          if (out) *out = m;
          return true;
        }
      return false;
    });
  }
  void Name(uint32_t slot, const std::string& name) {
    std::lock_guard<std::mutex> l(mutex);
    names[slot] = name;
  }
  // Gives 0xFFFFFFFF for a slot that was never added or has been deleted.
  uint32_t Param(uint32_t slot) {
    std::lock_guard<std::mutex> l(mutex);
    auto it = params.find(slot);
    return it == params.end() ? 0xFFFFFFFFu : it->second;
  }
  // Only stores the message; the class learns of it through the receive up-call that Deliver
  // makes.
  void Queue(uint32_t slot, const Msg& m) {
    std::lock_guard<std::mutex> l(mutex);
    inbox[slot].push_back(m);
  }
  bool Deleted(uint32_t slot) {
    std::lock_guard<std::mutex> l(mutex);
    for (uint32_t s : deleted)
      if (s == slot) return true;
    return false;
  }

  IWJSocketNode* node = nullptr;
  std::mutex mutex;
  std::condition_variable cond;
  WJ_ADDR_S own{};
  // Slots start at 1, which leaves 0 free as Incoming's sign of a refused session.
  uint32_t nextSlot = 1, resets = 0;
  bool addFails = false, reuse = false;
  std::map<uint32_t, WJ_ADDR_S> pendingAddr, addr;
  std::map<uint32_t, uint32_t> params;
  std::map<uint32_t, std::string> names;
  std::map<uint32_t, std::deque<Msg>> inbox;
  std::map<uint32_t, int> full;
  std::vector<Msg> sent;
  std::vector<uint32_t> deleted;
  std::string localName;
};

inline WJ_ADDR_S Addr4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  WJ_ADDR_S x{};
  // The bytes are written in memory order, so 127, 0, 0, 1 lies as 7F 00 00 01 on any host. The
  // port is stored as given, without a byte swap.
  uint8_t* w = reinterpret_cast<uint8_t*>(&x.address[3]);
  w[0] = a, w[1] = b, w[2] = c, w[3] = d;
  x.port = port;
  return x;
}

// A node over the scripted layer, with an owner that records and answers.
struct WireRig : IWJNodeProc {
  struct Req {
    uint32_t object, method, handle, param;
    std::string data;
  };
  struct Rep {
    uint32_t object, error, param;
    std::string data;
  };
  // Members are initialised in the order declared: board must precede driverCls and group, and
  // socket, peer and group must precede node, which takes all three.
  nodetest::Board board;
  WireSocket* socket = new WireSocket;
  CWJClassPeer* peer = new CWJClassPeer;
  nodetest::FakeClass driverCls{board};
  nodetest::FakeGroup* group = new nodetest::FakeGroup(board);  // the node owns it
  CWJNode* node = new CWJNode(socket, peer, group);
  uint32_t driver = 0;
  std::vector<Req> requests;
  std::vector<Rep> replies;
  std::function<int32_t(const Req&)> onRequest;

  // This body runs before the members are destroyed, so driverCls and board still exist while the
  // node is taken down. A null node skips the step.
  ~WireRig() {
    if (node) node->Delete();
  }
  // Must succeed before Under, Settle or Instance is used, since they go through the driver
  // object. The driver class is attached first because that object is created in its slot, 5.
  bool Start(uint32_t entries, uint32_t server, uint32_t markup = 0) {
    WJ_CFG_S cfg{};
    cfg.word[0] = entries;
    cfg.word[17] = server;
    cfg.word[18] = markup;
    if (!node->AttachClass(&driverCls, 5, 8) || !node->Initialize(this, this, &cfg)) return false;
    driver = node->ObjectAdd("driver", 5, 0, 0);
    return driver != 0;
  }
  void Under(const std::function<void()>& f) { node->ObjectRequest(driver, 999, &f, 0, 0); }
  // Runs the node thread's queued work (notify, dispatch, owner queue) to its end.
  void Settle() {
    for (int i = 0; i < 3; ++i) {
      // The count is taken before the new barrier is posted, so an earlier barrier cannot end the
      // wait.
      size_t before = driverCls.Count("Barrier");
      Under([&] { driverCls.proc->ObjNotify(driver, nodetest::FakeClass::kBarrier, 0, 0); });
      driverCls.WaitCount("Barrier", before + 1);
    }
  }
  void Advance(uint32_t seconds) {
    // Each second is ten steps of two timer calls, so 3 seconds make 60 calls. Settling after each
    // pair lets the node thread serve it before the next one comes.
    for (uint32_t i = 0; i < seconds * 10; ++i) {
      node->SocketTimer(0);
      node->SocketTimer(0);
      Settle();
    }
  }
  // A message from the peer on `slot`, announced as the layer does.
  uint32_t Deliver(uint32_t slot, uint32_t code, const std::string& data, uint32_t param = 0, uint32_t extra = 0,
                   uint32_t target = 0) {
    Msg m;
    m.code = code, m.param = param, m.extra = extra, m.object = target, m.data = data;
    // The message has to be in the inbox before the up-call, because the class may fetch it from
    // within that call.
    socket->Queue(slot, m);
    uint32_t r = node->SocketProc(WJ_SOCK_EVENT_RECEIVE, 0, code, target, extra, socket->Param(slot));
    Settle();
    return r;
  }
  // An incoming session from addr that announces name; its slot.
  uint32_t Incoming(const WJ_ADDR_S& addr, const std::string& name, uint32_t pending) {
    socket->pendingAddr[pending] = addr;
    // The slot is worked out beforehand: Add takes nextSlot when it opens the session, or the
    // known slot when reuse is on and the address matches.
    uint32_t slot = socket->nextSlot;
    if (socket->reuse) {
      for (const auto& a : socket->addr)
        if (std::memcmp(&a.second, &addr, 18) == 0) slot = a.first;
    }
    if (!node->SocketProc(WJ_SOCK_EVENT_NEW, 0, 0, 0, 0, pending)) return 0;
    // The name goes in between the two up-calls: the slot exists only after the first, and
    // GetPeerName fails until a name is set. Param is likewise read only once Add has stored it.
    socket->Name(slot, name);
    node->SocketProc(WJ_SOCK_EVENT_CONNECT, 0, 0, 0, 0, socket->Param(slot));
    Settle();
    return slot;
  }
  uint32_t Instance(uint32_t object) {
    uint32_t inst = 0xFFFFFFFF;
    Under([&] { driverCls.proc->ObjGetInfo(object, nullptr, nullptr, &inst, nullptr); });
    return inst;
  }
  // GetStatus takes the class's instance number, not the node's object id, hence the lookup first.
  uint32_t Status(uint32_t object) { return peer->GetStatus(Instance(object)); }
  CWJNodeClassProc* NodeProcOf() { return static_cast<CWJNodeClassProc*>(driverCls.proc); }
  std::vector<Req> Requests(uint32_t method) {
    std::lock_guard<std::mutex> l(board.mutex);
    std::vector<Req> r;
    for (const Req& q : requests)
      if (q.method == method) r.push_back(q);
    return r;
  }
  std::vector<Rep> Replies() {
    std::lock_guard<std::mutex> l(board.mutex);
    return replies;
  }

  // Copies the data under the board's lock, with null data kept as an empty string. No waiter is
  // woken here, so a test settles first and then reads Replies.
  void OnReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t param) override {
    std::lock_guard<std::mutex> l(board.mutex);
    replies.push_back({object, error, param, data ? std::string(static_cast<const char*>(data), size) : ""});
  }
  int32_t OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t handle,
                       uint32_t param) override {
    // A text comes with size 0.
    Req r{object, method, handle, param,
          data ? std::string(static_cast<const char*>(data), size ? size : std::strlen(static_cast<const char*>(data)))
               : ""};
    {
      // The lock is released before onRequest runs, so a handler may call Requests or Replies
      // without deadlocking. The request is already recorded by then.
      std::lock_guard<std::mutex> l(board.mutex);
      requests.push_back(r);
    }
    return onRequest ? onRequest(r) : 0;
  }
};

// The explicit length keeps zero bytes inside the data.
inline std::string Bytes(const uint8_t* p, uint32_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

inline std::string SyncMsg(uint32_t handle, const char* name, const char* group = "", uint32_t stamp = 0x5A5A) {
  WJ_PEER_SYNC_S s{};
  s.handle = handle;
  s.time0 = 1000;
  s.stamp = stamp;
  // Names too long for their field are cut to fit, with the terminator kept.
  std::snprintf(s.name, sizeof s.name, "%s", name);
  std::snprintf(s.group, sizeof s.group, "%s", group);
  uint8_t out[WJ_PEER_SYNC_MAX];
  return Bytes(out, wjPeerBuildSync(out, sizeof out, &s));
}

inline std::string Word(uint32_t v) {
  // Most significant byte first, whatever the host's order: 0x01020304 becomes 01 02 03 04.
  uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                  static_cast<uint8_t>(v)};
  return Bytes(b, 4);
}

}  // namespace peerwire
