// The monitor instance, its node wrapper and its sessions over fake nodes: the
// node's start and configuration, login and restarts, wjEvent, the open
// exchange on both sides, data, connection information and the mended faults.
#include <arpa/inet.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "tests/wjkit/MonitorRig.h"
#include "p2p/node/wjMonitorText.h"
#include "p2p/node/wjPeer/wjPeerRecord.h"

namespace montest {
namespace {

using Monitor = MonitorRig;

TEST_F(Monitor, NodeStartBuildsTheNode) {
  uint32_t h = Make(0, "bob", "127.0.0.1:9000", "");
  FakeNode* n = NodeOf(h);
  ASSERT_TRUE(n);
  ASSERT_TRUE(n->WaitRequest(32));
  EXPECT_STREQ(n->cfg.info, "wjClient");
  const uint32_t words[12] = {72, 4, 144, 256, 32, 32, 32, 128, 128, 256, 256, 6};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(n->cfg.word[i], words[i]) << i;
  for (int i = 12; i < 19; ++i) EXPECT_EQ(n->cfg.word[i], 0u) << i;
  EXPECT_EQ(n->attached[4], 32u);  // the data class as class 4
  EXPECT_FALSE(n->addr.empty());
  // No relay list: two entries on the server's address.
  ASSERT_EQ(n->relays.size(), 2u);
  EXPECT_EQ(n->relays[0].type, 0u);
  EXPECT_STREQ(n->relays[0].addr, "0:0:0:7f000001:443:0");
  EXPECT_EQ(n->relays[1].type, 1u);
  EXPECT_STREQ(n->relays[1].addr, "0:0:0:7f000001:8000:0");
  uint32_t svr = Server(n);
  ASSERT_NE(svr, 0u);
  EXPECT_EQ(n->Object(svr).flag, 0x10002u);
  auto setAddr = n->Requests(37);
  ASSERT_EQ(setAddr.size(), 1u);
  ASSERT_EQ(setAddr[0].size, 148u);
  WJ_ADDR_S a;
  std::memcpy(&a, setAddr[0].text.data(), sizeof a);
  EXPECT_EQ(a.port, 9000);
  EXPECT_EQ(a.address[3], inet_addr("127.0.0.1"));
  auto login = n->Requests(32);
  ASSERT_EQ(login[0].size, 512u);
  WJ_PEER_LOGIN_S rec;
  std::memcpy(&rec, login[0].text.data(), sizeof rec);
  char self[128];
  ASSERT_EQ(wjSelf(h, self, sizeof self), 0);
  EXPECT_STREQ(rec.user, self);
  EXPECT_STREQ(rec.password, "secret");
  EXPECT_STREQ(rec.param, "(Cmmt){}(Ver){1.3.0}");
}

TEST_F(Monitor, SettingsAndRelayList) {
  tagWJ_INIT_CFG_S cfg{{0, 500, 0, 9}, 3, 7};
  uint32_t h = 0;
  ASSERT_EQ(wjInitialize(&h, 1, "cam", "p", "127.0.0.1:9000", "type=1&load=5&addr=relay:80;addr=x", &cfg, nullptr),
            0);
  made.push_back(h);
  FakeNode* n = NodeOf(h);
  ASSERT_TRUE(n);
  EXPECT_STREQ(n->cfg.info, "wjCamera");
  EXPECT_EQ(n->cfg.word[7], 128u);
  EXPECT_EQ(n->cfg.word[8], 500u);
  EXPECT_EQ(n->cfg.word[9], 256u);
  EXPECT_EQ(n->cfg.word[10], 9u);
  EXPECT_EQ(n->cfg.word[11], 7u);
  ASSERT_EQ(n->relays.size(), 1u);
  EXPECT_STREQ(n->relays[0].addr, "relay:80");
  EXPECT_EQ(n->relays[0].load, 5u);
}

TEST_F(Monitor, LoginAndLogoutEvents) {
  uint32_t h = Make(0);
  FakeNode* n = Login(h);
  ASSERT_TRUE(n);
  // After the login the server's information is asked for.
  auto info = n->Requests(38);
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info[0].object, Server(n));
  EXPECT_EQ(info[0].param, 0xFFFF0000u);
  // A server message "Restart?..." restarts the node after a second: logout first.
  uint32_t self = M(h)->NodeWrapper().SelfObject();
  ASSERT_NE(self, 0u);
  std::string text = "Restart?why=test";
  EXPECT_EQ(n->Ext(self, 36, text.c_str(), static_cast<uint32_t>(text.size() + 1), 0, Server(n)), 0);
  ASSERT_TRUE(M(h)->WaitIdle());
  EXPECT_TRUE(n->gone);
  EXPECT_FALSE(n->Requests(33).empty());  // logout
  uint32_t s, e, p;
  ASSERT_EQ(Poll(h, &s, &e, &p), 0);
  EXPECT_EQ(e, static_cast<uint32_t>(WJ_EVENT_LOGOUT));
  size_t nodes = NodesMade();
  Seconds(h, 1);
  EXPECT_EQ(NodesMade(), nodes + 1);
  FakeNode* again = Login(h);
  EXPECT_NE(again, n);
  // A longer command is not the restart command.
  self = M(h)->NodeWrapper().SelfObject();
  text = "Restarting";
  again->Ext(self, 36, text.c_str(), static_cast<uint32_t>(text.size() + 1), 0, Server(again));
  Seconds(h, 2);
  EXPECT_FALSE(again->gone);
}

// Login failures back off by 5 s per retry for a client; a success resets it.
TEST_F(Monitor, LoginBackOff) {
  uint32_t h = Make(0);
  FakeNode* n = NodeOf(h);
  n->WaitRequest(32);
  n->Reply(Server(n), 11, "", n->Requests(32).back().param);
  ASSERT_TRUE(M(h)->WaitIdle());
  // The first failure restarts at once.
  FakeNode* n2 = NodeOf(h);
  ASSERT_NE(n2, n);
  n2->WaitRequest(32);
  n2->Reply(Server(n2), 11, "", n2->Requests(32).back().param);
  ASSERT_TRUE(M(h)->WaitIdle());
  size_t nodes = NodesMade();
  Seconds(h, 4);
  EXPECT_EQ(NodesMade(), nodes);
  Seconds(h, 1);
  EXPECT_EQ(NodesMade(), nodes + 1);
  EXPECT_TRUE(Lines::Has("Monitor::MsgRestart, uDelay=5"));
  Login(h);
}

// An address that does not resolve waits as after any failed start.
TEST_F(Monitor, UnresolvableServerBacksOff) {
  std::string server = std::string(130, 'h') + ":80";
  uint32_t h = Make(0, "u", server.c_str());
  ASSERT_TRUE(M(h)->WaitIdle());
  EXPECT_EQ(Lines::Count("Parse server addr failed"), 1u);
  Seconds(h, 4);
  EXPECT_EQ(Lines::Count("Parse server addr failed"), 1u);
  Seconds(h, 1);
  EXPECT_EQ(Lines::Count("Parse server addr failed"), 2u);
  EXPECT_EQ(NodesMade(), 0u);
}

// A node that does not start, or a login that cannot be sent, is tried again
// five seconds on; a refused login request stops the node it was sent on.
TEST_F(Monitor, FailedNodeStartsWaitFiveSeconds) {
  {
    std::lock_guard<std::mutex> l(World::Get().mutex);
    World::Get().initFails = 1;
  }
  uint32_t h = Make(0);
  ASSERT_TRUE(M(h)->WaitIdle());
  EXPECT_EQ(Lines::Count("Monitor: NodeStart: Init node failed"), 1u);
  size_t nodes = NodesMade();
  // The login request is refused by the next node: it is stopped at once.
  std::unique_lock<std::mutex> hookLock(World::Get().mutex);
  World::Get().onRequest = [](FakeNode&, Request& r, void*, uint32_t* result) {
    if (r.method != 32) return false;
    *result = WJ_NODE_ERR_PARAM;
    return true;
  };
  hookLock.unlock();
  Seconds(h, 4);
  EXPECT_EQ(NodesMade(), nodes);
  Seconds(h, 1);
  EXPECT_EQ(NodesMade(), nodes + 1);
  EXPECT_TRUE(Lines::Has("MonitorNode: Login request, iErr=2"));
  EXPECT_TRUE(Lines::Has("Monitor: NodeStart: Login failed"));
  {
    std::lock_guard<std::mutex> l(World::Get().mutex);
    EXPECT_TRUE(World::Get().nodes.back()->gone);
    World::Get().onRequest = nullptr;
  }
  Seconds(h, 5);
  Login(h);
}

TEST_F(Monitor, EventTimeoutCountsOnlyItsOwnTicks) {
  uint32_t h = Make(0);
  CWJMonitor* m = M(h);
  // The node starts on the message thread and drops what is queued then; a
  // start late on a busy machine would eat the ticks below.
  ASSERT_TRUE(m->WaitIdle());
  for (int i = 0; i < 100; ++i) m->SessMsgPost(0, 0, 0, 0);
  // Ticks are counted, not queued one record each.
  EXPECT_EQ(m->TicksQueued(), 100u);
  uint32_t s = 0, e = 0, p = 4;
  std::atomic<bool> done{false};
  int r = 0;
  std::thread t([&] {
    r = wjEvent(h, &s, &e, &p, 100);
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return m->TicksQueued() == 0; }));
  EXPECT_FALSE(done);
  int ticks = 0;
  while (!done && ticks < 10) {
    while (!done && !m->WaitsForTicks()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (done) break;
    m->SessMsgPost(0, 0, 0, 0);
    ++ticks;
    if (ticks < 3) {
      // A tick short of the time-out wakes nobody: it is still queued.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(m->TicksQueued(), static_cast<uint32_t>(ticks));
    }
  }
  t.join();
  EXPECT_EQ(r, WJ_ERROR_TIMEOUT);
  EXPECT_EQ(ticks, 3);  // 150 > 100
}

TEST_F(Monitor, WaitingEventEndsWithCleanup) {
  uint32_t h = Make(0);
  uint32_t s = 0, e = 0, p = 4;
  int r = 0;
  std::atomic<bool> started{false};
  std::thread t([&] {
    started = true;
    r = wjEvent(h, &s, &e, &p, 0);
  });
  while (!started) std::this_thread::yield();
  // The cleanup must find the call waiting: one made after it would meet a gone handle.
  ASSERT_TRUE(Eventually([&] { return M(h)->WaitsForTicks(); }));
  for (int i = 0; i < 50; ++i) M(h)->SessMsgPost(0, 0, 0, 0);  // a time-out of 0 never runs out
  wjCleanup(h);
  Forget(h);
  t.join();
  EXPECT_EQ(r, WJ_ERROR_INIT);
  EXPECT_EQ(wjEvent(h, &s, &e, &p, 0), WJ_ERROR_BADPARAM);
  EXPECT_EQ(wjEvent(0, nullptr, &e, &p, 0), WJ_ERROR_BADPARAM);
}

// A login event read after a restart began is stale; a logout always comes.
TEST_F(Monitor, StaleLoginEventDropped) {
  uint32_t h = Make(0);
  FakeNode* n = NodeOf(h);
  n->WaitRequest(32);
  n->Reply(Server(n), 0, "", n->Requests(32).back().param);
  ASSERT_TRUE(M(h)->WaitIdle());
  uint32_t self = M(h)->NodeWrapper().SelfObject();
  uint32_t error[2] = {32, 11};  // the server reports the login failed: restart
  n->Ext(Server(n), 1, error, sizeof error, 0, Server(n));
  ASSERT_TRUE(M(h)->WaitIdle());
  (void)self;
  auto ev = Drain(h);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0][1], static_cast<uint32_t>(WJ_EVENT_LOGOUT));
}

