// The node's services to its classes: a thin front that converts the interface's
// plain words into typed handles and hands each call to the table it concerns,
// with the lock's token that the interface's rule promises.
#include <cstddef>
#include <cstring>

#include "p2p/node/wjNode/wjNodeClassProc.h"

namespace {
// Gives a raw multicast word its typed form. Nothing is validated here, so a stale or zero value
// is first judged by the table that receives the handle.
WjMcastHandle M(uint32_t mcast) { return WjMcastHandle::FromRaw(mcast); }
// The same conversion for object handles. Peers and groups are named by object handles too, so
// their words also pass through here; a separate type from the multicast one keeps the two kinds
// of uint32_t apart in the table calls.
WjObjHandle O(uint32_t object) { return WjObjHandle::FromRaw(object); }
}  // namespace

// --- node and peer services

uint32_t CWJNodeClassProc::ClassSetTimer(uint32_t classId, uint32_t seconds) {
  return m_classes.SetTimer(Locked(), classId, seconds);
}

// The two tick services read different members of the clock, Calls() here and Stamp() in the next
// one, so one result must not stand in for the other.
uint32_t CWJNodeClassProc::NodeGetTick() { return m_clock.Calls(); }
uint32_t CWJNodeClassProc::NodeGetTickStamp() { return m_clock.Stamp(); }
uint32_t CWJNodeClassProc::PeerGetSize() { return m_pPeer->GetSize(); }
uint32_t CWJNodeClassProc::PeerGetSelf() { return m_pPeer->GetSelf(); }

// Resolves the peer's object handle to its unit, then uses the unit's instance as the index into
// the peer class's table. A handle with no unit gives 0 before the peer class is asked.
uint32_t CWJNodeClassProc::PeerGetStatus(uint32_t peer) {
  CWJNodeObjects::OBJ_S* u = m_objects.Unit(Locked(), O(peer));
  if (!u) return 0;
  // A live object whose instance is not a peer entry gets the fixed status 3. Passing that index
  // on would make the peer class answer as if for a free entry.
  if (!m_objects.IsPeerEntry(u->instance)) return 3;
  return m_pPeer->GetStatus(u->instance);
}

uint32_t CWJNodeClassProc::PeerGetAddr(uint32_t peer, WJ_ADDR_S* address) {
  CWJNodeObjects::OBJ_S* u = m_objects.Unit(Locked(), O(peer));
  if (!u || !address) return 0;
  // The case in which PeerGetStatus answers 3: the address comes from the node's own socket, and
  // so does the return value. The branch below returns 1 whatever the peer class's GetAddr
  // reports.
  if (!m_objects.IsPeerEntry(u->instance)) return m_pSocket->GetAddr(address, 2);
  m_pPeer->GetAddr(u->instance, address);
  return 1;
}

// Converts a time on the peer's clock to local time through the pair of base stamps kept in the
// peer's entry. With local base 1000, remote base 500 and remoteStamp 700, elapsed is 200 and the
// result is 1200.
uint32_t CWJNodeClassProc::PeerLocalStamp(uint32_t peer, uint32_t remoteStamp) {
  uint32_t entry = m_objects.PeerEntry(Locked(), O(peer));
  // 0xFFFFFFFF is PeerEntry's "no entry". The 0 returned for it is also a possible stamp, so a
  // caller that must tell them apart has to check the peer first.
  if (entry == 0xFFFFFFFFu) return 0;
  // The bases start at 0 because the result of GetStamps is not checked. If it left them alone,
  // elapsed would equal remoteStamp and the stamp would come back unchanged.
  uint32_t localBase = 0, remoteBase = 0;
  m_pPeer->GetStamps(entry, &localBase, &remoteBase);
  uint32_t elapsed = remoteStamp >= remoteBase ? remoteStamp - remoteBase : (0xFFFFFFFFu - remoteBase) + remoteStamp;
  // Unsigned addition wraps, so the result stays a 32-bit stamp: 0xFFFFFFF0 plus an elapsed 0x20
  // gives 0x10.
  return localBase + elapsed;
}

