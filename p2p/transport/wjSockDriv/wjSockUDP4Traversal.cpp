// NAT detection and keep-alive of the UDP/IPv4 driver: the loop exchange with
// the init proxy, the external proxies' observations and the classification of
// the own NAT, the full-cone test and the NatKeep measurement.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "p2p/transport/wjBytes.h"
#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSockDriv/wjSockIO.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Lock.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Nat.h"

namespace {

enum : uint32_t {
  kLoopTriesFast = 3,
  kExtLoopTries = 11,
  kSettleTries = 3,
  kSettleSeconds = 3,
  kDetectFirstWait = 60,
  kDetectStep = 5,
  kDetectFloor = 11,
};


}  // namespace

void CWJSocketUDP4::RequestPubAddr() {
  bool ext = false;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    if (m_Sock.Server() || m_Sock.Self(lock).proxyClass != CLASS_PUBLIC) return;
    if (m_Sock.Self(lock).localClass == CLASS_PUBLIC && m_uNatType != 0) return;
    uint32_t interval;
    if (m_Sock.Self(lock).pub.ip == 0)
      interval = m_uLoopTries < kLoopTriesFast ? kLoopTriesFast : kLoopTriesFast * m_uLoopTries;
    else
      interval = m_uNatKeep;
    uint32_t tick = m_Sock.Tick();
    if (tick - m_uLoopTick < interval) return;
    m_uLoopTick = tick;
    ++m_uLoopTries;
    ext = m_Sock.Self(lock).pub.ip != 0 && (m_uNatType & WJ_UDP4_NAT_MULTI_IP);
  }
  SendLoopRequest();
  if (ext) SendExtLoopRequest();
}

void CWJSocketUDP4::SendLoopRequest() {
  uint8_t msg[WJ_UDP4_LOOP_SIZE];
  tagWJ_ADDR_IPv4_S to;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    tagWJ_ADDR_IPv4_S slots[3];
    for (int i = 0; i < 3; ++i) {
      slots[i] = m_Pxy[i].addr;
      slots[i].second = static_cast<uint16_t>(m_Pxy[i].state);
    }
    WJ_UDP4_NAT_S nat{m_uNatType, m_uNatKeep, m_uNatSymRoute, m_uNatSameIP, m_uNatPortStart, m_uNatPortRange};
    wjUdp4LoopRequestPut(msg, m_Sock.Self(lock).local, slots, m_uNatPending == 1 ? &nat : nullptr);
    to = m_Sock.Self(lock).proxy;
  }
  if (to.ip != 0) SockSend(msg, sizeof msg, to, 0);
}