// --- sessions

struct Pair {
  uint32_t h;
  FakeNode* n;
  uint32_t sess, peer, data;
};

class MonitorSess : public MonitorRig {
 protected:
  // A client instance, logged in, with a connected session to "cam1".
  Pair Connected(const char* cam = "cam1", uint32_t camSess = 65541) {
    Pair p{};
    p.h = made.empty() ? Make(0) : made[0];
    p.n = made.size() == 1 && !opened ? Login(p.h) : NodeOf(p.h);
    opened = true;
    EXPECT_EQ(wjOpen(p.h, cam, &p.sess), 0);
    p.peer = p.n->Find(std::string("_CMR_") + cam);
    EXPECT_NE(p.peer, 0u);
    auto calls = p.n->Requests(35);
    EXPECT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().text, "SessOpen?Sess=" + std::to_string(p.sess));
    EXPECT_EQ(calls.back().param, p.sess);
    std::string dataName = "DAT:" + std::to_string(p.sess) + "/" + std::to_string(camSess);
    p.n->Reply(p.peer, 0, "SessOpen?Data=" + dataName, p.sess);
    EXPECT_TRUE(M(p.h)->WaitIdle());
    p.data = p.n->Find(dataName);
    EXPECT_NE(p.data, 0u);
    EXPECT_EQ(p.n->Object(p.data).cls, 4u);
    EXPECT_EQ(p.n->Object(p.data).group, p.peer);
    p.n->Sync(p.data, 1, p.peer);
    EXPECT_TRUE(M(p.h)->WaitIdle());
    uint32_t s, e, pr;
    EXPECT_EQ(Poll(p.h, &s, &e, &pr), 0);
    EXPECT_EQ(s, p.sess);
    EXPECT_EQ(e, static_cast<uint32_t>(WJ_EVENT_CONNECT));
    return p;
  }
  bool opened = false;
};

