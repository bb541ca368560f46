// Extension drivers and their instances, their events to the classes, and the
// process-wide context hook.
#include <atomic>
#include <cstddef>
#include <new>

#include "p2p/node/wjNode/wjNode.h"
#include "p2p/transport/wjUtil.h"

namespace {
std::atomic<IWJContextProc*> s_pCtxProc{nullptr};
}

uint32_t wjContextSetProc(IWJContextProc* proc) {
  if (!proc) {
    s_pCtxProc.store(nullptr);
    return 1;
  }
  IWJContextProc* none = nullptr;
  return s_pCtxProc.compare_exchange_strong(none, proc) ? 1 : 0;
}

uint32_t wjContextNotify(void* context, uint32_t stop, uint32_t thread) {
  IWJContextProc* p = s_pCtxProc.load();
  return p ? p->Notify(context, stop, thread) : 0;
}

uint32_t wjContextSetParam(void* context, uint32_t a, uint32_t b) {
  IWJContextProc* p = s_pCtxProc.load();
  return p ? p->SetParam(context, a, b) : 0;
}

uint32_t wjContextGetParam(void* context, uint32_t a, uint32_t* b) {
  IWJContextProc* p = s_pCtxProc.load();
  return p ? p->GetParam(context, a, b) : 0;
}

void CWJNode::SocketThreadStatus(uint32_t started) { wjContextNotify(m_context, started ? 0 : 1, 1); }

uint32_t CWJNode::AttachExtend(IWJBase* driver, uint32_t index, uint32_t size) {
  if (!driver || size == 0 || size > 65534 || index > 15 || m_extSlots[index].driver) return 0;
  m_extSlots[index].driver = static_cast<IWJExtDriver*>(driver);
  m_extSlots[index].size = static_cast<uint16_t>(size);
  m_extSlots[index].initialised = 0;
  return 1;
}

uint32_t CWJNode::AttachExtDepend(uint32_t index, uint32_t other) {
  if (index > 15 || other > 15 || !m_extSlots[index].driver || !m_extSlots[other].driver) return 0;
  m_extSlots[index].driver->Depend(m_extSlots[other].driver, other);
  return 1;
}

CWJNode::EXT_S* CWJNode::ExtUnit(uint32_t handle) {
  uint32_t index = handle >> 16;
  if (!m_exts || index >= m_extCount) return nullptr;
  EXT_S* e = &m_exts[index];
  if (e->cookie != (handle & 0xFFFFu) || e->link.list != &m_extUsed) return nullptr;
  return e;
}

IWJExtDriver* CWJNode::ExtDriverOf(EXT_S* e) {
  return e && e->driver < 16 && e->instance ? m_extSlots[e->driver].driver : nullptr;
}

uint32_t CWJNode::ExtOpen(uint32_t driver, const char* text1, const char* text2, uint32_t value, uint32_t context,
                          uint32_t classId) {
  tagWJ_NODE_S* head = wjListTakeFirst(m_extFree);
  if (!head) return 0;
  EXT_S* e = wjListOwner<EXT_S>(head, offsetof(EXT_S, link));
  uint16_t cookie = static_cast<uint16_t>(wjGetCookieShort(e->cookie));
  uint32_t handle = (static_cast<uint32_t>(e - m_exts) << 16) | cookie;
  uint32_t instance = 0;
  // An index that names no driver opens an instance that can only be closed.
  if (driver < 16 && m_extSlots[driver].driver) {
    if (!m_extSlots[driver].driver->Open(&instance, text1, text2, value, handle, 0) || !instance) {
      wjListPrepend(m_extFree, &e->link);
      return 0;
    }
  }
  e->instance = instance;
  e->driver = static_cast<uint16_t>(driver);
  e->cookie = cookie;
  e->context = context;
  e->classId = classId;
  wjListAppend(m_extUsed, &e->link);
  return handle;
}

uint32_t CWJNode::ExtClose(uint32_t ext, uint32_t value) {
  EXT_S* e = ExtUnit(ext);
  if (!e) return 0;
  if (IWJExtDriver* d = ExtDriverOf(e)) d->Close(e->instance, value);
  e->instance = 0;
  e->driver = 0xFFFF;
  e->classId = 0xFFFF;
  e->cookie = static_cast<uint16_t>(wjGetCookieShort(e->cookie));
  wjListAppend(m_extFree, &e->link);
  return 1;
}

