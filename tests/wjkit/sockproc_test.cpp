// The connection manager against a recording session layer above it and recording
// drivers below it, with its real socket thread and message socket. The kit's clock
// is held, so the one-second tick comes only when a test advances it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tests/wjkit/SockFakes.h"
#include "tests/support/HostilePeer.h"
#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSocketProc.h"
#include "p2p/transport/wjUtil.h"

using namespace socktest;

namespace {

std::mutex g_logMutex;
std::vector<std::string> g_log;
void LogSink(uint32_t, const char* line) {
  std::lock_guard<std::mutex> l(g_logMutex);
  g_log.push_back(line);
}
bool Logged(const std::string& part) {
  std::lock_guard<std::mutex> l(g_logMutex);
  for (const auto& s : g_log)
    if (s.find(part) != std::string::npos) return true;
  return false;
}

class SockProc : public ::testing::Test {
 protected:
  void SetUp() override {
    wjTickHold(1);
    wjLogInit(0xFFFF, "/nonexistent", "t");
    wjLogExt(LogSink);
    proc.Attach(&sink);
    proc.AttachDriver(0, &udp4);
    proc.AttachDriver(1, &udp6);
    proc.AttachDriver(2, &tcp);
  }
  void TearDown() override {
    proc.Clean();
    wjLogInit(0, "/nonexistent", "t");
    wjTickHold(0);
  }
  bool Start(uint32_t server, const WJ_ADDR_S* local = nullptr) {
    if (local) proc.SetAddr(*local);
    CWJSocketProc::CFG_S cfg{{0, 0, 0, 0, 0, 0}, server, 16};
    size_t started = sink.Status().size();
    if (proc.Initialize(cfg) != 1) return false;
    // The thread's second begins when it starts: advancing the clock before would be lost.
    return WaitFor([&] { return sink.Status().size() > started; });
  }
  // One second of the socket thread's tick.
  void Tick() {
    uint32_t s = proc.Second();
    wjTickAdvance(1000);
    proc.OnPostMessage(6, CWJSocketProc::MSG_PEER_CNNT, 0, 0);  // a wake that does nothing
    ASSERT_TRUE(WaitFor([&] { return proc.Second() > s; }));
  }
  // Waits until the socket thread has handled everything posted so far.
  void Drain() {
    size_t n = udp4.Messages().size();
    proc.OnPostMessage(0, 99, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return udp4.Messages().size() > n; }));
  }
  // A client on the main path at me on UDP4 with peer y of proxy, not yet connected.
  CWJSocketProc::SOCK_PEER_S* ClientWithPeer(const WJ_ADDR_S& me, const WJ_ADDR_S& y, const WJ_ADDR_S& proxy) {
    proc.OnAddrUpdate(0, &me);
    CWJSocketProcTest::SetMain(proc, 0, me);
    auto* p = proc.Add(y, 0x00010002);
    proc.SetPeerProxy(p, proxy);
    Drain();
    return p;
  }
  uint32_t Deliver(uint32_t type, const WJ_ADDR_S& from, Bytes bytes, uint32_t interval = 0) {
    Bytes room(64, 0);
    room.insert(room.end(), bytes.begin(), bytes.end());
    WJ_BUF_S b{room.data(), 64, static_cast<uint32_t>(room.size()), static_cast<uint32_t>(bytes.size()), 0};
    return proc.OnData(type, &from, &b, interval);
  }

  FakeSink sink;
  FakeDriv udp4, udp6, tcp;
  CWJSocketProc proc;
};

Bytes Session(uint8_t type, std::initializer_list<uint8_t> rest = {}) {
  Bytes b(2 + rest.size(), 0);
  b[1] = type;
  size_t i = 2;
  for (uint8_t x : rest) b[i++] = x;
  return b;
}

Bytes Wrapped(const WJ_ADDR_S& inner, const Bytes& packet) {
  Bytes b(24);
  wjRelayWrapPut(b.data(), inner);
  b.insert(b.end(), packet.begin(), packet.end());
  return b;
}

TEST_F(SockProc, StartStopAndRestart) {
  EXPECT_EQ(proc.OnPostMessage(6, 0, 0, 0), 0u) << "nothing is posted before Initialize";
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(Start(0)) << round;
    CWJSocketProc::CFG_S again{};
    EXPECT_EQ(proc.Initialize(again), 0u) << "a second Initialize fails";
    EXPECT_EQ(proc.IsInitialized(), 1u);
    WJ_ADDR_S msg = proc.MsgAddr();
    EXPECT_EQ(wjAddrIPVer(&msg), WJ_IPVER_4);
    EXPECT_EQ(msg.address[3], htonl(INADDR_LOOPBACK));
    EXPECT_NE(msg.port, 0);
    ASSERT_TRUE(WaitFor([&] { return sink.Status().size() == 2u * round + 1; }));
    proc.Clean();
    EXPECT_EQ(proc.IsInitialized(), 0u);
    ASSERT_EQ(sink.Status().size(), 2u * round + 2);
    EXPECT_EQ(sink.Status().back(), 0u) << "the thread said it ended before Clean returned";
    EXPECT_EQ(proc.Second(), 0u);
  }
  EXPECT_EQ(udp4.inits, 2u);
  EXPECT_EQ(tcp.inits, 2u);
  EXPECT_GE(udp4.cleans, 2u);
  EXPECT_TRUE(Logged("SocketProc::Initialize, success"));
  EXPECT_TRUE(Logged("SocketProc::Clean, finish"));
}

TEST_F(SockProc, DriverInitFailureFailsAndCleans) {
  udp6.initResult = 0;
  EXPECT_FALSE(Start(0));
  EXPECT_EQ(proc.IsInitialized(), 0u);
  EXPECT_TRUE(Logged("CWJSocketProc::Initialize, Initialize UDP6 Socket failed"));
  udp6.initResult = 1;
  EXPECT_TRUE(Start(0)) << "a failed start leaves nothing behind";
}

TEST_F(SockProc, ZeroTryTimesKeepTheirValue) {
  CWJSocketProc::CFG_S cfg{{0, 20, 0, 0, 3601, 0}, 0, 16};
  ASSERT_EQ(proc.Initialize(cfg), 1u);
  const uint32_t want[6] = {3, 20, 9, 3, 3601, 9};
  for (uint32_t t = 0; t < 6; ++t) EXPECT_EQ(CWJSocketProcTest::TryTime(proc, t), want[t]) << t;
}

TEST_F(SockProc, ServerModeEnablesTheDriverOfItsLocalAddress) {
  struct Case {
    WJ_ADDR_S local;
    uint32_t mainType;
    std::vector<uint32_t> udp4, udp6;
  } cases[] = {
      {V4("127.0.0.2", 0), 0, {1}, {}},
      {V6("::1", 0), 3, {}, {31}},
      {WJ_ADDR_S{}, 6, {1}, {31}},
  };
  for (const auto& c : cases) {
    FakeDriv d4, d6;
    CWJSocketProc p;
    p.AttachDriver(0, &d4);
    p.AttachDriver(1, &d6);
    p.AttachDriver(2, nullptr);
    p.SetAddr(c.local);
    CWJSocketProc::CFG_S cfg{{}, 1, 16};
    ASSERT_EQ(p.Initialize(cfg), 1u) << Str(c.local);
    EXPECT_EQ(p.MainType(), c.mainType) << Str(c.local);
    EXPECT_EQ(d4.Enables(), c.udp4) << Str(c.local);
    EXPECT_EQ(d6.Enables(), c.udp6) << Str(c.local);
    p.Clean();
  }
  // Neither driver comes up: the start fails and both are switched off again.
  FakeDriv d4, d6;
  d4.enableResult = d6.enableResult = 0;
  CWJSocketProc p;
  p.AttachDriver(0, &d4);
  p.AttachDriver(1, &d6);
  p.AttachDriver(2, nullptr);
  CWJSocketProc::CFG_S cfg{{}, 1, 16};
  EXPECT_EQ(p.Initialize(cfg), 0u);
  // Switched off by the start, then once more by the clean-up of the failed start.
  EXPECT_EQ(d4.Enables(), (std::vector<uint32_t>{1, 0, 0}));
  EXPECT_EQ(d6.Enables(), (std::vector<uint32_t>{31, 30, 30}));
}

// Byte 1 decides: session packets go up with their peer's handle, everything else stays below.
TEST_F(SockProc, DispatchByByteOne) {
  WJ_ADDR_S local = V4("127.0.0.2", 7000);
  ASSERT_TRUE(Start(1, &local));
  WJ_ADDR_S a = V4("127.0.0.3", 7001), stranger = V4("127.0.0.9", 7009);
  CWJSocketProc::SOCK_PEER_S* peer = proc.Add(a, 0x00050007);
  ASSERT_NE(peer, nullptr);
  struct Case {
    const char* what;
    WJ_ADDR_S from;
    Bytes bytes;
    bool up;
    uint32_t session;
  } cases[] = {
      {"session packet of a peer", a, Session(5, {1, 2, 3}), true, 0x00050007},
      {"highest session type", a, Session(0x3F), true, 0x00050007},
      {"session packet of a stranger", stranger, Session(1), true, 0},
      {"control datagram", a, Session(0x80, {0, 0}), false, 0},
      {"connect message", a, Bytes(84, 0x42), false, 0},
      {"one byte", a, Bytes{0}, false, 0},
      {"empty", a, Bytes{}, false, 0},
  };
  for (const auto& c : cases) {
    size_t before = sink.DataCount();
    Deliver(0, c.from, c.bytes);
    auto got = sink.Received();
    if (!c.up) {
      EXPECT_EQ(got.size(), before) << c.what;
      continue;
    }
    ASSERT_EQ(got.size(), before + 1) << c.what;
    EXPECT_TRUE(Same(got.back().from, c.from)) << c.what;
    EXPECT_EQ(got.back().bytes, c.bytes) << c.what;
    EXPECT_EQ(got.back().session, c.session) << c.what;
  }
}

