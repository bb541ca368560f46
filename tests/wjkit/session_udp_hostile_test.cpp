// Two session layers over loopback through the lossy forwarder (80 ms round
// trip), each over its own connection manager, UDP/IPv4 driver and threads,
// while a stranger on the same host forges session packets in one's name: a
// raw socket writes datagrams whose source is the forwarder's face the victim
// knows as its peer, straight to the victim. The stranger knows both addresses
// and ports, no stamp, and sees no traffic. The session goes on as without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

#include "tests/wjkit/SessionForgery.h"
#include "tests/wjkit/SessionUdp.h"
#include "sim/UdpLossySim.h"

using namespace sessiontest;

namespace {

struct UdpForgeCase {
  const char* name;
  Forge kind;
  uint32_t minMs, maxMs;  // between forged datagrams
  bool mayRestart;        // the victim may take it for a peer that restarted, and handshake once
};

void PrintTo(const UdpForgeCase& c, std::ostream* os) { *os << c.name; }

// The victim's packets are those the forwarder took from it.
struct UdpFigures : Outcome {
  double seconds = 0;  // from the first message until every message arrived at both sides
};

// 40 messages each way, one each way every 50 ms as an owner writes them; with
// a case (and the raw socket), the stranger forges all the while. limit bounds
// the wait for the messages.
UdpFigures Transfer(uint32_t seed, const UdpForgeCase* fc, hostile::RawUdp* raw, int limit) {
  UdpFigures out;
  std::atomic<bool> counting{false};
  std::atomic<size_t> fromVictim{0}, victimInit{0}, misaddressed{0};
  // The peer's stamp as its init packets gave it before the transfer.
  std::atomic<uint32_t> peerStamp{0};
  UdpSide peer("127.0.17.2", "udp-peer"), victim("127.0.17.3", "udp-victim");
  if (!peer.ok || !victim.ok) return out;
  orvsim::UdpLossySim link;
  if (!link.Start("127.0.17.1", ToSock(peer.bound), ToSock(victim.bound))) return out;
  link.SetFaults(orvsim::UdpLinkFaults{0, 0, 40, 0, seed});
  link.SetTap([&](bool fromPeer, const uint8_t* b, size_t n) {
    if (fromPeer) {
      if (uint32_t stamp = InitSender(b, n))
        if (!counting) peerStamp = stamp;
      return;
    }
    if (!counting) return;
    ++fromVictim;
    if (IsInitPacket(b, n)) ++victimInit;
    if (AddressedElsewhere(b, n, peerStamp)) ++misaddressed;
  });
  WJ_ADDR_S viaPeer = FromText("127.0.17.1", link.PortA());
  const int32_t peerSlot = peer.sock.Add(&viaPeer, 0, 0x10000);
  if (peerSlot < 0) return out;
  peer.node.With([&](RecNode& n) { return n.slots[0x10000] = static_cast<uint32_t>(peerSlot); });
  auto connects = [](UdpSide& s) { return s.node.With([](RecNode& n) { return n.connects; }); };
  if (!WaitFor([&] { return connects(peer) > 0 && connects(victim) > 0; }, 30)) return out;
  out.opened = true;
  const uint32_t victimSlot = victim.node.With([](RecNode& n) { return n.slots.begin()->second; });
  const uint32_t victimConnects = connects(victim), peerConnects = connects(peer);
  // The victim knows its peer as the forwarder's face B.
  const WJ_ADDR_S claimed = FromText("127.0.17.1", link.PortB());

  const std::vector<Message> toVictim = PlanOneWay(seed, 1, 40), toPeer = PlanOneWay(seed, 2, 40);
  out.toVictim = toVictim.size();
  out.toPeer = toPeer.size();
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> forged{0};
  std::thread stranger;
  counting = true;
  const auto start = Clock::now();
  if (fc && raw) {
    stranger = std::thread([&] {
      std::mt19937 r(seed * 977 + 1);
      for (uint32_t n = 0; !stop; ++n) {
        if (raw->Send(claimed, victim.bound, Forged(fc->kind, r, n))) ++forged;
        const uint32_t gap = fc->minMs + (fc->maxMs > fc->minMs ? r() % (fc->maxMs - fc->minMs + 1) : 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(gap));
      }
    });
  }
  size_t nextVictim = 0, nextPeer = 0;
  auto distinct = [](UdpSide& s) {
    return s.node.With([](RecNode& n) {
      std::set<uint32_t> ids;
      for (const auto& m : n.got) ids.insert(m.objectId);
      return ids.size();
    });
  };
  out.done = WaitFor(
      [&] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        const size_t due = std::min(toVictim.size(), static_cast<size_t>(ms / 50 + 1));
        while (nextPeer < due && SendMsg(peer.sock, static_cast<uint32_t>(peerSlot), toVictim[nextPeer]) > 0)
          ++nextPeer;
        while (nextVictim < due && SendMsg(victim.sock, victimSlot, toPeer[nextVictim]) > 0) ++nextVictim;
        return distinct(victim) >= toVictim.size() && distinct(peer) >= toPeer.size();
      },
      limit);
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  char name[128] = {};
  victim.sock.GetPeerName(victimSlot, name, sizeof name);
  out.peerName = name;
  stop = true;
  if (stranger.joinable()) stranger.join();
  out.forged = forged;
  // What was still on its way arrives; a double would show now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  counting = false;
  out.victimSent = fromVictim;
  out.victimInit = victimInit;
  out.misaddressed = misaddressed;
  out.victimConnects = connects(victim) - victimConnects;
  out.peerConnects = connects(peer) - peerConnects;
  victim.node.With([&](RecNode& n) {
    out.victimReports = n.Count(WJ_SOCK_EVENT_REPORT);
    out.atVictim = TallyOf(toVictim, n.got);
    return 0;
  });
  out.atPeer = peer.node.With([&](RecNode& n) { return TallyOf(toPeer, n.got); });
  link.Stop();
  return out;
}

