/*
 * Carries application data for node objects in two ways, chosen by FLAG_BUFFERED in an object's
 * flags. Without it, an arriving message is read at once into one shared buffer and raised as an
 * event. With it, an arrival raises only a waiting event, and the owner fetches the bytes through
 * a read request, which like writes is tied to a single peer. Each object holds one record from a
 * fixed array, and its index there is the instance number in later calls. OnInitialize must
 * succeed before objects are added, since every operation goes through m_proc.
 */
#include "p2p/node/wjData/wjClassData.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "p2p/node/wjNode/wjNode.h"

namespace {

const uint32_t kNoTimeout = 0xFFFFFFFFu;
const uint32_t kMessageTimeout = 5;
const uint32_t kTimerSeconds = 3;

}  // namespace

CWJClassData::~CWJClassData() { OnClean(); }

void CWJClassData::Delete() {
  OnClean();
  delete this;
}

// A nonzero object marks a record as in use. Fresh records are zeroed and OnDelete clears the
// field, so a stale or out-of-range instance yields null.
CWJClassData::DATA_S* CWJClassData::Record(uint32_t instance) {
  return instance < m_count && m_records[instance].object ? &m_records[instance] : nullptr;
}

// Starts over from any earlier state. A size of 0 is accepted and leaves a class whose OnAdd
// always returns 0.
uint32_t CWJClassData::OnInitialize(void*, IWJClassProc* proc, uint32_t size, uint32_t flag) {
  OnClean();
  m_proc = proc;
  m_text = flag;
  m_recv = new (std::nothrow) uint8_t[WJ_DATA_RECV_SIZE];
  if (size) m_records = new (std::nothrow) DATA_S[size]();
  if (!m_recv || (size && !m_records)) {
    OnClean();
    return 0;
  }
  // Set only once both allocations have succeeded, so the OnClean on the failure path does not
  // walk a null array.
  m_count = size;
  // The lists link records in place, so the array must not move or be resized while the class is
  // in use.
  for (uint32_t i = 0; i < size; ++i) wjListAppend(m_free, &m_records[i].link);
  m_proc->ClassSetTimer(WJ_CLASS_Data, kTimerSeconds);
  return 1;
}

void CWJClassData::OnClean() {
  // Must come first: cleaning a record gives its write units back through m_proc and needs the
  // array still allocated. Everything is then nulled or zeroed, so a second run, as from Delete
  // and then the destructor, finds nothing to release.
  for (uint32_t i = 0; i < m_count; ++i) Clean(m_records[i]);
  delete[] m_records;
  m_records = nullptr;
  m_count = 0;
  delete[] m_recv;
  m_recv = nullptr;
  wjListInit(m_free);
  wjListInit(m_active);
  wjListInit(m_resend);
  m_proc = nullptr;  // the node may be gone by the time the owner destroys the class
}

uint32_t CWJClassData::OnAdd(uint32_t object, uint32_t, uint32_t flag, uint32_t* instance) {
  tagWJ_NODE_S* n = wjListTakeFirst(m_free);
  if (!n) return 0;
  DATA_S* d = wjListOwner<DATA_S>(n, offsetof(DATA_S, link));
  d->object = object;
  d->flags = flag;
  d->messageUnit = d->resendCount = d->copyLength = 0;
  d->bufPeer = 0;
  std::memset(d->writeUnits, 0, sizeof d->writeUnits);
  // The node has not finished the object while it is being added, so its group
  // may not read yet: every operation resolves the peer again while it is 0.
  GetBufIOPeer(*d);
  wjListAppend(m_active, &d->link);
  *instance = static_cast<uint32_t>(d - m_records);
  return 1;
}

void CWJClassData::OnDelete(uint32_t instance) {
  if (instance >= m_count) return;
  DATA_S& d = m_records[instance];
  // Clearing the object first makes Record refuse this instance from here on.
  d.object = d.flags = 0;
  Clean(d);
  wjListRemove(&d.resendLink);
  wjListAppend(m_free, &d.link);
}

