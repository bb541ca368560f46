// The monitor over fake nodes: instances made through the function interface,
// their clock driven by hand, their log lines captured.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/wjkit/MonitorFakes.h"
#include "p2p/node/wjPeer/wjPeerRecord.h"
#include "p2p/transport/wjLog.h"

namespace montest {

class Lines {
 public:
  static void Sink(unsigned int, const char* line) {
    std::lock_guard<std::mutex> l(M());
    V().push_back(line);
  }
  static size_t Count(const std::string& part) {
    std::lock_guard<std::mutex> l(M());
    size_t n = 0;
    for (auto& s : V()) n += s.find(part) != std::string::npos;
    return n;
  }
  static bool Has(const std::string& part) { return Count(part) > 0; }
  static std::vector<std::string> All() {
    std::lock_guard<std::mutex> l(M());
    return V();
  }
  static void Clear() {
    std::lock_guard<std::mutex> l(M());
    V().clear();
  }

 private:
  static std::mutex& M() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& V() {
    static std::vector<std::string> v;
    return v;
  }
};

class MonitorRig : public ::testing::Test {
 protected:
  void SetUp() override {
    World::Get().Reset();
    g_pfnMonitorNewNode = &MakeFakeNode;
    g_monitorManualTick = 1;
    s_pfnLogOut = &Lines::Sink;
    s_uLogMask = 3;
    Lines::Clear();
  }
  void TearDown() override {
    g_monitorFaults.lockFail = 0;
    g_monitorFaults.postFail = 0;
    for (uint32_t h : made) wjCleanup(h);
    EXPECT_EQ(s_listMoniter.Count(), 0u);
    g_monitorManualTick = 0;
    g_pfnMonitorNewNode = &wjNewNode;
    s_uLogMask = 1;
    World::Get().Reset();
  }

  uint32_t Make(uint32_t mode, const char* user = "user", const char* server = "127.0.0.1:9000",
                const char* relay = "") {
    tagWJ_INIT_CFG_S cfg{};
    uint32_t h = 0;
    EXPECT_EQ(wjInitialize(&h, mode, user, "secret", server, relay, &cfg, &Lines::Sink), 0);
    if (h) made.push_back(h);
    return h;
  }
  void Forget(uint32_t h) {
    for (auto it = made.begin(); it != made.end(); ++it)
      if (*it == h) {
        made.erase(it);
        return;
      }
  }
  CWJMonitor* M(uint32_t h) { return s_listMoniter.Find(h); }

  // The running node of an instance (the latest one started).
  FakeNode* NodeOf(uint32_t h) {
    CWJMonitor* m = M(h);
    FakeNode* found = nullptr;
    World::Get().WaitFor([&] {
      for (auto it = World::Get().nodes.rbegin(); it != World::Get().nodes.rend(); ++it) {
        std::lock_guard<std::mutex> l((*it)->mutex);
        if ((*it)->context == &m->NodeWrapper() && (*it)->running && !(*it)->gone) {
          found = it->get();
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t NodesMade() {
    std::lock_guard<std::mutex> l(World::Get().mutex);
    return World::Get().nodes.size();
  }
  uint32_t Server(FakeNode* n) { return n->Find("wjMonitorSvr"); }

  // Answers the login of the instance's node and takes WJ_EVENT_LOGIN.
  FakeNode* Login(uint32_t h, uint32_t result = 0) {
    FakeNode* n = NodeOf(h);
    EXPECT_TRUE(n);
    if (!n) return nullptr;
    size_t before = n->Requests(32).size();
    EXPECT_TRUE(n->WaitRequest(32, before ? before : 1));
    auto logins = n->Requests(32);
    // The login makes the own object, as the peer class does.
    WJ_PEER_LOGIN_S rec;
    std::memcpy(&rec, logins.back().text.data(), sizeof rec);
    if (result == 0 && !n->Find(rec.user)) n->Add(rec.user, 0);
    n->Reply(Server(n), result, "", logins.back().param);
    EXPECT_TRUE(M(h)->WaitIdle());
    if (result == 0) {
      uint32_t s = 0, e = 0, p = 0;
      EXPECT_EQ(Poll(h, &s, &e, &p), 0);
      EXPECT_EQ(e, static_cast<uint32_t>(WJ_EVENT_LOGIN));
    }
    return n;
  }

  // wjEvent with a short time-out, the time-out run out by tick records alone.
  int Poll(uint32_t h, uint32_t* s, uint32_t* e, uint32_t* p, uint32_t watch = 0, uint32_t prio = 4) {
    *s = watch;
    *p = prio;
    *e = 0;
    std::atomic<bool> done{false};
    int r = 0;
    std::thread t([&] {
      r = wjEvent(h, s, e, p, 50);
      done = true;
    });
    CWJMonitor* m = M(h);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < until) {
      // A tick counts only once the call sleeps on its time-out.
      while (!done && !m->WaitsForTicks() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!done) m->SessMsgPost(0, 0, 0, 0);
    }
    t.join();
    return r;
  }
  // Every event now queued, in order.
  std::vector<std::vector<uint32_t>> Drain(uint32_t h, uint32_t watch = 0, uint32_t prio = 4) {
    std::vector<std::vector<uint32_t>> v;
    uint32_t s, e, p;
    while (Poll(h, &s, &e, &p, watch, prio) == 0) v.push_back({s, e, p});
    return v;
  }
  // Polls a condition that nothing signals.
  template <typename P>
  static bool Eventually(P pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Whole seconds of the monitor's clock.
  void Seconds(uint32_t h, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      for (int k = 0; k < 20; ++k) M(h)->Tick();
      EXPECT_TRUE(M(h)->WaitIdle());
    }
  }

  std::vector<uint32_t> made;
};

}  // namespace montest
