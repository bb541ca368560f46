// The node: start and stop over the session layer, the owner's calls, the node
// thread's loop, and the session layer's up-calls. The tables are classes of
// their own (wjNodeObjects, wjNodeMCast, wjNodeWaiter, wjNodeDisp, wjNodeHandle,
// wjNodeExtTable, wjNodeClasses); the node owns them and forwards.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjLog.h"
#include "p2p/node/wjNode/wjNode.h"
#include "p2p/transport/wjUtil.h"

namespace {
// Start values for the 19 configuration words. Words 0 to 10 stand wherever the owner's record
// holds 0 or 65535 and more; words 11 to 18 stand only when Initialize gets no record at all.
const uint32_t kDefaults[19] = {256, 128, 512, 512, 128, 256, 64, 32, 32, 128, 32, 0, 0, 0, 0, 0, 0, 0, 1};
}

uint32_t wjSocketGetPriv(IWJNode* node, uint32_t driver) {
  // The drivers' private data is a 32-bit word that travels as a pointer here.
  return node ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(node->GetSocketPrivate(driver))) : 0;
}

// The tables are built over references to one another, so the members' declaration order in the
// class matters: classes before objects, objects before the dispatcher, and the class services
// after all the tables they are handed.
CWJNode::CWJNode(IWJNodeSocket* socket, IWJClassPeer* peer, IWJClassGroup* group)
    : m_info(),
      m_cfg(),
      m_context(nullptr),
      m_proc(nullptr),
      m_running(0),
      m_pSocket(socket ? socket : new CWJNodeSocket()),
      m_pPeer(peer),
      m_pGroup(group),
      m_classes(m_clock),
      m_objects(m_classes, peer, group),
      m_disp(m_objects),
      m_ext(m_classes, m_disp, m_running),
      m_mcast(m_objects, peer, group, m_clock),
      m_waiters(m_disp, m_clock),
      m_handles(m_objects, m_disp, m_running),
      m_classProc(m_lock, m_clock, m_classes, m_objects, m_disp, m_mcast, m_waiters, m_handles, m_ext, m_pSocket,
                  peer, group),
      m_thread([this] { return ThreadProc(); }),
      m_threadStarted(false) {
  // The object table was built before the dispatcher and the multicast table, so it gets their
  // addresses here, once both exist.
  m_objects.Link(&m_disp, &m_mcast);
  m_pSocket->Attach(this);
  m_pPeer->Attach(m_pSocket, &m_classProc);
  m_pGroup->Attach(&m_classProc);
  SetDefaults();
}

// After Delete, Clean has already run and both conditions are false, so it is not repeated. The
// peer and group classes go through their own Delete, and before the socket, because the peer
// class was given a pointer to it.
CWJNode::~CWJNode() {
  if (Running() || m_threadStarted) Clean();
  m_ext.Destroy();
  m_pPeer->Delete();
  m_pGroup->Delete();
  delete m_pSocket;
}

// The node must have been made with new, as wjNewNode does, and the pointer is dead on return.
void CWJNode::Delete() {
  Clean();
  delete this;
}

void CWJNode::SetDefaults() {
  std::memset(m_info, 0, sizeof(m_info));
  std::memcpy(m_cfg, kDefaults, sizeof(m_cfg));
}

// Builds the session layer's 16-bit record from the 32-bit words. With the defaults, words 7 to 10
// are 32, 32, 128 and 32; each is added with its one-and-a-half-fold, giving a sum of 80 + 80 +
// 320 + 80 = 560. Times word 0 (256) that is 143360, half of it is 71680, and the low 16 bits,
// 6144, go into v[2].
void CWJNode::MakeSocketConfig(const uint32_t* words, CWJSocket::CFG_S* out) {
  uint16_t* v = out->v;
  v[0] = static_cast<uint16_t>(words[0]);
  v[1] = 8;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    uint16_t q = static_cast<uint16_t>(words[7 + i]);
    uint16_t r = static_cast<uint16_t>(q + q / 2);
    v[3 + i] = q;
    v[7 + i] = r;
    sum += static_cast<uint32_t>(q) + r;
  }
  uint32_t product = words[0] * sum;
  uint16_t buffers = static_cast<uint16_t>(static_cast<uint64_t>(static_cast<float>(product) / 2.0f) & 0xFFFFu);
  // The record never carries a count of 0 here: a result whose low 16 bits are all zero becomes 1.
  v[2] = buffers ? buffers : 1;
  // Saturates instead of letting the cast wrap: 70000 becomes 65535, where a plain cast would give
  // 4464.
  for (uint32_t i = 11; i <= 16; ++i) v[i] = static_cast<uint16_t>(words[i] > 65534 ? 65535 : words[i]);
  v[17] = 0;
  v[18] = static_cast<uint16_t>(words[17]);
}

