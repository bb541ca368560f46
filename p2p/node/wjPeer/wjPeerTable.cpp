// The peer class's table of entries, its lists and address hash.
#include "p2p/node/wjPeer/wjPeerTable.h"

#include <sys/time.h>

#include <cstddef>
#include <cstring>

#include "p2p/node/wjPeer/wjPeerProto.h"
#include "p2p/node/wjPeer/wjPeerRecord.h"
#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjUtil.h"

namespace {
// Sums the four address parts and the port, so parts 10, 0, 0, 5 with port 80 give 95, which is
// bucket 31 of 64. Different addresses can share a sum, so a hit in the bucket still needs a full
// compare. n must not be zero.
uint32_t Bucket(const WJ_ADDR_S& a, size_t n) {
  uint32_t sum = a.address[0] + a.address[1] + a.address[2] + a.address[3] + a.port;
  return static_cast<uint32_t>(sum % n);
}
}  // namespace

// The lists link nodes that live inside m_entries, so the vector must keep its size and place
// until Close.
void CWJPeerTable::Open(uint32_t size, uint32_t markup) {
  m_env.SetMarkup(markup);
  m_entries.assign(size, ENTRY_S{});
  wjListInit(m_free);
  wjListInit(m_used);
  wjListInit(m_create);
  wjListInit(m_syncPending);
  for (ENTRY_S& e : m_entries) {
    wjLinkInit(e.link);
    wjLinkInit(e.hashLink);
    wjLinkInit(e.createLink);
    wjLinkInit(e.syncLink);
    wjListInit(e.objects);
    wjListInit(e.updates);
    e.session = kWjNoSession;
    wjListAppend(m_free, &e.link);
  }
  m_hash.assign(size, tagWJ_NODE_LIST_S{nullptr, nullptr});
  m_ready = true;
}

void CWJPeerTable::Close() {
  m_ready = false;
  m_entries.clear();
  m_hash.clear();
  m_digest.clear();
  // The old nodes went with m_entries, so the heads are reset rather than walked.
  wjListInit(m_free);
  wjListInit(m_used);
  wjListInit(m_create);
  wjListInit(m_syncPending);
  m_env.SetServerIndex(NO_ENTRY);
  m_env.SetSelf(WjPeerId());
}

bool CWJPeerTable::IsServerLike(const ENTRY_S& e) const {
  return IndexOf(&e) == m_env.ServerIndex() || (e.flags & FLAG_SERVER);
}

CWJPeerTable::ENTRY_S* CWJPeerTable::EntryOf(WjPeerId object) {
  if (object.IsNone() || !m_env.HasNode()) return nullptr;
  uint32_t classId = 0xFFFF, instance = 0xFFFFFFFFu;
  if (!m_env.Node().ObjGetInfo(object.Raw(), &classId, nullptr, &instance, nullptr) || classId != 0) return nullptr;
  ENTRY_S* e = Entry(instance);
  // The instance number is only a slot index, and slots are reused; comparing the object refuses
  // an id whose slot now belongs to another peer.
  return e && e->object == object ? e : nullptr;
}

CWJPeerTable::ENTRY_S* CWJPeerTable::Take(WjPeerId object, uint32_t flag) {
  if (wjListEmpty(m_free)) return nullptr;
  ENTRY_S* e = FromLink(m_free.head);
  std::memset(&e->addr, 0, sizeof e->addr);
  e->object = object;
  e->flags = flag;
  e->session = kWjNoSession;
  e->work = 0;
  e->connected = 0;
  e->keepAlive = 90;
  e->type = 0;
  e->ownStamp = wjGetCookieLong();
  e->peerStamp = e->localTime = e->peerTime = 0;
  // The pointer is overwritten, not freed: the previous user's queue must already have gone
  // through CWJPeerSync::Drop.
  e->queue = nullptr;
  e->qCap = e->qUsed = e->qOn = e->qOff = 0;
  e->lastActive = m_env.Second();
  e->relogin = e->loginInProgress = 0;
  e->lookup = e->infoParam = e->infoSince = 0;
  e->infoHeld = 0;
  SetStatus(*e, 1);
  wjListAppend(m_used, &e->link);
  return e;
}

