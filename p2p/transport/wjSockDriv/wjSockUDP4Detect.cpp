// NAT detection and keep-alive of the UDP/IPv4 driver (see wjSockUDP4Detect.h).
#include "p2p/transport/wjSockDriv/wjSockUDP4Detect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "p2p/transport/wjBytes.h"
#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSockDriv/wjSockIO.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Holes.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Sock.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Traversal.h"

namespace {

enum : uint32_t {
  // Request gaps, in ticks, while the public address is unknown: 3 for the first three tries, then
  // 3 times the number of tries, so 9, 12, 15 and on.
  kLoopTriesFast = 3,
  // Requests a proxy slot may leave unanswered before SendExtLoopRequest marks it for replacement.
  kExtLoopTries = 11,
  kSettleTries = 3,
  kSettleSeconds = 3,
  // The keep-alive test tries waits of 60, 55 and so on down to 15; the next value, 10, is below
  // the floor of 11 and ends it.
  kDetectFirstWait = 60,
  kDetectStep = 5,
  kDetectFloor = 11,
};

}  // namespace

// The initializer of m_Nat follows the field order natType, natKeep, symRoute, sameIP, portStart,
// portRange, so the default keep time is in place before any reply comes.
CWJUdp4NatDetect::CWJUdp4NatDetect(CWJUdp4Sock& sock, CWJUdp4Holes& holes, CWJUdp4Traversal& traversal)
    : m_Sock(sock), m_Holes(holes), m_Trav(traversal), m_uLoopTries(0), m_uLoopTick(0), m_Pxy(), m_uNatPending(0),
      m_Nat{0, kNatKeepDefault, 0, 0, 0, 0}, m_hDetect(-1), m_uDetectWait(0), m_uDetectStart(0), m_uDetectSeq(0) {}

CWJUdp4NatDetect::~CWJUdp4NatDetect() { DetectClean(); }

void CWJUdp4NatDetect::Clean() {
  DetectClean();
  m_uLoopTries = m_uLoopTick = 0;
  for (auto& p : m_Pxy) p = PXY_SLOT_S();
  m_uNatPending = 0;
  m_Nat = WJ_UDP4_NAT_S{};
}

// With the count at zero, RequestPubAddr goes back to its shortest gap.
void CWJUdp4NatDetect::Opened(const CWJUdp4Lock& lock) { m_uLoopTries = 0; }

void CWJUdp4NatDetect::Closed(const CWJUdp4Lock& lock) {
  m_uLoopTries = 0;
  // Starting the gap now keeps RequestPubAddr from asking again at once.
  m_uLoopTick = m_Sock.Tick();
}

// Restarts the gap that RequestPubAddr measures, so the next request is due a full interval from
// now.
void CWJUdp4NatDetect::ServerSeen(const CWJUdp4Lock& lock) { m_uLoopTick = m_Sock.Tick(); }

// The reference leads to shared state: use it only while the lock passed in is held.
WJ_UDP4_NAT_S& CWJUdp4NatDetect::Nat(const CWJUdp4Lock& lock) { return m_Nat; }

// Marks the NAT data as unreported. Loop requests then carry it until a reply acknowledges it in
// ActLoopReply, so a lost datagram needs no handling here.
void CWJUdp4NatDetect::SendNatInfo() {
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    m_uNatPending = 1;
  }
  SendLoopRequest();
}

// Meant to be called often; it limits its own rate. One request serves both to learn the public
// address and, once that is known, to keep the NAT mapping open at the interval natKeep.
void CWJUdp4NatDetect::RequestPubAddr() {
  bool ext = false;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    if (m_Sock.Server() || m_Sock.Self(lock).proxyClass != CWJUdp4Sock::CLASS_PUBLIC) return;
    // A host that is itself on a public address has no mapping to keep, so it stops asking once
    // its type is known.
    if (m_Sock.Self(lock).localClass == CWJUdp4Sock::CLASS_PUBLIC && m_Nat.natType != 0) return;
    uint32_t interval;
    if (m_Sock.Self(lock).pub.ip == 0)
      interval = m_uLoopTries < kLoopTriesFast ? kLoopTriesFast : kLoopTriesFast * m_uLoopTries;
    else
      interval = m_Nat.natKeep;
    uint32_t tick = m_Sock.Tick();
    // The unsigned difference stays right when the tick counter wraps.
    if (tick - m_uLoopTick < interval) return;
    m_uLoopTick = tick;
    ++m_uLoopTries;
    // With several public addresses in use, the other proxies are asked at the same pace, which
    // also refreshes what they see.
    ext = m_Sock.Self(lock).pub.ip != 0 && (m_Nat.natType & WJ_UDP4_NAT_MULTI_IP);
  }
  SendLoopRequest();
  if (ext) SendExtLoopRequest();
}