TEST_F(SockProc, RefreshIntervalPerPeer) {
  WJ_ADDR_S local = V4("127.0.0.2", 7000), a = V4("127.0.0.3", 7001);
  ASSERT_TRUE(Start(1, &local));
  proc.Add(a, 9);
  EXPECT_EQ(Deliver(0, a, Session(5), 0), 0u) << "no interval, no refresh";
  EXPECT_EQ(Deliver(0, a, Session(5), 2), 0u) << "added just now";
  Tick();
  Tick();
  EXPECT_EQ(Deliver(0, a, Session(5), 2), 1u) << "two seconds on";
  EXPECT_EQ(Deliver(0, a, Session(5), 2), 0u) << "refreshed just now";
  EXPECT_EQ(Deliver(0, V4("127.0.0.4", 1), Session(5), 2), 0u) << "unknown peers are never refreshed";
}

// A relay wrapper names its sender itself: it counts only from a relay or server this node uses.
TEST_F(SockProc, RelayWrapperOnlyFromOwnRelaysAndServers) {
  WJ_ADDR_S proxy = V4("127.0.0.10", 9000), inner = V4("10.1.2.3", 4000), stranger = V4("127.0.0.11", 9000);
  ASSERT_TRUE(Start(0));
  proc.SetProxy(proxy);
  Bytes packet = Session(5, {9, 9});

  // A sender nobody knows yet: the wrapper is taken from our servers and relays only.
  Deliver(0, stranger, Wrapped(inner, packet));
  EXPECT_EQ(sink.DataCount(), 0u) << "a wrapper from anybody is dropped";

  Deliver(0, proxy, Wrapped(inner, packet));
  ASSERT_EQ(sink.DataCount(), 1u);
  auto got = sink.Received().back();
  EXPECT_TRUE(Same(got.from, inner)) << "handled as coming from the wrapped address";
  EXPECT_EQ(got.session, 0u);
  EXPECT_EQ(got.bytes, packet) << "the wrapper is taken off";

  tagWJ_SOCK_RELAY_INFO_S relay{0, 0, V4("127.0.0.12", 443)};
  ASSERT_EQ(proc.SetRelay(&relay, 1), 1u);
  Deliver(0, relay.address, Wrapped(inner, packet));
  EXPECT_EQ(sink.DataCount(), 2u) << "from a listed relay";
  Deliver(0, V4("127.0.0.12", 50123), Wrapped(inner, packet));
  EXPECT_EQ(sink.DataCount(), 3u) << "from another port of a listed relay's host";
  Deliver(1, stranger, Wrapped(inner, packet));
  EXPECT_EQ(sink.DataCount(), 4u) << "through a relay tunnel";
  Deliver(0, V4("127.0.0.13", 443), Wrapped(inner, packet));
  EXPECT_EQ(sink.DataCount(), 4u) << "the relay's port on another host is nobody";

  // Nested wrappers, control codes inside and a cut wrapper are dropped.
  Deliver(0, proxy, Wrapped(inner, Wrapped(inner, packet)));
  Deliver(0, proxy, Wrapped(inner, Session(0x80, {0, 0})));
  Bytes cut = Wrapped(inner, packet);
  cut.resize(23);
  Deliver(0, proxy, cut);
  EXPECT_EQ(sink.DataCount(), 4u);
}

// A relay forwards for whoever uses it and the wrapper names its sender itself: for a
// known peer the wrapped source counts only on the path the connect procedure found
// for it, never from another client of the same relay, never from its host elsewhere.
TEST_F(SockProc, AWrappedSourceCountsOnlyOnThePeersOwnPath) {
  ASSERT_TRUE(Start(0));
  WJ_ADDR_S proxy = V4("127.0.0.10", 9000), me = V4("127.0.0.2", 7000), y = V4("127.0.0.3", 7000);
  WJ_ADDR_S yOnRelay = V4("127.0.0.12", 41000), otherOnRelay = V4("127.0.0.12", 41001);
  tagWJ_SOCK_RELAY_INFO_S relay{0, 0, V4("127.0.0.12", 443)};
  ASSERT_EQ(proc.SetRelay(&relay, 1), 1u);
  proc.OnAddrUpdate(0, &me);
  proc.OnAddrUpdate(1, &me);
  CWJSocketProcTest::SetMain(proc, 0, me);
  auto* p = proc.Add(y, 0x00010002);
  proc.SetPeerProxy(p, proxy);
  Drain();
  hostile::HostilePeer relayed([&](const WJ_ADDR_S& from, const WJ_ADDR_S&, const Bytes& b) { Deliver(1, from, b); });
  // Y's path comes up through the relay tunnel, from its port there.
  relayed.Send(yOnRelay, me, hostile::Connect(hostile::kReply, 0x3F, 0, me, me, y, me));
  ASSERT_EQ(1u, CWJSocketProcTest::PeerType(proc, p));
  Bytes packet = hostile::SessionData(0x1234, 7);
  relayed.Send(yOnRelay, me, hostile::Wrap(y, packet));
  ASSERT_EQ(1u, sink.DataCount());
  EXPECT_EQ(0x00010002u, sink.Received().back().session);
  EXPECT_TRUE(Same(y, sink.Received().back().from));

  struct Case {
    const char* what;
    uint32_t type;
    WJ_ADDR_S from;
  } cases[] = {
      {"another client of the relay, through the tunnel", 1, otherOnRelay},
      {"the relay's host over UDP, not the peer's path", 0, otherOnRelay},
      {"the peer's own relay port, but on another type", 0, yOnRelay},
  };
  for (const Case& c : cases) {
    udp4.ClearSends();
    tcp.ClearSends();
    hostile::HostilePeer h([&](const WJ_ADDR_S& from, const WJ_ADDR_S&, const Bytes& b) { Deliver(c.type, from, b); });
    h.Send(c.from, me, hostile::Wrap(y, packet));
    EXPECT_EQ(1u, sink.DataCount()) << c.what;
    EXPECT_EQ(1u, CWJSocketProcTest::PeerType(proc, p)) << c.what;
    EXPECT_TRUE(udp4.Sends().empty() && tcp.Sends().empty()) << c.what << ": nothing is sent for it";
  }
}

// A peer that follows the connect messages to the letter behind a NAT that shows it to
// us under another port than its main one. With a port per destination its path comes
// up from the other port at once; a NAT that rebinds moves it while connected. A peer
// that learns so (our reply to its request says how we see it) wraps every session
// packet in its main address, over direct UDP too; one whose own path still hears us
// never asks again and goes on unwrapped from its new port, until our stale path asks
// it at its main address and its answer comes from there. Either way its packets reach
// its session once our path is where they come from, and no sooner than the connect
// procedure has proved that address; nobody else's packets in its name count.
TEST_F(SockProc, APeerBehindANatThatShowsAnotherPortIsHeardWhereItsPathIs) {
  const WJ_ADDR_S proxy = V4("127.0.0.10", 9000), me = V4("127.0.0.2", 7000), y = V4("127.0.0.3", 7000);
  const WJ_ADDR_S stranger = V4("127.0.0.66", 4444);
  struct Case {
    const char* what;
    WJ_ADDR_S up;    // where the path comes up
    WJ_ADDR_S then;  // where the peer speaks from afterwards (a rebinding NAT moves it)
    bool learns;     // the peer finds its own path stale and asks again (then wraps)
  } cases[] = {
      {"a port per destination", V4("127.0.0.3", 7100), V4("127.0.0.3", 7100), true},
      {"a NAT that rebinds", y, V4("127.0.0.3", 7333), true},
      {"a NAT that rebinds what the peer sends", y, V4("127.0.0.3", 7444), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Start(0));
    auto* p = ClientWithPeer(me, y, proxy);
    hostile::HostilePeer h([&](const WJ_ADDR_S& from, const WJ_ADDR_S&, const Bytes& b) { Deliver(0, from, b); });
    auto askedAt = [&](const WJ_ADDR_S& at) {
      for (const auto& s : udp4.Sends()) {
        hostile::ConnectMsg m;
        if (hostile::ReadConnect(s.bytes, &m) && m.code == hostile::kRequest && Same(s.to, at)) return true;
      }
      return false;
    };
    const Bytes reply = hostile::Connect(hostile::kReply, 0x3F, 0, me, me, y, y);
    // The peer's request from where its NAT shows it, our answer and fast connect, its reply.
    auto peerAsksFrom = [&](const WJ_ADDR_S& at) {
      h.Send(at, me, hostile::Connect(hostile::kRequest, 0x15, 0, y, WJ_ADDR_S{}, me, WJ_ADDR_S{}));
      if (askedAt(at)) h.Send(at, me, reply);
    };
    peerAsksFrom(c.up);
    ASSERT_EQ(0u, CWJSocketProcTest::PeerType(proc, p));
    bool wraps = !Same(c.up, y);  // our reply told the peer how we see it
    auto packetFrom = [&](const WJ_ADDR_S& at, uint32_t seq) {
      Bytes d = hostile::SessionData(0x1234, seq);
      h.Send(at, me, wraps ? hostile::Wrap(y, d) : d);
    };
    size_t before = sink.DataCount();
    packetFrom(c.up, 1);
    ASSERT_EQ(before + 1, sink.DataCount()) << "the peer's packet from where its path came up";
    EXPECT_EQ(0x00010002u, sink.Received().back().session);
    EXPECT_TRUE(Same(y, sink.Received().back().from));

    // The NAT moves the peer (or keeps it where it is). Each second the peer sends, we
    // send and our session layer checks the path.
    Bytes block(64 + 6, 0);
    block[65] = 5;
    uint32_t second = 0, heardAt = 0;
    for (; second < 20 && !heardAt; ++second) {
      before = sink.DataCount();
      packetFrom(c.then, 100 + second);
      if (sink.DataCount() > before && sink.Received().back().session == 0x00010002u) heardAt = second + 1;
      udp4.ClearSends();
      WJ_BUF_S buf{block.data(), 64, static_cast<uint32_t>(block.size()), 6, 0};
      proc.Send(p, buf);
      proc.Ctrl(p, 0);
      Tick();
      Drain();
      if (Same(c.then, c.up)) continue;
      if (c.learns && second >= 5) {
        // The peer hears nothing of us: after more than 5 seconds it asks again, and wraps.
        peerAsksFrom(c.then);
        wraps = true;
      } else if (!c.learns && askedAt(y)) {
        // Our own stale path asks the peer at its main address: the answer comes from its new port.
        h.Send(c.then, me, reply);
      }
    }
    EXPECT_GT(heardAt, 0u) << "the peer's session carries again";
    EXPECT_LE(heardAt, 9u) << "within seconds";
    std::printf("[ figure ] %s: the peer's session carries again %u s after its NAT moved it\n", c.what, heardAt);

    // Nobody else's packets in the peer's name count: not from a stranger, not on another type.
    auto ours = [&] {
      size_t n = 0;
      for (const auto& d : sink.Received()) n += d.session == 0x00010002u;
      return n;
    };
    const size_t heard = ours();
    h.Send(stranger, me, hostile::Wrap(y, hostile::SessionData(0x1234, 999)));
    h.Send(stranger, me, hostile::SessionData(0x1234, 996));
    Deliver(3, c.then, hostile::Wrap(y, hostile::SessionData(0x1234, 998)));
    Deliver(3, c.then, hostile::SessionData(0x1234, 997));
    EXPECT_EQ(heard, ours());
    WJ_ADDR_S tunnelRmt{};
    proc.GetPeerAddrInfo(p, nullptr, nullptr, nullptr, &tunnelRmt, nullptr, nullptr);
    EXPECT_TRUE(Same(c.then, tunnelRmt)) << "the path stays where the peer is";
    proc.Clean();
  }
}

