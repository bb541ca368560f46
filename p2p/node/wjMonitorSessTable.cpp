/*
 * Keeps a fixed set of session slots in m_sess and, from Reset until Clear, each slot's index in
 * either m_sessFree or m_sessUsed. Alloc takes a slot and finds or adds the peer object by name,
 * CheckStatus sends the open call while no data object is there, and SetData attaches one. Close
 * and Offline post an event and put the session back to opening; Free gives the slot back. The
 * node can be null at any of these steps, so each method tests it before use.
 */
#include "p2p/node/wjMonitorSessTable.h"

#include <algorithm>
#include <cstring>

#include "p2p/node/wjData/wjDataMsg.h"
#include "p2p/node/wjMonitorEvents.h"
#include "p2p/node/wjMonitorNode.h"
#include "p2p/node/wjMonitorText.h"
#include "p2p/node/wjPeer/wjPeerRecord.h"
#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjUtil.h"
#include "p2p/wj.h"

namespace {

enum : uint32_t {
  PEER_METHOD_CALL = 35,
  PEER_METHOD_MESSAGE = 36,
  PEER_METHOD_GETINFO = 38,
  PEER_METHOD_CHECKINFO = 41,
  GETINFO_PARAM = 0xFFFF0000u,
  PEER_FLAG = 0x10000,
  DATA_FLAG = 0x10002,
};

// Request results are read as signed: 5 counts as an error, while 0 and 0xFFFFFFFF (-1) do not.
bool Positive(uint32_t r) { return static_cast<int32_t>(r) > 0; }

}  // namespace

// Must run before Alloc, which finds no free index until the list is filled here.
void CWJMonitorSessTable::Reset(const WjMonitorLocked&) {
  m_sess.assign(SESS_MAX, SESS_S());
  m_sessFree.clear();
  m_sessUsed.clear();
  for (uint32_t i = 0; i < SESS_MAX; ++i) {
    SESS_S& s = m_sess[i];
    s.cookie = static_cast<uint16_t>(wjGetCookieShort(0));
    s.state = SS_FREE;
    s.data = s.peer = WjObjHandle();
    s.idle = s.flags = s.through = s.reported = s.unsync = 0;
    std::memset(s.pending, 0, sizeof s.pending);
    m_sessFree.push_back(i);
  }
}

// With m_sess empty, Live answers NO_SESS for any ID, but At and ID must not be called until the
// next Reset.
void CWJMonitorSessTable::Clear(const WjMonitorLocked&) {
  m_sess.clear();
  m_sessFree.clear();
  m_sessUsed.clear();
}

void CWJMonitorSessTable::NodeGone(const WjMonitorLocked&) {
  // Writes and reads answer "not connected" instead of asking a stale handle,
  // and the next data object in step reports a connect.
  for (uint32_t i : m_sessUsed) {
    // The handles are dropped without ObjectDelete, since their objects went with the node. Cookie
    // and peerName stay, so IDs already given out still pass Live, and CheckPeer can find or add
    // the peer again by its name.
    SESS_S& s = m_sess[i];
    s.data = s.peer = WjObjHandle();
    s.dataName.assign("");
    s.flags = 0;
    if (s.state == SS_CONNECTED) s.state = SS_OPENING;
  }
}

// An ID of 0x00050123 means slot 5 with cookie 0x0123. Only range and cookie are compared, not the
// state; Alloc and Free draw a new cookie so that an ID from an earlier use of the slot stops
// matching.
uint32_t CWJMonitorSessTable::Live(const WjMonitorLocked&, uint32_t id) const {
  uint32_t i = id >> 16;
  if (i >= m_sess.size() || m_sess[i].cookie != (id & 0xFFFFu)) return NO_SESS;
  return i;
}

// Should two sessions share a peer name, the one taken first wins, because m_sessUsed keeps the
// order of taking.
uint32_t CWJMonitorSessTable::ByPeerName(const WjMonitorLocked&, const char* name) const {
  for (uint32_t i : m_sessUsed)
    if (m_sess[i].peerName == name) return i;
  return NO_SESS;
}

uint32_t CWJMonitorSessTable::ByData(const WjMonitorLocked&, WjObjHandle data) const {
  // Sessions without a data object hold a none handle, so a none argument would otherwise match
  // the first of them.
  if (data.IsNone()) return NO_SESS;
  for (uint32_t i : m_sessUsed)
    if (m_sess[i].data == data) return i;
  return NO_SESS;
}

uint32_t CWJMonitorSessTable::PeerCheckInfo(WjObjHandle peer) {
  IWJNode* node = m_node.Node();
  if (!node) return WJ_NODE_ERR_FAILED;
  WJ_PEER_CHECK_S check{};
  check.check = 1;
  std::strcpy(check.value, "3");
  return node->ObjectRequest(peer.Raw(), PEER_METHOD_CHECKINFO, &check, sizeof check, 0);
}

