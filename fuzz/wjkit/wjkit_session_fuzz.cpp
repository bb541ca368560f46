// Session packets from a peer that may be anything: two established session
// layers over the in-memory pipe, with a transfer under way, get the packets
// the input describes (with the receiver's true stamp patched in on request,
// so that they reach past the stamp check), fragments forged at the sequence
// the receiver expects with any flags, interleaved with steps of the pipe, the
// owners' own sends, and reads into small, exact and one-short buffers.
// One rig serves the whole process: each input starts from a fresh session.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tests/support/SessionPipe.h"

using namespace sessiontest;

namespace {

uint32_t Be32(const std::vector<uint8_t>& p, size_t at) {
  return (uint32_t(p[at]) << 24) | (uint32_t(p[at + 1]) << 16) | (uint32_t(p[at + 2]) << 8) | p[at + 3];
}

uint32_t OwnStamp(const PipeEnd& e) {
  for (auto it = e.m_sent.rbegin(); it != e.m_sent.rend(); ++it)
    if ((*it)[1] == WJ_SK_TYPE_INITQ || (*it)[1] == WJ_SK_TYPE_INITR) return Be32(*it, 8);
  return 0;
}

// The next sequence the end's layer expects on p, as its last acknowledgement said.
uint32_t Expected(const PipeEnd& e, uint8_t p) {
  for (auto it = e.m_sent.rbegin(); it != e.m_sent.rend(); ++it)
    if ((*it)[1] == WJ_SK_TYPE_ACK && (*it)[3] == p) return Be32(*it, 8);
  return 0;
}

// Payload bytes that tell messages apart, made without a random engine (which
// would cost more than the session layer itself under coverage tracing).
std::vector<uint8_t> Fill(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n, static_cast<uint8_t>(seed * 131u));
  if (n > 0) v[n - 1] = static_cast<uint8_t>(n);
  return v;
}

struct Rig {
  Pipe pipe{1};
  Side a{pipe, 2, "a"};
  Side b{pipe, 3, "b"};
  int32_t slot = -1;
  uint32_t bslot = 0;

  // What a run recorded goes with it, capacity too: a run that frees what it
  // allocated spares the fuzzer a leak check after every input.
  static void Forget(Side& s) {
    std::vector<Event>().swap(s.node.events);
    std::vector<Message>().swap(s.node.got);
    s.node.slots.clear();
    s.node.connects = 0;
    s.node.nextParam = 0x10000;
    s.node.take = true;
    s.node.readSize = 2048;
    std::vector<std::vector<uint8_t>>().swap(s.end.m_sent);
    s.end.m_mute = false;
  }

  // Back to two layers with no session, no pending peer and nothing in flight.
  void Clear() {
    a.node.accept = b.node.accept = false;
    for (int k = 0; k < 2; ++k) {
      a.sock.Reset(0);
      b.sock.Reset(0);
      pipe.Clear();
      pipe.Pump();
    }
    a.node.accept = b.node.accept = true;
    Forget(a);
    Forget(b);
    if (a.sock.SetName("a") != 1 || b.sock.SetName("b") != 1) std::abort();
  }

  bool Open() {
    slot = a.Open(b);
    if (slot < 0 || !pipe.RunUntil([&] { return a.node.connects > 0 && b.node.connects > 0; }, 500)) return false;
    bslot = b.node.slots.begin()->second;
    return true;
  }
};