// Packs the arguments into one socket buffer and has the peer class send it for the entry at the
// unit's instance. Returns -4 for null or empty data and -3 for a handle without a unit; otherwise
// the result is that of Send.
int32_t CWJNodeClassProc::PeerSend(uint32_t peer, uint32_t* priority, uint32_t object, uint32_t code, uint32_t param,
                                   uint32_t extra, void* data, uint32_t size, uint32_t* freeSlots) {
  if (!data || !size) return -4;
  CWJNodeObjects::OBJ_S* u = m_objects.Unit(Locked(), O(peer));
  if (!u) return -3;
  tagWJ_SK_BUF_S b{};
  b.uObjectId = object;
  // Code and param are cut to 16 bits, so 0x12345 goes out as 0x2345; callers must keep both
  // within 0xFFFF.
  b.uCode = static_cast<uint16_t>(code);
  b.uParam = static_cast<uint16_t>(param);
  // A null priority selects 4, and such a caller does not learn which priority was used.
  b.uPriority = priority ? *priority : 4;
  b.uExtra = extra;
  b.uLength = size;
  b.pData = data;
  int32_t r = m_pPeer->Send(u->instance, b, 0);
  // Only a positive result writes back. After 0 or an error the caller's priority and freeSlots
  // still hold their earlier values and say nothing about this send.
  if (r > 0) {
    if (priority) *priority = b.uPriority;
    if (freeSlots) *freeSlots = b.uFree;
  }
  return r;
}

// The counterpart of PeerSend. Priority, object and code go in as the request and come back as the
// message's own values, so a caller that loops must set them again before each call.
int32_t CWJNodeClassProc::PeerReceive(uint32_t peer, uint32_t* priority, uint32_t* object, uint32_t* code,
                                      uint32_t* param, uint32_t* extra, void* buffer, uint32_t size, uint32_t* out) {
  if (!buffer || !size) return -4;
  CWJNodeObjects::OBJ_S* u = m_objects.Unit(Locked(), O(peer));
  if (!u) return -3;
  tagWJ_SK_BUF_S b{};
  b.uObjectId = object ? *object : 0;
  // A missing code becomes 0xFFFF while a missing object becomes 0, so a null code pointer is not
  // the same request as a pointer to 0.
  b.uCode = code ? static_cast<uint16_t>(*code) : 0xFFFF;
  b.uPriority = priority ? *priority : 4;
  b.uLength = size;
  b.pData = buffer;
  int32_t r = m_pPeer->Receive(u->instance, b, 0);
  // Returns before any output is written, so the out parameters are meaningful only after a
  // positive result.
  if (r <= 0) return r;
  if (priority) *priority = b.uPriority;
  if (object) *object = b.uObjectId;
  if (code) *code = b.uCode;
  if (param) *param = b.uParam;
  if (extra) *extra = b.uExtra;
  // The buffer's uFree field, which carries the free slots after a send, is what the receive side
  // hands back through out.
  if (out) *out = b.uFree;
  return r;
}

// Takes two steps, from object handle to peer entry and from entry to session, because the socket
// is addressed by session. -3 means that the handle has no peer entry.
int32_t CWJNodeClassProc::PeerSendRemain(uint32_t peer, uint32_t priority) {
  uint32_t entry = m_objects.PeerEntry(Locked(), O(peer));
  if (entry == 0xFFFFFFFFu) return -3;
  return m_pSocket->SendRemain(m_pPeer->GetSession(entry), priority);
}

int32_t CWJNodeClassProc::PeerReceiveRemain(uint32_t peer, uint32_t priority) {
  uint32_t entry = m_objects.PeerEntry(Locked(), O(peer));
  if (entry == 0xFFFFFFFFu) return -3;
  return m_pSocket->ReceiveRemain(m_pPeer->GetSession(entry), priority);
}