void CWJSocketUDP4::ActLoopReply(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf, uint32_t nowMs) {
  WJ_UDP4_LOOP_REPLY_S r;
  if (!wjUdp4LoopReplyGet(buf.data + buf.offset, buf.length, &r)) return;
  bool ext = false, detect = false;
  tagWJ_ADDR_IPv4_S pub;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    if (!SameAddr(from, m_Sock.Self(lock).proxy)) return;
    uint32_t oldIP = m_Sock.Self(lock).pub.ip;
    m_Sock.Self(lock).pub = r.pub;
    pub = r.pub;
    m_uLoopTries = 0;
    wjLogOut(3, "SocketUDP4::ActLoopReply, AddrPub=%u.%u.%u.%u:%u", WJ_IP4(pub), unsigned(pub.port));
    if (r.hasNat) {
      if (m_uNatPending == 0) {
        if (r.nat.natKeep >= kDetectFloor) {
          m_uNatKeep = r.nat.natKeep;
          if (m_hDetect >= 0) {
            close(m_hDetect);
            m_hDetect = -1;
            m_uDetectWait = m_uDetectStart = 0;
          }
        } else {
          m_uNatKeep = kNatKeepDefault;
        }
        m_uNatType = r.nat.natType;
        m_uNatSymRoute = r.nat.symRoute;
        m_uNatSameIP = r.nat.sameIP;
        if (m_uNatSymRoute == 2) {
          m_uNatPortRange = r.nat.portRange;
          m_uNatPortStart = r.nat.portStart;
        }
        HoleResendExtProxy(lock);
        wjLogOut(3,
                 "SocketUDP4::ActLoopReply, NatType=%u, NatFlag=%u, NatKeep=%u, SymmetRute=%u, "
                 "SameIP=%u.%u.%u.%u, uPortStart=%u, uPortRange=%u",
                 m_uNatType & 0xFF, m_uNatType & ~0xFFu, m_uNatKeep, m_uNatSymRoute, WJ_IPN(m_uNatSameIP),
                 m_uNatPortStart, m_uNatPortRange);
      } else if (r.flags & 1) {
        m_uNatPending = 0;
      }
    }
    bool changed = false;
    for (int i = 0; i < 3; ++i) {
      PXY_SLOT_S& s = m_Pxy[i];
      if ((s.state & 1) || (s.addr.ip != 0 && !SameAddr(s.addr, r.pxy[i]))) changed = true;
      s.addr.ip = r.pxy[i].ip;
      s.addr.port = r.pxy[i].port;
      s.addr.second = 0;
      s.state = 0;
    }
    if (changed || (m_uNatType & 0xFF) == 0 ||
        ((m_uNatType & 0xFF) == 3 && oldIP == 0 && m_uNatSymRoute == 2 && pub.port < m_uNatPortStart)) {
      for (auto& s : m_Pxy) {
        s.seen = tagWJ_ADDR_IPv4_S();
        s.tries = 0;
      }
      ext = true;
    }
    wjLogOut(3,
             "SocketUDP4::ActLoopReply, Pxy0=%u.%u.%u.%u:%u, Pxy1=%u.%u.%u.%u:%u, Pxy2=%u.%u.%u.%u:%u",
             WJ_IP4(m_Pxy[0].addr), unsigned(m_Pxy[0].addr.port), WJ_IP4(m_Pxy[1].addr), unsigned(m_Pxy[1].addr.port),
             WJ_IP4(m_Pxy[2].addr), unsigned(m_Pxy[2].addr.port));
    detect = m_uNatKeep < kDetectFloor;
  }
  if (ext) SendExtLoopRequest();
  if (m_Sock.Proc()) {
    WJ_ADDR_S a = ToAddr(pub);
    m_Sock.Proc()->OnAddrUpdate(WJ_ADDR_TYPE_UDP4, &a);
  }
  if (detect) DetectInit(nowMs);
  HelperUpdateNatPort(pub);
}

void CWJSocketUDP4::SendExtLoopRequest() {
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
    if (o.send) SockSend(msg, sizeof msg, o.to, 0);
  if (loop) SendLoopRequest();
}

void CWJSocketUDP4::ActExtLoopRequest(const tagWJ_ADDR_IPv4_S& from) {
  wjLogOut(3, "SocketUDP4::ActExtLoopRequest");
  // Answered only to the datagram's own source (the address the request names is
  // not trusted), and only a few times per source and second.
  if (!m_Sock.AnswerAllowed(from.ip)) return;
  uint8_t msg[WJ_UDP4_EXT_LOOP_SIZE];
  wjUdp4AddrMsgPut(msg, WJ_UDP4_EXT_LOOP_REPLY, from);
  SockSend(msg, sizeof msg, from, 0);
  wjLogOut(3, "SocketUDP4::ActExtLoopRequest finish, Addr=%u.%u.%u.%u:%u", WJ_IP4(from), unsigned(from.port));
}