// Brings the node up in order: settings, class slots, session layer, extensions, classes, tables,
// queues, and the node thread last. Returns 1 when the thread runs, 0 otherwise. The settings
// survive Clean, because the defaults are set by the constructor alone: a word left at 0 on a
// second start keeps what the first start used.
uint32_t CWJNode::Initialize(void* context, IWJNodeProc* proc, const WJ_CFG_S* cfg) {
  // A running node is left alone: its thread reads what a new start would rewrite.
  if (Running()) return 0;
  // The owner's callbacks are called unchecked from the node thread: refuse to start without them.
  if (!proc) {
    wjLogOut(0, "Node: Initialize: lpProc != 0");
    return 0;
  }
  // The whole array is copied and then handed on as text, so its terminator must lie within it.
  if (cfg && !std::memchr(cfg->info, 0, sizeof(cfg->info))) {
    wjLogOut(0, "Node: Initialize: Client info is not a text of fewer than 128 characters!");
    return 0;
  }
  m_context = context;
  m_proc = proc;
  if (cfg) {
    std::memcpy(m_info, cfg->info, sizeof(m_info));
    // Two rules for the words: up to 10, a 0 or a value from 65535 up means "keep the present
    // one"; from 11 on, the value is taken as it is. So word 2 given as 0 leaves 512 on a first
    // start, but word 18 given as 0 replaces the default 1.
    for (uint32_t i = 0; i <= 10; ++i)
      if (cfg->word[i] != 0 && cfg->word[i] < 65535) m_cfg[i] = cfg->word[i];
    for (uint32_t i = 11; i <= 18; ++i) m_cfg[i] = cfg->word[i];
  }
  // The peer slot's size is word 0, the same word that SockSend and SockReceive check a peer entry
  // against and that the object table is created with.
  if (!AttachClass(m_pPeer, 0, m_cfg[0])) {
    Clean();
    wjLogOut(0, "Node: Initialize: Attach WJ_CLASS_Peer failed!");
    return 0;
  }
  if (!AttachClass(m_pGroup, 1, m_cfg[1])) {
    Clean();
    wjLogOut(0, "Node: Initialize: Attach WJ_CLASS_Group failed!");
    return 0;
  }
  m_pPeer->SetClientInfo(m_info);
  m_pPeer->SetSockSide(m_cfg[17]);
  CWJSocket::CFG_S sc;
  MakeSocketConfig(m_cfg, &sc);
  m_pSocket->SetConfig(sc);
  if (!m_pSocket->Initialize()) {
    wjLogOut(0, "Node: Initialize: Initialize socket failed!");
    return 0;
  }
  if (!m_ext.InitializeAll(context)) {
    Clean();
    wjLogOut(0, "Node: Initialize: Initialize extend module failed!");
    return 0;
  }
  if (!m_classes.InitializeAll(context, &m_classProc, m_cfg[18])) {
    Clean();
    wjLogOut(0, "Node: Initialize: Initialize class module failed!");
    return 0;
  }
  // The extension instance list has at least 64 places: a configured 10 gives 64, a configured 100
  // gives 100.
  if (!m_ext.Create(m_cfg[6] < 64 ? 64 : m_cfg[6])) {
    Clean();
    wjLogOut(0, "Node: Initialize: Alloc ext instance list failed!");
    return 0;
  }
  // Create answers null on success, otherwise the text to log. The text goes through "%s" so that
  // it is never read as a format itself.
  if (const char* failed = m_objects.Create(m_cfg[2], m_cfg[0])) {
    Clean();
    wjLogOut(0, "%s", failed);
    return 0;
  }
  if (!m_mcast.Create(m_cfg[3])) {
    Clean();
    wjLogOut(0, "Node: Initialize: Alloc mcast list failed!");
    return 0;
  }
  if (!m_waiters.Create(m_cfg[3])) {
    Clean();
    return 0;
  }
  m_disp.Start(m_cfg[5]);
  m_handles.Start(m_cfg[4]);
  // This must come before the thread starts, since ThreadProc leaves its loop at once when the
  // node is not running. It must also come after the tables are ready: the release store pairs
  // with the acquire load in Running, so a thread that sees 1 also sees them built.
  m_running.store(1, std::memory_order_release);
  if (!m_thread.Start(50)) {
    Clean();
    wjLogOut(0, "Node: Initialize: Start dispatch thread failed!");
    return 0;
  }
  // Set only after a successful start, so the Clean on the failed path above does not wait for a
  // thread that never ran.
  m_threadStarted = true;
  wjLogOut(1, "Node: Initialize: success");
  return 1;
}

