// Session layer: set-up and clean-up, the owner's operations on sessions and
// paths, the dispatch loop and the timer tick. The work is its parts' in
// wjSession/; the message and packet calls are in wjSocketProto.cpp.
#include "p2p/transport/wjSocket.h"

#include <sys/time.h>

#include <cstring>
#include <new>

#include "p2p/transport/wjLog.h"

// The members are built in the order the class declares them, so the lock, the settings and the
// table exist before the parts that are handed references to them. The queue settings go to
// m_Slots as addresses inside m_Cfg, so values set later through SetConfig are seen there without
// another call.
CWJSocket::CWJSocket()
    : m_Cfg{{32, 4, 4096, 16, 16, 16, 16, 16, 16, 16, 16, 0, 0, 0, 0, 0, 0, 1, 0}},
      m_uStarted(0),
      m_ProcPath(m_Proc),
      m_pPath(&m_ProcPath),
      m_pNode(nullptr),
      m_uSide(0),
      m_uTimeOut{360, 100},
      m_uTimerId(0),
      m_Timer([this] { Tick(); }),
      m_Disp([this] { DispProc(); }),
      m_Table(m_Lock),
      m_Send(m_Lock, m_Table, m_Events, m_Pool, m_pPath, m_Cfg.v[CFG_MINWIN]),
      m_Recv(m_Table, m_Events, m_Pool, m_pPath),
      m_Shake(m_Lock, m_Table, m_Events, m_Pending, m_Send, m_Recv, m_pPath),
      m_Slots(m_Table, m_Pending, m_Send, m_Recv, m_Shake, m_pPath, &m_Cfg.v[CFG_SENDQ], &m_Cfg.v[CFG_RECVQ]),
      m_Steps(m_Lock, m_Table, m_Events, m_Pending, m_Slots, m_Send, m_Recv, m_Shake, m_pPath, m_pNode),
      m_bManual(false) {
  m_Proc.Attach(this);
}

CWJSocket::~CWJSocket() {
  Clean();
}

void CWJSocket::UsePath(IWJSocketPath* path, bool manual) {
  // The path can change only while the layer is stopped: Initialize opens whatever m_pPath points
  // to and Clean closes it through the same pointer, so a swap in between would close a path that
  // was not opened.
  if (m_uStarted) return;
  m_pPath = path ? path : &m_ProcPath;
  m_bManual = manual;
}

void CWJSocket::SetConfig(const CFG_S& cfg) {
  // A zero leaves what m_Cfg already holds, which after an earlier call is that call's value and
  // not the built-in one.
  for (uint32_t f = 0; f <= 10; ++f)
    if (cfg.v[f]) m_Cfg.v[f] = cfg.v[f];
  for (uint32_t f = 11; f <= 14; ++f) m_Cfg.v[f] = cfg.v[f];
  if (cfg.v[CFG_MINWIN]) m_Cfg.v[CFG_MINWIN] = cfg.v[CFG_MINWIN];
  // Any non-zero side becomes 1, because m_uSide indexes the two entries of m_uTimeOut.
  m_Cfg.v[CFG_SIDE] = cfg.v[CFG_SIDE] ? 1 : 0;
  m_uSide = m_Cfg.v[CFG_SIDE];
}