void CWJSocketUDP4::ActExtLoopReply(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf) {
  tagWJ_ADDR_IPv4_S seen;
  wjUdp4WireAddrGet(buf.data + buf.offset + 4, &seen);
  seen.second = 0;
  wjLogOut(3, "SocketUDP4::ActExtLoopReply, AddrPubExt=%u.%u.%u.%u:%u", WJ_IP4(seen), unsigned(seen.port));
  bool check = false;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    for (PXY_SLOT_S& s : m_Pxy) {
      if (s.addr.ip == 0 || !SameAddr(s.addr, from)) continue;
      check = !SameAddr(s.seen, seen);
      s.seen = seen;
      s.tick = m_Sock.Tick();
      s.tries = 0;
      break;
    }
  }
  if (check) HelperCheckNatInfo();
}

uint32_t CWJSocketUDP4::HelperCheckNatInfo() {
  WJ_UDP4_NAT_S nat;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    uint32_t tick = m_Sock.Tick();
    for (const PXY_SLOT_S& s : m_Pxy) {
      bool settled = s.addr.ip == 0 || s.seen.ip != 0 || s.tries > kSettleTries || tick - s.tick >= kSettleSeconds;
      if (!settled) return 0;
    }
    tagWJ_ADDR_IPv4_S obs[4];
    uint32_t n = 0;
    obs[n++] = m_Sock.Self(lock).pub;
    for (const PXY_SLOT_S& s : m_Pxy)
      if (s.seen.ip != 0) obs[n++] = s.seen;
    if (n < 2) return 0;
    nat = WJ_UDP4_NAT_S{m_uNatType, m_uNatKeep, m_uNatSymRoute, m_uNatSameIP, m_uNatPortStart, m_uNatPortRange};
    wjUdp4NatClassify(obs, n, m_Sock.Self(lock).proxy.port, m_Pxy[0].addr.port, &nat);
    bool changed = nat.natType != m_uNatType || nat.symRoute != m_uNatSymRoute || nat.sameIP != m_uNatSameIP ||
                   (nat.symRoute == 2 && (nat.portStart != m_uNatPortStart || nat.portRange != m_uNatPortRange));
    if (!changed) return 0;
    m_uNatType = nat.natType;
    m_uNatSymRoute = nat.symRoute;
    m_uNatSameIP = nat.sameIP;
    if (nat.symRoute == 2) {
      m_uNatPortStart = nat.portStart;
      m_uNatPortRange = nat.portRange;
    }
    m_uNatPending = 1;
    HoleResendExtProxy(lock);
    wjLogOut(3,
             "SocketUDP4::HelperCheckNatInfo, NatType=%u, NatFlag=%u, NatKeep=%u, SymmetRute=%u, "
             "SameIP=%u.%u.%u.%u, uPortStart=%u, uPortRange=%u",
             m_uNatType & 0xFF, m_uNatType & ~0xFFu, m_uNatKeep, m_uNatSymRoute, WJ_IPN(m_uNatSameIP), m_uNatPortStart,
             m_uNatPortRange);
  }
  SendLoopRequest();
  return 1;
}

void CWJSocketUDP4::HelperUpdateNatPort(const tagWJ_ADDR_IPv4_S& seen) {
  bool loop = false;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    if ((m_uNatType & 0xFF) != 3 || (m_uNatSymRoute != 1 && m_uNatSymRoute != 2)) return;
    if (seen.ip != m_uNatSameIP || seen.port <= m_uNatPortStart) return;
    m_uNatPortStart = seen.port;
    wjLogOut(3, "SocketUDP4::HelperUpdateNatPort, Changed. uPort=%u", m_uNatPortStart);
    if (m_uNatSymRoute == 2) {
      m_uNatPending = 1;
      HoleResendExtProxy(lock);
      loop = true;
    }
  }
  if (loop) SendLoopRequest();
}