TEST_F(MonitorSess, OpenFindsTheSameSession) {
  uint32_t h = Make(0);
  Login(h);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(wjOpen(h, "cam1", &a), 0);
  ASSERT_EQ(wjOpen(h, "cam1", &b), 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(wjOpen(h, nullptr, &a), WJ_ERROR_BADPARAM);
  EXPECT_EQ(wjOpen(h, std::string(123, 'c').c_str(), &a), WJ_ERROR_BADPARAM);  // never cut
  EXPECT_EQ(wjOpen(h, std::string(122, 'c').c_str(), &a), 0);
  for (int i = 2; i < 32; ++i) ASSERT_EQ(wjOpen(h, ("cam" + std::to_string(i)).c_str(), &a), 0) << i;
  EXPECT_EQ(wjOpen(h, "cam33", &a), WJ_ERROR_NOSESS);
  // A freed slot is reused with another cookie: the old id is dead.
  wjClose(h, b);
  uint32_t c = 0;
  ASSERT_EQ(wjOpen(h, "cam33", &c), 0);
  EXPECT_EQ(c >> 16, b >> 16);
  EXPECT_NE(c, b);
  char buf[4];
  EXPECT_EQ(wjWrite(h, b, buf, 1, 0), WJ_ERROR_BADSESS);
  EXPECT_EQ(wjPend(h, b, 0), WJ_ERROR_SYSTEM);
}

TEST_F(MonitorSess, DataBothWays) {
  Pair p = Connected();
  // Write: the data class's accepted length comes back; pending counts writes.
  const char msg[] = "hello";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(wjWrite(p.h, p.sess, msg, 5, 0), 5);
  auto w = p.n->Requests(40);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].object, p.data);
  EXPECT_EQ(w[0].size, sizeof(WJ_DATA_IO_S));
  EXPECT_EQ(wjPend(p.h, p.sess, 0), 3);
  p.n->DataEvent(p.data, 40, 0, p.peer);
  ASSERT_TRUE(M(p.h)->WaitIdle());
  EXPECT_EQ(wjPend(p.h, p.sess, 0), 2);
  EXPECT_EQ(wjPend(p.h, p.sess, 4), WJ_ERROR_BADPARAM);
  // That write event is reported once.
  auto ev = Drain(p.h, p.sess, 0);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], (std::vector<uint32_t>{p.sess, WJ_EVENT_WRITE, 0}));
  // Read: an event at the message's priority, then the message.
  p.n->readData = "world!";
  p.n->readPrio = 2;
  p.n->DataEvent(p.data, 41, 2, p.peer);
  ASSERT_TRUE(M(p.h)->WaitIdle());
  uint32_t s, e, pr;
  ASSERT_EQ(Poll(p.h, &s, &e, &pr), 0);
  EXPECT_EQ(s, p.sess);
  EXPECT_EQ(e, static_cast<uint32_t>(WJ_EVENT_READ));
  EXPECT_EQ(pr, 2u);
  char buf[16];
  EXPECT_EQ(wjRead(p.h, p.sess, buf, 3, &pr), WJ_ERROR_BUFSIZE);
  ASSERT_EQ(wjRead(p.h, p.sess, buf, sizeof buf, &pr), 6);
  EXPECT_EQ(std::string(buf, 6), "world!");
  EXPECT_EQ(pr, 2u);
  p.n->readData.clear();
  EXPECT_EQ(wjRead(p.h, p.sess, buf, sizeof buf, &pr), WJ_ERROR_NODATA);
  // Node results map to the interface's codes.
  struct {
    uint32_t node;
    int write, read;
  } map[] = {{2, WJ_ERROR_BADPARAM, WJ_ERROR_BADPARAM}, {6, WJ_ERROR_NOTCONN, WJ_ERROR_NOTCONN},
             {14, WJ_ERROR_REFUSED, WJ_ERROR_REFUSED}, {19, WJ_ERROR_BUSY, WJ_ERROR_BUFSIZE},
             {24, WJ_ERROR_SYSTEM, WJ_ERROR_NODATA},   {1, WJ_ERROR_SYSTEM, WJ_ERROR_SYSTEM}};
  for (auto& m : map) {
    p.n->SetResult(40, m.node);
    p.n->SetResult(41, m.node);
    EXPECT_EQ(wjWrite(p.h, p.sess, msg, 5, 1), m.write) << m.node;
    EXPECT_EQ(wjRead(p.h, p.sess, buf, sizeof buf, &pr), m.read) << m.node;
  }
  EXPECT_EQ(wjWrite(p.h, p.sess, msg, 0, 0), WJ_ERROR_BADPARAM);
  EXPECT_EQ(wjWrite(p.h, p.sess, msg, 5, 4), WJ_ERROR_BADPARAM);
  EXPECT_EQ(wjWrite(p.h, p.sess, nullptr, 5, 0), WJ_ERROR_BADPARAM);
  EXPECT_EQ(wjRead(p.h, p.sess, buf, 0, &pr), WJ_ERROR_BADPARAM);
}

// Every host call on sessions works under the instance lock: one that cannot
// take it answers WJ_ERROR_SYSTEM and leaves the sessions and the node alone.
TEST_F(MonitorSess, HostCallsThatCannotTakeTheLockChangeNothing) {
  Pair p = Connected();
  const char msg[] = "hello";
  char buf[16];
  uint32_t pr = 0, sess = 0;
  tagWJ_INFO_S info;
  const struct {
    const char* what;
    std::function<int()> call;
  } calls[] = {
      {"open", [&] { return wjOpen(p.h, "cam2", &sess); }},
      {"write", [&] { return wjWrite(p.h, p.sess, msg, 5, 0); }},
      {"read", [&] { return wjRead(p.h, p.sess, buf, sizeof buf, &pr); }},
      {"pend", [&] { return wjPend(p.h, p.sess, 0); }},
      {"info", [&] { return wjInfo(p.h, p.sess, &info); }},
  };
  const size_t writes = p.n->Requests(40).size(), reads = p.n->Requests(41).size();
  for (const auto& c : calls) {
    g_monitorFaults.lockFail = 1;
    EXPECT_EQ(c.call(), WJ_ERROR_SYSTEM) << c.what;
    EXPECT_EQ(g_monitorFaults.lockFail.load(), 0u) << c.what;
  }
  EXPECT_EQ(p.n->Requests(40).size(), writes);
  EXPECT_EQ(p.n->Requests(41).size(), reads);
  EXPECT_EQ(p.n->Find("_CMR_cam2"), 0u);  // no session taken for it
  // A close without the lock leaves the session connected.
  g_monitorFaults.lockFail = 1;
  wjClose(p.h, p.sess);
  EXPECT_EQ(g_monitorFaults.lockFail.load(), 0u);
  EXPECT_EQ(p.n->Requests(35).size(), 1u);  // the open call only, no close call
  EXPECT_EQ(wjPend(p.h, p.sess, 0), 0);
  EXPECT_EQ(wjWrite(p.h, p.sess, msg, 5, 0), 5);
}

// A write event whose remain check finds no room is dropped, and its mark
// cleared; a watched session's mark is reported once, not with every call.
TEST_F(MonitorSess, WritableMarkReportedOnce) {
  Pair p = Connected();
  // In step: every priority is writable; a watcher of priority 1 hears it once.
  auto ev = Drain(p.h, p.sess, 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0][1], static_cast<uint32_t>(WJ_EVENT_WRITE));
  EXPECT_TRUE(Drain(p.h, p.sess, 1).empty());
  ev = Drain(p.h, p.sess, 4);  // the other priorities, once for all
  EXPECT_EQ(ev.size(), 1u);
  EXPECT_TRUE(Drain(p.h, p.sess, 4).empty());
  p.n->remain = 0;
  p.n->DataEvent(p.data, 40, 3, p.peer);
  ASSERT_TRUE(M(p.h)->WaitIdle());
  EXPECT_TRUE(Drain(p.h, p.sess, 3).empty());
  // A write event for a session not in step posts nothing.
  p.n->Sync(p.peer, 0, p.peer);  // the peer's sync clears the session's marks
  ASSERT_TRUE(M(p.h)->WaitIdle());
  p.n->remain = 1;
  Lines::Clear();
  p.n->DataEvent(p.data, 40, 2, p.peer);
  ASSERT_TRUE(M(p.h)->WaitIdle());
  EXPECT_TRUE(Lines::Has("Monitor::MsgDataEvent, write event. no sync"));
  EXPECT_TRUE(Drain(p.h, p.sess, 2).empty());
}

// After a close the session is opening again: not connected, and a new data
// object in step reports a connect once more.
TEST_F(MonitorSess, CloseThenReconnect) {
  Pair p = Connected();
  p.n->Sync(p.data, 0, p.peer);  // the data object left step
  ASSERT_TRUE(M(p.h)->WaitIdle());
  auto ev = Drain(p.h);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back(), (std::vector<uint32_t>{p.sess, WJ_EVENT_CLOSE, 4}));
  EXPECT_EQ(p.n->Find("DAT:" + std::to_string(p.sess) + "/65541"), 0u);  // deleted
  char b[4] = "abc";
  uint32_t pr;
  EXPECT_EQ(wjWrite(p.h, p.sess, b, 3, 0), WJ_ERROR_NOTCONN);
  EXPECT_EQ(wjRead(p.h, p.sess, b, 3, &pr), WJ_ERROR_NOTCONN);
  // Two seconds on, the open text goes out again; the answer connects again.
  size_t calls = p.n->Requests(35).size();
  Seconds(p.h, 2);
  EXPECT_GT(p.n->Requests(35).size(), calls);
  std::string name = "DAT:" + std::to_string(p.sess) + "/65542";
  p.n->Reply(p.peer, 0, "SessOpen?Data=" + name, p.sess);
  ASSERT_TRUE(M(p.h)->WaitIdle());
  uint32_t data = p.n->Find(name);
  ASSERT_NE(data, 0u);
  p.n->Sync(data, 1, p.peer);
  ASSERT_TRUE(M(p.h)->WaitIdle());
  ev = Drain(p.h);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0], (std::vector<uint32_t>{p.sess, WJ_EVENT_CONNECT, 4}));
  EXPECT_EQ(wjWrite(p.h, p.sess, b, 3, 0), 3);
}

