// NAT detection of the UDP/IPv4 driver: the classification table, the byte
// layouts of its messages, and the driver against an init proxy and external
// proxies played by plain sockets on loopback. The tick and the millisecond
// clock are the test's: TimerProc is called with the time it names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <vector>

#include "tests/wjkit/SockFakes.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Nat.h"

using namespace socktest;

namespace {

// The IPv4 word lives in address[3] and is copied as it is; the third field is `second`, which
// starts at 0 here.
tagWJ_ADDR_IPv4_S A4(const char* ip, uint16_t port) {
  WJ_ADDR_S a = V4(ip, port);
  return tagWJ_ADDR_IPv4_S{a.address[3], port, 0};
}

// Entry 0 of obs is the init proxy's view, and the external proxies' views follow it in slot
// order. The expected low byte of the type is 2 for a cone and 3 for a symmetric NAT.
TEST(WjUdp4Nat, Classification) {
  struct Case {
    const char* what;
    std::vector<tagWJ_ADDR_IPv4_S> obs;
    uint16_t initPort, slot0Port;
    uint32_t type, route, start, range;
  } cases[] = {
      {"all agree with the init proxy: cone",
       {A4("1.2.3.4", 5000), A4("1.2.3.4", 5000), A4("1.2.3.4", 5000), A4("1.2.3.4", 5000)}, 9000, 9100, 2, 0, 0, 0},
      {"the agreeing pair is not the init proxy's view",
       {A4("1.2.3.4", 5000), A4("5.6.7.8", 6000), A4("5.6.7.8", 6000)}, 9000, 9100, 0x403, 2, 6000, 10},
      {"ports growing by ten",
       {A4("1.2.3.4", 5000), A4("1.2.3.4", 5010), A4("1.2.3.4", 5020), A4("1.2.3.4", 5030)}, 9000, 9100, 3, 2, 5030,
       10},
      {"ports growing by one",
       {A4("1.2.3.4", 5000), A4("1.2.3.4", 5001), A4("1.2.3.4", 5002)}, 9000, 9100, 3, 1, 5002, 10},
      {"ports growing by fifteen",
       {A4("1.2.3.4", 5000), A4("1.2.3.4", 5015), A4("1.2.3.4", 5030), A4("1.2.3.4", 5045)}, 9000, 9100, 3, 0, 5045,
       15},
      // Init proxy port 9000, proxy 0 on 8000: the mapping keeps the offset, 5000 - 1000 = 4000.
      {"ports at a fixed offset from the destination",
       {A4("1.2.3.4", 5000), A4("1.2.3.4", 4000), A4("1.2.3.4", 7000)}, 9000, 8000, 3, 3, 7000, 10},
      {"only one view on each address", {A4("1.2.3.4", 5000), A4("5.6.7.8", 6000)}, 9000, 9100, 0, 0, 0, 0},
  };
  // The symmetric rows expect the last port seen as the start. For 5000, 5010, 5020, 5030 the step
  // of 10 gives route 2, start 5030 and range 10; a step of 15 falls to route 0 with the range
  // widened to 15.
  for (const Case& c : cases) {
    // Zeroed for each row, so nothing set for one row can satisfy the expectations of the next.
    WJ_UDP4_NAT_S nat{};
    wjUdp4NatClassify(c.obs.data(), static_cast<uint32_t>(c.obs.size()), c.initPort, c.slot0Port, &nat);
    EXPECT_EQ(nat.natType, c.type) << c.what;
    EXPECT_EQ(nat.symRoute, c.route) << c.what;
    // The mask drops flags above the low byte, so 0x403 is still checked as symmetric. Start and
    // range are compared for symmetric rows alone.
    if ((c.type & 0xFF) == 3) {
      EXPECT_EQ(nat.portStart, c.start) << c.what;
      EXPECT_EQ(nat.portRange, c.range) << c.what;
    }
  }
  // Preset to 7 because two differing views already yield type 0. A zeroed struct could not tell
  // "left alone" from "classified as 0".
  WJ_UDP4_NAT_S untouched{7, 0, 0, 0, 0, 0};
  tagWJ_ADDR_IPv4_S one = A4("1.2.3.4", 5000);
  wjUdp4NatClassify(&one, 1, 9000, 9100, &untouched);
  EXPECT_EQ(untouched.natType, 7u) << "one view classifies nothing";
}

// The loop message is 56 bytes: code at byte 1, flag at byte 2, public address at 4, the sender's
// own address at 12, three 8-byte slots from 20 and NAT information from 44. Multi-byte numbers go
// high byte first.
TEST(WjUdp4Nat, LoopMessagesGolden) {
  tagWJ_ADDR_IPv4_S slots[3] = {A4("198.18.0.7", 0x1234), A4("198.18.0.8", 0x2345), {}};
  // Makes the last two bytes of an address visible in the layout: slot 1 must end in 0x23, 0x45,
  // 0, 1.
  slots[1].second = 1;
  uint8_t p[WJ_UDP4_LOOP_SIZE];
  // p is not initialised, so the full comparison also demands that the writer zero the reserved
  // bytes, the empty third slot and the absent NAT part.
  wjUdp4LoopRequestPut(p, A4("10.0.0.2", 0x4000), slots, nullptr);
  Bytes plain = {0, 0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 2, 0x40, 0, 0, 0, 198, 18, 0, 7, 0x12, 0x34, 0, 0,
                 198, 18, 0, 8, 0x23, 0x45, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(p, p + sizeof p), plain);

  // Type 0x403 takes two bytes, the keep time and route one each, then come the address, the range
  // and the start. Range precedes start on the wire, the reverse of the struct: 0, 10 and then
  // 0x13, 0x88.
  WJ_UDP4_NAT_S route2{0x403, 25, 2, A4("198.18.0.9", 0).ip, 0x1388, 10};
  wjUdp4LoopRequestPut(p, A4("10.0.0.2", 0x4000), slots, &route2);
  Bytes tail2 = {0x04, 0x03, 25, 2, 198, 18, 0, 9, 0, 10, 0x13, 0x88};
  EXPECT_EQ(p[2], 1) << "NAT information present";
  EXPECT_EQ(Bytes(p + 44, p + 56), tail2);
  WJ_UDP4_NAT_S route1 = route2;
  route1.symRoute = 1;
  // p still holds the range and start written for route 2, so the zeros expected at the end show
  // that they are overwritten, not merely skipped.
  wjUdp4LoopRequestPut(p, A4("10.0.0.2", 0x4000), slots, &route1);
  Bytes tail1 = {0x04, 0x03, 25, 1, 198, 18, 0, 9, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(p + 44, p + 56), tail1) << "port start and range go only with route 2";

  uint8_t e[WJ_UDP4_EXT_LOOP_SIZE];
  // The short address message is 12 bytes with the address at byte 4; port 40000 is 0x9C40.
  wjUdp4AddrMsgPut(e, WJ_UDP4_EXT_LOOP_REQUEST, A4("198.18.0.9", 40000));
  EXPECT_EQ(Bytes(e, e + 12), (Bytes{0, 0x8D, 0, 0, 198, 18, 0, 9, 0x9C, 0x40, 0, 0}));

  // A reply read back, in its long and short forms.
  Bytes reply = {0, 0x82, 1, 0, 198, 18, 0, 9, 0x9C, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 198, 18, 0, 7, 0x12, 0x34, 0, 0,
                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 40, 0, 198, 18, 0, 9, 0, 0, 0, 0};
  WJ_UDP4_LOOP_REPLY_S r;
  ASSERT_TRUE(wjUdp4LoopReplyGet(reply.data(), static_cast<uint32_t>(reply.size()), &r));
  EXPECT_EQ(r.flags, 1);
  EXPECT_EQ(r.pub.port, 40000);
  EXPECT_EQ(r.pxy[0].port, 0x1234);
  EXPECT_TRUE(r.hasNat);
  EXPECT_EQ(r.nat.natType, 0x102u);
  EXPECT_EQ(r.nat.natKeep, 40u);
  // r still has hasNat set from the long form, so reading the short form must clear it. One byte
  // less than the short form is refused.
  ASSERT_TRUE(wjUdp4LoopReplyGet(reply.data(), WJ_UDP4_LOOP_SHORT, &r));
  EXPECT_FALSE(r.hasNat);
  EXPECT_FALSE(wjUdp4LoopReplyGet(reply.data(), WJ_UDP4_LOOP_SHORT - 1, &r));
}

// The driver with its NAT state in reach.
class UDP4 : public CWJSocketUDP4 {
 public:
  // Self takes the lock object, so the class is changed with the socket's mutex held. Start calls
  // this once the init proxy is set and before the driver is enabled.
  void ProxyPublic() {
    CWJUdp4Lock lock(m_Sock.Mutex());
    m_Sock.Self(lock).proxyClass = CLASS_PUBLIC;
  }
  uint32_t NatType() const { return m_Detect.NatType(); }
  uint32_t NatKeep() const { return m_Detect.NatKeep(); }
  uint32_t Pending() const { return m_Detect.Pending(); }
  int DetectFd() const { return m_Detect.DetectFd(); }
  uint32_t PendingAnswers() const { return m_Server.PendingAnswers(); }
  using CWJSocketUDP4::Dispatch;
  // Asks the system for the port the detect socket was given, so a test can answer that socket and
  // not the main one. The address stays in network order and the port becomes host order. With no
  // detect socket open, getsockname fails and the result is all zero.
  WJ_ADDR_S DetectAddr() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(m_Detect.DetectFd(), reinterpret_cast<sockaddr*>(&sa), &len);
    WJ_ADDR_S a{};
    a.address[3] = sa.sin_addr.s_addr;
    a.port = ntohs(sa.sin_port);
    return a;
  }
};