void CWJSocketUDP4::ActExtFullConeForward(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf) {
  uint8_t* p = buf.data + buf.offset;
  tagWJ_ADDR_IPv4_S target;
  wjUdp4WireAddrGet(p + 12, &target);
  uint8_t msg[WJ_UDP4_FULLCONE_SIZE];
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    // Only the init proxy runs the test; anyone else would turn us into a
    // reflector towards an address of their choice.
    if (!SameAddr(from, m_Sock.Self(lock).proxy) || m_Holes.Find(lock, target)) return;
    std::memcpy(msg, p, sizeof msg);
    msg[1] = WJ_UDP4_EXT_FULLCONE_NOTIFY;
    wjUdp4WireAddrPut(msg + 4, m_Sock.Self(lock).pub);
  }
  SockSend(msg, sizeof msg, target, 0);
}

void CWJSocketUDP4::ActExtFullConeNotify(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf) {
  const uint8_t* p = buf.data + buf.offset;
  tagWJ_ADDR_IPv4_S forwarder, target;
  wjUdp4WireAddrGet(p + 4, &forwarder);
  wjUdp4WireAddrGet(p + 12, &target);
  bool loop;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    if (!SameAddr(target, m_Sock.Self(lock).pub)) return;
    // The forwarder names itself; only its own datagram proves the NAT let it in.
    if (!SameAddr(forwarder, from)) return;
    for (const PXY_SLOT_S& s : m_Pxy)
      if (SameAddr(s.addr, forwarder)) return;
    if (SameAddr(forwarder, m_Sock.Self(lock).proxy) || m_Holes.Find(lock, forwarder)) return;
    if (!(m_uNatType & WJ_UDP4_NAT_FULLCONE)) {
      m_uNatType |= WJ_UDP4_NAT_FULLCONE;
      m_uNatPending = 1;
      wjLogOut(3, "SocketUDP4::ActExtFullConeNotify, The router is a FULL CONE NAT!");
    }
    loop = m_uNatPending == 1;
  }
  if (loop) SendLoopRequest();
}

// ---- NatKeep measurement ----

