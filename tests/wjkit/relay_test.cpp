// The relay driver and its tunnels against the relay stand-in on loopback, pumped by
// the test itself: the test plays the socket thread (polls the registered sockets,
// delivers the posted messages, gives the ticks), so no wall-clock time decides
// anything but how long a broken build may hang.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "tests/wjkit/RelayPump.h"
#include "tests/wjkit/SockFakes.h"
#include "p2p/transport/wjSockDriv/wjSockTCP.h"
#include "p2p/transport/wjSockDriv/wjSockTunnel.h"
#include "p2p/transport/wjSysNet.h"
#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjUtil.h"
#include "sim/ProxySim.h"
#include "sim/RelaySim.h"

using namespace socktest;

namespace {

class RelayTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    wjGetSysNet()->NetSetProxy(0, 0, "", "", "");
    ASSERT_TRUE(relay.Start());
  }
  void TearDown() override { wjGetSysNet()->NetSetProxy(0, 0, "", "", ""); }
  orvsim::RelaySim relay;
};

// A TCP socket bound to 127.0.0.1 on a port of the system's choice, listening with the
// backlog given (none: bound only, so every connect is refused); -1 on failure.
int LoopbackSocket(int backlog, uint16_t* port, sockaddr_in* bound = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || (backlog >= 0 && listen(fd, backlog) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  if (bound) *bound = sa;
  return fd;
}


// A bare socket as the relay of one node's TCP tunnel, and the end it accepted.
struct BareRelay {
  ~BareRelay() {
    if (far >= 0) close(far);
    if (ls >= 0) close(ls);
  }
  // Switches the types on (no proxy) and takes the tunnel's connection.
  bool Connect(std::initializer_list<uint32_t> types) {
    wjGetSysNet()->NetSetProxy(0, 0, "", "", "");
    for (uint32_t t : types)
      if (ls < 0 || a.drv.Enable(t, 1) != 1) return false;
    if (!a.Until([&] { return a.drv.CurrentSlot() == 0; })) return false;
    far = accept(ls, nullptr, nullptr);
    return far >= 0;
  }
  uint16_t port = 0;
  int ls = LoopbackSocket(4, &port);
  Pump a{{tagWJ_SOCK_RELAY_INFO_S{0, 0, V4("127.0.0.1", port)}}};
  int far = -1;
};

}  // namespace

TEST(TunnelWire, GoldenFrameAndTexts) {
  WJ_TUNNEL_FRAME_S f{0x0102, WJ_TF_TO4, V4("10.1.2.3", 0x1F90, 7)};
  uint8_t head[WJ_TUNNEL_HEAD];
  wjTunnelHeadPut(head, f);
  const uint8_t golden[WJ_TUNNEL_HEAD] = {0x01, 0x02, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0,    0,    0,    0,    10, 1, 2, 3, 0x1F, 0x90, 0, 7};
  EXPECT_EQ(0, std::memcmp(head, golden, sizeof golden));
  WJ_TUNNEL_FRAME_S back;
  ASSERT_TRUE(wjTunnelHeadGet(head, sizeof head, &back));
  EXPECT_EQ(0x0102, back.length);
  EXPECT_TRUE(Same(back.addr, f.addr));
  EXPECT_EQ(7, back.addr.second);
  EXPECT_FALSE(wjTunnelHeadGet(head, 23, &back));

  std::string host = wjTunnelHostText(V4("127.0.0.1", 443));
  EXPECT_EQ("127.0.0.1:443", host);
  EXPECT_EQ("[2001:DB8:0:0:0:0:0:A]:8000", wjTunnelHostText(V6("2001:db8::a", 8000)));
  EXPECT_EQ("CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost:127.0.0.1:443\r\nUser-Agent:wjTunnel client 1.0\r\n"
            "Proxy-Authorization: Basic dTpw\r\n\r\n",
            wjTunnelConnectText(host, "u", "p"));
  // Unset credentials still send the header, of ":" alone.
  EXPECT_NE(std::string::npos, wjTunnelConnectText(host, "", "").find("Proxy-Authorization: Basic Og==\r\n"));
  EXPECT_EQ("GET / HTTP/1.1\r\nHost:127.0.0.1:443\r\nAccept:*/*\r\nUser-Agent:wjTunnel client 1.0\r\n"
            "Content-Type:*/*\r\nContent-Length:0\r\nwjRelay-Cookie:0/0\r\n\r\n",
            wjTunnelGetText(host));
  EXPECT_EQ("POST / HTTP/1.1\r\nHost:127.0.0.1:443\r\nAccept:*/*\r\nUser-Agent:wjTunnel client 1.0\r\n"
            "Content-Type:*/*\r\nContent-Length:1000000000000\r\nwjRelay-Cookie:12/34\r\n\r\n",
            wjTunnelPostText(host, 12, 34));
}

