// A stand-in for the node under the monitor: named objects with classes and
// groups, a log of every request, scripted results, and the means to call the
// monitor's node callbacks as the node thread would. The monitor gets such
// nodes through its node factory; a world keeps all of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/node/wjData/wjDataMsg.h"
#include "p2p/node/wjMonitor.h"
#include "p2p/node/wjMonitorList.h"
#include "p2p/node/wjNode/wjNode.h"
#include "p2p/wj.h"

namespace montest {

struct Request {
  uint32_t object, method, size, param;
  std::string text;  // the data, as bytes
};

class FakeNode;

// Every node the factory made, in order; nodes stay known after Delete (marked).
class World {
 public:
  static World& Get() {
    static World w;
    return w;
  }
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<std::shared_ptr<FakeNode>> nodes;
  // Each new node gets this hook for its requests.
  std::function<bool(FakeNode&, Request&, void* data, uint32_t* result)> onRequest;
  uint32_t initFails = 0;  // the next n node Initialize calls fail

  template <typename P>
  bool WaitFor(P pred) {
    std::unique_lock<std::mutex> l(mutex);
    return cond.wait_for(l, std::chrono::seconds(20), pred);
  }
  void Changed() { cond.notify_all(); }
  void Reset() {
    std::lock_guard<std::mutex> l(mutex);
    nodes.clear();
    onRequest = nullptr;
    initFails = 0;
  }
};

class FakeNode : public IWJNode {
 public:
  struct Obj {
    std::string name;
    uint32_t cls, group, flag;
  };

