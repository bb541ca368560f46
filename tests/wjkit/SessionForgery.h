// What the hostile session tests share: the packets a stranger forges in a
// peer's name, written from the byte layouts with every stamp a guess, the
// tally of what arrived against what was sent, and the judgement of a run
// under the stranger against a clean run of the same seed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/HostilePeer.h"
#include "tests/support/SessionPipe.h"

namespace sessiontest {

enum class Forge { Reply, Data, Ack, Query, Mix };

// One forged packet, written from the byte layouts; every stamp in it is a guess.
inline hostile::Bytes Forged(Forge kind, std::mt19937& r, uint32_t n) {
  if (kind == Forge::Mix) kind = static_cast<Forge>(n % 4);
  switch (kind) {
    case Forge::Reply:
      return hostile::SessionInit(2, r(), r(), "forged");
    case Forge::Data: {
      // Sequences near the real ones, so that a fragment that got past the
      // stamp would land in the receive queue.
      hostile::Bytes payload(1 + r() % 1280);
      for (auto& b : payload) b = static_cast<uint8_t>(r());
      const uint8_t flags = static_cast<uint8_t>(1 | (r() % 2 ? 2 : 0));
      return hostile::SessionData(r(), r() % 64, flags, static_cast<uint8_t>(r() % 4), payload);
    }
    case Forge::Ack: {
      const uint8_t kindByte = static_cast<uint8_t>(r() % 2);
      const uint8_t priority = static_cast<uint8_t>(r() % 4);
      const uint32_t stamp = r(), next = r() % 64;
      return hostile::SessionAck(kindByte, priority, stamp, next, kindByte ? 0 : static_cast<uint16_t>(r() % 17));
    }
    case Forge::Query:
    case Forge::Mix:
      break;
  }
  // A query as a peer that lost its state would send it (receiver stamp 0) or one that guesses.
  const uint32_t receiver = n % 2 ? r() : 0;
  return hostile::SessionInit(1, receiver, r(), "forged");
}

// What the victim sends, as the counts below read it.
inline uint32_t WireBe32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline bool IsInitPacket(const uint8_t* p, size_t n) { return n > 1 && (p[1] == 1 || p[1] == 2); }
// The sender stamp of an init packet, 0 for any other.
inline uint32_t InitSender(const uint8_t* p, size_t n) { return n >= 140 && IsInitPacket(p, n) ? WireBe32(p + 8) : 0; }
// A fragment or acknowledgement addressed to any stamp but this one.
inline bool AddressedElsewhere(const uint8_t* p, size_t n, uint32_t stamp) {
  return n >= 16 && (p[1] == 5 || p[1] == 6) && WireBe32(p + 4) != stamp;
}

// Messages of one direction; the object id tells them apart.
inline std::vector<Message> PlanOneWay(uint32_t seed, uint32_t dir, size_t count) {
  std::mt19937 r(seed * 2 + dir);
  std::vector<Message> out;
  for (size_t k = 0; k < count; ++k) {
    Message m{};
    m.priority = r() % 4;
    m.objectId = dir << 24 | static_cast<uint32_t>(k + 1);
    m.code = static_cast<uint16_t>(r());
    m.param = static_cast<uint16_t>(r());
    m.extra = r();
    m.data = Bytes(1 + r() % 3000, r());
    out.push_back(m);
  }
  return out;
}

// What arrived against what was sent, within each priority.
struct Tally {
  size_t once = 0, again = 0, early = 0, wrong = 0, lost = 0;
  bool Clean(size_t sent) const { return once == sent && again + early + wrong + lost == 0; }
};

inline Tally TallyOf(const std::vector<Message>& sent, const std::vector<Message>& got) {
  Tally t;
  std::vector<size_t> next(4, 0);
  std::vector<std::vector<size_t>> order(4);
  for (size_t k = 0; k < sent.size(); ++k) order[sent[k].priority].push_back(k);
  std::set<uint32_t> seen;
  for (const auto& m : got) {
    const uint32_t k = (m.objectId & 0xFFFFFF) - 1;
    if (k >= sent.size() || (m.objectId >> 24) != (sent[k].objectId >> 24) || !(m == sent[k])) {
      ++t.wrong;
      continue;
    }
    auto& o = order[m.priority];
    size_t& n = next[m.priority];
    if (!seen.insert(m.objectId).second) {
      ++t.again;
    } else if (n < o.size() && o[n] == k) {
      ++t.once;
      ++n;
    } else {
      ++t.early;  // a message before it is missing
      for (size_t j = 0; j < o.size(); ++j)
        if (o[j] == k) n = j + 1;
    }
  }
  t.lost = sent.size() - seen.size();
  return t;
}

inline std::string Describe(const Tally& t) {
  return std::to_string(t.once) + " once, " + std::to_string(t.again) + " again, " + std::to_string(t.early) +
         " out of order, " + std::to_string(t.wrong) + " wrong, " + std::to_string(t.lost) + " lost";
}

// What a transfer under a stranger is judged by; the counts cover the transfer only.
struct Outcome {
  bool opened = false, done = false;
  uint32_t forged = 0;
  size_t toVictim = 0, toPeer = 0;
  Tally atVictim, atPeer;
  uint32_t victimConnects = 0, peerConnects = 0;
  size_t victimSent = 0, victimInit = 0;
  size_t misaddressed = 0;  // the victim's fragments and acknowledgements to a stamp not the peer's
  size_t victimReports = 0;
  std::string peerName;  // as the victim has it at the end
};

inline std::string Summary(const Outcome& clean, const Outcome& f) {
  return std::to_string(f.forged) + " forged; at the victim " + Describe(f.atVictim) + "; at the peer " +
         Describe(f.atPeer) + "; victim sent " + std::to_string(f.victimSent) + " (clean " +
         std::to_string(clean.victimSent) + "), " + std::to_string(f.victimInit) + " init (clean " +
         std::to_string(clean.victimInit) + "), " + std::to_string(f.misaddressed) +
         " to a stranger's stamp; connects victim " + std::to_string(f.victimConnects) + " peer " +
         std::to_string(f.peerConnects);
}

// Everything but the time: every message once and in order both ways; no
// restart of the established session (one handshake where the forgery may
// stand for a peer that restarted), at most one of the real peer's; the
// victim's handshake packets rate-limited and all it sends well below one
// packet per forged one; the peer's name and stamp as they were.
inline void ExpectUnharmed(const Outcome& clean, const Outcome& f, bool mayRestart, const std::string& peerName) {
  EXPECT_TRUE(f.atVictim.Clean(f.toVictim)) << "at the victim: " << Describe(f.atVictim);
  EXPECT_TRUE(f.atPeer.Clean(f.toPeer)) << "at the peer: " << Describe(f.atPeer);
  EXPECT_LE(f.victimConnects, clean.victimConnects + (mayRestart ? 1u : 0u)) << "the victim restarted";
  EXPECT_LE(f.peerConnects, clean.peerConnects + 1) << "the real peer was made to restart";
  EXPECT_LE(f.victimInit, clean.victimInit + 2 + f.forged / 10);
  EXPECT_LE(f.victimSent, clean.victimSent + 20 + f.forged / 2);
  EXPECT_EQ(f.peerName, peerName) << "a forged init packet renamed the peer";
  if (f.peerConnects == clean.peerConnects) {
    EXPECT_EQ(f.misaddressed, 0u) << "the victim took a forged stamp for its peer's";
  }
  EXPECT_EQ(f.victimReports, 0u) << "the victim reported the session dropped";
}

}  // namespace sessiontest