// Anybody may name a connected peer in a ConnectRequest: the path stays where it is,
// nobody but the peer is asked, a reply from the sender is refused, and the requests
// do not keep a dead path looking alive.
TEST_F(SockProc, AStrangerCannotMoveAConnectedPath) {
  ASSERT_TRUE(Start(0));
  WJ_ADDR_S proxy = V4("127.0.0.10", 9000), me = V4("127.0.0.2", 7000), y = V4("127.0.0.3", 7000);
  WJ_ADDR_S stranger = V4("127.0.0.66", 4444);
  proc.OnAddrUpdate(0, &me);
  CWJSocketProcTest::SetMain(proc, 0, me);
  auto* p = proc.Add(y, 0x00010002);
  proc.SetPeerProxy(p, proxy);
  Drain();
  Deliver(0, y, hostile::Connect(hostile::kReply, 0x3F, 0, me, me, y, y));
  ASSERT_EQ(0u, CWJSocketProcTest::PeerType(proc, p));

  hostile::HostilePeer h([&](const WJ_ADDR_S& from, const WJ_ADDR_S&, const Bytes& b) { Deliver(0, from, b); });
  for (int second = 0; second < 7; ++second) {
    udp4.ClearSends();
    for (uint8_t flags : {uint8_t(0x15), uint8_t(0x02)})
      h.Send(stranger, me, hostile::Connect(hostile::kRequest, flags, 0, y, stranger, me, WJ_ADDR_S{}));
    for (const auto& s : udp4.Sends()) {
      hostile::ConnectMsg m;
      ASSERT_TRUE(hostile::ReadConnect(s.bytes, &m));
      EXPECT_EQ(hostile::kReply, m.code) << "only the answer every request gets; nobody is asked in Y's name";
    }
    h.Send(stranger, me, hostile::Connect(hostile::kReply, 0x3F, 0, me, stranger, y, stranger));
    ASSERT_EQ(0u, CWJSocketProcTest::PeerType(proc, p));
    WJ_ADDR_S tunnelRmt{};
    proc.GetPeerAddrInfo(p, nullptr, nullptr, nullptr, &tunnelRmt, nullptr, nullptr);
    ASSERT_TRUE(Same(y, tunnelRmt)) << "second " << second;
    // Our own traffic goes on to Y, which has gone silent.
    Bytes block(64 + 6, 0);
    block[65] = 5;
    WJ_BUF_S buf{block.data(), 64, static_cast<uint32_t>(block.size()), 6, 0};
    udp4.ClearSends();
    ASSERT_GT(proc.Send(p, buf), 0);
    ASSERT_TRUE(Same(y, udp4.Sends().back().to));
    Tick();
  }
  // Y said nothing for seven seconds: the stale-path check still sees it.
  proc.Ctrl(p, 0);
  EXPECT_EQ(6u, CWJSocketProcTest::PeerType(proc, p));
}

// A path we send on that stops answering is asked for anew: a direct UDP path after
// more than a second (a NAT that made a new mapping for the peer leaves it silent for
// good), a relay tunnel after more than five. A stranger's messages in the peer's name
// neither move the path before that nor keep it looking alive, and a path whose peer
// answers is never given up, whatever a stranger sends.
TEST_F(SockProc, AStalePathIsAskedForAnewSoonerOnDirectUdpThanOnATunnel) {
  const WJ_ADDR_S proxy = V4("127.0.0.10", 9000), me = V4("127.0.0.2", 7000), y = V4("127.0.0.3", 7000);
  const WJ_ADDR_S stranger = V4("127.0.0.66", 4444);
  struct Case {
    const char* what;
    uint32_t type;
    bool answers;        // the peer sends us something every second
    uint32_t resetAfter; // seconds of our sends without an answer; 0 never
  } cases[] = {
      {"direct UDP, silent peer", WJ_ADDR_TYPE_UDP4, false, 2},
      {"relay tunnel, silent peer", WJ_ADDR_TYPE_TUNNEL4, false, 6},
      {"direct UDP, peer answers", WJ_ADDR_TYPE_UDP4, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Start(0));
    auto* p = ClientWithPeer(me, y, proxy);
    Deliver(c.type, y, hostile::Connect(hostile::kReply, 0x3F, 0, me, me, y, y));
    ASSERT_EQ(c.type, CWJSocketProcTest::PeerType(proc, p));
    Bytes block(64 + 6, 0);
    block[65] = 5;
    uint32_t resetAt = 0;
    for (uint32_t second = 1; second <= 8 && !resetAt; ++second) {
      Tick();
      WJ_BUF_S buf{block.data(), 64, static_cast<uint32_t>(block.size()), 6, 0};
      ASSERT_GT(proc.Send(p, buf), 0);
      if (c.answers) Deliver(c.type, y, hostile::SessionData(0x1234, second));
      // A stranger asks and answers in Y's name from its own address, on the path's type.
      Deliver(c.type, stranger, hostile::Connect(hostile::kRequest, 0x15, 0, y, WJ_ADDR_S{}, me, WJ_ADDR_S{}));
      Deliver(c.type, stranger, hostile::Connect(hostile::kReply, 0x3F, 0, me, stranger, y, stranger));
      Deliver(c.type, stranger, hostile::Wrap(y, hostile::SessionData(0x1234, 100 + second)));
      proc.Ctrl(p, 0);
      if (CWJSocketProcTest::PeerType(proc, p) == WJ_ADDR_TYPE_NONE) {
        resetAt = second;
        break;
      }
      WJ_ADDR_S tunnelRmt{};
      proc.GetPeerAddrInfo(p, nullptr, nullptr, nullptr, &tunnelRmt, nullptr, nullptr);
      ASSERT_TRUE(Same(y, tunnelRmt)) << "second " << second << ": the stranger moved the path";
    }
    EXPECT_EQ(c.resetAfter, resetAt);
    if (resetAt) {
      // Asked for anew at once, through Y's proxy, from the family's first type.
      Drain();
      bool asked = false;
      for (const auto& s : udp4.Sends()) {
        hostile::ConnectMsg m;
        asked |= hostile::ReadConnect(s.bytes, &m) && m.code == hostile::kRequestUp && Same(s.to, proxy);
      }
      EXPECT_TRUE(asked);
    }
    udp4.ClearSends();
    proc.Clean();
  }
}

