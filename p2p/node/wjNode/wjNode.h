// The node: a fixed table of named objects of up to 16 classes, the one thread
// that serves their queued work, and the glue to the session layer below. The
// owner drives it through IWJNode and hears from it through IWJNodeProc.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "p2p/node/wjNode/wjNodeClass.h"
#include "p2p/node/wjNode/wjNodeClasses.h"
#include "p2p/node/wjNode/wjNodeClock.h"
#include "p2p/node/wjNode/wjNodeDisp.h"
#include "p2p/node/wjNode/wjNodeExt.h"
#include "p2p/node/wjNode/wjNodeExtTable.h"
#include "p2p/node/wjNode/wjNodeHandle.h"
#include "p2p/node/wjNode/wjNodeIf.h"
#include "p2p/node/wjNode/wjNodeList.h"
#include "p2p/node/wjNode/wjNodeLock.h"
#include "p2p/node/wjNode/wjNodeMCast.h"
#include "p2p/node/wjNode/wjNodeObjects.h"
#include "p2p/node/wjNode/wjNodeSock.h"
#include "p2p/node/wjNode/wjNodeWaiter.h"
#include "p2p/transport/wjString.h"
#include "p2p/transport/wjThread.h"

// A node over the real session layer with the kit's peer and group classes; not
// started. Null when memory runs out.
IWJNode* wjNewNode();

// 0 for a null node, else the node's session-layer driver data.
uint32_t wjSocketGetPriv(IWJNode* node, uint32_t driver);

class CWJNode;

