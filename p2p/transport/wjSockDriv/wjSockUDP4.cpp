#include "p2p/transport/wjSockDriv/wjSockUDP4.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSendBatch.h"
#include "p2p/transport/wjUtil.h"
#include "p2p/transport/wjSockDriv/wjSockIO.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Lock.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"
#include "p2p/transport/wjSocketProcMsg.h"

sockaddr_in CWJSocketUDP4::SockAddr(const tagWJ_ADDR_IPv4_S& a) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = a.ip;
  sa.sin_port = htons(a.port);
  return sa;
}

CWJSocketUDP4::CWJSocketUDP4()
    : m_pProc(nullptr), m_uEnable(0), m_uServer(0), m_uTick(0), m_uLocalClass(0), m_uProxyClass(0), m_AddrLocal(),
      m_AddrProxy(), m_AddrPublic(), m_uLoopTries(0), m_uLoopTick(0), m_Pxy(), m_uNatPending(0),
      m_uNatKeep(kNatKeepDefault), m_uNatType(0), m_uNatSymRoute(0), m_uNatSameIP(0), m_uNatPortStart(0),
      m_uNatPortRange(0), m_pHoleHead(nullptr), m_pHoleTail(nullptr), m_uHoleCount(0), m_pHoleHash(nullptr),
      m_uHoleBuckets(0), m_hSocket(-1), m_RecvBuf(), m_uLoopBudget(0), m_uLoopCount(0),
      m_pLoopSrc(nullptr), m_uLoopSrcN(0), m_uLoopShare(0), m_uLoopSeed(0),
      m_hDetect(-1), m_uDetectWait(0), m_uDetectStart(0), m_uDetectSeq(0), m_uNowMs(0), m_Answer(), m_uAnswerTick(0),
      m_pDetect(nullptr), m_uDetectCount(0), m_pCltHash(nullptr), m_pCltHead(nullptr), m_pCltTail(nullptr),
      m_uCltCount(0), m_pCltCursor(nullptr), m_pPxy(nullptr), m_pPxyHash(nullptr), m_uPxyN(0), m_uPxyCount(0),
      m_uPxyFreeHead(kIdx), m_uPxyFreeTail(kIdx), m_uPxyUsedHead(kIdx), m_uPxyUsedTail(kIdx), m_uPxySortHead(kIdx),
      m_uRand(0x2545F491u) {
  pthread_mutex_init(&m_Mutex, nullptr);
}

CWJSocketUDP4::~CWJSocketUDP4() {
  Clean();
  pthread_mutex_destroy(&m_Mutex);
}

uint32_t CWJSocketUDP4::AddrClass(uint32_t ip) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&ip);
  if (ip == 0) return CLASS_PRIVATE;
  if (b[0] == 10 || b[0] == 127) return CLASS_PRIVATE;
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return CLASS_PRIVATE;
  if (b[0] == 169 && b[1] == 254) return CLASS_PRIVATE;
  if (b[0] == 192 && b[1] == 168) return CLASS_PRIVATE;
  return CLASS_PUBLIC;
}

uint32_t CWJSocketUDP4::ThroughOf(uint32_t natType) {
  switch (natType & 0xFF) {
    case 1:
      return 4;
    case 2:
      return (natType & 0x100) ? 5 : 7;
    case 3:
      return 8;
    default:
      return 0;
  }
}

tagWJ_ADDR_IPv4_S CWJSocketUDP4::FromAddr(const WJ_ADDR_S& a) {
  tagWJ_ADDR_IPv4_S r;
  r.ip = a.address[3];
  r.port = a.port;
  r.second = a.second;
  return r;
}

WJ_ADDR_S CWJSocketUDP4::ToAddr(const tagWJ_ADDR_IPv4_S& a) {
  WJ_ADDR_S r{};
  r.address[3] = a.ip;
  r.port = a.port;
  r.second = a.second;
  return r;
}

uint32_t CWJSocketUDP4::GetPrivate(uint32_t) { return 0; }