// Builds the message under the lock and sends it after release. It takes the lock itself, so the
// callers here end their own locked block first.
void CWJUdp4NatDetect::SendLoopRequest() {
  uint8_t msg[WJ_UDP4_LOOP_SIZE];
  tagWJ_ADDR_IPv4_S to;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    tagWJ_ADDR_IPv4_S slots[3];
    for (int i = 0; i < 3; ++i) {
      slots[i] = m_Pxy[i].addr;
      // The slot's state travels in the second field; bit 0 tells the init proxy that this proxy
      // did not answer.
      slots[i].second = static_cast<uint16_t>(m_Pxy[i].state);
    }
    WJ_UDP4_NAT_S nat{m_Nat.natType, m_Nat.natKeep, m_Nat.symRoute, m_Nat.sameIP, m_Nat.portStart, m_Nat.portRange};
    // NAT data goes along only while a report is pending; otherwise the null pointer leaves it
    // out.
    wjUdp4LoopRequestPut(msg, m_Sock.Self(lock).local, slots, m_uNatPending == 1 ? &nat : nullptr);
    to = m_Sock.Self(lock).proxy;
  }
  if (to.ip != 0) m_Sock.Send(msg, sizeof msg, to, 0);
}

// Takes the public address, the NAT data and the three proxies from the init proxy's reply.
// Decisions are made under the lock and kept in ext and detect, because the follow-up calls take
// the lock themselves.
void CWJUdp4NatDetect::ActLoopReply(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf, uint32_t nowMs) {
  WJ_UDP4_LOOP_REPLY_S r;
  if (!wjUdp4LoopReplyGet(buf.data + buf.offset, buf.length, &r)) return;
  bool ext = false, detect = false;
  tagWJ_ADDR_IPv4_S pub;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    // Only the init proxy may set these values; a reply from another source changes nothing.
    if (!CWJUdp4Sock::SameAddr(from, m_Sock.Self(lock).proxy)) return;
    uint32_t oldIP = m_Sock.Self(lock).pub.ip;
    m_Sock.Self(lock).pub = r.pub;
    pub = r.pub;
    m_uLoopTries = 0;
    wjLogOut(3, "SocketUDP4::ActLoopReply, AddrPub=%u.%u.%u.%u:%u", WJ_IP4(pub), unsigned(pub.port));
    if (r.hasNat) {
      // The reply's NAT data is adopted only when nothing of our own is pending. Otherwise ours is
      // newer, and the reply counts just as an acknowledgement, given by bit 0 of its flags.
      if (m_uNatPending == 0) {
        if (r.nat.natKeep >= kDetectFloor) {
          m_Nat.natKeep = r.nat.natKeep;
          // A usable keep time has arrived, so a running measurement is dropped.
          if (m_hDetect >= 0) {
            close(m_hDetect);
            m_hDetect = -1;
            m_uDetectWait = m_uDetectStart = 0;
          }
        } else {
          m_Nat.natKeep = kNatKeepDefault;
        }
        m_Nat.natType = r.nat.natType;
        m_Nat.symRoute = r.nat.symRoute;
        m_Nat.sameIP = r.nat.sameIP;
        if (m_Nat.symRoute == 2) {
          m_Nat.portRange = r.nat.portRange;
          m_Nat.portStart = r.nat.portStart;
        }
        m_Trav.ResendExtProxy(lock);
        wjLogOut(3,
                 "SocketUDP4::ActLoopReply, NatType=%u, NatFlag=%u, NatKeep=%u, SymmetRute=%u, "
                 "SameIP=%u.%u.%u.%u, uPortStart=%u, uPortRange=%u",
                 m_Nat.natType & 0xFF, m_Nat.natType & ~0xFFu, m_Nat.natKeep, m_Nat.symRoute, WJ_IPN(m_Nat.sameIP),
                 m_Nat.portStart, m_Nat.portRange);
      } else if (r.flags & 1) {
        m_uNatPending = 0;
      }
    }
    bool changed = false;
    for (int i = 0; i < 3; ++i) {
      PXY_SLOT_S& s = m_Pxy[i];
      // A slot counts as changed if we had reported it as silent or if a known address was
      // replaced. Filling an empty slot does not count; on a first reply the unknown NAT type
      // starts the round instead.
      if ((s.state & 1) || (s.addr.ip != 0 && !CWJUdp4Sock::SameAddr(s.addr, r.pxy[i]))) changed = true;
      s.addr.ip = r.pxy[i].ip;
      s.addr.port = r.pxy[i].port;
      s.addr.second = 0;
      s.state = 0;
    }
    // A new round of observations is also due when the first public port lies below the stored
    // range, for example port 30000 with portStart 40000: UpdateNatPort only moves the start
    // upwards and could not correct that.
    if (changed || (m_Nat.natType & 0xFF) == 0 ||
        ((m_Nat.natType & 0xFF) == 3 && oldIP == 0 && m_Nat.symRoute == 2 && pub.port < m_Nat.portStart)) {
      for (auto& s : m_Pxy) {
        // Old observations must go, or CheckNatInfo would take the slots as settled and classify
        // on stale addresses.
        s.seen = tagWJ_ADDR_IPv4_S();
        s.tries = 0;
      }
      ext = true;
    }
    wjLogOut(3,
             "SocketUDP4::ActLoopReply, Pxy0=%u.%u.%u.%u:%u, Pxy1=%u.%u.%u.%u:%u, Pxy2=%u.%u.%u.%u:%u",
             WJ_IP4(m_Pxy[0].addr), unsigned(m_Pxy[0].addr.port), WJ_IP4(m_Pxy[1].addr), unsigned(m_Pxy[1].addr.port),
             WJ_IP4(m_Pxy[2].addr), unsigned(m_Pxy[2].addr.port));
    detect = m_Nat.natKeep < kDetectFloor;
  }
  if (ext) SendExtLoopRequest();
  // The listener is called with the lock released, so it may call back into the driver.
  if (m_Sock.Proc()) {
    WJ_ADDR_S a = CWJUdp4Sock::ToAddr(pub);
    m_Sock.Proc()->OnAddrUpdate(WJ_ADDR_TYPE_UDP4, &a);
  }
  if (detect) DetectInit(nowMs);
  UpdateNatPort(pub);
}