  // IWJNode
  void* GetSocketPrivate(uint32_t) override { return nullptr; }
  uint32_t AttachExtend(IWJBase*, uint32_t, uint32_t) override { return 0; }
  uint32_t AttachExtDepend(uint32_t, uint32_t) override { return 0; }
  uint32_t AttachClass(IWJBase* cls, uint32_t id, uint32_t size) override {
    std::lock_guard<std::mutex> l(mutex);
    attached[id] = size;
    (void)cls;
    return 1;
  }
  uint32_t SetRelay(const tagWJ_RELAY_INFO_S* list, uint32_t count) override {
    std::lock_guard<std::mutex> l(mutex);
    relays.assign(list, list + count);
    return 1;
  }
  uint32_t Initialize(void* ctx, IWJNodeProc* p, const WJ_CFG_S* c) override {
    {
      std::lock_guard<std::mutex> wl(World::Get().mutex);
      if (World::Get().initFails) {
        --World::Get().initFails;
        return 0;
      }
    }
    std::lock_guard<std::mutex> l(mutex);
    context = ctx;
    proc = p;
    cfg = *c;
    running = true;
    return 1;
  }
  void Clean() override {
    std::lock_guard<std::mutex> l(mutex);
    running = false;
    ++cleaned;
  }
  uint32_t Reset(uint32_t) override { return 0; }
  uint32_t SetAddr(const char* text) override {
    std::lock_guard<std::mutex> l(mutex);
    addr = text;
    return 1;
  }
  uint32_t GetAddr(char*, uint32_t, uint32_t) override { return 0; }
  uint32_t ObjectAdd(const char* name, uint32_t cls, uint32_t group, uint32_t flag) override {
    std::lock_guard<std::mutex> l(mutex);
    if (addFails) {
      --addFails;
      return 0;
    }
    uint32_t h = ((next++) << 16) | 0x77;
    objs[h] = Obj{name, cls, group, flag};
    Changed();
    return h;
  }
  void ObjectDelete(uint32_t object) override {
    std::lock_guard<std::mutex> l(mutex);
    if (objs.erase(object)) deleted.push_back(object);
    Changed();
  }
  uint32_t ObjectEnum(uint32_t, uint32_t) override { return 0; }
  uint32_t ObjectGetID(const char* name) override {
    std::lock_guard<std::mutex> l(mutex);
    for (auto& o : objs)
      if (o.second.name == name) return o.first;
    return 0;
  }
  uint32_t ObjectGetName(uint32_t object, char* buffer, uint32_t size) override {
    std::lock_guard<std::mutex> l(mutex);
    auto it = objs.find(object);
    if (it == objs.end() || it->second.name.size() >= size) return 0;
    std::memcpy(buffer, it->second.name.c_str(), it->second.name.size() + 1);
    return 1;
  }
  uint32_t ObjectGetClass(uint32_t object, uint32_t* cls) override {
    std::lock_guard<std::mutex> l(mutex);
    auto it = objs.find(object);
    if (it == objs.end()) return 0;
    *cls = it->second.cls;
    return 1;
  }
  uint32_t ObjectGetInstID(uint32_t, uint32_t*) override { return 0; }
  uint32_t ObjectSetGroup(uint32_t object, uint32_t group) override {
    std::lock_guard<std::mutex> l(mutex);
    auto it = objs.find(object);
    if (it == objs.end()) return 0;
    it->second.group = group;
    return 1;
  }
  uint32_t ObjectGetGroup(uint32_t object, uint32_t* group) override {
    std::lock_guard<std::mutex> l(mutex);
    auto it = objs.find(object);
    if (it == objs.end()) return 0;
    *group = it->second.group;
    return 1;
  }
  uint32_t ObjectSync(uint32_t object, uint32_t peer, uint32_t on) override {
    std::lock_guard<std::mutex> l(mutex);
    syncs.push_back({object, peer, on});
    return 1;
  }
  uint32_t ObjectRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t param) override {
    Request r{object, method, size, param, {}};
    if (data) {
      if (size) r.text.assign(static_cast<const char*>(data), size);
      else r.text = static_cast<const char*>(data);
    }
    uint32_t result = 0;
    bool handled = false;
    std::function<bool(FakeNode&, Request&, void*, uint32_t*)> hook;
    {
      std::lock_guard<std::mutex> l(World::Get().mutex);
      hook = World::Get().onRequest;
    }
    if (hook) handled = hook(*this, r, const_cast<void*>(data), &result);
    if (!handled) result = Default(r, const_cast<void*>(data));
    {
      std::lock_guard<std::mutex> l(mutex);
      requests.push_back(r);
    }
    Changed();
    return result;
  }
  uint32_t ObjectExtReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t handle) override {
    std::lock_guard<std::mutex> l(mutex);
    extReplies.push_back({object, error, size, handle, data ? static_cast<const char*>(data) : ""});
    Changed();
    return 0;
  }
  void Delete() override {
    std::lock_guard<std::mutex> l(mutex);
    gone = true;
    running = false;
    Changed();
  }

  // Default answers: a request to an object the node does not know fails with 5;
  // CheckInfo and requests without a scripted result succeed;
  // remain reports one slot; read hands back `readData`.
  uint32_t Default(const Request& r, void* data) {
    std::lock_guard<std::mutex> l(mutex);
    if (!objs.count(r.object)) return WJ_NODE_ERR_OBJECT;  // as the node answers a bad handle
    auto it = results.find(r.method);
    if (it != results.end()) return it->second;
    if (r.method == 42 && data) static_cast<WJ_DATA_REMAIN_S*>(data)->out = remain;
    if (r.method == 40 && data) static_cast<WJ_DATA_IO_S*>(data)->out = 1;
    if (r.method == 41 && data && r.size == sizeof(WJ_DATA_IO_S)) {
      auto* io = static_cast<WJ_DATA_IO_S*>(data);
      if (readData.empty()) return WJ_NODE_ERR_NODATA;
      if (io->length < readData.size()) return WJ_NODE_ERR_NOROOM;
      std::memcpy(io->data, readData.data(), readData.size());
      io->length = static_cast<uint32_t>(readData.size());
      io->priority = readPrio;
    }
    return 0;
  }

  // Test side.
  void Changed() { World::Get().Changed(); }
  std::vector<Request> Requests(uint32_t method) {
    std::lock_guard<std::mutex> l(mutex);
    std::vector<Request> v;
    for (auto& r : requests)
      if (r.method == method) v.push_back(r);
    return v;
  }
  bool WaitRequest(uint32_t method, size_t n = 1) {
    return World::Get().WaitFor([&] {
      std::lock_guard<std::mutex> l(mutex);
      size_t k = 0;
      for (auto& r : requests) k += r.method == method;
      return k >= n;
    });
  }
  uint32_t Find(const std::string& name) { return ObjectGetID(name.c_str()); }
  Obj Object(uint32_t h) {
    std::lock_guard<std::mutex> l(mutex);
    return objs.count(h) ? objs[h] : Obj{};
  }
  uint32_t Add(const std::string& name, uint32_t cls, uint32_t group = 0) { return ObjectAdd(name.c_str(), cls, group, 0); }
  void SetResult(uint32_t method, uint32_t r) {
    std::lock_guard<std::mutex> l(mutex);
    results[method] = r;
  }
  void ClearResult(uint32_t method) {
    std::lock_guard<std::mutex> l(mutex);
    results.erase(method);
  }
  // The node thread's calls into the monitor.
  void Reply(uint32_t object, uint32_t error, const std::string& text, uint32_t param) {
    proc->OnReply(object, error, text.c_str(), static_cast<uint32_t>(text.size() + 1), param);
  }
  void ReplyRecord(uint32_t object, const void* data, uint32_t size, uint32_t param) {
    proc->OnReply(object, 0, data, size, param);
  }
  int32_t Ext(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t handle, uint32_t peer) {
    return proc->OnExtRequest(object, method, data, size, handle, peer);
  }
  int32_t Sync(uint32_t object, uint32_t action, uint32_t peer) {
    uint32_t a = action;
    return Ext(object, 0, &a, 4, 0, peer);
  }
  int32_t DataEvent(uint32_t object, uint32_t method, uint32_t prio, uint32_t peer) {
    WJ_DATA_EVENT_S e{0, prio};
    return Ext(object, method, &e, sizeof e, 0, peer);
  }

  std::mutex mutex;
  void* context = nullptr;
  IWJNodeProc* proc = nullptr;
  WJ_CFG_S cfg{};
  bool running = false, gone = false;
  int cleaned = 0;
  uint32_t next = 1, addFails = 0, remain = 1, readPrio = 0;
  std::string addr, readData;
  std::map<uint32_t, uint32_t> attached, results;
  std::map<uint32_t, Obj> objs;
  std::vector<uint32_t> deleted;
  std::vector<tagWJ_RELAY_INFO_S> relays;
  std::vector<std::vector<uint32_t>> syncs;
  struct ExtReply {
    uint32_t object, error, size, handle;
    std::string text;
  };
  std::vector<ExtReply> extReplies;
  std::vector<Request> requests;
};

// A deleter that keeps the node for the world's records: the monitor calls Delete.
inline IWJNode* MakeFakeNode() {
  auto n = std::make_shared<FakeNode>();
  std::lock_guard<std::mutex> l(World::Get().mutex);
  World::Get().nodes.push_back(n);
  World::Get().Changed();
  return n.get();
}

}  // namespace montest
