// The node: a fixed table of named objects of up to 16 classes, the one thread
// that serves their queued work, and the glue to the session layer below. The
// owner drives it through IWJNode and hears from it through IWJNodeProc.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "p2p/node/wjNode/wjNodeClass.h"
#include "p2p/node/wjNode/wjNodeClassProc.h"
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
#include "p2p/node/wjNode/wjNodeThread.h"
#include "p2p/node/wjNode/wjNodeWaiter.h"
#include "p2p/transport/wjString.h"
#include "p2p/transport/wjThread.h"

// A node over the real session layer with the kit's peer and group classes; not
// started. Null when memory runs out.
IWJNode* wjNewNode();

// 0 for a null node, else the node's session-layer driver data.
uint32_t wjSocketGetPriv(IWJNode* node, uint32_t driver);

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

  // Data that travels through the handle queue keeps its length in 16 bits.
  enum : uint32_t { HANDLE_DATA_MAX = CWJNodeHandles::DATA_MAX };
  // Handle units alive at once (queued for the owner's thread or kept free).
  enum : uint32_t { HANDLE_UNITS_MAX = CWJNodeHandles::UNITS_MAX };

 private:
  bool Running() const { return m_running.load(std::memory_order_acquire) != 0; }
  // Runs f with the lock's token while the node runs and its lock can be had; else `fail`.
  template <typename R, typename F>
  R WhileRunning(R fail, F&& f) {
    if (!Running()) return fail;
    CWJNodeLock::Guard g(m_lock);
    return g ? f(g.Token()) : fail;
  }
  uint32_t ThreadProc();
  // One pass of the node thread's work under the lock.
  void DispPass(const WjNodeLocked& locked);
  // The tick at which the node thread must next run its tick work: the
  // earliest class timer, or the next tick while multicast time-outs or
  // waiters count. Ticks before it wake nobody.
  void TickPlan(const WjNodeLocked& locked);
  uint32_t SockSend(const WjNodeLocked& locked, uint32_t code, uint32_t bytes, uint32_t send, uint32_t peerParam);
  uint32_t SockReceive(const WjNodeLocked& locked, uint32_t priority, uint32_t code, uint32_t target, uint32_t extra,
                       uint32_t peerParam);
  void SetDefaults();

  // Configuration.
  char m_info[128];
  uint32_t m_cfg[19];
  void* m_context;
  IWJNodeProc* m_proc;
  std::atomic<uint32_t> m_running;

  IWJNodeSocket* m_pSocket;
  IWJClassPeer* m_pPeer;
  IWJClassGroup* m_pGroup;
  CWJNodeLock m_lock;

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
  CWJNodeClassProc m_classProc;

  CWJNodeThread m_thread;
  bool m_threadStarted;
};