// A peer that has left its path asks from its new one; the path follows where that is
// proven to be the peer: its own main address, or a relay port our proxy introduced
// for it. The peer is asked back there and its answer moves the path.
TEST_F(SockProc, APeerThatLeftItsPathIsAskedBackWhereItIsProven) {
  ASSERT_TRUE(Start(0));
  WJ_ADDR_S proxy = V4("127.0.0.10", 9000), me = V4("127.0.0.2", 7000), y = V4("127.0.0.3", 7000);
  WJ_ADDR_S yOnRelay = V4("127.0.0.12", 41000), stranger = V4("127.0.0.66", 4444);
  tagWJ_SOCK_RELAY_INFO_S relay{0, 0, V4("127.0.0.12", 443)};
  ASSERT_EQ(proc.SetRelay(&relay, 1), 1u);
  proc.SetProxy(proxy);
  proc.OnAddrUpdate(0, &me);
  CWJSocketProcTest::SetMain(proc, 0, me);
  auto* p = proc.Add(y, 0x00010002);
  proc.SetPeerProxy(p, proxy);
  Drain();
  hostile::HostilePeer h([&](const WJ_ADDR_S& from, const WJ_ADDR_S&, const Bytes& b) { Deliver(0, from, b); });
  h.Send(y, me, hostile::Connect(hostile::kReply, 0x3F, 0, me, me, y, y));
  ASSERT_EQ(0u, CWJSocketProcTest::PeerType(proc, p));
  auto askedAt = [&](const WJ_ADDR_S& to) {
    for (const auto& s : udp4.Sends()) {
      hostile::ConnectMsg m;
      if (hostile::ReadConnect(s.bytes, &m) && m.code == hostile::kRequest && Same(s.to, to) && Same(m.slot[2], y))
        return true;
    }
    return false;
  };
  auto seen = [&] {
    WJ_ADDR_S tunnelRmt{};
    proc.GetPeerAddrInfo(p, nullptr, nullptr, nullptr, &tunnelRmt, nullptr, nullptr);
    return tunnelRmt;
  };
  Bytes askFromRelay = hostile::Connect(hostile::kRequest, 0x02, 0, y, yOnRelay, me, WJ_ADDR_S{});
  Bytes introduction = hostile::Connect(hostile::kRequestDown, 0x02, 6, y, yOnRelay, me, WJ_ADDR_S{});
  Bytes reply = hostile::Connect(hostile::kReply, 0x3F, 0, me, me, y, me);

  // From a relay port alone: no proof.
  udp4.ClearSends();
  h.Send(yOnRelay, me, askFromRelay);
  EXPECT_FALSE(askedAt(yOnRelay));
  h.Send(yOnRelay, me, reply);
  EXPECT_TRUE(Same(y, seen()));
  // Our proxy introduces Y there: asked back, and its answer moves the path.
  h.Send(proxy, me, introduction);
  EXPECT_TRUE(askedAt(yOnRelay));
  h.Send(yOnRelay, me, reply);
  EXPECT_TRUE(Same(yOnRelay, seen()));
  EXPECT_EQ(0u, CWJSocketProcTest::PeerType(proc, p));

  // Y is back on its own address: only Y receives there, so it is asked there at once.
  udp4.ClearSends();
  h.Send(y, me, hostile::Connect(hostile::kRequest, 0x15, 0, y, WJ_ADDR_S{}, me, WJ_ADDR_S{}));
  EXPECT_TRUE(askedAt(y));
  h.Send(y, me, reply);
  EXPECT_TRUE(Same(y, seen()));

  // An introduction of an address that is no relay's moves nothing.
  udp4.ClearSends();
  h.Send(proxy, me, hostile::Connect(hostile::kRequestDown, 0x02, 6, y, stranger, me, WJ_ADDR_S{}));
  h.Send(stranger, me, hostile::Connect(hostile::kRequest, 0x02, 0, y, stranger, me, WJ_ADDR_S{}));
  EXPECT_FALSE(askedAt(stranger));
  h.Send(stranger, me, hostile::Connect(hostile::kReply, 0x3F, 0, me, stranger, y, me));
  EXPECT_TRUE(Same(y, seen()));
}

// Session packets in the name of a known peer that is not yet connected ask for a fast
// connect: anybody can send them, so at most one goes out per peer and second.
TEST_F(SockProc, FastConnectsForAPeerNotYetConnectedAreOneASecond) {
  ASSERT_TRUE(Start(0));
  WJ_ADDR_S proxy = V4("127.0.0.10", 9000), me = V4("127.0.0.2", 7000), y = V4("127.0.0.3", 7000);
  proc.OnAddrUpdate(0, &me);
  CWJSocketProcTest::SetMain(proc, 0, me);
  auto* p = proc.Add(y, 0x00010002);
  proc.SetPeerProxy(p, proxy);
  Drain();
  Tick();
  auto requestsTo = [&](const WJ_ADDR_S& to) {
    size_t k = 0;
    for (const auto& s : udp4.Sends()) {
      hostile::ConnectMsg m;
      if (hostile::ReadConnect(s.bytes, &m) && m.code == hostile::kRequest && Same(s.to, to)) ++k;
    }
    return k;
  };
  hostile::HostilePeer h([&](const WJ_ADDR_S& from, const WJ_ADDR_S&, const Bytes& b) { Deliver(0, from, b); });
  for (int second = 0; second < 3; ++second) {
    udp4.ClearSends();
    h.Flood(200, [&](size_t) { return y; }, me, [](size_t i) { return hostile::SessionData(0, uint32_t(i)); });
    EXPECT_EQ(1u, requestsTo(y)) << "second " << second;
    EXPECT_EQ(6u, CWJSocketProcTest::PeerType(proc, p));
    Tick();
  }
  EXPECT_EQ(600u, sink.DataCount()) << "the packets themselves still reach the session layer";
}

// Every session packet from an unknown source leaves a record: a flood of spoofed
// sources finds them indexed and bounded, and a real peer after it is still answered.
TEST_F(SockProc, BackConnectRecordsAreBoundedUnderAFlood) {
  ASSERT_TRUE(Start(0));
  WJ_ADDR_S proxy = V4("127.0.0.10", 9000), me = V4("127.0.0.2", 7000);
  proc.SetProxy(proxy);
  CWJSocketProcTest::SetMain(proc, 0, me);
  hostile::HostilePeer h([&](const WJ_ADDR_S& from, const WJ_ADDR_S&, const Bytes& b) { Deliver(0, from, b); });
  const size_t n = 3 * CWJSocketProc::kBackCnntMax;
  h.Flood(
      n, [](size_t i) { return hostile::Loop4(1 + i / 65536, (i >> 8) & 0xFF, i & 0xFF, 7000); }, me,
      [](size_t i) { return hostile::SessionData(0, static_cast<uint32_t>(i)); });
  EXPECT_LE(CWJSocketProcTest::BackPending(proc), uint32_t(CWJSocketProc::kBackCnntMax));
  EXPECT_GT(CWJSocketProcTest::BackPending(proc), 0u);
  WJ_ADDR_S real = V4("127.0.0.3", 7001);
  h.Send(real, me, hostile::SessionInit(1, 0, 77, "peer"));
  Tick();
  udp4.ClearSends();
  proc.Add(real, 5);
  ASSERT_EQ(1u, udp4.Sends().size()) << "the newest record is kept";
  EXPECT_TRUE(Same(real, udp4.Sends()[0].to));
  // Expired records go, whatever their number.
  for (int i = 0; i < 4; ++i) Tick();
  h.Send(V4("127.0.0.4", 7002), me, hostile::SessionData(0, 1));
  EXPECT_EQ(1u, CWJSocketProcTest::BackPending(proc));
}

// The back-connect index is made with the first record, grows with the records
// (each still found after a growth) and goes with the last of them.
TEST_F(SockProc, BackConnectIndexGrowsWithItsRecordsAndGoesWithThem) {
  ASSERT_TRUE(Start(0));
  WJ_ADDR_S proxy = V4("127.0.0.10", 9000), me = V4("127.0.0.2", 7000);
  proc.SetProxy(proxy);
  CWJSocketProcTest::SetMain(proc, 0, me);
  hostile::HostilePeer h([&](const WJ_ADDR_S& from, const WJ_ADDR_S&, const Bytes& b) { Deliver(0, from, b); });
  EXPECT_EQ(CWJSocketProcTest::BackBuckets(proc), 0u) << "nothing before the first record";
  auto source = [](size_t i) { return hostile::Loop4(3, (i >> 8) & 0xFF, i & 0xFF, 7100); };
  h.Send(source(0), me, hostile::SessionData(0, 1));
  const uint32_t first = CWJSocketProcTest::BackBuckets(proc);
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, uint32_t(CWJSocketProc::kBackCnntBuckets)) << "a few records get a small index";
  const size_t n = 1000;
  h.Flood(n - 1, [&](size_t i) { return source(i + 1); }, me, [](size_t i) { return hostile::SessionData(0, uint32_t(i)); });
  EXPECT_EQ(CWJSocketProcTest::BackPending(proc), uint32_t(n));
  EXPECT_GE(CWJSocketProcTest::BackBuckets(proc), uint32_t(n));
  EXPECT_LE(CWJSocketProcTest::BackBuckets(proc), uint32_t(CWJSocketProc::kBackCnntBuckets));
  // Records stored before, between and after the growths are all found.
  for (size_t i : {size_t(0), size_t(first - 1), size_t(first), size_t(2 * first + 1), size_t(n / 2), n - 1}) {
    udp4.ClearSends();
    proc.Add(source(i), uint32_t(0x10000 + i));
    ASSERT_EQ(1u, udp4.Sends().size()) << "record " << i;
    EXPECT_TRUE(Same(source(i), udp4.Sends()[0].to)) << "record " << i;
  }
  EXPECT_EQ(CWJSocketProcTest::BackPending(proc), uint32_t(n - 6));
  // Expired, they take the index with them; the next record makes a small one again.
  for (int i = 0; i < 4; ++i) Tick();
  proc.Add(V4("127.0.0.5", 7003), 9);
  EXPECT_EQ(CWJSocketProcTest::BackPending(proc), 0u);
  EXPECT_EQ(CWJSocketProcTest::BackBuckets(proc), 0u);
  h.Send(V4("127.0.0.4", 7002), me, hostile::SessionData(0, 1));
  EXPECT_EQ(CWJSocketProcTest::BackPending(proc), 1u);
  EXPECT_EQ(CWJSocketProcTest::BackBuckets(proc), first);
}

TEST_F(SockProc, PeerTableIgnoresTheSecondField) {
  ASSERT_TRUE(Start(1));
  WJ_ADDR_S a = V4("127.0.0.3", 7001, 0), a2 = V4("127.0.0.3", 7001, 55), b = V4("127.0.0.3", 7002);
  auto* p = proc.Add(a, 1);
  EXPECT_EQ(proc.Add(a2, 2), p) << "the second field is not part of the key";
  EXPECT_NE(proc.Add(b, 3), p);
  EXPECT_EQ(proc.PeerCount(), 2u);
  uint32_t s = 0;
  EXPECT_EQ(proc.Search(a, s), p);
  EXPECT_EQ(s, 2u) << "the handle was replaced";
  proc.Delete(p);
  EXPECT_EQ(proc.Search(a, s), nullptr);
  EXPECT_EQ(proc.PeerCount(), 1u);
  // Bucket: the four words and the port added with wrap-around, modulo 256.
  WJ_ADDR_S h{};
  h.address[0] = 0xFFFFFFFF;
  h.address[3] = 2;
  h.port = 3;
  EXPECT_EQ(CWJSocketProc::HashOf(h), 4u);
}