// Asks each known proxy which address it sees us at. There is no interval in here: the caller sets
// the pace, and every call uses up one try per slot.
void CWJUdp4NatDetect::SendExtLoopRequest() {
  struct Out {
    tagWJ_ADDR_IPv4_S to;
    bool send;
  } out[3] = {};
  bool loop = false;
  uint8_t msg[WJ_UDP4_EXT_LOOP_SIZE];
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    wjUdp4AddrMsgPut(msg, WJ_UDP4_EXT_LOOP_REQUEST, m_Sock.Self(lock).pub);
    uint32_t tick = m_Sock.Tick();
    for (int i = 0; i < 3; ++i) {
      PXY_SLOT_S& s = m_Pxy[i];
      if (s.addr.ip == 0) continue;
      if (s.tries < kExtLoopTries) {
        s.tick = tick;
        ++s.tries;
        out[i] = {s.addr, true};
      } else {
        // Reported to the init proxy, which names another one.
        s.state |= 1;
        loop = true;
      }
    }
  }
  for (const Out& o : out)
    if (o.send) m_Sock.Send(msg, sizeof msg, o.to, 0);
  if (loop) SendLoopRequest();
}

void CWJUdp4NatDetect::ActExtLoopRequest(const tagWJ_ADDR_IPv4_S& from) {
  wjLogOut(3, "SocketUDP4::ActExtLoopRequest");
  // Answered only to the datagram's own source (the address the request names is
  // not trusted), and only a few times per source and second.
  if (!m_Sock.AnswerAllowed(from.ip)) return;
  uint8_t msg[WJ_UDP4_EXT_LOOP_SIZE];
  // The reply carries the source address as it arrived here, which is what the asker cannot see
  // from behind its NAT.
  wjUdp4AddrMsgPut(msg, WJ_UDP4_EXT_LOOP_REPLY, from);
  m_Sock.Send(msg, sizeof msg, from, 0);
  wjLogOut(3, "SocketUDP4::ActExtLoopRequest finish, Addr=%u.%u.%u.%u:%u", WJ_IP4(from), unsigned(from.port));
}

