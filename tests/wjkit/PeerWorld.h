// Nodes with the kit's own peer class over the real session layer on loopback,
// for the suites that log in to a rendezvous server and talk peer to peer.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/wjkit/NodeFakes.h"
#include "p2p/node/wjPeer/wjClassPeer.h"
#include "p2p/transport/wjAddr.h"

namespace peertest {

using nodetest::Board;

// A node of the kit with its peer class, a driver class in slot 5 (method 999
// runs test code under the node lock) and an owner that records what the node
// tells it. onRequest answers extension requests (default: 0 at once).
struct KitNode : IWJNodeProc {
  struct Reply {
    uint32_t object, error, param;
    std::string data;
  };
  struct Request {
    uint32_t object, method, handle, param;
    std::string data;
  };

  Board board;
  CWJClassPeer* peer = new CWJClassPeer;
  nodetest::FakeClass driverCls{board};
  IWJClassGroup* group;  // the node owns it
  CWJNode* node;
  uint32_t driver = 0, server = 0;
  std::vector<Reply> replies;
  std::vector<Request> requests;
  std::function<int32_t(const Request&)> onRequest;

  // A stand-in group class unless the kit's own is given.
  explicit KitNode(IWJClassGroup* g = nullptr)
      : group(g ? g : new nodetest::FakeGroup(board)), node(new CWJNode(nullptr, peer, group)) {}
  ~KitNode() { node->Delete(); }

  bool Start(const char* addr, uint32_t peers = 16, uint32_t markup = 0) {
    WJ_CFG_S cfg{};
    std::snprintf(cfg.info, sizeof cfg.info, "%s", "wjClient");
    cfg.word[0] = peers;
    cfg.word[18] = markup;
    if (!node->SetAddr(addr) || !node->AttachClass(&driverCls, 5, 4) || !node->Initialize(this, this, &cfg))
      return false;
    driver = node->ObjectAdd("driver", 5, 0, 0);
    return driver != 0;
  }
  void Under(const std::function<void()>& f) { node->ObjectRequest(driver, 999, &f, 0, 0); }

  // The server peer object, pointed at the server's address.
  uint32_t ServerAt(const WJ_ADDR_S& addr, uint32_t flag = 0x10002) {
    server = node->ObjectAdd("wjMonitorSvr", 0, 0, flag);
    uint8_t rec[148] = {};
    std::memcpy(rec, &addr, sizeof addr);
    return server && node->ObjectRequest(server, 37, rec, sizeof rec, 0) == 0 ? server : 0;
  }
  uint32_t Login(const std::string& user, const std::string& pass, uint32_t param) {
    char rec[512] = {};
    std::snprintf(rec, 128, "%s", user.c_str());
    std::snprintf(rec + 128, 128, "%s", pass.c_str());
    std::snprintf(rec + 256, 256, "(Cmmt){}(Ver){1.3.0}");
    return node->ObjectRequest(server, 32, rec, sizeof rec, param);
  }
  // Status check of a peer object (CheckInfo): 0 when the peer is in that status.
  uint32_t StatusIs(uint32_t object, uint32_t status) {
    char rec[260] = {};
    uint32_t check = 1;
    std::memcpy(rec, &check, 4);
    std::snprintf(rec + 4, 128, "%u", status);
    return node->ObjectRequest(object, 41, rec, sizeof rec, 0);
  }
  // Polls (the class tells no one of a status change); the bound only keeps a broken build from
  // hanging, and leaves a lookup, a handshake and a sync exchange under TSan on a busy machine a
  // minute.
  bool WaitStatus(uint32_t object, uint32_t status) {
    for (int i = 0; i < 6000; ++i) {
      if (StatusIs(object, status) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits for the peer object that a peer's own session made here (by its name) to reach a status:
  // the other side of a session comes in step on its own time, and a call to a peer that this node
  // has not yet vetted is dropped. 0 when it never comes.
  uint32_t WaitPeerObject(const char* name, uint32_t status) {
    uint32_t object = 0;
    for (int i = 0; i < 2000 && !object; ++i) {
      object = node->ObjectGetID(name);
      if (!object) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return object && WaitStatus(object, status) ? object : 0;
  }
  // Advances the node's clock by whole seconds, as the session layer's timer would, and returns once
  // the node thread has served every tick (two round trips through the notify queue per tick: the
  // first may overtake a tick whose bit was set while a pass was running).
  void Advance(uint32_t seconds) {
    for (uint32_t i = 0; i < seconds * 10; ++i) {
      node->SocketTimer(0);
      node->SocketTimer(0);
      Barrier();
      Barrier();
    }
  }
  void Barrier() {
    size_t before = driverCls.Count("Barrier");
    Under([&] { driverCls.proc->ObjNotify(driver, nodetest::FakeClass::kBarrier, 0, 0); });
    driverCls.WaitCount("Barrier", before + 1);
  }

  bool WaitReply(uint32_t object, uint32_t param, Reply* out = nullptr) {
    return board.WaitFor([&] {
      for (const Reply& r : replies)
        if (r.object == object && r.param == param) {
          if (out) *out = r;
          return true;
        }
      return false;
    });
  }
  bool WaitRequest(uint32_t method, Request* out = nullptr, size_t skip = 0) {
    return board.WaitFor([&] {
      size_t seen = 0;
      for (const Request& r : requests)
        if (r.method == method && seen++ == skip) {
          if (out) *out = r;
          return true;
        }
      return false;
    });
  }
  size_t RequestCount(uint32_t method) {
    std::lock_guard<std::mutex> l(board.mutex);
    size_t n = 0;
    for (const Request& r : requests) n += r.method == method;
    return n;
  }

  void OnReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t param) override {
    {
      std::lock_guard<std::mutex> l(board.mutex);
      replies.push_back({object, error, param, data ? std::string(static_cast<const char*>(data), size) : ""});
    }
    board.Changed();
  }
  int32_t OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t handle,
                       uint32_t param) override {
    Request r{object, method, handle, param,
              data ? std::string(static_cast<const char*>(data), size ? size : std::strlen(static_cast<const char*>(data)))
                   : ""};
    int32_t answer = onRequest ? onRequest(r) : 0;
    {
      std::lock_guard<std::mutex> l(board.mutex);
      requests.push_back(r);
    }
    board.Changed();
    return answer;
  }
};

inline std::string AddrText(const WJ_ADDR_S& a) {
  char t[128];
  return wjAddrToStr(&a, t, sizeof t) ? t : "";
}

}  // namespace peertest