uint32_t CWJSocketUDP4::Initialize(IWJSocketProc* proc, uint32_t serverMode, uint32_t size) {
  m_pProc = proc;
  m_uServer = serverMode;
  if (!m_RecvBuf.data && !wjBufAlloc(&m_RecvBuf, kRecvSize, 0)) {
    Clean();
    return 0;
  }
  if (serverMode) {
    ServerClean();
    if (!ServerInit(size)) {
      Clean();
      return 0;
    }
    m_uLoopBudget = size < 1280 ? 128 : size / 10;
    m_uLoopCount = 0;
    // A source's share: an eighth of the budget, and never less than a NAT's worth of
    // clients asking at their keep-alive rate needs.
    m_uLoopShare = m_uLoopBudget / 8 < kLoopShareMin ? kLoopShareMin : m_uLoopBudget / 8;
    if (m_uLoopShare > m_uLoopBudget) m_uLoopShare = m_uLoopBudget;
    delete[] m_pLoopSrc;
    m_uLoopSrcN = 2 * m_uLoopBudget;
    m_pLoopSrc = new (std::nothrow) LOOP_SRC_S[m_uLoopSrcN]();
    if (!m_pLoopSrc) {
      Clean();
      return 0;
    }
    m_uLoopSeed = wjGetCookieLong();
  } else {
    uint32_t buckets = size ? size : 1;
    delete[] m_pHoleHash;
    m_pHoleHash = new (std::nothrow) HOLE_S*[buckets]();
    if (!m_pHoleHash) {
      Clean();
      return 0;
    }
    m_uHoleBuckets = buckets;
  }
  return 1;
}

void CWJSocketUDP4::Clean() {
  DetectClean();
  ServerClean();
  {
    CWJUdp4Lock lock(m_Mutex);
    while (m_pHoleHead) HoleFree(m_pHoleHead);
    delete[] m_pHoleHash;
    m_pHoleHash = nullptr;
    m_uHoleBuckets = 0;
    SockClose();
    m_AddrProxy = tagWJ_ADDR_IPv4_S();
    m_AddrPublic = tagWJ_ADDR_IPv4_S();
  }
  m_uEnable = 0;
  m_uLoopTries = m_uLoopTick = 0;
  for (auto& p : m_Pxy) p = PXY_SLOT_S();
  m_uNatPending = 0;
  m_uNatKeep = 0;
  m_uNatType = m_uNatSymRoute = m_uNatSameIP = m_uNatPortStart = m_uNatPortRange = 0;
  wjBufFree(&m_RecvBuf);
}

uint32_t CWJSocketUDP4::SockOpen() {
  const tagWJ_ADDR_IPv4_S& l = m_AddrLocal;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    wjLogOut(0, "SocketUDP4::SockOpen, Open socket failed");
    return 0;
  }
  int sndbuf = m_uServer ? 262144 : 65536;
  int rcvbuf = WJ_SOCK_RECV_BUFFER;
  sockaddr_in sa = SockAddr(l);
  socklen_t len = sizeof sa;
  if (!wjSockNonBlock(fd)) {
    wjLogOut(0, "SocketUDP4::SockOpen, ioctlsocket failed, errno=%d", errno);
  } else if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) != 0) {
    wjLogOut(0, "SocketUDP4::SockOpen, set send buffer size failed, errno=%d, IP=%u.%u.%u.%u", errno, WJ_IP4(l));
  } else if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) {
    wjLogOut(0, "SocketUDP4::SockOpen, set recv buffer size failed, errno=%d, IP=%u.%u.%u.%u", errno, WJ_IP4(l));
  } else if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    wjLogOut(0, "SocketUDP4::SockOpen, Bind socket failed, errno=%d, IP=%u.%u.%u.%u", errno, WJ_IP4(l));
  } else if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    wjLogOut(0, "SocketUDP4::SockOpen, getsockname failed, errno=%d, IP=%u.%u.%u.%u", errno, WJ_IP4(l));
  } else {
    wjSockRecvBufferSaid(fd, rcvbuf, "SocketUDP4");
    m_AddrLocal.ip = sa.sin_addr.s_addr;
    m_AddrLocal.port = ntohs(sa.sin_port);
    m_hSocket = fd;
    return 1;
  }
  close(fd);
  return 0;
}

void CWJSocketUDP4::SockClose() {
  int fd = m_hSocket.exchange(-1);
  if (fd >= 0) close(fd);
}

WJ_ADDR_S CWJSocketUDP4::LocalAddr() {
  CWJUdp4Lock lock(m_Mutex);
  return ToAddr(m_AddrLocal);
}