// Builds the layer from the bottom up under the lock: path, session table, pending list, buffer
// pool, send part, and only then the timer and the dispatch thread. Any failure goes through
// Clean, which copes with a half-built layer. A call while already started returns 0 and leaves
// the running layer alone.
uint32_t CWJSocket::Initialize() {
  const WjSessLocked* pk = nullptr;
  if (m_uStarted) return 0;
  if (!(pk = m_Lock.Lock())) {
    wjLogOut(0, "CWJSocket::Initialize, Section wait failed");
    return 0;
  }
  m_uSide = m_Cfg.v[CFG_SIDE] ? 1 : 0;
  CWJSocketProc::CFG_S pc{};
  for (uint32_t t = 0; t < 6; ++t) pc.tryTime[t] = m_Cfg.v[CFG_TRYTIME + t];
  pc.serverMode = m_Cfg.v[CFG_SIDE];
  pc.size = m_Cfg.v[CFG_SLOTS];
  if (!m_pPath || !m_pPath->PathInitialize(pc)) {
    // Clean takes the lock itself, so each failure branch gives it back first.
    m_Lock.Unlock(*pk);
    Clean();
    wjLogOut(0, "CWJSocket::Initialize, Init SocketProc failed");
    return 0;
  }
  if (!m_Table.Create(*pk, m_Cfg.v[CFG_SLOTS])) {
    m_Lock.Unlock(*pk);
    Clean();
    wjLogOut(0, "CWJSocket::Initialize, Alloc socket list failed");
    return 0;
  }
  m_Slots.Ready(*pk);
  if (!m_Pending.Create(*pk, m_Cfg.v[CFG_PENDING])) {
    m_Lock.Unlock(*pk);
    Clean();
    wjLogOut(0, "CWJSocket::Initialize, Alloc new list failed");
    return 0;
  }
  m_Pool.BufClean();
  if (!m_Send.Create(*pk, &m_Cfg.v[CFG_SENDQ])) {
    m_Lock.Unlock(*pk);
    Clean();
    wjLogOut(0, "CWJSocket::Initialize, Alloc socket list failed");
    return 0;
  }
  // The timer may fire from here on, but Tick returns at once until m_uStarted is set. In manual
  // mode the id stays 0 on purpose, so the check below tests m_bManual before taking 0 as a
  // failure.
  m_uTimerId = m_bManual ? 0 : wjTimerAdd(50, &m_Timer, 0);
  m_Lock.Unlock(*pk);
  if (!m_bManual && !m_uTimerId) {
    Clean();
    wjLogOut(0, "CWJSocket::Initialize, Add Timer failed");
    return 0;
  }
  // Must come before the thread starts, since DispProc loops only while this is set and would
  // otherwise end straight away.
  m_uStarted = 1;
  if (!m_bManual && !m_Disp.Start(50)) {
    Clean();
    wjLogOut(0, "CWJSocket::Initialize, Start dispatch thread failed");
    return 0;
  }
  wjLogOut(1, "Socket::Initialize, success");
  return 1;
}

// Stops the callers first and frees the data after: dispatch thread, timer, path, then everything
// under the lock. It can run on a layer that never started, because the thread and the timer are
// tested before they are stopped.
void CWJSocket::Clean() {
  const WjSessLocked* pk = nullptr;
  wjLogOut(1, "Socket: clean, begin");
  m_uStarted = 0;
  if (m_Disp.IsStarted()) {
    // The dispatch thread may be asleep in WaitWake. The wake lets it see the cleared flag and
    // leave its loop, so that the wait below can end.
    m_Lock.Wake();
    m_Disp.WaitForTermination();
    wjLogOut(3, "Socket: clean, Dispatch thread stop");
  }
  if (m_uTimerId) {
    wjTimerDelete(m_uTimerId);
    m_uTimerId = 0;
    wjLogOut(3, "Socket: Clean, delete timer");
  }
  // Closed before the lock is taken, as the manager can call up into ReportPush, which waits for
  // this same lock.
  if (m_pPath) m_pPath->PathClean();
  wjLogOut(3, "Socket: clean, Proc clean");
  if (!(pk = m_Lock.Lock())) return;
  wjLogOut(3, "Socket: Clean, in section");
  // Sessions let go of their buffers and peers first, while the pool and the table they sit in
  // still exist.
  m_Slots.ReleaseAll(*pk);
  m_Pool.BufClean();
  m_Table.Release(*pk);
  m_Pending.Release();
  m_Send.Release(*pk);
  m_Events.Clean();
  m_Shake.ClearName(*pk);
  m_Lock.Unlock(*pk);
  wjLogOut(1, "Socket: clean, finish");
}

// Drops the sessions and the local name and resets the path, but unlike Clean keeps the table, the
// timer and the dispatch thread running.
uint32_t CWJSocket::Reset(uint32_t) {
  const WjSessLocked* pk = nullptr;
  if (!m_uStarted || !(pk = m_Lock.Lock())) return 0;
  m_Slots.FreeAll(*pk);
  m_Shake.ClearName(*pk);
  m_pPath->PathReset();
  m_Lock.Unlock(*pk);
  m_Lock.Wake();
  return 0;
}

