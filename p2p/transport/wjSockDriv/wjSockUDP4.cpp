/*
 * Runs the IPv4 UDP path on one datagram socket. SelectProc reads a datagram and Dispatch splits
 * by its second byte: control messages go to detection, server or traversal code, data goes to the
 * manager. Send chooses between plain, tunnelled and hole delivery from the address classes and
 * the hole state. The parts share m_Sock, which holds the socket, the own addresses and the mutex;
 * lock scopes end before the manager is called. Initialize has to come before Enable, since
 * nothing is read without the receive buffer, and TimerProc drives the periodic work.
 */
#include "p2p/transport/wjSockDriv/wjSockUDP4.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjUtil.h"
#include "p2p/transport/wjSockDriv/wjSockIO.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Lock.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"
#include "p2p/transport/wjSocketProcMsg.h"

// m_Detect and m_Trav are given each other, so whichever is built first gets an object that is not
// constructed yet and may only keep a reference to it.
CWJSocketUDP4::CWJSocketUDP4()
    : m_Sock(*this), m_Holes(m_Sock), m_Server(m_Sock), m_Detect(m_Sock, m_Holes, m_Trav),
      m_Trav(m_Sock, m_Holes, m_Detect, m_Server), m_RecvBuf() {}

CWJSocketUDP4::~CWJSocketUDP4() { Clean(); }

uint32_t CWJSocketUDP4::ThroughOf(uint32_t natType) {
  // The low byte chooses the case and bit 0x100 matters only for type 2: 0x102 gives 5, 0x002
  // gives 7, and 0x103 gives 8 just as 3 does. Other types give 0.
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

uint32_t CWJSocketUDP4::GetPrivate(uint32_t) { return 0; }

uint32_t CWJSocketUDP4::Initialize(IWJSocketProc* proc, uint32_t serverMode, uint32_t size) {
  m_Sock.Setup(proc, serverMode);
  // A repeated call keeps the buffer it already has.
  if (!m_RecvBuf.data && !wjBufAlloc(&m_RecvBuf, kRecvSize, 0)) {
    Clean();
    return 0;
  }
  // Only the table of the chosen mode is set up, and size applies to that one; a failure undoes
  // everything through Clean.
  if (serverMode ? !m_Server.Init(size) : !m_Holes.Init(size)) {
    Clean();
    return 0;
  }
  return 1;
}

void CWJSocketUDP4::Clean() {
  m_Detect.Clean();
  m_Server.Clean();
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    // The holes and the socket go under one lock, so no other holder of the mutex sees one without
    // the other.
    m_Holes.Clean(lock);
    m_Sock.Close(lock);
    m_Sock.Self(lock).proxy = tagWJ_ADDR_IPv4_S();
    m_Sock.Self(lock).pub = tagWJ_ADDR_IPv4_S();
  }
  m_Sock.SetEnabled(0);
  // SelectProc reads into this buffer while it finds the socket open, so the close has to come
  // first.
  wjBufFree(&m_RecvBuf);
}

WJ_ADDR_S CWJSocketUDP4::LocalAddr() {
  CWJUdp4Lock lock(m_Sock.Mutex());
  return ToAddr(m_Sock.Self(lock).local);
}

int32_t CWJSocketUDP4::SockSend(const uint8_t* data, uint32_t length, const tagWJ_ADDR_IPv4_S& to, uint32_t ttl) {
  return m_Sock.SendTo(data, length, to, ttl);
}

// Returns 1 when the own public address is known on return, 0 when it has to be learned from the
// server. The manager call and the loop request are only noted under the lock and carried out
// after it.
uint32_t CWJSocketUDP4::CheckPubAddr() {
  bool post = false, loop = false;
  uint32_t result;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    if (m_Sock.Self(lock).pub.ip != 0) return 1;
    // A client whose local address is public can use it at once, but still sends a loop request.
    if (!m_Sock.Server() && m_Sock.Self(lock).localClass == CLASS_PUBLIC) {
      m_Sock.Self(lock).pub = m_Sock.Self(lock).local;
      post = loop = true;
      result = 1;
    } else if (!m_Sock.Server() && m_Sock.Self(lock).proxyClass == CLASS_PUBLIC) {
      loop = true;
      result = 0;
    } else {
      // A server, or a client whose server is not public, is reached at its local address, so that
      // one serves as pub.
      m_Sock.Self(lock).pub = m_Sock.Self(lock).local;
      post = true;
      result = 1;
    }
  }
  if (post && m_Sock.Proc()) m_Sock.Proc()->OnPostMessage(WJ_ADDR_TYPE_UDP4, 0, 1, 0);
  if (loop) m_Detect.SendLoopRequest();
  return result;
}