TEST(TunnelWire, ProxyAndCookieAnswers) {
  struct Case {
    const char* text;
    int proxy;        // wjTunnelProxyAnswer
    int cookie;       // wjTunnelCookieAnswer
    uint32_t a, b;    // cookie when accepted
    uint32_t consumed;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 1, -1, 0, 0, 39},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", -1, -1, 0, 0, 0},
      {"HTTP/1.0 200 OK\r\nwjRelay-Cookie: 12/34\r\n\r\nXYZ", 1, 1, 12, 34, 42},
      {"HTTP/1.1 200 OK\r\nwjRelay-Cookie:  7/8\r\n", 0, 0, 0, 0, 0},
      {"HTTP/1.1 200 OK\r\nwjRelay-Cookie:78\r\n\r\n", 1, -1, 0, 0, 0},
      {"HTTP/1.1 200 OK\r\nwjRelay-Cookie:/5\r\n\r\n", 1, -1, 0, 0, 0},
      {"\r\n", -1, -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t used = 0, ck[2] = {99, 99};
    uint32_t len = static_cast<uint32_t>(std::strlen(c.text));
    EXPECT_EQ(c.proxy, wjTunnelProxyAnswer(c.text, len, &used));
    if (c.proxy == 1 && c.consumed) {
      EXPECT_EQ(c.consumed, used);
    }
    EXPECT_EQ(c.cookie, wjTunnelCookieAnswer(c.text, len, &used, ck));
    if (c.cookie == 1) {
      EXPECT_EQ(c.a, ck[0]);
      EXPECT_EQ(c.b, ck[1]);
      EXPECT_EQ(c.consumed, used);
    }
  }
}

TEST(RelayDriver, EnableRulesAndThroughCodes) {
  Pump p({});
  EXPECT_EQ(0u, p.drv.Enable(WJ_ADDR_TYPE_UDP4, 1));
  EXPECT_EQ(1u, p.drv.Enable(WJ_ADDR_TYPE_TUNNEL4, 1));
  EXPECT_EQ(1u, p.drv.Enable(WJ_ADDR_TYPE_TUNNEL6_V4, 1));  // the same IPv4 relay connection
  EXPECT_EQ(0u, p.drv.Enable(WJ_ADDR_TYPE_TUNNEL4_V6, 1));  // another IP version is refused
  EXPECT_EQ(1u, p.drv.Enable(WJ_ADDR_TYPE_TUNNEL6_V4, 0));
  p.Round(0);
  EXPECT_EQ(static_cast<uint32_t>(WJ_IPVER_4), p.drv.RelayIPVer());
  EXPECT_TRUE(p.Lost(WJ_ADDR_TYPE_TUNNEL6_V4));
  EXPECT_EQ(1u, p.drv.Enable(WJ_ADDR_TYPE_TUNNEL4, 0));
  p.Round(0);
  EXPECT_EQ(static_cast<uint32_t>(CWJSocketTCP::kVerNone), p.drv.RelayIPVer());
  EXPECT_EQ(0u, p.drv.GetPeerInfo(nullptr, nullptr, nullptr, nullptr, nullptr));
  // No relay: the search finds nothing, tick after tick, and nothing is sent.
  EXPECT_EQ(1u, p.drv.Enable(WJ_ADDR_TYPE_TUNNEL6, 1));
  for (int i = 0; i < 3; ++i) {
    p.drv.TimerProc(0);
    p.Round(0);
  }
  EXPECT_EQ(3u, p.drv.CurrentSlot());
  EXPECT_EQ(0u, p.Through());
  EXPECT_EQ(-1, p.SendTo(V4("127.0.0.1", 9), "x"));
  struct T {
    uint32_t slot;
    bool v4;
    uint32_t code;
  };
  for (T t : {T{0, true, 16}, T{1, true, 17}, T{2, true, 18}, T{0, false, 40}, T{1, false, 41}, T{2, false, 42},
              T{3, true, 0}})
    EXPECT_EQ(t.code, CWJSocketTCP::Through(t.slot, t.v4));
}

