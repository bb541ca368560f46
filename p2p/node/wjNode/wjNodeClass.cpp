// Class slots, class timers, and the node's services to its classes.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "p2p/node/wjNode/wjNode.h"

// Slots 0 and 1 are filled by Initialize with the peer and group classes through this same call.
uint32_t CWJNode::AttachClass(IWJBase* cls, uint32_t classId, uint32_t size) {
  return m_classes.Attach(cls, classId, size);
}

// Neither this nor the services below take the node lock. Locked() only supplies the token, so a
// class must call them from code that already runs under the lock, such as its OnReceive or its
// timer.
uint32_t CWJNodeClassProc::ClassSetTimer(uint32_t classId, uint32_t seconds) {
  return m_pNode->m_classes.SetTimer(Locked(), classId, seconds);
}

// Chooses the next tick that wakes the node thread; it has to run again after each tick's work,
// since a plan covers one date only.
void CWJNode::TickPlan(const WjNodeLocked& locked) {
  uint32_t now = m_clock.Ticks();
  uint32_t due = now + 0x10000000u;
  bool counting = m_waiters.Counting(locked);
  counting = counting || m_mcast.Counting(locked);
  if (counting) {
    // Waiters and multicast time-outs are counted tick by tick, so none may be skipped: at tick
    // 500 the next run is 501.
    due = now + 1;
  } else {
    // With nothing counting, only a class timer can need the thread, and the far date computed
    // above is what the search starts from.
    due = m_classes.Earliest(locked, due);
  }
  m_clock.Plan(due);
}

// --- node and peer services

uint32_t CWJNodeClassProc::NodeGetTick() { return m_pNode->m_clock.Calls(); }
// A time stamp, not the call count that NodeGetTick returns; the two cannot be mixed in one
// calculation.
uint32_t CWJNodeClassProc::NodeGetTickStamp() { return m_pNode->m_clock.Stamp(); }
uint32_t CWJNodeClassProc::PeerGetSize() { return m_pNode->m_pPeer->GetSize(); }
uint32_t CWJNodeClassProc::PeerGetSelf() { return m_pNode->m_pPeer->GetSelf(); }

// Gives 0 for an unknown handle and 3 for an object whose instance is not an entry of the peer
// table; otherwise the peer class answers.
uint32_t CWJNodeClassProc::PeerGetStatus(uint32_t peer) {
  CWJNode::OBJ_S* u = m_pNode->ObjUnit(peer);
  if (!u) return 0;
  if (!m_pNode->m_objects.IsPeerEntry(u->instance)) return 3;
  return m_pNode->m_pPeer->GetStatus(u->instance);
}

uint32_t CWJNodeClassProc::PeerGetAddr(uint32_t peer, WJ_ADDR_S* address) {
  CWJNode::OBJ_S* u = m_pNode->ObjUnit(peer);
  if (!u || !address) return 0;
  // An object outside the peer table has no remote address to look up, so the node's own
  // session-layer address for driver 2 is given.
  if (!m_pNode->m_objects.IsPeerEntry(u->instance)) return m_pNode->m_pSocket->GetAddr(address, 2);
  m_pNode->m_pPeer->GetAddr(u->instance, address);
  return 1;
}

// Translates a peer's time stamp into local time through the pair of stamps the peer class keeps
// for it. With a local base of 1000 and a remote base of 5000, a remote stamp of 5300 lies 300
// after the base and becomes 1300. A handle without a peer entry gives 0.
uint32_t CWJNodeClassProc::PeerLocalStamp(uint32_t peer, uint32_t remoteStamp) {
  uint32_t entry = m_pNode->m_objects.PeerEntry(Locked(), WjObjHandle::FromRaw(peer));
  if (entry == 0xFFFFFFFFu) return 0;
  uint32_t localBase = 0, remoteBase = 0;
  m_pNode->m_pPeer->GetStamps(entry, &localBase, &remoteBase);
  uint32_t elapsed = remoteStamp >= remoteBase ? remoteStamp - remoteBase : (0xFFFFFFFFu - remoteBase) + remoteStamp;
  return localBase + elapsed;
}