Rig& TheRig() {
  static Rig* rig = [] {
    Rig* r = new Rig;
    if (!r->a.ok || !r->b.ok) std::abort();
    Rig::Forget(r->a);
    Rig::Forget(r->b);
    return r;
  }();
  return *rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  Rig& rig = TheRig();
  if (!rig.Open()) std::abort();
  Side& a = rig.a;
  Side& b = rig.b;
  const uint32_t slot = static_cast<uint32_t>(rig.slot);
  const uint32_t bslot = rig.bslot;
  for (uint32_t k = 0; k < 6; ++k) SendMsg(a.sock, slot, Message{k % 4, k, 1, 0, 0, Fill(600 * k + 1, k)});
  rig.pipe.Step();

  size_t at = 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  while (at < size) {
    uint8_t op = next();
    switch (op & 7) {
      case 0:
      case 1: {
        Side& to = (op & 1) == 0 ? b : a;
        Side& from = (op & 1) == 0 ? a : b;
        size_t len = next();
        if (op & 0x80) len += 1024;  // up to the largest fragment and past it
        std::vector<uint8_t> pkt(len);
        for (auto& c : pkt) c = next();
        if ((op & 0x10) && len >= 2) {
          static const uint8_t types[4] = {WJ_SK_TYPE_INITQ, WJ_SK_TYPE_INITR, WJ_SK_TYPE_DATA, WJ_SK_TYPE_ACK};
          pkt[0] = 0;
          pkt[1] = types[(op >> 2) & 3];
        }
        if ((op & 0x20) && len >= 8) {
          uint32_t st = OwnStamp(to.end);
          pkt[4] = uint8_t(st >> 24), pkt[5] = uint8_t(st >> 16), pkt[6] = uint8_t(st >> 8), pkt[7] = uint8_t(st);
        }
        // Bit 6: from an address with no session (a pending incoming one).
        WJ_ADDR_S src = (op & 0x40) ? Addr(200 + ((op >> 2) & 3), 9) : from.end.m_self;
        rig.pipe.Hand(src, to.end.m_self, pkt);
        break;
      }
      case 2: {
        uint32_t steps = next() % 64;
        for (uint32_t k = 0; k < steps; ++k) rig.pipe.Step();
        break;
      }
      case 3: {
        // A fragment forged at (or just past) the sequence b expects, with any
        // flags, object and code, and a payload of up to the largest a packet holds.
        const uint8_t p = (op >> 3) & 3;
        const uint8_t flags = next();
        const uint8_t what = next();
        size_t len = 1 + next() * 5u + (what & 7);
        if (len > 1312) len = 1312;
        WJ_SK_DATA_S h{};
        h.flags = flags;
        h.priority = p;
        h.recvStamp = OwnStamp(b.end);
        h.sequence = Expected(b.end, p) + ((op >> 5) & 3);
        h.objectId = (what >> 3) & 1;
        h.code = (what >> 4) & 1;
        std::vector<uint8_t> pkt(24 + len, what);
        wjSkDataWrite(pkt.data(), 24, h);
        rig.pipe.Hand(a.end.m_self, b.end.m_self, pkt);
        break;
      }
      case 4: {
        // b's owner reads by hand, or lets its node read as events come.
        b.node.take = (op & 8) != 0;
        b.node.readSize = 1 + next() * 64u;
        break;
      }
      case 5: {
        // A read into a buffer of the exact size of the waiting message, one
        // short of it, or small; the bytes past the given length stay as they were.
        const uint32_t p = (op >> 3) & 7;
        int32_t want = b.sock.ReceiveRemain(bslot, p > 3 ? 0 : p);
        uint32_t room = 0;
        switch ((op >> 6) & 3) {
          case 0: room = want > 0 ? static_cast<uint32_t>(want) : 0; break;
          case 1: room = want > 1 ? static_cast<uint32_t>(want) - 1 : 0; break;
          case 2: room = 1 + next() * 8u; break;
          default: room = 1 + next() * 64u; break;
        }
        std::vector<uint8_t> block(room + 64, 0x5A);
        tagWJ_SK_BUF_S r{};
        r.uCode = (op & 0x40) && (op & 8) ? 1 : 0xFFFF;
        r.uPriority = p;
        r.uLength = room;
        r.pData = block.data();
        int32_t n = b.sock.Receive(bslot, r, 0);
        if (n > 0 && static_cast<uint32_t>(n) > room) std::abort();
        if (std::count(block.begin() + room, block.end(), 0x5A) != 64)
          std::abort();
        break;
      }
      default: {
        uint8_t what = next();
        if (what & 1) {
          Message m{static_cast<uint32_t>(what >> 1) % 5, what, what, 0, 0, Fill(size_t(next()) * 40, what)};
          SendMsg((what & 2) ? b.sock : a.sock, (what & 2) ? bslot : slot, m, what, (what >> 4) & 0xB);
        } else {
          std::vector<uint8_t> room(size_t(next()) * 64);
          tagWJ_SK_BUF_S r{};
          r.uCode = 0xFFFF;
          r.uPriority = (what >> 1) % 6;
          r.uLength = static_cast<uint32_t>(room.size());
          r.pData = room.data();
          b.sock.Receive(bslot, r, 0);
          b.sock.ReceiveRemain(bslot, (what >> 4) & 3);
        }
        break;
      }
    }
  }
  // Whatever happened, the layers keep running (their timers too) and come apart cleanly.
  for (int k = 0; k < 25; ++k) rig.pipe.Step();
  a.sock.Delete(slot);
  rig.pipe.Step();
  rig.Clear();
  return 0;
}