uint32_t CWJSocketUDP4::Enable(uint32_t, uint32_t on) {
  if (on) {
    if (m_Sock.Enabled()) return 1;
    {
      CWJUdp4Lock lock(m_Sock.Mutex());
      if (!lock.ok() || !m_Sock.Open(lock)) return 0;
      m_Sock.Self(lock).localClass = AddrClass(m_Sock.Self(lock).local.ip);
    }
    if (m_Sock.Proc())
      m_Sock.Proc()->OnSetSock(WJ_ADDR_TYPE_UDP4, static_cast<uint32_t>(m_Sock.Fd()), WJ_SOCK_EVENT_READ, 0);
    // Set before CheckPubAddr, which may post an address report: MessageProc ignores such a report
    // while the path is off.
    m_Sock.SetEnabled(1);
    CheckPubAddr();
    if (!m_Sock.Server()) {
      {
        CWJUdp4Lock lock(m_Sock.Mutex());
        m_Detect.Opened(lock);
      }
      m_Detect.RequestPubAddr();
    }
    return 1;
  }
  if (!m_Sock.Enabled()) return 1;
  // Cleared first, so that Send and TimerProc stop using the path before the socket goes away.
  m_Sock.SetEnabled(0);
  if (m_Sock.Proc()) {
    m_Sock.Proc()->OnPostMessage(WJ_ADDR_TYPE_UDP4, 0, 0, 0);
    int fd = m_Sock.Fd();
    // An event mask of 0 ends the watching while the descriptor is still open; after the close its
    // number could belong to another socket.
    if (fd >= 0) m_Sock.Proc()->OnSetSock(WJ_ADDR_TYPE_UDP4, static_cast<uint32_t>(fd), 0, 0);
  }
  CWJUdp4Lock lock(m_Sock.Mutex());
  // CheckPubAddr returns early on a non-zero pub, so without this reset the next Enable would keep
  // the old address.
  m_Sock.Self(lock).pub = tagWJ_ADDR_IPv4_S();
  m_Detect.Closed(lock);
  m_Sock.Close(lock);
  return 1;
}

WJ_BUF_S CWJSocketUDP4::TunnelHeader(const WJ_BUF_S& buf) {
  WJ_BUF_S out = buf;
  // The header is written into the space before the payload, in the caller's own memory; only the
  // returned view changes. With offset 20 and length 100 it starts kTunnelHeader bytes earlier and
  // is longer by the same amount. With an offset of 11 or less the view comes back unchanged, so
  // callers that need the header must leave room.
  if (buf.offset > 11) {
    tagWJ_ADDR_IPv4_S pub;
    {
      CWJUdp4Lock lock(m_Sock.Mutex());
      pub = m_Sock.Self(lock).pub;
    }
    out.offset -= kTunnelHeader;
    out.length += kTunnelHeader;
    wjUdp4TunnelHeaderPut(out.data + out.offset, pub);
  }
  return out;
}