int32_t CWJSocketUDP4::SockSend(const uint8_t* data, uint32_t length, const tagWJ_ADDR_IPv4_S& to, uint32_t ttl) {
  int fd = m_hSocket.load();
  if (fd < 0) return -1;
  sockaddr_in sa = SockAddr(to);
  // A datagram with its own time-to-live goes alone (after what is batched for this socket).
  if (ttl) {
    wjSendBatchFlush();
  } else if (wjSendBatchAdd(fd, data, length, sa)) {
    return static_cast<int32_t>(length);
  }
  struct iovec iov;
  iov.iov_base = const_cast<uint8_t*>(data);
  iov.iov_len = length;
  struct msghdr msg;
  std::memset(&msg, 0, sizeof msg);
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof sa;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // The time-to-live travels with this one datagram: the socket's own setting,
  // which other threads' datagrams use, is never touched.
  alignas(struct cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))];
  if (ttl) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_TTL;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    int value = static_cast<int>(ttl);
    std::memcpy(CMSG_DATA(c), &value, sizeof value);
    wjLogOut(3, "SocketUDP4::SockSend with TTL, m_hSocket=%u, uSize=%u, Addr=%u.%u.%u.%u:%u",
             static_cast<unsigned>(fd), length, WJ_IP4(to), static_cast<unsigned>(to.port));
  }
  ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  return n < 0 ? -1 : static_cast<int32_t>(n);
}

uint32_t CWJSocketUDP4::CheckPubAddr() {
  bool post = false, loop = false;
  uint32_t result;
  {
    CWJUdp4Lock lock(m_Mutex);
    if (m_AddrPublic.ip != 0) return 1;
    if (!m_uServer && m_uLocalClass == CLASS_PUBLIC) {
      m_AddrPublic = m_AddrLocal;
      post = loop = true;
      result = 1;
    } else if (!m_uServer && m_uProxyClass == CLASS_PUBLIC) {
      loop = true;
      result = 0;
    } else {
      m_AddrPublic = m_AddrLocal;
      post = true;
      result = 1;
    }
  }
  if (post && m_pProc) m_pProc->OnPostMessage(WJ_ADDR_TYPE_UDP4, 0, 1, 0);
  if (loop) SendLoopRequest();
  return result;
}

uint32_t CWJSocketUDP4::Enable(uint32_t, uint32_t on) {
  if (on) {
    if (m_uEnable) return 1;
    {
      CWJUdp4Lock lock(m_Mutex);
      if (!lock.ok() || !SockOpen()) return 0;
      m_uLocalClass = AddrClass(m_AddrLocal.ip);
    }
    if (m_pProc) m_pProc->OnSetSock(WJ_ADDR_TYPE_UDP4, static_cast<uint32_t>(m_hSocket.load()), WJ_SOCK_EVENT_READ, 0);
    m_uEnable = 1;
    CheckPubAddr();
    if (!m_uServer) {
      {
        CWJUdp4Lock lock(m_Mutex);
        m_uLoopTries = 0;
      }
      RequestPubAddr();
    }
    return 1;
  }
  if (!m_uEnable) return 1;
  m_uEnable = 0;
  if (m_pProc) {
    m_pProc->OnPostMessage(WJ_ADDR_TYPE_UDP4, 0, 0, 0);
    int fd = m_hSocket.load();
    if (fd >= 0) m_pProc->OnSetSock(WJ_ADDR_TYPE_UDP4, static_cast<uint32_t>(fd), 0, 0);
  }
  CWJUdp4Lock lock(m_Mutex);
  m_AddrPublic = tagWJ_ADDR_IPv4_S();
  m_uLoopTries = 0;
  m_uLoopTick = m_uTick;
  SockClose();
  return 1;
}

WJ_BUF_S CWJSocketUDP4::TunnelHeader(const WJ_BUF_S& buf) {
  WJ_BUF_S out = buf;
  if (buf.offset > 11) {
    tagWJ_ADDR_IPv4_S pub;
    {
      CWJUdp4Lock lock(m_Mutex);
      pub = m_AddrPublic;
    }
    out.offset -= kTunnelHeader;
    out.length += kTunnelHeader;
    wjUdp4TunnelHeaderPut(out.data + out.offset, pub);
  }
  return out;
}

