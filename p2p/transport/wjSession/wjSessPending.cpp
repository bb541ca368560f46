/*
 * Keeps a fixed table of session requests, one entry per peer address and port, until the node
 * answers them. Record fills or refreshes an entry and Announce queues an event carrying its
 * handle. Find turns a returned handle back into an entry for Free to clear, while Refuse does
 * both itself. The cookie is replaced whenever an entry is freed, refused or reused, so that an
 * older handle stops matching.
 */
#include "p2p/transport/wjSession/wjSessPending.h"

#include <cstring>
#include <new>

#include "p2p/transport/wjUtil.h"

bool CWJSessPending::Create(const WjSessLocked&, uint32_t count) {
  m_uPendCount = count;
  m_pPend = new (std::nothrow) PEND_S[m_uPendCount];
  if (!m_pPend) {
    m_uPendCount = 0;
    return false;
  }
  for (uint32_t i = 0; i < m_uPendCount; ++i) {
    std::memset(&m_pPend[i], 0, sizeof m_pPend[i]);
    m_pPend[i].cookie = static_cast<uint16_t>(wjGetCookieShort(0));
  }
  return true;
}

void CWJSessPending::Release() {
  delete[] m_pPend;
  m_pPend = nullptr;
  m_uPendCount = 0;
}

bool CWJSessPending::Record(const WjSessLocked&, const WJ_ADDR_S& addr, uint16_t kind, uint32_t stamp) {
  PEND_S* hit = nullptr;
  PEND_S* spare = nullptr;
  PEND_S* oldest = nullptr;
  for (uint32_t k = 0; k < m_uPendCount; ++k) {
    PEND_S& e = m_pPend[k];
    if (!e.inUse) {
      if (!spare) spare = &e;
      continue;
    }
    if (std::memcmp(e.addr.address, addr.address, sizeof addr.address) == 0 && e.addr.port == addr.port) {
      hit = &e;
      break;
    }
    // The signed difference keeps the age order when the counter wraps: 0xFFFFFFFE minus 2 gives
    // -4, so the entry recorded before the wrap counts as older.
    if (!oldest || static_cast<int32_t>(e.order - oldest->order) < 0) oldest = &e;
  }
  if (!hit) {
    // A full table gives up its longest-unrefreshed entry: queries from spoofed
    // addresses come once, a real peer repeats its own every 500 ms.
    hit = spare ? spare : oldest;
    // Reached only with a table of no entries.
    if (!hit) return false;
    hit->cookie = static_cast<uint16_t>(wjGetCookieShort(hit->cookie));
    hit->addr = addr;
    hit->announced = 0;
    hit->inUse = 1;
  }
  // A repeated request changes only these fields; its cookie and announced mark stay, so the
  // handle already given out remains valid.
  hit->kind = kind;
  hit->stamp = stamp;
  hit->order = ++m_uPendOrder;
  return true;
}

CWJSessPending::PEND_S* CWJSessPending::At(WjSessPendHandle handle, uint16_t* cookie) {
  // Raw 0x00030A1B means index 3, cookie 0x0A1B.
  const uint32_t k = handle.Raw() >> 16;
  *cookie = static_cast<uint16_t>(handle.Raw() & 0xFFFFu);
  return k < m_uPendCount ? &m_pPend[k] : nullptr;
}

CWJSessPending::PEND_S* CWJSessPending::Find(const WjSessLocked&, WjSessPendHandle handle) {
  uint16_t cookie = 0;
  PEND_S* e = At(handle, &cookie);
  if (!e || !e->inUse || e->cookie != cookie) return nullptr;
  return e;
}

void CWJSessPending::Free(const WjSessLocked&, PEND_S* pe) {
  pe->cookie = static_cast<uint16_t>(wjGetCookieShort(pe->cookie));
  // Saved across the memset, which would otherwise zero it.
  uint16_t c = pe->cookie;
  std::memset(pe, 0, sizeof *pe);
  pe->cookie = c;
}

void CWJSessPending::Refuse(const WjSessLocked&, WjSessPendHandle handle) {
  uint16_t cookie = 0;
  PEND_S* e = At(handle, &cookie);
  if (!e || e->cookie != cookie) return;
  uint16_t c = static_cast<uint16_t>(wjGetCookieShort(e->cookie));
  std::memset(e, 0, sizeof *e);
  e->cookie = c;
}

void CWJSessPending::Announce(const WjSessLocked& lk, CWJSessEvents& events) {
  for (uint32_t k = 0; k < m_uPendCount; ++k) {
    PEND_S& e = m_pPend[k];
    if (!e.inUse || e.announced) continue;
    // A changed tail is the sign that Push queued the event.
    const CWJSessEvents::EVENT_S* before = events.Tail(lk);
    events.Push(lk, WJ_SOCK_EVENT_NEW, 0, 0, 0, 0, Handle(k, e.cookie).Raw(), 0xFFFFFFFFu);
    // Marked only once its event is queued, or it would never be announced.
    if (events.Tail(lk) != before) e.announced = 1;
  }
}