int32_t CWJSocketUDP4::Send(const WJ_ADDR_S* peer, const WJ_BUF_S* buf, const WJ_ADDR_S* via, uint32_t pathFlag) {
  if (!buf || !buf->data || !peer) return -1;
  if (buf->length == 0 || !m_Sock.Enabled()) return -1;
  tagWJ_ADDR_IPv4_S to = FromAddr(*peer);
  uint32_t proxyClass, ownPublic;
  tagWJ_ADDR_IPv4_S proxy;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    proxyClass = m_Sock.Self(lock).proxyClass;
    proxy = m_Sock.Self(lock).proxy;
    ownPublic = m_Sock.Self(lock).pub.ip;
  }
  // No NAT has to be crossed for a server or for a client of a non-public server, so the datagram
  // goes out as it is.
  if (m_Sock.Server() || proxyClass != CLASS_PUBLIC) return SockSend(buf->data + buf->offset, buf->length, to, 0);

  if (AddrClass(to.ip) != CLASS_PUBLIC) return -1;
  if (ownPublic == 0) {
    // This can settle the address at once. If it only sent a request, the datagram is refused and
    // the caller has to send again later.
    if (!CheckPubAddr()) return -1;
    CWJUdp4Lock lock(m_Sock.Mutex());
    ownPublic = m_Sock.Self(lock).pub.ip;
  }
  // Data for the server always goes in the tunnel form and needs no hole.
  if (SameAddr(to, proxy)) {
    {
      CWJUdp4Lock lock(m_Sock.Mutex());
      m_Detect.ServerSeen(lock);  // data to the server keeps the mapping open too
    }
    WJ_BUF_S out = TunnelHeader(*buf);
    return SockSend(out.data + out.offset, out.length, to, 0);
  }
  tagWJ_ADDR_IPv4_S viaAddr, dest = to;
  if (via) viaAddr = FromAddr(*via);
  uint32_t status;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    if (!lock.ok()) return -1;
    // A peer with our own public IP sits behind the same NAT and is looked up by other rules than
    // one outside. Both calls may replace dest, which starts out as the peer's address.
    status = to.ip == ownPublic ? m_Trav.SendStatusPriv(lock, to, via ? &viaAddr : nullptr, &dest)
                                : m_Trav.SendStatusPub(lock, to, via ? &viaAddr : nullptr, pathFlag, &dest);
  }
  // Bit 1 allows sending, bit 2 asks for the tunnel header and bit 4 for the short TTL: 3 sends
  // with a header and TTL argument 0, 5 sends plain with kHoleTTL, and 2 sends nothing.
  if (!(status & 1)) return -1;
  WJ_BUF_S out = (status & 2) ? TunnelHeader(*buf) : *buf;
  return SockSend(out.data + out.offset, out.length, dest, (status & 4) ? static_cast<uint32_t>(kHoleTTL) : 0u);
}

