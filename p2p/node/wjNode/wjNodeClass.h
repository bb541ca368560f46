// The interfaces between the node and its object classes: IWJClass (the node
// calls a class) and IWJClassProc (a class calls the node's services), and the
// extra operations the node needs of its built-in peer and group classes.
#pragma once

#include <cstdint>

#include "p2p/transport/wjAddr.h"
#include "p2p/node/wjNode/wjNodeList.h"
#include "p2p/node/wjNode/wjNodeSock.h"

class IWJNodeProc;
class CWJNodeClassProc;

class IWJBase {
 public:
  virtual void Delete() = 0;
  virtual ~IWJBase() {}
};

// Result of one peer position of a multicast unit.
struct WJ_MCAST_RES_S {
  int32_t result;      // > 0 bytes queued by the last send, else the peer class's error
  uint32_t free;       // free send slots after that send
  uint32_t queued;     // bytes queued in total
  uint32_t acked;      // bytes acknowledged in total
};
static_assert(sizeof(WJ_MCAST_RES_S) == 16, "WJ_MCAST_RES_S is 16 bytes");

class IWJClassProc;

// An object class. "instance" is the index the class gave from OnAdd.
class IWJClass : public IWJBase {
 public:
  virtual uint32_t OnInitialize(void* context, IWJClassProc* proc, uint32_t size, uint32_t flag) = 0;
  virtual void OnClean() = 0;
  virtual uint32_t OnAdd(uint32_t object, uint32_t group, uint32_t flag, uint32_t* instance) = 0;
  virtual void OnDelete(uint32_t instance) = 0;
  virtual uint32_t OnRequest(uint32_t instance, uint32_t method, const void* data, uint32_t size, uint32_t param) = 0;
  virtual uint32_t OnExtReply(uint32_t instance, uint32_t error, const void* data, uint32_t size, uint32_t handle) = 0;
  // kind 0 acknowledged, 1 timed out, 2 discarded; non-zero frees the unit.
  virtual uint32_t OnSend(uint32_t instance, uint32_t kind, const WJ_MCAST_RES_S* result, uint32_t mcast,
                          uint32_t peer) = 0;
  // Non-zero: read or kept for later; 0 makes the session layer drop the message.
  virtual uint32_t OnReceive(uint32_t instance, uint32_t priority, uint32_t code, uint32_t extra, uint32_t peer) = 0;
  // The bits still to serve; non-zero asks to be called again.
  virtual uint32_t OnDisp(uint32_t instance, uint32_t mask) = 0;
  virtual void OnNotify(uint32_t instance, uint32_t code, uint32_t param0, uint32_t param1) = 0;
  virtual void OnExtend(uint32_t ext, uint32_t v1, uint32_t v2, uint32_t v3, uint32_t context) = 0;
  virtual void OnTimer(uint32_t seconds) = 0;
};