// Also runs for records that never had a message waiting, so wjListRemove has to accept a link
// that is in no list.
void CWJClassData::Clean(DATA_S& d) {
  delete[] d.copy;
  d.copy = nullptr;
  d.copyCapacity = d.copyLength = 0;
  // The node releases every unit still attached to a deleted object.
  d.messageUnit = d.resendCount = 0;
  d.bufPeer = 0;
  for (uint32_t& u : d.writeUnits) {
    if (u && m_proc) m_proc->MCastFree(u);
    u = 0;
  }
  wjListRemove(&d.resendLink);
}

// Finds the one peer for buffered traffic and caches it. A group of class 0 is itself the peer;
// for class 1 the first peer of the group is asked for. A failure leaves bufPeer at 0, so the next
// call looks again.
uint32_t CWJClassData::GetBufIOPeer(DATA_S& d) {
  if (d.bufPeer) return WJ_NODE_OK;
  uint32_t group = 0, groupClass = 0xFFFF;
  if (!m_proc->ObjGetInfo(d.object, nullptr, &group, nullptr, nullptr)) return WJ_NODE_ERR_FAILED;
  if (!group || !m_proc->ObjGetInfo(group, &groupClass, nullptr, nullptr, nullptr)) groupClass = 0xFFFF;
  uint32_t peer = 0;
  if (groupClass == 1) {
    uint32_t count = 1;
    if (!m_proc->GroupGetPeer(group, &peer, &count) || count == 0 || !peer) return WJ_NODE_ERR_NOTAVAIL;
  } else if (groupClass == 0) {
    peer = group;
  } else {
    return WJ_NODE_ERR_FAILED;
  }
  d.bufPeer = peer;
  return WJ_NODE_OK;
}

bool CWJClassData::OwnPeer(DATA_S& d, uint32_t peer) {
  uint32_t group = 0, groupClass = 0xFFFF, synced = 0;
  if (!peer || !m_proc->ObjGetInfo(d.object, nullptr, &group, nullptr, nullptr) || !group) return false;
  if (!m_proc->ObjGetInfo(group, &groupClass, nullptr, nullptr, nullptr)) return false;
  if (groupClass == 0) return peer == group;
  // For a group object a peer counts only while the group itself is in sync with it.
  return groupClass == 1 && m_proc->ObjGetSync(group, peer, &synced) && synced;
}

// Write units were allocated for the old peer, so they are freed here and BufWrite allocates new
// ones for the new peer on demand.
uint32_t CWJClassData::ChangePeer(DATA_S& d, uint32_t peer) {
  if (peer == d.bufPeer) return 0;
  d.bufPeer = peer;
  for (uint32_t& u : d.writeUnits) {
    if (u) m_proc->MCastFree(u);
    u = 0;
  }
  return 1;
}

uint32_t CWJClassData::OnRequest(uint32_t instance, uint32_t method, const void* data, uint32_t size,
                                 uint32_t param) {
  DATA_S* d = Record(instance);
  if (!d) return WJ_NODE_ERR_PARAM;
  switch (method) {
    case WJ_DATA_METHOD_MESSAGE:
      return Message(*d, data, size, param);
    case WJ_DATA_METHOD_WRITE:
      return BufWrite(*d, data, size, param);
    case WJ_DATA_METHOD_READ:
      return BufRead(*d, data, size);
    case WJ_DATA_METHOD_REMAIN:
      return BufRemain(*d, data, size);
    default:
      return WJ_NODE_ERR_METHOD;
  }
}

