// The node's services to its classes: a thin front that converts the interface's
// plain words into typed handles and hands each call to the table it concerns,
// with the lock's token that the interface's rule promises.
#include <cstddef>
#include <cstring>

#include "p2p/node/wjNode/wjNode.h"

namespace {
WjMcastHandle M(uint32_t mcast) { return WjMcastHandle::FromRaw(mcast); }
WjObjHandle O(uint32_t object) { return WjObjHandle::FromRaw(object); }
}  // namespace

const WjNodeLocked& CWJNodeClassProc::Locked() const { return m_pNode->m_lock.ClassCall(); }

// --- multicast units

uint32_t CWJNodeClassProc::MCastAlloc(uint32_t object, uint32_t method, uint32_t priority, uint32_t* peers,
                                      uint32_t count, uint32_t mode, uint32_t timeout, uint32_t param) {
  return m_pNode->m_mcast.Alloc(Locked(), O(object), method, priority, peers, count, mode, timeout, param).Raw();
}

uint32_t CWJNodeClassProc::MCastFree(uint32_t mcast) { return m_pNode->m_mcast.Free(Locked(), M(mcast)); }

int32_t CWJNodeClassProc::MCastSend(uint32_t mcast, uint32_t param, const void* data, uint32_t size, uint32_t peer,
                                    uint32_t flags) {
  return m_pNode->m_mcast.Send(Locked(), M(mcast), param, data, size, O(peer), flags);
}

uint32_t CWJNodeClassProc::MCastSetPeer(uint32_t mcast, uint32_t* peers, uint32_t count, uint32_t zero) {
  return m_pNode->m_mcast.SetPeer(Locked(), M(mcast), peers, count, zero);
}

uint32_t CWJNodeClassProc::MCastReset(uint32_t mcast, uint32_t zero) {
  return m_pNode->m_mcast.Reset(Locked(), M(mcast), zero);
}

uint32_t CWJNodeClassProc::MCastGetNext(uint32_t mcast, uint32_t direction) {
  return m_pNode->m_mcast.Next(Locked(), M(mcast), direction).Raw();
}

uint32_t CWJNodeClassProc::MCastGetPeer(uint32_t mcast, uint32_t* peers, uint32_t* count) {
  return m_pNode->m_mcast.GetPeer(Locked(), M(mcast), peers, count);
}

uint32_t CWJNodeClassProc::MCastGetRes(uint32_t mcast, uint32_t* peers, WJ_MCAST_RES_S* results, uint32_t* count,
                                       uint32_t mode) {
  return m_pNode->m_mcast.GetRes(Locked(), M(mcast), peers, results, count, mode);
}

uint32_t CWJNodeClassProc::MCastGetInfo(uint32_t mcast, uint32_t* object, uint32_t* method, uint32_t* instance,
                                        uint32_t* param) {
  return m_pNode->m_mcast.GetInfo(Locked(), M(mcast), object, method, instance, param);
}

// --- waiters

uint32_t CWJNodeClassProc::WaiterAlloc(uint32_t object, uint32_t seconds, uint32_t param0, uint32_t param1) {
  return m_pNode->m_waiters.Alloc(Locked(), O(object), seconds, param0, param1);
}

uint32_t CWJNodeClassProc::WaiterFinish(uint32_t waiter, uint32_t* param0, uint32_t* param1) {
  return m_pNode->m_waiters.Finish(Locked(), waiter, param0, param1);
}

uint32_t CWJNodeClassProc::WaiterGet(uint32_t waiter, uint32_t* object, uint32_t* param0, uint32_t* param1) {
  return m_pNode->m_waiters.Get(Locked(), waiter, object, param0, param1);
}

// --- requests and replies to the objects' owners

uint32_t CWJNodeClassProc::ObjExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                                         uint32_t handle, uint32_t param, uint32_t textFlag) {
  return m_pNode->m_handles.ExtRequest(Locked(), O(object), method, data, size, handle, param, textFlag);
}

uint32_t CWJNodeClassProc::ObjReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t param,
                                    uint32_t textFlag) {
  return m_pNode->m_handles.Reply(Locked(), O(object), error, data, size, param, textFlag);
}

// --- extensions

uint32_t CWJNodeClassProc::ExtOpen(uint32_t driver, const char* text1, const char* text2, uint32_t value,
                                   uint32_t context, uint32_t classId) {
  return m_pNode->m_ext.Open(Locked(), driver, text1, text2, value, context, classId);
}

uint32_t CWJNodeClassProc::ExtClose(uint32_t ext, uint32_t value) { return m_pNode->m_ext.Close(Locked(), ext, value); }

uint32_t CWJNodeClassProc::ExtWrite(uint32_t ext, uint32_t a, const void* data, uint32_t* size, uint32_t b) {
  return m_pNode->m_ext.Write(Locked(), ext, a, data, size, b);
}

uint32_t CWJNodeClassProc::ExtRead(uint32_t ext, uint32_t a, void* data, uint32_t* size, uint32_t b) {
  return m_pNode->m_ext.Read(Locked(), ext, a, data, size, b);
}

uint32_t CWJNodeClassProc::ExtCtrl(uint32_t ext, uint32_t code, const void* in, uint32_t inSize, void* out,
                                   uint32_t* outSize) {
  return m_pNode->m_ext.Ctrl(Locked(), ext, code, in, inSize, out, outSize);
}

uint32_t CWJNodeClassProc::ExtPostEvent(uint32_t ext, uint32_t v1, uint32_t v2, uint32_t v3) {
  return m_pNode->m_ext.PostEvent(ext, v1, v2, v3);
}