TEST_F(SockProc, ServerModeSendsOnTheMainTypeToThePeer) {
  WJ_ADDR_S local = V4("127.0.0.2", 7000), a = V4("127.0.0.3", 7001);
  ASSERT_TRUE(Start(1, &local));
  auto* p = proc.Add(a, 1);
  uint8_t block[100] = {};
  WJ_BUF_S buf{block, 64, sizeof block, 10, 0};
  EXPECT_EQ(proc.Send(p, buf), 10);
  auto sent = udp4.Sends();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(Same(sent[0].to, a));
  EXPECT_FALSE(sent[0].hasVia);
  EXPECT_EQ(sent[0].pathFlag, 1u);
  uint32_t through = 0;
  WJ_ADDR_S rmt{}, lcl{}, trm{};
  EXPECT_EQ(proc.GetPeerAddrInfo(p, &through, &rmt, &lcl, &trm, nullptr, nullptr), 1u);
  EXPECT_EQ(through, 77u);
  EXPECT_TRUE(Same(rmt, a));
  EXPECT_TRUE(Same(trm, a)) << "the seen address when the driver knows none";
  EXPECT_EQ(proc.Ctrl(p, 0), 1u);
  EXPECT_EQ(proc.Ctrl(p, 1), 0u);
  EXPECT_EQ(proc.GetPrivate(2, 5), 1005u);
  EXPECT_EQ(proc.GetPrivate(3, 5), 0u);
}

// A client wraps what it sends when the peer knows it under another address than its main one.
TEST_F(SockProc, ClientSendsInARelayWrapperGolden) {
  ASSERT_TRUE(Start(0));
  WJ_ADDR_S proxy = V4("127.0.0.10", 9000), main = V4("192.168.1.20", 8080, 0x0102);
  proc.SetProxy(proxy);
  CWJSocketProcTest::SetMain(proc, 0, main);
  auto* p = proc.Add(proxy, 1);
  ASSERT_EQ(CWJSocketProcTest::PeerType(proc, p), 0u) << "the proxy takes the main path at once";
  uint8_t block[100];
  std::memset(block, 0xEE, sizeof block);
  block[64] = 0;
  block[65] = 5;
  WJ_BUF_S buf{block, 64, sizeof block, 2, 0};
  EXPECT_EQ(proc.Send(p, buf), 2) << "own address equals the main address: no wrapper";
  CWJSocketProcTest::SetPeerOwn(proc, p, V4("203.0.113.7", 1));
  EXPECT_EQ(proc.Send(p, buf), 26);
  auto sent = udp4.Sends();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes, (Bytes{0, 5}));
  const Bytes golden = {0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0xA8, 1, 20, 0x1F, 0x90, 1, 2, 0, 5};
  EXPECT_EQ(sent[1].bytes, golden);
  EXPECT_TRUE(sent[1].hasVia);
  EXPECT_TRUE(Same(sent[1].via, proxy));
  // Too little head room for the wrapper: refused, nothing sent.
  WJ_BUF_S tight{block + 41, 23, 59, 2, 0};
  EXPECT_EQ(proc.Send(p, tight), -1);
  EXPECT_EQ(udp4.Sends().size(), 2u);
}

TEST_F(SockProc, ClientWithoutMainPathSendsNothing) {
  ASSERT_TRUE(Start(0));
  auto* p = proc.Add(V4("127.0.0.3", 1), 1);
  uint8_t block[100] = {};
  WJ_BUF_S buf{block, 64, sizeof block, 2, 0};
  EXPECT_EQ(proc.Send(p, buf), -1);
  WJ_ADDR_S out = V4("1.2.3.4", 5);
  EXPECT_EQ(proc.GetAddr(out, 2), 1u);
  EXPECT_TRUE(Same(out, WJ_ADDR_S{})) << "no main address before the main path is up";
  EXPECT_EQ(proc.GetPeerAddr(p, &out), 0u);
  EXPECT_TRUE(udp4.Sends().empty());
}

// A session packet from an unknown address, then Add of it: answered at once over its path.
TEST_F(SockProc, BackConnectAnswersAPeerAddedSoonAfter) {
  ASSERT_TRUE(Start(0));
  WJ_ADDR_S a = V4("127.0.0.3", 7001), via = V4("127.0.0.10", 9000);
  proc.SetProxy(via);
  Deliver(0, a, Session(1));
  EXPECT_EQ(CWJSocketProcTest::BackPending(proc), 1u);
  Tick();
  Tick();
  Tick();
  proc.Add(a, 5);
  auto sent = udp4.Sends();
  ASSERT_EQ(sent.size(), 1u) << "a ConnectRequest back";
  EXPECT_TRUE(Same(sent[0].to, a));
  EXPECT_EQ(sent[0].pathFlag, 0u);
  // ConnectRequest, flags 0x02 (not on the main type), type 0, slot 2 the peer.
  Bytes golden(84, 0);
  golden[1] = 0x42;
  golden[2] = 0x02;
  golden[56] = 127, golden[57] = 0, golden[58] = 0, golden[59] = 3, golden[60] = 0x1B, golden[61] = 0x59;
  EXPECT_EQ(sent[0].bytes, golden);
  EXPECT_EQ(CWJSocketProcTest::BackPending(proc), 0u) << "a record is used once";

  // Four seconds on, the record has expired.
  WJ_ADDR_S b = V4("127.0.0.4", 7002);
  Deliver(0, b, Session(1));
  for (int i = 0; i < 4; ++i) Tick();
  proc.Add(b, 6);
  EXPECT_EQ(udp4.Sends().size(), 1u);
}

TEST_F(SockProc, SocketTable) {
  ASSERT_TRUE(Start(0));
  proc.OnSetSock(0, 1000, 0, 0);
  EXPECT_EQ(proc.SocketCount(), 0u) << "events 0 for an unknown socket does nothing";
  proc.OnSetSock(6, 1000, 1, 0);
  EXPECT_EQ(proc.SocketCount(), 0u) << "no driver type";
  for (uint32_t s = 0; s < 17; ++s) proc.OnSetSock(0, 1000 + s, 1, s);
  EXPECT_EQ(proc.SocketCount(), 16u) << "a seventeenth socket is not watched";
  proc.OnSetSock(3, 1003, 2, 99);
  auto e = proc.SocketAt(3);
  EXPECT_EQ(e.type, 3u);
  EXPECT_EQ(e.events, 2u);
  EXPECT_EQ(e.param, 99u);
  proc.OnSetSock(0, 1001, 0, 0);
  EXPECT_EQ(proc.SocketCount(), 15u);
  EXPECT_EQ(proc.SocketAt(1).socket, 1002u) << "later entries move up";
  for (uint32_t s = 0; s < 17; ++s) proc.OnSetSock(0, 1000 + s, 0, 0);
  EXPECT_EQ(proc.SocketCount(), 0u);
}

TEST_F(SockProc, WatchedSocketsReachTheirDriver) {
  ASSERT_TRUE(Start(0));
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  proc.OnSetSock(3, static_cast<uint32_t>(sv[0]), 1, 0);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  EXPECT_TRUE(WaitFor([&] { return !udp6.Selects().empty(); }));
  EXPECT_EQ(udp6.Selects()[0], static_cast<uint32_t>(sv[0]));
  proc.OnSetSock(3, static_cast<uint32_t>(sv[0]), 0, 0);
  close(sv[0]);
  close(sv[1]);
}

TEST_F(SockProc, MessagesReachTheirTarget) {
  ASSERT_TRUE(Start(0));
  EXPECT_EQ(proc.OnPostMessage(3, 7, 8, 9), 1u);
  EXPECT_EQ(proc.OnPostMessage(4, 1, 2, 3), 1u);
  ASSERT_TRUE(WaitFor([&] { return !udp6.Messages().empty() && !tcp.Messages().empty(); }));
  EXPECT_EQ(udp6.Messages()[0].command, 7u);
  EXPECT_EQ(udp6.Messages()[0].p2, 9u);
  EXPECT_EQ(tcp.Messages()[0].p1, 2u);
  proc.OnPostMessage(6, CWJSocketProc::MSG_PATH_UP, 0x00030004, 1);
  proc.OnPostMessage(6, CWJSocketProc::MSG_MAIN_UP, 0x00030005, 1);
  ASSERT_TRUE(WaitFor([&] { return sink.Connects().size() == 2; }));
  EXPECT_EQ(sink.Connects(), (std::vector<uint32_t>{0x00030004, 0x00030005}));
}

// Only the manager itself may talk to its message socket, and nothing anybody
// sends to it stops the thread, not even an empty datagram.
TEST_F(SockProc, MessageSocketIgnoresOtherSenders) {
  ASSERT_TRUE(Start(0));
  Udp other("127.0.0.1");
  Bytes stop(16, 0);
  stop[0] = 6;
  stop[4] = 0xFF;
  stop[5] = 0xFF;
  other.SendTo(proc.MsgAddr(), stop);
  other.SendTo(proc.MsgAddr(), Bytes{});
  Bytes toDriver(16, 0);
  toDriver[0] = 3;
  other.SendTo(proc.MsgAddr(), toDriver);
  Drain();
  Drain();
  EXPECT_TRUE(udp6.Messages().empty()) << "a foreign message was acted on";
  EXPECT_EQ(sink.Status().size(), 1u) << "the thread still runs";
  Tick();
}

TEST_F(SockProc, StopCommandsEndTheThread) {
  for (uint32_t command : {4u, 0xFFFFu}) {
    ASSERT_TRUE(Start(0));
    ASSERT_TRUE(WaitFor([&] { return !sink.Status().empty() && sink.Status().back() == 1; }));
    proc.OnPostMessage(6, command, 0, 0);
    EXPECT_TRUE(WaitFor([&] { return sink.Status().back() == 0; })) << command;
    proc.Clean();
  }
}

