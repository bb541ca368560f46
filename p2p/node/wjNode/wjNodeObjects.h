// The node's object table: units named by handles (index and cookie), the name
// hash, the link of each object into its peer or group entry, and each object's
// peer list (the id each peer uses for it). Every call that reads or changes
// the table takes the node lock's token.
#pragma once

#include <cstdint>

#include "p2p/node/wjNode/wjNodeClass.h"
#include "p2p/node/wjNode/wjNodeClasses.h"
#include "p2p/node/wjNode/wjNodeIf.h"
#include "p2p/node/wjNode/wjNodeList.h"
#include "p2p/node/wjNode/wjNodeLocked.h"
#include "p2p/transport/wjHandle.h"
#include "p2p/transport/wjString.h"

class CWJNodeDisp;
class CWJNodeMCast;

class CWJNodeObjects {
 public:
  struct PAIR_S {
    uint32_t peer;
    uint32_t id;
  };

  struct OBJ_S {
    tagWJ_NODE_S link;   // free or used list
    tagWJ_NODE_S hash;   // name bucket
    tagWJ_NODE_S node;   // class link: the peer or group entry it sits in
    tagWJ_NODE_S disp;   // dispatch list
    tagWJ_NODE_LIST_S mcast;
    IWJNodeProc* proc;
    WJ_STRING name;
    uint16_t classId;    // 0xFFFF free
    uint16_t cookie;
    uint32_t group;
    uint16_t peerMode;   // 0 single, 1 pairs, 2 array, 3 none
    uint16_t pairCap;
    uint32_t peerId;     // mode 0
    PAIR_S* pairs;       // mode 1
    uint32_t* ids;       // mode 2
    uint32_t dispMask;
    uint32_t option0;
    uint32_t option1;
    uint32_t instance;
  };

  CWJNodeObjects(CWJNodeClasses& classes, IWJClassPeer* peer, IWJClassGroup* group);
  ~CWJNodeObjects() { Destroy(); }
  CWJNodeObjects(const CWJNodeObjects&) = delete;
  CWJNodeObjects& operator=(const CWJNodeObjects&) = delete;

  // The name hash: a long name's hash depends only on what follows its last reset.
  static uint32_t NameHash(const char* name);

  // The tables an object's deletion and sync reach into, made after this one.
  void Link(CWJNodeDisp* disp, CWJNodeMCast* mcast) { m_disp = disp, m_mcast = mcast; }
  // Takes the table for `count` objects over `peerEntries` peer entries; null, or
  // the text to log when memory runs out. Destroy frees it again.
  const char* Create(uint32_t count, uint32_t peerEntries);
  void Destroy();

  // A unit in use whose cookie the handle carries, else null.
  OBJ_S* Unit(const WjNodeLocked& locked, WjObjHandle object);
  // The unit at the handle's index, free or not, cookie unchecked; null past the units made.
  OBJ_S* Slot(const WjNodeLocked& locked, WjObjHandle object);
  OBJ_S* FromLink(const WjNodeLocked& locked, const tagWJ_NODE_S* link);
  WjObjHandle Handle(const OBJ_S* u) const {
    return WjObjHandle::FromRaw((static_cast<uint32_t>(u - m_objs) << 16) | u->cookie);
  }
  // Null when the unit's class is not attached.
  IWJClass* ClassOf(const OBJ_S* u) const { return m_classes.Of(u->classId); }
  bool IsPeerEntry(uint32_t instance) const { return instance < m_peerEntries; }
  // The peer entry of a peer object handle (index and cookie checked), or 0xFFFFFFFF.
  uint32_t PeerEntry(const WjNodeLocked& locked, WjObjHandle peer);
  // The first object in use after `after` (from the start for none) of that class.
  WjObjHandle Enum(const WjNodeLocked& locked, WjObjHandle after, uint32_t classId);
  WjObjHandle Search(const WjNodeLocked& locked, const char* name);
  uint32_t GetName(const WjNodeLocked& locked, WjObjHandle object, char* buffer, uint32_t size);
  uint32_t SetName(const WjNodeLocked& locked, WjObjHandle object, const char* name);