void CWJPeerTable::Release(ENTRY_S& e) {
  HashRemove(e);
  std::memset(&e.addr, 0, sizeof e.addr);
  // Only the low 16 bits count as waiting work; higher bits stay until Take clears the whole word.
  e.work &= ~0xFFFFu;
  wjListRemove(&e.syncLink);
  e.object = WjPeerId();
  e.flags = 0;
  e.connected = 0;
  e.type = 0;
  e.ownStamp = e.peerStamp = e.localTime = e.peerTime = 0;
  e.relogin = e.loginInProgress = 0;
  e.lookup = e.infoParam = 0;
  e.infoHeld = 0;  // the object is going: nobody to answer
  e.session = kWjNoSession;
  e.lastActive = m_env.Second();
  SetStatus(e, 0);
  // Take picks from the head, so the slot released last is the first one reused.
  wjListPrepend(m_free, &e.link);
}

// Makes room by deleting one peer object. Entries of status 1 go first, the longest in that state
// leading; failing that, a client gives up its least recently active peer, while a server returns
// 0 rather than touch one of higher status.
uint32_t CWJPeerTable::GetOld() {
  const size_t createOff = offsetof(ENTRY_S, createLink);
  // A peer made for a session nobody asked for never pushes out one that is
  // connected or logged in.
  auto spared = [this](const ENTRY_S* e) { return m_unsolicited && (e->connected || e->status == 3); };
  ENTRY_S* pick = nullptr;
  for (tagWJ_NODE_S* n = m_create.head; n && !pick; n = n->next) {
    ENTRY_S* e = wjListOwner<ENTRY_S>(n, createOff);
    if (spared(e)) continue;
    if (m_env.IsServerRole() ? !(e->flags & FLAG_FIXED)
                             : IndexOf(e) != m_env.ServerIndex() && !(e->flags & (FLAG_SERVER | FLAG_FIXED)))
      pick = e;
  }
  char name[128];
  if (!pick && !m_env.IsServerRole()) {
    for (tagWJ_NODE_S* n = m_used.head; n; n = n->next) {
      ENTRY_S* e = FromLink(n);
      if (IndexOf(e) == m_env.ServerIndex() || (e->flags & (FLAG_SERVER | FLAG_FIXED)) || spared(e)) continue;
      // The strict compare keeps the earlier entry in the list when two were last active in the
      // same second.
      if (!pick || e->lastActive < pick->lastActive) pick = e;
    }
    if (pick) {
      PeerName(*pick, name, sizeof name);
      wjLogOut(1, "ClassPeer::GetOld, Select one in using peer. uIndOld=%u, uObject=%u, szOldPeer=%s", IndexOf(pick),
               pick->object.Raw(), name);
    }
  }
  if (!pick) return 0;
  // The name is fetched and logged before the delete, while the object can still be looked up.
  PeerName(*pick, name, sizeof name);
  wjLogOut(0, "ClassPeer::GetOld, delete. uIndOld=%u, uObject=%u, szOldPeer=%s", IndexOf(pick), pick->object.Raw(),
           name);
  m_env.Node().ObjDelete(pick->object.Raw());
  return 1;
}

// Keeps m_create equal to the set of entries with status 1. Setting 1 again leaves the entry's
// place, and so its age for GetOld, unchanged; going 1 to 3 and back puts it at the tail.
void CWJPeerTable::SetStatus(ENTRY_S& e, uint32_t status) {
  if (status == 1 && e.status != 1) wjListAppend(m_create, &e.createLink);
  if (status != 1) wjListRemove(&e.createLink);
  e.status = status;
}

