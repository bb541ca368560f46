// The connection manager's front: each operation takes the mutex with a guard
// where it reads the tables and hands its token to the part that does the work;
// the session layer above is called without it.
#include "p2p/transport/wjSocketProc.h"

#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSockProc/wjProcAddr.h"

CWJSocketProc::CWJSocketProc()
    : m_Path(m_Env, m_Drivers, m_Peers, m_Servers, m_Port),
      m_Admit(m_Env, m_Drivers, m_Peers, m_Servers, m_Path),
      m_Cnnt(m_Env, m_Drivers, m_Peers, m_Servers, m_Path, m_Admit, m_Port),
      m_PeerOps(m_Env, m_Drivers, m_Peers, m_Servers, m_Back, m_Path, m_Admit, m_Port),
      m_Recv(m_Env, m_Peers, m_Back, m_Admit, m_Cnnt),
      m_Loop(m_Env, m_Drivers, m_Socks, m_Port, m_Path, m_Cnnt) {}

CWJSocketProc::~CWJSocketProc() {
  // Read in a block of its own, so the mutex is free again before Clean asks for it.
  bool open;
  {
    CWJProcLock::Guard g(m_Env.Lock());
    open = g && m_Peers.IsOpen(g.Token());
  }
  // Any one of the three signs is enough, so a manager that got only part of the way up is taken
  // down as well.
  if (m_Env.Init() || m_Loop.Running() || open) Clean();
}

void CWJSocketProc::AttachDriver(uint32_t which, IWJSocketDriv* driver) {
  // Drivers can be put in place only before Initialize, at positions 0 to 2.
  if (which > 2 || m_Env.Init()) return;
  m_Drivers.Attach(which, driver);
}

void CWJSocketProc::Attach(IWJSocketSink* socket) { m_Env.Attach(socket); }

uint32_t CWJSocketProc::MainType() {
  CWJProcLock::Guard g(m_Env.Lock());
  return g ? m_Path.MainType(g.Token()) : WJ_ADDR_TYPE_NONE;
}

uint32_t CWJSocketProc::SlotState(uint32_t type) {
  if (type >= 6) return SLOT_OFF;
  CWJProcLock::Guard g(m_Env.Lock());
  return g ? m_Drivers.Slot(g.Token(), type).state : SLOT_OFF;
}

// ---- life cycle ----

uint32_t CWJSocketProc::Initialize(CFG_S& cfg) {
  if (m_Env.Init()) return 0;
  // The first step that fails leaves its text here and the later steps are skipped, so one place
  // below logs and cleans up.
  const char* failure = nullptr;
  int err = 0;
  {
    CWJProcLock::Guard g(m_Env.Lock());
    if (!g) {
      wjLogOut(0, "CWJSocketProc::Initialize, Section wait failed");
      return 0;
    }
    m_Drivers.SetTryTimes(g.Token(), cfg.tryTime);
    m_Env.SetServer(cfg.serverMode ? 1 : 0);
    failure = m_Drivers.Initialize(this, m_Env.Server(), cfg.size);
    if (!failure) {
      if (!m_Peers.Open(g.Token())) failure = "CWJSocketProc::Initialize, Initialize Socket hash failed";
    }
    if (!failure) failure = m_Port.Open(&err);
    if (!failure) {
      // Set before the drivers are enabled, because their reports, such as OnAddrUpdate and
      // OnConnect, return at once while it is 0.
      m_Env.SetInit(1);
      if (m_Env.Server() && !m_Path.EnableDriversAtStart(g.Token()))
        failure = "CWJSocketProc::Initialize, Enable socket drivers failed";
    }
  }
  if (!failure) {
    // Begun after the guard's block has ended, so the new thread does not have to wait for this
    // call to let go of the mutex.
    if (!m_Loop.Begin()) failure = "CWJSocketProc::Initialize, Start dispatch thread failed";
  }
  if (failure) {
    // err is handed only to the port's opening and stays 0 when another step failed.
    wjLogOut(0, failure, err);
    Clean();
    return 0;
  }
  wjLogOut(1, "SocketProc::Initialize, success");
  return 1;
}

