// A third host for the end-to-end tests: a kit node of its own that logs in to
// the rendezvous server like any user, opens a session to a victim and writes
// forged peer messages straight onto it.
#pragma once
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "tests/wjkit/NodeFakes.h"
#include "p2p/node/wjNode/wjNodeSock.h"
#include "p2p/node/wjPeer/wjClassPeer.h"
#include "p2p/transport/wjAddr.h"
#include "tests/support/HostilePeerClass.h"

namespace montest {

// A third host on loopback with a kit node of its own: a user of the server
// like any other, it opens a session to a victim it asked the server about,
// then writes forged peer messages straight onto that session.
struct HostileHost : IWJNodeProc {
  nodetest::Board board;
  CWJNodeSocket* sock = new CWJNodeSocket;
  CWJClassPeer* peer = new CWJClassPeer;
  nodetest::FakeClass driverCls{board};
  CWJNode* node = new CWJNode(sock, peer, new nodetest::FakeGroup(board));
  uint32_t victim = 0, driver = 0;
  ~HostileHost() { node->Delete(); }
  // Runs f under the node lock (method 999 of the fake class), as the class's state wants.
  template <typename T>
  T Under(const std::function<T()>& f) {
    T r{};
    std::function<void()> g = [&] { r = f(); };
    node->ObjectRequest(driver, 999, &g, 0, 0);
    return r;
  }
  bool LoggedIn() { return Under<uint32_t>([&] { return peer->LoggedIn(); }) != 0; }
  // The entry is looked up first: the node lock is not taken twice.
  bool Connected() {
    uint32_t e = Entry();
    return Under<uint32_t>([&] { return peer->Connected(e); }) != 0;
  }
  uint32_t Session() {
    uint32_t e = Entry();
    return Under<uint32_t>([&] { return peer->GetSession(e); });
  }
  // Logs in to the server as a user of its own, then asks it for the victim
  // like any peer would, and waits for the session.
  bool Reach(const char* ownAddr, const std::string& serverAddr, const std::string& user, const std::string& pass,
             const std::string& name) {
    WJ_CFG_S cfg{};
    std::snprintf(cfg.info, sizeof cfg.info, "%s", "wjClient");
    cfg.word[0] = 8;
    if (!node->SetAddr(ownAddr) || !node->AttachClass(&driverCls, 5, 4) || !node->Initialize(this, this, &cfg))
      return false;
    driver = node->ObjectAdd("driver", 5, 0, 0);
    if (!driver) return false;
    WJ_ADDR_S at{};
    if (!wjStrToAddr(serverAddr.c_str(), &at)) return false;
    uint32_t server = node->ObjectAdd("wjMonitorSvr", 0, 0, 0x10002);
    uint8_t rec[148] = {};
    std::memcpy(rec, &at, sizeof at);
    if (!server || node->ObjectRequest(server, 37, rec, sizeof rec, 0) != 0) return false;
    char login[512] = {};
    std::snprintf(login, 128, "%s", user.c_str());
    std::snprintf(login + 128, 128, "%s", pass.c_str());
    node->ObjectRequest(server, 32, login, sizeof login, 1);
    for (int i = 0; i < 2000 && !LoggedIn(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!LoggedIn()) return false;
    victim = node->ObjectAdd(name.c_str(), 0, 0, 0x10000);
    for (int i = 0; i < 2000 && !Connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Connected();
  }
  uint32_t Entry() {
    uint32_t inst = 0xFFFF;
    node->ObjectGetInstID(victim, &inst);
    return inst;
  }
  bool Send(uint32_t code, const std::string& bytes) {
    tagWJ_SK_BUF_S b{};
    b.uCode = static_cast<uint16_t>(code);
    b.uLength = static_cast<uint32_t>(bytes.size());
    b.pData = const_cast<char*>(bytes.data());
    // A full queue (0) is the victim not having acknowledged yet, slow on a busy machine: wait
    // for room as any sender does; an error is final.
    for (int i = 0; i < 2000; ++i) {
      int32_t r = sock->Send(Session(), b, 0);
      if (r != 0) return r > 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // A report of a name nobody has, with a time of its own: its answer (sent
  // in order after everything before it) echoes the time back.
  // The report goes again every second while no answer shows: any later update from the victim
  // overwrites the echoed time, so on a busy machine one answer can pass between two polls unseen.
  bool Barrier(uint32_t mark) {
    bool sent = false;
    for (int i = 0; i < 4000; ++i) {
      if (!sent || i % 100 == 0) sent = Send(hostile::kSyncReport, hostile::Sync(0x1234, "_probe_", "", 7, mark));
      const uint32_t e = Entry();
      uint32_t local = Under<uint32_t>([&] {
        uint32_t l = 0, r = 0;
        peer->GetStamps(e, &l, &r);
        return l;
      });
      if (local == mark) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void OnReply(uint32_t, uint32_t, const void*, uint32_t, uint32_t) override {}
  int32_t OnExtRequest(uint32_t, uint32_t, const void*, uint32_t, uint32_t, uint32_t) override { return 0; }
};

}  // namespace montest