// When a connected session's peer goes, the session closes with its event,
// once: at once when the peer withdraws the data object (writes are refused
// from then on), after the open time-out when the peer itself leaves step and
// does not come back.
TEST_F(MonitorSess, ASessionWhosePeerGoesClosesWithItsEvent) {
  struct Case {
    const char* what;
    bool peerObject;   // the peer object leaves step, else the data object is withdrawn
    uint32_t seconds;  // ticks before the close comes
  } cases[] = {{"the data object withdrawn", false, 0}, {"the peer out of step", true, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p = Connected();
    Drain(p.h);
    char b[4] = "abc";
    ASSERT_EQ(wjWrite(p.h, p.sess, b, 3, 0), 3);
    p.n->Sync(c.peerObject ? p.peer : p.data, 0, p.peer);
    ASSERT_TRUE(M(p.h)->WaitIdle());
    if (!c.peerObject) {
      EXPECT_EQ(wjWrite(p.h, p.sess, b, 3, 0), WJ_ERROR_NOTCONN);
    }
    std::vector<std::vector<uint32_t>> ev;
    if (c.seconds) {
      Seconds(p.h, c.seconds - 1);
      EXPECT_TRUE(Drain(p.h).empty()) << "closed before the open time-out";
      Seconds(p.h, 1);
    }
    ev = Drain(p.h);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], (std::vector<uint32_t>{p.sess, WJ_EVENT_CLOSE, 4}));
    wjClose(p.h, p.sess);
    ASSERT_TRUE(M(p.h)->WaitIdle());
    Drain(p.h);
  }
}

// A session that does not come in step closes after the open time-out and stays in use.
TEST_F(MonitorSess, OpenTimeout) {
  uint32_t h = Make(0);
  FakeNode* n = Login(h);
  uint32_t s = 0;
  ASSERT_EQ(wjOpen(h, "slow", &s), 0);
  Seconds(h, 10);
  EXPECT_TRUE(Drain(h).empty());
  Seconds(h, 1);
  auto ev = Drain(h);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], (std::vector<uint32_t>{s, WJ_EVENT_CLOSE, 4}));
  EXPECT_TRUE(Lines::Has("Monitor: TimerClient, Drop session, strPeer=_CMR_slow"));
  EXPECT_EQ(wjPend(h, s, 0), 0);  // still a live id
  (void)n;
}

// A failed peer check in the client's keep-alive round leaves what waits to be read.
TEST_F(MonitorSess, FailedPeerCheckKeepsReadEvents) {
  Pair p = Connected();
  Drain(p.h);
  p.n->SetResult(41, 6);  // CheckInfo: the peer is not available
  p.n->readData = "x";
  Seconds(p.h, 5);
  EXPECT_FALSE(p.n->Requests(36).empty());  // the keep-alive still went out
  p.n->ClearResult(41);
  p.n->DataEvent(p.data, 41, 1, p.peer);
  ASSERT_TRUE(M(p.h)->WaitIdle());
  auto ev = Drain(p.h);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back(), (std::vector<uint32_t>{p.sess, WJ_EVENT_READ, 1}));
}

// The client takes only a data object of that session's own peer.
TEST_F(MonitorSess, ForeignDataObjectsRefused) {
  Pair p = Connected();
  uint32_t other = 0;
  ASSERT_EQ(wjOpen(p.h, "cam2", &other), 0);
  uint32_t peer2 = p.n->Find("_CMR_cam2");
  std::string first = "DAT:" + std::to_string(p.sess) + "/65541";
  struct {
    std::string text;
    uint32_t from;
  } bad[] = {
      {"SessOpen?Data=" + first, peer2},  // the first session's object, named by the second camera
      {"SessOpen?Data=wjMonitorSvr", peer2},
      {"SessOpen?Data=DAT:" + std::to_string(other) + "/1", p.peer},  // an answer from the wrong peer
      {"SessOpen?Data=DAT:" + std::to_string(other) + "/01", peer2},
      {"SessOpen?Nothing=1", peer2},
  };
  for (auto& b : bad) {
    Drain(p.h);
    p.n->Reply(b.from, 0, b.text, other);
    ASSERT_TRUE(M(p.h)->WaitIdle());
    // The first session keeps its data object, in its own group.
    EXPECT_EQ(p.n->Find(first), p.data) << b.text;
    EXPECT_EQ(p.n->Object(p.data).group, p.peer);
  }
  EXPECT_EQ(p.n->Find("DAT:" + std::to_string(other) + "/1"), 0u);
  // An object of that name but of another class is no data object.
  std::string trap = "DAT:" + std::to_string(other) + "/7";
  p.n->Add(trap, 0, peer2);
  Drain(p.h);
  p.n->Reply(peer2, 0, "SessOpen?Data=" + trap, other);
  ASSERT_TRUE(M(p.h)->WaitIdle());
  auto ev = Drain(p.h);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], (std::vector<uint32_t>{other, WJ_EVENT_CLOSE, 4}));
  // The right answer is taken.
  std::string good = "DAT:" + std::to_string(other) + "/9";
  p.n->Reply(peer2, 0, "SessOpen?Data=" + good, other);
  ASSERT_TRUE(M(p.h)->WaitIdle());
  EXPECT_EQ(p.n->Object(p.n->Find(good)).group, peer2);
}

// A restart takes the node and its objects: the session waits for a new data
// object (not connected meanwhile) and reports the connect again.
TEST_F(MonitorSess, RestartReconnectsTheSession) {
  Pair p = Connected();
  uint32_t self = M(p.h)->NodeWrapper().SelfObject();
  std::string text = "Restart";
  p.n->Ext(self, 36, text.c_str(), static_cast<uint32_t>(text.size() + 1), 0, Server(p.n));
  ASSERT_TRUE(M(p.h)->WaitIdle());
  ASSERT_TRUE(p.n->gone);
  Seconds(p.h, 1);
  FakeNode* n = Login(p.h);
  ASSERT_NE(n, p.n);
  EXPECT_EQ(wjWrite(p.h, p.sess, "x", 1, 0), WJ_ERROR_NOTCONN);
  // The login re-checks the session: its peer object is made anew and the open text goes out.
  uint32_t peer = n->Find("_CMR_cam1");
  ASSERT_NE(peer, 0u);
  auto calls = n->Requests(35);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().text, "SessOpen?Sess=" + std::to_string(p.sess));
  std::string name = "DAT:" + std::to_string(p.sess) + "/7";
  n->Reply(peer, 0, "SessOpen?Data=" + name, p.sess);
  ASSERT_TRUE(M(p.h)->WaitIdle());
  n->Sync(n->Find(name), 1, peer);
  ASSERT_TRUE(M(p.h)->WaitIdle());
  bool connect = false;
  for (auto& e : Drain(p.h)) connect = connect || (e[0] == p.sess && e[1] == WJ_EVENT_CONNECT);
  EXPECT_TRUE(connect);
  EXPECT_EQ(wjWrite(p.h, p.sess, "x", 1, 0), 1);
}

// --- the camera's side