// Packs the arguments into one buffer record for the peer class. Returns -4 without data, -3 for
// an unknown handle, otherwise the peer class's own result. The code and param are cut to 16 bits,
// so values above 65535 do not arrive whole.
int32_t CWJNodeClassProc::PeerSend(uint32_t peer, uint32_t* priority, uint32_t object, uint32_t code, uint32_t param,
                                   uint32_t extra, void* data, uint32_t size, uint32_t* freeSlots) {
  if (!data || !size) return -4;
  CWJNode::OBJ_S* u = m_pNode->ObjUnit(peer);
  if (!u) return -3;
  tagWJ_SK_BUF_S b{};
  b.uObjectId = object;
  b.uCode = static_cast<uint16_t>(code);
  b.uParam = static_cast<uint16_t>(param);
  // A null priority means 4, and the caller then gets no priority back either.
  b.uPriority = priority ? *priority : 4;
  b.uExtra = extra;
  b.uLength = size;
  b.pData = data;
  int32_t r = m_pNode->m_pPeer->Send(u->instance, b, 0);
  // Only a positive result writes the outputs, read back from the record after the send; on any
  // other result the caller's values stay as they were.
  if (r > 0) {
    if (priority) *priority = b.uPriority;
    if (freeSlots) *freeSlots = b.uFree;
  }
  return r;
}

int32_t CWJNodeClassProc::PeerReceive(uint32_t peer, uint32_t* priority, uint32_t* object, uint32_t* code,
                                      uint32_t* param, uint32_t* extra, void* buffer, uint32_t size, uint32_t* out) {
  return m_pNode->PeerReceive(peer, priority, object, code, param, extra, buffer, size, out);
}

// The session layer knows sessions, not objects, so the handle is turned into a peer entry and
// that into its session. A handle without an entry gives -3, the same code as in PeerSend.
int32_t CWJNodeClassProc::PeerSendRemain(uint32_t peer, uint32_t priority) {
  uint32_t entry = m_pNode->m_objects.PeerEntry(Locked(), WjObjHandle::FromRaw(peer));
  if (entry == 0xFFFFFFFFu) return -3;
  return m_pNode->m_pSocket->SendRemain(m_pNode->m_pPeer->GetSession(entry), priority);
}

int32_t CWJNodeClassProc::PeerReceiveRemain(uint32_t peer, uint32_t priority) {
  uint32_t entry = m_pNode->m_objects.PeerEntry(Locked(), WjObjHandle::FromRaw(peer));
  if (entry == 0xFFFFFFFFu) return -3;
  return m_pNode->m_pSocket->ReceiveRemain(m_pNode->m_pPeer->GetSession(entry), priority);
}

// digestSize works both ways: on entry it holds the room in digest, which must be at least 32
// bytes, and it is then passed on to the peer class to be set.
uint32_t CWJNodeClassProc::PeerDigestGen(uint32_t peer, const void* data, uint32_t size, uint8_t* digest,
                                         uint32_t* digestSize) {
  uint32_t entry = m_pNode->m_objects.PeerEntry(Locked(), WjObjHandle::FromRaw(peer));
  if (entry == 0xFFFFFFFFu || !digest || !digestSize || *digestSize < 32) return 0;
  return m_pNode->m_pPeer->DigestHash(entry, 1, data, size, digest, digestSize);
}

// Computes the digest again and compares. The second argument of DigestHash is 0 here and 1 in
// PeerDigestGen, which keeps the two directions apart.
uint32_t CWJNodeClassProc::PeerDigestVerify(uint32_t peer, const void* data, uint32_t size, uint8_t* digest,
                                            uint32_t digestSize) {
  uint32_t entry = m_pNode->m_objects.PeerEntry(Locked(), WjObjHandle::FromRaw(peer));
  if (entry == 0xFFFFFFFFu || !digest || digestSize < 32) return 0;
  uint8_t mine[32];
  uint32_t mineSize = sizeof(mine);
  // A digest shorter than 32 bytes is refused, as the comparison would otherwise read bytes of
  // mine that were never set.
  if (!m_pNode->m_pPeer->DigestHash(entry, 0, data, size, mine, &mineSize) || mineSize < 32) return 0;
  // Exactly 32 bytes are compared; a larger digestSize is accepted, but what follows them is
  // ignored.
  return std::memcmp(mine, digest, 32) == 0 ? 1 : 0;
}

