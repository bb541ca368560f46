// Peer and server messages as the monitor's node callbacks receive them: replies to its
// calls (session opens, peer information) and requests from the server and from peers
// (notices, session opens and closes, syncs, data events), on a client instance opening a
// session and on a camera instance with a caller. One instance of each mode lives for the
// process (starting one costs its threads): each input on the client opens its session
// afresh and closes it at the end; an input that made the node restart (the server said it
// is out of step) is followed by the restart and a new login before the next input. Events
// for the host are left queued (the queue has its bound).
// Input: [mode][messages...]; each message is [kind][object][method or param][extra]
// [length u16][bytes]. Mode bit 0: camera; kind bit 0: request (else reply), kind bit 1:
// one second of the monitor's clock passes first, kind bits 2..3: the reply's error.
#include <cstring>
#include <string>

#include "p2p/node/wjPeer/wjPeerRecord.h"
#include "p2p/transport/wjLog.h"
#include "tests/wjkit/MonitorFakes.h"

using namespace montest;

namespace {

void Quiet(unsigned int, const char*) {}

uint32_t Get16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

struct Scene {
  bool camera = false;
  uint32_t h = 0;
  CWJMonitor* m = nullptr;
  FakeNode* n = nullptr;
  uint32_t server = 0, self = 0, peer = 0, data = 0;

  // The node now running for the instance, waiting for one when asked to.
  FakeNode* Running(bool wait) {
    FakeNode* found = nullptr;
    auto look = [&] {
      for (auto it = World::Get().nodes.rbegin(); it != World::Get().nodes.rend(); ++it) {
        std::lock_guard<std::mutex> l((*it)->mutex);
        if ((*it)->context == &m->NodeWrapper() && (*it)->running && !(*it)->gone) {
          found = it->get();
          return true;
        }
      }
      return false;
    };
    if (wait) {
      World::Get().WaitFor(look);
    } else {
      std::lock_guard<std::mutex> l(World::Get().mutex);
      look();
    }
    return found;
  }
  void Second() {
    for (int k = 0; k < 20; ++k) m->Tick();
    m->WaitIdle();
  }
  // The latest login of the node answered as the server does (the own object made first).
  bool Login() {
    if (!n->WaitRequest(32, 1)) return false;
    auto logins = n->Requests(32);
    WJ_PEER_LOGIN_S rec;
    if (logins.back().text.size() < sizeof rec) return false;
    std::memcpy(&rec, logins.back().text.data(), sizeof rec);
    rec.user[sizeof rec.user - 1] = 0;
    if (!n->Find(rec.user)) n->Add(rec.user, 0);
    server = n->Find("wjMonitorSvr");
    n->Reply(server, 0, "", logins.back().param);
    if (!m->WaitIdle() || !m->IsLoggedIn()) return false;
    self = m->NodeWrapper().SelfObject();
    peer = camera ? n->Add("_CLT_caller", 0) : 0;
    data = 0;
    return true;
  }
  // Logged in over a running node. After a restart the node starts again within a few seconds
  // of the monitor's clock; an instance that an input left in any other state is made anew.
  bool Ready() {
    if (n && !n->gone && m->IsLoggedIn()) return true;
    n = Running(false);
    for (int i = 0; i < 8 && !n; ++i) {
      Second();
      n = Running(false);
    }
    if (n && Login()) return true;
    wjCleanup(h);
    if (!Start(camera) || !(n = Running(true))) return false;
    return Login();
  }
  bool Start(bool asCamera) {
    camera = asCamera;
    tagWJ_INIT_CFG_S cfg{};
    if (wjInitialize(&h, camera ? 1 : 0, camera ? "cam" : "user", "secret", "127.0.0.1:9000", "", &cfg, &Quiet) != 0)
      return false;
    m = s_listMoniter.Find(h);
    return m != nullptr;
  }
};

Scene* SceneFor(bool camera) {
  static Scene* scenes[2] = {nullptr, nullptr};
  Scene*& s = scenes[camera ? 1 : 0];
  if (!s) {
    g_pfnMonitorNewNode = &MakeFakeNode;
    g_monitorManualTick = 1;
    s_pfnLogOut = &Quiet;
    s_uLogMask = 0;
    s = new Scene;
    if (!s->Start(camera)) __builtin_trap();
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  Scene& sc = *SceneFor(data[0] & 1);
  if (!sc.Ready()) __builtin_trap();
  FakeNode* n = sc.n;
  uint32_t sess = 0;
  if (!sc.camera && wjOpen(sc.h, "cam1", &sess) == 0) sc.peer = n->Find("_CMR_cam1");
  if (!sc.data) sc.data = n->Add("DAT:1/65541", 4, sc.peer);
  const uint32_t objects[8] = {sc.self, sc.server, sc.peer, sc.data, 0, sc.self, sc.peer, 0x12345};
  const uint32_t methods[8] = {0, 1, 31, 35, 36, 40, 41, 0};
  size_t off = 1;
  while (off + 6 <= size) {
    const uint8_t* hd = data + off;
    off += 6;
    uint32_t len = Get16(hd + 4);
    if (len > size - off) len = static_cast<uint32_t>(size - off);
    const uint8_t* body = data + off;
    off += len;
    if (hd[0] & 2) sc.Second();
    uint32_t obj = objects[hd[1] & 7];
    if (hd[0] & 1) {
      uint32_t method = (hd[2] & 8) ? hd[2] >> 4 : methods[hd[2] & 7];
      uint32_t from = objects[(hd[3] >> 4) & 7];
      n->Ext(obj, method, len ? body : nullptr, len, hd[3] & 15, from);
    } else {
      // The param names the call: the session being opened, the information form, or any.
      uint32_t param = (hd[2] & 3) == 0 ? sess : (hd[2] & 3) == 1 ? 0xFFFF0000u | hd[3] : (hd[2] << 8 | hd[3]);
      n->proc->OnReply(obj, (hd[0] >> 2) & 3, len ? body : nullptr, len, param);
    }
  }
  sc.m->WaitIdle();
  if (sess) wjClose(sc.h, sess);
  sc.m->WaitIdle();
  return 0;
}