int32_t CWJSocketUDP4::Send(const WJ_ADDR_S* peer, const WJ_BUF_S* buf, const WJ_ADDR_S* via, uint32_t pathFlag) {
  if (!buf || !buf->data || !peer) return -1;
  if (buf->length == 0 || !m_uEnable) return -1;
  tagWJ_ADDR_IPv4_S to = FromAddr(*peer);
  uint32_t proxyClass, ownPublic;
  tagWJ_ADDR_IPv4_S proxy;
  {
    CWJUdp4Lock lock(m_Mutex);
    proxyClass = m_uProxyClass;
    proxy = m_AddrProxy;
    ownPublic = m_AddrPublic.ip;
  }
  if (m_uServer || proxyClass != CLASS_PUBLIC) return SockSend(buf->data + buf->offset, buf->length, to, 0);

  if (AddrClass(to.ip) != CLASS_PUBLIC) return -1;
  if (ownPublic == 0) {
    if (!CheckPubAddr()) return -1;
    CWJUdp4Lock lock(m_Mutex);
    ownPublic = m_AddrPublic.ip;
  }
  if (SameAddr(to, proxy)) {
    {
      CWJUdp4Lock lock(m_Mutex);
      m_uLoopTick = m_uTick.load();  // data to the server keeps the mapping open too
    }
    WJ_BUF_S out = TunnelHeader(*buf);
    return SockSend(out.data + out.offset, out.length, to, 0);
  }
  tagWJ_ADDR_IPv4_S viaAddr, dest = to;
  if (via) viaAddr = FromAddr(*via);
  uint32_t status;
  {
    CWJUdp4Lock lock(m_Mutex);
    if (!lock.ok()) return -1;
    status = to.ip == ownPublic ? HoleSendStatusPriv(to, via ? &viaAddr : nullptr, &dest)
                                : HoleSendStatusPub(to, via ? &viaAddr : nullptr, pathFlag, &dest);
  }
  if (!(status & 1)) return -1;
  WJ_BUF_S out = (status & 2) ? TunnelHeader(*buf) : *buf;
  return SockSend(out.data + out.offset, out.length, dest, (status & 4) ? static_cast<uint32_t>(kHoleTTL) : 0u);
}

uint32_t CWJSocketUDP4::GetPeerInfo(const WJ_ADDR_S* peer, uint32_t* through, WJ_ADDR_S* local, WJ_ADDR_S* remote,
                                    WJ_ADDR_S* privateRemote) {
  if (!m_uEnable || !peer) return 0;
  if (m_uServer) return 1;
  CWJUdp4Lock lock(m_Mutex);
  if (!lock.ok()) return 0;
  tagWJ_ADDR_IPv4_S p = FromAddr(*peer);
  if (HOLE_S* h = HoleFind(p)) {
    if (through) {
      if (p.ip != m_AddrPublic.ip)
        *through = ThroughOf(h->peerNatType);
      else
        *through = (h->flags & HOLE_PUBLIC_IP) ? 13 : 12;
    }
    if (local) *local = ToAddr(h->addrSeenLocal);
    if (remote) *remote = ToAddr(h->addrHole);
    if (privateRemote) *privateRemote = ToAddr(h->addrPrivate);
    return 1;
  }
  // The server, and a peer reached directly without a punched hole (loopback, one LAN, the other
  // clients of a private server): the path is this node's own socket as it stands behind its NAT.
  // Such a peer has no hole address to tell.
  const bool proxy = SameAddr(p, m_AddrProxy);
  if (through) *through = m_uProxyClass == CLASS_PRIVATE ? 12 : ThroughOf(m_uNatType);
  if (local) *local = ToAddr(m_AddrLocal);
  if (remote) *remote = proxy ? ToAddr(m_AddrProxy) : WJ_ADDR_S();
  if (privateRemote) *privateRemote = proxy ? ToAddr(m_AddrProxy) : WJ_ADDR_S();
  return 1;
}

void CWJSocketUDP4::Tunnel(const WJ_ADDR_S* peer, const WJ_ADDR_S*, const WJ_ADDR_S* ownSeen) {
  if (!peer || !ownSeen) return;
  tagWJ_ADDR_IPv4_S p = FromAddr(*peer), seen = FromAddr(*ownSeen);
  uint32_t pub;
  {
    CWJUdp4Lock lock(m_Mutex);
    pub = m_AddrPublic.ip;
  }
  if (p.ip == pub) return;
  if (seen.ip == pub) {
    wjLogOut(3, "SocketUDP4::Tunnel, stAddrMain=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u", WJ_IP4(p),
             static_cast<unsigned>(p.port), WJ_IP4(seen), static_cast<unsigned>(seen.port));
    HelperUpdateNatPort(seen);
  }
}