// Sends at once if possible. If the send fails and FLAG_RESEND is set, one copy is kept for the
// timer and the caller still gets OK, so OK does not prove that anything was sent. While that copy
// waits, a further message that fails to send is refused.
uint32_t CWJClassData::Message(DATA_S& d, const void* data, uint32_t size, uint32_t param) {
  uint32_t length = 0, field = 0;
  if (!wjDataMessageForm(data, size, &length, &field)) return WJ_NODE_ERR_PARAM;
  uint32_t unit = m_proc->MCastAlloc(d.object, WJ_DATA_CODE_MESSAGE, 0, nullptr, 0, 0, kMessageTimeout, param);
  if (!unit) return WJ_NODE_ERR_FAILED;
  if (m_proc->MCastSend(unit, field, data, length, 0, 0) == 0) return WJ_NODE_OK;
  if (d.copyLength == 0 && (d.flags & FLAG_RESEND)) {
    if (d.copyCapacity < length) {
      // Rounds up to whole kilobytes: 1500 gives 2523 / 1024 = 2, so 2048 bytes, while exactly
      // 1024 stays 1024. The buffer stays with the record for later messages and only grows.
      uint32_t cap = (length + 1023) / 1024 * 1024;
      uint8_t* buf = new (std::nothrow) uint8_t[cap];
      if (!buf) {
        m_proc->MCastFree(unit);
        return WJ_NODE_ERR_FAILED;
      }
      delete[] d.copy;
      d.copy = buf;
      d.copyCapacity = cap;
    }
    std::memcpy(d.copy, data, length);
    d.copyLength = length;
    // The record now owns the unit; Resend frees it together with the waiting state.
    d.messageUnit = unit;
    d.resendCount = 0;
    wjListAppend(m_resend, &d.resendLink);
    return WJ_NODE_OK;
  }
  m_proc->MCastFree(unit);
  return WJ_NODE_ERR_REFUSED;
}

void CWJClassData::Resend(DATA_S& d) {
  // The first two ticks only count. The third makes a single attempt to each of up to 32 listed
  // peers, and the message is then dropped whatever the outcome.
  if (++d.resendCount < 3) return;
  uint32_t peers[32];
  uint32_t count = 32;
  if (m_proc->MCastGetRes(d.messageUnit, peers, nullptr, &count, 1)) {
    for (uint32_t i = 0; i < count; ++i)
      m_proc->MCastSend(d.messageUnit, 0, d.copy, d.copyLength, peers[i], d.flags & FLAG_SENDOPT);
  }
  m_proc->MCastFree(d.messageUnit);
  d.messageUnit = d.copyLength = d.resendCount = 0;
  wjListRemove(&d.resendLink);
}

void CWJClassData::OnTimer(uint32_t) {
  tagWJ_NODE_S* n = m_resend.head;
  while (n) {
    // Read before Resend, which may unlink this record.
    tagWJ_NODE_S* next = n->next;
    Resend(*wjListOwner<DATA_S>(n, offsetof(DATA_S, resendLink)));
    n = next;
  }
}

// The request structure is also the answer, hence the const_cast: out receives the free room after
// a send, and length and out become 0 when the send fails.
uint32_t CWJClassData::BufWrite(DATA_S& d, const void* data, uint32_t size, uint32_t param) {
  if (!data || size != sizeof(WJ_DATA_IO_S)) return WJ_NODE_ERR_PARAM;
  WJ_DATA_IO_S& io = *static_cast<WJ_DATA_IO_S*>(const_cast<void*>(data));
  if (io.priority > 3) return WJ_NODE_ERR_PARAM;
  // One unit per priority, made on first use and kept. As a reference, it stores a failed
  // allocation as 0, so the next write tries again.
  uint32_t& unit = d.writeUnits[io.priority];
  if (!unit) {
    uint32_t r = GetBufIOPeer(d);
    if (r != WJ_NODE_OK) return r;
    uint32_t peer = d.bufPeer;
    unit = m_proc->MCastAlloc(d.object, WJ_DATA_CODE_BUFFER, io.priority, &peer, 1, 0, kNoTimeout, param);
    if (!unit) return WJ_NODE_ERR_FAILED;
  }
  // A local copy, so that a call writing through the pointer cannot change the cached peer.
  uint32_t peer = d.bufPeer;
  WJ_MCAST_RES_S res{};
  uint32_t count = 1;
  if (m_proc->MCastSend(unit, 0, io.data, io.length, peer, 0) == 0) {
    io.out = m_proc->MCastGetRes(unit, &peer, &res, &count, 0) && count ? res.free : 0;
    return WJ_NODE_OK;
  }
  io.length = io.out = 0;
  if (!m_proc->MCastGetRes(unit, &peer, &res, &count, 0) || !count) return WJ_NODE_ERR_REFUSED;
  switch (res.result) {
    case WJ_SK_ERR_CLOSED: return WJ_NODE_ERR_NOTAVAIL;
    case WJ_SK_ERR_PARAM:
    case WJ_SK_ERR_OBJECT: return WJ_NODE_ERR_PARAM;
    case WJ_SK_ERR_FAILED: return WJ_NODE_ERR_FAILED;
    // The send failed but the peer shows no error, which is reported as a lack of room.
    case 0: return WJ_NODE_ERR_NOROOM;
    default: return WJ_NODE_ERR_REFUSED;
  }
}