// Writes 8 bytes, so b must already reach at + 8; nothing is resized.
void PutAddr(Bytes& b, size_t at, const WJ_ADDR_S& a) {
  tagWJ_ADDR_IPv4_S t{a.address[3], a.port, a.second};
  wjUdp4WireAddrPut(b.data() + at, t);
}

// Leaves `second` at 0, so it suits comparisons of address and port, not a full round trip.
WJ_ADDR_S GetAddr(const Bytes& b, size_t at) {
  tagWJ_ADDR_IPv4_S t;
  wjUdp4WireAddrGet(b.data() + at, &t);
  WJ_ADDR_S a{};
  a.address[3] = t.ip;
  a.port = t.port;
  return a;
}

// Reads datagrams until one with the code comes.
bool RecvCode(Udp& u, uint8_t code, Bytes* out) {
  for (int i = 0; i < 20; ++i) {
    if (!u.Recv(out)) return false;
    if (out->size() >= 2 && (*out)[1] == code) return true;
  }
  return false;
}

// A driver on 127.0.0.2; a client's init proxy counts as public (loopback
// stands in for the public side).
class OnLoopback : public ::testing::Test {
 protected:
  // Binding to port 0 lets the system pick the port, so self is read after Enable. An ASSERT here
  // leaves just this function, but gtest skips the test body when SetUp has failed fatally.
  void Start(uint32_t server, const WJ_ADDR_S* initProxy) {
    WJ_ADDR_S local = V4("127.0.0.2", 0);
    ASSERT_EQ(drv.SetLocalAddr(&local), 1u);
    ASSERT_EQ(drv.Initialize(&fp, server, 16), 1u);
    if (initProxy) {
      ASSERT_EQ(drv.SetInitProxy(initProxy), 1u);
      drv.ProxyPublic();
    }
    ASSERT_EQ(drv.Enable(0, 1), 1u);
    self = drv.LocalAddr();
  }
  // Declared before drv so that it is destroyed after it: Initialize was given a pointer to this
  // object.
  FakeProc fp;
  UDP4 drv;
  WJ_ADDR_S self{};
};