// Takes everything down, and also serves Initialize's failure paths, where only some of the parts
// were set up. Clearing the flag first turns away new owner calls and up-calls before anything is
// freed.
void CWJNode::Clean() {
  wjLogOut(1, "Node: clean, begin");
  m_running.store(0, std::memory_order_release);
  if (m_threadStarted) {
    // The node thread may be blocked in Wait with no work due. The wake lets it see the cleared
    // flag and leave; only after it has ended may the tables it uses be destroyed.
    m_disp.Wake();
    m_thread.WaitForTermination();
    m_threadStarted = false;
  }
  wjLogOut(3, "Node: clean, Disp thread stop");
  // The session layer goes before the classes and tables, because its up-calls reach into them
  // through SocketProc.
  m_pSocket->Clean();
  wjLogOut(3, "Node: clean, Socket clean");
  m_classes.CleanAll();
  wjLogOut(3, "Node: clean, All class clean");
  m_ext.CleanAll();
  wjLogOut(3, "Node: clean, All extend clean");
  m_ext.Destroy();
  wjLogOut(3, "Node: clean, All extend list clean");
  m_handles.ClearResults();
  wjLogOut(3, "Node: clean, Free handle result");
  m_disp.Stop();
  wjLogOut(3, "Node: clean, Free Notify");
  m_handles.ClearQueue();
  wjLogOut(3, "Node: clean, Free Handle");
  m_waiters.Destroy();
  wjLogOut(3, "Node: clean, Free waiter");
  m_mcast.Destroy();
  wjLogOut(3, "Node: clean, Free mcastlist");
  // The object table goes last: the dispatcher, the handle queue and the multicast table were all
  // built over it.
  m_objects.Destroy();
  wjLogOut(1, "Node: clean, finish");
}

uint32_t CWJNode::Reset(uint32_t value) { return m_pSocket->Reset(value); }
uint32_t CWJNode::SetRelay(const tagWJ_RELAY_INFO_S* list, uint32_t count) { return m_pSocket->SetRelay(list, count); }
void* CWJNode::GetSocketPrivate(uint32_t driver) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(m_pSocket->GetSocketPrivate(driver)));
}

// Takes a numeric address or a name. A numeric one goes to the session layer as it is; a name is
// kept by the peer class, and GetAddr asks there first. Returns 0 for null, unresolvable text, an
// all-zero numeric address or a lock that cannot be had.
uint32_t CWJNode::SetAddr(const char* text) {
  if (!text) return 0;
  // Names are resolved before any lock is taken: a slow resolver must not stall the node.
  WJ_ADDR_S address{};
  uint32_t isName = 0;
  if (!wjDomainToAddr(text, 2, &address, &isName)) return 0;
  if (!isName && !address.address[0] && !address.address[1] && !address.address[2] && !address.address[3]) {
    wjLogOut(0, "wjNode: SetAddr failed, addrress is not a domain and the ip is zero!");
    return 0;
  }
  // For a name the resolved IP is dropped and only the rest of the record goes down to the session
  // layer.
  if (isName) std::memset(address.address, 0, sizeof(address.address));
  {
    // The lock covers the peer class alone; it is released before the session layer is called.
    CWJNodeLock::Guard g(m_lock);
    if (!g) return 0;
    m_pPeer->SetLocalAddr(isName ? text : "");
  }
  return m_pSocket->SetAddr(&address);
}

// The address kept by the peer class wins. Only when it has none to give is the session layer
// asked, for the given driver, and its record turned into text outside the lock.
uint32_t CWJNode::GetAddr(char* buffer, uint32_t size, uint32_t driver) {
  if (!buffer) return 0;
  {
    CWJNodeLock::Guard g(m_lock);
    if (!g) return 0;
    if (m_pPeer->GetLocalAddr(buffer, size)) return 1;
  }
  WJ_ADDR_S address{};
  if (!m_pSocket->GetAddr(&address, driver)) return 0;
  return wjAddrToStr(&address, buffer, size) ? 1 : 0;
}