// Shuts down in the order flag, loop, then tables. The flag makes the operations that test it turn
// back early, and the tables are emptied only under the mutex.
void CWJSocketProc::Clean() {
  wjLogOut(1, "SocketProc::Clean, Begin");
  m_Env.SetInit(0);
  // Ended before the mutex is taken: a packet or driver report still under way may need the mutex
  // to finish.
  m_Loop.End();
  {
    CWJProcLock::Guard g(m_Env.Lock());
    if (!g) return;
    wjLogOut(3, "CWJSocketProc::Clean, In section");
    m_Port.Close();
    m_Path.DisableAll(g.Token());
    wjLogOut(3, "CWJSocketProc::Clean, Disable all the socket driver");
    m_Drivers.Clean();
    m_Peers.Close(g.Token());
    m_Back.FreeAll(g.Token());
    m_Path.ForgetMain(g.Token());
    m_Servers.ClearRelays(g.Token());
    m_Env.ResetSecond();
    m_Socks.Clear();
  }
  wjLogOut(1, "SocketProc::Clean, finish");
}

// Forgets peers, main path and sockets while the loop thread keeps running, then starts connecting
// again. The server side first enables its drivers, as it does at start.
uint32_t CWJSocketProc::Reset(uint32_t) {
  if (!m_Env.Init()) return 0;
  CWJProcLock::Guard g(m_Env.Lock());
  if (!g) return 0;
  m_Path.DisableAll(g.Token());
  // Takes the first peer anew each round, since Free removes the one just handled; no position in
  // the table is kept across a removal.
  while (SOCK_PEER_S* p = m_Peers.First(g.Token())) {
    m_Path.PeerReset(g.Token(), p);
    m_Peers.Free(g.Token(), p);
  }
  m_Path.ForgetMain(g.Token());
  m_Socks.Clear();
  if (m_Env.Server() && !m_Path.EnableDriversAtStart(g.Token())) return 0;
  return m_Port.MainConnect();
}

// ---- addresses, proxy, relays ----

uint32_t CWJSocketProc::SetAddr(const WJ_ADDR_S& local) {
  {
    CWJProcLock::Guard g(m_Env.Lock());
    if (g) m_Path.SetLocal(g.Token(), local);
  }
  // The drivers are told outside the mutex. Init is not asked for, so an address given before
  // Initialize is kept for the start.
  m_Drivers.SetLocalAddr(local);
  return 1;
}

uint32_t CWJSocketProc::GetAddr(WJ_ADDR_S& out, uint32_t which) {
  // 0 and 1 ask the drivers for a local address and work before Initialize. A larger value gives
  // the main path's address and needs a running manager.
  if (which <= 1) return m_Drivers.GetLocalAddr(which, out);
  if (!m_Env.Init()) return 0;
  CWJProcLock::Guard g(m_Env.Lock());
  if (!g) return 0;
  out = m_Path.AddrMain(g.Token());
  return 1;
}

uint32_t CWJSocketProc::SetProxy(const WJ_ADDR_S& proxy) {
  // The server side uses no proxy, so the call succeeds and stores nothing.
  if (m_Env.Server()) return 1;
  WJ_ADDR_S old{};
  {
    CWJProcLock::Guard g(m_Env.Lock());
    // The old proxy comes back from the swap, so the test below can tell whether anything changed.
    if (g) old = m_Servers.SwapProxy(g.Token(), proxy);
  }
  m_Drivers.SetInitProxy(proxy);
  // The drivers already have the proxy by now, so a 0 before Initialize does not mean that it was
  // dropped.
  if (!m_Env.Init()) return 0;
  CWJProcLock::Guard g(m_Env.Lock());
  if (!g) return 0;
  // Connects anew only when there is no main path or the proxy differs. Giving the same proxy
  // again on a working path leaves the path alone.
  if (m_Path.MainType(g.Token()) == WJ_ADDR_TYPE_NONE || !wjAddrSame(old, proxy)) return m_Port.MainConnect();
  return 1;
}