uint32_t CWJClassData::BufRead(DATA_S& d, const void* data, uint32_t size) {
  if (!data || size != sizeof(WJ_DATA_IO_S)) return WJ_NODE_ERR_PARAM;
  WJ_DATA_IO_S& io = *static_cast<WJ_DATA_IO_S*>(const_cast<void*>(data));
  GetBufIOPeer(d);
  // Priority 4 asks for the first message of any priority; the call puts the actual one back into
  // the variable.
  uint32_t priority = 4, object = d.object, code = WJ_DATA_CODE_BUFFER, out = 0;
  int32_t n = m_proc->PeerReceive(d.bufPeer, &priority, &object, &code, nullptr, nullptr, io.data, io.length, &out);
  if (n == WJ_SK_ERR_CODE || n == WJ_SK_ERR_OBJECT) {
    // The first message waiting (of any priority) is another object's or class's: a sync of
    // the peer class travels at priority 0 too, and on a loaded machine a read can come before
    // the dispatch thread hands it on. Ours may wait at another priority; each is asked on its
    // own. With none of ours first anywhere, nothing is ours yet, and ours is told when it
    // comes first. Every priority refusing stays a refusal (the peer object may be gone).
    bool empty = false;
    for (uint32_t p = 0; p < 4; ++p) {
      // All three are set again on each pass, because the previous call may have overwritten them.
      priority = p;
      object = d.object;
      code = WJ_DATA_CODE_BUFFER;
      n = m_proc->PeerReceive(d.bufPeer, &priority, &object, &code, nullptr, nullptr, io.data, io.length, &out);
      if (n == 0) empty = true;
      if (n != 0 && n != WJ_SK_ERR_CODE && n != WJ_SK_ERR_OBJECT) break;
    }
    // If priority 1 answers 0 and the others refuse, n ends as a refusal but empty is set, so the
    // caller gets NODATA. If all four refuse, it gets REFUSED.
    if ((n == WJ_SK_ERR_CODE || n == WJ_SK_ERR_OBJECT) && empty) n = 0;
  }
  if (n > 0) {
    io.length = static_cast<uint32_t>(n);
    io.priority = priority;
    io.out = out;
    return WJ_NODE_OK;
  }
  io.length = io.out = 0;
  switch (n) {
    case WJ_SK_ERR_SIZE: return WJ_NODE_ERR_NOROOM;
    case WJ_SK_ERR_CLOSED: return WJ_NODE_ERR_NOTAVAIL;
    case WJ_SK_ERR_OBJECT:
    case WJ_SK_ERR_CODE: return WJ_NODE_ERR_REFUSED;
    case WJ_SK_ERR_FAILED: return WJ_NODE_ERR_FAILED;
    default: return WJ_NODE_ERR_NODATA;
  }
}

uint32_t CWJClassData::BufRemain(DATA_S& d, const void* data, uint32_t size) {
  if (!data || size != sizeof(WJ_DATA_REMAIN_S)) return WJ_NODE_ERR_PARAM;
  WJ_DATA_REMAIN_S& r = *static_cast<WJ_DATA_REMAIN_S*>(const_cast<void*>(data));
  GetBufIOPeer(d);
  // A nonzero direction asks about the sending side, zero about the receiving side. On failure out
  // keeps its old value, unlike in BufRead and BufWrite.
  int32_t v = r.direction ? m_proc->PeerSendRemain(d.bufPeer, r.priority)
                          : m_proc->PeerReceiveRemain(d.bufPeer, r.priority);
  if (v >= 0) {
    r.out = static_cast<uint32_t>(v);
    return WJ_NODE_OK;
  }
  if (v == -5 || v == -3) return WJ_NODE_ERR_NOTAVAIL;
  if (v == -4) return WJ_NODE_ERR_PARAM;
  return WJ_NODE_ERR_FAILED;
}