TEST_F(SockProc, TickRunsUnderConstantTraffic) {
  ASSERT_TRUE(Start(0));
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop) proc.OnPostMessage(5, 1, 0, 0);
  });
  uint32_t timers = udp4.Timers();
  for (int i = 0; i < 3; ++i) Tick();
  stop = true;
  flood.join();
  EXPECT_GE(udp4.Timers(), timers + 3);
  EXPECT_GE(udp6.Timers(), timers + 3);
  EXPECT_GE(tcp.Timers(), timers + 3);
}

TEST_F(SockProc, AddressUpdatesSetTheSlot) {
  WJ_ADDR_S local = V4("127.0.0.2", 0);
  ASSERT_TRUE(Start(1, &local));
  EXPECT_EQ(proc.SlotState(0), 0u);
  WJ_ADDR_S bound = V4("127.0.0.2", 7777);
  proc.OnAddrUpdate(0, &bound);
  EXPECT_EQ(proc.SlotState(0), 2u);
  EXPECT_EQ(proc.MainType(), 0u);
  proc.OnAddrUpdate(0, nullptr);
  EXPECT_EQ(proc.MainType(), 6u) << "the lost main type";
  EXPECT_EQ(proc.SlotState(0), 2u) << "a lost address alone leaves the slot";
}

}  // namespace

namespace {

TEST(SockProcTypes, FallThroughOrder) {
  struct Case {
    uint32_t t, ipVer, next;
  } cases[] = {
      {0, 0, 1}, {1, 0, 2}, {2, 0, 6}, {6, 0, 0}, {3, 0, 0}, {5, 0, 0},  // IPv4 family
      {3, 1, 4}, {4, 1, 5}, {5, 1, 6}, {6, 1, 3}, {0, 1, 3}, {2, 1, 3},  // IPv6 family
      {0, 2, 3}, {4, 2, 5},                                              // no IP version: IPv6 family
  };
  for (const auto& c : cases) EXPECT_EQ(CWJSocketProc::NextType(c.t, c.ipVer), c.next) << c.t << "/" << c.ipVer;
  struct Adj {
    uint32_t t, main, out;
  } adj[] = {
      {0, 1, 1}, {0, 2, 2}, {1, 1, 1}, {2, 1, 2}, {0, 6, 0}, {3, 4, 4}, {3, 1, 3}, {0, 4, 0}, {6, 1, 6},
  };
  for (const auto& a : adj) EXPECT_EQ(CWJSocketProc::AdjustType(a.t, a.main), a.out) << a.t << "/" << a.main;
}

// The way in before any table is read: what the wrapper names, where the payload
// then starts, and which datagrams go no further.
TEST(SockProcRecv, OpenTakesTheWrapperOffAndKeepsOnlyWhatIsDispatched) {
  const WJ_ADDR_S from = V4("127.0.0.4", 7004), inner = V4("127.0.0.5", 7005);
  Bytes cnnt(WJ_CNNT_MSG_LEN, 0x42), shortCnnt(WJ_CNNT_MSG_LEN - 1, 0x42);
  Bytes cut = Wrapped(inner, {});
  cut.resize(WJ_RELAY_WRAP_LEN - 4);
  struct Case {
    const char* what;
    Bytes bytes;
    bool kept;
    uint32_t kind;
    bool wrapped;
  } cases[] = {
      {"session packet", Session(5, {1, 2}), true, WJ_SOCK_KIND_SESSION, false},
      {"wrapped session packet", Wrapped(inner, Session(5, {1, 2})), true, WJ_SOCK_KIND_SESSION, true},
      {"connect message", cnnt, true, WJ_SOCK_KIND_CONNECT, false},
      {"wrapped connect message", Wrapped(inner, cnnt), true, WJ_SOCK_KIND_CONNECT, true},
      {"connect message a byte short", shortCnnt, false, 0, false},
      {"wrapped connect message a byte short", Wrapped(inner, shortCnnt), false, 0, false},
      {"control datagram", Session(0x80, {0, 0}), false, 0, false},
      {"wrapped control datagram", Wrapped(inner, Session(0x80, {0, 0})), false, 0, false},
      {"wrapper in a wrapper", Wrapped(inner, Wrapped(inner, Session(5))), false, 0, false},
      {"wrapper with nothing after it", Wrapped(inner, {}), false, 0, false},
      {"wrapper cut short", cut, false, 0, false},
      {"one byte", Bytes{0}, false, 0, false},
  };
  for (const auto& c : cases) {
    const uint32_t head = 64;
    Bytes room(head, 0);
    room.insert(room.end(), c.bytes.begin(), c.bytes.end());
    WJ_BUF_S b{room.data(), head, static_cast<uint32_t>(room.size()), static_cast<uint32_t>(c.bytes.size()), 0};
    CWJProcRecv::PKT_S pkt;
    ASSERT_EQ(CWJProcRecv::Open(from, b, &pkt), c.kept) << c.what;
    if (!c.kept) continue;
    const uint32_t skip = c.wrapped ? static_cast<uint32_t>(WJ_RELAY_WRAP_LEN) : 0u;
    EXPECT_EQ(pkt.kind, c.kind) << c.what;
    EXPECT_EQ(pkt.wrapped, c.wrapped) << c.what;
    EXPECT_TRUE(Same(pkt.via, from)) << c.what;
    EXPECT_TRUE(Same(pkt.src, c.wrapped ? inner : from)) << c.what;
    EXPECT_EQ(pkt.buf.data, room.data()) << c.what;
    EXPECT_EQ(pkt.buf.offset, head + skip) << c.what;
    EXPECT_EQ(pkt.buf.length, c.bytes.size() - skip) << c.what;
  }
}

}  // namespace

TEST_F(SockProc, ServerModeTypesByAddress) {
  ASSERT_TRUE(Start(1));  // no local address: both drivers up, no main type
  ASSERT_EQ(proc.MainType(), 6u);
  EXPECT_EQ(CWJSocketProcTest::PeerType(proc, proc.Add(V4("127.0.0.3", 1), 1)), 0u);
  EXPECT_EQ(CWJSocketProcTest::PeerType(proc, proc.Add(V6("::1", 1), 2)), 3u);
  EXPECT_EQ(CWJSocketProcTest::PeerType(proc, proc.Add(V6("fe80::1", 1), 3)), 3u);
  EXPECT_EQ(CWJSocketProcTest::PeerType(proc, proc.Add(WJ_ADDR_S{}, 4)), 6u);
}

// A driver that finds a direct path cannot work moves the peer on to the next type of its proxy's family.
TEST_F(SockProc, FailedDirectPathMovesToTheNextType) {
  ASSERT_TRUE(Start(0));
  auto* p = proc.Add(V4("127.0.0.3", 7001), 1);
  proc.SetPeerProxy(p, V4("127.0.0.10", 9000));
  CWJSocketProcTest::SetTrying(proc, p, 0);
  WJ_ADDR_S a = V4("127.0.0.3", 7001);
  proc.OnConnect(3, &a, 0);
  EXPECT_EQ(CWJSocketProcTest::Trying(proc, p), 0u) << "only a report on the trying type counts";
  proc.OnConnect(0, &a, 0);
  EXPECT_EQ(CWJSocketProcTest::Trying(proc, p), 1u);
  proc.OnConnect(1, &a, 0);
  EXPECT_EQ(CWJSocketProcTest::Trying(proc, p), 2u);
  WJ_ADDR_S unknown = V4("127.0.0.9", 1);
  proc.OnConnect(2, &unknown, 0);  // unknown peers are ignored
  EXPECT_EQ(CWJSocketProcTest::Trying(proc, p), 2u);
}

// A request that never reached the socket thread is reported as the failure it is.
TEST_F(SockProc, FailedPostsAreFailures) {
  ASSERT_TRUE(Start(0));
  auto* p = proc.Add(V4("127.0.0.3", 7001), 1);
  ASSERT_NE(p, nullptr);
  int msg = CWJSocketProcTest::SwapMsgSocket(proc, -1);
  EXPECT_EQ(proc.OnPostMessage(3, 0, 0, 0), 0u);
  EXPECT_EQ(proc.SetPeerProxy(p, V4("127.0.0.10", 9000)), 0u);
  EXPECT_EQ(proc.SetProxy(V4("127.0.0.10", 9000)), 0u);
  EXPECT_EQ(proc.Reset(0), 0u);
  CWJSocketProcTest::SwapMsgSocket(proc, msg);
  EXPECT_EQ(proc.OnPostMessage(3, 0, 0, 0), 1u);
  EXPECT_EQ(proc.SetProxy(V4("127.0.0.11", 9000)), 1u);
  EXPECT_TRUE(Logged("CWJSocketProc: Send msg, Err="));
}

namespace {

WJ_CNNT_MSG Cnnt(const Bytes& b) {
  WJ_CNNT_MSG m{};
  EXPECT_TRUE(wjCnntMsgGet(b.data(), static_cast<uint32_t>(b.size()), &m));
  return m;
}

Bytes CnntBytes(uint8_t code, uint8_t flags, uint8_t type, std::initializer_list<WJ_ADDR_S> slots) {
  WJ_CNNT_MSG m{code, flags, type, {}};
  int i = 0;
  for (const WJ_ADDR_S& a : slots) m.slot[i++] = a;
  Bytes b(WJ_CNNT_MSG_LEN);
  wjCnntMsgPut(b.data(), m);
  return b;
}

}  // namespace