class NatDetect : public OnLoopback {
 protected:
  void SetUp() override { Start(0, &proxy.addr); }
  // The init proxy's answer: public address, external proxies, stored NAT information.
  Bytes Reply(const WJ_ADDR_S& pub, std::initializer_list<const WJ_ADDR_S*> pxy, uint8_t flags = 0,
              Bytes nat = Bytes(12, 0)) {
    // The fixed part ends where the NAT information begins. Slots fill bytes 20 to 43, so at most
    // three pointers may be passed; a null one leaves its slot empty.
    Bytes b(44, 0);
    b[1] = 0x82;
    b[2] = flags;
    PutAddr(b, 4, pub);
    size_t at = 20;
    for (const WJ_ADDR_S* p : pxy) {
      if (p) PutAddr(b, at, *p);
      at += 8;
    }
    b.insert(b.end(), nat.begin(), nat.end());
    return b;
  }
  Udp proxy{"127.0.0.3"};
  // The public address the proxy claims to see. Tests still send to self, the address the driver
  // is bound to.
  WJ_ADDR_S pub = V4("127.0.0.2", 40000);
};

// Runs the whole exchange: loop request, reply with three slots, a question to each slot,
// classification, report and confirmation.
TEST_F(NatDetect, LoopAndExternalViewsClassifyTheNat) {
  Bytes got;
  ASSERT_TRUE(RecvCode(proxy, 0x81, &got)) << "enabling asks the init proxy for the public address";
  ASSERT_EQ(got.size(), 56u);
  EXPECT_EQ(got[2], 0) << "nothing to report yet";
  EXPECT_TRUE(Same(GetAddr(got, 12), self));

  Udp x0("127.0.0.4"), x1("127.0.0.5"), x2("127.0.0.6");
  Bytes keep(12, 0);
  keep[2] = 30;  // the subnet's NatKeep, known: no measurement
  // Byte 2 of the NAT part is the keep time. With 30 stored there no detect socket is opened,
  // which the -1 below confirms.
  ASSERT_GT(proxy.SendTo(self, Reply(pub, {&x0.addr, &x1.addr, &x2.addr}, 0, keep)), 0);
  ASSERT_TRUE(PumpDriver(drv));
  EXPECT_EQ(drv.NatKeep(), 30u);
  EXPECT_EQ(drv.DetectFd(), -1);
  {
    std::lock_guard<std::mutex> l(fp.m);
    ASSERT_FALSE(fp.updates.empty());
    EXPECT_TRUE(Same(fp.updates.back(), pub));
  }
  // Each external proxy is asked; each answers with a port of its own: symmetric.
  uint16_t seen[] = {40010, 40020, 40030};
  Udp* xs[] = {&x0, &x1, &x2};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(RecvCode(*xs[i], 0x8D, &got)) << i;
    EXPECT_TRUE(Same(GetAddr(got, 4), pub)) << i;
    Bytes ans(12, 0);
    ans[1] = 0x8E;
    PutAddr(ans, 4, V4("127.0.0.2", seen[i]));
    ASSERT_GT(xs[i]->SendTo(self, ans), 0);
    ASSERT_TRUE(PumpDriver(drv));
  }
  // The views are now 40000, 40010, 40020 and 40030: a steady step of 10, hence type 3, route 2,
  // start 40030 and range 10.
  EXPECT_EQ(drv.NatType(), 3u);
  // The result stays pending until a reply from the init proxy carries flag 1.
  EXPECT_EQ(drv.Pending(), 1u);
  ASSERT_TRUE(RecvCode(proxy, 0x81, &got));
  ASSERT_EQ(got.size(), 56u);
  EXPECT_EQ(got[2], 1) << "the classification goes to the init proxy";
  // Type 0x0003, keep time 30, route 2. Range and start follow at bytes 52 and 54.
  EXPECT_EQ((Bytes{got[44], got[45], got[46], got[47]}), (Bytes{0, 3, 30, 2}));
  EXPECT_EQ(got[54] << 8 | got[55], 40030);
  EXPECT_EQ(got[52] << 8 | got[53], 10);

  // The init proxy confirms it stored them.
  ASSERT_GT(proxy.SendTo(self, Reply(pub, {&x0.addr, &x1.addr, &x2.addr}, 1, keep)), 0);
  ASSERT_TRUE(PumpDriver(drv));
  EXPECT_EQ(drv.Pending(), 0u);
}