uint32_t CWJSocketUDP4::DetectInit(uint32_t nowMs) {
  tagWJ_ADDR_IPv4_S local, proxy;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    if (m_Sock.Self(lock).localClass == CLASS_PUBLIC || m_hDetect >= 0) return 0;
    local = m_Sock.Self(lock).local;
    proxy = m_Sock.Self(lock).proxy;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    wjLogOut(0, "CWJSocketUDP4::DetectInit, Open detect socket failed");
    return 0;
  }
  tagWJ_ADDR_IPv4_S bindTo = local;
  bindTo.port = 0;
  sockaddr_in sa = SockAddr(bindTo);
  if (!wjSockNonBlock(fd) || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    close(fd);
    wjLogOut(0, "CWJSocketUDP4::DetectInit, Bind detect socket failed, err=%d, IP=%u.%u.%u.%u", err, WJ_IP4(local));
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
  sockaddr_in to = SockAddr(proxy);
  sendto(fd, msg, sizeof msg, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return 1;
}

int32_t CWJSocketUDP4::DetectReceive() {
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
  ssize_t n = recv(fd, b, sizeof b, MSG_TRUNC);
  if (n != static_cast<ssize_t>(WJ_UDP4_DETECT_SIZE) || b[1] != WJ_UDP4_DETECT_REPLY) return 0;
  return wjGet32(b + 4) == m_uDetectSeq ? 1 : 0;
}

void CWJSocketUDP4::DetectTimerProc(uint32_t nowMs) {
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    if (m_Sock.Self(lock).proxyClass != CLASS_PUBLIC || m_hDetect < 0) return;
  }
  int32_t got = DetectReceive();
  // Strays and stale answers are read away, a few per tick.
  for (int i = 0; got == 0 && i < 16; ++i) got = DetectReceive();
  if (got == 1) {
    {
      CWJUdp4Lock lock(m_Sock.Mutex());
      m_uNatKeep = m_uDetectWait;
      m_uNatPending = 1;
    }
    SendLoopRequest();
    wjLogOut(3, "SocketUDP4::DetectTimerProc, NAT age detect finish, NatKeep=%u", m_uNatKeep);
    DetectClean();
    return;
  }
  if (nowMs - m_uDetectStart < m_uDetectWait * 1000u + 5000u) return;
  wjLogOut(3, "SocketUDP4::DetectTimerProc, NAT age detect timeout, NatKeep=%u", m_uDetectWait);
  m_uDetectWait -= kDetectStep;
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
    ++m_uDetectSeq;
    wjPut32(msg + 4, m_uDetectSeq);
    wjPut32(msg + 8, m_uDetectWait + kDetectStep);
    proxy = m_Sock.Self(lock).proxy;
  }
  sockaddr_in to = SockAddr(proxy);
  sendto(m_hDetect, msg, sizeof msg, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void CWJSocketUDP4::DetectClean() {
  if (m_Sock.Server()) return;  // the server's probe answers go with its tables
  if (m_hDetect >= 0) close(m_hDetect);
  m_hDetect = -1;
  m_uDetectWait = m_uDetectStart = m_uDetectSeq = 0;
}

void CWJSocketUDP4::NatKeepStep() { DetectTimerProc(m_Sock.NowMs()); }

void CWJSocketUDP4::ExtLoopStep() {
  SendExtLoopRequest();
  HelperCheckNatInfo();
}

// ---- dispatch ----

void CWJSocketUDP4::ActControl(uint8_t code, const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf, uint32_t nowMs) {
  switch (code) {
    case WJ_UDP4_LOOP_REPLY:
      ActLoopReply(from, buf, nowMs);
      break;
    case WJ_UDP4_EXT_LOOP_REQUEST:
      ActExtLoopRequest(from);
      break;
    case WJ_UDP4_EXT_LOOP_REPLY:
      ActExtLoopReply(from, buf);
      break;
    case WJ_UDP4_EXT_FULLCONE_FORWARD:
      ActExtFullConeForward(from, buf);
      break;
    case WJ_UDP4_EXT_FULLCONE_NOTIFY:
      ActExtFullConeNotify(from, buf);
      break;
    case WJ_UDP4_DETECT_REQUEST:
      m_Server.DetectUp(from, buf, nowMs);
      break;
    case WJ_UDP4_LOOP_REQUEST:
      m_Server.ActLoopRequest(from, buf);
      break;
    case WJ_UDP4_PROXY_REQUEST:
    case WJ_UDP4_PROXY_REPLY:
      RelayProxy(from, buf);
      break;
    case WJ_UDP4_PROXY_REQUEST_DOWN:
      ActProxyRequestDown(from, buf);
      break;
    case WJ_UDP4_PROXY_REPLY_DOWN:
      ActProxyReplyDown(from, buf);
      break;
    case WJ_UDP4_CNNT_REQUEST:
      ActCnntRequest(from, buf);
      break;
    case WJ_UDP4_CNNT_REPLY:
      ActCnntReply(from, buf);
      break;
    case WJ_UDP4_EXT_PXY_REQUEST:
    case WJ_UDP4_EXT_PXY_REPLY:
      RelayExtPxy(from, buf);
      break;
    case WJ_UDP4_EXT_PXY_REQUEST_DOWN:
      ActExtPxyRequestDown(from, buf);
      break;
    case WJ_UDP4_EXT_PXY_REPLY_DOWN:
      ActExtPxyReplyDown(from, buf);
      break;
    case WJ_UDP4_EXT_CNNT_REQUEST:
      ActExtCnntRequest(from, buf);
      break;
    case WJ_UDP4_EXT_CNNT_REPLY:
      ActExtCnntReply(from, buf);
      break;
    case WJ_UDP4_EXT_HOLE_REQUEST:
      ActExtHoleRequest(from, buf);
      break;
    case WJ_UDP4_EXT_HOLE_REPLY:
      ActExtHoleReply(from, buf);
      break;
    default:
      break;
  }
}

