// Extension drivers, their instances and their events.
#include "p2p/node/wjNode/wjNodeExtTable.h"

#include <cstddef>
#include <new>

#include "p2p/transport/wjUtil.h"

// Opens driver instances for classes and carries the events that drivers post back to the class
// given at Open. Open turns a free unit into a handle; Write, Read, Ctrl and Close find the unit
// again through Unit and pass the call to its driver. An event goes from PostEvent to m_evPosted,
// MoveEvents takes it over under m_mutex, and RunEvents hands it to OnExtend. Event units are then
// recycled through the free lists and deleted only in Destroy.
CWJNodeExtTable::CWJNodeExtTable(CWJNodeClasses& classes, CWJNodeDisp& disp, const std::atomic<uint32_t>& running)
    : m_classes(classes), m_disp(disp), m_running(running), m_slots() {
  for (tagWJ_NODE_LIST_S* l : {&m_free, &m_used, &m_evPosted, &m_evPostFree, &m_evNode, &m_evNodeFree}) wjListInit(*l);
  pthread_mutex_init(&m_mutex, nullptr);
}

CWJNodeExtTable::~CWJNodeExtTable() {
  Destroy();
  pthread_mutex_destroy(&m_mutex);
}

uint32_t CWJNodeExtTable::Attach(IWJBase* driver, uint32_t index, uint32_t size) {
  if (!driver || size == 0 || size > 65534 || index > 15 || m_slots[index].driver) return 0;
  m_slots[index].driver = static_cast<IWJExtDriver*>(driver);
  m_slots[index].size = static_cast<uint16_t>(size);
  m_slots[index].initialised = 0;
  return 1;
}

uint32_t CWJNodeExtTable::Depend(uint32_t index, uint32_t other) {
  if (index > 15 || other > 15 || !m_slots[index].driver || !m_slots[other].driver) return 0;
  m_slots[index].driver->Depend(m_slots[other].driver, other);
  return 1;
}

bool CWJNodeExtTable::InitializeAll(void* context) {
  for (SLOT_S& e : m_slots) {
    if (!e.driver) continue;
    if (!e.driver->Initialize(context, this, e.size)) return false;
    // Set only on success, so CleanAll skips a driver that refused and those not yet reached.
    e.initialised = 1;
  }
  return true;
}

void CWJNodeExtTable::CleanAll() {
  for (SLOT_S& e : m_slots) {
    if (e.driver && e.initialised) {
      e.driver->Clean();
      e.initialised = 0;
    }
  }
}

// Needs an empty table, as Destroy leaves it, and at most 65536 units, because a handle holds the
// index in 16 bits.
bool CWJNodeExtTable::Create(uint32_t count) {
  m_count = count;
  m_exts = new (std::nothrow) EXT_S[m_count]();
  if (!m_exts) return false;
  for (uint32_t i = 0; i < m_count; ++i) {
    m_exts[i].driver = 0xFFFF;
    m_exts[i].classId = 0xFFFF;
    m_exts[i].cookie = static_cast<uint16_t>(wjGetCookieShort(0));
    wjListAppend(m_free, &m_exts[i].link);
  }
  return true;
}

void CWJNodeExtTable::Destroy() {
  pthread_mutex_lock(&m_mutex);
  for (tagWJ_NODE_LIST_S* l : {&m_evPosted, &m_evPostFree, &m_evNode, &m_evNodeFree})
    while (tagWJ_NODE_S* n = wjListTakeFirst(*l)) delete wjListOwner<EXTEV_S>(n, offsetof(EXTEV_S, link));
  pthread_mutex_unlock(&m_mutex);
  // The listed units live in m_exts, so the lists must not outlast the array.
  wjListInit(m_free);
  wjListInit(m_used);
  delete[] m_exts;
  m_exts = nullptr;
  m_count = 0;
}

CWJNodeExtTable::EXT_S* CWJNodeExtTable::Unit(uint32_t handle) {
  // Handle 0x00031A2B means index 3 and cookie 0x1A2B; a cookie that differs or a unit not on
  // m_used gives null.
  uint32_t index = handle >> 16;
  if (!m_exts || index >= m_count) return nullptr;
  EXT_S* e = &m_exts[index];
  if (e->cookie != (handle & 0xFFFFu) || e->link.list != &m_used) return nullptr;
  return e;
}

IWJExtDriver* CWJNodeExtTable::DriverOf(EXT_S* e) {
  // Instance 0 marks a unit opened without a driver: Write, Read and Ctrl then return 0, and Close
  // has no driver to call.
  return e && e->driver < 16 && e->instance ? m_slots[e->driver].driver : nullptr;
}