// The main path: UDP4 first, then the relay types after each try time; a MainReply
// counts only from the proxy that was asked and only on the type being tried.
TEST_F(SockProc, MainPathTriesTypesInTurnAndTakesTheProxysReply) {
  ASSERT_TRUE(Start(0));
  WJ_ADDR_S proxy = V4("127.0.0.10", 9000), pub = V4("127.0.0.2", 7000), relayOwn = V4("127.0.0.2", 41000);
  proc.SetProxy(proxy);
  Drain();
  EXPECT_EQ(proc.SlotState(0), CWJSocketProc::SLOT_ENABLING);
  proc.OnAddrUpdate(0, &pub);
  auto sent = udp4.Sends();
  ASSERT_FALSE(sent.empty());
  // MainRequest golden: code 'H', flags 0x05, type 0, own address, -, proxy, -.
  Bytes golden = CnntBytes(WJ_CNNT_MAIN_REQUEST, 0x05, 0, {pub, WJ_ADDR_S{}, proxy, WJ_ADDR_S{}});
  EXPECT_EQ(golden, sent.back().bytes);
  EXPECT_TRUE(Same(proxy, sent.back().to));
  EXPECT_EQ(0x48, golden[1]);
  EXPECT_EQ(0x05, golden[2]);
  EXPECT_EQ(0x1B, golden[4 + 16]);  // slot 0 port 7000 big-endian
  EXPECT_EQ(0x58, golden[4 + 17]);
  for (int i = 0; i < 4; ++i) Tick();  // more than the 3 seconds of type 0
  Drain();
  auto en = tcp.Enables();
  ASSERT_FALSE(en.empty());
  EXPECT_EQ(11u, en.back()) << "type 1 enabled after type 0's try time";
  proc.OnAddrUpdate(1, &relayOwn);
  ASSERT_FALSE(tcp.Sends().empty());
  EXPECT_EQ(WJ_CNNT_MAIN_REQUEST, tcp.Sends().back().bytes[1]);
  Bytes reply = CnntBytes(WJ_CNNT_MAIN_REPLY, 0x07, 0, {relayOwn, relayOwn, proxy, WJ_ADDR_S{}});
  Deliver(1, V4("127.0.0.66", 9000), reply);  // a stranger's reply
  EXPECT_EQ(6u, proc.MainType());
  Deliver(0, proxy, reply);  // not the type being tried
  EXPECT_EQ(6u, proc.MainType());
  Deliver(1, proxy, reply);
  EXPECT_EQ(1u, proc.MainType());
  WJ_ADDR_S main{};
  proc.GetAddr(main, 2);
  EXPECT_TRUE(Same(relayOwn, main));
}

// A new server address resets the path while the socket thread may have asked the old one: the
// answer to that request, arriving before the driver has its address again, would make the main
// address zero (peers then get a ConnectRequest that names no one). It waits for the next request.
TEST_F(SockProc, AMainReplyBeforeTheSlotHasItsAddressIsNotTaken) {
  ASSERT_TRUE(Start(0));
  WJ_ADDR_S proxy = V4("127.0.0.10", 9000), pub = V4("127.0.0.2", 7000);
  proc.SetProxy(proxy);
  Drain();
  proc.OnAddrUpdate(0, &pub);
  ASSERT_FALSE(udp4.Sends().empty()) << "the MainRequest before the reset";
  ASSERT_EQ(proc.Reset(0), 1u);
  Drain();
  ASSERT_EQ(proc.SlotState(0), CWJSocketProc::SLOT_ENABLING);
  Bytes reply = CnntBytes(WJ_CNNT_MAIN_REPLY, 0x07, 0, {pub, pub, proxy, WJ_ADDR_S{}});
  Deliver(0, proxy, reply);
  EXPECT_EQ(6u, proc.MainType()) << "the reply came before the address";
  size_t sends = udp4.Sends().size();
  proc.OnAddrUpdate(0, &pub);
  ASSERT_GT(udp4.Sends().size(), sends) << "asked again with the address";
  Deliver(0, proxy, reply);
  EXPECT_EQ(0u, proc.MainType());
  WJ_ADDR_S main{};
  proc.GetAddr(main, 2);
  EXPECT_TRUE(Same(pub, main));
}