// --- group services: the handle is checked, the class is the caller's affair

uint32_t CWJNodeClassProc::GroupGetPeer(uint32_t group, uint32_t* peers, uint32_t* count) {
  // The group class works with instances, so the handle is resolved first; an unknown one gives 0
  // and leaves the outputs alone. The three calls below do the same.
  CWJNode::OBJ_S* u = m_pNode->ObjUnit(group);
  return u ? m_pNode->m_pGroup->GetPeer(u->instance, peers, count) : 0;
}

uint32_t CWJNodeClassProc::GroupGetNear(uint32_t group, uint32_t* peers, uint32_t* count) {
  CWJNode::OBJ_S* u = m_pNode->ObjUnit(group);
  return u ? m_pNode->m_pGroup->GetNear(u->instance, peers, count) : 0;
}

uint32_t CWJNodeClassProc::GroupIsNear(uint32_t group, uint32_t peer, uint32_t count) {
  CWJNode::OBJ_S* u = m_pNode->ObjUnit(group);
  return u ? m_pNode->m_pGroup->IsNear(u->instance, peer, count) : 0;
}

uint32_t CWJNodeClassProc::GroupGetMaster(uint32_t group) {
  CWJNode::OBJ_S* u = m_pNode->ObjUnit(group);
  return u ? m_pNode->m_pGroup->GetMaster(u->instance) : 0;
}

uint32_t CWJNodeClassProc::GroupPeerSync(uint32_t peer, uint32_t online) {
  return m_pNode->m_pGroup->HelperPeerStatus(peer, online, 0);
}

// Deletion uses the same helper as a status change: online is 0 and the last argument 1, where
// GroupPeerSync passes 0.
uint32_t CWJNodeClassProc::GroupPeerDelete(uint32_t peer) { return m_pNode->m_pGroup->HelperPeerStatus(peer, 0, 1); }

// --- object services

uint32_t CWJNodeClassProc::ObjAdd(const char* name, uint32_t classId, uint32_t group, uint32_t flag,
                                  IWJNodeProc* proc) {
  return m_pNode->ObjAdd(name, classId, group, flag, proc);
}

// The object is looked up first so that the result can tell a deletion from a handle that named
// nothing.
uint32_t CWJNodeClassProc::ObjDelete(uint32_t object) {
  if (!m_pNode->ObjUnit(object)) return 0;
  m_pNode->ObjDelete(object);
  return 1;
}

uint32_t CWJNodeClassProc::ObjDisp(uint32_t object, uint32_t mask) {
  return m_pNode->m_disp.ObjDisp(Locked(), WjObjHandle::FromRaw(object), mask);
}
uint32_t CWJNodeClassProc::ObjSync(uint32_t object, uint32_t peer, uint32_t on) {
  return m_pNode->ObjSync(object, peer, on);
}
uint32_t CWJNodeClassProc::ObjNotify(uint32_t object, uint32_t code, uint32_t param0, uint32_t param1) {
  return m_pNode->ObjNotify(object, code, param0, param1);
}
uint32_t CWJNodeClassProc::ObjGetID(const char* name) { return m_pNode->m_objects.Search(Locked(), name).Raw(); }
uint32_t CWJNodeClassProc::ObjGetName(uint32_t object, char* buffer, uint32_t size) {
  return m_pNode->m_objects.GetName(Locked(), WjObjHandle::FromRaw(object), buffer, size);
}
uint32_t CWJNodeClassProc::ObjGetSync(uint32_t object, uint32_t peer, uint32_t* synced) {
  return m_pNode->m_objects.GetSync(Locked(), WjObjHandle::FromRaw(object), WjObjHandle::FromRaw(peer), synced);
}

// Each output may be null, and none is written when the handle is unknown. The first multicast is
// looked up only when it is asked for.
uint32_t CWJNodeClassProc::ObjGetInfo(uint32_t object, uint32_t* classId, uint32_t* group, uint32_t* instance,
                                      uint32_t* firstMCast) {
  CWJNode::OBJ_S* u = m_pNode->ObjUnit(object);
  if (!u) return 0;
  if (classId) *classId = u->classId;
  if (group) *group = u->group;
  if (instance) *instance = u->instance;
  if (firstMCast) *firstMCast = m_pNode->m_mcast.First(Locked(), u).Raw();
  return 1;
}