TEST_F(NatDetect, OnlyTheInitProxyAndTheSlotsCount) {
  Udp stranger("127.0.0.9");
  // Port 1111 would show up in GetLocalAddr if this reply were accepted.
  ASSERT_GT(stranger.SendTo(self, Reply(V4("127.0.0.2", 1111), {})), 0);
  ASSERT_TRUE(PumpDriver(drv));
  WJ_ADDR_S now{};
  drv.GetLocalAddr(&now);
  EXPECT_EQ(now.port, 0) << "a LoopReply from another node moves nothing";

  Udp x0("127.0.0.4");
  ASSERT_GT(proxy.SendTo(self, Reply(pub, {&x0.addr})), 0);
  ASSERT_TRUE(PumpDriver(drv));
  drv.GetLocalAddr(&now);
  EXPECT_TRUE(Same(now, pub));
  Bytes ans(12, 0);
  ans[1] = 0x8E;
  // Equal to the public address, so one accepted answer is enough for a cone. The stranger and x0
  // send the same bytes; the source alone decides.
  PutAddr(ans, 4, V4("127.0.0.2", 40000));
  ASSERT_GT(stranger.SendTo(self, ans), 0);
  ASSERT_TRUE(PumpDriver(drv));
  EXPECT_EQ(drv.NatType(), 0u) << "an answer from outside the slots is no observation";
  ASSERT_GT(x0.SendTo(self, ans), 0);
  ASSERT_TRUE(PumpDriver(drv));
  EXPECT_EQ(drv.NatType(), 2u) << "the slot agrees with the init proxy: cone";
}