TEST_F(MonitorSess, CameraAnswersOpenAndClose) {
  uint32_t h = Make(1, "cam");
  FakeNode* n = Login(h);
  uint32_t self = M(h)->NodeWrapper().SelfObject();
  uint32_t caller = n->Add("_CLT_ABC_user", 0);
  auto call = [&](const std::string& text, uint32_t handle) {
    int32_t r = n->Ext(self, 35, text.c_str(), static_cast<uint32_t>(text.size() + 1), handle, caller);
    EXPECT_TRUE(M(h)->WaitIdle());
    return r;
  };
  EXPECT_EQ(call("SessOpen?Sess=0", 1), -1);  // answered later
  EXPECT_EQ(call("SessOpen?Sess=5", 2), -1);
  {
    std::string name = n->extReplies.back().text.substr(14);
    uint32_t data = n->Find(name);
    ASSERT_NE(data, 0u) << name;
    EXPECT_EQ(n->Object(data).cls, 4u);
    EXPECT_EQ(n->Object(data).group, caller);
  }
  EXPECT_EQ(call("Unknown?x", 3), -1);
  EXPECT_EQ(call(std::string(130, 'L') + "?x", 4), -1);
  EXPECT_EQ(call("SessClose?Sess=5", 5), -1);
  auto r = n->extReplies;
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].error, 2u);
  EXPECT_EQ(r[1].error, 0u);
  EXPECT_EQ(r[1].object, self);
  EXPECT_EQ(r[1].handle, 2u);
  ASSERT_EQ(r[1].text.substr(0, 18), "SessOpen?Data=DAT:");
  uint32_t client = 0, camera = 0;
  ASSERT_EQ(wjMonitorDataName(r[1].text.c_str() + 14, &client, &camera), 1u);
  EXPECT_EQ(client, 5u);
  EXPECT_EQ(n->Find(r[1].text.substr(14)), 0u);  // closed: the data object is gone
  EXPECT_EQ(r[2].error, 2u);
  EXPECT_EQ(r[3].error, 2u);
  EXPECT_EQ(r[4].error, 0u);
  EXPECT_EQ(r[4].text, "SessClose?");
  auto ev = Drain(h);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back(), (std::vector<uint32_t>{camera, WJ_EVENT_CLOSE, 4}));
  // All 32 slots in use: 19.
  for (int i = 0; i < 31; ++i) {
    caller = n->Add("_CLT_" + std::to_string(i), 0);
    call("SessOpen?Sess=9", 100 + i);
  }
  caller = n->Add("_CLT_last", 0);
  call("SessOpen?Sess=9", 200);
  EXPECT_EQ(n->extReplies.back().error, 19u);
}

// A client sends its open again when its peer comes in step a second time before the answer is
// in (the status exchange and the handshake restart): both ends keep the one data object they
// have, and the session they connected stays writable at both.
TEST_F(MonitorSess, ASecondOpenKeepsTheSessionsDataObject) {
  // The client: the same answer again after the session connected.
  Pair p = Connected();
  const std::string name = "DAT:" + std::to_string(p.sess) + "/65541";
  p.n->Reply(p.peer, 0, "SessOpen?Data=" + name, p.sess);
  ASSERT_TRUE(M(p.h)->WaitIdle());
  EXPECT_EQ(p.n->Find(name), p.data);
  EXPECT_TRUE(p.n->deleted.empty());
  EXPECT_EQ(wjWrite(p.h, p.sess, "abc", 3, 0), 3);
  ASSERT_FALSE(p.n->Requests(40).empty());
  EXPECT_EQ(p.n->Requests(40).back().object, p.data);
  for (const auto& e : Drain(p.h)) {
    EXPECT_NE(e[1], static_cast<uint32_t>(WJ_EVENT_CLOSE));
    EXPECT_NE(e[1], static_cast<uint32_t>(WJ_EVENT_OFFLINE));
  }

  // The camera: the same caller's open twice, the second after its session connected.
  uint32_t h = Make(1, "cam");
  FakeNode* n = Login(h);
  uint32_t self = M(h)->NodeWrapper().SelfObject();
  uint32_t caller = n->Add("_CLT_ABC_user", 0);
  auto open = [&](uint32_t handle) {
    EXPECT_EQ(n->Ext(self, 35, "SessOpen?Sess=5", 16, handle, caller), -1);
    EXPECT_TRUE(M(h)->WaitIdle());
    EXPECT_EQ(n->extReplies.back().error, 0u);
    return n->extReplies.back().text.substr(14);
  };
  const std::string first = open(1);
  uint32_t data = n->Find(first);
  ASSERT_NE(data, 0u);
  n->Sync(data, 1, caller);
  ASSERT_TRUE(M(h)->WaitIdle());
  auto ev = Drain(h);
  ASSERT_EQ(ev.size(), 1u);
  ASSERT_EQ(ev[0][1], static_cast<uint32_t>(WJ_EVENT_CONNECT));
  const uint32_t camSess = ev[0][0];
  EXPECT_EQ(open(2), first);
  EXPECT_EQ(n->Find(first), data);
  EXPECT_TRUE(n->deleted.empty());
  EXPECT_EQ(wjWrite(h, camSess, "abc", 3, 0), 3);
  EXPECT_EQ(n->Requests(40).back().object, data);
  for (const auto& e : Drain(h)) {
    EXPECT_NE(e[1], static_cast<uint32_t>(WJ_EVENT_CLOSE));
    EXPECT_NE(e[1], static_cast<uint32_t>(WJ_EVENT_OFFLINE));
  }
}

