// Where a peer is: a client asks its server for a peer's status (its address, type and
// relay) and binds the entry to what the answer says; the server answers from its own
// table or asks its owner. A GetInfo is held until the answer is in and the session it
// gave has a path, for a few seconds at most.
#pragma once

#include <cstdint>
#include <string>

#include "p2p/node/wjPeer/wjPeerResolve.h"
#include "p2p/node/wjPeer/wjPeerEnv.h"
#include "p2p/node/wjPeer/wjPeerTable.h"

class CWJPeerLogin;
class CWJPeerSessions;
class CWJPeerSync;

class CWJPeerStatus {
 public:
  using ENTRY_S = CWJPeerTable::ENTRY_S;
  // How long a GetInfo waits for a lookup, and then for the path of the session it made, in seconds.
  enum : uint32_t { kInfoWait = 5 };

  CWJPeerStatus(CWJPeerEnv& env, CWJPeerTable& table, CWJPeerSessions& sessions, CWJPeerSync& sync, CWJPeerLogin& login,
                CWJPeerResolve& resolve)
      : m_env(env), m_table(table), m_sessions(sessions), m_sync(sync), m_login(login), m_resolve(resolve) {}
  CWJPeerStatus(const CWJPeerStatus&) = delete;
  CWJPeerStatus& operator=(const CWJPeerStatus&) = delete;

  // The address text a server hands out as its own in status replies.
  uint32_t SetLocalAddr(const char* text);
  uint32_t GetLocalAddr(char* buffer, uint32_t size);

  // Client: asks the server where the entry's peer is; 1 asked (or nothing to ask), 0 no room.
  uint32_t Ask(ENTRY_S& e);
  // Asks, or leaves the question as the entry's work.
  void AskOrQueue(ENTRY_S& e);
  // The server's reply (the payload bytes) to the status request `extra`.
  void RecvReply(const uint8_t* data, uint32_t param, uint32_t extra, uint32_t len);
  // The status request of the entry found no answer in its time.
  void TimedOut(ENTRY_S& e);
  // The entry's peer is no longer in step where it was.
  void PeerOffline(ENTRY_S& e);

  // Server: a client's status request (the payload bytes), and the owner's answer about a
  // peer the server does not hold (the unit keeps the asker).
  void RecvRequest(ENTRY_S& e, const uint8_t* data, uint32_t extra, uint32_t len);
  uint32_t OwnerAnswer(uint32_t unit, uint32_t error, const void* data, uint32_t size);

  // GetInfo: answered now, or held (-1) until the lookup and the path are in.
  uint32_t ReqGetInfo(ENTRY_S& e, uint32_t param);
  // A held GetInfo is answered once it need wait no longer.
  void InfoCheck(ENTRY_S& e);

 private:
  uint32_t AnswerInfo(ENTRY_S& e, uint32_t param);
  bool InfoWaits(ENTRY_S& e);
  // The status request of the entry is over (answered or timed out).
  void LookupDone(ENTRY_S& e);
  void ApplyReply(ENTRY_S& t, const uint8_t* data, uint32_t param, uint32_t len);
  // The user count, enciphered for the asker's pair of stamps.
  uint16_t SealedCount(const ENTRY_S& asker);
  bool ReplyFor(ENTRY_S& asker, const ENTRY_S& target, uint32_t* len, uint8_t* out, uint32_t size);

  CWJPeerEnv& m_env;
  CWJPeerTable& m_table;
  CWJPeerSessions& m_sessions;
  CWJPeerSync& m_sync;
  CWJPeerLogin& m_login;
  CWJPeerResolve& m_resolve;
  std::string m_localAddr;
};