// *digestSize is the buffer's capacity on entry and must be at least 32, else the call returns 0
// without hashing. Form 1 marks generating; PeerDigestVerify asks for form 0, so the two must not
// be exchanged.
uint32_t CWJNodeClassProc::PeerDigestGen(uint32_t peer, const void* data, uint32_t size, uint8_t* digest,
                                         uint32_t* digestSize) {
  uint32_t entry = m_objects.PeerEntry(Locked(), O(peer));
  if (entry == 0xFFFFFFFFu || !digest || !digestSize || *digestSize < 32) return 0;
  return m_pPeer->DigestHash(entry, 1, data, size, digest, digestSize);
}

uint32_t CWJNodeClassProc::PeerDigestVerify(uint32_t peer, const void* data, uint32_t size, uint8_t* digest,
                                            uint32_t digestSize) {
  uint32_t entry = m_objects.PeerEntry(Locked(), O(peer));
  if (entry == 0xFFFFFFFFu || !digest || digestSize < 32) return 0;
  // The digest is computed into a local buffer, so the caller's copy is only read although its
  // parameter is not const.
  uint8_t mine[32];
  uint32_t mineSize = sizeof(mine);
  // mineSize goes in as capacity and comes out as length. A failed or short hash counts as a
  // mismatch, which keeps the comparison below away from unset bytes.
  if (!m_pPeer->DigestHash(entry, 0, data, size, mine, &mineSize) || mineSize < 32) return 0;
  // Exactly 32 bytes are compared: with a digestSize of 40 the last 8 play no part.
  return std::memcmp(mine, digest, 32) == 0 ? 1 : 0;
}

// --- group services: the handle is checked, the class is the caller's affair

uint32_t CWJNodeClassProc::GroupGetPeer(uint32_t group, uint32_t* peers, uint32_t* count) {
  CWJNodeObjects::OBJ_S* u = m_objects.Unit(Locked(), O(group));
  // For a handle without a unit, peers and count are left untouched, so count must not be read
  // after a 0 unless the caller set it.
  return u ? m_pGroup->GetPeer(u->instance, peers, count) : 0;
}

uint32_t CWJNodeClassProc::GroupGetNear(uint32_t group, uint32_t* peers, uint32_t* count) {
  CWJNodeObjects::OBJ_S* u = m_objects.Unit(Locked(), O(group));
  return u ? m_pGroup->GetNear(u->instance, peers, count) : 0;
}

uint32_t CWJNodeClassProc::GroupIsNear(uint32_t group, uint32_t peer, uint32_t count) {
  CWJNodeObjects::OBJ_S* u = m_objects.Unit(Locked(), O(group));
  // The 0 for a group handle without a unit looks the same as a 0 from the group class itself.
  return u ? m_pGroup->IsNear(u->instance, peer, count) : 0;
}

uint32_t CWJNodeClassProc::GroupGetMaster(uint32_t group) {
  CWJNodeObjects::OBJ_S* u = m_objects.Unit(Locked(), O(group));
  return u ? m_pGroup->GetMaster(u->instance) : 0;
}

// Reports a change of online state with the deleted argument at 0; GroupPeerDelete is the call
// that sets it.
uint32_t CWJNodeClassProc::GroupPeerSync(uint32_t peer, uint32_t online) {
  return m_pGroup->HelperPeerStatus(peer, online, 0);
}

// Deletion goes through the same helper as a status change, as offline and deleted together.
uint32_t CWJNodeClassProc::GroupPeerDelete(uint32_t peer) { return m_pGroup->HelperPeerStatus(peer, 0, 1); }

// --- object services

uint32_t CWJNodeClassProc::ObjAdd(const char* name, uint32_t classId, uint32_t group, uint32_t flag,
                                  IWJNodeProc* proc) {
  // The new object's handle goes back as a raw word, the form in which the other object services
  // take it.
  return m_objects.Add(Locked(), name, classId, O(group), flag, proc).Raw();
}