TEST_F(RelayTunnel, TcpAndHttpCarryPacketsBetweenTwoNodes) {
  for (uint32_t kind : {0u, 1u}) {
    SCOPED_TRACE(kind);
    // Relays of the other kinds lead the list: they are passed over.
    std::vector<tagWJ_SOCK_RELAY_INFO_S> list;
    if (kind == 1) list.push_back(tagWJ_SOCK_RELAY_INFO_S{0, 0, V6("::1", 1)});
    list.push_back(Relay(kind, relay));
    Pump a(list), b(list);
    ASSERT_EQ(1u, a.drv.Enable(WJ_ADDR_TYPE_TUNNEL4, 1));
    ASSERT_EQ(1u, b.drv.Enable(WJ_ADDR_TYPE_TUNNEL4, 1));
    ASSERT_TRUE(a.Until([&] { return a.HasOwn(WJ_ADDR_TYPE_TUNNEL4); }));
    ASSERT_TRUE(b.Until([&] { return b.HasOwn(WJ_ADDR_TYPE_TUNNEL4); }));
    EXPECT_EQ(16u + kind, a.Through());
    WJ_ADDR_S ownA = a.Own(WJ_ADDR_TYPE_TUNNEL4), ownB = b.Own(WJ_ADDR_TYPE_TUNNEL4);
    EXPECT_EQ(V4("127.0.0.1", 0).address[3], ownA.address[3]);
    EXPECT_FALSE(Same(ownA, ownB));
    EXPECT_EQ(24 + 9, a.SendTo(ownB, "to node b"));
    ASSERT_TRUE(b.Until([&] { return !b.data.empty(); }));
    EXPECT_EQ("to node b", Text(b.data[0].bytes));
    EXPECT_TRUE(Same(ownA, b.data[0].from));
    EXPECT_EQ(static_cast<uint32_t>(WJ_ADDR_TYPE_TUNNEL4), b.data[0].type);
    // A peer of no IP version gets nothing.
    EXPECT_EQ(0, a.SendTo(WJ_ADDR_S{}, "x"));
  }
  auto heads = relay.Heads();
  ASSERT_GE(heads.size(), 4u);
  EXPECT_EQ(0u, heads[0].find("GET / HTTP/1.1\r\n"));
  bool post = false;
  for (auto& h : heads)
    if (h.find("POST / HTTP/1.1\r\n") == 0 && (h.find("wjRelay-Cookie:12/34\r\n") != std::string::npos ||
                                                  h.find("wjRelay-Cookie:112/134\r\n") != std::string::npos))
      post = true;
  EXPECT_TRUE(post);  // the cookie of the GET answer, without its blank
}