// The node's services to its classes (IWJClassProc), plus the plain members the
// peer and group classes call directly.
class CWJNodeClassProc : public IWJClassProc {
 public:
  explicit CWJNodeClassProc(CWJNode* node) : m_pNode(node) {}
  uint32_t NodeGetTick() override;
  uint32_t NodeGetTickStamp() override;
  uint32_t ClassSetTimer(uint32_t classId, uint32_t seconds) override;
  uint32_t PeerGetSize() override;
  uint32_t PeerGetSelf() override;
  uint32_t PeerGetStatus(uint32_t peer) override;
  uint32_t PeerGetAddr(uint32_t peer, WJ_ADDR_S* address) override;
  uint32_t PeerLocalStamp(uint32_t peer, uint32_t remoteStamp) override;
  int32_t PeerSend(uint32_t peer, uint32_t* priority, uint32_t object, uint32_t code, uint32_t param, uint32_t extra,
                   void* data, uint32_t size, uint32_t* freeSlots) override;
  int32_t PeerReceive(uint32_t peer, uint32_t* priority, uint32_t* object, uint32_t* code, uint32_t* param,
                      uint32_t* extra, void* buffer, uint32_t size, uint32_t* out) override;
  int32_t PeerSendRemain(uint32_t peer, uint32_t priority) override;
  int32_t PeerReceiveRemain(uint32_t peer, uint32_t priority) override;
  uint32_t PeerDigestGen(uint32_t peer, const void* data, uint32_t size, uint8_t* digest,
                         uint32_t* digestSize) override;
  uint32_t PeerDigestVerify(uint32_t peer, const void* data, uint32_t size, uint8_t* digest,
                            uint32_t digestSize) override;
  uint32_t GroupGetPeer(uint32_t group, uint32_t* peers, uint32_t* count) override;
  uint32_t GroupGetNear(uint32_t group, uint32_t* peers, uint32_t* count) override;
  uint32_t GroupIsNear(uint32_t group, uint32_t peer, uint32_t count) override;
  uint32_t GroupGetMaster(uint32_t group) override;
  uint32_t ObjAdd(const char* name, uint32_t classId, uint32_t group, uint32_t flag, IWJNodeProc* proc) override;
  uint32_t ObjDelete(uint32_t object) override;
  uint32_t ObjDisp(uint32_t object, uint32_t mask) override;
  uint32_t ObjSync(uint32_t object, uint32_t peer, uint32_t on) override;
  uint32_t ObjNotify(uint32_t object, uint32_t code, uint32_t param0, uint32_t param1) override;
  uint32_t ObjGetID(const char* name) override;
  uint32_t ObjGetName(uint32_t object, char* buffer, uint32_t size) override;
  uint32_t ObjGetSync(uint32_t object, uint32_t peer, uint32_t* synced) override;
  uint32_t ObjGetInfo(uint32_t object, uint32_t* classId, uint32_t* group, uint32_t* instance,
                      uint32_t* firstMCast) override;
  uint32_t ObjSetOption(uint32_t object, uint32_t item, uint32_t value) override;
  uint32_t ObjGetOption(uint32_t object, uint32_t item, uint32_t* value) override;
  uint32_t ObjCleanMCast(uint32_t object) override;
  uint32_t ObjRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t param) override;
  uint32_t ObjExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t handle,
                         uint32_t param, uint32_t textFlag) override;
  uint32_t ObjReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t param,
                    uint32_t textFlag) override;
  uint32_t ObjExtReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t handle) override;
  uint32_t ObjGetReply(uint32_t object, uint32_t* a, void* b, uint32_t* c, uint32_t* d) override;
  uint32_t MCastAlloc(uint32_t object, uint32_t method, uint32_t priority, uint32_t* peers, uint32_t count,
                      uint32_t mode, uint32_t timeout, uint32_t param) override;
  uint32_t MCastFree(uint32_t mcast) override;
  int32_t MCastSend(uint32_t mcast, uint32_t param, const void* data, uint32_t size, uint32_t peer,
                    uint32_t flags) override;
  uint32_t MCastSetPeer(uint32_t mcast, uint32_t* peers, uint32_t count, uint32_t zero) override;
  uint32_t MCastReset(uint32_t mcast, uint32_t zero) override;
  uint32_t MCastGetNext(uint32_t mcast, uint32_t direction) override;
  uint32_t MCastGetPeer(uint32_t mcast, uint32_t* peers, uint32_t* count) override;
  uint32_t MCastGetRes(uint32_t mcast, uint32_t* peers, WJ_MCAST_RES_S* results, uint32_t* count,
                       uint32_t mode) override;
  uint32_t MCastGetInfo(uint32_t mcast, uint32_t* object, uint32_t* method, uint32_t* instance,
                        uint32_t* param) override;
  uint32_t WaiterAlloc(uint32_t object, uint32_t seconds, uint32_t param0, uint32_t param1) override;
  uint32_t WaiterFinish(uint32_t waiter, uint32_t* param0, uint32_t* param1) override;
  uint32_t ExtOpen(uint32_t driver, const char* text1, const char* text2, uint32_t value, uint32_t context,
                   uint32_t classId) override;
  uint32_t ExtClose(uint32_t ext, uint32_t value) override;
  uint32_t ExtWrite(uint32_t ext, uint32_t a, const void* data, uint32_t* size, uint32_t b) override;
  uint32_t ExtRead(uint32_t ext, uint32_t a, void* data, uint32_t* size, uint32_t b) override;
  uint32_t ExtCtrl(uint32_t ext, uint32_t code, const void* in, uint32_t inSize, void* out,
                   uint32_t* outSize) override;
  uint32_t ExtPostEvent(uint32_t ext, uint32_t v1, uint32_t v2, uint32_t v3) override;

  uint32_t ObjSetName(uint32_t object, const char* name);
  uint32_t ObjSetPeerID(uint32_t object, uint32_t id, uint32_t peer);
  uint32_t ObjGetByNode(const tagWJ_NODE_S* link);
  uint32_t ObjDetachGroup(const tagWJ_NODE_S* link);
  uint32_t ObjMemberChange(const tagWJ_NODE_S* link, uint32_t* peers, uint32_t count, uint32_t value);
  uint32_t ObjSetMaster(const tagWJ_NODE_S* link, uint32_t master);
  uint32_t GroupPeerSync(uint32_t peer, uint32_t online);
  uint32_t GroupPeerDelete(uint32_t peer);
  uint32_t PeerCleanID(uint32_t peer, uint32_t id);
  // Reads a live waiter without finishing it: 1 with its object and parameters, else 0.
  uint32_t WaiterGet(uint32_t waiter, uint32_t* object, uint32_t* param0, uint32_t* param1);

 private:
  const WjNodeLocked& Locked() const;
  CWJNode* m_pNode;
};