void CWJSocketUDP4::Delete(const WJ_ADDR_S* peer) {
  if (!peer || !m_uServer || !m_pProc) return;
  m_pProc->OnPostMessage(WJ_ADDR_TYPE_UDP4, 1, peer->address[3], peer->port);
}

uint32_t CWJSocketUDP4::SetInitProxy(const WJ_ADDR_S* addr) {
  CWJUdp4Lock lock(m_Mutex);
  if (!lock.ok() || !addr) return 0;
  m_AddrProxy = FromAddr(*addr);
  m_uProxyClass = AddrClass(m_AddrProxy.ip);
  return 1;
}

uint32_t CWJSocketUDP4::SetLocalAddr(const WJ_ADDR_S* addr) {
  CWJUdp4Lock lock(m_Mutex);
  if (!lock.ok() || !addr) return 0;
  m_AddrLocal = FromAddr(*addr);
  m_uLocalClass = AddrClass(m_AddrLocal.ip);
  return 1;
}

uint32_t CWJSocketUDP4::GetLocalAddr(WJ_ADDR_S* out) {
  if (!out) return 0;
  CWJUdp4Lock lock(m_Mutex);
  *out = ToAddr(m_AddrPublic);
  return 1;
}

void CWJSocketUDP4::SelectProc(uint32_t socket, uint32_t mask, uint32_t, uint32_t nowMs) {
  sockaddr_storage ss;
  int n;
  {
    // Enable closes the socket under this mutex from other threads (a new server address resets
    // the path while this thread reads): read only the socket that is still open, never one
    // being closed or a new one that took its number.
    CWJUdp4Lock lock(m_Mutex);
    int fd = m_hSocket.load();
    if (!lock.ok() || fd < 0 || socket != static_cast<uint32_t>(fd) || !(mask & WJ_SOCK_EVENT_READ)) {
      wjLogOut(1, "SocketUDP4::SelectProc, Socket or Fd mask not match.");
      return;
    }
    if (!m_RecvBuf.data) return;
    n = wjSockRecvFrom(fd, m_RecvBuf.data, m_RecvBuf.capacity, &ss);
  }
  // Failed, short and cut datagrams are dropped.
  if (n < static_cast<int>(kMinDatagram) || ss.ss_family != AF_INET) return;
  const sockaddr_in* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
  tagWJ_ADDR_IPv4_S from;
  from.ip = s4->sin_addr.s_addr;
  from.port = ntohs(s4->sin_port);
  from.second = 0;
  m_RecvBuf.offset = 0;
  m_RecvBuf.length = static_cast<uint32_t>(n);
  Dispatch(from, m_RecvBuf, nowMs);
}

void CWJSocketUDP4::Dispatch(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf, uint32_t nowMs) {
  if (buf.length < kMinDatagram) return;
  {
    // Only our own socket's datagrams are ours: another node on the same address
    // has another port.
    CWJUdp4Lock lock(m_Mutex);
    if (SameAddr(from, m_AddrLocal)) return;
  }
  if (buf.data[buf.offset + 1] >= 0x80)
    ControlProc(from, buf, nowMs);
  else
    DataProc(from, buf, nullptr);
}

void CWJSocketUDP4::ControlProc(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf, uint32_t nowMs) {
  const uint8_t* p = buf.data + buf.offset;
  if (!wjUdp4CtrlAccept(p, buf.length, m_uServer)) return;
  uint8_t code = p[1];
  if (code == WJ_UDP4_DATA_TUNNEL)
    ActDataTunnel(from, buf);
  else
    ActControl(code, from, buf, nowMs);
}

void CWJSocketUDP4::ActDataTunnel(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf) {
  tagWJ_ADDR_IPv4_S h;
  if (!wjUdp4TunnelHeaderGet(buf.data + buf.offset, buf.length, &h)) return;
  // The header goes only in front of session and connect packets; anything else
  // inside it would reach the manager as data.
  if (buf.length < kTunnelHeader + 2 || buf.data[buf.offset + kTunnelHeader + 1] >= 0x80) return;
  if (!m_uServer) {
    CWJUdp4Lock lock(m_Mutex);
    HOLE_S* hole = HoleFind(h);
    // The header only names the sender; it proves nothing. Data whose header names
    // another address than its source counts only when it comes from the hole
    // that the introduction opened for that peer.
    if (!SameAddr(h, from) && !(hole && SameAddr(hole->addrHole, from))) return;
    if (hole) hole->lastActTick = m_uTick;
  } else if (!SameAddr(h, from)) {
    // The answer is larger than the datagram: it counts in the same budget and share
    // as the answers to LoopRequests, or it would amplify.
    if (!SendLoopReply(from, 0, nullptr, nullptr)) return;
    wjLogOut(3, "SocketUDP4::ActDataTunnel, Public address changed. Addr=%u.%u.%u.%u:%u, AddrOld=%u.%u.%u.%u:%u",
             WJ_IP4(from), static_cast<unsigned>(from.port), WJ_IP4(h), static_cast<unsigned>(h.port));
    return;
  }
  buf.offset += kTunnelHeader;
  buf.length -= kTunnelHeader;
  DataProc(h, buf, &from);
}