// The camera's peer class may drop a client's peer object and make it anew under the same name
// (a new handle) while the session it served stays connected. The data object then still sits in
// the group of the gone object, and writes to it find no peer (as the data class answers: "not
// available"). The client's next open, or the new object coming in step, in either order, must
// bring the session's own data object over to the new object, so that the camera's writes go
// through again once it is in step.
TEST_F(MonitorSess, ACameraMovesTheSessionsDataObjectToTheCallersNewPeerObject) {
  std::unique_lock<std::mutex> hookLock(World::Get().mutex);
  World::Get().onRequest = [](FakeNode& node, Request& r, void*, uint32_t* result) {
    uint32_t group = 0, cls = 0xFFFF;
    if (r.method != 40 || !node.ObjectGetGroup(r.object, &group) || node.ObjectGetClass(group, &cls)) return false;
    *result = WJ_NODE_ERR_NOTAVAIL;
    return true;
  };
  hookLock.unlock();
  const struct {
    const char* name;
    bool openFirst;
    bool peerSync;
  } cases[] = {
      {"open, then the new peer object in step", true, true},
      {"the new peer object in step, then open", false, true},
      {"open alone", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t h = Make(1, "cam");
    FakeNode* n = Login(h);
    uint32_t self = M(h)->NodeWrapper().SelfObject();
    const std::string caller = "_CLT_ABC_user";
    uint32_t peer = n->Add(caller, 0);
    uint32_t handle = 0;
    auto open = [&](uint32_t from) {
      EXPECT_EQ(n->Ext(self, 35, "SessOpen?Sess=5", 16, ++handle, from), -1);
      EXPECT_TRUE(M(h)->WaitIdle());
      return n->extReplies.back();
    };
    auto first = open(peer);
    ASSERT_EQ(first.error, 0u);
    const std::string name = first.text.substr(14);
    const uint32_t data = n->Find(name);
    ASSERT_NE(data, 0u);
    n->Sync(data, 1, peer);
    ASSERT_TRUE(M(h)->WaitIdle());
    auto ev = Drain(h);
    ASSERT_EQ(ev.size(), 1u);
    ASSERT_EQ(ev[0][1], static_cast<uint32_t>(WJ_EVENT_CONNECT));
    const uint32_t camSess = ev[0][0];
    ASSERT_EQ(wjWrite(h, camSess, "abc", 3, 1), 3);

    // The peer class makes the caller's object anew.
    n->ObjectDelete(peer);
    const uint32_t renewed = n->Add(caller, 0);
    ASSERT_NE(renewed, peer);
    EXPECT_EQ(wjWrite(h, camSess, "abc", 3, 1), WJ_ERROR_NOTCONN);
    if (!c.openFirst) {
      n->Sync(renewed, 1, renewed);
      ASSERT_TRUE(M(h)->WaitIdle());
    }
    auto again = open(renewed);
    EXPECT_EQ(again.error, 0u);
    EXPECT_EQ(again.text, first.text);
    if (c.openFirst && c.peerSync) {
      n->Sync(renewed, 1, renewed);
      ASSERT_TRUE(M(h)->WaitIdle());
    }
    // The one data object of the session, now with the caller's new object, offered to it.
    EXPECT_EQ(n->Find(name), data);
    EXPECT_EQ(n->Object(data).group, renewed);
    bool offered = false;
    for (const auto& s : n->syncs) offered = offered || s == std::vector<uint32_t>{data, renewed, 1};
    EXPECT_TRUE(offered);
    n->Sync(data, 1, renewed);
    ASSERT_TRUE(M(h)->WaitIdle());
    EXPECT_EQ(wjWrite(h, camSess, "abc", 3, 1), 3);
    for (const auto& e : Drain(h)) EXPECT_NE(e[1], static_cast<uint32_t>(WJ_EVENT_CLOSE));
    wjCleanup(h);
    Forget(h);
  }
  hookLock.lock();
  World::Get().onRequest = nullptr;
}

// A client's second open makes the camera offer the session's data object again; a peer that
// answers the offer "not in step" withdraws it, and the camera's writes then find no peer. The
// session must not stay "connected" with every write refused and nothing told: the camera offers
// the object again, and a session that does not come back in step within the open time-out is
// closed (event 2), so that the host hears of it and the client opens it anew.
TEST_F(MonitorSess, ACameraSessionWithdrawnAfterASecondOpenIsOfferedAgainOrClosed) {
  std::atomic<bool> withdrawn{false};
  std::unique_lock<std::mutex> hookLock(World::Get().mutex);
  World::Get().onRequest = [&withdrawn](FakeNode& node, Request& r, void*, uint32_t* result) {
    uint32_t cls = 0xFFFF;
    if (r.method != 40 || !withdrawn || !node.ObjectGetClass(r.object, &cls) || cls != 4) return false;
    *result = WJ_NODE_ERR_NOTAVAIL;  // the data class: no peer has the object in step
    return true;
  };
  hookLock.unlock();
  const struct {
    const char* name;
    bool told;  // the withdrawal is told (else only the refused writes show it)
    bool comesBack;
  } cases[] = {
      {"withdrawn, the peer takes the new offer", true, true},
      {"withdrawn, the peer never takes it", true, false},
      {"writes find no peer, nothing told", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool comesBack = c.comesBack;
    withdrawn = false;
    uint32_t h = Make(1, "cam");
    FakeNode* n = Login(h);
    uint32_t self = M(h)->NodeWrapper().SelfObject();
    uint32_t caller = n->Add("_CLT_ABC_user", 0);
    for (uint32_t handle = 1; handle <= 2; ++handle) {
      EXPECT_EQ(n->Ext(self, 35, "SessOpen?Sess=5", 16, handle, caller), -1);
      ASSERT_TRUE(M(h)->WaitIdle());
      ASSERT_EQ(n->extReplies.back().error, 0u);
      if (handle == 1) {
        n->Sync(n->Find(n->extReplies.back().text.substr(14)), 1, caller);
        ASSERT_TRUE(M(h)->WaitIdle());
      }
    }
    const uint32_t data = n->Find(n->extReplies.back().text.substr(14));
    ASSERT_NE(data, 0u);
    auto ev = Drain(h);
    ASSERT_EQ(ev.size(), 1u);
    ASSERT_EQ(ev[0][1], static_cast<uint32_t>(WJ_EVENT_CONNECT));
    const uint32_t camSess = ev[0][0];
    // The answer to the second offer: not in step.
    withdrawn = true;
    if (c.told) {
      n->Sync(data, 0, caller);
      ASSERT_TRUE(M(h)->WaitIdle());
    }
    EXPECT_EQ(wjWrite(h, camSess, "abc", 3, 1), WJ_ERROR_NOTCONN);
    size_t offers = 0;
    auto offered = [&] {
      std::lock_guard<std::mutex> l(n->mutex);
      size_t k = 0;
      for (const auto& s : n->syncs) k += s == std::vector<uint32_t>{data, caller, 1};
      return k;
    };
    offers = offered();
    Seconds(h, 2);
    EXPECT_GT(offered(), offers) << "offered again";
    if (comesBack) {
      withdrawn = false;
      n->Sync(data, 1, caller);
      ASSERT_TRUE(M(h)->WaitIdle());
      Seconds(h, 12);
      EXPECT_EQ(wjWrite(h, camSess, "abc", 3, 1), 3);
      EXPECT_TRUE(Drain(h).empty());
    } else {
      // The peer keeps the session alive with its keep-alives, but the data object stays out of step.
      for (int s = 0; s < 4; ++s) {
        n->Ext(self, 36, "Active?", 8, 0, caller);
        Seconds(h, 3);
      }
      ev = Drain(h);
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0], (std::vector<uint32_t>{camSess, WJ_EVENT_CLOSE, 4}));
      EXPECT_EQ(n->Find(n->extReplies.back().text.substr(14)), 0u);
    }
    wjCleanup(h);
    Forget(h);
  }
  hookLock.lock();
  World::Get().onRequest = nullptr;
}

TEST_F(MonitorSess, ClientLeavesOpenCallsUnanswered) {
  uint32_t h = Make(0);
  FakeNode* n = Login(h);
  uint32_t self = M(h)->NodeWrapper().SelfObject();
  uint32_t caller = n->Add("_CMR_x", 0);
  std::string text = "SessOpen?Sess=5";
  EXPECT_EQ(n->Ext(self, 35, text.c_str(), static_cast<uint32_t>(text.size() + 1), 9, caller), -1);
  ASSERT_TRUE(M(h)->WaitIdle());
  EXPECT_TRUE(n->extReplies.empty());
}

TEST_F(MonitorSess, CameraDropsIdleSessions) {
  uint32_t h = Make(1, "cam");
  FakeNode* n = Login(h);
  uint32_t self = M(h)->NodeWrapper().SelfObject();
  uint32_t caller = n->Add("_CLT_c", 0);
  std::string text = "SessOpen?Sess=5";
  n->Ext(self, 35, text.c_str(), static_cast<uint32_t>(text.size() + 1), 1, caller);
  ASSERT_TRUE(M(h)->WaitIdle());
  Drain(h);
  Seconds(h, 14);
  // A keep-alive from the peer clears the idle count.
  std::string active = "Active?";
  n->Ext(self, 36, active.c_str(), static_cast<uint32_t>(active.size() + 1), 0, caller);
  ASSERT_TRUE(M(h)->WaitIdle());
  Seconds(h, 15);
  EXPECT_TRUE(Drain(h).empty());
  Seconds(h, 1);
  auto ev = Drain(h);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0][1], static_cast<uint32_t>(WJ_EVENT_CLOSE));
}

// A session whose peer came back out of step sees the peer's data arrive
// again and again: the line about it is written once for the stretch, and the
// data that waits is told once the forced offer of the data object is answered.
TEST_F(MonitorSess, ReadEventsOutOfStepAreToldOnceAndKeptForTheReturn) {
  Pair p = Connected();
  Drain(p.h);
  p.n->Sync(p.peer, 1, p.peer);  // the peer is back: the session's marks are cleared
  ASSERT_TRUE(M(p.h)->WaitIdle());
  EXPECT_TRUE(Lines::Has("Monitor::SessCheckStatus, Force Sync. Peer=_CMR_cam1"));
  p.n->readData = "late";
  p.n->readPrio = 1;
  Lines::Clear();
  for (int i = 0; i < 300; ++i) p.n->DataEvent(p.data, 41, 1, p.peer);
  p.n->DataEvent(p.data, 40, 2, p.peer);
  ASSERT_TRUE(M(p.h)->WaitIdle());
  EXPECT_EQ(Lines::Count("Monitor::MsgDataEvent, read event. no sync"), 1u);
  EXPECT_EQ(Lines::Count("Monitor::MsgDataEvent, write event. no sync"), 0u) << "the same stretch";
  EXPECT_TRUE(Drain(p.h).empty());
  // The answer to the forced offer: in step again, and the waiting data is told.
  p.n->Sync(p.data, 1, p.peer);
  ASSERT_TRUE(M(p.h)->WaitIdle());
  auto ev = Drain(p.h);
  bool read = false;
  for (auto& e : ev) read = read || e == std::vector<uint32_t>{p.sess, WJ_EVENT_READ, 1};
  EXPECT_TRUE(read);
  char buf[8];
  uint32_t pr = 0;
  ASSERT_EQ(wjRead(p.h, p.sess, buf, sizeof buf, &pr), 4);
  // A new stretch is told again.
  p.n->Sync(p.peer, 1, p.peer);
  ASSERT_TRUE(M(p.h)->WaitIdle());
  Lines::Clear();
  for (int i = 0; i < 3; ++i) p.n->DataEvent(p.data, 41, 1, p.peer);
  ASSERT_TRUE(M(p.h)->WaitIdle());
  EXPECT_EQ(Lines::Count("Monitor::MsgDataEvent, read event. no sync"), 1u);
}