void CWJPeerTable::SetWork(ENTRY_S& e, uint32_t bits) {
  if (e.object.IsNone()) return;
  e.work |= bits;
  // An entry already waiting keeps its place in the list and just gains the bits.
  if (!e.syncLink.list) wjListAppend(m_syncPending, &e.syncLink);
}

void CWJPeerTable::ClearWork(ENTRY_S& e, uint32_t bits) {
  e.work &= ~bits;
  if (!(e.work & 0xFFFFu)) wjListRemove(&e.syncLink);
}

void CWJPeerTable::HashAdd(ENTRY_S& e) {
  // An entry without an address is never hashed, and the empty check keeps Bucket from dividing by
  // zero.
  if (m_hash.empty() || wjPeerAddrIsNone(e.addr)) return;
  wjListAppend(m_hash[Bucket(e.addr, m_hash.size())], &e.hashLink);
}

uint32_t CWJPeerTable::Search(const WJ_ADDR_S& address) {
  if (m_hash.empty()) return NO_ENTRY;
  for (tagWJ_NODE_S* n = m_hash[Bucket(address, m_hash.size())].head; n; n = n->next) {
    ENTRY_S* e = wjListOwner<ENTRY_S>(n, offsetof(ENTRY_S, hashLink));
    if (e->status != 0 && wjPeerSameAddr(e->addr, address)) return IndexOf(e);
  }
  return NO_ENTRY;
}

void CWJPeerTable::PeerName(const ENTRY_S& e, char* name, uint32_t size) {
  name[0] = 0;
  if (!m_env.Node().ObjGetName(e.object.Raw(), name, size)) name[0] = 0;
}

// False means not sent, for want of a session or because the socket did not take it; CWJPeerSync
// then keeps the message as waiting work.
bool CWJPeerTable::SendDirect(ENTRY_S& e, uint16_t code, uint32_t extra, const void* data, uint32_t len) {
  if (e.session == kWjNoSession) return false;
  tagWJ_SK_BUF_S b{};
  b.uCode = code;
  b.uPriority = 0;
  b.uExtra = extra;
  b.uLength = len;
  b.pData = const_cast<void*>(data);
  return m_env.Socket().Send(e.session.Raw(), b, 0) > 0;
}

void CWJPeerTable::ErrorToOwner(ENTRY_S& e, uint32_t method, uint32_t error) {
  uint8_t text[128];
  uint32_t n = wjPeerBuildErrorText(m_env.Markup(), method, error, text, sizeof text);
  if (n) m_env.Node().ObjExtRequest(e.object.Raw(), 1, text, n, 0, e.object.Raw(), m_env.Markup());
}

bool wjPeerAddrIsNone(const WJ_ADDR_S& a) {
  // Compares the whole structure, so an address with only a port set is not none, whereas
  // wjPeerSameAddr looks at address and port alone.
  static const WJ_ADDR_S none{};
  return std::memcmp(&a, &none, sizeof a) == 0;
}

bool wjPeerSameAddr(const WJ_ADDR_S& a, const WJ_ADDR_S& b) {
  return std::memcmp(a.address, b.address, sizeof a.address) == 0 && a.port == b.port;
}

// Wall clock time cut to 32 bits: it wraps about every 49.7 days and can jump when the clock is
// set.
uint32_t wjPeerNowMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

uint32_t CWJPeerTable::Digest(ENTRY_S& e, uint32_t form, const void* data, uint32_t size, uint8_t* digest,
                              uint32_t* digestSize) {
  if (e.object.IsNone() || !digestSize || *digestSize < 32) return 0;
  // The scratch buffer grows in steps of 256 and is kept for later calls: a size of 300 gives 512.
  if (size > m_digest.size()) m_digest.resize(((size + 256) / 256) * 256);
  return wjPeerDigest(e.ownStamp, e.peerStamp, form, data, size, m_digest.data(), digest, digestSize);
}