void CWJMonitorSessTable::PeerForceSync(WjObjHandle peer) {
  if (IWJNode* node = m_node.Node()) node->ObjectSync(peer.Raw(), 0, 1);
}

void CWJMonitorSessTable::PeerGetInfoRequest(WjObjHandle peer) {
  IWJNode* node = m_node.Node();
  if (!node || peer.IsNone()) return;
  uint32_t r = node->ObjectRequest(peer.Raw(), PEER_METHOD_GETINFO, nullptr, 0, GETINFO_PARAM);
  if (Positive(r)) dprintf_level(0, "MonitorNode: PeerGetInfo: iErr=%d", static_cast<int>(r));
}

// Returns the index, or NO_SESS when all slots are taken. The session is taken even if there is no
// node or the peer object cannot be added; CheckPeer may supply the peer later.
uint32_t CWJMonitorSessTable::Alloc(const WjMonitorLocked&, const char* name) {
  if (m_sessFree.empty()) return NO_SESS;
  // Freed indices join at the back and are taken from the front, so a slot rests as long as
  // possible before it is used again.
  uint32_t i = m_sessFree.front();
  m_sessFree.pop_front();
  SESS_S& s = m_sess[i];
  uint32_t peer = 0;
  if (IWJNode* node = m_node.Node()) {
    peer = node->ObjectGetID(name);
    if (peer) {
      uint32_t r = PeerCheckInfo(WjObjHandle::FromRaw(peer));
      if (Positive(r)) {
        dprintf_level(0, "MonitorNode: PeerCheck: iErr=%d", static_cast<int>(r));
        node->ObjectSync(peer, 0, 1);
      }
    } else {
      peer = node->ObjectAdd(name, 0, 0, PEER_FLAG);
      if (peer) dprintf_level(0, "MonitorNode: PeerAdd. peer: %s", name);
      else dprintf_level(0, "MonitorNode: PeerAdd failed. lpszPeer=%s", name);
    }
  }
  s.cookie = static_cast<uint16_t>(wjGetCookieShort(s.cookie));
  s.state = SS_OPENING;
  s.idle = 0;
  s.peerName.assign(name);
  s.dataName.assign("");
  s.data = WjObjHandle();
  s.peer = WjObjHandle::FromRaw(peer);
  s.flags = 0;
  std::memset(s.pending, 0, sizeof s.pending);
  s.through = 0;
  s.reported = 0;
  s.unsync = 0;
  s.addr.assign("");
  s.addr2.assign("");
  s.info.assign("");
  m_sessUsed.push_back(i);
  dprintf_level(0, "CWJMonitor::SessAlloc, uInd=%u", i);
  return i;
}

// Forgets the data object even when no node is left to delete it from. SF_DATA_SET and the other
// flags are left for the caller to clear.
void CWJMonitorSessTable::DropData(SESS_S& s) {
  IWJNode* node = m_node.Node();
  if (!s.data.IsNone() && node) node->ObjectDelete(s.data.Raw());
  s.data = WjObjHandle();
  s.dataName.assign("");
}

// The index must be in use: freeing it twice would put it in m_sessFree twice, and two sessions
// would then share one slot. No event is posted here.
void CWJMonitorSessTable::Free(const WjMonitorLocked&, uint32_t index) {
  dprintf_level(0, "CWJMonitor::SessFree, uInd=%u", index);
  SESS_S& s = m_sess[index];
  DropData(s);
  if (!s.peer.IsNone())
    if (IWJNode* node = m_node.Node()) node->ObjectDelete(s.peer.Raw());
  s.peer = WjObjHandle();
  s.peerName.assign("");
  s.addr.assign("");
  s.addr2.assign("");
  s.info.assign("");
  s.flags = 0;
  std::memset(s.pending, 0, sizeof s.pending);
  s.through = 0;
  s.reported = 0;
  s.unsync = 0;
  s.cookie = static_cast<uint16_t>(wjGetCookieShort(s.cookie));
  s.state = SS_FREE;
  s.idle = 0;
  // This shifts the elements of m_sessUsed, so a loop that may free has to walk a copy of the
  // list.
  m_sessUsed.erase(std::remove(m_sessUsed.begin(), m_sessUsed.end(), index), m_sessUsed.end());
  m_sessFree.push_back(index);
}

// Index SESS_MAX or above stands for the instance and posts ID 0. A free slot posts nothing and
// returns 0, which Lose takes as a failure.
uint32_t CWJMonitorSessTable::EventPost(const WjMonitorLocked& locked, uint32_t index, uint32_t event) {
  dprintf_level(0, "Monitor::SessEventPost, uInd=%u, uEvent=%u", index, event);
  if (index >= SESS_MAX) return m_events.Post(EV_SESSION, 0, event, 0);
  if (m_sess[index].state == SS_FREE) return 0;
  return m_events.Post(EV_SESSION, ID(locked, index), event, 0);
}