// The node's services to its classes. They assume the node lock is held (a class
// callback, a node-thread step or a socket up-call) and never take it; behind
// them the node's tables ask for the lock's token (WjNodeLocked), which only
// the lock, or this interface's rule at its one front, hands out.
class IWJClassProc {
 public:
  virtual ~IWJClassProc() {}
  virtual uint32_t NodeGetTick() = 0;
  virtual uint32_t NodeGetTickStamp() = 0;
  virtual uint32_t ClassSetTimer(uint32_t classId, uint32_t seconds) = 0;
  virtual uint32_t PeerGetSize() = 0;
  virtual uint32_t PeerGetSelf() = 0;
  virtual uint32_t PeerGetStatus(uint32_t peer) = 0;
  virtual uint32_t PeerGetAddr(uint32_t peer, WJ_ADDR_S* address) = 0;
  virtual uint32_t PeerLocalStamp(uint32_t peer, uint32_t remoteStamp) = 0;
  virtual int32_t PeerSend(uint32_t peer, uint32_t* priority, uint32_t object, uint32_t code, uint32_t param,
                           uint32_t extra, void* data, uint32_t size, uint32_t* freeSlots) = 0;
  virtual int32_t PeerReceive(uint32_t peer, uint32_t* priority, uint32_t* object, uint32_t* code, uint32_t* param,
                              uint32_t* extra, void* buffer, uint32_t size, uint32_t* out) = 0;
  virtual int32_t PeerSendRemain(uint32_t peer, uint32_t priority) = 0;
  virtual int32_t PeerReceiveRemain(uint32_t peer, uint32_t priority) = 0;
  virtual uint32_t PeerDigestGen(uint32_t peer, const void* data, uint32_t size, uint8_t* digest,
                                 uint32_t* digestSize) = 0;
  virtual uint32_t PeerDigestVerify(uint32_t peer, const void* data, uint32_t size, uint8_t* digest,
                                    uint32_t digestSize) = 0;
  virtual uint32_t GroupGetPeer(uint32_t group, uint32_t* peers, uint32_t* count) = 0;
  virtual uint32_t GroupGetNear(uint32_t group, uint32_t* peers, uint32_t* count) = 0;
  virtual uint32_t GroupIsNear(uint32_t group, uint32_t peer, uint32_t count) = 0;
  virtual uint32_t GroupGetMaster(uint32_t group) = 0;
  virtual uint32_t ObjAdd(const char* name, uint32_t classId, uint32_t group, uint32_t flag, IWJNodeProc* proc) = 0;
  virtual uint32_t ObjDelete(uint32_t object) = 0;
  virtual uint32_t ObjDisp(uint32_t object, uint32_t mask) = 0;
  virtual uint32_t ObjSync(uint32_t object, uint32_t peer, uint32_t on) = 0;
  virtual uint32_t ObjNotify(uint32_t object, uint32_t code, uint32_t param0, uint32_t param1) = 0;
  virtual uint32_t ObjGetID(const char* name) = 0;
  virtual uint32_t ObjGetName(uint32_t object, char* buffer, uint32_t size) = 0;
  virtual uint32_t ObjGetSync(uint32_t object, uint32_t peer, uint32_t* synced) = 0;
  virtual uint32_t ObjGetInfo(uint32_t object, uint32_t* classId, uint32_t* group, uint32_t* instance,
                              uint32_t* firstMCast) = 0;
  virtual uint32_t ObjSetOption(uint32_t object, uint32_t item, uint32_t value) = 0;
  virtual uint32_t ObjGetOption(uint32_t object, uint32_t item, uint32_t* value) = 0;
  virtual uint32_t ObjCleanMCast(uint32_t object) = 0;
  virtual uint32_t ObjRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t param) = 0;
  virtual uint32_t ObjExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t handle,
                                 uint32_t param, uint32_t textFlag) = 0;
  virtual uint32_t ObjReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t param,
                            uint32_t textFlag) = 0;
  virtual uint32_t ObjExtReply(uint32_t object, uint32_t error, const void* data, uint32_t size,
                               uint32_t handle) = 0;
  virtual uint32_t ObjGetReply(uint32_t object, uint32_t* a, void* b, uint32_t* c, uint32_t* d) = 0;
  virtual uint32_t MCastAlloc(uint32_t object, uint32_t method, uint32_t priority, uint32_t* peers, uint32_t count,
                              uint32_t mode, uint32_t timeout, uint32_t param) = 0;
  virtual uint32_t MCastFree(uint32_t mcast) = 0;
  virtual int32_t MCastSend(uint32_t mcast, uint32_t param, const void* data, uint32_t size, uint32_t peer,
                            uint32_t flags) = 0;
  virtual uint32_t MCastSetPeer(uint32_t mcast, uint32_t* peers, uint32_t count, uint32_t zero) = 0;
  virtual uint32_t MCastReset(uint32_t mcast, uint32_t zero) = 0;
  virtual uint32_t MCastGetNext(uint32_t mcast, uint32_t direction) = 0;
  virtual uint32_t MCastGetPeer(uint32_t mcast, uint32_t* peers, uint32_t* count) = 0;
  virtual uint32_t MCastGetRes(uint32_t mcast, uint32_t* peers, WJ_MCAST_RES_S* results, uint32_t* count,
                               uint32_t mode) = 0;
  virtual uint32_t MCastGetInfo(uint32_t mcast, uint32_t* object, uint32_t* method, uint32_t* instance,
                                uint32_t* param) = 0;
  virtual uint32_t WaiterAlloc(uint32_t object, uint32_t seconds, uint32_t param0, uint32_t param1) = 0;
  virtual uint32_t WaiterFinish(uint32_t waiter, uint32_t* param0, uint32_t* param1) = 0;
  virtual uint32_t ExtOpen(uint32_t driver, const char* text1, const char* text2, uint32_t value, uint32_t context,
                           uint32_t classId) = 0;
  virtual uint32_t ExtClose(uint32_t ext, uint32_t value) = 0;
  virtual uint32_t ExtWrite(uint32_t ext, uint32_t a, const void* data, uint32_t* size, uint32_t b) = 0;
  virtual uint32_t ExtRead(uint32_t ext, uint32_t a, void* data, uint32_t* size, uint32_t b) = 0;
  virtual uint32_t ExtCtrl(uint32_t ext, uint32_t code, const void* in, uint32_t inSize, void* out,
                           uint32_t* outSize) = 0;
  virtual uint32_t ExtPostEvent(uint32_t ext, uint32_t v1, uint32_t v2, uint32_t v3) = 0;
};