// A loaded machine may tell the peer's first message before the sync that connects the
// session (the kit tells an arrival once), and a peer sync may come between the two: at either
// end, the message is told once the session connects and is read, never left waiting for ever.
TEST_F(MonitorSess, AMessageToldBeforeTheSessionConnectsIsToldWhenItDoes) {
  struct Case {
    const char* name;
    bool camera;
    bool peerSyncBetween;
  };
  const Case cases[] = {{"client", false, false}, {"client, peer sync between", false, true},
                        {"camera", true, false},  {"camera, peer sync between", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t h = Make(c.camera ? 1 : 0, c.camera ? "cam" : "user");
    FakeNode* n = Login(h);
    ASSERT_TRUE(n);
    uint32_t sess = 0, peer = 0, data = 0;
    if (c.camera) {
      peer = n->Add("_CLT_ABC_user", 0);
      uint32_t self = M(h)->NodeWrapper().SelfObject();
      const std::string open = "SessOpen?Sess=5";
      n->Ext(self, 35, open.c_str(), static_cast<uint32_t>(open.size() + 1), 1, peer);
      ASSERT_TRUE(M(h)->WaitIdle());
      ASSERT_FALSE(n->extReplies.empty());
      const std::string name = n->extReplies.back().text.substr(14);
      uint32_t client = 0;
      ASSERT_EQ(wjMonitorDataName(name.c_str(), &client, &sess), 1u);
      data = n->Find(name);
    } else {
      ASSERT_EQ(wjOpen(h, "cam1", &sess), 0);
      peer = n->Find("_CMR_cam1");
      ASSERT_NE(peer, 0u);
      const std::string name = "DAT:" + std::to_string(sess) + "/65541";
      n->Reply(peer, 0, "SessOpen?Data=" + name, sess);
      ASSERT_TRUE(M(h)->WaitIdle());
      data = n->Find(name);
    }
    ASSERT_NE(data, 0u);
    n->readData = "first";
    n->readPrio = 1;
    Lines::Clear();
    n->DataEvent(data, 41, 1, peer);  // told while the session still opens
    ASSERT_TRUE(M(h)->WaitIdle());
    EXPECT_EQ(Lines::Count("read event. no sync"), 0u) << "an order, not a fault";
    EXPECT_EQ(Lines::Count("read event before the connect, kept"), 1u);
    if (c.peerSyncBetween) {
      n->Sync(peer, 1, peer);
      ASSERT_TRUE(M(h)->WaitIdle());
    }
    n->Sync(data, 1, peer);
    ASSERT_TRUE(M(h)->WaitIdle());
    bool connect = false, read = false;
    for (auto& e : Drain(h)) {
      connect = connect || e == std::vector<uint32_t>{sess, WJ_EVENT_CONNECT, 4};
      read = read || e == std::vector<uint32_t>{sess, WJ_EVENT_READ, 1};
    }
    EXPECT_TRUE(connect);
    EXPECT_TRUE(read) << "the first message is never told";
    char buf[8];
    uint32_t pr = 0;
    EXPECT_EQ(wjRead(h, sess, buf, sizeof buf, &pr), 5);
    EXPECT_EQ(pr, 1u);
    wjCleanup(h);
    Forget(h);
  }
}

// While the message thread is held up, what peers keep sending waits in
// bounded queues; the first drop of a stretch is logged.
TEST_F(MonitorSess, QueuesStayBoundedWhileTheMessageThreadIsHeldUp) {
  Pair p = Connected();
  Drain(p.h);
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  World::Get().onRequest = [&](FakeNode&, Request& r, void*, uint32_t*) {
    if (r.method != 41) return false;
    std::unique_lock<std::mutex> l(m);
    held = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return false;
  };
  p.n->Sync(p.peer, 1, p.peer);  // its status check asks the node, and waits there
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return held; }));
  }
  Lines::Clear();
  const uint32_t flood = CWJMonitor::MSG_PENDING_MAX + 500;
  for (uint32_t i = 0; i < flood; ++i) p.n->DataEvent(p.data, 41, 0, p.peer);
  EXPECT_LE(M(p.h)->MessagesQueued(), static_cast<uint32_t>(CWJMonitor::MSG_PENDING_MAX));
  EXPECT_EQ(Lines::Count("CWJMonitor::PostMessage, queue full"), 1u);
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  World::Get().onRequest = nullptr;
  ASSERT_TRUE(M(p.h)->WaitIdle());
  p.n->DataEvent(p.data, 41, 0, p.peer);
  ASSERT_TRUE(M(p.h)->WaitIdle());
  EXPECT_TRUE(Lines::Has("CWJMonitor::PostMessage, room again, 500 messages dropped"));
}

// A host that does not call wjEvent while peers keep the session busy finds a
// bounded queue of events.
TEST_F(MonitorSess, SessionEventsAreBoundedWhileTheHostIsAway) {
  Pair p = Connected();
  Drain(p.h);
  Lines::Clear();
  const uint32_t flood = CWJMonitor::EV_PENDING_MAX + 300;
  // In batches the message queue holds whole, each handled before the next: every arrival
  // reaches the event queue however slow the message thread is on a loaded machine.
  const uint32_t batch = CWJMonitor::MSG_PENDING_MAX / 4;
  for (uint32_t i = 0; i < flood; ++i) {
    p.n->DataEvent(p.data, 41, i % 4, p.peer);
    if ((i + 1) % batch == 0) {
      ASSERT_TRUE(M(p.h)->WaitIdle());
    }
  }
  ASSERT_TRUE(M(p.h)->WaitIdle());
  EXPECT_EQ(Lines::Count("CWJMonitor::PostMessage, queue full"), 0u);
  EXPECT_LE(M(p.h)->EventsQueued(), static_cast<uint32_t>(CWJMonitor::EV_PENDING_MAX));
  EXPECT_EQ(Lines::Count("CWJMonitor::SessMsgPost, event queue full"), 1u);
}

// The server reports the own object out of step: the node restarts; data
// events that arrive before the next login are logged and lost.
TEST_F(MonitorSess, ServerUnsyncRestartsAndDataWaits) {
  uint32_t h = Make(1, "cam");
  FakeNode* n = Login(h);
  uint32_t self = M(h)->NodeWrapper().SelfObject();
  uint32_t action = 0;
  EXPECT_EQ(n->Ext(self, 0, &action, 4, 0, Server(n)), 0);
  ASSERT_TRUE(M(h)->WaitIdle());
  EXPECT_TRUE(n->gone);
  EXPECT_TRUE(Lines::Has("MonitorNode: OnExtRequest: Server unsync at objself."));
  Seconds(h, 3);
  FakeNode* n2 = NodeOf(h);
  ASSERT_NE(n2, n);
  uint32_t d = n2->Add("DAT:1/2", 4);
  Lines::Clear();
  EXPECT_EQ(n2->DataEvent(d, 41, 0, 0), 0);
  EXPECT_TRUE(Lines::Has("CWJMonitor::DataEvent, service off"));
}

// --- connection information

WJ_PEER_CONN_INFO_S Info(uint32_t through, bool tunnel) {
  WJ_PEER_CONN_INFO_S i{};
  i.through = through;
  i.addrLcl.address[3] = inet_addr("10.0.0.2");
  i.addrLcl.port = 4000;
  i.addrRmt.address[3] = inet_addr("10.0.0.3");
  i.addrRmt.port = 5000;
  if (tunnel) {
    i.tunnelLcl.address[3] = inet_addr("10.9.0.1");
    i.tunnelLcl.port = 8000;
    i.tunnelRmt.address[3] = inet_addr("10.9.0.2");
    i.tunnelRmt.port = 8001;
  }
  return i;
}