TEST_F(NatDetect, ExtLoopRequestAnsweredToItsSourceOnly) {
  Udp asker("127.0.0.7"), victim("127.0.0.8");
  Bytes req(12, 0);
  req[1] = 0x8D;
  PutAddr(req, 4, victim.addr);  // names another address
  for (int i = 0; i < 12; ++i) {
    ASSERT_GT(asker.SendTo(self, req), 0);
    ASSERT_TRUE(PumpDriver(drv));
  }
  Bytes got;
  int answers = 0;
  // Drains the socket until 200 ms pass in silence, so the answer looked for after the next tick
  // cannot be a leftover.
  while (asker.Recv(&got, 200)) {
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(got[1], 0x8E);
    EXPECT_TRUE(Same(GetAddr(got, 4), asker.addr)) << "the requester as seen";
    ++answers;
  }
  EXPECT_GE(answers, 1);
  EXPECT_LE(answers, 4) << "a few answers per source and second";
  EXPECT_FALSE(victim.Recv(&got, 100)) << "never to the address the request names";
  drv.TimerProc(0);  // next second
  ASSERT_GT(asker.SendTo(self, req), 0);
  ASSERT_TRUE(PumpDriver(drv));
  EXPECT_TRUE(RecvCode(asker, 0x8E, &got));
}