void CWJSocketUDP4::DataProc(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf, const tagWJ_ADDR_IPv4_S* realSource) {
  if (!m_pProc) return;
  if (m_uServer) {
    WJ_ADDR_S f = ToAddr(from);
    if (m_pProc->OnData(WJ_ADDR_TYPE_UDP4, &f, &buf, kServerInterval)) ServerRefresh(from);
    return;
  }
  tagWJ_ADDR_IPv4_S report = from;
  {
    CWJUdp4Lock lock(m_Mutex);
    if (!lock.ok() || m_AddrPublic.ip == 0) return;
    if (!SameAddr(from, m_AddrProxy)) {
      if (AddrClass(from.ip) != CLASS_PUBLIC) {
        if (m_uProxyClass == CLASS_PUBLIC) {
          if (HOLE_S* h = HoleFind(from)) {
            h->lastActTick = m_uTick;
          } else if (HOLE_S* byHole = HoleFindByHoleAddr(from)) {
            byHole->lastActTick = m_uTick;
            report = byHole->addrMain;
          } else {
            return;
          }
        }
      } else if (HOLE_S* h = HoleFind(from)) {
        // Only the address the datagram really came from may become the hole.
        const tagWJ_ADDR_IPv4_S& src = realSource ? *realSource : from;
        if (SameAddr(src, from) || SameAddr(src, h->addrHole)) h->addrHole = src;
        h->lastActTick = m_uTick;
      }
    }
  }
  WJ_ADDR_S r = ToAddr(report);
  m_pProc->OnData(WJ_ADDR_TYPE_UDP4, &r, &buf, 0);
}

void CWJSocketUDP4::MessageProc(uint32_t kind, uint32_t a, uint32_t b) {
  if (kind == 0) {
    if (!m_pProc) return;
    if (a == 0) {
      m_pProc->OnAddrUpdate(WJ_ADDR_TYPE_UDP4, nullptr);
    } else {
      // A report posted before a disable may be read after it: the driver has no address
      // then (the disable's own report follows, and the next enable posts a new one).
      if (!m_uEnable) return;
      WJ_ADDR_S pub;
      GetLocalAddr(&pub);
      m_pProc->OnAddrUpdate(WJ_ADDR_TYPE_UDP4, &pub);
    }
  } else if (kind == 1 && m_uServer) {
    ServerDelete(a, b);
  }
}

void CWJSocketUDP4::TimerProc(uint32_t nowMs) {
  ++m_uTick;
  m_uNowMs = nowMs;
  if (!m_uEnable) return;
  if (!m_uServer) {
    RequestPubAddr();
    HoleTimer();
    NatKeepStep();
  } else {
    ServerTick();
  }
}

// ---- holes ----

CWJSocketUDP4::HOLE_S* CWJSocketUDP4::HoleFind(const tagWJ_ADDR_IPv4_S& main) {
  if (!m_pHoleHash || m_uHoleBuckets == 0) return nullptr;
  uint32_t b = (main.ip + main.port) % m_uHoleBuckets;
  for (HOLE_S* h = m_pHoleHash[b]; h; h = h->hashNext)
    if (SameAddr(h->addrMain, main)) return h;
  return nullptr;
}

CWJSocketUDP4::HOLE_S* CWJSocketUDP4::HoleFindByHoleAddr(const tagWJ_ADDR_IPv4_S& addr) {
  for (HOLE_S* h = m_pHoleHead; h; h = h->next)
    if (h->addrHole.ip != 0 && SameAddr(h->addrHole, addr)) return h;
  return nullptr;
}