// Routes a session-layer event to the peer class, an object's class or the multicast table, with
// the node lock held throughout. An unknown code, a stopped node or a lock that cannot be had
// gives 0. The meaning of p0 to p2 depends on the code; in the peer events p2 names the peer.
uint32_t CWJNode::SocketProc(uint32_t code, uint32_t priority, uint32_t code16, uint32_t p0, uint32_t p1,
                             uint32_t p2) {
  if (code >= 6 || !Running()) return 0;
  CWJNodeLock::Guard g(m_lock);
  if (!g) return 0;
  uint32_t r = 0;
  switch (code) {
    case WJ_SOCK_EVENT_REPORT:
      // One event carries two reports, told apart by p1: 1 is a drop, 2 an address change. Other
      // values are ignored with a result of 0.
      if (p1 == 1) r = m_pPeer->SocketDrop(p2);
      else if (p1 == 2) r = m_pPeer->SocketAddrChange(p2);
      break;
    case WJ_SOCK_EVENT_NEW:
      r = m_pPeer->SocketNew(p2);
      break;
    case WJ_SOCK_EVENT_CONNECT:
      r = m_pPeer->SocketConnect(p2);
      break;
    case WJ_SOCK_EVENT_ACK:
      r = SockSend(g.Token(), code16, p0, p1, p2);
      break;
    case WJ_SOCK_EVENT_RECEIVE:
      r = SockReceive(g.Token(), priority, code16, p0, p1, p2);
      break;
    default:
      r = m_mcast.Discarded(g.Token(), WjMcastHandle::FromRaw(p1));
      break;
  }
  return r;
}

// Handles an acknowledged send. The peer's entry sits in the upper 16 bits of peerParam and the
// lower 16 must be zero: 0x00050000 is entry 5, while 0x00050001 is refused. A non-zero send is a
// multicast handle and is settled in that table; otherwise codes 1 and 2 tell the peer object's
// class that it may have something to do.
uint32_t CWJNode::SockSend(const WjNodeLocked& locked, uint32_t code, uint32_t bytes, uint32_t send,
                           uint32_t peerParam) {
  uint32_t entry = peerParam >> 16;
  if ((peerParam & 0xFFFFu) || entry >= m_cfg[0]) return 0;
  WjObjHandle peer = WjObjHandle::FromRaw(m_pPeer->GetObject(entry));
  if (peer.IsNone()) return 0;
  if (send) return m_mcast.Acked(locked, WjMcastHandle::FromRaw(send), peer, bytes);
  if (code == 1 || code == 2) {
    CWJNodeObjects::OBJ_S* o = m_objects.Unit(locked, peer);
    if (IWJClass* cls = o ? m_objects.ClassOf(o) : nullptr) cls->OnSend(o->instance, 0, nullptr, 0, peer.Raw());
  }
  return 0;
}

// Delivers arriving data to the object named by target, or to the class in slot 0 when target is
// 0. In that case the peer's entry itself serves as the instance.
uint32_t CWJNode::SockReceive(const WjNodeLocked& locked, uint32_t priority, uint32_t code, uint32_t target,
                              uint32_t extra, uint32_t peerParam) {
  if (peerParam & 0xFFFFu) return 0;
  uint32_t entry = peerParam >> 16;
  uint32_t peerObj = entry < m_cfg[0] ? m_pPeer->GetObject(entry) : 0;
  if (target) {
    CWJNodeObjects::OBJ_S* o = m_objects.Unit(locked, WjObjHandle::FromRaw(target));
    if (IWJClass* cls = o ? m_objects.ClassOf(o) : nullptr) return cls->OnReceive(o->instance, priority, code, extra, peerObj);
    // The target has no object or no class here, so the sending peer is told, with the same
    // priority, code and target it used.
    m_pPeer->SendError(entry, priority, code, target, extra);
    return 0;
  }
  IWJClass* peerClass = m_classes.Of(0);
  return peerClass ? peerClass->OnReceive(entry, priority, code, extra, peerObj) : 0;
}