TEST_F(RelayTunnel, WireFaultsOfTheRelay) {
  struct Case {
    const char* name;
    orvsim::SimFaults faults;
    bool delivered;  // the own address arrives; otherwise the relay connection is lost
  };
  orvsim::SimFaults split, early, longFrame;
  split.splitBytes = 5;
  split.splitPauseMs = 1;
  early.earlyClose = true;
  longFrame.lengthDelta = 40000;
  const Case cases[] = {{"split", split, true}, {"early close", early, false}, {"too long", longFrame, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay.SetFaults(c.faults);
    Pump a({Relay(0, relay)});
    ASSERT_EQ(1u, a.drv.Enable(WJ_ADDR_TYPE_TUNNEL4, 1));
    if (c.delivered) {
      ASSERT_TRUE(a.Until([&] { return a.HasOwn(WJ_ADDR_TYPE_TUNNEL4); }));
      EXPECT_EQ(0u, a.drv.CurrentSlot());
    } else {
      ASSERT_TRUE(a.Until([&] { return a.Lost(WJ_ADDR_TYPE_TUNNEL4); }));
      EXPECT_FALSE(a.HasOwn(WJ_ADDR_TYPE_TUNNEL4));
      EXPECT_EQ(3u, a.drv.CurrentSlot());
      EXPECT_TRUE(a.socks.empty());
    }
  }
}

TEST_F(RelayTunnel, SilentRelayGivesNoAddressAndSendsWaitForTheTunnel) {
  orvsim::SimFaults quiet;
  quiet.silence = true;
  relay.SetFaults(quiet);
  Pump a({Relay(0, relay)});
  ASSERT_EQ(1u, a.drv.Enable(WJ_ADDR_TYPE_TUNNEL4, 1));
  // Before the connection is up nothing is written from the sender's thread.
  EXPECT_EQ(-1, a.SendTo(V4("127.0.0.1", 9), "early"));
  ASSERT_TRUE(a.Until([&] { return a.drv.CurrentSlot() == 0; }));
  for (int i = 0; i < 5; ++i) a.Round(10);
  EXPECT_FALSE(a.HasOwn(WJ_ADDR_TYPE_TUNNEL4));
  EXPECT_EQ(16u, a.Through());
}

TEST_F(RelayTunnel, RefusedRelayIsPassedOverAtOnce) {
  uint16_t port = 0;
  int closed = LoopbackSocket(-1, &port);
  ASSERT_GE(closed, 0);
  // Bound but not listening: every connect is refused.
  Pump a({tagWJ_SOCK_RELAY_INFO_S{0, 0, V4("127.0.0.1", port)}, Relay(1, relay)});
  ASSERT_EQ(1u, a.drv.Enable(WJ_ADDR_TYPE_TUNNEL4, 1));
  ASSERT_TRUE(a.Until([&] { return a.HasOwn(WJ_ADDR_TYPE_TUNNEL4); }));
  EXPECT_EQ(17u, a.Through());
  EXPECT_FALSE(a.Lost(WJ_ADDR_TYPE_TUNNEL4));
  close(closed);
}

// A relay that stops reading: what a full socket did not take is kept and goes out in
// order once it reads again, so the frame stream never breaks; past what is kept a
// frame is refused whole.
TEST(RelayStream, ShortWritesKeepTheStreamWhole) {
  BareRelay r;
  ASSERT_TRUE(r.Connect({WJ_ADDR_TYPE_TUNNEL4}));
  Pump& a = r.a;
  int far = r.far;
  int small = 16384;
  setsockopt(far, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  WJ_ADDR_S peer = V4("127.0.0.7", 7007);
  std::string body(1000, 'p');
  uint32_t accepted = 0;
  for (uint32_t seq = 0; seq < 20000; ++seq) {
    std::memcpy(&body[0], &seq, sizeof seq);
    int32_t r = a.SendTo(peer, body);
    if (r == 0) break;
    ASSERT_EQ(24 + 1000, r);
    ++accepted;
  }
  ASSERT_LT(accepted, 20000u) << "the socket and what is kept should fill";
  ASSERT_GT(accepted, 0u);
  // Now the relay reads: every accepted frame arrives whole, in order.
  std::string stream;
  // The tunnel's own-address request leads the stream.
  size_t want = 24 + accepted * (24 + 1000);
  ASSERT_TRUE(a.Until([&] {
    char buf[65536];
    ssize_t n;
    while ((n = recv(far, buf, sizeof buf, MSG_DONTWAIT)) > 0) stream.append(buf, static_cast<size_t>(n));
    return stream.size() >= want;
  }));
  EXPECT_EQ(want, stream.size());
  // The driver stops watching for writes once everything went.
  ASSERT_TRUE(a.Until([&] {
    std::lock_guard<std::mutex> l(a.m);
    return !a.socks.empty() && a.socks.begin()->second.events == 1;
  }));
  EXPECT_EQ(WJ_TF_ASK4, static_cast<uint8_t>(stream[2]));
  for (uint32_t seq = 0; seq < accepted; ++seq) {
    const uint8_t* f = reinterpret_cast<const uint8_t*>(stream.data()) + 24 + seq * (24 + 1000);
    WJ_TUNNEL_FRAME_S h;
    ASSERT_TRUE(wjTunnelHeadGet(f, 24, &h));
    ASSERT_EQ(1000, h.length);
    ASSERT_EQ(WJ_TF_TO4, h.type);
    uint32_t got;
    std::memcpy(&got, f + 24, sizeof got);
    ASSERT_EQ(seq, got);
  }
}

namespace {

std::mutex g_proxyLogMutex;
std::vector<std::string> g_proxyLog;
void ProxyLogSink(uint32_t, const char* line) {
  std::lock_guard<std::mutex> l(g_proxyLogMutex);
  g_proxyLog.push_back(line);
}

}  // namespace

// The tunnel through the proxy stand-in: only a 200 with the configured credentials
// opens it; every refusal, a cut or overlong status line ends it, silence leaves it
// waiting without an address. The password reaches no log line.
TEST_F(RelayTunnel, ProxyAnswersOpenOrEndTheTunnel) {
  using Answer = orvsim::ProxySim::Answer;
  enum Outcome { kOpens, kEnds, kWaits };
  struct Case {
    const char* name;
    Answer answer;
    const char* user;  // what the node is configured with
    const char* pass;
    uint32_t kind;
    size_t split;  // answer written in pieces of this many bytes
    Outcome outcome;
  };
  const Case cases[] = {
      {"tcp, right credentials", Answer::kTunnel, "relayuser", "s3cret", 0, 0, kOpens},
      {"http, right credentials", Answer::kTunnel, "relayuser", "s3cret", 1, 0, kOpens},
      {"answer split in pieces", Answer::kTunnel, "relayuser", "s3cret", 0, 3, kOpens},
      {"407 without credentials", Answer::kTunnel, "", "", 0, 0, kEnds},
      {"407 wrong password", Answer::kTunnel, "relayuser", "wrong", 0, 0, kEnds},
      {"403", Answer::kForbidden, "relayuser", "s3cret", 0, 0, kEnds},
      {"502", Answer::kBadGateway, "relayuser", "s3cret", 1, 0, kEnds},
      {"cut status line", Answer::kCutStatus, "relayuser", "s3cret", 0, 0, kEnds},
      {"overlong status line", Answer::kLongStatus, "relayuser", "s3cret", 0, 0, kEnds},
      {"silence", Answer::kSilence, "relayuser", "s3cret", 0, 0, kWaits},
  };
  wjLogInit(0xFFFF, "/nonexistent", "t");
  wjLogExt(ProxyLogSink);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvsim::ProxySim proxy;
    proxy.SetCredentials("relayuser", "s3cret");
    proxy.SetAnswer(c.answer);
    orvsim::SimFaults f;
    f.splitBytes = c.split;
    f.splitPauseMs = 1;
    proxy.SetFaults(f);
    ASSERT_TRUE(proxy.Start());
    std::string at = "127.0.0.1:" + std::to_string(proxy.Port());
    wjGetSysNet()->NetSetProxy(0, 1, at.c_str(), c.user, c.pass);
    const int forwarded = relay.Forwarded();
    Pump a({Relay(c.kind, relay)});
    ASSERT_EQ(1u, a.drv.Enable(WJ_ADDR_TYPE_TUNNEL4, 1));
    ASSERT_TRUE(a.Until([&] { return !proxy.Heads().empty(); }));
    // The Basic header is built from the configured credentials alone.
    std::string cred = std::string(c.user) + ":" + c.pass;
    char b64[129] = {};
    ASSERT_TRUE(wjBase64Encode(cred.data(), static_cast<uint32_t>(cred.size()), b64, sizeof b64));
    EXPECT_NE(std::string::npos,
              proxy.Heads()[0].find("\r\nProxy-Authorization: Basic " + std::string(b64) + "\r\n"));
    EXPECT_EQ(0u, proxy.Heads()[0].find("CONNECT 127.0.0.1:" + std::to_string(relay.Port()) + " HTTP/1.1\r\n"));
    switch (c.outcome) {
      case kOpens: {
        Pump b({Relay(c.kind, relay)});
        ASSERT_EQ(1u, b.drv.Enable(WJ_ADDR_TYPE_TUNNEL4, 1));
        ASSERT_TRUE(a.Until([&] { return a.HasOwn(WJ_ADDR_TYPE_TUNNEL4); }));
        ASSERT_TRUE(b.Until([&] { return b.HasOwn(WJ_ADDR_TYPE_TUNNEL4); }));
        EXPECT_EQ(16u + c.kind, a.Through());
        EXPECT_GT(a.SendTo(b.Own(WJ_ADDR_TYPE_TUNNEL4), "past the proxy"), 0);
        ASSERT_TRUE(b.Until([&] { return !b.data.empty(); }));
        EXPECT_EQ("past the proxy", Text(b.data[0].bytes));
        EXPECT_EQ(c.kind == 1 ? 4 : 2, proxy.Tunnels()) << "each connection of each node through the proxy";
        break;
      }
      case kEnds:
        ASSERT_TRUE(a.Until([&] { return a.Lost(WJ_ADDR_TYPE_TUNNEL4); }));
        EXPECT_FALSE(a.HasOwn(WJ_ADDR_TYPE_TUNNEL4));
        EXPECT_EQ(forwarded, relay.Forwarded());
        break;
      case kWaits:
        for (int i = 0; i < 10; ++i) a.Round(10);
        EXPECT_FALSE(a.HasOwn(WJ_ADDR_TYPE_TUNNEL4));
        EXPECT_FALSE(a.Lost(WJ_ADDR_TYPE_TUNNEL4));
        EXPECT_EQ(0, a.SendTo(V4("127.0.0.1", 9), "not yet")) << "nothing goes before the proxy has answered";
        break;
    }
  }
  wjLogInit(0, "/nonexistent", "t");
  std::lock_guard<std::mutex> l(g_proxyLogMutex);
  for (const std::string& line : g_proxyLog) {
    EXPECT_EQ(std::string::npos, line.find("s3cret")) << line;
    EXPECT_EQ(std::string::npos, line.find("cmVsYXl1c2VyOnMzY3JldA")) << line;
  }
}

// Every frame type on the wire, byte for byte, between a tunnel and a bare socket that
// plays the relay: the node's requests for its own addresses (4, 6) and its payloads
// for an IPv4 and an IPv6 peer (0, 2) as written; the relay's answers (5, 7), payloads
// from both kinds of peer (1, 3) and a type no one knows (9, skipped) as read.
TEST(RelayStream, EveryFrameTypeGolden) {
  BareRelay r;
  ASSERT_TRUE(r.Connect({WJ_ADDR_TYPE_TUNNEL4, WJ_ADDR_TYPE_TUNNEL6_V4}));
  Pump& a = r.a;
  int far = r.far;
  auto readExactly = [&](size_t n) {
    std::string got;
    a.Until([&] {
      char buf[512];
      ssize_t r = recv(far, buf, std::min(sizeof buf, n - got.size()), MSG_DONTWAIT);
      if (r > 0) got.append(buf, static_cast<size_t>(r));
      return got.size() >= n;
    });
    return Bytes(got.begin(), got.end());
  };
  // Both own addresses are asked for once the tunnel stands.
  const Bytes ask = {0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                     0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(ask, readExactly(ask.size()));
  EXPECT_EQ(24 + 2, a.SendTo(V4("192.0.2.7", 0x1F90, 3), "ab"));
  EXPECT_EQ(24 + 2, a.SendTo(V6("2001:db8::5", 0x2345), "cd"));
  const Bytes sent = {0,    2,    0, 0, 0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 7, 0x1F, 0x90, 0, 3, 'a', 'b',
                      0,    2,    2, 0, 0x20, 1, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0,   0, 0, 5, 0x23, 0x45, 0, 0,
                      'c', 'd'};
  EXPECT_EQ(sent, readExactly(sent.size()));

  const Bytes answers = {
      0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 198, 51, 100, 4, 0x9C, 0x40, 0, 0,                   // own IPv4
      0, 0, 7, 0, 0x20, 1, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0x9C, 0x41, 0, 0,                // own IPv6
      0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 7, 0x1F, 0x90, 0, 3, 'x', 'y',            // from IPv4
      0, 1, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '?',                         // unknown
      0, 2, 3, 0, 0x20, 1, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0x23, 0x45, 0, 0, 'z', 'w'};    // from IPv6
  ASSERT_EQ(static_cast<ssize_t>(answers.size()), send(far, answers.data(), answers.size(), MSG_NOSIGNAL));
  ASSERT_TRUE(a.Until([&] { return a.data.size() == 2 && a.HasOwn(WJ_ADDR_TYPE_TUNNEL6_V4); }));
  EXPECT_TRUE(Same(V4("198.51.100.4", 40000), a.Own(WJ_ADDR_TYPE_TUNNEL4)));
  EXPECT_TRUE(Same(V6("2001:db8::9", 40001), a.Own(WJ_ADDR_TYPE_TUNNEL6_V4)));
  EXPECT_EQ(static_cast<uint32_t>(WJ_ADDR_TYPE_TUNNEL4), a.data[0].type);
  EXPECT_TRUE(Same(V4("192.0.2.7", 0x1F90), a.data[0].from));
  EXPECT_EQ(3, a.data[0].from.second);
  EXPECT_EQ("xy", Text(a.data[0].bytes));
  EXPECT_EQ(static_cast<uint32_t>(WJ_ADDR_TYPE_TUNNEL6_V4), a.data[1].type);
  EXPECT_TRUE(Same(V6("2001:db8::5", 0x2345), a.data[1].from));
  EXPECT_EQ("zw", Text(a.data[1].bytes));
}

// Relays whose connects never complete (a listener whose queue is full drops every
// further connect): each kind's relay is given up once more than its time limit has
// passed, in driver ticks (one a second), TCP after 3, HTTP after 5, the WebSocket
// kind at once; with none left the search starts over with TCP on the next tick.
TEST(RelayDriver, PendingRelaysAreGivenUpAfterTheirTimeLimits) {
  uint16_t port = 0;
  sockaddr_in sa{};
  int ls = LoopbackSocket(0, &port, &sa);
  ASSERT_GE(ls, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(c);
  }
  wjGetSysNet()->NetSetProxy(0, 0, "", "", "");
  WJ_ADDR_S pending = V4("127.0.0.1", port);
  Pump a({tagWJ_SOCK_RELAY_INFO_S{0, 0, pending}, tagWJ_SOCK_RELAY_INFO_S{1, 0, pending},
          tagWJ_SOCK_RELAY_INFO_S{2, 0, pending}});
  ASSERT_EQ(1u, a.drv.Enable(WJ_ADDR_TYPE_TUNNEL4, 1));
  a.Round(0);
  // Expected trying slot after each tick; 3: every kind given up for this round.
  const uint32_t expect[] = {0, 0, 0, 1, 1, 1, 1, 1, 1, 3, 0, 0, 0, 0, 1};
  ASSERT_EQ(0u, a.drv.TryingSlot());
  for (size_t tick = 0; tick < sizeof expect / sizeof expect[0]; ++tick) {
    a.drv.TimerProc(0);
    a.Round(0);
    ASSERT_EQ(expect[tick], a.drv.TryingSlot()) << "after tick " << tick + 1;
    ASSERT_EQ(3u, a.drv.CurrentSlot()) << "no connect completes";
    std::lock_guard<std::mutex> l(a.m);
    ASSERT_EQ(expect[tick] == 1 ? 2u : expect[tick] == 0 ? 1u : 0u, a.socks.size()) << "the tried relay's sockets";
  }
  EXPECT_FALSE(a.HasOwn(WJ_ADDR_TYPE_TUNNEL4));
  for (int c : fillers) close(c);
  close(ls);
}
