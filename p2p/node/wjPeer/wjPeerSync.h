// Object synchronisation with peers: which objects are offered to which peer, the sync
// reports and updates on the wire, who may name what, the work that waits for room in a
// session, and a peer object coming into or out of step.
#pragma once

#include <cstdint>

#include "p2p/node/wjPeer/wjPeerEnv.h"
#include "p2p/node/wjPeer/wjPeerTable.h"

class CWJPeerLogin;
class CWJPeerStatus;

class CWJPeerSync {
 public:
  using ENTRY_S = CWJPeerTable::ENTRY_S;
  // Waiting sync updates kept per peer entry: more than a peer can have
  // objects in step with us in one stretch of a full session.
  enum : uint32_t { SYNC_UPDATES_MAX = 256 };

  CWJPeerSync(CWJPeerEnv& env, CWJPeerTable& table, CWJPeerStatus& status, CWJPeerLogin& login)
      : m_env(env), m_table(table), m_status(status), m_login(login) {}
  CWJPeerSync(const CWJPeerSync&) = delete;
  CWJPeerSync& operator=(const CWJPeerSync&) = delete;

  // The objects attached to a peer object.
  uint32_t AttachObj(ENTRY_S& e, tagWJ_NODE_S* link);
  uint32_t DetachObj(ENTRY_S& e, tagWJ_NODE_S* link);
  uint32_t ForceSync(ENTRY_S& e);
  // A sync report of `object` (on or off) to `peer` (its group's peers when 0, itself for a
  // peer object): 1 sent or nothing to send, 0 when it must wait for room.
  uint32_t SendSyncReport(uint32_t object, WjPeerId peer, uint32_t on);
  // The sync report of the peer object, or its work bit: 1 sent.
  uint32_t SelfSync(ENTRY_S& e);
  // The self object was made: every peer in step hears of it.
  void SelfCreated();
  // The entry's peer object is going: its peer and the owners of its objects hear of it.
  void PeerGone(ENTRY_S& e);
  // The entry's peer object came into or out of step.
  void SetInStep(ENTRY_S& e, uint32_t inStep);
  // Tells the owner of an object that asked for it that the object came into or out of step with a peer.
  void TellOwner(ENTRY_S& e, uint32_t object, uint32_t inStep);

  // Received sync reports and updates (the payload bytes of the message).
  void RecvReport(ENTRY_S& e, const uint8_t* data, uint32_t len);
  void RecvUpdate(ENTRY_S& e, const uint8_t* data, uint32_t len);

  // What waits for room: sent as far as it goes, for one entry or for all that wait.
  void RunWork(ENTRY_S& e);
  void RunAllWork();
  // Frees the entry's queues.
  void Drop(ENTRY_S& e);

 private:
  using SYNC_PAIR_S = CWJPeerTable::SYNC_PAIR_S;
  using SYNC_UPDATE_S = CWJPeerTable::SYNC_UPDATE_S;

  void SyncOneObject(ENTRY_S& e, uint32_t object, uint32_t on);
  void ObjSyncAdd(ENTRY_S& e, uint32_t object, uint32_t on);
  void ObjSyncDelete(ENTRY_S& e, uint32_t pair, uint32_t on);
  // Clears the peer's id for an object withdrawn from it.
  void Withdrawn(ENTRY_S& e, uint32_t object);
  bool UpdateSend(ENTRY_S& e, uint32_t handle, uint32_t reportTime, uint32_t ownTime, const char* name,
                  const char* group);
  void UpdateAdd(ENTRY_S& e, uint32_t handle, uint32_t reportTime, uint32_t ownTime, const char* name,
                 const char* group);
  static uint32_t NameHash(const char* name);
  void AttachedEach(ENTRY_S& e, uint32_t on);
  // Whether the sender of a sync report (or update) may set its id for the local
  // object: `named` is the group name the message gave.
  bool MayName(const ENTRY_S& e, uint32_t local, uint32_t classId, uint32_t group, const char* named, bool update);

  CWJPeerEnv& m_env;
  CWJPeerTable& m_table;
  CWJPeerStatus& m_status;
  CWJPeerLogin& m_login;
};