uint32_t CWJNodeClassProc::ObjDelete(uint32_t object) {
  // The unit is looked up first because Delete's outcome is not passed on: 1 means that the handle
  // named a unit when the call came in.
  if (!m_objects.Unit(Locked(), O(object))) return 0;
  m_objects.Delete(Locked(), O(object));
  return 1;
}

uint32_t CWJNodeClassProc::ObjDisp(uint32_t object, uint32_t mask) {
  return m_disp.ObjDisp(Locked(), O(object), mask);
}
uint32_t CWJNodeClassProc::ObjSync(uint32_t object, uint32_t peer, uint32_t on) {
  return m_objects.Sync(Locked(), O(object), O(peer), on);
}
uint32_t CWJNodeClassProc::ObjNotify(uint32_t object, uint32_t code, uint32_t param0, uint32_t param1) {
  return m_disp.Notify(Locked(), O(object), code, param0, param1);
}
uint32_t CWJNodeClassProc::ObjGetID(const char* name) { return m_objects.Search(Locked(), name).Raw(); }
uint32_t CWJNodeClassProc::ObjGetName(uint32_t object, char* buffer, uint32_t size) {
  return m_objects.GetName(Locked(), O(object), buffer, size);
}
uint32_t CWJNodeClassProc::ObjGetSync(uint32_t object, uint32_t peer, uint32_t* synced) {
  return m_objects.GetSync(Locked(), O(object), O(peer), synced);
}

uint32_t CWJNodeClassProc::ObjGetInfo(uint32_t object, uint32_t* classId, uint32_t* group, uint32_t* instance,
                                      uint32_t* firstMCast) {
  CWJNodeObjects::OBJ_S* u = m_objects.Unit(Locked(), O(object));
  if (!u) return 0;
  if (classId) *classId = u->classId;
  if (group) *group = u->group;
  if (instance) *instance = u->instance;
  // The starting point for walking the object's multicast units with MCastGetNext; it is looked up
  // only when the caller asks for it.
  if (firstMCast) *firstMCast = m_mcast.First(Locked(), u).Raw();
  return 1;
}

uint32_t CWJNodeClassProc::ObjSetOption(uint32_t object, uint32_t item, uint32_t value) {
  CWJNodeObjects::OBJ_S* u = m_objects.Unit(Locked(), O(object));
  // The range check must precede the choice below, which would otherwise take every non-zero item
  // for option1.
  if (!u || item > 1) return 0;
  (item == 0 ? u->option0 : u->option1) = value;
  return 1;
}

uint32_t CWJNodeClassProc::ObjGetOption(uint32_t object, uint32_t item, uint32_t* value) {
  CWJNodeObjects::OBJ_S* u = m_objects.Unit(Locked(), O(object));
  if (!u || item > 1) return 0;
  // With a null value the call still tells whether the object and the item exist.
  if (value) *value = item == 0 ? u->option0 : u->option1;
  return 1;
}

uint32_t CWJNodeClassProc::ObjCleanMCast(uint32_t object) {
  CWJNodeObjects::OBJ_S* u = m_objects.Unit(Locked(), O(object));
  if (!u) return 0;
  // Works on the unit rather than the handle, which is why the lookup comes first; the object
  // itself is not deleted here.
  m_mcast.CleanObject(Locked(), u);
  return 1;
}

uint32_t CWJNodeClassProc::ObjRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                                      uint32_t param) {
  return m_objects.Request(Locked(), O(object), method, data, size, param);
}

uint32_t CWJNodeClassProc::ObjExtReply(uint32_t object, uint32_t error, const void* data, uint32_t size,
                                       uint32_t handle) {
  return m_objects.ExtReply(Locked(), O(object), error, data, size, handle);
}

