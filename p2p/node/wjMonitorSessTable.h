// The 32 sessions of a monitor instance, each named by (index << 16) | cookie:
// taking and freeing them with their peer and data objects on the node, the
// checks of a session's peer and state, the session texts sent to the peer,
// and the events a session posts for wjEvent. Everything here runs under the
// instance lock.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "p2p/node/wjMonitorCodes.h"
#include "p2p/node/wjMonitorLocked.h"
#include "p2p/transport/wjHandle.h"
#include "p2p/transport/wjString.h"

class CWJMonitorEvents;
class CWJMonitorNode;

class CWJMonitorSessTable : public CWJMonitorCodes {
 public:
  struct SESS_S {
    uint16_t cookie;
    uint16_t state;
    uint32_t idle;
    WJ_STRING peerName, dataName;
    WjObjHandle data, peer;
    uint32_t flags;
    uint32_t pending[4];
    uint32_t through;
    uint32_t reported;
    WJ_STRING addr, addr2, info;
    // Camera: seconds a connected session has been out of step.
    uint32_t unsync;
  };

  CWJMonitorSessTable(CWJMonitorNode& node, CWJMonitorEvents& events) : m_node(node), m_events(events) {}
  CWJMonitorSessTable(const CWJMonitorSessTable&) = delete;
  CWJMonitorSessTable& operator=(const CWJMonitorSessTable&) = delete;

  // All sessions free, with fresh cookies.
  void Reset(const WjMonitorLocked& locked);
  void Clear(const WjMonitorLocked& locked);
  // The node's objects are gone with it: every session is opening again.
  void NodeGone(const WjMonitorLocked& locked);

  SESS_S& At(const WjMonitorLocked&, uint32_t index) { return m_sess[index]; }
  // Indices in use, in order of taking; a copy for loops that may free.
  const std::vector<uint32_t>& Used(const WjMonitorLocked&) const { return m_sessUsed; }
  uint32_t ID(const WjMonitorLocked&, uint32_t index) const { return (index << 16) | m_sess[index].cookie; }
  uint32_t Live(const WjMonitorLocked& locked, uint32_t id) const;  // index, or NO_SESS
  uint32_t ByPeerName(const WjMonitorLocked& locked, const char* name) const;
  uint32_t ByData(const WjMonitorLocked& locked, WjObjHandle data) const;

  uint32_t Alloc(const WjMonitorLocked& locked, const char* name);
  void Free(const WjMonitorLocked& locked, uint32_t index);
  uint32_t SetData(const WjMonitorLocked& locked, uint32_t index, const char* name);
  void Close(const WjMonitorLocked& locked, uint32_t index);
  void Offline(const WjMonitorLocked& locked, uint32_t index);
  // An event of the session, or of the instance for index SESS_MAX.
  uint32_t EventPost(const WjMonitorLocked& locked, uint32_t index, uint32_t event);
  uint32_t CheckPeer(const WjMonitorLocked& locked, uint32_t index);
  uint32_t CheckStatus(const WjMonitorLocked& locked, uint32_t index);
  // Every session in use checked afresh (after a login).
  void CheckAll(const WjMonitorLocked& locked);

  uint32_t SendOpen(const WjMonitorLocked& locked, uint32_t index);
  uint32_t SendClose(const WjMonitorLocked& locked, uint32_t index);
  uint32_t SendActive(const WjMonitorLocked& locked, uint32_t index);

  // Requests to a peer object.
  uint32_t PeerCheckInfo(WjObjHandle peer);
  void PeerForceSync(WjObjHandle peer);
  void PeerGetInfoRequest(WjObjHandle peer);

 private:
  void DropData(SESS_S& s);
  // Drops the session's data object and opens it again, once `event` is posted.
  void Lose(const WjMonitorLocked& locked, uint32_t index, uint32_t event);
  uint32_t SendText(const WjMonitorLocked& locked, uint32_t index, const char* what, uint32_t kind, uint32_t method);

  CWJMonitorNode& m_node;
  CWJMonitorEvents& m_events;
  std::vector<SESS_S> m_sess;
  std::deque<uint32_t> m_sessFree;
  std::vector<uint32_t> m_sessUsed;
};