uint32_t CWJSocketProc::SetRelay(const tagWJ_SOCK_RELAY_INFO_S* list, uint32_t count) {
  if (!m_Env.Init()) return 0;
  CWJProcLock::Guard g(m_Env.Lock());
  if (!g) return 0;
  // The server side answers 1 and ignores the list.
  return m_Env.Server() ? 1 : m_Servers.SetRelays(g.Token(), list, count);
}

uint32_t CWJSocketProc::OnGetRelay(uint32_t ipVersion, uint32_t start, uint32_t relayType, WJ_ADDR_S* out) {
  if (!m_Env.Init() || !out) return 0;
  CWJProcLock::Guard g(m_Env.Lock());
  return g ? m_Servers.NextRelay(g.Token(), ipVersion, start, relayType, out) : 0;
}

uint32_t CWJSocketProc::GetPrivate(uint32_t driver, uint32_t arg) { return m_Drivers.GetPrivate(driver, arg); }

// ---- the drivers' reports ----

void CWJSocketProc::OnAddrUpdate(uint32_t type, const WJ_ADDR_S* address) {
  if (type >= 6 || !m_Env.Init()) return;
  // Filled in under the mutex and acted on after it is released.
  uint32_t report = 0;
  {
    CWJProcLock::Guard g(m_Env.Lock());
    if (!g) return;
    m_Path.AddrUpdate(g.Token(), type, address, &report);
  }
  // The session layer calls down into the manager with its own lock held, and ReportPush takes
  // that lock. Calling up with the mutex held would take the two in opposite order, and two
  // threads could block each other for good.
  if (report == 2 && m_Env.Sink()) m_Env.Sink()->ReportPush(0xFFFFFF, 2);
}

void CWJSocketProc::OnConnect(uint32_t type, const WJ_ADDR_S* peer, uint32_t action) {
  if (type >= 6 || !peer || !m_Env.Init()) return;
  CWJProcLock::Guard g(m_Env.Lock());
  if (g) m_Path.Connect(g.Token(), type, *peer, action);
}

// ---- peers ----

CWJSocketProc::SOCK_PEER_S* CWJSocketProc::Add(const WJ_ADDR_S& addr, uint32_t session) {
  if (!m_Env.Init()) return nullptr;
  CWJProcLock::Guard g(m_Env.Lock());
  return g ? m_PeerOps.Add(g.Token(), addr, WjSessionHandle::FromRaw(session)) : nullptr;
}

CWJSocketProc::SOCK_PEER_S* CWJSocketProc::Search(const WJ_ADDR_S& addr, uint32_t& session) {
  if (!m_Env.Init()) return nullptr;
  CWJProcLock::Guard g(m_Env.Lock());
  SOCK_PEER_S* p = g ? m_Peers.Find(g.Token(), addr) : nullptr;
  // session is written only when the address is found; otherwise the caller's value stays.
  if (p) session = p->session;
  return p;
}

void CWJSocketProc::Delete(SOCK_PEER_S* peer) {
  if (!peer || !m_Env.Init()) return;
  CWJProcLock::Guard g(m_Env.Lock());
  if (g) m_PeerOps.Delete(g.Token(), peer);
}

uint32_t CWJSocketProc::SetPeerProxy(SOCK_PEER_S* peer, const WJ_ADDR_S& proxy) {
  if (!peer || !m_Env.Init()) return 0;
  CWJProcLock::Guard g(m_Env.Lock());
  return g ? m_PeerOps.SetProxy(g.Token(), peer, proxy) : 0;
}

bool CWJSocketProc::SetPeerParam(SOCK_PEER_S* peer, uint32_t session) {
  if (!peer || !m_Env.Init()) return false;
  CWJProcLock::Guard g(m_Env.Lock());
  if (!g) return false;
  peer->session = session;
  return true;
}

uint32_t CWJSocketProc::GetPeerAddr(SOCK_PEER_S* peer, WJ_ADDR_S* out) {
  if (!peer || !m_Env.Init()) return 0;
  CWJProcLock::Guard g(m_Env.Lock());
  // Types run from 0 to 5, so a peer with any other value has no path and no address is given.
  if (!g || peer->type >= 6) return 0;
  if (out) *out = peer->addrPeer;
  return 1;
}

