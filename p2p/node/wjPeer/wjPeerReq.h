// The application's requests on peer objects that need more than the table: calls and
// messages to a peer, setting a peer's address, digests and checks of a peer's state.
#pragma once

#include <cstdint>

#include "p2p/node/wjPeer/wjPeerResolve.h"
#include "p2p/node/wjPeer/wjPeerEnv.h"
#include "p2p/node/wjPeer/wjPeerTable.h"

class CWJPeerSessions;
class CWJPeerSync;

class CWJPeerReq {
 public:
  using ENTRY_S = CWJPeerTable::ENTRY_S;

  CWJPeerReq(CWJPeerEnv& env, CWJPeerTable& table, CWJPeerSessions& sessions, CWJPeerSync& sync,
             CWJPeerResolve& resolve)
      : m_env(env), m_table(table), m_sessions(sessions), m_sync(sync), m_resolve(resolve) {}
  CWJPeerReq(const CWJPeerReq&) = delete;
  CWJPeerReq& operator=(const CWJPeerReq&) = delete;

  uint32_t Call(ENTRY_S& e, const void* data, uint32_t size, uint32_t param);
  uint32_t Message(ENTRY_S& e, const void* data, uint32_t size, uint32_t param);
  uint32_t SetAddr(ENTRY_S& e, const void* data, uint32_t size);
  // form 1 generates a digest for the owner, 0 verifies the one it gave.
  uint32_t Digest(ENTRY_S& e, uint32_t form, const void* data, uint32_t size, uint32_t param);
  uint32_t CheckInfo(ENTRY_S& e, const void* data, uint32_t size);

 private:
  CWJPeerEnv& m_env;
  CWJPeerTable& m_table;
  CWJPeerSessions& m_sessions;
  CWJPeerSync& m_sync;
  CWJPeerResolve& m_resolve;
};