void CWJUdp4NatDetect::ActExtLoopReply(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf) {
  tagWJ_ADDR_IPv4_S seen;
  wjUdp4WireAddrGet(buf.data + buf.offset + 4, &seen);
  seen.second = 0;
  wjLogOut(3, "SocketUDP4::ActExtLoopReply, AddrPubExt=%u.%u.%u.%u:%u", WJ_IP4(seen), unsigned(seen.port));
  bool check = false;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    for (PXY_SLOT_S& s : m_Pxy) {
      if (s.addr.ip == 0 || !CWJUdp4Sock::SameAddr(s.addr, from)) continue;
      // A repeated observation brings nothing new, so the NAT is checked again only when this
      // proxy sees a different address than before.
      check = !CWJUdp4Sock::SameAddr(s.seen, seen);
      s.seen = seen;
      s.tick = m_Sock.Tick();
      s.tries = 0;
      break;
    }
  }
  if (check) CheckNatInfo();
}

// Compares the public address with what the other proxies saw and stores a changed classification.
// Returns 1 if something changed and was reported, 0 if it is too early, there is too little to
// compare, or the result is the same.
uint32_t CWJUdp4NatDetect::CheckNatInfo() {
  WJ_UDP4_NAT_S nat;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    uint32_t tick = m_Sock.Tick();
    for (const PXY_SLOT_S& s : m_Pxy) {
      // A silent proxy must not block the result. Each request renews s.tick, so such a slot
      // settles at its fourth request, or once 3 ticks pass without another.
      bool settled = s.addr.ip == 0 || s.seen.ip != 0 || s.tries > kSettleTries || tick - s.tick >= kSettleSeconds;
      if (!settled) return 0;
    }
    tagWJ_ADDR_IPv4_S obs[4];
    uint32_t n = 0;
    obs[n++] = m_Sock.Self(lock).pub;
    for (const PXY_SLOT_S& s : m_Pxy)
      if (s.seen.ip != 0) obs[n++] = s.seen;
    // One address alone shows nothing about how the NAT treats different destinations.
    if (n < 2) return 0;
    nat = WJ_UDP4_NAT_S{m_Nat.natType, m_Nat.natKeep, m_Nat.symRoute, m_Nat.sameIP, m_Nat.portStart, m_Nat.portRange};
    wjUdp4NatClassify(obs, n, m_Sock.Self(lock).proxy.port, m_Pxy[0].addr.port, &nat);
    // The port range counts only for symRoute 2; comparing it otherwise would cause needless
    // reports.
    bool changed = nat.natType != m_Nat.natType || nat.symRoute != m_Nat.symRoute || nat.sameIP != m_Nat.sameIP ||
                   (nat.symRoute == 2 && (nat.portStart != m_Nat.portStart || nat.portRange != m_Nat.portRange));
    if (!changed) return 0;
    m_Nat.natType = nat.natType;
    m_Nat.symRoute = nat.symRoute;
    m_Nat.sameIP = nat.sameIP;
    if (nat.symRoute == 2) {
      m_Nat.portStart = nat.portStart;
      m_Nat.portRange = nat.portRange;
    }
    m_uNatPending = 1;
    m_Trav.ResendExtProxy(lock);
    wjLogOut(3,
             "SocketUDP4::HelperCheckNatInfo, NatType=%u, NatFlag=%u, NatKeep=%u, SymmetRute=%u, "
             "SameIP=%u.%u.%u.%u, uPortStart=%u, uPortRange=%u",
             m_Nat.natType & 0xFF, m_Nat.natType & ~0xFFu, m_Nat.natKeep, m_Nat.symRoute, WJ_IPN(m_Nat.sameIP),
             m_Nat.portStart, m_Nat.portRange);
  }
  SendLoopRequest();
  return 1;
}