uint32_t CWJSocketUDP4::GetPeerInfo(const WJ_ADDR_S* peer, uint32_t* through, WJ_ADDR_S* local, WJ_ADDR_S* remote,
                                    WJ_ADDR_S* privateRemote) {
  if (!m_Sock.Enabled() || !peer) return 0;
  // In server mode the call succeeds without writing any of the outputs.
  if (m_Sock.Server()) return 1;
  CWJUdp4Lock lock(m_Sock.Mutex());
  if (!lock.ok()) return 0;
  tagWJ_ADDR_IPv4_S p = FromAddr(*peer);
  if (HOLE_S* h = m_Holes.Find(lock, p)) {
    if (through) {
      // For a peer outside our NAT the value follows from its NAT type; behind the same public IP
      // the hole's flag decides between 13 and 12.
      if (p.ip != m_Sock.Self(lock).pub.ip)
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
  const bool proxy = SameAddr(p, m_Sock.Self(lock).proxy);
  // With a private server the value is 12 whatever NAT detection has found.
  if (through) *through = m_Sock.Self(lock).proxyClass == CLASS_PRIVATE ? 12 : ThroughOf(m_Detect.Nat(lock).natType);
  if (local) *local = ToAddr(m_Sock.Self(lock).local);
  if (remote) *remote = proxy ? ToAddr(m_Sock.Self(lock).proxy) : WJ_ADDR_S();
  if (privateRemote) *privateRemote = proxy ? ToAddr(m_Sock.Self(lock).proxy) : WJ_ADDR_S();
  return 1;
}

void CWJSocketUDP4::Tunnel(const WJ_ADDR_S* peer, const WJ_ADDR_S*, const WJ_ADDR_S* ownSeen) {
  if (!peer || !ownSeen) return;
  tagWJ_ADDR_IPv4_S p = FromAddr(*peer), seen = FromAddr(*ownSeen);
  uint32_t pub;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    pub = m_Sock.Self(lock).pub.ip;
  }
  // A peer behind the same public IP says nothing about how our NAT maps ports to the outside.
  if (p.ip == pub) return;
  // The port is taken over only when the IP the peer saw is our known one; then just the port can
  // differ from what detection holds.
  if (seen.ip == pub) {
    wjLogOut(3, "SocketUDP4::Tunnel, stAddrMain=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u", WJ_IP4(p),
             static_cast<unsigned>(p.port), WJ_IP4(seen), static_cast<unsigned>(seen.port));
    m_Detect.UpdateNatPort(seen);
  }
}

void CWJSocketUDP4::Delete(const WJ_ADDR_S* peer) {
  if (!peer || !m_Sock.Server() || !m_Sock.Proc()) return;
  // Nothing is removed here: the message has kind 1 with the last address word and the port, the
  // form in which MessageProc passes them to DeletePort.
  m_Sock.Proc()->OnPostMessage(WJ_ADDR_TYPE_UDP4, 1, peer->address[3], peer->port);
}

uint32_t CWJSocketUDP4::SetInitProxy(const WJ_ADDR_S* addr) {
  CWJUdp4Lock lock(m_Sock.Mutex());
  if (!lock.ok() || !addr) return 0;
  m_Sock.Self(lock).proxy = FromAddr(*addr);
  // Send, CheckPubAddr and DataProc branch on the class, so it has to change together with the
  // address.
  m_Sock.Self(lock).proxyClass = AddrClass(m_Sock.Self(lock).proxy.ip);
  return 1;
}

uint32_t CWJSocketUDP4::SetLocalAddr(const WJ_ADDR_S* addr) {
  CWJUdp4Lock lock(m_Sock.Mutex());
  if (!lock.ok() || !addr) return 0;
  m_Sock.Self(lock).local = FromAddr(*addr);
  m_Sock.Self(lock).localClass = AddrClass(m_Sock.Self(lock).local.ip);
  return 1;
}

uint32_t CWJSocketUDP4::GetLocalAddr(WJ_ADDR_S* out) {
  if (!out) return 0;
  CWJUdp4Lock lock(m_Sock.Mutex());
  *out = ToAddr(m_Sock.Self(lock).pub);
  return 1;
}

void CWJSocketUDP4::SelectProc(uint32_t socket, uint32_t mask, uint32_t, uint32_t nowMs) {
  sockaddr_storage ss;
  int n;
  {
    // Enable closes the socket under this mutex from other threads (a new server address resets
    // the path while this thread reads): read only the socket that is still open, never one
    // being closed or a new one that took its number.
    CWJUdp4Lock lock(m_Sock.Mutex());
    int fd = m_Sock.Fd();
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
  // Only the port is turned to host order, the IP stays in network order: port bytes 0x1F 0x90
  // become 8080.
  from.port = ntohs(s4->sin_port);
  from.second = 0;
  // ActDataTunnel moves the offset of this same buffer forward, so it has to start at 0 again for
  // each datagram.
  m_RecvBuf.offset = 0;
  m_RecvBuf.length = static_cast<uint32_t>(n);
  // Runs after the lock scope has ended, because Dispatch takes the same mutex.
  Dispatch(from, m_RecvBuf, nowMs);
}

void CWJSocketUDP4::Dispatch(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf, uint32_t nowMs) {
  if (buf.length < kMinDatagram) return;
  {
    // Only our own socket's datagrams are ours: another node on the same address
    // has another port.
    CWJUdp4Lock lock(m_Sock.Mutex());
    if (SameAddr(from, m_Sock.Self(lock).local)) return;
  }
  // The top bit of the second byte marks control: 0x7F is still data, 0x80 is control.
  if (buf.data[buf.offset + 1] >= 0x80)
    ControlProc(from, buf, nowMs);
  else
    DataProc(from, buf, nullptr);
}

void CWJSocketUDP4::ControlProc(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf, uint32_t nowMs) {
  const uint8_t* p = buf.data + buf.offset;
  // The check by length and mode comes before any handler, as ActControl itself looks only at the
  // code.
  if (!wjUdp4CtrlAccept(p, buf.length, m_Sock.Server())) return;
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
  if (!m_Sock.Server()) {
    CWJUdp4Lock lock(m_Sock.Mutex());
    HOLE_S* hole = m_Holes.Find(lock, h);
    // The header only names the sender; it proves nothing. Data whose header names
    // another address than its source counts only when it comes from the hole
    // that the introduction opened for that peer.
    if (!SameAddr(h, from) && !(hole && SameAddr(hole->addrHole, from))) return;
    // Tunnelled data counts as activity of the hole, just like plain data does in DataProc.
    if (hole) hole->lastActTick = m_Sock.Tick();
  } else if (!SameAddr(h, from)) {
    // The answer is larger than the datagram: it counts in the same budget and share
    // as the answers to LoopRequests, or it would amplify.
    if (!m_Server.SendLoopReply(from, 0)) return;
    wjLogOut(3, "SocketUDP4::ActDataTunnel, Public address changed. Addr=%u.%u.%u.%u:%u, AddrOld=%u.%u.%u.%u:%u",
             WJ_IP4(from), static_cast<unsigned>(from.port), WJ_IP4(h), static_cast<unsigned>(h.port));
    return;
  }
  buf.offset += kTunnelHeader;
  buf.length -= kTunnelHeader;
  // The peer goes by the address in its header, while the real source is passed along so that
  // DataProc can judge the hole address by it.
  DataProc(h, buf, &from);
}

void CWJSocketUDP4::DataProc(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf, const tagWJ_ADDR_IPv4_S* realSource) {
  if (!m_Sock.Proc()) return;
  if (m_Sock.Server()) {
    WJ_ADDR_S f = ToAddr(from);
    // The entry is refreshed only when the manager accepts the data, so datagrams it turns down do
    // not keep a client's entry fresh.
    if (m_Sock.Proc()->OnData(WJ_ADDR_TYPE_UDP4, &f, &buf, kServerInterval)) m_Server.Refresh(from);
    return;
  }
  tagWJ_ADDR_IPv4_S report = from;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    // Until the own public address is known, a client drops all data.
    if (!lock.ok() || m_Sock.Self(lock).pub.ip == 0) return;
    if (!SameAddr(from, m_Sock.Self(lock).proxy)) {
      if (AddrClass(from.ip) != CLASS_PUBLIC) {
        // With a public server, a sender with a non-public address must match a known hole, by its
        // main address or by the address of the hole; others are dropped. With a non-public server
        // such senders are ordinary neighbours and pass.
        if (m_Sock.Self(lock).proxyClass == CLASS_PUBLIC) {
          if (HOLE_S* h = m_Holes.Find(lock, from)) {
            h->lastActTick = m_Sock.Tick();
          } else if (HOLE_S* byHole = m_Holes.FindByHoleAddr(lock, from)) {
            byHole->lastActTick = m_Sock.Tick();
            // The manager knows the peer by its main address, so data arriving from the hole
            // address is reported under that name.
            report = byHole->addrMain;
          } else {
            return;
          }
        }
      } else if (HOLE_S* h = m_Holes.Find(lock, from)) {
        // Only the address the datagram really came from may become the hole.
        const tagWJ_ADDR_IPv4_S& src = realSource ? *realSource : from;
        // Without a tunnel header src equals from, so a plain datagram sets the hole to the peer's
        // main address. With a header, a source that differs from it has to be the hole address
        // already stored.
        if (SameAddr(src, from) || SameAddr(src, h->addrHole)) h->addrHole = src;
        h->lastActTick = m_Sock.Tick();
      }
    }
  }
  WJ_ADDR_S r = ToAddr(report);
  m_Sock.Proc()->OnData(WJ_ADDR_TYPE_UDP4, &r, &buf, 0);
}

void CWJSocketUDP4::MessageProc(uint32_t kind, uint32_t a, uint32_t b) {
  if (kind == 0) {
    if (!m_Sock.Proc()) return;
    if (a == 0) {
      m_Sock.Proc()->OnAddrUpdate(WJ_ADDR_TYPE_UDP4, nullptr);
    } else {
      // A report posted before a disable may be read after it: the driver has no address
      // then (the disable's own report follows, and the next enable posts a new one).
      if (!m_Sock.Enabled()) return;
      WJ_ADDR_S pub;
      // The address is read when the message is handled, so a change since the posting is already
      // included.
      GetLocalAddr(&pub);
      m_Sock.Proc()->OnAddrUpdate(WJ_ADDR_TYPE_UDP4, &pub);
    }
  } else if (kind == 1 && m_Sock.Server()) {
    // a and b are the address word and the port that Delete posted.
    m_Server.DeletePort(a, b);
  }
}

void CWJSocketUDP4::TimerProc(uint32_t nowMs) {
  // Comes before the enabled check, so m_Sock is given the time even while the path is off.
  m_Sock.Step(nowMs);
  if (!m_Sock.Enabled()) return;
  if (!m_Sock.Server()) {
    // Called on every step of an enabled client and from Enable as well, so it has to cope with
    // being called again and again.
    m_Detect.RequestPubAddr();
    m_Trav.Timer();
    m_Detect.KeepStep();
  } else {
    m_Server.Tick();
  }
}

// ---- control datagrams to their parts ----

void CWJSocketUDP4::ActControl(uint8_t code, const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf, uint32_t nowMs) {
  // The tunnel data code does not get this far, as ControlProc handles it. The current time is
  // passed only to the loop reply and detect request handlers.
  switch (code) {
    case WJ_UDP4_LOOP_REPLY:
      m_Detect.ActLoopReply(from, buf, nowMs);
      break;
    case WJ_UDP4_EXT_LOOP_REQUEST:
      m_Detect.ActExtLoopRequest(from);
      break;
    case WJ_UDP4_EXT_LOOP_REPLY:
      m_Detect.ActExtLoopReply(from, buf);
      break;
    case WJ_UDP4_EXT_FULLCONE_FORWARD:
      m_Detect.ActExtFullConeForward(from, buf);
      break;
    case WJ_UDP4_EXT_FULLCONE_NOTIFY:
      m_Detect.ActExtFullConeNotify(from, buf);
      break;
    case WJ_UDP4_DETECT_REQUEST:
      m_Server.DetectUp(from, buf, nowMs);
      break;
    case WJ_UDP4_LOOP_REQUEST:
      m_Server.ActLoopRequest(from, buf);
      break;
    // Request and reply share one relaying handler here, while the DOWN forms below each have
    // their own. The EXT_PXY codes follow the same pattern.
    case WJ_UDP4_PROXY_REQUEST:
    case WJ_UDP4_PROXY_REPLY:
      m_Trav.RelayProxy(from, buf);
      break;
    case WJ_UDP4_PROXY_REQUEST_DOWN:
      m_Trav.ActProxyRequestDown(from, buf);
      break;
    case WJ_UDP4_PROXY_REPLY_DOWN:
      m_Trav.ActProxyReplyDown(from, buf);
      break;
    case WJ_UDP4_CNNT_REQUEST:
      m_Trav.ActCnntRequest(from, buf);
      break;
    case WJ_UDP4_CNNT_REPLY:
      m_Trav.ActCnntReply(from, buf);
      break;
    case WJ_UDP4_EXT_PXY_REQUEST:
    case WJ_UDP4_EXT_PXY_REPLY:
      m_Trav.RelayExtPxy(from, buf);
      break;
    case WJ_UDP4_EXT_PXY_REQUEST_DOWN:
      m_Trav.ActExtPxyRequestDown(from, buf);
      break;
    case WJ_UDP4_EXT_PXY_REPLY_DOWN:
      m_Trav.ActExtPxyReplyDown(from, buf);
      break;
    case WJ_UDP4_EXT_CNNT_REQUEST:
      m_Trav.ActExtCnntRequest(from, buf);
      break;
    case WJ_UDP4_EXT_CNNT_REPLY:
      m_Trav.ActExtCnntReply(from, buf);
      break;
    case WJ_UDP4_EXT_HOLE_REQUEST:
      m_Trav.ActExtHoleRequest(from, buf);
      break;
    case WJ_UDP4_EXT_HOLE_REPLY:
      m_Trav.ActExtHoleReply(from, buf);
      break;
    // Unknown codes are dropped without an answer.
    default:
      break;
  }
}