uint32_t CWJNodeClassProc::ObjGetReply(uint32_t, uint32_t*, void*, uint32_t*, uint32_t*) { return 0; }

// --- services the peer and group classes call directly

uint32_t CWJNodeClassProc::ObjSetName(uint32_t object, const char* name) {
  return m_objects.SetName(Locked(), O(object), name);
}

uint32_t CWJNodeClassProc::ObjSetPeerID(uint32_t object, uint32_t id, uint32_t peer) {
  return m_objects.SetPeerId(Locked(), O(object), id, O(peer));
}

uint32_t CWJNodeClassProc::ObjGetByNode(const tagWJ_NODE_S* link) {
  // The peer and group classes hold objects by their list links, so the link is mapped back to its
  // unit and then to a handle. 0 means that no unit was found for the link.
  CWJNodeObjects::OBJ_S* u = m_objects.FromLink(Locked(), link);
  return u ? m_objects.Handle(u).Raw() : 0;
}

uint32_t CWJNodeClassProc::ObjDetachGroup(const tagWJ_NODE_S* link) {
  CWJNodeObjects::OBJ_S* u = m_objects.FromLink(Locked(), link);
  if (!u) return 0;
  // The object outlives its group: from here on ObjGetInfo reports group 0, and the unit's ids are
  // cleared with it.
  u->group = 0;
  m_objects.ClearIds(Locked(), u);
  return 1;
}

uint32_t CWJNodeClassProc::ObjMemberChange(const tagWJ_NODE_S* link, uint32_t*, uint32_t, uint32_t) {
  // A unit keeps the peer list it was built with: a member change has nothing to update in it.
  return m_objects.FromLink(Locked(), link) ? 1 : 0;
}

uint32_t CWJNodeClassProc::ObjSetMaster(const tagWJ_NODE_S* link, uint32_t master) {
  CWJNodeObjects::OBJ_S* u = m_objects.FromLink(Locked(), link);
  if (!u) return 0;
  // The master is not stored in the unit; it travels as param0 of the notification. The result of
  // Notify is dropped, so the 1 below only says that the link led to a unit.
  m_disp.Notify(Locked(), m_objects.Handle(u), WJ_NOTIFY_MASTER, master, 0);
  return 1;
}

uint32_t CWJNodeClassProc::PeerCleanID(uint32_t peer, uint32_t id) {
  return m_objects.CleanPeerId(Locked(), O(peer), id);
}

// --- multicast units

uint32_t CWJNodeClassProc::MCastAlloc(uint32_t object, uint32_t method, uint32_t priority, uint32_t* peers,
                                      uint32_t count, uint32_t mode, uint32_t timeout, uint32_t param) {
  // The object is converted to a typed handle, but the peers array is passed on as raw words.
  return m_mcast.Alloc(Locked(), O(object), method, priority, peers, count, mode, timeout, param).Raw();
}

uint32_t CWJNodeClassProc::MCastFree(uint32_t mcast) { return m_mcast.Free(Locked(), M(mcast)); }

int32_t CWJNodeClassProc::MCastSend(uint32_t mcast, uint32_t param, const void* data, uint32_t size, uint32_t peer,
                                    uint32_t flags) {
  // Unlike the peer lists of MCastAlloc and MCastSetPeer, the single peer is converted to a typed
  // object handle here.
  return m_mcast.Send(Locked(), M(mcast), param, data, size, O(peer), flags);
}

uint32_t CWJNodeClassProc::MCastSetPeer(uint32_t mcast, uint32_t* peers, uint32_t count, uint32_t zero) {
  return m_mcast.SetPeer(Locked(), M(mcast), peers, count, zero);
}

uint32_t CWJNodeClassProc::MCastReset(uint32_t mcast, uint32_t zero) {
  return m_mcast.Reset(Locked(), M(mcast), zero);
}