TEST_F(MonitorSess, SessionInformation) {
  Pair p = Connected();
  Drain(p.h);
  tagWJ_INFO_S out;
  ASSERT_EQ(wjInfo(p.h, p.sess, &out), 0);
  EXPECT_STREQ(out.szName, "_CMR_cam1");
  EXPECT_EQ(out.uThrough, 0u);
  EXPECT_EQ(wjInfo(p.h, p.sess, nullptr), WJ_ERROR_BADPARAM);
  EXPECT_EQ(wjInfo(p.h, p.sess ^ 1, &out), WJ_ERROR_SYSTEM);
  // A direct path is stored but not reported during the session.
  auto direct = Info(4, false);
  size_t calls = p.n->Requests(35).size();
  p.n->ReplyRecord(p.peer, &direct, sizeof direct, 0xFFFF0000u);
  ASSERT_TRUE(M(p.h)->WaitIdle());
  ASSERT_EQ(wjInfo(p.h, p.sess, &out), 0);
  EXPECT_EQ(out.uThrough, 4u);
  EXPECT_STREQ(out.szAddr, "10.0.0.3:5000");
  EXPECT_EQ(p.n->Requests(35).size(), calls);
  EXPECT_TRUE(Drain(p.h).empty());
  // A relayed path is reported once to the server, with an info event.
  auto relayed = Info(17, true);
  p.n->ReplyRecord(p.peer, &relayed, sizeof relayed, 0xFFFF0000u);
  ASSERT_TRUE(M(p.h)->WaitIdle());
  auto rep = p.n->Requests(35);
  ASSERT_EQ(rep.size(), calls + 1);
  EXPECT_EQ(rep.back().object, Server(p.n));
  EXPECT_EQ(rep.back().text.substr(0, 14), "16:(_CMR_cam1)");
  EXPECT_NE(rep.back().text.find("(Through){17}"), std::string::npos);
  auto ev = Drain(p.h);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], (std::vector<uint32_t>{p.sess, WJ_EVENT_INFO, 4}));
  // The same text again changes nothing.
  p.n->ReplyRecord(p.peer, &relayed, sizeof relayed, 0xFFFF0000u);
  ASSERT_TRUE(M(p.h)->WaitIdle());
  EXPECT_TRUE(Drain(p.h).empty());
  // No path: offline, the data object gone, whatever the peer's status says (a status request
  // in flight holds a working peer below "up" for a moment; that is no path test).
  EXPECT_EQ(wjWrite(p.h, p.sess, "x", 1, 0), 1);
  auto none = Info(65535, false);
  p.n->ReplyRecord(p.peer, &none, sizeof none, 0xFFFF0000u);
  ASSERT_TRUE(M(p.h)->WaitIdle());
  ev = Drain(p.h);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], (std::vector<uint32_t>{p.sess, WJ_EVENT_OFFLINE, 4}));
  EXPECT_EQ(p.n->Find("DAT:" + std::to_string(p.sess) + "/65541"), 0u);
  // A record of the wrong size, or one whose text would not fit, is dropped whole.
  Lines::Clear();
  p.n->ReplyRecord(p.peer, &none, sizeof none - 4, 0xFFFF0000u);
  EXPECT_TRUE(Lines::Has("Monitor: PeerGetInfo, bad information"));
}

TEST_F(MonitorSess, ServerInformationAndReports) {
  uint32_t h = Make(0);
  FakeNode* n = Login(h);
  tagWJ_INFO_S out;
  ASSERT_EQ(wjInfo(h, 0, &out), 0);
  char self[128];
  wjSelf(h, self, sizeof self);
  EXPECT_STREQ(out.szName, self);
  EXPECT_STREQ(out.szAddr, "");
  EXPECT_EQ(out.uThrough, 0u);
  // Path code 0 is stored at once but reported only with the 21st answer.
  auto zero = Info(0, false);
  size_t calls = n->Requests(35).size();
  for (int i = 0; i < 20; ++i) n->ReplyRecord(Server(n), &zero, sizeof zero, 0xFFFF0000u);
  ASSERT_TRUE(M(h)->WaitIdle());
  ASSERT_EQ(wjInfo(h, 0, &out), 0);
  EXPECT_STREQ(out.szAddr, "10.0.0.2:4000");
  EXPECT_EQ(n->Requests(35).size(), calls);
  n->ReplyRecord(Server(n), &zero, sizeof zero, 0xFFFF0000u);
  ASSERT_TRUE(M(h)->WaitIdle());
  EXPECT_EQ(n->Requests(35).size(), calls + 1);
  auto ev = Drain(h);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], (std::vector<uint32_t>{0, WJ_EVENT_INFO, 4}));
  // The report's answer: result 12 while logged in restarts the node.
  auto rep = n->Requests(35).back();
  n->Reply(Server(n), 12, "", rep.param);
  ASSERT_TRUE(M(h)->WaitIdle());
  EXPECT_TRUE(n->gone);
}

// --- mended faults of the clean-up and the restart rule

TEST_F(Monitor, CleanupWithEveryPostFailing) {
  uint32_t h = Make(0);
  ASSERT_TRUE(M(h)->WaitIdle());
  g_monitorFaults.postFail = 1000000;
  wjCleanup(h);  // returns: the thread leaves on the cleared flag
  Forget(h);
  g_monitorFaults.postFail = 0;
  EXPECT_EQ(s_listMoniter.Count(), 0u);
}

TEST_F(Monitor, RestartWithoutRoomIsKeptAside) {
  uint32_t h = Make(0);
  FakeNode* n = Login(h);
  uint32_t error[2] = {32, 11};
  g_monitorFaults.postFail = 1;  // the restart's post fails once
  EXPECT_EQ(n->Ext(Server(n), 1, error, sizeof error, 0, Server(n)), 0);
  ASSERT_TRUE(M(h)->WaitIdle());
  EXPECT_TRUE(n->gone);
  Seconds(h, 1);
  FakeNode* n2 = NodeOf(h);
  EXPECT_NE(n2, n);
}

// The call table is taken on one thread and released on another.
TEST(MonitorNodeCalls, TableSharedByTwoThreads) {
  CWJMonitorNode node;
  g_pfnMonitorNewNode = &MakeFakeNode;
  WJ_ADDR_S a{};
  a.address[3] = inet_addr("127.0.0.1");
  a.port = 1;
  uint32_t settings[6] = {128, 128, 256, 256, 0, 0};
  ASSERT_EQ(node.Initialize(32, "wjMonitorSvr", a, "wjClient", nullptr, 0, settings), 1u);
  EXPECT_EQ(node.Initialize(33, "wjMonitorSvr", a, "wjClient", nullptr, 0, settings), 0u);
  ASSERT_EQ(node.Initialize(32, "wjMonitorSvr", a, "wjClient", nullptr, 0, settings), 1u);
  std::atomic<bool> stop{false};
  std::vector<uint32_t> handles;
  std::mutex m;
  std::thread taker([&] {
    for (int i = 0; i < 2000; ++i) {
      uint32_t c = node.CallAlloc(35, i, 0);
      if (c) {
        std::lock_guard<std::mutex> l(m);
        handles.push_back(c);
      }
    }
    stop = true;
  });
  while (!stop || !handles.empty()) {
    uint32_t c = 0;
    {
      std::lock_guard<std::mutex> l(m);
      if (!handles.empty()) {
        c = handles.back();
        handles.pop_back();
      }
    }
    if (c) node.CallFree(c);
  }
  taker.join();
  EXPECT_EQ(node.CallsInUse(), 0u);
  // A stale or malformed handle names nothing.
  uint32_t c = node.CallAlloc(35, 1, 2);
  node.CallFree(c);
  EXPECT_EQ(node.CallGetInfo(c, nullptr, nullptr, nullptr), 0u);
  node.CallFree(c);
  node.CallFree(0xFFFF0000u);
  EXPECT_EQ(node.CallsInUse(), 0u);
  node.Clean();
  g_pfnMonitorNewNode = &wjNewNode;
  World::Get().Reset();
}

}  // namespace
}  // namespace montest