void CWJMonitorSessTable::Lose(const WjMonitorLocked& locked, uint32_t index, uint32_t event) {
  SESS_S& s = m_sess[index];
  // If the event cannot be posted, the session stays as it is, so a later Close or Offline can try
  // again and the loss is not passed over in silence. The client timer, for one, calls Close again
  // next second while idle stays above the time-out.
  if (s.state == SS_FREE || !EventPost(locked, index, event)) return;
  // Without its data object the session is opening again: writes and reads
  // answer "not connected", and a new data object in step reports a connect.
  DropData(s);
  s.state = SS_OPENING;
  s.idle = 0;
  s.flags = 0;
}

void CWJMonitorSessTable::Close(const WjMonitorLocked& locked, uint32_t index) {
  dprintf_level(0, "Monitor::SessClose, uInd=%u", index);
  Lose(locked, index, WJ_EVENT_CLOSE);
}

void CWJMonitorSessTable::Offline(const WjMonitorLocked& locked, uint32_t index) {
  dprintf_level(0, "Monitor::SessOffline, uInd=%u", index);
  Lose(locked, index, WJ_EVENT_OFFLINE);
}

// Returns 1 once the session holds the named data object. On 0 the session keeps the data object
// it had, because nothing in it changes before the new one is accepted.
uint32_t CWJMonitorSessTable::SetData(const WjMonitorLocked&, uint32_t index, const char* name) {
  SESS_S& s = m_sess[index];
  IWJNode* node = m_node.Node();
  if (!node) return 0;
  uint32_t data = node->ObjectGetID(name);
  if (!data) {
    data = node->ObjectAdd(name, WJ_CLASS_Data, s.peer.Raw(), DATA_FLAG);
    if (!data) {
      dprintf_level(0, "MonitorNode: DataAdd failed");
      return 0;
    }
  } else {
    // Only a data object of this session's own peer: a peer must not be able to
    // name another session's data object, or any other object.
    uint32_t cls = 0xFFFF, group = 0;
    // Class and group start at values of their own, and each query must succeed before its result
    // counts. With a session peer of 7, a data object in group 9 is refused.
    if (!node->ObjectGetClass(data, &cls) || cls != WJ_CLASS_Data || !node->ObjectGetGroup(data, &group) ||
        group != s.peer.Raw()) {
      dprintf_level(0, "Monitor::SessSetData, refused data object %s", name);
      return 0;
    }
    node->ObjectSync(data, s.peer.Raw(), 1);
  }
  // Naming the same object again must not delete it, so only a different earlier object goes.
  if (!s.data.IsNone() && s.data.Raw() != data) node->ObjectDelete(s.data.Raw());
  s.dataName.assign(name);
  s.data = WjObjHandle::FromRaw(data);
  s.flags |= SF_DATA_SET;
  s.idle = 0;
  return 1;
}

// Returns 0 only when the peer answers the check with 0; unlike in Alloc, a negative result counts
// as a failure too. For the two errors that speak of the object itself, the peer is looked up
// again by name and replaced if its handle has changed.
uint32_t CWJMonitorSessTable::CheckPeer(const WjMonitorLocked&, uint32_t index) {
  SESS_S& s = m_sess[index];
  IWJNode* node = m_node.Node();
  if (!node) return WJ_NODE_ERR_FAILED;
  uint32_t r = PeerCheckInfo(s.peer);
  if (r == 0) return 0;
  dprintf_level(0, "MonitorNode: PeerCheck: iErr=%d", static_cast<int>(r));
  if (!s.peer.IsNone()) node->ObjectSync(s.peer.Raw(), 0, 1);
  if (r != WJ_NODE_ERR_OBJECT && r != WJ_NODE_ERR_NOTAVAIL) return r;
  uint32_t found = node->ObjectGetID(s.peerName.c_str());
  // The name still leads to the same object, so there is nothing to replace and the forced sync
  // above has to do.
  if (found && found == s.peer.Raw()) {
    dprintf_level(0, "Monitor::SessCheckPeer, iErr=%u, Peer=%s, uPeerOld=%u, uPeerNew=%u", r, s.peerName.c_str(),
                  s.peer.Raw(), found);
    return r;
  }
  if (found) {
    dprintf_level(0, "Monitor::SessCheckPeer, iErr=%u, Peer=%s, uPeerOld=%u, uPeerNew=%u", r, s.peerName.c_str(),
                  s.peer.Raw(), found);
  } else {
    dprintf_level(0, "Monitor::SessCheckPeer, iErr=%u, Peer=%s, Peer object not exist, create it now.", r,
                  s.peerName.c_str());
    found = node->ObjectAdd(s.peerName.c_str(), 0, 0, PEER_FLAG);
    if (!found) {
      dprintf_level(0, "MonitorNode: PeerAdd failed. lpszPeer=%s", s.peerName.c_str());
      return r;
    }
    dprintf_level(0, "MonitorNode: PeerAdd. peer: %s", s.peerName.c_str());
  }
  s.peer = WjObjHandle::FromRaw(found);
  // The data object has to follow the peer: if the handle goes from 7 to 9, SetData would refuse
  // an object still in group 7.
  if (!s.data.IsNone()) node->ObjectSetGroup(s.data.Raw(), found);
  uint32_t again = PeerCheckInfo(s.peer);
  if (again == 0) return 0;
  dprintf_level(0, "MonitorNode: PeerCheck: iErr=%d", static_cast<int>(again));
  node->ObjectSync(found, 0, 1);
  return again;
}