TEST_F(NatDetect, FullConeTest) {
  // The reply gives the driver its public address, which it puts into the forwarded notify and
  // which an incoming notify must name.
  ASSERT_GT(proxy.SendTo(self, Reply(pub, {})), 0);
  ASSERT_TRUE(PumpDriver(drv));
  Udp target("127.0.0.7"), other("127.0.0.8");
  Bytes fwd(20, 0);
  fwd[1] = 0x8B;
  // The address to forward to sits at byte 12; the notify carries the driver's public address at 4
  // and the target at 12.
  PutAddr(fwd, 12, target.addr);
  Bytes got;
  ASSERT_GT(other.SendTo(self, fwd), 0);
  ASSERT_TRUE(PumpDriver(drv));
  EXPECT_FALSE(target.Recv(&got, 100)) << "only the init proxy asks for a forward";
  ASSERT_GT(proxy.SendTo(self, fwd), 0);
  ASSERT_TRUE(PumpDriver(drv));
  ASSERT_TRUE(target.Recv(&got));
  Bytes golden(20, 0);
  golden[1] = 0x8C;
  PutAddr(golden, 4, pub);
  PutAddr(golden, 12, target.addr);
  EXPECT_EQ(got, golden);

  // The notify, on the test's side: it must name its own source and us.
  Bytes note(20, 0);
  note[1] = 0x8C;
  PutAddr(note, 4, V4("127.0.0.9", 5555));
  PutAddr(note, 12, pub);
  ASSERT_GT(other.SendTo(self, note), 0);
  ASSERT_TRUE(PumpDriver(drv));
  EXPECT_EQ(drv.NatType() & 0x100, 0u) << "a notify naming another forwarder";
  // Each refused notify has a single wrong field: first the forwarder at byte 4, now the client at
  // byte 12. The third has both right and sets 0x100.
  PutAddr(note, 4, other.addr);
  PutAddr(note, 12, V4("127.0.0.2", 1));
  ASSERT_GT(other.SendTo(self, note), 0);
  ASSERT_TRUE(PumpDriver(drv));
  EXPECT_EQ(drv.NatType() & 0x100, 0u) << "a notify for another client";
  PutAddr(note, 12, pub);
  ASSERT_GT(other.SendTo(self, note), 0);
  ASSERT_TRUE(PumpDriver(drv));
  EXPECT_EQ(drv.NatType() & 0x100, 0x100u);
  // Earlier loop requests without NAT information may still be queued, so they are skipped until
  // one has flag 1. Byte 44 is the high byte of the type, where 0x100 shows as 1.
  ASSERT_TRUE(RecvCode(proxy, 0x81, &got));
  while (got[2] != 1) ASSERT_TRUE(RecvCode(proxy, 0x81, &got));
  EXPECT_EQ(got[44], 0x01) << "the full-cone flag reported";
}

TEST_F(NatDetect, NatKeepMeasurement) {
  const uint32_t t0 = 1000000;
  // Names the time before the measurement starts, so the first 65 s wait runs out at t0 + 65000.
  drv.TimerProc(t0);
  ASSERT_GT(proxy.SendTo(self, Reply(pub, {})), 0);  // no NatKeep stored: measure
  ASSERT_TRUE(PumpDriver(drv));
  ASSERT_GE(drv.DetectFd(), 0);
  Bytes got;
  ASSERT_TRUE(RecvCode(proxy, 0x87, &got));
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ((Bytes(got.begin() + 8, got.end())), (Bytes{0, 0, 0, 65})) << "wait 60 plus 5";
  // The probe's number is at bytes 4 to 7 and the wanted delay in seconds at 8 to 11.
  Bytes seq1(got.begin() + 4, got.begin() + 8);
  WJ_ADDR_S det = drv.DetectAddr();

  // Not yet timed out at 64.9 s; a new request at 65 s with the next number and a shorter wait.
  drv.TimerProc(t0 + 64900);
  drv.TimerProc(t0 + 65000);
  ASSERT_TRUE(RecvCode(proxy, 0x87, &got));
  EXPECT_EQ(got[11], 60);
  Bytes seq2(got.begin() + 4, got.begin() + 8);
  EXPECT_NE(seq1, seq2);

  Bytes reply(12, 0);
  reply[1] = 0x88;
  // Answers the first probe after the second went out. Matching it would end the measurement on a
  // probe that had already timed out.
  std::copy(seq1.begin(), seq1.end(), reply.begin() + 4);
  ASSERT_GT(proxy.SendTo(det, reply), 0);
  drv.TimerProc(t0 + 65100);
  drv.TimerProc(t0 + 65200);
  EXPECT_GE(drv.DetectFd(), 0) << "a stale answer ends nothing";
  std::copy(seq2.begin(), seq2.end(), reply.begin() + 4);
  ASSERT_GT(proxy.SendTo(det, reply), 0);
  // The datagram may take a moment to arrive, so the tick is repeated with the same time. The
  // second wait lasts until t0 + 125000, so the answer ends the measurement and not a timeout.
  ASSERT_TRUE(WaitFor([&] {
    drv.TimerProc(t0 + 65300);
    return drv.DetectFd() < 0;
  }));
  // The answered delay less the 5 s margin: 60 - 5 = 55.
  EXPECT_EQ(drv.NatKeep(), 55u);
  ASSERT_TRUE(RecvCode(proxy, 0x81, &got));
  while (got[2] != 1) ASSERT_TRUE(RecvCode(proxy, 0x81, &got));
  EXPECT_EQ(got[46], 55);
}