// Does not ask for m_uStarted, so the local address can be given before Initialize.
uint32_t CWJSocket::SetAddr(const WJ_ADDR_S* local) {
  const WjSessLocked* pk = nullptr;
  if (!local || !m_pPath || !(pk = m_Lock.Lock())) return 0;
  uint32_t r = m_pPath->PathSetAddr(*local);
  m_Lock.Unlock(*pk);
  return r;
}

uint32_t CWJSocket::GetAddr(WJ_ADDR_S* out, uint32_t which) {
  const WjSessLocked* pk = nullptr;
  if (!out || !m_pPath || !(pk = m_Lock.Lock())) return 0;
  uint32_t r = m_pPath->PathGetAddr(*out, which);
  m_Lock.Unlock(*pk);
  return r;
}

uint32_t CWJSocket::SetProxy(const WJ_ADDR_S* proxy) {
  const WjSessLocked* pk = nullptr;
  if (!proxy || !m_pPath || !(pk = m_Lock.Lock())) return 0;
  uint32_t r = m_pPath->PathSetProxy(*proxy);
  m_Lock.Unlock(*pk);
  return r;
}

uint32_t CWJSocket::SetRelay(const tagWJ_RELAY_INFO_S* list, uint32_t count) {
  const WjSessLocked* pk = nullptr;
  // An empty list counts as success and never reaches the path, so relays set earlier stay as they
  // are.
  if (count == 0) return 1;
  if (!list || !m_pPath) return 0;
  // Names are resolved before the lock is taken: a slow resolver must not hold
  // up every session and the manager's thread behind it.
  tagWJ_SOCK_RELAY_INFO_S* work = new (std::nothrow) tagWJ_SOCK_RELAY_INFO_S[count];
  if (!work) return 0;
  uint32_t n = 0;
  for (uint32_t k = 0; k < count; ++k) {
    // The address field may be filled to its last byte with no ending zero, so it is copied into
    // an array one byte longer and closed there.
    char text[sizeof list[k].addr + 1];
    std::memcpy(text, list[k].addr, sizeof list[k].addr);
    text[sizeof list[k].addr] = 0;
    WJ_ADDR_S a{};
    // An entry that does not resolve is skipped and the later ones move up: with three entries and
    // the second failing, work[0] and work[1] are filled and n is 2.
    if (!wjDomainToAddr(text, 2, &a, nullptr)) continue;
    work[n].type = list[k].type;
    work[n].load = list[k].load;
    work[n].address = a;
    ++n;
  }
  uint32_t r = 0;
  if ((pk = m_Lock.Lock())) {
    r = m_pPath->PathSetRelay(work, n);
    m_Lock.Unlock(*pk);
  }
  delete[] work;
  return r;
}

uint32_t CWJSocket::GetSocketPrivate(uint32_t driver) {
  if (driver > 2 || !m_pPath) return 0;
  return m_pPath->PathGetPrivate(driver, 0);
}

uint32_t CWJSocket::SetName(const char* name) {
  const WjSessLocked* pk = nullptr;
  if (!m_uStarted || !name || !(pk = m_Lock.Lock())) return 0;
  // The longest name taken is 127 characters, which with its ending zero fills 128 bytes.
  if (std::strlen(name) >= 128) {
    m_Lock.Unlock(*pk);
    return 0;
  }
  m_Shake.SetName(*pk, name);
  m_Lock.Unlock(*pk);
  return 1;
}

// Opens a session in one of two ways. With pending 0 the caller names the address; otherwise
// pending is the raw handle of a waiting entry, its address is used, and *address, if given, is
// only an output.
int32_t CWJSocket::Add(WJ_ADDR_S* address, uint32_t pending, uint32_t peerParam) {
  const WjSessLocked* pk = nullptr;
  if (!m_uStarted || !(pk = m_Lock.Lock())) return WJ_SK_ERR_FAILED;
  WJ_ADDR_S addr{};
  CWJSessPending::PEND_S* pe = nullptr;
  if (pending == 0) {
    if (!address) {
      m_Lock.Unlock(*pk);
      return WJ_SK_ERR_FAILED;
    }
    addr = *address;
  } else {
    pe = m_Pending.Find(*pk, WjSessPendHandle::FromRaw(pending));
    if (!pe) {
      m_Lock.Unlock(*pk);
      return WJ_SK_ERR_FAILED;
    }
    addr = pe->addr;
    if (address) *address = addr;
  }
  // pe points into the pending list, so the lookup and this call have to stay within one hold of
  // the lock.
  int32_t result = m_Slots.Add(*pk, addr, pe, peerParam);
  m_Lock.Unlock(*pk);
  return result;
}