// Follows a NAT that hands out rising ports. With portStart 40000, a seen port of 40010 moves the
// start to 40010, while 39990 or another IP changes nothing.
void CWJUdp4NatDetect::UpdateNatPort(const tagWJ_ADDR_IPv4_S& seen) {
  bool loop = false;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    if ((m_Nat.natType & 0xFF) != 3 || (m_Nat.symRoute != 1 && m_Nat.symRoute != 2)) return;
    if (seen.ip != m_Nat.sameIP || seen.port <= m_Nat.portStart) return;
    m_Nat.portStart = seen.port;
    wjLogOut(3, "SocketUDP4::HelperUpdateNatPort, Changed. uPort=%u", m_Nat.portStart);
    // For symRoute 1 the new start is only kept locally; for 2 it is also reported.
    if (m_Nat.symRoute == 2) {
      m_uNatPending = 1;
      m_Trav.ResendExtProxy(lock);
      loop = true;
    }
  }
  if (loop) SendLoopRequest();
}

void CWJUdp4NatDetect::ActExtFullConeForward(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf) {
  uint8_t* p = buf.data + buf.offset;
  tagWJ_ADDR_IPv4_S target;
  wjUdp4WireAddrGet(p + 12, &target);
  uint8_t msg[WJ_UDP4_FULLCONE_SIZE];
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    // Only the init proxy runs the test; anyone else would turn us into a
    // reflector towards an address of their choice.
    if (!CWJUdp4Sock::SameAddr(from, m_Sock.Self(lock).proxy) || m_Holes.Find(lock, target)) return;
    // The target address at offset 12 stays as received, as the receiver compares it with its own
    // public address. Only the code and the forwarder at offset 4 are replaced.
    std::memcpy(msg, p, sizeof msg);
    msg[1] = WJ_UDP4_EXT_FULLCONE_NOTIFY;
    wjUdp4WireAddrPut(msg + 4, m_Sock.Self(lock).pub);
  }
  m_Sock.Send(msg, sizeof msg, target, 0);
}

void CWJUdp4NatDetect::ActExtFullConeNotify(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf) {
  const uint8_t* p = buf.data + buf.offset;
  tagWJ_ADDR_IPv4_S forwarder, target;
  wjUdp4WireAddrGet(p + 4, &forwarder);
  wjUdp4WireAddrGet(p + 12, &target);
  bool loop;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    if (!CWJUdp4Sock::SameAddr(target, m_Sock.Self(lock).pub)) return;
    // The forwarder names itself; only its own datagram proves the NAT let it in.
    if (!CWJUdp4Sock::SameAddr(forwarder, from)) return;
    // The test counts only if we never wrote to the forwarder. Proxies, the init proxy and peers
    // with a hole have had datagrams from us, so their answers would pass a stricter NAT as well.
    for (const PXY_SLOT_S& s : m_Pxy)
      if (CWJUdp4Sock::SameAddr(s.addr, forwarder)) return;
    if (CWJUdp4Sock::SameAddr(forwarder, m_Sock.Self(lock).proxy) || m_Holes.Find(lock, forwarder)) return;
    if (!(m_Nat.natType & WJ_UDP4_NAT_FULLCONE)) {
      m_Nat.natType |= WJ_UDP4_NAT_FULLCONE;
      m_uNatPending = 1;
      wjLogOut(3, "SocketUDP4::ActExtFullConeNotify, The router is a FULL CONE NAT!");
    }
    // A further notification repeats the report as long as it is not acknowledged.
    loop = m_uNatPending == 1;
  }
  if (loop) SendLoopRequest();
}