// A host with many descriptors open: the detect socket's number lies past what an
// fd_set holds, and the measurement still reads its answer.
TEST_F(NatDetect, NatKeepMeasurementWithManyDescriptorsOpen) {
  std::vector<int> spare;
  // dup returns the lowest free number, so this fills the gaps up to 1100 and the next socket
  // opened lies above it. It must run before the reply that opens the detect socket, and needs a
  // descriptor limit above 1100.
  while (spare.empty() || spare.back() < 1100) {
    int fd = dup(drv.Socket());
    ASSERT_GE(fd, 0);
    spare.push_back(fd);
  }
  const uint32_t t0 = 1000000;
  drv.TimerProc(t0);
  ASSERT_GT(proxy.SendTo(self, Reply(pub, {})), 0);
  ASSERT_TRUE(PumpDriver(drv));
  ASSERT_GE(drv.DetectFd(), 1024);
  Bytes got;
  ASSERT_TRUE(RecvCode(proxy, 0x87, &got));
  Bytes reply(12, 0);
  reply[1] = 0x88;
  std::copy(got.begin() + 4, got.begin() + 8, reply.begin() + 4);
  ASSERT_GT(proxy.SendTo(drv.DetectAddr(), reply), 0);
  ASSERT_TRUE(WaitFor([&] {
    drv.TimerProc(t0 + 100);
    return drv.DetectFd() < 0;
  }));
  // The first probe is answered, so its full 60 s count.
  EXPECT_EQ(drv.NatKeep(), 60u);
  for (int fd : spare) close(fd);
}

TEST_F(NatDetect, NatKeepMeasurementGivesUpAtFifteen) {
  uint32_t now = 5000;
  drv.TimerProc(now);
  ASSERT_GT(proxy.SendTo(self, Reply(pub, {})), 0);
  ASSERT_TRUE(PumpDriver(drv));
  ASSERT_GE(drv.DetectFd(), 0);
  // Each tick lands exactly on the expiry of the current probe: 65 s for wait 60, then 60 s for
  // wait 55, down to 20 s for wait 15. When 15 fails too, the socket closes and the keep time
  // settles at 10.
  for (uint32_t wait = 60; wait >= 15; wait -= 5) {
    ASSERT_GE(drv.DetectFd(), 0) << wait;
    now += wait * 1000 + 5000;
    drv.TimerProc(now);
  }
  EXPECT_EQ(drv.DetectFd(), -1);
  EXPECT_EQ(drv.NatKeep(), 10u);
}