class WjSessionUdpHostile : public ::testing::TestWithParam<UdpForgeCase> {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(wjTimerInit(68), 1u); }
  static void TearDownTestSuite() { wjTimerClean(); }
};

// A clean run first, then the same seed with the stranger, in the same test.
TEST_P(WjSessionUdpHostile, TheSessionGoesOnAsIfNoStrangerWereThere) {
  hostile::RawUdp raw;
  std::string why;
  if (!raw.Open(&why)) GTEST_SKIP() << "the stranger cannot forge a source address: " << why;
  const UdpForgeCase& fc = GetParam();
  const UdpFigures clean = Transfer(1, nullptr, nullptr, 60);
  ASSERT_TRUE(clean.opened);
  ASSERT_TRUE(clean.done) << "the clean run itself stalls";
  ASSERT_TRUE(clean.atVictim.Clean(clean.toVictim)) << Describe(clean.atVictim);
  ASSERT_TRUE(clean.atPeer.Clean(clean.toPeer)) << Describe(clean.atPeer);
  // A few seconds past the clean run; the clean run's own time again for a loaded machine.
  const double allowed = 2 * clean.seconds + 5;
  // Some more show how far a failing run gets.
  const UdpFigures f = Transfer(1, &fc, &raw, static_cast<int>(allowed) + 6);
  ASSERT_TRUE(f.opened);
  std::printf("[ figures  ] %s: clean %.2f s, forged %s%.2f s, %s\n", fc.name, clean.seconds,
              f.done ? "" : "unfinished after ", f.seconds, Summary(clean, f).c_str());
  ASSERT_GT(f.forged, 0u) << "the stranger sent nothing";
  EXPECT_TRUE(f.done && f.seconds <= allowed)
      << "every message should arrive within " << allowed << " s; took " << f.seconds << " s"
      << (f.done ? "" : " and still unfinished");
  // The counts are upper bounds only, as a kernel may drop but never add.
  ExpectUnharmed(clean, f, fc.mayRestart, "udp-peer");
}

INSTANTIATE_TEST_SUITE_P(Forgeries, WjSessionUdpHostile,
                         ::testing::Values(UdpForgeCase{"Replies3to10PerSecond", Forge::Reply, 100, 333, false},
                                           UdpForgeCase{"Replies20PerSecond", Forge::Reply, 50, 50, false},
                                           UdpForgeCase{"WrongStampData20PerSecond", Forge::Data, 50, 50, false},
                                           UdpForgeCase{"WrongStampAcks20PerSecond", Forge::Ack, 50, 50, false},
                                           UdpForgeCase{"Queries20PerSecond", Forge::Query, 50, 50, true},
                                           UdpForgeCase{"Mix20PerSecond", Forge::Mix, 50, 50, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
