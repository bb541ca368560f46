// The node's services to its classes.
#pragma once

#include <cstdint>

#include "p2p/node/wjNode/wjNodeClass.h"
#include "p2p/node/wjNode/wjNodeClasses.h"
#include "p2p/node/wjNode/wjNodeClock.h"
#include "p2p/node/wjNode/wjNodeDisp.h"
#include "p2p/node/wjNode/wjNodeExtTable.h"
#include "p2p/node/wjNode/wjNodeHandle.h"
#include "p2p/node/wjNode/wjNodeLock.h"
#include "p2p/node/wjNode/wjNodeMCast.h"
#include "p2p/node/wjNode/wjNodeObjects.h"
#include "p2p/node/wjNode/wjNodeSock.h"
#include "p2p/node/wjNode/wjNodeWaiter.h"

// The node's services to its classes (IWJClassProc), plus the plain members the
// peer and group classes call directly: a thin front that turns the interface's
// plain words into typed handles and hands each call to the table it concerns.
class CWJNodeClassProc : public IWJClassProc {
 public:
  // Stores references and raw pointers and owns none of them, so the tables, socket and both
  // classes must outlive this object. The peer and group classes in turn receive this front
  // through their Attach, so it has to be constructed before they can be attached.
  CWJNodeClassProc(CWJNodeLock& lock, CWJNodeClock& clock, CWJNodeClasses& classes, CWJNodeObjects& objects,
                   CWJNodeDisp& disp, CWJNodeMCast& mcast, CWJNodeWaiters& waiters, CWJNodeHandles& handles,
                   CWJNodeExtTable& ext, IWJNodeSocket* socket, IWJClassPeer* peer, IWJClassGroup* group)
      : m_lock(lock), m_clock(clock), m_classes(classes), m_objects(objects), m_disp(disp), m_mcast(mcast),
        m_waiters(waiters), m_handles(handles), m_ext(ext), m_pSocket(socket), m_pPeer(peer), m_pGroup(group) {}
  uint32_t NodeGetTick() override;
  uint32_t NodeGetTickStamp() override;
  uint32_t ClassSetTimer(uint32_t classId, uint32_t seconds) override;
  uint32_t PeerGetSize() override;
  uint32_t PeerGetSelf() override;
  // Takes the handle of the peer's object, as the other Peer services do, not an index into the
  // peer table.
  uint32_t PeerGetStatus(uint32_t peer) override;
  uint32_t PeerGetAddr(uint32_t peer, WJ_ADDR_S* address) override;
  // Depends on the base stamps held in the peer's entry; remoteStamp must be a time on that peer's
  // clock, not a local one.
  uint32_t PeerLocalStamp(uint32_t peer, uint32_t remoteStamp) override;
  // priority is read and written, freeSlots only written; either may be null. data must be
  // non-null and size non-zero, so an empty message cannot be sent this way.
  int32_t PeerSend(uint32_t peer, uint32_t* priority, uint32_t object, uint32_t code, uint32_t param, uint32_t extra,
                   void* data, uint32_t size, uint32_t* freeSlots) override;
  // All the pointers except buffer may be null. priority, object and code are read before the call
  // and overwritten on success; param, extra and out are only written.
  int32_t PeerReceive(uint32_t peer, uint32_t* priority, uint32_t* object, uint32_t* code, uint32_t* param,
                      uint32_t* extra, void* buffer, uint32_t size, uint32_t* out) override;
  int32_t PeerSendRemain(uint32_t peer, uint32_t priority) override;
  int32_t PeerReceiveRemain(uint32_t peer, uint32_t priority) override;
  uint32_t PeerDigestGen(uint32_t peer, const void* data, uint32_t size, uint8_t* digest,
                         uint32_t* digestSize) override;
  // Returns 1 only for a match. A missing peer entry, a digest under 32 bytes and a failed hash
  // all give 0, so the reason for a refusal is not visible to the caller.
  uint32_t PeerDigestVerify(uint32_t peer, const void* data, uint32_t size, uint8_t* digest,
                            uint32_t digestSize) override;
  uint32_t GroupGetPeer(uint32_t group, uint32_t* peers, uint32_t* count) override;
  uint32_t GroupGetNear(uint32_t group, uint32_t* peers, uint32_t* count) override;
  uint32_t GroupIsNear(uint32_t group, uint32_t peer, uint32_t count) override;
  // Gives 0 when the handle has no unit, so a caller should treat 0 as no usable master.
  uint32_t GroupGetMaster(uint32_t group) override;
  uint32_t ObjAdd(const char* name, uint32_t classId, uint32_t group, uint32_t flag, IWJNodeProc* proc) override;
  uint32_t ObjDelete(uint32_t object) override;
  uint32_t ObjDisp(uint32_t object, uint32_t mask) override;
  uint32_t ObjSync(uint32_t object, uint32_t peer, uint32_t on) override;
  uint32_t ObjNotify(uint32_t object, uint32_t code, uint32_t param0, uint32_t param1) override;
  uint32_t ObjGetID(const char* name) override;
  uint32_t ObjGetName(uint32_t object, char* buffer, uint32_t size) override;
  uint32_t ObjGetSync(uint32_t object, uint32_t peer, uint32_t* synced) override;
  // Any output pointer may be null; none is written when the result is 0.
  uint32_t ObjGetInfo(uint32_t object, uint32_t* classId, uint32_t* group, uint32_t* instance,
                      uint32_t* firstMCast) override;
  // Item 0 or 1 selects one of the unit's two option words; the value is stored as given, without
  // a range check.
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
  // Together with firstMCast from ObjGetInfo this lets a class visit an object's multicast units
  // without keeping its own list.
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