uint32_t CWJSocketProc::GetPeerAddrInfo(SOCK_PEER_S* peer, uint32_t* through, WJ_ADDR_S* addrRmt,
                                        WJ_ADDR_S* tunnelLcl, WJ_ADDR_S* tunnelRmt, WJ_ADDR_S* proxy,
                                        WJ_ADDR_S* privateRmt) {
  if (!peer || !m_Env.Init()) return 0;
  // The answers are gathered here under the mutex and copied out after it. Each output may be null
  // when the caller does not want it.
  CWJProcPeerOps::PATH_INFO_S info;
  {
    CWJProcLock::Guard g(m_Env.Lock());
    if (!g || !m_PeerOps.PathInfo(g.Token(), peer, &info)) return 0;
  }
  if (through) *through = info.through;
  if (addrRmt) *addrRmt = info.addrRmt;
  if (tunnelLcl) *tunnelLcl = info.tunnelLcl;
  if (tunnelRmt) *tunnelRmt = info.tunnelRmt;
  if (proxy) *proxy = info.proxy;
  if (privateRmt) *privateRmt = info.privateRmt;
  return 1;
}

int32_t CWJSocketProc::Send(SOCK_PEER_S* peer, const WJ_BUF_S& buf) {
  // -1 stands for no peer, a stopped manager or a mutex that was not obtained; other results come
  // from the send itself.
  if (!peer || !m_Env.Init()) return -1;
  CWJProcLock::Guard g(m_Env.Lock());
  return g ? m_PeerOps.Send(g.Token(), peer, buf) : -1;
}

uint32_t CWJSocketProc::Ctrl(SOCK_PEER_S* peer, uint32_t action) {
  if (action != 0) return 0;
  // 1 says that the action is known, not that the peer was looked at: it is returned for a null
  // peer and a stopped manager too.
  if (!peer || !m_Env.Init()) return 1;
  CWJProcLock::Guard g(m_Env.Lock());
  if (g) m_Path.CheckStale(g.Token(), peer);
  return 1;
}

// ---- packets ----


uint32_t CWJSocketProc::OnData(uint32_t type, const WJ_ADDR_S* from, const WJ_BUF_S* buf, uint32_t interval) {
  // The result is the refresh value for the driver, and stays 0 for every packet that is dropped
  // or handled here.
  if (!m_Env.Init() || !from || !buf || !buf->data) return 0;
  CWJProcRecv::PKT_S pkt;
  // The packet is opened before the mutex is taken, so one that does not parse holds nobody up.
  if (!CWJProcRecv::Open(*from, *buf, &pkt)) return 0;
  WjSessionHandle session;
  uint32_t refresh = 0;
  {
    CWJProcLock::Guard g(m_Env.Lock());
    if (!g) return 0;
    // Connect packets end in the manager; the session layer does not see them.
    if (pkt.kind == WJ_SOCK_KIND_CONNECT) {
      m_Recv.Connect(g.Token(), type, pkt);
      return 0;
    }
    // Finds the session handle while the tables are locked. Only this copy of the handle is used
    // for the call up, so no peer record is touched after the mutex is released.
    if (!m_Recv.Session(g.Token(), type, pkt, interval, &session, &refresh)) return 0;
  }
  // The session layer is called without the mutex.
  if (m_Env.Sink()) m_Env.Sink()->SockEventData(pkt.src, pkt.buf, session.Raw());
  return refresh;
}

// ---- socket table and posting ----

void CWJSocketProc::OnSetSock(uint32_t type, uint32_t socket, uint32_t events, uint32_t param) {
  m_Socks.Set(type, socket, events, param);
}

uint32_t CWJSocketProc::SocketCount() const { return m_Socks.Count(); }

CWJSocketProc::SOCK_S CWJSocketProc::SocketAt(uint32_t i) const { return m_Socks.At(i); }

uint32_t CWJSocketProc::OnPostMessage(uint32_t target, uint32_t command, uint32_t p1, uint32_t p2) {
  if (!m_Env.Init()) return 0;
  return m_Port.Post(target, command, p1, p2);
}