  // --- object operations: the class's record, the unit, its links, its multicast units
  // The object of that name and class, made when there is none (none when it
  // cannot be, or the name is taken by another class); `proc` answers for it
  // where the owner's queue would.
  WjObjHandle Add(const WjNodeLocked& locked, const char* name, uint32_t classId, WjObjHandle group, uint32_t flag,
                  IWJNodeProc* proc);
  void Delete(const WjNodeLocked& locked, WjObjHandle object);
  uint32_t SetGroup(const WjNodeLocked& locked, WjObjHandle object, WjObjHandle group);
  // Sync on asks the peer class for a report; sync off forgets the peer's id and tells the class.
  uint32_t Sync(const WjNodeLocked& locked, WjObjHandle object, WjObjHandle peer, uint32_t on);
  // The id `peer` uses for the object; 1 when it changed.
  uint32_t SetPeerId(const WjNodeLocked& locked, WjObjHandle object, uint32_t id, WjObjHandle peer);
  uint32_t Request(const WjNodeLocked& locked, WjObjHandle object, uint32_t method, const void* data, uint32_t size,
                   uint32_t param);
  uint32_t ExtReply(const WjNodeLocked& locked, WjObjHandle object, uint32_t error, const void* data, uint32_t size,
                    uint32_t handle);

  // --- peer lists: mode 0 one id (a peer object's own), 1 pairs, 2 one id per peer entry
  // 1 when the id changed; *stored tells whether the list took it at all
  // (a peer object keeps only its own peer's id).
  uint32_t SetId(const WjNodeLocked& locked, OBJ_S* u, WjObjHandle peer, uint32_t id, bool* stored = nullptr);
  uint32_t GetId(const WjNodeLocked& locked, const OBJ_S* u, WjObjHandle peer);
  // Every id of the list forgotten (the object left its group).
  void ClearIds(const WjNodeLocked& locked, OBJ_S* u);
  uint32_t GetSync(const WjNodeLocked& locked, WjObjHandle object, WjObjHandle peer, uint32_t* synced);
  // The object that `peer` knows by `id` forgets it and reports its sync again.
  uint32_t CleanPeerId(const WjNodeLocked& locked, WjObjHandle peer, uint32_t id);

 private:
  // A free unit, null when none. A unit not taken into use goes back with GiveBack.
  OBJ_S* Take(const WjNodeLocked& locked);
  void GiveBack(const WjNodeLocked& locked, OBJ_S* u);
  // Clears a unit taken out of use (its links and lists already let go) onto the free list.
  void Free(const WjNodeLocked& locked, OBJ_S* u);
  // Attaches the unit to the peer or group entry that `group` names (index and
  // cookie checked); 1 when attached, 0 when the group names neither kind or the
  // class refused.
  uint32_t AttachTo(const WjNodeLocked& locked, OBJ_S* u, WjObjHandle group);
  // Detaches the unit from its peer or group entry; with checkCookie a stale
  // group handle never detaches it from whatever holds that index now.
  void DetachFrom(const WjNodeLocked& locked, OBJ_S* u, WjObjHandle group, bool checkCookie);

  uint32_t ListAlloc(const WjNodeLocked& locked, OBJ_S* u, uint32_t mode);
  void ListRelease(const WjNodeLocked& locked, OBJ_S* u);
  tagWJ_NODE_LIST_S& Bucket(const char* name) { return m_hash[NameHash(name) % m_count]; }
  // The instance of the unit at a handle's index when it is a peer entry, else 0xFFFFFFFF.
  uint32_t PeerInstanceAt(uint32_t peer) const;

  CWJNodeClasses& m_classes;
  IWJClassPeer* m_pPeer;
  IWJClassGroup* m_pGroup;
  CWJNodeDisp* m_disp = nullptr;
  CWJNodeMCast* m_mcast = nullptr;
  // Taken whole at start, each unit made when first handed out (those up to
  // m_made), in table order as the free list would give them.
  OBJ_S* m_objs = nullptr;
  uint32_t m_count = 0;
  uint32_t m_made = 0;
  uint32_t m_peerEntries = 0;
  tagWJ_NODE_LIST_S* m_hash = nullptr;
  tagWJ_NODE_LIST_S m_free, m_used;
};