// Fills out with the addresses at which a peer may expect us, the likeliest first, and returns
// their number: at least 1 unless max is 0. Unused entries are cleared.
uint32_t CWJUdp4NatDetect::FillCnntLocal(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& reference,
                                         tagWJ_ADDR_IPv4_S* out, uint32_t max) {
  if (max == 0) return 0;
  for (uint32_t i = 0; i < max; ++i) out[i] = tagWJ_ADDR_IPv4_S();
  if ((m_Nat.natType & 0xFF) != 3) {
    out[0] = CWJUdp4Sock::Bare(m_Sock.Self(lock).pub);
  } else {
    out[0].ip = m_Nat.sameIP;
    out[0].port = m_Sock.Self(lock).pub.port;
    if (m_Nat.symRoute == 1 || m_Nat.symRoute == 2) {
      out[0].port = static_cast<uint16_t>(m_Nat.portStart);
      out[0].second = static_cast<uint16_t>(m_Nat.portRange);
    } else if (m_Nat.symRoute == 3) {
      // The port of each destination lies at a fixed offset from the init proxy's.
      uint32_t d = m_Sock.Self(lock).proxy.port > reference.port
                       ? uint32_t(m_Sock.Self(lock).proxy.port - reference.port)
                       : uint32_t(m_Sock.Self(lock).proxy.port) + 65536u - reference.port;
      uint32_t v =
          m_Sock.Self(lock).pub.port > d ? m_Sock.Self(lock).pub.port - d : m_Sock.Self(lock).pub.port + 65536u - d;
      v &= 0xFFFF;
      // Keeps the guess out of the ports below 1024: 100 becomes 1124.
      if (v < 1024) v += 1024;
      out[0].port = static_cast<uint16_t>(v);
      out[0].second = 1;
    }
  }
  uint32_t n = 1;
  if (m_Nat.natType & WJ_UDP4_NAT_MULTI_IP)
    for (const PXY_SLOT_S& s : m_Pxy)
      if (n < max && s.seen.ip != 0 && s.seen.ip != out[0].ip) out[n++] = CWJUdp4Sock::Bare(s.seen);
  return n;
}

// ---- NatKeep measurement ----

uint32_t CWJUdp4NatDetect::DetectInit(uint32_t nowMs) {
  tagWJ_ADDR_IPv4_S local, proxy;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    if (m_Sock.Self(lock).localClass == CWJUdp4Sock::CLASS_PUBLIC || m_hDetect >= 0) return 0;
    local = m_Sock.Self(lock).local;
    proxy = m_Sock.Self(lock).proxy;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    wjLogOut(0, "CWJUdp4NatDetect::DetectInit, Open detect socket failed");
    return 0;
  }
  tagWJ_ADDR_IPv4_S bindTo = local;
  // Port 0 lets the system pick a free port, as the driver's own is taken.
  bindTo.port = 0;
  sockaddr_in sa = CWJUdp4Sock::SockAddr(bindTo);
  if (!wjSockNonBlock(fd) || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    close(fd);
    wjLogOut(0, "CWJUdp4NatDetect::DetectInit, Bind detect socket failed, err=%d, IP=%u.%u.%u.%u", err, WJ_IP4(local));
    return 0;
  }
  uint8_t msg[WJ_UDP4_DETECT_SIZE] = {0, WJ_UDP4_DETECT_REQUEST, 0, 0};
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    m_hDetect = fd;
    m_uDetectWait = kDetectFirstWait;
    m_uDetectStart = nowMs;
    ++m_uDetectSeq;
    wjPut32(msg + 4, m_uDetectSeq);
    wjPut32(msg + 8, m_uDetectWait + kDetectStep);
  }
  sockaddr_in to = CWJUdp4Sock::SockAddr(proxy);
  // The result is not looked at: a lost request ends in a timeout and the next shorter wait.
  sendto(fd, msg, sizeof msg, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return 1;
}