void CWJSocket::Delete(uint32_t slot) {
  const WjSessLocked* pk = nullptr;
  if (!m_uStarted || !(pk = m_Lock.Lock())) return;
  if (slot < m_Table.Count() && m_Table.At(slot).inUse) {
    // The owner's value is replaced before the free is requested, so the session no longer carries
    // it while it waits to go.
    m_Table.At(slot).peerParam = 0xFFFFFFFFu;
    m_Table.Request(*pk, slot, D_FREE);
  }
  m_Lock.Unlock(*pk);
}

int32_t CWJSocket::SendRemain(uint32_t slot, uint32_t priority) {
  const WjSessLocked* pk = nullptr;
  if (!m_uStarted) return WJ_SK_ERR_CLOSED;
  if (!(pk = m_Lock.Lock())) return WJ_SK_ERR_FAILED;
  // The result tells the cases apart: closed when the layer is not started, failed when the lock
  // is not obtained, and this one for a priority above 3 or a slot that is out of range or not in
  // use.
  int32_t r = WJ_SK_ERR_PARAM;
  if (priority <= 3 && slot < m_Table.Count() && m_Table.At(slot).inUse)
    r = m_Send.Remain(*pk, slot, priority);
  m_Lock.Unlock(*pk);
  return r;
}

int32_t CWJSocket::ReceiveRemain(uint32_t slot, uint32_t priority) {
  const WjSessLocked* pk = nullptr;
  if (!m_uStarted) return WJ_SK_ERR_CLOSED;
  if (!(pk = m_Lock.Lock())) return WJ_SK_ERR_FAILED;
  int32_t r = WJ_SK_ERR_PARAM;
  if (priority <= 3 && slot < m_Table.Count() && m_Table.At(slot).inUse)
    r = static_cast<int32_t>(m_Recv.Check(*pk, slot, priority));
  m_Lock.Unlock(*pk);
  return r;
}

uint32_t CWJSocket::SetPeerParam(uint32_t slot, uint32_t value) {
  const WjSessLocked* pk = nullptr;
  if (!(pk = m_Lock.Lock())) return 0;
  if (slot >= m_Table.Count()) {
    m_Lock.Unlock(*pk);
    return 0;
  }
  SOCK_S& s = m_Table.At(slot);
  s.peerParam = value;
  // The new value is stored first, then the handshake starts over, even for a session in
  // INIT_DONE. One still in INIT_QUERY is left to carry on.
  if (s.shake.initState != INIT_QUERY) m_Shake.Restart(*pk, slot, true);
  m_Lock.Unlock(*pk);
  return 1;
}

uint32_t CWJSocket::SetPeerProxy(uint32_t slot, const WJ_ADDR_S* proxy) {
  const WjSessLocked* pk = nullptr;
  if (!m_uStarted || !proxy || !(pk = m_Lock.Lock())) return 0;
  uint32_t r = 0;
  if (slot < m_Table.Count() && m_Table.At(slot).peer) r = m_pPath->PathSetPeerProxy(m_Table.At(slot).peer, *proxy);
  m_Lock.Unlock(*pk);
  return r;
}

uint32_t CWJSocket::GetPeerName(uint32_t slot, char* buf, uint32_t size) {
  const WjSessLocked* pk = nullptr;
  if (!m_uStarted || !buf || !(pk = m_Lock.Lock())) return 0;
  uint32_t r = 0;
  // The name is given only once the handshake is done. The size test also protects size - 1 below,
  // which would wrap to a huge length for 0.
  if (slot < m_Table.Count() && m_Table.At(slot).inUse && m_Table.At(slot).shake.initState == INIT_DONE && size > 0) {
    const WJ_STRING& n = m_Table.At(slot).peerName;
    // Cuts a long name to fit: a name of 10 characters with size 8 gives 7 characters and the
    // ending zero.
    uint32_t len = n.size() < size - 1 ? n.size() : size - 1;
    std::memcpy(buf, n.c_str(), len);
    buf[len] = 0;
    r = 1;
  }
  m_Lock.Unlock(*pk);
  return r;
}