// Just the items 0 and 1 exist; item 2 and above are refused with 0 before anything is written,
// here and in ObjGetOption.
uint32_t CWJNodeClassProc::ObjSetOption(uint32_t object, uint32_t item, uint32_t value) {
  CWJNode::OBJ_S* u = m_pNode->ObjUnit(object);
  if (!u || item > 1) return 0;
  (item == 0 ? u->option0 : u->option1) = value;
  return 1;
}

uint32_t CWJNodeClassProc::ObjGetOption(uint32_t object, uint32_t item, uint32_t* value) {
  CWJNode::OBJ_S* u = m_pNode->ObjUnit(object);
  if (!u || item > 1) return 0;
  if (value) *value = item == 0 ? u->option0 : u->option1;
  return 1;
}

uint32_t CWJNodeClassProc::ObjCleanMCast(uint32_t object) {
  CWJNode::OBJ_S* u = m_pNode->ObjUnit(object);
  if (!u) return 0;
  m_pNode->m_mcast.CleanObject(Locked(), u);
  return 1;
}

// Goes to the unlocked form because the calling class already runs under the node lock; the
// owner's ObjectRequest is the entry that takes the lock itself.
uint32_t CWJNodeClassProc::ObjRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                                      uint32_t param) {
  return m_pNode->ObjRequestUnlocked(object, method, data, size, param);
}

uint32_t CWJNodeClassProc::ObjExtReply(uint32_t object, uint32_t error, const void* data, uint32_t size,
                                       uint32_t handle) {
  return m_pNode->ObjExtReplyUnlocked(object, error, data, size, handle);
}

uint32_t CWJNodeClassProc::ObjGetReply(uint32_t, uint32_t*, void*, uint32_t*, uint32_t*) { return 0; }

// --- services the peer and group classes call directly

uint32_t CWJNodeClassProc::ObjSetName(uint32_t object, const char* name) {
  return m_pNode->m_objects.SetName(Locked(), WjObjHandle::FromRaw(object), name);
}

uint32_t CWJNodeClassProc::ObjSetPeerID(uint32_t object, uint32_t id, uint32_t peer) {
  return m_pNode->ObjSetPeerID(object, id, peer);
}

// The group class holds objects by their list links. This leads from such a link back to the unit
// and its handle, or to 0 when the link belongs to no unit.
uint32_t CWJNodeClassProc::ObjGetByNode(const tagWJ_NODE_S* link) {
  CWJNode::OBJ_S* u = m_pNode->m_objects.FromLink(Locked(), link);
  return u ? m_pNode->m_objects.Handle(u).Raw() : 0;
}

// Clears the unit's side of the membership: the group handle becomes 0 and ClearIds runs with it,
// so that both change together.
uint32_t CWJNodeClassProc::ObjDetachGroup(const tagWJ_NODE_S* link) {
  CWJNode::OBJ_S* u = m_pNode->m_objects.FromLink(Locked(), link);
  if (!u) return 0;
  u->group = 0;
  m_pNode->m_objects.ClearIds(Locked(), u);
  return 1;
}

uint32_t CWJNodeClassProc::ObjMemberChange(const tagWJ_NODE_S* link, uint32_t*, uint32_t, uint32_t) {
  // A unit keeps the peer list it was built with: a member change has nothing to update in it.
  return m_pNode->m_objects.FromLink(Locked(), link) ? 1 : 0;
}

// The new master is not stored in the unit; it is passed on as a WJ_NOTIFY_MASTER for the object.
// The result says only that the link led to a unit, not what became of the notification.
uint32_t CWJNodeClassProc::ObjSetMaster(const tagWJ_NODE_S* link, uint32_t master) {
  CWJNode::OBJ_S* u = m_pNode->m_objects.FromLink(Locked(), link);
  if (!u) return 0;
  m_pNode->ObjNotify(m_pNode->m_objects.Handle(u).Raw(), WJ_NOTIFY_MASTER, master, 0);
  return 1;
}

uint32_t CWJNodeClassProc::PeerCleanID(uint32_t peer, uint32_t id) {
  return m_pNode->m_objects.CleanPeerId(Locked(), WjObjHandle::FromRaw(peer), id);
}