class CWJNodeThread : public CWJThread {
 public:
  explicit CWJNodeThread(CWJNode* node) : m_pNode(node) {}
  ~CWJNodeThread() override {}
  uint32_t Proc() override;

 private:
  CWJNode* m_pNode;
};

class CWJNode : public IWJNode, public IWJSocketNode {
 public:
  // The node owns all three and deletes them with itself; a null socket is the
  // real session layer.
  // Tests: handle units alive (queued for the owner or kept free).
  uint32_t HandleUnits() { return m_handles.Units(); }
  CWJNode(IWJNodeSocket* socket, IWJClassPeer* peer, IWJClassGroup* group);
  ~CWJNode() override;
  CWJNode(const CWJNode&) = delete;
  CWJNode& operator=(const CWJNode&) = delete;

  // IWJNode
  void* GetSocketPrivate(uint32_t driver) override;
  uint32_t AttachExtend(IWJBase* driver, uint32_t index, uint32_t size) override;
  uint32_t AttachExtDepend(uint32_t index, uint32_t other) override;
  uint32_t AttachClass(IWJBase* cls, uint32_t classId, uint32_t size) override;
  uint32_t SetRelay(const tagWJ_RELAY_INFO_S* list, uint32_t count) override;
  uint32_t Initialize(void* context, IWJNodeProc* proc, const WJ_CFG_S* cfg) override;
  void Clean() override;
  uint32_t Reset(uint32_t value) override;
  uint32_t SetAddr(const char* text) override;
  uint32_t GetAddr(char* buffer, uint32_t size, uint32_t driver) override;
  uint32_t ObjectAdd(const char* name, uint32_t classId, uint32_t group, uint32_t flag) override;
  void ObjectDelete(uint32_t object) override;
  uint32_t ObjectEnum(uint32_t after, uint32_t classId) override;
  uint32_t ObjectGetID(const char* name) override;
  uint32_t ObjectGetName(uint32_t object, char* buffer, uint32_t size) override;
  uint32_t ObjectGetClass(uint32_t object, uint32_t* classId) override;
  uint32_t ObjectGetInstID(uint32_t object, uint32_t* instance) override;
  uint32_t ObjectSetGroup(uint32_t object, uint32_t group) override;
  uint32_t ObjectGetGroup(uint32_t object, uint32_t* group) override;
  uint32_t ObjectSync(uint32_t object, uint32_t peer, uint32_t on) override;
  uint32_t ObjectRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t param) override;
  uint32_t ObjectExtReply(uint32_t object, uint32_t error, const void* data, uint32_t size,
                          uint32_t handle) override;
  void Delete() override;

  // Up-calls of the session layer (its dispatch thread and its timer thread).
  uint32_t SocketProc(uint32_t code, uint32_t priority, uint32_t code16, uint32_t p0, uint32_t p1,
                      uint32_t p2) override;
  void SocketTimer(uint32_t stamp) override;
  // Tests: how often the node thread has run its tick work.
  uint32_t TickRuns() const { return m_clock.Runs(); }
  void SocketThreadStatus(uint32_t started) override;

  // The name hash: a long name's hash depends only on what follows its last reset.
  static uint32_t NameHash(const char* name);

  // Configuration words as Initialize took them, and the session layer's record built from them.
  const uint32_t* ConfigWords() const { return m_cfg; }
  static void MakeSocketConfig(const uint32_t* words, CWJSocket::CFG_S* out);

 private:
  friend class CWJNodeClassProc;
  friend class CWJNodeThread;

  // Dispatch word bits.
  enum : uint32_t {
    DISP_OBJECT = CWJNodeDisp::OBJECT,
    DISP_TICK = CWJNodeDisp::TICK,
    DISP_RESULT = CWJNodeDisp::RESULT,
    DISP_HANDLE = CWJNodeDisp::HANDLE,
    DISP_NOTIFY = CWJNodeDisp::NOTIFY,
    DISP_EXTDRV = CWJNodeDisp::EXTDRV,
    DISP_EXTEVENT = CWJNodeDisp::EXTEVENT,
  };

  using OBJ_S = CWJNodeObjects::OBJ_S;

 public:
  // Data that travels through the handle queue keeps its length in 16 bits.
  enum : uint32_t { HANDLE_DATA_MAX = CWJNodeHandles::DATA_MAX };
  // Handle units alive at once (queued for the owner's thread or kept free).
  enum : uint32_t { HANDLE_UNITS_MAX = CWJNodeHandles::UNITS_MAX };

 private:
  // --- objects and handles
  OBJ_S* ObjUnit(uint32_t handle) { return m_objects.Unit(m_lock.ClassCall(), WjObjHandle::FromRaw(handle)); }
  IWJClass* ObjClass(const OBJ_S* u) const { return m_objects.ClassOf(u); }
  uint32_t ObjAdd(const char* name, uint32_t classId, uint32_t group, uint32_t flag, IWJNodeProc* proc);
  void ObjDelete(uint32_t object);
  uint32_t ObjSetGroup(uint32_t object, uint32_t group);
  bool Running() const { return m_running.load(std::memory_order_acquire) != 0; }
  // Runs f with the lock's token while the node runs and its lock can be had; else `fail`.
  template <typename R, typename F>
  R WhileRunning(R fail, F&& f) {
    if (!Running()) return fail;
    CWJNodeLock::Guard g(m_lock);
    return g ? f(g.Token()) : fail;
  }
  bool IsPeerEntry(uint32_t instance) const { return instance < m_cfg[0]; }
  // The peer entry of a peer object handle (index and cookie checked), or 0xFFFFFFFF.
  uint32_t PeerEntry(uint32_t peer);

  // --- sync, multicast units, waiters
  uint32_t ObjSync(uint32_t object, uint32_t peer, uint32_t on);
  uint32_t ObjSetPeerID(uint32_t object, uint32_t id, uint32_t peer);
  // --- thread and dispatch
  void Wake() { m_disp.Wake(); }
  void SetBits(uint32_t bits) { m_disp.SetBits(bits); }
  bool TakeBit(uint32_t bit) { return m_disp.TakeBit(bit); }
  uint32_t ThreadProc();
  void DispPass(const WjNodeLocked& locked);
  uint32_t ObjNotify(uint32_t object, uint32_t code, uint32_t param0, uint32_t param1) {
    return m_disp.Notify(m_lock.ClassCall(), WjObjHandle::FromRaw(object), code, param0, param1);
  }
  uint32_t ObjRequestUnlocked(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t param);
  uint32_t ObjExtReplyUnlocked(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t handle);
  // The tick at which the node thread must next run its tick work: the
  // earliest class timer, or the next tick while multicast time-outs or
  // waiters count. Ticks before it wake nobody.
  void TickPlan(const WjNodeLocked& locked);

  // --- start and stop, session up-calls
  uint32_t SockSend(uint32_t code, uint32_t bytes, uint32_t send, uint32_t peerParam);
  uint32_t SockReceive(uint32_t priority, uint32_t code, uint32_t target, uint32_t extra, uint32_t peerParam);
  uint32_t SockDelete(uint32_t send);
  int32_t PeerReceive(uint32_t peer, uint32_t* priority, uint32_t* object, uint32_t* code, uint32_t* param,
                      uint32_t* extra, void* buffer, uint32_t size, uint32_t* out);
  void SetDefaults();

  // Configuration.
  char m_info[128];
  uint32_t m_cfg[19];
  void* m_context;
  IWJNodeProc* m_proc;
  std::atomic<uint32_t> m_running;

  IWJNodeSocket* m_pSocket;
  CWJNodeClassProc m_classProc;
  IWJClassPeer* m_pPeer;
  IWJClassGroup* m_pGroup;

  // Classes and the clock.
  CWJNodeClock m_clock;
  CWJNodeClasses m_classes;

  // Objects.
  CWJNodeObjects m_objects;
  CWJNodeDisp m_disp;
  CWJNodeExtTable m_ext;
  CWJNodeMCast m_mcast;
  CWJNodeWaiters m_waiters;
  CWJNodeHandles m_handles;

  CWJNodeThread m_thread;
  bool m_threadStarted;

  CWJNodeLock m_lock;
};
