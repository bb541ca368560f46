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
  kDetectSize = 12,
};


}  // namespace

void CWJSocketUDP4::RequestPubAddr() {
  bool ext = false;
  {
    CWJUdp4Lock lock(m_Mutex);
    if (m_uServer || m_uProxyClass != CLASS_PUBLIC) return;
    if (m_uLocalClass == CLASS_PUBLIC && m_uNatType != 0) return;
    uint32_t interval;
    if (m_AddrPublic.ip == 0)
      interval = m_uLoopTries < kLoopTriesFast ? kLoopTriesFast : kLoopTriesFast * m_uLoopTries;
    else
      interval = m_uNatKeep;
    uint32_t tick = m_uTick;
    if (tick - m_uLoopTick < interval) return;
    m_uLoopTick = tick;
    ++m_uLoopTries;
    ext = m_AddrPublic.ip != 0 && (m_uNatType & WJ_UDP4_NAT_MULTI_IP);
  }
  SendLoopRequest();
  if (ext) SendExtLoopRequest();
}

void CWJSocketUDP4::SendLoopRequest() {
  uint8_t msg[WJ_UDP4_LOOP_SIZE];
  tagWJ_ADDR_IPv4_S to;
  {
    CWJUdp4Lock lock(m_Mutex);
    tagWJ_ADDR_IPv4_S slots[3];
    for (int i = 0; i < 3; ++i) {
      slots[i] = m_Pxy[i].addr;
      slots[i].second = static_cast<uint16_t>(m_Pxy[i].state);
    }
    WJ_UDP4_NAT_S nat{m_uNatType, m_uNatKeep, m_uNatSymRoute, m_uNatSameIP, m_uNatPortStart, m_uNatPortRange};
    wjUdp4LoopRequestPut(msg, m_AddrLocal, slots, m_uNatPending == 1 ? &nat : nullptr);
    to = m_AddrProxy;
  }
  if (to.ip != 0) SockSend(msg, sizeof msg, to, 0);
}