// The node thread: it waits for work bits, does one pass under the lock, then the work that must
// run without it. The owner hears 0 at the start and 1 at the end, however the loop ends.
uint32_t CWJNode::ThreadProc() {
  // Named so that a process can tell its node threads from its others.
  pthread_setname_np(pthread_self(), "wjNode");
  wjContextNotify(m_context, 0, 0);
  const char* why = nullptr;
  for (;;) {
    if (!Running()) break;
    if (!m_disp.Wait()) {
      why = "DispProc: m_EventDisp.Wait fail";
      break;
    }
    // Checked again after the wait, since Clean clears the flag and then wakes the thread: the
    // wake may mean "stop" and not "work".
    if (!Running()) {
      why = "DispProc: Disable, exist";
      break;
    }
    {
      CWJNodeLock::Guard g(m_lock);
      if (!g) {
        why = "DispProc: m_SectDisp.Wait fail";
        break;
      }
      DispPass(g.Token());
    }
    // These two run after the guard's scope has ended. RunQueue is given the owner's callbacks and
    // the lock itself, not a token, so the lock is not held on entry.
    if (m_disp.TakeBit(CWJNodeDisp::EXTDRV)) m_ext.MoveEvents();
    if (m_disp.TakeBit(CWJNodeDisp::HANDLE)) m_handles.RunQueue(m_proc, m_lock);
  }
  if (why) wjLogOut(0, "%s", why);
  wjContextNotify(m_context, 1, 0);
  return 0;
}

// Each bit is taken before its work is done, so a bit raised meanwhile stays set for a later pass
// and is not lost.
void CWJNode::DispPass(const WjNodeLocked& locked) {
  if (m_disp.TakeBit(CWJNodeDisp::RESULT)) m_handles.RunResults(locked);
  if (m_disp.TakeBit(CWJNodeDisp::EXTEVENT)) m_ext.RunEvents(locked);
  // A non-zero result means objects are still waiting; the bit is set again and they get their
  // turn in the next pass, after the other kinds of work.
  if (m_disp.TakeBit(CWJNodeDisp::OBJECT) && m_disp.RunObjects(locked)) m_disp.SetBits(CWJNodeDisp::OBJECT);
  if (m_disp.TakeBit(CWJNodeDisp::TICK)) {
    m_classes.RunTimers(locked);
    m_mcast.RunTimeouts(locked);
    m_waiters.Run(locked);
    // Planned last, because the timers, time-outs and waiters run just before may have ended or
    // started something that decides the next due tick.
    TickPlan(locked);
    m_clock.CountRun();
  }
  if (m_disp.TakeBit(CWJNodeDisp::NOTIFY)) m_disp.RunNotify(locked);
  // Work still pending, such as the OBJECT bit set again above, needs a wake of its own, or the
  // loop's next Wait could block on it.
  if (m_disp.Pending()) m_disp.Wake();
}

// Called for every tick of the session layer, without the node lock. The clock compares it with
// the plan made by TickPlan, and only a due tick wakes the node thread.
void CWJNode::SocketTimer(uint32_t stamp) {
  if (!Running()) return;
  if (m_clock.Timer(stamp)) {
    m_disp.Post(CWJNodeDisp::TICK);
  }
}

// Uses the same codes as the node thread, 0 for started and 1 for ended; the last argument 1 marks
// the session layer's thread, where ThreadProc passes 0.
void CWJNode::SocketThreadStatus(uint32_t started) { wjContextNotify(m_context, started ? 0 : 1, 1); }

uint32_t CWJNode::AttachExtend(IWJBase* driver, uint32_t index, uint32_t size) {
  return m_ext.Attach(driver, index, size);
}

uint32_t CWJNode::AttachExtDepend(uint32_t index, uint32_t other) { return m_ext.Depend(index, other); }

// --- the owner's object operations: running check, then the node lock

uint32_t CWJNode::NameHash(const char* name) { return CWJNodeObjects::NameHash(name); }

uint32_t CWJNode::ObjectAdd(const char* name, uint32_t classId, uint32_t group, uint32_t flag) {
  return WhileRunning(0u, [&](const WjNodeLocked& l) {
    return m_objects.Add(l, name, classId, WjObjHandle::FromRaw(group), flag, nullptr).Raw();
  });
}

// WhileRunning needs a value, so the lambda drops Delete's own result and yields 0. On a stopped
// node the call does nothing, and the caller is not told.
void CWJNode::ObjectDelete(uint32_t object) {
  WhileRunning(0u, [&](const WjNodeLocked& l) { return m_objects.Delete(l, WjObjHandle::FromRaw(object)), 0u; });
}