uint32_t CWJNodeClassProc::MCastGetNext(uint32_t mcast, uint32_t direction) {
  // Both the input and the result are raw multicast handles, so the result can be fed straight
  // back in to continue a walk.
  return m_mcast.Next(Locked(), M(mcast), direction).Raw();
}

uint32_t CWJNodeClassProc::MCastGetPeer(uint32_t mcast, uint32_t* peers, uint32_t* count) {
  return m_mcast.GetPeer(Locked(), M(mcast), peers, count);
}

uint32_t CWJNodeClassProc::MCastGetRes(uint32_t mcast, uint32_t* peers, WJ_MCAST_RES_S* results, uint32_t* count,
                                       uint32_t mode) {
  return m_mcast.GetRes(Locked(), M(mcast), peers, results, count, mode);
}

uint32_t CWJNodeClassProc::MCastGetInfo(uint32_t mcast, uint32_t* object, uint32_t* method, uint32_t* instance,
                                        uint32_t* param) {
  return m_mcast.GetInfo(Locked(), M(mcast), object, method, instance, param);
}

// --- waiters

uint32_t CWJNodeClassProc::WaiterAlloc(uint32_t object, uint32_t seconds, uint32_t param0, uint32_t param1) {
  return m_waiters.Alloc(Locked(), O(object), seconds, param0, param1);
}

uint32_t CWJNodeClassProc::WaiterFinish(uint32_t waiter, uint32_t* param0, uint32_t* param1) {
  // Ends the waiter while reading its two parameters; WaiterGet is the call for looking at one
  // that must stay alive.
  return m_waiters.Finish(Locked(), waiter, param0, param1);
}

uint32_t CWJNodeClassProc::WaiterGet(uint32_t waiter, uint32_t* object, uint32_t* param0, uint32_t* param1) {
  return m_waiters.Get(Locked(), waiter, object, param0, param1);
}

// --- requests and replies to the objects' owners

uint32_t CWJNodeClassProc::ObjExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                                         uint32_t handle, uint32_t param, uint32_t textFlag) {
  // Requests and replies to an object's owner go to the handle table, whereas ObjRequest and
  // ObjExtReply go to the object table.
  return m_handles.ExtRequest(Locked(), O(object), method, data, size, handle, param, textFlag);
}

uint32_t CWJNodeClassProc::ObjReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t param,
                                    uint32_t textFlag) {
  return m_handles.Reply(Locked(), O(object), error, data, size, param, textFlag);
}

// --- extensions

uint32_t CWJNodeClassProc::ExtOpen(uint32_t driver, const char* text1, const char* text2, uint32_t value,
                                   uint32_t context, uint32_t classId) {
  // Extensions are named by plain words throughout; there is no typed handle to convert to in this
  // group of calls.
  return m_ext.Open(Locked(), driver, text1, text2, value, context, classId);
}

uint32_t CWJNodeClassProc::ExtClose(uint32_t ext, uint32_t value) { return m_ext.Close(Locked(), ext, value); }

uint32_t CWJNodeClassProc::ExtWrite(uint32_t ext, uint32_t a, const void* data, uint32_t* size, uint32_t b) {
  return m_ext.Write(Locked(), ext, a, data, size, b);
}

uint32_t CWJNodeClassProc::ExtRead(uint32_t ext, uint32_t a, void* data, uint32_t* size, uint32_t b) {
  return m_ext.Read(Locked(), ext, a, data, size, b);
}

uint32_t CWJNodeClassProc::ExtCtrl(uint32_t ext, uint32_t code, const void* in, uint32_t inSize, void* out,
                                   uint32_t* outSize) {
  return m_ext.Ctrl(Locked(), ext, code, in, inSize, out, outSize);
}

uint32_t CWJNodeClassProc::ExtPostEvent(uint32_t ext, uint32_t v1, uint32_t v2, uint32_t v3) {
  // The one extension call here that hands over no lock token.
  return m_ext.PostEvent(ext, v1, v2, v3);
}
