// The node's multicast units: a message sent to a list of peers (a group's
// members, a peer object's peer, or a list given), with a result per peer (bytes
// queued and acknowledged), an optional time-out, and the acknowledgements and
// discards of the session layer that finish it.
#pragma once

#include <cstdint>

#include "p2p/node/wjNode/wjNodeClass.h"
#include "p2p/node/wjNode/wjNodeClock.h"
#include "p2p/node/wjNode/wjNodeList.h"
#include "p2p/node/wjNode/wjNodeLocked.h"
#include "p2p/node/wjNode/wjNodeObjects.h"
#include "p2p/transport/wjHandle.h"

class CWJNodeMCast {
 public:
  CWJNodeMCast(CWJNodeObjects& objects, IWJClassPeer* peer, IWJClassGroup* group, CWJNodeClock& clock);
  ~CWJNodeMCast() { Destroy(); }
  CWJNodeMCast(const CWJNodeMCast&) = delete;
  CWJNodeMCast& operator=(const CWJNodeMCast&) = delete;

  // Takes the table for `count` units; false when memory runs out. Destroy frees it again.
  bool Create(uint32_t count);
  void Destroy();

  // A unit for the object's peers (mode 1: the group's members among `peers`,
  // 2: the members less them, else `peers` as given; no list: the object's
  // own peer or group), none when no unit or list could be had.
  WjMcastHandle Alloc(const WjNodeLocked& locked, WjObjHandle object, uint32_t method, uint32_t priority,
                      uint32_t* peers, uint32_t count, uint32_t mode, uint32_t timeout, uint32_t param);
  // 1 when the handle named a unit, which is freed.
  uint32_t Free(const WjNodeLocked& locked, WjMcastHandle mcast);
  // Frees every unit of the object.
  void CleanObject(const WjNodeLocked& locked, CWJNodeObjects::OBJ_S* object);
  // The first unit of the object, none when it has none.
  WjMcastHandle First(const WjNodeLocked& locked, const CWJNodeObjects::OBJ_S* object) const;
  // Sends to every peer of the unit, or to `peer` alone; the peers it could not
  // send to, or -1 when it tried none.
  int32_t Send(const WjNodeLocked& locked, WjMcastHandle mcast, uint32_t param, const void* data, uint32_t size,
               WjObjHandle peer, uint32_t flags);
  uint32_t SetPeer(const WjNodeLocked& locked, WjMcastHandle mcast, uint32_t* peers, uint32_t count, uint32_t zero);
  uint32_t Reset(const WjNodeLocked& locked, WjMcastHandle mcast, uint32_t zero);
  // The object's next (direction 0) or previous unit after this one.
  WjMcastHandle Next(const WjNodeLocked& locked, WjMcastHandle mcast, uint32_t direction);
  uint32_t GetPeer(const WjNodeLocked& locked, WjMcastHandle mcast, uint32_t* peers, uint32_t* count);
  uint32_t GetRes(const WjNodeLocked& locked, WjMcastHandle mcast, uint32_t* peers, WJ_MCAST_RES_S* results,
                  uint32_t* count, uint32_t mode);
  uint32_t GetInfo(const WjNodeLocked& locked, WjMcastHandle mcast, uint32_t* object, uint32_t* method,
                   uint32_t* instance, uint32_t* param);

  // One tick of the time-outs: a unit that timed out is told to its class.
  void RunTimeouts(const WjNodeLocked& locked);
  // Whether a unit's time-out counts, so that every tick must be served.
  bool Counting(const WjNodeLocked& locked) const;
  // The session layer acknowledged `bytes` of a unit's send to `peer`.
  uint32_t Acked(const WjNodeLocked& locked, WjMcastHandle mcast, WjObjHandle peer, uint32_t bytes);
  // The session layer discarded a unit's send.
  uint32_t Discarded(const WjNodeLocked& locked, WjMcastHandle mcast);

 private:
  struct MCAST_S {
    tagWJ_NODE_S link;
    tagWJ_NODE_S objLink;
    tagWJ_NODE_S toLink;
    WJ_MCAST_RES_S* res;
    uint16_t capacity;
    uint16_t count;
    uint32_t* peers;
    uint32_t object;
    uint16_t cookie;
    uint16_t done;
    uint16_t method;
    uint8_t priority;
    uint8_t mode;
    uint32_t timeout;
    uint32_t elapsed;
    uint32_t param;
  };

  MCAST_S* Unit(WjMcastHandle mcast);
  WjMcastHandle Handle(const MCAST_S* m) const {
    return WjMcastHandle::FromRaw((static_cast<uint32_t>(m - m_units) << 16) | m->cookie);
  }
  // A free unit in the free list's order: one given back, one never handed
  // out, then those freed; null when none.
  MCAST_S* Take();
  // A unit taken but not handed out goes back to be the next one taken.
  void GiveBack(MCAST_S* m);
  void FreeUnit(MCAST_S* m);
  bool Reserve(MCAST_S* m, uint32_t needed);
  uint32_t GroupMembers(const WjNodeLocked& locked, WjObjHandle group, MCAST_S* m, uint32_t offset);
  uint32_t AttachObj(const WjNodeLocked& locked, MCAST_S* m, WjObjHandle object, const uint32_t* peers,
                     uint32_t count, uint32_t* mode);
  uint32_t AllocRes(MCAST_S* m, uint32_t previous);

  CWJNodeObjects& m_objects;
  IWJClassPeer* m_pPeer;
  IWJClassGroup* m_pGroup;
  CWJNodeClock& m_clock;
  // Taken whole at start but each unit made when first handed out (those up to
  // m_made), in table order as the free list would give them: an idle node does
  // not touch the rest.
  MCAST_S* m_units = nullptr;
  uint32_t m_count = 0;
  uint32_t m_made = 0;
  uint32_t m_front = 0;  // units given back to the head of the free list, before those never made
  tagWJ_NODE_LIST_S m_free, m_used, m_timeout;
};