uint32_t CWJSocket::GetPeerAddrInfo(uint32_t slot, uint32_t* through, WJ_ADDR_S* addrRmt, WJ_ADDR_S* tunnelLcl,
                                    WJ_ADDR_S* tunnelRmt, WJ_ADDR_S* proxy, WJ_ADDR_S* privateRmt) {
  const WjSessLocked* pk = nullptr;
  if (!m_uStarted || !(pk = m_Lock.Lock())) return 0;
  uint32_t r = 0;
  if (slot < m_Table.Count() && m_Table.At(slot).inUse)
    r = m_pPath->PathGetPeerAddrInfo(m_Table.At(slot).peer, through, addrRmt, tunnelLcl, tunnelRmt, proxy, privateRmt);
  m_Lock.Unlock(*pk);
  return r;
}

uint32_t CWJSocket::GetPeerAddr(uint32_t slot, WJ_ADDR_S* out) {
  const WjSessLocked* pk = nullptr;
  if (!m_uStarted || !out || !(pk = m_Lock.Lock())) return 0;
  uint32_t r = 0;
  if (slot < m_Table.Count() && m_Table.At(slot).inUse) r = m_pPath->PathGetPeerAddr(m_Table.At(slot).peer, out) ? 1 : 0;
  m_Lock.Unlock(*pk);
  return r;
}

uint32_t CWJSocket::Search(const WJ_ADDR_S* address) {
  const WjSessLocked* pk = nullptr;
  if (!m_uStarted || !address || !(pk = m_Lock.Lock())) return 0xFFFFFFFFu;
  uint32_t handle = 0;
  PEER_S* peer = m_pPath->PathSearch(*address, handle);
  m_Lock.Unlock(*pk);
  // The lock is gone by now, so peer serves only as a yes or no and is not followed.
  return peer ? handle : 0xFFFFFFFFu;
}

uint32_t CWJSocket::ReportPush(uint32_t slot, uint32_t code) {
  const WjSessLocked* pk = nullptr;
  if (!(pk = m_Lock.Lock())) return 0;
  bool ok = m_Steps.Report(*pk, slot, code);
  m_Lock.Unlock(*pk);
  if (!ok) return 0;
  // Woken after the unlock, so the dispatch thread does not run straight into a lock still held
  // here.
  m_Lock.Wake();
  return 1;
}

// ---- dispatch ----

uint32_t CWJSocket::DispPass() { return m_Steps.Pass(TimeOut()); }

void CWJSocket::DispProc() {
  if (m_pNode) m_pNode->SocketThreadStatus(1);
  while (m_uStarted && m_Lock.Ready()) {
    m_Lock.WaitWake();
    // A wake can also mean stop: Clean clears the flag and then wakes. Testing again keeps a last
    // pass from running during clean-up.
    if (!m_uStarted) break;
    // Flags left over from this pass need another one, so the thread signals itself instead of
    // sleeping until someone else wakes it.
    if (DispPass()) m_Lock.SignalAgain();
  }
  if (m_pNode) m_pNode->SocketThreadStatus(0);
}

void CWJSocket::Tick() {
  if (!m_uStarted) return;
  m_Table.Tick();
  // The timer step only counts the ticks of sessions on the timer list; with
  // none there, the dispatch thread sleeps on (an idle instance's main cost).
  // A session put on the list meanwhile gets its first count at the next tick.
  if (m_Table.AnyTimer()) {
    m_Table.SetFlags(G_TIMER);
    m_Lock.Wake();
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Milliseconds in 32 bits: 5 s and 250000 us give 5250. The value wraps about every 49.7 days,
  // so two of them should be compared by their difference.
  uint32_t now = static_cast<uint32_t>(tv.tv_sec) * 1000u + static_cast<uint32_t>(tv.tv_usec) / 1000u;
  // Called on every tick while the layer is started, even with no session on the timer list, and
  // without the session lock.
  if (m_pNode) m_pNode->SocketTimer(now);
}

uint32_t CWJSocket::TakeWake() { return m_Lock.TakeWake(); }

void CWJSocket::SocketThreadStatus(uint32_t started) {
  // Passes on the state of the manager's thread. DispProc reports its own thread directly, so the
  // node can hear from two threads.
  if (m_pNode) m_pNode->SocketThreadStatus(started);
}
