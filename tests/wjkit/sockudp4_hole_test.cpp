// Introductions and hole punching of the UDP/IPv4 driver: the byte layouts it
// sends, the decision tables of the external proxy exchange, the port sweep, the
// checks on who may move a hole, and both exchanges run end to end between
// drivers in memory. Datagrams are injected and taken; the tick is the test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/wjkit/Udp4Fakes.h"
#include "tests/support/HostilePeer.h"

using namespace udp4test;

namespace {

// The address given to the client drivers as their server and to SendData as the introducer.
// Exchange messages injected with it as source are accepted, while the same bytes from another
// node are expected to change nothing.
const tagWJ_ADDR_IPv4_S kV = A4("198.18.0.1", 9000);

// Bytes of one wire address.
Bytes Wire(const tagWJ_ADDR_IPv4_S& a) {
  // An address takes eight bytes on the wire and the writer gets no length, so the buffer must
  // have its full size first. In the expected layouts below, Bytes(8, 0) therefore stands for one
  // empty address and Bytes(16, 0) for two.
  Bytes b(8);
  wjUdp4WireAddrPut(b.data(), a);
  return b;
}

// Joins the parts in order without padding or lengths. The first part is usually the four header
// bytes, with the message code in byte 1, so the first address of a message starts at offset 4.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// Holds one client driver with no network behind it. Whatever it sends stays in its out list until
// a test takes or clears it, so a check for silence is only valid after the earlier output was
// removed.
class Udp4Client : public ::testing::Test {
 protected:
  void SetUp() override { a.Client(A4("10.1.0.2", 4000), aPub, kV); }
  Drv a;
  tagWJ_ADDR_IPv4_S aPub = A4("198.18.1.1", 4000);
  tagWJ_ADDR_IPv4_S b = A4("198.18.2.1", 5000);
};

TEST_F(Udp4Client, FirstSendBehindTheSameNatAsksTheServerOnce) {
  tagWJ_ADDR_IPv4_S peer = A4("198.18.1.1", 4001);
  EXPECT_EQ(a.SendData(peer, &kV, 1), -1) << "no path yet";
  std::vector<Drv::Out> req = a.Take(0x83);
  ASSERT_EQ(req.size(), 1u);
  // Take has removed the 0x83 message by now, so the empty list proves that neither data nor hole
  // requests went out beside it.
  EXPECT_TRUE(a.out.empty()) << "nothing else: no hole requests towards the own public address";
  EXPECT_TRUE(Eq(req[0].to, kV));
  // 44 bytes: the header and five addresses, which are the sender's public and LAN address, an
  // empty slot, the peer at offset 28 and another empty slot. The relay reads the target from that
  // same offset 28.
  Bytes golden = Cat({{0, 0x83, 0, 0}, Wire(aPub), Wire(A4("10.1.0.2", 4000)), Bytes(8, 0), Wire(peer), Bytes(8, 0)});
  EXPECT_EQ(req[0].bytes, golden);
  EXPECT_EQ(a.SendData(peer, &kV, 1), -1) << "still no LAN address";
  EXPECT_EQ(a.Take(0x83).size(), 1u) << "asked again";
}

TEST_F(Udp4Client, FirstSendToAnotherPublicAddress) {
  ASSERT_GT(a.SendData(b, &kV, 1), 0);
  // Both kinds have to be taken before the checks on a.out below, which expect only the data
  // datagram to remain.
  std::vector<Drv::Out> holes = a.Take(0x95), pxy = a.Take(0x8F);
  ASSERT_EQ(holes.size(), 3u);
  for (const Drv::Out& o : holes) {
    EXPECT_TRUE(Eq(o.to, b));
    EXPECT_EQ(o.ttl, 4u) << "opens our own mapping, dies before the peer";
    EXPECT_EQ(o.bytes, Cat({{0, 0x95, 0, 0}, Wire(aPub), Wire(b)}));
  }
  ASSERT_EQ(pxy.size(), 1u);
  EXPECT_TRUE(Eq(pxy[0].to, kV));
  // The 84-byte layout used by all four external proxy messages: address seen by the relay at 4,
  // requester at 12, target at 20, three requester connect addresses at 28, three target ones at
  // 52, then type and route of the requester at 76 and of the target at 80. The address at 4 is
  // empty here because the relay has not handled the message yet.
  Bytes golden = Cat({{0, 0x8F, 0, 0}, Bytes(8, 0), Wire(aPub), Wire(b), Wire(aPub), Bytes(16, 0), Wire(b),
                      Bytes(16, 0), {0, 2, 0, 0}, {0, 0, 0, 0}});
  EXPECT_EQ(pxy[0].bytes, golden);
  ASSERT_EQ(a.out.size(), 1u);
  EXPECT_TRUE(Eq(a.out[0].to, b));
  EXPECT_EQ(a.out[0].ttl, 4u) << "the path flag: the data too goes with time-to-live 4";
  EXPECT_EQ(a.out[0].bytes, (Bytes{1, 2, 3, 4, 5, 6}));
  a.out.clear();

  // A peer not sent to before, so that the flag value 0 meets a first send just as the flag value
  // 1 did above.
  tagWJ_ADDR_IPv4_S c = A4("198.18.3.1", 6000);
  ASSERT_GT(a.SendData(c, &kV, 0), 0);
  a.Take(0x95);
  a.Take(0x8F);
  ASSERT_EQ(a.out.size(), 1u);
  EXPECT_EQ(a.out[0].ttl, 0u) << "without the path flag the data goes normally";
}

// Checks the two pure planning functions without a driver. In the result, count says how many of
// the up to three connect addresses are tried, resend that a new request is wanted, and giveUp
// that no way is left.
TEST(Udp4Plan, DecisionTables) {
  // A row is the requester's NAT type and route, then our own. The types 0x102 and 0x403 must get
  // the counts of types 2 and 3, so bits above the low byte may not change the choice. For 3/3
  // against our 3/2, inRange decides alone: true gives no resend, false gives one.
  struct Down {
    uint32_t reqType, reqRoute, ownType, ownRoute;
    bool inRange;
    uint32_t count, resend;
  } down[] = {
      {2, 0, 3, 3, false, 1, 0},   {0x102, 0, 2, 0, false, 1, 0}, {3, 2, 2, 0, false, 3, 0},
      {0x403, 2, 1, 0, false, 3, 0}, {3, 3, 3, 3, false, 0, 0},   {3, 1, 3, 3, false, 3, 0},
      {3, 2, 3, 1, false, 3, 0},   {3, 0, 3, 2, false, 3, 0},     {3, 3, 3, 2, true, 0, 0},
      {3, 3, 3, 2, false, 0, 1},   {3, 3, 3, 0, false, 0, 1},
  };
  for (const Down& d : down) {
    WJ_UDP4_CNNT_PLAN_S p = wjUdp4PlanRequestDown(d.reqType, d.reqRoute, d.ownType, d.ownRoute, d.inRange);
    EXPECT_EQ(p.count, d.count) << d.reqType << "/" << d.reqRoute << " own " << d.ownType << "/" << d.ownRoute;
    EXPECT_EQ(p.resend, d.resend) << d.reqType << "/" << d.reqRoute << " own " << d.ownType << "/" << d.ownRoute;
    // The side that receives the request does not give up in any row, not even for 3/3 against
    // 3/3, where it merely tries no address.
    EXPECT_EQ(p.giveUp, 0u);
  }
  // The mirror table for the side that started the exchange. The flag only matters where no
  // address can be tried: 3/2 against our 3/3 resends with flag 1 and does nothing with flag 0,
  // while 3/1 against our 3/2 still tries three addresses with flag 1.
  struct Up {
    uint32_t tgtType, tgtRoute, ownType, ownRoute, flag;
    uint32_t count, resend, giveUp;
  } up[] = {
      {2, 0, 3, 3, 0, 1, 0, 0}, {3, 3, 2, 0, 0, 3, 0, 0}, {3, 0, 3, 3, 0, 1, 0, 0}, {3, 3, 3, 0, 0, 1, 0, 0},
      {3, 3, 3, 3, 0, 0, 0, 1}, {3, 3, 3, 1, 0, 3, 0, 0}, {3, 3, 3, 2, 0, 3, 0, 0}, {3, 1, 3, 0, 0, 1, 0, 0},
      {3, 2, 3, 3, 1, 0, 1, 0}, {3, 2, 3, 3, 0, 0, 0, 0}, {3, 1, 3, 2, 1, 3, 0, 0}, {3, 2, 3, 1, 0, 3, 0, 0},
  };
  for (const Up& u : up) {
    WJ_UDP4_CNNT_PLAN_S p = wjUdp4PlanReplyDown(u.tgtType, u.tgtRoute, u.ownType, u.ownRoute, u.flag);
    EXPECT_EQ(p.count, u.count) << u.tgtType << "/" << u.tgtRoute << " own " << u.ownType << "/" << u.ownRoute;
    EXPECT_EQ(p.resend, u.resend) << u.tgtType << "/" << u.tgtRoute << " own " << u.ownType << "/" << u.ownRoute;
    EXPECT_EQ(p.giveUp, u.giveUp) << u.tgtType << "/" << u.tgtRoute << " own " << u.ownType << "/" << u.ownRoute;
  }
}

// An ExtPxyReplyDown from the server for the hole of b.
Bytes ReplyDown(const tagWJ_ADDR_IPv4_S& req, const tagWJ_ADDR_IPv4_S& target, std::vector<tagWJ_ADDR_IPv4_S> cnnt,
                uint16_t type, uint8_t route, uint8_t flag = 0) {
  // Zeroes every field, so whatever is not set below, such as unused connect slots and the
  // requester's NAT type, goes out as zero bytes.
  WJ_UDP4_EXT_PXY_S m{};
  m.code = 0x92;
  m.flag = flag;
  m.relaySeen = req;
  m.reqPub = req;
  m.target = target;
  m.reqCnnt[0] = req;
  for (size_t i = 0; i < cnnt.size() && i < 3; ++i) m.tgtCnnt[i] = cnnt[i];
  // Type and route go into the target's fields because the reply describes the node that was
  // asked. RequestDown below fills the requester's fields instead.
  m.tgtNatType = type;
  m.tgtRoute = route;
  Bytes out(84);
  wjUdp4ExtPxyPut(out.data(), m);
  return out;
}

TEST_F(Udp4Client, ReplyDownFollowsItsTable) {
  // The send makes the hole and ties it to kV as its introducer. Without it the replies below
  // would have no hole to act on.
  ASSERT_GT(a.SendData(b, &kV, 1), 0);
  a.out.clear();
  const tagWJ_ADDR_IPv4_S bc1 = A4("198.18.2.1", 5100, 10), bc2 = A4("198.18.2.9", 5200);

  // Both symmetric with offset-predicted ports: nothing can be predicted, the
  // manager hears so.
  a.SetNat(3, 3);
  a.In(A4("198.18.9.9", 9000), ReplyDown(aPub, b, {bc1}, 3, 3));
  EXPECT_TRUE(a.proc.connects.empty()) << "a reply from a node that did not introduce the hole";
  // The same bytes as before, now from the introducer. Type 3 route 3 on both sides is the giveUp
  // row of the table, reported to the manager as action 0, with no datagram sent.
  a.In(kV, ReplyDown(aPub, b, {bc1}, 3, 3));
  ASSERT_EQ(a.proc.connects.size(), 1u);
  EXPECT_TRUE(socktest::Same(a.proc.connects[0].peer, W(b)));
  EXPECT_EQ(a.proc.connects[0].action, 0u);
  EXPECT_TRUE(a.out.empty());
  bool found;
  // The peer's NAT type is recorded even though the exchange was given up.
  EXPECT_EQ(a.Hole(b, &found).flags & CWJSocketUDP4::HOLE_NATINFO, uint32_t(CWJSocketUDP4::HOLE_NATINFO));
  EXPECT_EQ(a.Hole(b).peerNatType, 3u);

  // The target sweeps ports, we predict by offset: it asks for a new request,
  // which carries its connect addresses.
  a.In(kV, ReplyDown(aPub, b, {bc1, bc2}, 3, 2, 1));
  std::vector<Drv::Out> again = a.Take(0x8F);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(Eq(again[0].to, kV));
  // Offset 52 is 4 + 6 * 8, the first of the target's three connect slots, and 76 is their end.
  // The new request hands back the two addresses just learned and leaves the third slot empty.
  EXPECT_EQ(Bytes(again[0].bytes.begin() + 52, again[0].bytes.begin() + 76),
            Cat({Wire(bc1), Wire(bc2), Bytes(8, 0)}));
  EXPECT_TRUE(a.out.empty());
  a.In(kV, ReplyDown(aPub, b, {bc1, bc2}, 3, 2, 0));
  EXPECT_TRUE(a.out.empty()) << "without the request for a new one: nothing";

  // A cone target: one connect address.
  a.SetNat(2, 0);
  a.In(kV, ReplyDown(aPub, b, {b}, 2, 0));
  std::vector<Drv::Out> cn = a.Take(0x93);
  ASSERT_EQ(cn.size(), 1u);
  EXPECT_TRUE(Eq(cn[0].to, b));
  // The connect message holds the destination of this copy, the sender's public address, the
  // peer's main address and the sender's LAN address. The first and third are equal here and
  // differ when a copy goes to another port than the main one.
  Bytes golden = Cat({{0, 0x93, 0, 0}, Wire(b), Wire(aPub), Wire(b), Wire(A4("10.1.0.2", 4000))});
  EXPECT_EQ(cn[0].bytes, golden);
}

// An ExtPxyRequestDown from the server: requester r with its connect addresses.
Bytes RequestDown(const tagWJ_ADDR_IPv4_S& r, const tagWJ_ADDR_IPv4_S& target, std::vector<tagWJ_ADDR_IPv4_S> cnnt,
                  uint16_t type, uint8_t route) {
  WJ_UDP4_EXT_PXY_S m{};
  m.code = 0x90;
  m.relaySeen = r;
  m.reqPub = r;
  m.target = target;
  // Slots beyond the given addresses stay zero and entries after the third are dropped. The second
  // field of an address in the list is the length of the port range to sweep.
  for (size_t i = 0; i < cnnt.size() && i < 3; ++i) m.reqCnnt[i] = cnnt[i];
  m.tgtCnnt[0] = target;
  m.reqNatType = type;
  m.reqRoute = route;
  Bytes out(84);
  wjUdp4ExtPxyPut(out.data(), m);
  return out;
}

// Follows one introduction through all its effects: the connect messages to the main address, the
// port range and the extra address, the reply to the server, and the NAT type stored in the new
// hole.
TEST_F(Udp4Client, PortSweep) {
  const tagWJ_ADDR_IPv4_S r = A4("198.18.5.5", 5000), extra = A4("198.18.5.6", 7000);
  struct Case {
    const char* what;
    uint16_t port, second;
    std::vector<uint16_t> ports;
  } cases[] = {
      {"ten consecutive ports", 6000, 10, {6000, 6001, 6002, 6003, 6004, 6005, 6006, 6007, 6008, 6009}},
      {"the port wraps at 16 bits", 65533, 5, {65533, 65534, 65535, 0, 1}},
      {"no range: one port", 6000, 0, {6000}},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh driver, so a hole or an answer count left by the previous case cannot
    // change its result.
    Drv d;
    d.Client(A4("10.1.0.2", 4000), aPub, kV);
    d.In(kV, RequestDown(r, aPub, {A4("198.18.5.5", c.port, c.second), extra}, 3, 2));
    std::vector<Drv::Out> cn = d.Take(0x93);
    std::vector<uint16_t> swept;
    size_t mainCopies = 0, extraCopies = 0;
    for (const Drv::Out& o : cn) {
      EXPECT_EQ(AddrAt(o.bytes, 4).port, o.to.port) << "each copy names its destination: " << c.what;
      EXPECT_EQ(AddrAt(o.bytes, 4).second, 0u) << c.what;
      // The main address has port 5000, which lies outside every range in the table, so a copy to
      // it cannot be mistaken for part of the sweep.
      if (Eq(o.to, r))
        ++mainCopies;
      else if (Eq(o.to, extra))
        ++extraCopies;
      else if (o.to.ip == r.ip)
        swept.push_back(o.to.port);
    }
    EXPECT_EQ(mainCopies, 1u) << "the main address first: " << c.what;
    EXPECT_EQ(extraCopies, 1u) << "the further connect address: " << c.what;
    // Compares the order as well as the set. From 65533 with a range of 5 the sweep has to give
    // 65533, 65534, 65535, 0, 1, which holds only while the port is computed in 16 bits.
    EXPECT_EQ(swept, c.ports) << c.what;
    // The reply to the server: our connect addresses and NAT type.
    std::vector<Drv::Out> rep = d.Take(0x91);
    ASSERT_EQ(rep.size(), 1u) << c.what;
    EXPECT_TRUE(Eq(rep[0].to, kV));
    // From offset 52: our own public address as the only connect address, the requester's type 3
    // and route 2 handed back, then our type 2 and route 0.
    EXPECT_EQ(Bytes(rep[0].bytes.begin() + 52, rep[0].bytes.begin() + 84),
              Cat({Wire(aPub), Bytes(16, 0), {0, 3, 2, 0}, {0, 2, 0, 0}}))
        << c.what;
    // Byte 2 is the flag that asks for a new request. It stays 0 because this type and route can
    // be served at once.
    EXPECT_EQ(rep[0].bytes[2], 0) << c.what;
    bool found;
    CWJSocketUDP4::HOLE_S h = d.Hole(r, &found);
    ASSERT_TRUE(found) << c.what;
    EXPECT_EQ(h.peerNatType, 3u);
    EXPECT_NE(h.flags & CWJSocketUDP4::HOLE_NATINFO, 0u);
  }

  // The peer chooses the range, up to 65535: we fire at no more than 32 ports.
  Drv d;
  d.Client(A4("10.1.0.2", 4000), aPub, kV);
  // A range of 65535 starting at 6000 has to end at port 6031, after 32 datagrams.
  d.In(kV, RequestDown(r, aPub, {A4("198.18.5.5", 6000, 65535)}, 3, 2));
  size_t swept = 0;
  for (const Drv::Out& o : d.Take(0x93))
    if (!Eq(o.to, r)) {
      EXPECT_GE(o.to.port, 6000);
      EXPECT_LT(o.to.port, 6032);
      ++swept;
    }
  EXPECT_EQ(swept, 32u);
}

TEST_F(Udp4Client, KnownHoleAddressGetsOneCopyUnlessItIsTheMainAddress) {
  const tagWJ_ADDR_IPv4_S r = A4("198.18.5.5", 5000), extra = A4("198.18.5.6", 7000);
  ASSERT_GT(a.SendData(r, &kV, 0), 0);
  a.out.clear();
  // A hole request names its sender first and the receiver second.
  Bytes hole = Cat({{0, 0x95, 0, 0}, Wire(r), Wire(aPub)});
  a.In(r, hole);  // from the main address itself: hole address = main
  ASSERT_TRUE(Eq(a.Hole(r).addrHole, r));
  a.out.clear();
  a.In(kV, RequestDown(r, aPub, {r, extra}, 3, 2));
  std::vector<Drv::Out> cn = a.Take(0x93);
  // The main address is also the first connect address in this introduction, yet it gets a single
  // copy, so two datagrams are expected and not three.
  ASSERT_EQ(cn.size(), 2u) << "the hole equals the main address: the sweep and the extra address go too";
  EXPECT_TRUE(Eq(cn[0].to, r));
  EXPECT_TRUE(Eq(cn[1].to, extra));

  // Same IPv4 address, different port: this is accepted as coming from the peer and moves the hole
  // address away from the main one.
  a.In(A4("198.18.5.5", 5555), hole);  // the peer's NAT, another port
  ASSERT_TRUE(Eq(a.Hole(r).addrHole, A4("198.18.5.5", 5555)));
  a.out.clear();
  a.In(kV, RequestDown(r, aPub, {r, extra}, 3, 2));
  cn = a.Take(0x93);
  ASSERT_EQ(cn.size(), 1u) << "a hole elsewhere than the main address: that one copy only";
  EXPECT_TRUE(Eq(cn[0].to, A4("198.18.5.5", 5555)));
}

// Sends every message kind that could change a hole from an unrelated address. The contents are
// well formed and name the right peer, so only the source check can tell them apart.
TEST_F(Udp4Client, OnlyThePeerOrItsIntroducerMovesAHole) {
  const tagWJ_ADDR_IPv4_S stranger = A4("198.18.66.6", 6666);
  // Makes the hole the stranger tries to move. It has no hole address yet, which makes any change
  // easy to see.
  ASSERT_GT(a.SendData(b, &kV, 0), 0);
  a.out.clear();
  struct Case {
    const char* what;
    Bytes msg;
    uint8_t answer;  // code answered to the stranger, 0 = none
  } cases[] = {
      {"ExtPxyRequestDown", RequestDown(b, aPub, {b}, 2, 0), 0},
      {"ExtPxyReplyDown", ReplyDown(aPub, b, {b}, 3, 3), 0},
      {"ExtCnntRequest naming the peer", Cat({{0, 0x93, 0, 0}, Wire(aPub), Wire(b), Wire(aPub), Bytes(8, 0)}), 0x94},
      {"ExtCnntReply for the hole", Cat({{0, 0x94, 0, 0}, Wire(aPub), Wire(aPub), Wire(b), Bytes(8, 0)}), 0},
      {"ExtHoleRequest naming the peer", Cat({{0, 0x95, 0, 0}, Wire(b), Wire(aPub)}), 0x96},
      {"ExtHoleReply for the hole", Cat({{0, 0x96, 0, 0}, Wire(b), Wire(b)}), 0},
      {"ProxyRequestDown", Cat({{0, 0x84, 0, 0}, Wire(A4("198.18.1.1", 4001)), Wire(A4("10.1.0.3", 4001)),
                                Bytes(8, 0), Wire(aPub), Bytes(8, 0)}),
       0},
  };
  for (const Case& c : cases) {
    uint32_t holes = a.HoleCount();
    a.In(stranger, c.msg);
    CWJSocketUDP4::HOLE_S h = a.Hole(b);
    EXPECT_EQ(h.addrHole.ip, 0u) << c.what;
    EXPECT_EQ(h.flags, 0u) << c.what;
    EXPECT_EQ(a.HoleCount(), holes) << "no hole made: " << c.what;
    EXPECT_TRUE(a.proc.connects.empty()) << c.what;
    // Requests may be answered, since the answer goes back to the address it came from and stores
    // nothing. Replies and introductions from a stranger must produce no output.
    if (c.answer) {
      ASSERT_EQ(a.out.size(), 1u) << c.what;
      EXPECT_EQ(a.out[0].bytes[1], c.answer) << c.what;
      EXPECT_TRUE(Eq(a.out[0].to, stranger)) << "answered to its own source only: " << c.what;
    } else {
      EXPECT_TRUE(a.out.empty()) << c.what;
    }
    // Each row starts with an empty output list, otherwise the answer to one row would be counted
    // in the next.
    a.out.clear();
  }
  // From the peer's public IPv4 address (any port: its NAT may pick one) they count.
  a.In(A4("198.18.2.1", 5123), Cat({{0, 0x94, 0, 0}, Wire(aPub), Wire(b), Wire(b), Wire(A4("10.2.0.2", 5000))}));
  EXPECT_TRUE(Eq(a.Hole(b).addrHole, A4("198.18.2.1", 5123)));
  ASSERT_EQ(a.proc.connects.size(), 1u);
  // Action 1 reports a working path, in contrast to action 0 for an exchange that was given up.
  EXPECT_EQ(a.proc.connects[0].action, 1u);
}

TEST_F(Udp4Client, LanAddressWinsOverThePublicOne) {
  const tagWJ_ADDR_IPv4_S peer = A4("198.18.1.1", 4001), peerLan = A4("10.1.0.3", 4001);
  // The data is refused, but the send still leaves a hole with kV as introducer, which the later
  // reply from kV needs.
  ASSERT_EQ(a.SendData(peer, &kV, 1), -1);
  a.out.clear();
  Bytes cnnt = Cat({{0, 0x89, 1, 0}, Wire(peer), Wire(peerLan), Wire(A4("10.1.0.2", 4000)), Wire(aPub), Bytes(8, 0)});
  // The message is answered but not yet believed: no introduction has named this LAN address, so
  // the hole keeps its flags at 0.
  a.In(peerLan, cnnt);
  EXPECT_EQ(a.Hole(peer).flags, 0u) << "a LAN source counts once the introduction named it";
  std::vector<Drv::Out> rep = a.Take(0x8A);
  ASSERT_EQ(rep.size(), 1u);
  EXPECT_TRUE(Eq(rep[0].to, peerLan));
  EXPECT_EQ(rep[0].bytes, Cat({{0, 0x8A, 2, 0}, Wire(peer), Wire(peerLan), Wire(peerLan), Wire(aPub),
                               Wire(A4("10.1.0.2", 4000))}));

  // The reply of the LAN exchange: the requester's public, LAN and relay-seen address, then the
  // target's public and LAN address. The last one is what makes peerLan an accepted source.
  Bytes replyDown = Cat({{0, 0x86, 0, 0}, Wire(aPub), Wire(A4("10.1.0.2", 4000)), Wire(aPub), Wire(peer), Wire(peerLan)});
  a.In(kV, replyDown);
  std::vector<Drv::Out> toLan = a.Take(0x89);
  ASSERT_EQ(toLan.size(), 1u) << "the LAN address learned: a connect message to it";
  EXPECT_TRUE(Eq(toLan[0].to, peerLan));
  // The same bytes that changed nothing before now set the hole address, because the introduction
  // came in between. The order of these steps is the point.
  a.In(peerLan, cnnt);
  CWJSocketUDP4::HOLE_S h = a.Hole(peer);
  EXPECT_EQ(h.flags & 7u, uint32_t(CWJSocketUDP4::HOLE_PRIVATE | CWJSocketUDP4::HOLE_TUNNEL));
  EXPECT_TRUE(Eq(h.addrHole, peerLan));
  a.In(A4("198.18.1.1", 4001), cnnt);  // hairpinned through the NAT's public address
  h = a.Hole(peer);
  EXPECT_NE(h.flags & CWJSocketUDP4::HOLE_PUBLIC_IP, 0u);
  EXPECT_TRUE(Eq(h.addrHole, peerLan)) << "the LAN address stays";
  a.out.clear();
  ASSERT_GT(a.SendData(peer, &kV, 1), 0);
  ASSERT_EQ(a.out.size(), 1u);
  EXPECT_TRUE(Eq(a.out[0].to, peerLan));
  // The payload is 6 bytes, so 12 of the 18 are the header in front of it.
  EXPECT_EQ(a.out[0].bytes.size(), 18u) << "the peer asked for the tunnel header";
  uint32_t through = 0;
  WJ_ADDR_S p = W(peer);
  ASSERT_EQ(a.GetPeerInfo(&p, &through, nullptr, nullptr, nullptr), 1u);
  // One more than the 12 of a hole reached over the LAN alone.
  EXPECT_EQ(through, 13u) << "reached from the NAT's public address too";
}

TEST_F(Udp4Client, SymmetricHolesAreKeptOpenWhileThePeerAnswers) {
  a.SetNat(3, 2, 4000, 10);
  ASSERT_GT(a.SendData(b, &kV, 0), 0);
  const tagWJ_ADDR_IPv4_S hole = A4("198.18.2.1", 5123);
  // Confirms the hole from port 5123, so the keep-alive has to go to that port and not to the main
  // address's 5000.
  a.In(hole, Cat({{0, 0x94, 0, 0}, Wire(aPub), Wire(aPub), Wire(b), Bytes(8, 0)}));
  ASSERT_TRUE(Eq(a.Hole(b).addrHole, hole));
  a.out.clear();
  // Pins the limit from both sides: 30 idle ticks send nothing, the 31st sends one request.
  a.Tick(30);
  EXPECT_TRUE(a.Take(0x95).empty()) << "not idle for longer than NatKeep yet";
  a.Tick(1);
  std::vector<Drv::Out> keep = a.Take(0x95);
  ASSERT_EQ(keep.size(), 1u);
  EXPECT_TRUE(Eq(keep[0].to, hole));
  // Time-to-live 0 means the normal value here. The 4 used to open a mapping would not reach the
  // peer.
  EXPECT_EQ(keep[0].ttl, 0u);
  EXPECT_EQ(keep[0].bytes, Cat({{0, 0x95, 0, 0}, Wire(aPub), Wire(b)})) << "the peer named as we know it";
  // The peer answers as it answers every hole request: our address in, the rest kept.
  Bytes answer = keep[0].bytes;
  answer[1] = 0x96;
  // A hole reply is the request with the first address replaced by the replier's own, so both
  // slots name b here.
  PutAddrAt(answer, 4, b);
  a.In(hole, answer);
  a.Tick(12);
  bool found = false;
  a.Hole(b, &found);
  EXPECT_TRUE(found) << "answered keep-alives keep the hole";
  // Nothing answers from here on. The loop stops at the first tick that finds the hole gone, so 40
  // is an upper bound and not the exact lifetime.
  for (int i = 0; i < 40 && found; ++i) {
    a.Tick(1);
    a.Hole(b, &found);
  }
  EXPECT_FALSE(found) << "unanswered ones let it go";
}

// The table is bounded; when it is full, a hole that never got a hole address gives
// way to a new send of our own. Only a table of working holes has no room.
TEST_F(Udp4Client, HoleTableIsBounded) {
  // Each new port makes another hole, so port 1000 is the oldest when the table is full. None has
  // a hole address, which is what makes them replaceable.
  for (uint32_t i = 0; a.HoleCount() < CWJSocketUDP4::kHoleMax; ++i)
    ASSERT_NE(a.HoleAlloc(A4("198.18.40.1", static_cast<uint16_t>(1000 + i))), nullptr);
  bool found = false;
  a.Hole(A4("198.18.40.1", 1000), &found);
  ASSERT_TRUE(found);
  a.out.clear();
  EXPECT_GT(a.SendData(b, &kV, 1), 0) << "a new peer of ours gets a hole";
  EXPECT_EQ(uint32_t(CWJSocketUDP4::kHoleMax), a.HoleCount());
  a.Hole(b, &found);
  EXPECT_TRUE(found);
  a.Hole(A4("198.18.40.1", 1000), &found);
  EXPECT_FALSE(found) << "the oldest unconfirmed hole gave way";

  // Every hole working: no room for one more peer, and nothing sent for it.
  for (uint32_t i = 0; i < CWJSocketUDP4::kHoleMax; ++i) {
    // Names kHoleMax ports again, though b now holds one of the slots. Giving each hole an address
    // protects it from later allocations, so the one without an address, b's, has to go.
    tagWJ_ADDR_IPv4_S main = A4("198.18.40.1", static_cast<uint16_t>(1000 + i));
    if (CWJSocketUDP4::HOLE_S* h = a.HoleAlloc(main)) h->addrHole = main;
  }
  a.Hole(b, &found);
  ASSERT_FALSE(found) << "b's hole had no hole address either";
  a.out.clear();
  // The refusal has to come before any output: neither hole requests nor a proxy request may be
  // sent for a peer that has no slot.
  EXPECT_EQ(a.SendData(A4("198.18.41.1", 1), &kV, 1), -1);
  EXPECT_TRUE(a.out.empty());
}

// One host sends connect messages naming a thousand senders: no hole is made for any
// of them (holes come from our sends and from introductions), its answers are few per
// second, and a real peer of ours still gets its hole.
TEST_F(Udp4Client, ConnectMessagesFromOneHostMakeNoHolesAndFewAnswers) {
  WJ_ADDR_S flooder = hostile::Ip4("198.18.66.6", 7000), me = hostile::Ip4("198.18.1.1", 4000);
  // Bridges the sender helper and the driver: the IPv4 address is taken from the fourth address
  // word, and each datagram goes straight into the driver.
  hostile::HostilePeer h([&](const WJ_ADDR_S& from, const WJ_ADDR_S&, const Bytes& bytes) {
    a.In(tagWJ_ADDR_IPv4_S{from.address[3], from.port, 0}, bytes);
  });
  // Ten more than the table can hold, so one hole per message would fill it. The count of 0 below
  // shows that not even the first message made one.
  const size_t n = CWJSocketUDP4::kHoleMax + 10;
  auto named = [](size_t i) { return hostile::Ip4("198.18.100.1", uint16_t(1000 + i)); };
  h.Flood(n, [&](size_t) { return flooder; }, me,
          [&](size_t i) { return hostile::CnntRequest(named(i), hostile::Ip4("10.9.0.1", 1), me, me); });
  // ExtCnntRequests from the host's own IPv4 address, a new port each time.
  h.Flood(n, [&](size_t i) { return hostile::Ip4("198.18.66.6", uint16_t(20000 + i)); }, me, [&](size_t i) {
    // The named sender equals the real source here, so the message is consistent in itself and
    // must still not make a hole. The changing port also shows that the answer limit counts the
    // IPv4 address and not the port.
    return hostile::ExtCnntRequest(me, hostile::Ip4("198.18.66.6", uint16_t(20000 + i)), me, hostile::Ip4("10.9.0.1", 1));
  });
  h.Flood(n, [&](size_t) { return flooder; }, me, [&](size_t i) { return hostile::ExtHoleRequest(named(i), me); });
  EXPECT_EQ(0u, a.HoleCount());
  // The limit covers all three floods together, since no tick passes between them.
  EXPECT_LE(a.out.size(), 16u) << "answers to one host in one second";
  EXPECT_GT(a.out.size(), 0u) << "it is still answered";
  a.Tick();
  a.out.clear();
  h.Send(flooder, me, hostile::ExtHoleRequest(flooder, me));
  EXPECT_EQ(1u, a.Take(WJ_UDP4_EXT_HOLE_REPLY).size()) << "the next second answers again";
  EXPECT_GT(a.SendData(b, &kV, 1), 0);
  bool found = false;
  a.Hole(b, &found);
  EXPECT_TRUE(found);
}

// Introductions from our proxy make holes, but only a few for one peer address: a
// client of the proxy cannot fill our table with its ports.
TEST_F(Udp4Client, IntroductionsMakeFewHolesPerPeerAddress) {
  // One hundred introductions from the accepted server, all for one IPv4 address. The source check
  // lets them through, so only the limit per peer address can hold the count down.
  for (uint16_t port = 0; port < 100; ++port) {
    Bytes m = Ctrl(WJ_UDP4_EXT_PXY_REQUEST_DOWN, WJ_UDP4_EXT_PXY_SIZE);
    // Offsets of the external proxy layout: 12 is the requester, 20 the target, which must be our
    // own address, and 28 the requester's first connect address.
    PutAddrAt(m, 12, A4("198.18.77.7", static_cast<uint16_t>(30000 + port)));
    PutAddrAt(m, 20, aPub);
    PutAddrAt(m, 28, A4("198.18.77.7", static_cast<uint16_t>(30000 + port)));
    a.In(kV, m);
  }
  EXPECT_GT(a.HoleCount(), 0u);
  EXPECT_LE(a.HoleCount(), uint32_t(CWJSocketUDP4::kHolesPerSource));
  // Another peer's introduction still makes its hole.
  Bytes m = Ctrl(WJ_UDP4_EXT_PXY_REQUEST_DOWN, WJ_UDP4_EXT_PXY_SIZE);
  PutAddrAt(m, 12, b);
  PutAddrAt(m, 20, aPub);
  PutAddrAt(m, 28, b);
  a.In(kV, m);
  bool found = false;
  a.Hole(b, &found);
  EXPECT_TRUE(found);
}

// Runs each relayed message twice against a server, first towards an address it has not heard from
// and then towards a known one, and checks that only the second is passed on.
TEST(Udp4Relay, IntroductionsGoOnlyToKnownPeers) {
  Drv v;
  v.Server(kV);
  const tagWJ_ADDR_IPv4_S known = A4("198.18.2.1", 5000), unknown = A4("198.18.3.1", 5000);
  Bytes loop = Ctrl(0x81, 56);
  PutAddrAt(loop, 12, A4("10.2.0.2", 5000));
  // The server learns the address from the source of this datagram. The address written into the
  // message is only the sender's LAN address.
  v.In(known, loop);
  v.out.clear();
  const tagWJ_ADDR_IPv4_S req = A4("198.18.1.1", 4000);
  // Lists a message code, the code it is relayed as, its length and the offset of the address it
  // is relayed to. Requests go to the target, at 28 or 20. Replies go back to the requester, at 20
  // for 0x85 and at 4 for 0x91.
  struct Case {
    uint8_t code, down;
    size_t length, targetAt;
  } cases[] = {{0x83, 0x84, 44, 28}, {0x85, 0x86, 44, 20}, {0x8F, 0x90, 84, 20}, {0x91, 0x92, 84, 4}};
  for (const Case& c : cases) {
    for (const tagWJ_ADDR_IPv4_S* to : {&unknown, &known}) {
      Bytes m = Ctrl(c.code, c.length);
      PutAddrAt(m, c.targetAt, *to);
      // Offset 12 overlaps none of the target offsets 4, 20 and 28, so this write leaves the
      // address set just before intact.
      PutAddrAt(m, 12, A4("10.1.0.2", 4000));
      v.In(req, m);
      if (to == &unknown) {
        EXPECT_TRUE(v.out.empty()) << "never to an address the server does not know: " << int(c.code);
        continue;
      }
      ASSERT_EQ(v.out.size(), 1u) << int(c.code);
      EXPECT_EQ(v.out[0].bytes[1], c.down);
      EXPECT_TRUE(Eq(v.out[0].to, known));
      if (c.code == 0x83 || c.code == 0x8F) {
        // The slot for the requester as seen by the server is at 20 in the LAN exchange and at 4
        // in the external one.
        size_t at = c.code == 0x83 ? 20 : 4;
        EXPECT_TRUE(Eq(AddrAt(v.out[0].bytes, at), req)) << "the requester as the server saw it";
      }
      v.out.clear();
    }
  }
  // A client relays only towards peers it has a hole for.
  Drv a;
  a.Client(A4("10.1.0.2", 4000), req, kV);
  Bytes m = Ctrl(0x8F, 84);
  PutAddrAt(m, 20, known);
  // Known to the server above, but this client has made no hole for it, so the request has to end
  // here.
  a.In(A4("198.18.7.7", 7000), m);
  EXPECT_TRUE(a.out.empty());
}

// ---- both exchanges, end to end in memory ----

class Udp4InMemory : public ::testing::Test {
 protected:
  // Makes a client, places it in the world under its LAN and public address, and starts its login.
  // The server knows the client only after the following w.Run, so a test has to run the world
  // before its first send.
  void Join(Drv& d, const tagWJ_ADDR_IPv4_S& local, const tagWJ_ADDR_IPv4_S& pub) {
    d.Client(local, pub, kV);
    w.Add(d, local, pub);
    d.Loop();
  }
  void SetUp() override {
    v.Server(kV);
    w.Add(v, kV, kV);
  }
  World w;
  Drv v, a, b;
};

TEST_F(Udp4InMemory, PeersOnTwoPublicAddressesPunchAHole) {
  const tagWJ_ADDR_IPv4_S aPub = A4("198.18.1.1", 4000), bPub = A4("198.18.2.1", 5000);
  Join(a, A4("10.1.0.2", 4000), aPub);
  Join(b, A4("10.2.0.2", 5000), bPub);
  w.Run();
  ASSERT_TRUE(v.HasPort(aPub) && v.HasPort(bPub));
  // Drops the login traffic, so the counts of messages below concern the exchange alone.
  w.log.clear();

  EXPECT_GT(a.SendData(bPub, &kV, 1), 0);
  w.Run();
  // The order of the exchange: request relayed down to b, b's reply relayed
  // down to a, connect messages both ways, each answered.
  auto down = w.Sent(0x90);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_TRUE(Eq(down[0].out.to, bPub));
  EXPECT_TRUE(Eq(AddrAt(down[0].out.bytes, 4), aPub));
  auto replyDown = w.Sent(0x92);
  ASSERT_EQ(replyDown.size(), 1u);
  EXPECT_TRUE(Eq(replyDown[0].out.to, aPub));
  EXPECT_EQ(replyDown[0].out.bytes[81], 2) << "b's NAT type";
  EXPECT_FALSE(w.Sent(0x93).empty());
  EXPECT_FALSE(w.Sent(0x94).empty());
  // Each message of the exchange, whole.
  const tagWJ_ADDR_IPv4_S aLan = A4("10.1.0.2", 4000), bLan = A4("10.2.0.2", 5000);
  // Only the code, the target's connect address and its NAT type vary between the three messages;
  // the requester's part must stay unchanged on the whole way.
  auto extPxy = [&](uint8_t code, Bytes bConnect, Bytes bType) {
    return Cat({{0, code, 0, 0}, Wire(aPub), Wire(aPub), Wire(bPub), Wire(aPub), Bytes(16, 0), bConnect, Bytes(16, 0),
                {0, 2, 0, 0}, bType});
  };
  // The target's NAT type is still zero on the way down. It first appears in b's reply, as 2, and
  // the relay keeps it.
  EXPECT_EQ(down[0].out.bytes, extPxy(0x90, Wire(bPub), {0, 0, 0, 0}));
  auto reply = w.Sent(0x91);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_TRUE(Eq(reply[0].out.to, kV));
  EXPECT_EQ(reply[0].out.bytes, extPxy(0x91, Wire(bPub), {0, 2, 0, 0}));
  EXPECT_EQ(replyDown[0].out.bytes, extPxy(0x92, Wire(bPub), {0, 2, 0, 0}));
  bool bAnswered = false, aAnswered = false;
  // The log mixes both directions, so each answer is matched by its sender and destination. The
  // two booleans make sure that neither direction is missing, which the comparisons alone would
  // not notice.
  for (const World::Seen& x : w.Sent(0x94)) {
    if (Eq(x.fromPub, aPub) && Eq(x.out.to, bPub)) {
      EXPECT_EQ(x.out.bytes, Cat({{0, 0x94, 0, 0}, Wire(bPub), Wire(bPub), Wire(aPub), Wire(aLan)}));
      aAnswered = true;
    }
    if (Eq(x.fromPub, bPub) && Eq(x.out.to, aPub)) {
      EXPECT_EQ(x.out.bytes, Cat({{0, 0x94, 0, 0}, Wire(aPub), Wire(aPub), Wire(bPub), Wire(bLan)}));
      bAnswered = true;
    }
  }
  EXPECT_TRUE(aAnswered && bAnswered);
  auto holeReplies = w.Sent(0x96);
  ASSERT_FALSE(holeReplies.empty()) << "b's hole request passed a's NAT, opened by a's own";
  EXPECT_TRUE(Eq(holeReplies[0].out.to, bPub));
  EXPECT_EQ(holeReplies[0].out.bytes, Cat({{0, 0x96, 0, 0}, Wire(aPub), Wire(aPub)}));
  for (Drv* d : {&a, &b}) {
    ASSERT_FALSE(d->proc.connects.empty());
    // Looks at the last event only, since the final state has to be a working path whatever was
    // reported before it.
    EXPECT_EQ(d->proc.connects.back().action, 1u);
  }
  EXPECT_TRUE(socktest::Same(a.proc.connects.back().peer, W(bPub)));
  EXPECT_TRUE(socktest::Same(b.proc.connects.back().peer, W(aPub)));

  uint32_t through = 0;
  WJ_ADDR_S peer = W(bPub), local{}, remote{};
  ASSERT_EQ(a.GetPeerInfo(&peer, &through, &local, &remote, nullptr), 1u);
  EXPECT_EQ(through, 7u) << "a cone NAT, not full cone";
  EXPECT_TRUE(socktest::Same(remote, W(bPub)));
  EXPECT_TRUE(socktest::Same(local, W(aPub)));

  b.proc.data.clear();
  EXPECT_GT(a.SendData(bPub, &kV, 1), 0);
  // Checked before the world runs, while the datagram is still in the sender's output list. The
  // hole is confirmed, so no further request goes with it.
  ASSERT_EQ(a.out.size(), 1u);
  EXPECT_EQ(a.out[0].ttl, 0u) << "through the hole: no short time-to-live any more";
  w.Run();
  ASSERT_EQ(b.proc.data.size(), 1u);
  EXPECT_TRUE(socktest::Same(b.proc.data[0].from, W(aPub)));
  EXPECT_EQ(b.proc.data[0].bytes, (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST_F(Udp4InMemory, PeersBehindOneNatMeetOnTheLan) {
  const tagWJ_ADDR_IPv4_S aPub = A4("198.18.1.1", 4000), bPub = A4("198.18.1.1", 4001);
  const tagWJ_ADDR_IPv4_S aLan = A4("10.1.0.2", 4000), bLan = A4("10.1.0.3", 4001);
  Join(a, aLan, aPub);
  Join(b, bLan, bPub);
  w.Run();
  w.log.clear();
  // The public addresses share one IPv4 address, so this send only starts the LAN exchange and is
  // refused. The data arrives with the second send, after both sides have learned a LAN address.
  EXPECT_EQ(a.SendData(bPub, &kV, 1), -1);
  w.Run();
  auto down = w.Sent(0x84);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_TRUE(Eq(down[0].out.to, bPub));
  EXPECT_EQ(down[0].out.bytes, Cat({{0, 0x84, 0, 0}, Wire(aPub), Wire(aLan), Wire(aPub), Wire(bPub), Bytes(8, 0)}));
  auto reply = w.Sent(0x85);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_TRUE(Eq(reply[0].out.to, kV));
  // Differs from the message relayed down to b in its code and in the last slot, which b fills
  // with its LAN address.
  EXPECT_EQ(reply[0].out.bytes, Cat({{0, 0x85, 0, 0}, Wire(aPub), Wire(aLan), Wire(aPub), Wire(bPub), Wire(bLan)}));
  auto replyDown = w.Sent(0x86);
  ASSERT_EQ(replyDown.size(), 1u);
  EXPECT_TRUE(Eq(replyDown[0].out.to, aPub));
  EXPECT_EQ(replyDown[0].out.bytes,
            Cat({{0, 0x86, 0, 0}, Wire(aPub), Wire(aLan), Wire(aPub), Wire(bPub), Wire(bLan)}));
  auto cnnt = w.Sent(0x89);
  ASSERT_FALSE(cnnt.empty());
  EXPECT_TRUE(Eq(cnnt[0].out.to, aLan)) << "b answers the introduction at a's LAN address";
  EXPECT_EQ(cnnt[0].out.bytes, Cat({{0, 0x89, 1, 0}, Wire(bPub), Wire(bLan), Wire(aLan), Wire(aPub), Bytes(8, 0)}));
  EXPECT_FALSE(w.Sent(0x8A).empty());
  for (Drv* d : {&a, &b}) {
    // Each side keeps the hole under the peer's public address, although the hole address inside
    // it is the LAN one.
    CWJSocketUDP4::HOLE_S h = d->Hole(d == &a ? bPub : aPub);
    EXPECT_NE(h.flags & CWJSocketUDP4::HOLE_PRIVATE, 0u);
    EXPECT_TRUE(Eq(h.addrHole, d == &a ? bLan : aLan));
  }
  uint32_t through = 0;
  WJ_ADDR_S peer = W(bPub);
  ASSERT_EQ(a.GetPeerInfo(&peer, &through, nullptr, nullptr, nullptr), 1u);
  // 12 stands for the LAN path alone. A peer also reached through the NAT's public address gives
  // 13.
  EXPECT_EQ(through, 12u);
  b.proc.data.clear();
  EXPECT_GT(a.SendData(bPub, &kV, 1), 0);
  ASSERT_EQ(a.out.size(), 1u);
  EXPECT_TRUE(Eq(a.out[0].to, bLan));
  w.Run();
  ASSERT_EQ(b.proc.data.size(), 1u);
  EXPECT_TRUE(socktest::Same(b.proc.data[0].from, W(aPub))) << "named by its public address";
}

}  // namespace