// Returns 1 when the session is in order or a step to bring it there was taken, 0 when the peer
// check or the open call failed.
uint32_t CWJMonitorSessTable::CheckStatus(const WjMonitorLocked& locked, uint32_t index) {
  SESS_S& s = m_sess[index];
  uint32_t r = CheckPeer(locked, index);
  if (r) {
    dprintf_level(0, "Monitor::SessCheckStatus, Peer=%s, uErr=%u", s.peerName.c_str(), r);
    return 0;
  }
  IWJNode* node = m_node.Node();
  uint32_t cls = 0xFFFF;
  // cls starts at 0xFFFF, so a query that leaves it unset fails the test. A data object that does
  // not pass leads to a new open call below.
  if (!s.data.IsNone() && node && node->ObjectGetClass(s.data.Raw(), &cls) && cls < 16) {
    if (s.flags & SF_IN_STEP) return 1;
    node->ObjectSync(s.data.Raw(), s.peer.Raw(), 1);
    dprintf_level(0, "Monitor::SessCheckStatus, Force Sync. Peer=%s", s.peerName.c_str());
    return 1;
  }
  return SendOpen(locked, index) == 0 ? 1 : 0;
}

void CWJMonitorSessTable::CheckAll(const WjMonitorLocked& locked) {
  // The loop walks a copy, so it holds even if the list changes underneath. Setting idle to 0
  // gives each session its full open time-out again.
  for (uint32_t i : std::vector<uint32_t>(m_sessUsed)) {
    m_sess[i].idle = 0;
    CheckStatus(locked, i);
  }
}

// One session text to the session's peer: a call (open, close) or a message (active).
uint32_t CWJMonitorSessTable::SendText(const WjMonitorLocked& locked, uint32_t index, const char* what,
                                       uint32_t kind, uint32_t method) {
  SESS_S& s = m_sess[index];
  dprintf_level(0, "Monitor::%s, Peer=%s", what, s.peerName.c_str());
  if (s.peer.IsNone()) return WJ_NODE_ERR_NOTAVAIL;
  IWJNode* node = m_node.Node();
  if (!node) return WJ_NODE_ERR_FAILED;
  // Only calls carry the session ID, both in the text and as the request's last argument; the
  // active message passes 0.
  const bool call = method == PEER_METHOD_CALL;
  // The longest text sent here, "SessClose?Sess=4294967295", has 25 characters and fits with room
  // to spare.
  char text[64];
  wjMonitorSessText(kind, call ? ID(locked, index) : 0, nullptr, text, sizeof text);
  uint32_t r = node->ObjectRequest(s.peer.Raw(), method, text, 0, call ? ID(locked, index) : 0);
  if (Positive(r)) {
    dprintf_level(0, call ? "MonitorNode: PeerRequest: iErr=%d" : "MonitorNode: PeerNotify. iErr=%d", static_cast<int>(r));
    return r;
  }
  // Negative results also end here as 0, so callers see only positive codes as failures.
  return 0;
}

uint32_t CWJMonitorSessTable::SendOpen(const WjMonitorLocked& locked, uint32_t index) {
  return SendText(locked, index, "SessSendOpen", WJ_SESS_OPEN_CALL, PEER_METHOD_CALL);
}

uint32_t CWJMonitorSessTable::SendClose(const WjMonitorLocked& locked, uint32_t index) {
  return SendText(locked, index, "SessSendClose", WJ_SESS_CLOSE_CALL, PEER_METHOD_CALL);
}

uint32_t CWJMonitorSessTable::SendActive(const WjMonitorLocked& locked, uint32_t index) {
  return SendText(locked, index, "SessSendActive", WJ_SESS_ACTIVE, PEER_METHOD_MESSAGE);
}