void CWJSocketUDP4::ActLoopReply(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf, uint32_t nowMs) {
  WJ_UDP4_LOOP_REPLY_S r;
  if (!wjUdp4LoopReplyGet(buf.data + buf.offset, buf.length, &r)) return;
  bool ext = false, detect = false;
  tagWJ_ADDR_IPv4_S pub;
  {
    CWJUdp4Lock lock(m_Mutex);
    if (!SameAddr(from, m_AddrProxy)) return;
    uint32_t oldIP = m_AddrPublic.ip;
    m_AddrPublic = r.pub;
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
        HoleResendExtProxy();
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
  if (m_pProc) {
    WJ_ADDR_S a = ToAddr(pub);
    m_pProc->OnAddrUpdate(WJ_ADDR_TYPE_UDP4, &a);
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
    CWJUdp4Lock lock(m_Mutex);
    wjUdp4AddrMsgPut(msg, WJ_UDP4_EXT_LOOP_REQUEST, m_AddrPublic);
    uint32_t tick = m_uTick;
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

bool CWJSocketUDP4::AnswerAllowed(uint32_t ip) {
  uint32_t tick = m_uTick;
  if (tick != m_uAnswerTick) {
    std::memset(m_Answer, 0, sizeof m_Answer);
    m_uAnswerTick = tick;
  }
  for (ANSWER_S& a : m_Answer) {
    if (a.count != 0 && a.ip != ip) continue;
    a.ip = ip;
    if (a.count >= kAnswersPerSource) return false;
    ++a.count;
    return true;
  }
  return false;  // too many sources this second: the rest wait for the next
}

void CWJSocketUDP4::ActExtLoopRequest(const tagWJ_ADDR_IPv4_S& from) {
  wjLogOut(3, "SocketUDP4::ActExtLoopRequest");
  // Answered only to the datagram's own source (the address the request names is
  // not trusted), and only a few times per source and second.
  if (!AnswerAllowed(from.ip)) return;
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
    CWJUdp4Lock lock(m_Mutex);
    for (PXY_SLOT_S& s : m_Pxy) {
      if (s.addr.ip == 0 || !SameAddr(s.addr, from)) continue;
      check = !SameAddr(s.seen, seen);
      s.seen = seen;
      s.tick = m_uTick;
      s.tries = 0;
      break;
    }
  }
  if (check) HelperCheckNatInfo();
}

uint32_t CWJSocketUDP4::HelperCheckNatInfo() {
  WJ_UDP4_NAT_S nat;
  {
    CWJUdp4Lock lock(m_Mutex);
    uint32_t tick = m_uTick;
    for (const PXY_SLOT_S& s : m_Pxy) {
      bool settled = s.addr.ip == 0 || s.seen.ip != 0 || s.tries > kSettleTries || tick - s.tick >= kSettleSeconds;
      if (!settled) return 0;
    }
    tagWJ_ADDR_IPv4_S obs[4];
    uint32_t n = 0;
    obs[n++] = m_AddrPublic;
    for (const PXY_SLOT_S& s : m_Pxy)
      if (s.seen.ip != 0) obs[n++] = s.seen;
    if (n < 2) return 0;
    nat = WJ_UDP4_NAT_S{m_uNatType, m_uNatKeep, m_uNatSymRoute, m_uNatSameIP, m_uNatPortStart, m_uNatPortRange};
    wjUdp4NatClassify(obs, n, m_AddrProxy.port, m_Pxy[0].addr.port, &nat);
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
    HoleResendExtProxy();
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
    CWJUdp4Lock lock(m_Mutex);
    if ((m_uNatType & 0xFF) != 3 || (m_uNatSymRoute != 1 && m_uNatSymRoute != 2)) return;
    if (seen.ip != m_uNatSameIP || seen.port <= m_uNatPortStart) return;
    m_uNatPortStart = seen.port;
    wjLogOut(3, "SocketUDP4::HelperUpdateNatPort, Changed. uPort=%u", m_uNatPortStart);
    if (m_uNatSymRoute == 2) {
      m_uNatPending = 1;
      HoleResendExtProxy();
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
    CWJUdp4Lock lock(m_Mutex);
    // Only the init proxy runs the test; anyone else would turn us into a
    // reflector towards an address of their choice.
    if (!SameAddr(from, m_AddrProxy) || HoleFind(target)) return;
    std::memcpy(msg, p, sizeof msg);
    msg[1] = WJ_UDP4_EXT_FULLCONE_NOTIFY;
    wjUdp4WireAddrPut(msg + 4, m_AddrPublic);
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
    CWJUdp4Lock lock(m_Mutex);
    if (!SameAddr(target, m_AddrPublic)) return;
    // The forwarder names itself; only its own datagram proves the NAT let it in.
    if (!SameAddr(forwarder, from)) return;
    for (const PXY_SLOT_S& s : m_Pxy)
      if (SameAddr(s.addr, forwarder)) return;
    if (SameAddr(forwarder, m_AddrProxy) || HoleFind(forwarder)) return;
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
    CWJUdp4Lock lock(m_Mutex);
    if (m_uLocalClass == CLASS_PUBLIC || m_hDetect >= 0) return 0;
    local = m_AddrLocal;
    proxy = m_AddrProxy;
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
  uint8_t msg[kDetectSize] = {0, WJ_UDP4_DETECT_REQUEST, 0, 0};
  {
    CWJUdp4Lock lock(m_Mutex);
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
  uint8_t b[kDetectSize];
  ssize_t n = recv(fd, b, sizeof b, MSG_TRUNC);
  if (n != static_cast<ssize_t>(kDetectSize) || b[1] != WJ_UDP4_DETECT_REPLY) return 0;
  return wjGet32(b + 4) == m_uDetectSeq ? 1 : 0;
}

void CWJSocketUDP4::DetectTimerProc(uint32_t nowMs) {
  {
    CWJUdp4Lock lock(m_Mutex);
    if (m_uProxyClass != CLASS_PUBLIC || m_hDetect < 0) return;
  }
  int32_t got = DetectReceive();
  // Strays and stale answers are read away, a few per tick.
  for (int i = 0; got == 0 && i < 16; ++i) got = DetectReceive();
  if (got == 1) {
    {
      CWJUdp4Lock lock(m_Mutex);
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
  uint8_t msg[kDetectSize] = {0, WJ_UDP4_DETECT_REQUEST, 0, 0};
  tagWJ_ADDR_IPv4_S proxy;
  {
    CWJUdp4Lock lock(m_Mutex);
    m_uDetectStart = nowMs;
    ++m_uDetectSeq;
    wjPut32(msg + 4, m_uDetectSeq);
    wjPut32(msg + 8, m_uDetectWait + kDetectStep);
    proxy = m_AddrProxy;
  }
  sockaddr_in to = SockAddr(proxy);
  sendto(m_hDetect, msg, sizeof msg, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void CWJSocketUDP4::DetectUp(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf, uint32_t nowMs) {
  const uint8_t* p = buf.data + buf.offset;
  // Each probe costs an echo now and an answer later: a few per source and
  // second, a bounded list, and a delay no longer than a probe ever asks for.
  if (!AnswerAllowed(from.ip)) return;
  {
    CWJUdp4Lock lock(m_Mutex);
    if (!m_pDetect) {
      m_pDetect = new (std::nothrow) DETECT_S[kDetectPending];
      if (!m_pDetect) return;
      m_uDetectCount = 0;
    }
    if (m_uDetectCount >= kDetectPending) {
      wjLogOut(1, "SocketUDP4::DetectUp, too many pending answers, request dropped");
      return;
    }
    uint64_t delay = uint64_t(wjGet32(p + 8)) * 1000u;
    if (delay > uint64_t(kDetectMaxDelay) * 1000u) delay = uint64_t(kDetectMaxDelay) * 1000u;
    m_pDetect[m_uDetectCount++] = DETECT_S{from, wjGet32(p + 4), static_cast<uint32_t>(delay), nowMs};
  }
  SockSend(p, kDetectSize, from, 0);
}

void CWJSocketUDP4::DetectServerStep(uint32_t nowMs) {
  DETECT_S due[64];
  uint32_t n = 0;
  {
    CWJUdp4Lock lock(m_Mutex);
    uint32_t keep = 0;
    for (uint32_t i = 0; i < m_uDetectCount; ++i) {
      DETECT_S& d = m_pDetect[i];
      if (nowMs - d.startMs >= d.delayMs && n < sizeof due / sizeof due[0])
        due[n++] = d;  // the rest of a burst goes with the next ticks
      else
        m_pDetect[keep++] = d;
    }
    m_uDetectCount = keep;
  }
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t msg[kDetectSize] = {0, WJ_UDP4_DETECT_REPLY, 0, 0};
    wjPut32(msg + 4, due[i].seq);
    SockSend(msg, sizeof msg, due[i].addr, 0);
  }
}

void CWJSocketUDP4::DetectClean() {
  if (m_uServer) {
    CWJUdp4Lock lock(m_Mutex);
    delete[] m_pDetect;
    m_pDetect = nullptr;
    m_uDetectCount = 0;
    return;
  }
  if (m_hDetect >= 0) close(m_hDetect);
  m_hDetect = -1;
  m_uDetectWait = m_uDetectStart = m_uDetectSeq = 0;
}

void CWJSocketUDP4::NatKeepStep() { DetectTimerProc(m_uNowMs); }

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
      DetectUp(from, buf, nowMs);
      break;
    case WJ_UDP4_LOOP_REQUEST:
      ActLoopRequest(from, buf);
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