// The peer class (class 0) as the node drives it, beyond IWJClass. Entries are
// named by their index, the instance index of their peer object.
class IWJClassPeer : public IWJClass {
 public:
  virtual void Attach(IWJNodeSocket* socket, CWJNodeClassProc* proc) = 0;
  virtual void SetSockSide(uint32_t side) = 0;
  virtual void SetClientInfo(const char* text) = 0;
  virtual uint32_t SetLocalAddr(const char* text) = 0;
  virtual uint32_t GetLocalAddr(char* buffer, uint32_t size) = 0;
  virtual uint32_t GetSize() = 0;
  virtual uint32_t GetSelf() = 0;
  // An entry's fields; entries outside the table read as a free entry.
  virtual uint32_t GetStatus(uint32_t entry) = 0;
  virtual uint32_t GetAddr(uint32_t entry, WJ_ADDR_S* address) = 0;
  virtual uint32_t GetSession(uint32_t entry) = 0;
  virtual uint32_t GetObject(uint32_t entry) = 0;
  virtual uint32_t GetStamps(uint32_t entry, uint32_t* localTime, uint32_t* peerTime) = 0;
  virtual int32_t Send(uint32_t entry, tagWJ_SK_BUF_S& buf, uint32_t flags) = 0;
  virtual int32_t Receive(uint32_t entry, tagWJ_SK_BUF_S& buf, uint32_t flags) = 0;
  virtual uint32_t SocketNew(uint32_t pending) = 0;
  virtual uint32_t SocketConnect(uint32_t peerParam) = 0;
  virtual uint32_t SocketDrop(uint32_t peerParam) = 0;
  virtual uint32_t SocketAddrChange(uint32_t peerParam) = 0;
  virtual uint32_t AttachObj(uint32_t entry, tagWJ_NODE_S* link) = 0;
  virtual uint32_t DetachObj(uint32_t entry, tagWJ_NODE_S* link) = 0;
  virtual uint32_t ForceSync(uint32_t entry) = 0;
  virtual uint32_t SendSyncReport(uint32_t object, uint32_t peer, uint32_t on) = 0;
  virtual uint32_t SendError(uint32_t entry, uint32_t priority, uint32_t code, uint32_t target, uint32_t extra) = 0;
  // form 1 generating, 0 verifying; 32 bytes.
  virtual uint32_t DigestHash(uint32_t entry, uint32_t form, const void* data, uint32_t size, uint8_t* digest,
                              uint32_t* digestSize) = 0;
};

// The group class (class 1) as the node drives it, beyond IWJClass.
class IWJClassGroup : public IWJClass {
 public:
  virtual void Attach(CWJNodeClassProc* proc) = 0;
  virtual uint32_t AttachObj(uint32_t instance, tagWJ_NODE_S* link) = 0;
  virtual uint32_t DetachObj(uint32_t instance, tagWJ_NODE_S* link) = 0;
  virtual uint32_t GetPeer(uint32_t instance, uint32_t* peers, uint32_t* count) = 0;
  virtual uint32_t GetNear(uint32_t instance, uint32_t* peers, uint32_t* count) = 0;
  virtual uint32_t IsNear(uint32_t instance, uint32_t peer, uint32_t count) = 0;
  virtual uint32_t GetMaster(uint32_t instance) = 0;
  virtual uint32_t HelperPeerStatus(uint32_t peer, uint32_t online, uint32_t deleted) = 0;
};