void CWJClassData::Report(DATA_S& d, uint32_t method, uint32_t priority, uint32_t peer) {
  WJ_DATA_EVENT_S e{0, priority};
  m_proc->ObjExtRequest(d.object, method, &e, sizeof e, 0, peer, m_text);
}

uint32_t CWJClassData::OnSend(uint32_t instance, uint32_t kind, const WJ_MCAST_RES_S*, uint32_t mcast,
                              uint32_t peer) {
  DATA_S* d = Record(instance);
  if (!d) return peer == 0;
  if (!(d->flags & FLAG_BUFFERED)) return peer == 0;
  if (!peer || kind != 0) return 0;
  for (uint32_t p = 0; p < 4; ++p) {
    // A unit freed by ChangePeer is no longer in the table, so a late acknowledgement for it
    // raises no event.
    if (d->writeUnits[p] == mcast) {
      Report(*d, WJ_DATA_EXT_ACKED, p, d->bufPeer);
      break;
    }
  }
  return 0;
}

uint32_t CWJClassData::OnReceive(uint32_t instance, uint32_t priority, uint32_t code, uint32_t, uint32_t peer) {
  DATA_S* d = Record(instance);
  if (!d) return 0;
  if (d->flags & FLAG_BUFFERED) {
    if (code != WJ_DATA_CODE_BUFFER) return 0;
    // Buffered data is taken only from the peer the object was opened with, so
    // that another peer in step with the object cannot take over its writes.
    if (GetBufIOPeer(*d) != WJ_NODE_OK || peer != d->bufPeer) return 0;
    // The payload stays with the node until the owner reads it through BufRead.
    Report(*d, WJ_DATA_EXT_WAITING, priority, peer);
    return 1;
  }
  uint32_t object = d->object, any = 0xFFFF;
  // m_recv is shared by all instances, so an event's data holds only until the next message is
  // read. The size less one keeps a byte free behind the payload for wjDataReceivedForm, which is
  // given the full size.
  int32_t n = m_proc->PeerReceive(peer, &priority, &object, &any, nullptr, nullptr, m_recv, WJ_DATA_RECV_SIZE - 1,
                                  nullptr);
  if (n <= 0) return 0;
  if (any != WJ_DATA_CODE_MESSAGE) return 0;
  uint32_t length = wjDataReceivedForm(m_recv, WJ_DATA_RECV_SIZE, static_cast<uint32_t>(n), m_text);
  m_proc->ObjExtRequest(d->object, WJ_DATA_EXT_MESSAGE, m_recv, length, 0, peer, m_text);
  return 1;
}

void CWJClassData::OnNotify(uint32_t instance, uint32_t code, uint32_t param0, uint32_t param1) {
  DATA_S* d = Record(instance);
  // A notice with param1 zero is ignored, so the cached peer stays until another one of the
  // object's own peers comes into sync.
  if (!d || code != WJ_NOTIFY_SYNC || !param1 || !(d->flags & FLAG_BUFFERED)) return;
  // The buffer-IO peer follows only the object's own peer: its group's peer
  // object, or a peer of its group object. Another peer in step with the
  // object's name must not take its writes.
  if (!OwnPeer(*d, param0)) return;
  ChangePeer(*d, param0);
}

// Nothing in the class waits for an answer to the events it raises, so a reply is simply ignored.
uint32_t CWJClassData::OnExtReply(uint32_t, uint32_t, const void*, uint32_t, uint32_t) { return 0; }
uint32_t CWJClassData::OnDisp(uint32_t, uint32_t) { return 0; }
void CWJClassData::OnExtend(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