// Returns 1 for the answer to the current request, 0 for a datagram to be skipped and -1 when
// there is nothing to read.
int32_t CWJUdp4NatDetect::DetectReceive() {
  int fd = m_hDetect;
  if (fd < 0) return -1;
  // poll, not select: a host with many descriptors open gives the socket a number past
  // what an fd_set holds.
  pollfd pf{fd, POLLIN, 0};
  int r = poll(&pf, 1, 0);
  if (r < 0) {
    wjLogOut(0, "SocketUDP4::DetectReceive, select failed, errno=%d", errno);
    return -1;
  }
  if (r == 0) return -1;
  uint8_t b[WJ_UDP4_DETECT_SIZE];
  // MSG_TRUNC makes recv return the datagram's real length, so one that is too long fails the size
  // test instead of passing cut off.
  ssize_t n = recv(fd, b, sizeof b, MSG_TRUNC);
  if (n != static_cast<ssize_t>(WJ_UDP4_DETECT_SIZE) || b[1] != WJ_UDP4_DETECT_REPLY) return 0;
  return wjGet32(b + 4) == m_uDetectSeq ? 1 : 0;
}

void CWJUdp4NatDetect::DetectTimerProc(uint32_t nowMs) {
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    if (m_Sock.Self(lock).proxyClass != CWJUdp4Sock::CLASS_PUBLIC || m_hDetect < 0) return;
  }
  int32_t got = DetectReceive();
  // Strays and stale answers are read away, a few per tick.
  for (int i = 0; got == 0 && i < 16; ++i) got = DetectReceive();
  if (got == 1) {
    {
      CWJUdp4Lock lock(m_Sock.Mutex());
      // The answer to the current request shows that the mapping outlived this wait, so it becomes
      // the keep time.
      m_Nat.natKeep = m_uDetectWait;
      m_uNatPending = 1;
    }
    SendLoopRequest();
    wjLogOut(3, "SocketUDP4::DetectTimerProc, NAT age detect finish, NatKeep=%u", m_Nat.natKeep);
    DetectClean();
    return;
  }
  // Allows 5 seconds beyond the wait, so 65000 ms for the first. nowMs must come from the same
  // clock as the value given to DetectInit.
  if (nowMs - m_uDetectStart < m_uDetectWait * 1000u + 5000u) return;
  wjLogOut(3, "SocketUDP4::DetectTimerProc, NAT age detect timeout, NatKeep=%u", m_uDetectWait);
  m_uDetectWait -= kDetectStep;
  // No wait succeeded. natKeep stays as it is, and a later loop reply may start the measurement
  // again if it is still below the floor.
  if (m_uDetectWait < kDetectFloor) {
    m_uDetectWait = kNatKeepDefault;
    DetectClean();
    return;
  }
  uint8_t msg[WJ_UDP4_DETECT_SIZE] = {0, WJ_UDP4_DETECT_REQUEST, 0, 0};
  tagWJ_ADDR_IPv4_S proxy;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    m_uDetectStart = nowMs;
    // A new number for each attempt makes late answers to a longer wait fail the check in
    // DetectReceive.
    ++m_uDetectSeq;
    wjPut32(msg + 4, m_uDetectSeq);
    wjPut32(msg + 8, m_uDetectWait + kDetectStep);
    proxy = m_Sock.Self(lock).proxy;
  }
  sockaddr_in to = CWJUdp4Sock::SockAddr(proxy);
  sendto(m_hDetect, msg, sizeof msg, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// May be called repeatedly; the descriptor -1 means that no measurement is running.
void CWJUdp4NatDetect::DetectClean() {
  if (m_hDetect >= 0) close(m_hDetect);
  m_hDetect = -1;
  m_uDetectWait = m_uDetectStart = m_uDetectSeq = 0;
}

void CWJUdp4NatDetect::KeepStep() { DetectTimerProc(m_Sock.NowMs()); }

void CWJUdp4NatDetect::ExtLoopStep() {
  // Sends before checking, so that a slot whose tries have just run past the limit counts as
  // settled in the same step, even if no reply ever arrives.
  SendExtLoopRequest();
  CheckNatInfo();
}

