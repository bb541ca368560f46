// Waiters: an object's wait of some seconds, told to its class when it runs out.
#include <cstddef>

#include "p2p/node/wjNode/wjNode.h"
#include "p2p/transport/wjUtil.h"

// --- waiters

uint32_t CWJNode::WaiterAlloc(uint32_t object, uint32_t seconds, uint32_t param0, uint32_t param1) {
  if (!object) return 0;
  WAITER_S* w = WaiterTake();
  if (!w) return 0;
  w->cookie = static_cast<uint16_t>(wjGetCookieShort(w->cookie));
  w->object = object;
  w->timeout = seconds * 10u;
  w->elapsed = 0;
  w->param0 = param0;
  w->param1 = param1;
  wjListAppend(m_waiterUsed, &w->link);
  m_clock.Soon();
  return (static_cast<uint32_t>(w - m_waiters) << 16) | w->cookie;
}

CWJNode::WAITER_S* CWJNode::WaiterTake() {
  if (m_waiters && m_waiterMade < m_waiterCount) {
    WAITER_S* w = &m_waiters[m_waiterMade++];
    *w = WAITER_S{};
    w->cookie = static_cast<uint16_t>(wjGetCookieShort(0));
    return w;
  }
  tagWJ_NODE_S* head = wjListTakeFirst(m_waiterFree);
  return head ? wjListOwner<WAITER_S>(head, offsetof(WAITER_S, link)) : nullptr;
}

CWJNode::WAITER_S* CWJNode::WaiterUnit(uint32_t waiter) {
  uint32_t index = waiter >> 16;
  if (!m_waiters || index >= m_waiterMade) return nullptr;
  WAITER_S* w = &m_waiters[index];
  return w->cookie == (waiter & 0xFFFFu) && w->link.list == &m_waiterUsed ? w : nullptr;
}

uint32_t CWJNode::WaiterFinish(uint32_t waiter, uint32_t* param0, uint32_t* param1) {
  WAITER_S* w = WaiterUnit(waiter);
  if (!w) return 0;
  if (param0) *param0 = w->param0;
  if (param1) *param1 = w->param1;
  uint32_t object = w->object;
  w->object = w->timeout = w->elapsed = w->param0 = w->param1 = 0;
  w->cookie = static_cast<uint16_t>(wjGetCookieShort(w->cookie));
  wjListAppend(m_waiterFree, &w->link);
  return object;
}

void CWJNode::DispWaiter() {
  for (tagWJ_NODE_S* n = m_waiterUsed.head; n;) {
    tagWJ_NODE_S* next = n->next;
    WAITER_S* w = wjListOwner<WAITER_S>(n, offsetof(WAITER_S, link));
    if (++w->elapsed >= w->timeout) {
      ObjNotify(w->object, WJ_NOTIFY_WAITER, w->param0, w->param1);
      w->object = w->timeout = w->elapsed = w->param0 = w->param1 = 0;
      w->cookie = static_cast<uint16_t>(wjGetCookieShort(w->cookie));
      wjListAppend(m_waiterFree, n);
    }
    n = next;
  }
}

uint32_t CWJNodeClassProc::WaiterAlloc(uint32_t object, uint32_t seconds, uint32_t param0, uint32_t param1) {
  return m_pNode->WaiterAlloc(object, seconds, param0, param1);
}

uint32_t CWJNodeClassProc::WaiterFinish(uint32_t waiter, uint32_t* param0, uint32_t* param1) {
  return m_pNode->WaiterFinish(waiter, param0, param1);
}

uint32_t CWJNodeClassProc::WaiterGet(uint32_t waiter, uint32_t* object, uint32_t* param0, uint32_t* param1) {
  CWJNode::WAITER_S* w = m_pNode->WaiterUnit(waiter);
  if (!w) return 0;
  if (object) *object = w->object;
  if (param0) *param0 = w->param0;
  if (param1) *param1 = w->param1;
  return 1;
}