CWJSocketUDP4::HOLE_S* CWJSocketUDP4::HoleAllocIntroduced(const tagWJ_ADDR_IPv4_S& main) {
  uint32_t same = 0;
  for (HOLE_S* h = m_pHoleHead; h; h = h->next)
    if (h->addrMain.ip == main.ip && !h->own && ++same >= kHolesPerSource) return nullptr;
  return HoleAlloc(main);
}

CWJSocketUDP4::HOLE_S* CWJSocketUDP4::HoleAlloc(const tagWJ_ADDR_IPv4_S& main) {
  if (!m_pHoleHash || m_uHoleBuckets == 0) return nullptr;
  if (m_uHoleCount >= kHoleMax) {
    HOLE_S* victim = nullptr;
    for (HOLE_S* h = m_pHoleHead; h && !victim; h = h->next)
      if (h->addrHole.ip == 0 && !h->own) victim = h;
    for (HOLE_S* h = m_pHoleHead; h && !victim; h = h->next)
      if (h->addrHole.ip == 0) victim = h;
    if (!victim) return nullptr;
    HoleFree(victim);
  }
  HOLE_S* h = new (std::nothrow) HOLE_S();
  if (!h) return nullptr;
  h->lastSendTick = h->lastActTick = m_uTick;
  h->addrMain = main;
  h->addrMain.second = 0;
  uint32_t b = (main.ip + main.port) % m_uHoleBuckets;
  h->bucket = &m_pHoleHash[b];
  h->hashNext = m_pHoleHash[b];
  if (h->hashNext) h->hashNext->hashPrev = h;
  m_pHoleHash[b] = h;
  h->prev = m_pHoleTail;
  h->list = this;
  if (m_pHoleTail)
    m_pHoleTail->next = h;
  else
    m_pHoleHead = h;
  m_pHoleTail = h;
  ++m_uHoleCount;
  if (main.ip != m_AddrPublic.ip)
    for (int i = 0; i < 3; ++i) SendExtHoleRequest(main, main, kHoleTTL);
  return h;
}

void CWJSocketUDP4::HoleFree(HOLE_S* h) {
  if (h->hashPrev)
    h->hashPrev->hashNext = h->hashNext;
  else
    *static_cast<HOLE_S**>(h->bucket) = h->hashNext;
  if (h->hashNext) h->hashNext->hashPrev = h->hashPrev;
  if (h->prev)
    h->prev->next = h->next;
  else
    m_pHoleHead = h->next;
  if (h->next)
    h->next->prev = h->prev;
  else
    m_pHoleTail = h->prev;
  --m_uHoleCount;
  delete h;
}

void CWJSocketUDP4::SendExtHoleRequest(const tagWJ_ADDR_IPv4_S& to, const tagWJ_ADDR_IPv4_S& target, uint32_t ttl) {
  uint8_t msg[20] = {0, WJ_UDP4_EXT_HOLE_REQUEST, 0, 0};
  wjUdp4WireAddrPut(msg + 4, m_AddrPublic);
  wjUdp4WireAddrPut(msg + 12, target);
  SockSend(msg, sizeof msg, to, ttl);
}

void CWJSocketUDP4::HoleSweep() {
  uint32_t tick = m_uTick;
  for (HOLE_S* h = m_pHoleHead; h;) {
    HOLE_S* next = h->next;
    int32_t unanswered = static_cast<int32_t>(h->lastSendTick - h->lastActTick);
    if (tick - h->lastActTick >= 60 || unanswered >= 10) HoleFree(h);
    h = next;
  }
}

void CWJSocketUDP4::HoleTimer() {
  uint32_t type;
  {
    CWJUdp4Lock lock(m_Mutex);
    if (m_uProxyClass != CLASS_PUBLIC || m_AddrPublic.ip == 0) return;
    type = m_uNatType & 0xFF;
  }
  if (type == 0) ExtLoopStep();
  if (type > 3) return;
  CWJUdp4Lock lock(m_Mutex);
  if (!lock.ok()) return;
  HoleSweep();
  if (type != 3) return;
  uint32_t tick = m_uTick;
  for (HOLE_S* h = m_pHoleHead; h; h = h->next) {
    if (h->addrMain.ip == m_AddrPublic.ip || h->addrHole.ip == 0) continue;
    if (tick - h->lastActTick <= m_uNatKeep) continue;
    h->lastSendTick = tick;
    // The peer is named as we know it, so that its answer finds this hole.
    SendExtHoleRequest(h->addrHole, h->addrMain, 0);
  }
}