uint32_t CWJNode::ExtPostEvent(uint32_t ext, uint32_t v1, uint32_t v2, uint32_t v3) {
  if (!Running() || pthread_mutex_lock(&m_extMutex) != 0) return 0;
  EXTEV_S* ev = nullptr;
  if (tagWJ_NODE_S* n = wjListTakeFirst(m_evPostFree)) ev = wjListOwner<EXTEV_S>(n, offsetof(EXTEV_S, link));
  else ev = new (std::nothrow) EXTEV_S();
  if (!ev) {
    pthread_mutex_unlock(&m_extMutex);
    return 0;
  }
  ev->ext = ext;
  ev->v1 = v1;
  ev->v2 = v2;
  ev->v3 = v3;
  wjListAppend(m_evPosted, &ev->link);
  SetBits(DISP_EXTDRV);
  Wake();
  pthread_mutex_unlock(&m_extMutex);
  return 1;
}

void CWJNode::DispExtDrv() {
  pthread_mutex_lock(&m_extMutex);
  bool moved = !wjListEmpty(m_evPosted);
  wjListSplice(m_evNode, m_evPosted);
  wjListSplice(m_evPostFree, m_evNodeFree);
  pthread_mutex_unlock(&m_extMutex);
  if (moved) {
    SetBits(DISP_EXTEVENT);
    Wake();
  }
}

void CWJNode::DispExtEvent() {
  // Only the node thread touches these two lists, so the event mutex is not needed.
  while (tagWJ_NODE_S* n = wjListTakeFirst(m_evNode)) {
    EXTEV_S* ev = wjListOwner<EXTEV_S>(n, offsetof(EXTEV_S, link));
    if (EXT_S* e = ExtUnit(ev->ext)) {
      if (IWJClass* cls = m_classes.Of(e->classId))
        cls->OnExtend(ev->ext, ev->v1, ev->v2, ev->v3, e->context);
    }
    wjListAppend(m_evNodeFree, n);
  }
}

uint32_t CWJNodeExtProc::OnEvent(uint32_t ext, uint32_t v1, uint32_t v2, uint32_t v3) {
  return m_pNode->ExtPostEvent(ext, v1, v2, v3);
}

// --- the extension services of IWJClassProc

uint32_t CWJNodeClassProc::ExtOpen(uint32_t driver, const char* text1, const char* text2, uint32_t value,
                                   uint32_t context, uint32_t classId) {
  return m_pNode->ExtOpen(driver, text1, text2, value, context, classId);
}

uint32_t CWJNodeClassProc::ExtClose(uint32_t ext, uint32_t value) { return m_pNode->ExtClose(ext, value); }

uint32_t CWJNodeClassProc::ExtWrite(uint32_t ext, uint32_t a, const void* data, uint32_t* size, uint32_t b) {
  CWJNode::EXT_S* e = m_pNode->ExtUnit(ext);
  IWJExtDriver* d = m_pNode->ExtDriverOf(e);
  return d ? d->Write(e->instance, a, data, size, b) : 0;
}

uint32_t CWJNodeClassProc::ExtRead(uint32_t ext, uint32_t a, void* data, uint32_t* size, uint32_t b) {
  CWJNode::EXT_S* e = m_pNode->ExtUnit(ext);
  IWJExtDriver* d = m_pNode->ExtDriverOf(e);
  return d ? d->Read(e->instance, a, data, size, b) : 0;
}

uint32_t CWJNodeClassProc::ExtCtrl(uint32_t ext, uint32_t code, const void* in, uint32_t inSize, void* out,
                                   uint32_t* outSize) {
  CWJNode::EXT_S* e = m_pNode->ExtUnit(ext);
  IWJExtDriver* d = m_pNode->ExtDriverOf(e);
  return d ? d->Ctrl(e->instance, code, in, inSize, out, outSize) : 0;
}

uint32_t CWJNodeClassProc::ExtPostEvent(uint32_t ext, uint32_t v1, uint32_t v2, uint32_t v3) {
  return m_pNode->ExtPostEvent(ext, v1, v2, v3);
}