// Number and delay are written high byte first, with shifts of 24, 16, 8 and 0; a delay of 65
// becomes 0, 0, 0, 65.
Bytes Probe(uint32_t seq, uint32_t delay) {
  Bytes b(12, 0);
  b[1] = 0x87;
  for (int i = 0; i < 4; ++i) {
    b[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(delay >> (24 - 8 * i));
  }
  return b;
}

class DetectServer : public OnLoopback {
 protected:
  void SetUp() override { Start(1, nullptr); }
};

TEST_F(DetectServer, EchoedAtOnceAndAnsweredAfterTheDelay) {
  Udp client("127.0.0.3");
  const uint32_t t0 = 3000000;
  drv.TimerProc(t0);
  struct Case {
    const char* what;
    uint32_t seq, delay, dueMs;
  } cases[] = {
      {"the probe's own delay", 7, 65, 65000},
      // 4294968 s times 1000 wraps to 704 ms in 32 bits.
      {"a delay whose milliseconds overflow 32 bits is bounded, not wrapped", 8, 4294968, 120000},
      {"the largest delay is bounded", 9, 0xFFFFFFFFu, 120000},
  };
  for (const Case& c : cases) {
    Bytes probe = Probe(c.seq, c.delay);
    ASSERT_GT(client.SendTo(self, probe), 0);
    // Each probe is taken at t0 again, so dueMs counts from t0 although the previous case ticked
    // beyond it.
    ASSERT_TRUE(PumpDriver(drv, t0)) << c.what;
    Bytes got;
    ASSERT_TRUE(client.Recv(&got)) << c.what;
    EXPECT_EQ(got, probe) << "echoed unchanged: " << c.what;
    // A delay wrapped to 704 ms would already be answered at this tick, one millisecond before the
    // bound.
    drv.TimerProc(t0 + c.dueMs - 1);
    EXPECT_FALSE(client.Recv(&got, 100)) << "not before the delay: " << c.what;
    drv.TimerProc(t0 + c.dueMs);
    ASSERT_TRUE(client.Recv(&got)) << c.what;
    // The numbers used are below 256, so the last of the four bytes holds them; the delay is not
    // repeated.
    Bytes reply = {0, 0x88, 0, 0, 0, 0, 0, static_cast<uint8_t>(c.seq), 0, 0, 0, 0};
    EXPECT_EQ(got, reply) << c.what;
    EXPECT_EQ(drv.PendingAnswers(), 0u) << c.what;
  }
}

TEST_F(DetectServer, PendingAnswersAreBoundedAndRateLimitedPerSource) {
  uint8_t block[64];
  // One source, one second: only a few probes are taken.
  tagWJ_ADDR_IPv4_S one{htonl(0x7F000003), 5000, 0};
  // No tick runs inside this loop, so all 20 probes fall into one second, and their 60 s delay
  // keeps accepted ones in the list.
  for (int i = 0; i < 20; ++i) {
    Bytes p = Probe(static_cast<uint32_t>(i), 60);
    std::memcpy(block, p.data(), p.size());
    WJ_BUF_S buf{block, 0, sizeof block, 12, 0};
    drv.Dispatch(one, buf, 0);
  }
  EXPECT_GT(drv.PendingAnswers(), 0u);
  EXPECT_LT(drv.PendingAnswers(), 20u);
  // Many sources over many seconds: the list stops growing at its bound.
  for (uint32_t tick = 0; tick < 40; ++tick) {
    // The tick comes first so that each source starts a new second and sends one probe in it.
    drv.TimerProc(1000 + tick * 1000);
    for (uint32_t src = 0; src < 64; ++src) {
      tagWJ_ADDR_IPv4_S from{htonl(0xC6120000 + src), 5000, 0};
      // 40 ticks of 64 sources offer 2560 probes. The last tick is at 40000 ms and these fall due
      // from 101000 ms on, so none leaves the list and the bound alone can stop its growth.
      Bytes p = Probe(src, 100);
      std::memcpy(block, p.data(), p.size());
      WJ_BUF_S buf{block, 0, sizeof block, 12, 0};
      drv.Dispatch(from, buf, 1000 + tick * 1000);
    }
  }
  EXPECT_GT(drv.PendingAnswers(), 500u);
  EXPECT_LE(drv.PendingAnswers(), 1024u);
}

}  // namespace
