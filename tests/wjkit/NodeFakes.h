// Stand-ins for the node's neighbours: the session layer below it, its peer and
// group classes, an object class of the owner's, and the owner. Each records
// what the node asked of it; calls may come from the node's threads, so every
// record is kept under one mutex, and tests wait for what they expect.
#pragma once

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "p2p/node/wjNode/wjNode.h"
#include "p2p/transport/wjLog.h"

namespace nodetest {

// Entries of a directory (threads in /proc/self/task, descriptors in /proc/self/fd).
inline size_t Entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Waits, bounded, until the process runs no more threads than it did before
// (the thread sanitizer keeps one of its own).
inline bool ThreadsBackTo(size_t before) {
#ifdef __SANITIZE_THREAD__
  before += 1;
#endif
  for (int i = 0; i < 2000; ++i) {
    if (Entries("/proc/self/task") <= before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Entries("/proc/self/task") <= before;
}

// Shared by all fakes of one node: a lock for records and a condition to wait on.
struct Board {
  std::mutex mutex;
  std::condition_variable cond;
  template <typename P>
  bool WaitFor(P pred) {
    std::unique_lock<std::mutex> lock(mutex);
    // The bound only keeps a broken build from hanging; passing runs never reach it.
    return cond.wait_for(lock, std::chrono::seconds(20), pred);
  }
  void Changed() { cond.notify_all(); }
};

struct Call {
  std::string what;
  std::vector<uint32_t> v;
  bool operator==(const Call& o) const { return what == o.what && v == o.v; }
};

inline std::ostream& operator<<(std::ostream& os, const Call& c) {
  os << c.what << "(";
  for (size_t i = 0; i < c.v.size(); ++i) os << (i ? "," : "") << c.v[i];
  return os << ")";
}

class FakeSocket : public IWJNodeSocket {
 public:
  explicit FakeSocket(Board& b) : board(b) {}
  void Attach(IWJSocketNode* n) override { node = n; }
  void SetConfig(const CWJSocket::CFG_S& c) override { cfg = c; }
  uint32_t Initialize() override {
    std::lock_guard<std::mutex> l(board.mutex);
    ++initialized;
    started = initOk;
    return initOk;
  }
  void Clean() override {
    std::lock_guard<std::mutex> l(board.mutex);
    ++cleaned;
    started = false;
  }
  uint32_t Reset(uint32_t v) override { return resetResult + v; }
  uint32_t SetAddr(const WJ_ADDR_S* a) override {
    std::lock_guard<std::mutex> l(board.mutex);
    addr = *a;
    ++setAddrCalls;
    return 1;
  }
  uint32_t GetAddr(WJ_ADDR_S* a, uint32_t which) override {
    std::lock_guard<std::mutex> l(board.mutex);
    lastWhich = which;
    if (!haveAddr) return 0;
    *a = addr;
    return 1;
  }
  uint32_t SetProxy(const WJ_ADDR_S*) override { return 1; }
  uint32_t SetRelay(const tagWJ_RELAY_INFO_S*, uint32_t count) override { return relayCount = count, 7; }
  uint32_t GetSocketPrivate(uint32_t driver) override { return driver == 1 ? 0x5151u : 0u; }
  uint32_t SetName(const char*) override { return 1; }
  int32_t Add(WJ_ADDR_S*, uint32_t, uint32_t) override { return -1; }
  void Delete(uint32_t) override {}
  int32_t Send(uint32_t, tagWJ_SK_BUF_S&, uint32_t) override { return -4; }
  int32_t Receive(uint32_t, tagWJ_SK_BUF_S&, uint32_t) override { return -5; }
  int32_t SendRemain(uint32_t slot, uint32_t priority) override { return static_cast<int32_t>(slot * 10 + priority); }
  int32_t ReceiveRemain(uint32_t slot, uint32_t priority) override {
    return static_cast<int32_t>(slot * 100 + priority);
  }
  uint32_t SetPeerParam(uint32_t, uint32_t) override { return 1; }
  uint32_t SetPeerProxy(uint32_t, const WJ_ADDR_S*) override { return 1; }
  uint32_t GetPeerName(uint32_t, char*, uint32_t) override { return 0; }
  uint32_t GetPeerAddrInfo(uint32_t, uint32_t*, WJ_ADDR_S*, WJ_ADDR_S*, WJ_ADDR_S*, WJ_ADDR_S*, WJ_ADDR_S*) override {
    return 0;
  }
  uint32_t GetPeerAddr(uint32_t, WJ_ADDR_S*) override { return 0; }
  uint32_t Search(const WJ_ADDR_S*) override { return 0xFFFFFFFFu; }

  Board& board;
  IWJSocketNode* node = nullptr;
  CWJSocket::CFG_S cfg{};
  uint32_t initOk = 1;
  bool started = false;
  int initialized = 0, cleaned = 0, setAddrCalls = 0;
  uint32_t resetResult = 0, relayCount = 0, lastWhich = 99;
  bool haveAddr = false;
  WJ_ADDR_S addr{};
};

// The parts of every fake class: a log of calls and an optional hook per call.
class Recording {
 public:
  explicit Recording(Board& b) : board(b) {}
  void Log(const char* what, std::vector<uint32_t> v) {
    {
      std::lock_guard<std::mutex> l(board.mutex);
      calls.push_back({what, std::move(v)});
    }
    board.Changed();
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> l(board.mutex);
    return calls;
  }
  std::vector<Call> Calls(const std::string& what) {
    std::lock_guard<std::mutex> l(board.mutex);
    std::vector<Call> r;
    for (auto& c : calls)
      if (c.what == what) r.push_back(c);
    return r;
  }
  size_t Count(const std::string& what) { return Calls(what).size(); }
  bool WaitCount(const std::string& what, size_t n) {
    return board.WaitFor([&] {
      size_t k = 0;
      for (auto& c : calls) k += c.what == what;
      return k >= n;
    });
  }
  bool WaitCall(const Call& want) {
    return board.WaitFor([&] {
      for (auto& c : calls)
        if (c == want) return true;
      return false;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> l(board.mutex);
    calls.clear();
  }
  Board& board;
  std::vector<Call> calls;
};

// An object class of the owner's (class 4 in the kit). Method 999 of OnRequest
// runs the test's function under the node lock, as class code runs.
class FakeClass : public IWJClass, public Recording {
 public:
  explicit FakeClass(Board& b) : Recording(b) {}
  void Delete() override {}
  uint32_t OnInitialize(void* context, IWJClassProc* p, uint32_t size, uint32_t flag) override {
    proc = p;
    Log("OnInitialize", {size, flag});
    return initOk;
  }
  void OnClean() override { Log("OnClean", {}); }
  uint32_t OnAdd(uint32_t object, uint32_t group, uint32_t flag, uint32_t* instance) override {
    Log("OnAdd", {object, group, flag, *instance});
    if (!addOk) return 0;
    *instance = nextInstance++;
    return 1;
  }
  void OnDelete(uint32_t instance) override { Log("OnDelete", {instance}); }
  uint32_t OnRequest(uint32_t instance, uint32_t method, const void* data, uint32_t size, uint32_t param) override {
    if (method == 999) {
      (*static_cast<const std::function<void()>*>(data))();
      return 0;
    }
    Log("OnRequest", {instance, method, size, param});
    return requestResult;
  }
  uint32_t OnExtReply(uint32_t instance, uint32_t error, const void* data, uint32_t size, uint32_t handle) override {
    std::string text = data ? std::string(static_cast<const char*>(data), size) : "";
    {
      std::lock_guard<std::mutex> l(board.mutex);
      extReplyData.push_back(text);
    }
    Log("OnExtReply", {instance, error, size, handle, data ? 1u : 0u});
    return extReplyResult;
  }
  uint32_t OnSend(uint32_t instance, uint32_t kind, const WJ_MCAST_RES_S* result, uint32_t mcast,
                  uint32_t peer) override {
    Log("OnSend", {instance, kind, result ? 1u : 0u, mcast, peer, result ? result->acked : 0u});
    return onSend ? onSend(kind, mcast, peer) : sendResult;
  }
  uint32_t OnReceive(uint32_t instance, uint32_t priority, uint32_t code, uint32_t extra, uint32_t peer) override {
    Log("OnReceive", {instance, priority, code, extra, peer});
    return onReceive ? onReceive(instance, priority, code, extra, peer) : 1;
  }
  uint32_t OnDisp(uint32_t instance, uint32_t mask) override {
    Log("OnDisp", {instance, mask});
    return onDisp ? onDisp(instance, mask) : 0;
  }
  void OnNotify(uint32_t instance, uint32_t code, uint32_t p0, uint32_t p1) override {
    if (code == kBarrier) return Log("Barrier", {});
    if (onNotify) onNotify(instance, code, p0, p1);
    Log("OnNotify", {instance, code, p0, p1});
  }
  static constexpr uint32_t kBarrier = 0xB0B;
  void OnExtend(uint32_t ext, uint32_t v1, uint32_t v2, uint32_t v3, uint32_t context) override {
    Log("OnExtend", {ext, v1, v2, v3, context});
  }
  void OnTimer(uint32_t seconds) override {
    if (onTimer) onTimer(seconds);
    Log("OnTimer", {seconds});
  }

  IWJClassProc* proc = nullptr;
  uint32_t initOk = 1, addOk = 1, nextInstance = 100, requestResult = 0, extReplyResult = 0, sendResult = 0;
  std::function<uint32_t(uint32_t, uint32_t)> onDisp;
  std::function<uint32_t(uint32_t, uint32_t, uint32_t)> onSend;
  std::function<void(uint32_t, uint32_t, uint32_t, uint32_t)> onNotify;
  std::function<void(uint32_t)> onTimer;
  std::function<uint32_t(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)> onReceive;
  std::vector<std::string> extReplyData;
};

// The peer class: entries by index; a flag with bit 0 makes the self object,
// whose instance is the entry count.
class FakePeer : public IWJClassPeer, public Recording {
 public:
  struct Entry {
    uint32_t status = 0, object = 0, session = 0xFFFF, localTime = 0, peerTime = 0;
    WJ_ADDR_S addr{};
  };
  explicit FakePeer(Board& b) : Recording(b) {}
  void Delete() override { delete this; }
  uint32_t OnInitialize(void*, IWJClassProc* p, uint32_t size, uint32_t flag) override {
    proc = p;
    entries.assign(size, Entry());
    Log("OnInitialize", {size, flag});
    return 1;
  }
  void OnClean() override { Log("OnClean", {}); }
  uint32_t OnAdd(uint32_t object, uint32_t, uint32_t flag, uint32_t* instance) override {
    if (flag & 1) {
      self = object;
      *instance = static_cast<uint32_t>(entries.size());
      return 1;
    }
    for (uint32_t i = 0; i < entries.size(); ++i) {
      if (entries[i].object) continue;
      entries[i] = Entry();
      entries[i].object = object;
      entries[i].status = 1;
      *instance = i;
      Log("OnAdd", {object, i});
      return 1;
    }
    return 0;
  }
  void OnDelete(uint32_t instance) override {
    if (instance < entries.size()) entries[instance] = Entry();
    else self = 0;
    Log("OnDelete", {instance});
  }
  uint32_t OnRequest(uint32_t, uint32_t, const void*, uint32_t, uint32_t) override { return WJ_NODE_ERR_METHOD; }
  uint32_t OnExtReply(uint32_t, uint32_t, const void*, uint32_t, uint32_t) override { return 0; }
  uint32_t OnSend(uint32_t instance, uint32_t kind, const WJ_MCAST_RES_S* r, uint32_t mcast, uint32_t peer) override {
    Log("OnSend", {instance, kind, r ? 1u : 0u, mcast, peer});
    return 0;
  }
  uint32_t OnReceive(uint32_t instance, uint32_t priority, uint32_t code, uint32_t extra, uint32_t peer) override {
    Log("OnReceive", {instance, priority, code, extra, peer});
    return 1;
  }
  uint32_t OnDisp(uint32_t, uint32_t) override { return 0; }
  void OnNotify(uint32_t instance, uint32_t code, uint32_t p0, uint32_t p1) override {
    Log("OnNotify", {instance, code, p0, p1});
  }
  void OnExtend(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void OnTimer(uint32_t) override {}

  void Attach(IWJNodeSocket* s, CWJNodeClassProc* p) override { socket = s, nodeProc = p; }
  void SetSockSide(uint32_t side) override { Log("SetSockSide", {side}); }
  void SetClientInfo(const char* text) override {
    std::lock_guard<std::mutex> l(board.mutex);
    clientInfo = text;
  }
  uint32_t SetLocalAddr(const char* text) override {
    std::lock_guard<std::mutex> l(board.mutex);
    localAddr = text;
    return 1;
  }
  uint32_t GetLocalAddr(char* buffer, uint32_t size) override {
    std::lock_guard<std::mutex> l(board.mutex);
    if (localAddr.empty() || localAddr.size() >= size) return 0;
    std::memcpy(buffer, localAddr.c_str(), localAddr.size() + 1);
    return 1;
  }
  uint32_t GetSize() override { return static_cast<uint32_t>(entries.size()); }
  uint32_t GetSelf() override { return self; }
  uint32_t GetStatus(uint32_t e) override { return e < entries.size() ? entries[e].status : 0; }
  uint32_t GetAddr(uint32_t e, WJ_ADDR_S* a) override {
    if (e >= entries.size()) return 0;
    *a = entries[e].addr;
    return 1;
  }
  uint32_t GetSession(uint32_t e) override { return e < entries.size() ? entries[e].session : 0xFFFF; }
  uint32_t GetObject(uint32_t e) override { return e < entries.size() ? entries[e].object : 0; }
  uint32_t GetStamps(uint32_t e, uint32_t* l, uint32_t* p) override {
    if (e >= entries.size()) return 0;
    *l = entries[e].localTime;
    *p = entries[e].peerTime;
    return 1;
  }
  // Sends to an entry whose result is set; 0 refuses a remote object id of 0 as the class does.
  int32_t Send(uint32_t entry, tagWJ_SK_BUF_S& b, uint32_t flags) override {
    Log("Send", {entry, b.hSend, b.uObjectId, b.uCode, b.uParam, b.uPriority, b.uExtra, b.uLength, flags});
    if (entry >= entries.size()) return -3;
    if (!b.uObjectId) return -5;
    auto it = sendResult.find(entry);
    int32_t r = it == sendResult.end() ? static_cast<int32_t>(b.uLength) : it->second;
    b.uFree = 9;
    b.uPriority = b.uPriority > 3 ? 3 : b.uPriority;
    return r;
  }
  int32_t Receive(uint32_t entry, tagWJ_SK_BUF_S& b, uint32_t) override {
    Log("Receive", {entry, b.uObjectId, b.uCode, b.uPriority, b.uLength});
    if (entry >= entries.size()) return -3;
    if (message.empty()) return 0;
    if (b.uLength < message.size()) return -6;
    std::memcpy(b.pData, message.data(), message.size());
    b.uPriority = 2;
    b.uObjectId = 0x10001;
    b.uCode = 0xBEEF;
    b.uParam = 0x55;
    b.uExtra = 77;
    b.uFree = 3;
    return static_cast<int32_t>(message.size());
  }
  uint32_t SocketNew(uint32_t p) override { return Log("SocketNew", {p}), newResult; }
  uint32_t SocketConnect(uint32_t p) override { return Log("SocketConnect", {p}), 5; }
  uint32_t SocketDrop(uint32_t p) override { return Log("SocketDrop", {p}), 6; }
  uint32_t SocketAddrChange(uint32_t p) override { return Log("SocketAddrChange", {p}), 8; }
  uint32_t AttachObj(uint32_t e, tagWJ_NODE_S* link) override {
    lastLink = link;
    Log("AttachObj", {e, nodeProc->ObjGetByNode(link)});
    return attachOk;
  }
  uint32_t DetachObj(uint32_t e, tagWJ_NODE_S* link) override {
    Log("DetachObj", {e, nodeProc->ObjGetByNode(link)});
    return 1;
  }
  uint32_t ForceSync(uint32_t e) override { return Log("ForceSync", {e}), 1; }
  uint32_t SendSyncReport(uint32_t object, uint32_t peer, uint32_t on) override {
    Log("SendSyncReport", {object, peer, on});
    return syncResult;
  }
  uint32_t SendError(uint32_t e, uint32_t priority, uint32_t code, uint32_t target, uint32_t extra) override {
    Log("SendError", {e, priority, code, target, extra});
    return 1;
  }
  // A digest of the entry and the bytes, different in the two forms only by the form byte.
  uint32_t DigestHash(uint32_t e, uint32_t form, const void* data, uint32_t size, uint8_t* digest,
                      uint32_t* digestSize) override {
    if (e >= entries.size() || *digestSize < 32) return 0;
    std::memset(digest, static_cast<int>(e), 32);
    for (uint32_t i = 0; i < size; ++i) digest[i % 32] ^= static_cast<const uint8_t*>(data)[i];
    digest[31] ^= static_cast<uint8_t>(form * digestSkew);
    *digestSize = 32;
    return 1;
  }

  IWJClassProc* proc = nullptr;
  IWJNodeSocket* socket = nullptr;
  CWJNodeClassProc* nodeProc = nullptr;
  std::vector<Entry> entries;
  tagWJ_NODE_S* lastLink = nullptr;
  uint32_t self = 0, attachOk = 1, syncResult = 1, newResult = 4, digestSkew = 0;
  std::map<uint32_t, int32_t> sendResult;
  std::string message, clientInfo, localAddr;
};

// The group class: members (peer handles) per instance.
class FakeGroup : public IWJClassGroup, public Recording {
 public:
  explicit FakeGroup(Board& b) : Recording(b) {}
  void Delete() override { delete this; }
  uint32_t OnInitialize(void*, IWJClassProc*, uint32_t size, uint32_t flag) override {
    Log("OnInitialize", {size, flag});
    return 1;
  }
  void OnClean() override { Log("OnClean", {}); }
  uint32_t OnAdd(uint32_t object, uint32_t, uint32_t, uint32_t* instance) override {
    *instance = next++;
    Log("OnAdd", {object, *instance});
    return 1;
  }
  void OnDelete(uint32_t instance) override { Log("OnDelete", {instance}); }
  uint32_t OnRequest(uint32_t, uint32_t, const void*, uint32_t, uint32_t) override { return WJ_NODE_ERR_METHOD; }
  uint32_t OnExtReply(uint32_t, uint32_t, const void*, uint32_t, uint32_t) override { return 0; }
  uint32_t OnSend(uint32_t, uint32_t, const WJ_MCAST_RES_S*, uint32_t, uint32_t) override { return 0; }
  uint32_t OnReceive(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
  uint32_t OnDisp(uint32_t, uint32_t) override { return 0; }
  void OnNotify(uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void OnExtend(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void OnTimer(uint32_t) override {}
  void Attach(CWJNodeClassProc* p) override { nodeProc = p; }
  uint32_t AttachObj(uint32_t instance, tagWJ_NODE_S* link) override {
    Log("AttachObj", {instance, nodeProc->ObjGetByNode(link)});
    return attachOk;
  }
  uint32_t DetachObj(uint32_t instance, tagWJ_NODE_S* link) override {
    Log("DetachObj", {instance, nodeProc->ObjGetByNode(link)});
    return 1;
  }
  uint32_t GetPeer(uint32_t instance, uint32_t* peers, uint32_t* count) override {
    if (!count) return 1;
    const auto& m = members[instance];
    if (!peers) {
      *count = static_cast<uint32_t>(m.size());
      return 1;
    }
    uint32_t n = 0;
    for (; n < *count && n < m.size(); ++n) peers[n] = m[n];
    *count = n;
    return 1;
  }
  uint32_t GetNear(uint32_t instance, uint32_t* peers, uint32_t* count) override {
    Log("GetNear", {instance});
    return GetPeer(instance, peers, count);
  }
  uint32_t IsNear(uint32_t instance, uint32_t peer, uint32_t count) override {
    Log("IsNear", {instance, peer, count});
    return 1;
  }
  uint32_t GetMaster(uint32_t instance) override { return 0x7000 + instance; }
  uint32_t HelperPeerStatus(uint32_t peer, uint32_t online, uint32_t deleted) override {
    Log("HelperPeerStatus", {peer, online, deleted});
    return 1;
  }
  CWJNodeClassProc* nodeProc = nullptr;
  uint32_t next = 200, attachOk = 1;
  std::map<uint32_t, std::vector<uint32_t>> members;
};

class FakeOwner : public IWJNodeProc, public Recording {
 public:
  explicit FakeOwner(Board& b) : Recording(b) {}
  void OnReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t param) override {
    {
      std::lock_guard<std::mutex> l(board.mutex);
      replyData.emplace_back(static_cast<const char*>(data), size);
    }
    Log("OnReply", {object, error, size, param});
  }
  int32_t OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t handle,
                       uint32_t param) override {
    {
      std::lock_guard<std::mutex> l(board.mutex);
      requestData.emplace_back(static_cast<const char*>(data), size);
    }
    if (onRequest) onRequest(object, method, handle);
    Log("OnExtRequest", {object, method, size, handle, param});
    return requestResult;
  }
  int32_t requestResult = 0;
  std::function<void(uint32_t, uint32_t, uint32_t)> onRequest;
  std::vector<std::string> replyData, requestData;
};

// One node over fakes; a class of the owner's sits in slot 4, and `driver` is an
// object of it through which the test runs code under the node lock.
struct NodeRig {
  Board board;
  FakeSocket* socket = new FakeSocket(board);
  FakePeer* peer = new FakePeer(board);
  FakeGroup* group = new FakeGroup(board);
  FakeClass cls{board};
  FakeOwner owner{board};
  CWJNode* node = new CWJNode(socket, peer, group);
  uint32_t driver = 0;
  uint32_t slot = 4;  // the class slot of cls; another may take 4 before Start

  NodeRig() = default;
  ~NodeRig() {
    if (node) node->Delete();
  }
  bool Start(const WJ_CFG_S* cfg = nullptr) {
    if (!node->AttachClass(&cls, slot, 64)) return false;
    if (!node->Initialize(&board, &owner, cfg)) return false;
    driver = node->ObjectAdd("driver", slot, 0, 0);
    return driver != 0;
  }
  // Runs f under the node lock, as class code runs.
  void Under(const std::function<void()>& f) { node->ObjectRequest(driver, 999, &f, 0, 0); }
  IWJClassProc* Proc() { return cls.proc; }
  CWJNodeClassProc* NodeProc() { return peer->nodeProc; }
  // Advances the node by whole 100 ms ticks and returns once the node thread has
  // served each one (two round trips through the notify queue per tick: the
  // first may overtake a tick whose bit was set while a pass was running).
  void Tick(uint32_t n = 1) {
    for (uint32_t i = 0; i < n; ++i) {
      node->SocketTimer(1000 + i);
      node->SocketTimer(1050 + i);
      Barrier();
      Barrier();
    }
  }
  void Barrier() {
    size_t before = cls.Count("Barrier");
    Under([&] { cls.proc->ObjNotify(driver, FakeClass::kBarrier, 0, 0); });
    cls.WaitCount("Barrier", before + 1);
  }
};

}  // namespace nodetest

namespace nodetest {

// The kit log's lines of this process, from the time a KitLog was made.
class KitLog {
 public:
  KitLog() {
    wjLogInit(0xFFFF, "/tmp", "nodetest");
    wjLogExt(&Sink);
    std::lock_guard<std::mutex> l(Mutex());
    Lines().clear();
  }
  ~KitLog() { s_theLog.Clean(); }
  // Whether any line holds the text anywhere.
  bool Contains(const std::string& text) {
    std::lock_guard<std::mutex> l(Mutex());
    for (auto& s : Lines())
      if (s.find(text) != std::string::npos) return true;
    return false;
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(Mutex());
    return Lines().size();
  }
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> l(Mutex());
    for (auto& s : Lines())
      if (s.find(": " + text + "\r\n") != std::string::npos) return true;
    return false;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void Sink(uint32_t, const char* line) {
    std::lock_guard<std::mutex> l(Mutex());
    Lines().push_back(line);
  }
};

}  // namespace nodetest