uint32_t CWJNode::ObjectEnum(uint32_t after, uint32_t classId) {
  return WhileRunning(0u, [&](const WjNodeLocked& l) {
    return m_objects.Enum(l, WjObjHandle::FromRaw(after), classId).Raw();
  });
}

uint32_t CWJNode::ObjectGetID(const char* name) {
  return WhileRunning(0u, [&](const WjNodeLocked& l) { return m_objects.Search(l, name).Raw(); });
}

uint32_t CWJNode::ObjectGetName(uint32_t object, char* buffer, uint32_t size) {
  return WhileRunning(0u, [&](const WjNodeLocked& l) {
    return m_objects.GetName(l, WjObjHandle::FromRaw(object), buffer, size);
  });
}

// The result says whether the handle names an object. The output may be null and is left untouched
// when the object is not found; the instance and group queries below follow the same rule.
uint32_t CWJNode::ObjectGetClass(uint32_t object, uint32_t* classId) {
  return WhileRunning(0u, [&](const WjNodeLocked& l) {
    CWJNodeObjects::OBJ_S* u = m_objects.Unit(l, WjObjHandle::FromRaw(object));
    if (u && classId) *classId = u->classId;
    return u ? 1u : 0u;
  });
}

// The instance is the number the object's class knows it by: the first argument of its OnSend and
// OnReceive.
uint32_t CWJNode::ObjectGetInstID(uint32_t object, uint32_t* instance) {
  return WhileRunning(0u, [&](const WjNodeLocked& l) {
    CWJNodeObjects::OBJ_S* u = m_objects.Unit(l, WjObjHandle::FromRaw(object));
    if (u && instance) *instance = u->instance;
    return u ? 1u : 0u;
  });
}

uint32_t CWJNode::ObjectSetGroup(uint32_t object, uint32_t group) {
  return WhileRunning(0u, [&](const WjNodeLocked& l) {
    return m_objects.SetGroup(l, WjObjHandle::FromRaw(object), WjObjHandle::FromRaw(group));
  });
}

uint32_t CWJNode::ObjectGetGroup(uint32_t object, uint32_t* group) {
  return WhileRunning(0u, [&](const WjNodeLocked& l) {
    CWJNodeObjects::OBJ_S* u = m_objects.Unit(l, WjObjHandle::FromRaw(object));
    if (u && group) *group = u->group;
    return u ? 1u : 0u;
  });
}

uint32_t CWJNode::ObjectSync(uint32_t object, uint32_t peer, uint32_t on) {
  return WhileRunning(0u, [&](const WjNodeLocked& l) {
    return m_objects.Sync(l, WjObjHandle::FromRaw(object), WjObjHandle::FromRaw(peer), on);
  });
}

// A stopped node or a lock that cannot be had answers WJ_NODE_ERR_FAILED here, not the 0 that the
// neighbouring calls use.
uint32_t CWJNode::ObjectRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t param) {
  return WhileRunning(static_cast<uint32_t>(WJ_NODE_ERR_FAILED), [&](const WjNodeLocked& l) {
    return m_objects.Request(l, WjObjHandle::FromRaw(object), method, data, size, param);
  });
}

uint32_t CWJNode::ObjectExtReply(uint32_t object, uint32_t error, const void* data, uint32_t size,
                                 uint32_t handle) {
  return WhileRunning(0u, [&](const WjNodeLocked& l) {
    return m_objects.ExtReply(l, WjObjHandle::FromRaw(object), error, data, size, handle);
  });
}

// --- classes and ticks

uint32_t CWJNode::AttachClass(IWJBase* cls, uint32_t classId, uint32_t size) {
  return m_classes.Attach(cls, classId, size);
}

// While waiters or multicast time-outs count, every tick matters: at tick 1000 the plan is 1001.
// Otherwise the classes' earliest timer decides, starting from a date 0x10000000 ticks away, so an
// idle node is hardly ever woken.
void CWJNode::TickPlan(const WjNodeLocked& locked) {
  uint32_t now = m_clock.Ticks();
  uint32_t due = now + 0x10000000u;
  if (m_waiters.Counting(locked) || m_mcast.Counting(locked)) due = now + 1;
  else due = m_classes.Earliest(locked, due);
  m_clock.Plan(due);
}