// The server forwards connect messages only between clients it knows, only from the
// named sender's own address, and answers at most 64 MainRequests a second.
TEST_F(SockProc, ServerForwardsOnlyBetweenKnownClients) {
  WJ_ADDR_S local = V4("127.0.0.10", 9000);
  ASSERT_TRUE(Start(1, &local));
  WJ_ADDR_S x = V4("127.0.0.2", 7000), y = V4("127.0.0.3", 7000), stranger = V4("127.0.0.9", 1);
  proc.Add(x, 1);
  proc.Add(y, 2);
  struct Case {
    const char* name;
    uint8_t code;
    WJ_ADDR_S from, s0, s2;
    bool forwarded;
    uint8_t asCode;
    WJ_ADDR_S to;
    WJ_ADDR_S other = {};  // slot 1 of a request, slot 3 of a reply, with its flag
  };
  // A client on a relay tunnel asks on it: its address there is on the relay's host,
  // which passes its packets on from another port of its own.
  const WJ_ADDR_S relayPort = V4("127.0.0.20", 41495), relayOut = V4("127.0.0.20", 36676);
  const Case cases[] = {
      {"request up", WJ_CNNT_REQUEST_UP, x, x, y, true, WJ_CNNT_REQUEST_DOWN, y},
      {"reply up", WJ_CNNT_REPLY_UP, y, x, y, true, WJ_CNNT_REPLY_DOWN, x},
      {"to a stranger", WJ_CNNT_REQUEST_UP, x, x, stranger, false, 0, {}},
      {"from a stranger", WJ_CNNT_REQUEST_UP, stranger, stranger, y, false, 0, {}},
      // Only what the named sender sent itself: a relay (or anybody) forwards for whoever
      // asks, so a known client's name from elsewhere proves nothing.
      {"request up in a known client's name from elsewhere", WJ_CNNT_REQUEST_UP, stranger, x, y, false, 0, {}},
      {"reply up in a known client's name from elsewhere", WJ_CNNT_REPLY_UP, stranger, x, y, false, 0, {}},
      {"request up in another known client's name", WJ_CNNT_REQUEST_UP, x, y, x, false, 0, {}},
      {"reply up in another known client's name", WJ_CNNT_REPLY_UP, x, x, y, false, 0, {}},
      {"from elsewhere to a stranger", WJ_CNNT_REQUEST_UP, stranger, x, stranger, false, 0, {}},
      {"request up from the host of its relay address", WJ_CNNT_REQUEST_UP, relayOut, x, y, true,
       WJ_CNNT_REQUEST_DOWN, y, relayPort},
      {"reply up from the host of its relay address", WJ_CNNT_REPLY_UP, relayOut, x, y, true, WJ_CNNT_REPLY_DOWN, x,
       relayPort},
      {"request up naming another host than its own", WJ_CNNT_REQUEST_UP, stranger, x, y, false, 0, {}, relayPort},
      {"reply to a stranger", WJ_CNNT_REPLY_UP, y, stranger, y, false, 0, {}},
      {"client code", WJ_CNNT_REQUEST, x, x, y, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    udp4.ClearSends();
    const bool up = c.code == WJ_CNNT_REQUEST_UP, other = c.other.port != 0;
    const uint8_t flags = other ? (up ? 0x02 : 0x08) : 0x15;
    Bytes msg = CnntBytes(c.code, flags, 6,
                          {c.s0, up ? c.other : WJ_ADDR_S{}, c.s2, up ? WJ_ADDR_S{} : c.other});
    Deliver(0, c.from, msg);
    auto sent = udp4.Sends();
    ASSERT_EQ(c.forwarded ? 1u : 0u, sent.size());
    if (!c.forwarded) continue;
    EXPECT_TRUE(Same(c.to, sent[0].to));
    Bytes expect = msg;
    expect[1] = c.asCode;
    EXPECT_EQ(expect, sent[0].bytes);
  }
  udp4.ClearSends();
  Bytes req = CnntBytes(WJ_CNNT_MAIN_REQUEST, 0x05, 0, {x, WJ_ADDR_S{}, local, WJ_ADDR_S{}});
  for (int i = 0; i < 70; ++i) Deliver(0, x, req);
  auto sent = udp4.Sends();
  ASSERT_EQ(64u, sent.size());
  WJ_CNNT_MSG r = Cnnt(sent[0].bytes);
  EXPECT_EQ(WJ_CNNT_MAIN_REPLY, r.code);
  EXPECT_EQ(0x07, r.flags);
  EXPECT_TRUE(Same(x, r.slot[1]));
  Tick();
  Deliver(0, x, req);
  EXPECT_EQ(65u, udp4.Sends().size()) << "the next second answers again";
}

// A ConnectRequestDown makes a client answer where the request says and enable its
// drivers: only our own server, which forwards only what a client sent itself, vouches
// for a requester we do not know; through another server or relay, only a peer we asked
// for is answered. Requests and Tryings in a known peer's name from anywhere make a few
// fast connects a second at most; each request still gets its one answer.
TEST_F(SockProc, ConnectMessagesForStrangersAreAnsweredOnlyWhereVouchedFor) {
  ASSERT_TRUE(Start(0));
  const WJ_ADDR_S proxy = V4("127.0.0.10", 9000), other = V4("127.0.0.20", 9000), me = V4("127.0.0.2", 7000);
  const WJ_ADDR_S y = V4("127.0.0.3", 7000), z = V4("127.0.0.4", 7000), unknown = V4("127.0.0.5", 7000);
  const WJ_ADDR_S target = V4("127.0.0.99", 53);
  proc.SetProxy(proxy);
  proc.OnAddrUpdate(0, &me);
  CWJSocketProcTest::SetMain(proc, 0, me);
  auto* p = proc.Add(y, 0x00010002);
  proc.SetPeerProxy(p, proxy);
  auto* q = proc.Add(z, 0x00020003);
  proc.SetPeerProxy(q, other);  // a peer of another server
  Drain();
  struct Case {
    const char* what;
    WJ_ADDR_S from, requester;
    bool answered;
  } cases[] = {
      {"our server for a stranger", proxy, unknown, true},
      {"another server for a stranger", other, unknown, false},
      {"another server for a peer we asked for", other, y, true},
      {"a stranger", V4("127.0.0.66", 1), y, false},
  };
  hostile::HostilePeer h([&](const WJ_ADDR_S& from, const WJ_ADDR_S&, const Bytes& b) { Deliver(0, from, b); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    udp4.ClearSends();
    tcp.ClearSends();
    size_t enables = tcp.Enables().size();
    // Type byte 1: a relay tunnel, which the receiver enables on request.
    h.Send(c.from, me, hostile::Connect(hostile::kRequestDown, 0x02, 1, c.requester, target, me, WJ_ADDR_S{}));
    bool toTarget = false, replyUp = false;
    for (const auto& s : udp4.Sends()) {
      hostile::ConnectMsg m;
      if (!hostile::ReadConnect(s.bytes, &m)) continue;
      toTarget = toTarget || Same(s.to, target);
      replyUp = replyUp || (m.code == hostile::kReplyUp && Same(s.to, c.from));
    }
    EXPECT_EQ(c.answered, replyUp);
    EXPECT_EQ(c.answered, tcp.Enables().size() > enables) << "drivers enabled on request";
    if (!c.answered) {
      EXPECT_FALSE(toTarget);
    }
  }

  // Forged requests and Tryings naming y (known, not connected): each request is answered
  // in place, but only a few fast connects a second go out for y.
  for (int second = 0; second < 3; ++second) {
    udp4.ClearSends();
    const size_t n = 50;
    h.Flood(n, [&](size_t i) { return hostile::Loop4(0, 77, 1 + i, 5000); }, me, [&](size_t i) {
      return i % 2 ? hostile::Connect(hostile::kRequest, 0x15, 0, y, WJ_ADDR_S{}, me, WJ_ADDR_S{})
                   : hostile::Connect(hostile::kTrying, 0x25, 0, me, WJ_ADDR_S{}, y, WJ_ADDR_S{});
    });
    size_t replies = 0, fast = 0;
    for (const auto& s : udp4.Sends()) {
      hostile::ConnectMsg m;
      if (!hostile::ReadConnect(s.bytes, &m)) continue;
      if (m.code == hostile::kReply) ++replies;
      if (m.code == hostile::kRequest && Same(m.slot[2], y)) ++fast;
    }
    EXPECT_EQ(n / 2, replies) << "second " << second;
    EXPECT_GT(fast, 0u) << "second " << second;
    EXPECT_LE(fast, size_t(CWJSocketProc::kAskPerSecond)) << "second " << second;
    Tick();
  }
}

// A ConnectRequest is answered in place; a ConnectReply connects the peer only when it
// answers this node's own request, and a path that is up moves only by its own far end.
TEST_F(SockProc, ConnectRequestAndReplyBetweenClients) {
  ASSERT_TRUE(Start(0));
  WJ_ADDR_S proxy = V4("127.0.0.10", 9000), me = V4("127.0.0.2", 7000), y = V4("127.0.0.3", 7000);
  proc.OnAddrUpdate(0, &me);
  CWJSocketProcTest::SetMain(proc, 0, me);
  auto* p = proc.Add(y, 0x00010002);
  proc.SetPeerProxy(p, proxy);
  Drain();
  udp4.ClearSends();
  // Y asks: the answer goes back where it came from, with how we see it and our own address.
  Deliver(0, y, CnntBytes(WJ_CNNT_REQUEST, 0x15, 0, {y, WJ_ADDR_S{}, me, WJ_ADDR_S{}}));
  auto sent = udp4.Sends();
  ASSERT_GE(sent.size(), 2u);
  WJ_CNNT_MSG a = Cnnt(sent[0].bytes);
  EXPECT_EQ(WJ_CNNT_REPLY, a.code);
  EXPECT_EQ(0x15 | 0x2A, a.flags);
  EXPECT_TRUE(Same(y, a.slot[1]));
  EXPECT_TRUE(Same(me, a.slot[3]));
  EXPECT_TRUE(Same(y, sent[0].to));
  EXPECT_EQ(1u, sent[0].pathFlag);
  EXPECT_EQ(WJ_CNNT_REQUEST, Cnnt(sent[1].bytes).code) << "a known peer not yet connected is asked back";

  Bytes notOurs = CnntBytes(WJ_CNNT_REPLY, 0x3F, 0, {V4("127.0.0.8", 1), me, y, y});
  Deliver(0, y, notOurs);
  EXPECT_EQ(6u, CWJSocketProcTest::PeerType(proc, p));
  Bytes reply = CnntBytes(WJ_CNNT_REPLY, 0x3F, 0, {me, me, y, y});
  Deliver(0, y, reply);
  EXPECT_EQ(0u, CWJSocketProcTest::PeerType(proc, p));
  ASSERT_TRUE(WaitFor([&] { return !sink.Connects().empty(); }));
  EXPECT_EQ(0x00010002u, sink.Connects().back());
  // A reply from elsewhere does not take the path that is up.
  Deliver(0, V4("127.0.0.66", 4444), reply);
  WJ_ADDR_S rmt{}, tunnelRmt{};
  proc.GetPeerAddrInfo(p, nullptr, &rmt, nullptr, &tunnelRmt, nullptr, nullptr);
  EXPECT_TRUE(Same(y, tunnelRmt));

  // Y asks again on its path: answered, the path stays.
  udp4.ClearSends();
  Deliver(0, y, CnntBytes(WJ_CNNT_REQUEST, 0x15, 0, {y, WJ_ADDR_S{}, me, WJ_ADDR_S{}}));
  ASSERT_EQ(1u, udp4.Sends().size());
  EXPECT_EQ(0u, CWJSocketProcTest::PeerType(proc, p));
  // A stranger asks in Y's name from elsewhere: answered as anybody is, but Y's path
  // stays, nobody is asked there, and its reply from there is refused.
  WJ_ADDR_S elsewhere = V4("127.0.0.67", 5555);
  udp4.ClearSends();
  Deliver(0, elsewhere, CnntBytes(WJ_CNNT_REQUEST, 0x15, 0, {y, WJ_ADDR_S{}, me, WJ_ADDR_S{}}));
  auto back = udp4.Sends();
  ASSERT_EQ(1u, back.size());
  EXPECT_EQ(WJ_CNNT_REPLY, Cnnt(back[0].bytes).code);
  EXPECT_EQ(0u, CWJSocketProcTest::PeerType(proc, p));
  Deliver(0, elsewhere, reply);
  EXPECT_EQ(0u, CWJSocketProcTest::PeerType(proc, p));
  proc.GetPeerAddrInfo(p, nullptr, &rmt, nullptr, &tunnelRmt, nullptr, nullptr);
  EXPECT_TRUE(Same(y, tunnelRmt));
}

// A peer's attempt with the tick advanced: each own type of the family for its try
// time (UDP4 3 s, the relay types 9 s each), then again with the remote type cursor
// at 0, 1 and 2 in turn (carried in byte 3 of every ConnectRequestUp); after the last
// pass the attempt ends and the peer leaves the connect list.
TEST_F(SockProc, PeerAttemptWalksEveryTypeForEachRemoteCursor) {
  ASSERT_TRUE(Start(0));
  WJ_ADDR_S proxy = V4("127.0.0.10", 9000), me = V4("127.0.0.2", 7000), y = V4("127.0.0.3", 7000);
  proc.SetProxy(proxy);
  Drain();
  proc.OnAddrUpdate(0, &me);
  Deliver(0, proxy, CnntBytes(WJ_CNNT_MAIN_REPLY, 0x07, 0, {me, me, proxy, WJ_ADDR_S{}}));
  ASSERT_EQ(0u, proc.MainType());
  auto* p = proc.Add(y, 0x00010002);
  proc.SetPeerProxy(p, proxy);
  ASSERT_TRUE(WaitFor([&] { return CWJSocketProcTest::Trying(proc, p) == 0; }));
  // The remote type cursor of the ConnectRequestUp messages sent since the last look.
  auto cursors = [&] {
    std::vector<uint32_t> seen;
    for (const auto& s : udp4.Sends())
      if (s.bytes.size() == WJ_CNNT_MSG_LEN && s.bytes[1] == WJ_CNNT_REQUEST_UP) seen.push_back(s.bytes[3]);
    udp4.ClearSends();
    return seen;
  };
  const uint32_t passCursor[4] = {6, 0, 1, 2};
  uint32_t second = 0;
  for (uint32_t pass = 0; pass < 4; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    struct Segment {
      uint32_t type, seconds;
    } const segments[] = {{0, 4}, {1, 10}, {2, 10}};
    for (const Segment& seg : segments) {
      for (uint32_t i = 0; i < seg.seconds; ++i, ++second) {
        if (second > 0) {
          ASSERT_NO_FATAL_FAILURE(Tick());
        }
        Drain();
        ASSERT_EQ(seg.type, CWJSocketProcTest::Trying(proc, p)) << "second " << second;
        auto c = cursors();
        if (seg.type == 0) {
          ASSERT_FALSE(c.empty()) << "asked again every second on the ready type, second " << second;
          for (uint32_t v : c) ASSERT_EQ(passCursor[pass], v) << "second " << second;
        } else {
          ASSERT_TRUE(c.empty()) << "a relay type that has no address yet sends nothing";
        }
      }
    }
  }
  ASSERT_NO_FATAL_FAILURE(Tick());
  Drain();
  EXPECT_EQ(6u, CWJSocketProcTest::Trying(proc, p)) << "the attempt has ended";
  EXPECT_EQ(6u, CWJSocketProcTest::PeerType(proc, p));
  for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(Tick());
  Drain();
  EXPECT_TRUE(cursors().empty()) << "nothing more is sent for it";
}
