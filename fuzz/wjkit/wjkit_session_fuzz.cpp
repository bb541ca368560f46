// Session packets from a peer that may be anything: two established session
// layers over the in-memory pipe, with a transfer under way, get the packets
// the input describes (with the receiver's true stamp patched in on request,
// so that they reach past the stamp check), interleaved with steps of the pipe
// and the owners' own sends and reads.
#include <cstdlib>
#include <cstring>

#include "tests/support/SessionPipe.h"

using namespace sessiontest;

namespace {

uint32_t OwnStamp(const PipeEnd& e) {
  for (auto it = e.m_sent.rbegin(); it != e.m_sent.rend(); ++it)
    if ((*it)[1] == WJ_SK_TYPE_INITQ || (*it)[1] == WJ_SK_TYPE_INITR)
      return (uint32_t((*it)[8]) << 24) | (uint32_t((*it)[9]) << 16) | (uint32_t((*it)[10]) << 8) | (*it)[11];
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  Pipe pipe(1);
  Side a(pipe, 2, "a"), b(pipe, 3, "b");
  if (!a.ok || !b.ok) std::abort();
  int32_t slot = a.Open(b);
  if (slot < 0 || !pipe.RunUntil([&] { return a.node.connects > 0 && b.node.connects > 0; }, 500)) std::abort();
  uint32_t bslot = b.node.slots.begin()->second;
  for (uint32_t k = 0; k < 6; ++k) SendMsg(a.sock, static_cast<uint32_t>(slot), Message{k % 4, k, 1, 0, 0, Bytes(900 * k + 1, k)});
  pipe.Step();

  size_t at = 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  while (at < size) {
    uint8_t op = next();
    switch (op & 3) {
      case 0:
      case 1: {
        Side& to = (op & 3) == 0 ? b : a;
        Side& from = (op & 3) == 0 ? a : b;
        size_t len = next();
        if (op & 0x80) len += 1024;  // up to the largest fragment and past it
        std::vector<uint8_t> pkt(len);
        for (auto& c : pkt) c = next();
        if ((op & 4) && len >= 2) {
          static const uint8_t types[4] = {WJ_SK_TYPE_INITQ, WJ_SK_TYPE_INITR, WJ_SK_TYPE_DATA, WJ_SK_TYPE_ACK};
          pkt[0] = 0;
          pkt[1] = types[(op >> 4) & 3];
        }
        if ((op & 8) && len >= 8) {
          uint32_t st = OwnStamp(to.end);
          pkt[4] = uint8_t(st >> 24), pkt[5] = uint8_t(st >> 16), pkt[6] = uint8_t(st >> 8), pkt[7] = uint8_t(st);
        }
        // Bit 6: from an address with no session (a pending incoming one).
        WJ_ADDR_S src = (op & 0x40) ? Addr(200 + (op & 7), 9) : from.end.m_self;
        pipe.Hand(src, to.end.m_self, pkt);
        break;
      }
      case 2: {
        uint32_t steps = next() % 64;
        for (uint32_t k = 0; k < steps; ++k) pipe.Step();
        break;
      }
      default: {
        uint8_t what = next();
        if (what & 1) {
          Message m{static_cast<uint32_t>(what >> 1) % 5, what, what, 0, 0, Bytes(size_t(next()) * 40, what)};
          SendMsg((what & 2) ? b.sock : a.sock, (what & 2) ? bslot : static_cast<uint32_t>(slot), m, what,
                  (what >> 4) & 0xB);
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
  // Whatever happened, the layers keep running and come apart cleanly.
  for (int k = 0; k < 200; ++k) pipe.Step();
  a.sock.Delete(static_cast<uint32_t>(slot));
  pipe.Step();
  return 0;
}
