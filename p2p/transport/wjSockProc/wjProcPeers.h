// The connection manager's peer table: one record per remote peer by its main
// address (hashed), all of them on the peer list, and those whose connect
// procedure is waiting on the connect list. Every method that reads or changes
// the table needs the manager's mutex held: the token says so.
#pragma once

#include <cstdint>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjHandle.h"
#include "p2p/transport/wjSockProc/wjProcList.h"
#include "p2p/transport/wjSockProc/wjProcLock.h"

class CWJProcPeers {
 public:
  enum : uint32_t { kHashBuckets = 256 };

  struct PEER_S {
    WJ_PROC_LINK_S linkList;  // peer list
    WJ_PROC_LINK_S linkHash;  // hash bucket
    WJ_PROC_LINK_S linkCnnt;  // connect list
    uint32_t session;         // session index << 16 | cookie; 0 never matches
    uint32_t lastSend;
    uint32_t lastRecv;
    uint32_t lastRefresh;
    uint32_t probeSecond;
    uint32_t probeCount;
    uint32_t remoteType;  // type asked of the peer in connect messages
    uint32_t pathFlag;
    WJ_ADDR_S addrPeer;   // the key: the peer's main address
    WJ_ADDR_S addrOwn;    // this node as the peer sees it
    WJ_ADDR_S addrSeen;   // where packets to the peer go
    uint32_t type;        // current address type, 6 while not connected
    uint32_t trying;
    uint32_t trySecond;
    WJ_ADDR_S addrProxy;
    // Where a path that is up may move: the address our proxy introduced for the
    // peer (second of the introduction), and the last address the peer asked from
    // off its path (type, second).
    WJ_ADDR_S addrIntro;
    uint32_t introSecond;
    WJ_ADDR_S addrAsked;
    uint32_t askedType;
    uint32_t askedSecond;
    // Second of the last fast connect that a session packet of the peer made us send.
    uint32_t fastSecond;
    // Second of the fast connects that connect messages in the peer's name made us
    // send, and their number in it (at most kAskPerSecond).
    uint32_t askSecond;
    uint32_t askCount;
  };

  CWJProcPeers() : m_List(), m_pHash(nullptr), m_Cnnt(), m_uCount(0) {}
  ~CWJProcPeers() { delete[] m_pHash; }
  CWJProcPeers(const CWJProcPeers&) = delete;
  CWJProcPeers& operator=(const CWJProcPeers&) = delete;

  // Makes the hash anew; false when there is no room for it.
  bool Open(const CWJProcLocked& held);
  // Every peer goes, then the hash.
  void Close(const CWJProcLocked& held);
  bool IsOpen(const CWJProcLocked& held) const { return m_pHash != nullptr; }
  // Readable without the mutex (a count for tests and the layers above).
  uint32_t Count() const { return m_uCount; }

  PEER_S* Find(const CWJProcLocked& held, const WJ_ADDR_S& addr);
  // The connected peer on type whose path is at seen, another address than its main one
  // (client mode: a few peers, walked).
  PEER_S* FindSeen(const CWJProcLocked& held, uint32_t type, const WJ_ADDR_S& seen);
  // Enters a new record (its addrPeer set) into the hash and the list.
  void Insert(const CWJProcLocked& held, PEER_S* peer);
  // Takes a record off every list and deletes it.
  void Free(const CWJProcLocked& held, PEER_S* peer);

  PEER_S* First(const CWJProcLocked& held) const { return CWJProcList::Head<PEER_S>(m_List); }
  static PEER_S* Next(PEER_S* peer) { return CWJProcList::Next<PEER_S, &PEER_S::linkList>(peer); }
  // The connect list.
  void CnntAdd(const CWJProcLocked& held, PEER_S* peer);
  void CnntRemove(const CWJProcLocked& held, PEER_S* peer);
  PEER_S* CnntFirst(const CWJProcLocked& held) const { return CWJProcList::Head<PEER_S>(m_Cnnt); }
  static PEER_S* CnntNext(PEER_S* peer) { return CWJProcList::Next<PEER_S, &PEER_S::linkCnnt>(peer); }

  // The session the record is for: the record keeps the session layer's word.
  static WjSessionHandle SessionOf(const PEER_S* peer) { return WjSessionHandle::FromRaw(peer->session); }

  static uint32_t HashOf(const WJ_ADDR_S& a);

 private:
  WJ_PROC_LIST_S m_List;
  WJ_PROC_LIST_S* m_pHash;
  WJ_PROC_LIST_S m_Cnnt;
  uint32_t m_uCount;
};