  // From here on the members are not part of IWJClassProc: they are reachable only through this
  // concrete type, which the peer and group classes receive in Attach.
  uint32_t ObjSetName(uint32_t object, const char* name);
  uint32_t ObjSetPeerID(uint32_t object, uint32_t id, uint32_t peer);
  // This and the next three take the list link of an object instead of its handle, and return 0
  // when the link leads to no unit.
  uint32_t ObjGetByNode(const tagWJ_NODE_S* link);
  uint32_t ObjDetachGroup(const tagWJ_NODE_S* link);
  // Only link is used; peers, count and value have no effect, and the result tells just whether
  // the link belongs to a unit.
  uint32_t ObjMemberChange(const tagWJ_NODE_S* link, uint32_t* peers, uint32_t count, uint32_t value);
  // Tells the object about its group's master by a notification; a later query for the master goes
  // to the group class.
  uint32_t ObjSetMaster(const tagWJ_NODE_S* link, uint32_t master);
  // peer is passed to the group class as it stands, with no check that it names a live object.
  uint32_t GroupPeerSync(uint32_t peer, uint32_t online);
  uint32_t GroupPeerDelete(uint32_t peer);
  uint32_t PeerCleanID(uint32_t peer, uint32_t id);
  // Reads a live waiter without finishing it: 1 with its object and parameters, else 0.
  uint32_t WaiterGet(uint32_t waiter, uint32_t* object, uint32_t* param0, uint32_t* param1);

 private:
  // The token of the lock that the interface's rule says every caller holds.
  const WjNodeLocked& Locked() const { return m_lock.ClassCall(); }

  // Used only to obtain the token in Locked(); this class neither takes nor releases the lock, so
  // calling a service without holding it breaks the rule that the tables rely on.
  CWJNodeLock& m_lock;
  CWJNodeClock& m_clock;
  CWJNodeClasses& m_classes;
  // Nearly every service that takes a peer, group or object handle begins here, since this table
  // turns handles and links into units.
  CWJNodeObjects& m_objects;
  CWJNodeDisp& m_disp;
  CWJNodeMCast& m_mcast;
  CWJNodeWaiters& m_waiters;
  CWJNodeHandles& m_handles;
  CWJNodeExtTable& m_ext;
  // Serves the queue counts by session and the address given for objects without a peer entry;
  // sends and receives go through the peer class instead.
  IWJNodeSocket* m_pSocket;
  // Used without a null check, like the socket and group pointers, so all three must be valid
  // before the first service call that reaches them.
  IWJClassPeer* m_pPeer;
  IWJClassGroup* m_pGroup;
};