uint32_t CWJNodeExtTable::Open(const WjNodeLocked&, uint32_t driver, const char* text1, const char* text2,
                               uint32_t value, uint32_t context, uint32_t classId) {
  tagWJ_NODE_S* head = wjListTakeFirst(m_free);
  if (!head) return 0;
  EXT_S* e = wjListOwner<EXT_S>(head, offsetof(EXT_S, link));
  uint16_t cookie = static_cast<uint16_t>(wjGetCookieShort(e->cookie));
  // Built before the driver's Open, which receives it as the id for its events; Unit accepts it
  // only once the unit is on m_used.
  uint32_t handle = (static_cast<uint32_t>(e - m_exts) << 16) | cookie;
  uint32_t instance = 0;
  if (driver < 16 && m_slots[driver].driver) {
    // A zero result and a zero instance both count as refusal. The unit's fields are still
    // untouched, so it can go straight back to the free list.
    if (!m_slots[driver].driver->Open(&instance, text1, text2, value, handle, 0) || !instance) {
      wjListPrepend(m_free, &e->link);
      return 0;
    }
  }
  e->instance = instance;
  e->driver = static_cast<uint16_t>(driver);
  e->cookie = cookie;
  e->context = context;
  e->classId = classId;
  wjListAppend(m_used, &e->link);
  return handle;
}

uint32_t CWJNodeExtTable::Close(const WjNodeLocked&, uint32_t ext, uint32_t value) {
  EXT_S* e = Unit(ext);
  if (!e) return 0;
  // Must run before the fields are cleared, since DriverOf reads instance and driver.
  if (IWJExtDriver* d = DriverOf(e)) d->Close(e->instance, value);
  e->instance = 0;
  e->driver = 0xFFFF;
  e->classId = 0xFFFF;
  // With the cookie replaced, events still queued for the old handle no longer match in RunEvents
  // and are dropped.
  e->cookie = static_cast<uint16_t>(wjGetCookieShort(e->cookie));
  wjListAppend(m_free, &e->link);
  return 1;
}

uint32_t CWJNodeExtTable::Write(const WjNodeLocked&, uint32_t ext, uint32_t a, const void* data, uint32_t* size,
                                uint32_t b) {
  EXT_S* e = Unit(ext);
  IWJExtDriver* d = DriverOf(e);
  return d ? d->Write(e->instance, a, data, size, b) : 0;
}

uint32_t CWJNodeExtTable::Read(const WjNodeLocked&, uint32_t ext, uint32_t a, void* data, uint32_t* size, uint32_t b) {
  EXT_S* e = Unit(ext);
  IWJExtDriver* d = DriverOf(e);
  return d ? d->Read(e->instance, a, data, size, b) : 0;
}

uint32_t CWJNodeExtTable::Ctrl(const WjNodeLocked&, uint32_t ext, uint32_t code, const void* in, uint32_t inSize,
                               void* out, uint32_t* outSize) {
  EXT_S* e = Unit(ext);
  IWJExtDriver* d = DriverOf(e);
  return d ? d->Ctrl(e->instance, code, in, inSize, out, outSize) : 0;
}

uint32_t CWJNodeExtTable::PostEvent(uint32_t ext, uint32_t v1, uint32_t v2, uint32_t v3) {
  if (m_running.load(std::memory_order_acquire) == 0 || pthread_mutex_lock(&m_mutex) != 0) return 0;
  EXTEV_S* ev = nullptr;
  if (tagWJ_NODE_S* n = wjListTakeFirst(m_evPostFree)) ev = wjListOwner<EXTEV_S>(n, offsetof(EXTEV_S, link));
  else ev = new (std::nothrow) EXTEV_S();
  if (!ev) {
    pthread_mutex_unlock(&m_mutex);
    return 0;
  }
  // The handle is not checked here, because m_mutex does not guard the instance table; RunEvents
  // resolves it.
  ev->ext = ext;
  ev->v1 = v1;
  ev->v2 = v2;
  ev->v3 = v3;
  wjListAppend(m_evPosted, &ev->link);
  // Posted after the append, so the woken thread finds the event listed.
  m_disp.Post(CWJNodeDisp::EXTDRV);
  pthread_mutex_unlock(&m_mutex);
  return 1;
}

void CWJNodeExtTable::MoveEvents() {
  pthread_mutex_lock(&m_mutex);
  bool moved = !wjListEmpty(m_evPosted);
  wjListSplice(m_evNode, m_evPosted);
  // Handing delivered units back under the same lock lets RunEvents work on its own two lists
  // without the mutex.
  wjListSplice(m_evPostFree, m_evNodeFree);
  pthread_mutex_unlock(&m_mutex);
  if (moved) m_disp.Post(CWJNodeDisp::EXTEVENT);
}

void CWJNodeExtTable::RunEvents(const WjNodeLocked&) {
  // Events that OnExtend posts land on m_evPosted, so they cannot prolong this loop.
  while (tagWJ_NODE_S* n = wjListTakeFirst(m_evNode)) {
    EXTEV_S* ev = wjListOwner<EXTEV_S>(n, offsetof(EXTEV_S, link));
    if (EXT_S* e = Unit(ev->ext)) {
      if (IWJClass* cls = m_classes.Of(e->classId)) cls->OnExtend(ev->ext, ev->v1, ev->v2, ev->v3, e->context);
    }
    wjListAppend(m_evNodeFree, n);
  }
}
