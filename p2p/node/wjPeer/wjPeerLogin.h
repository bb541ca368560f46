// Login, logout and keep-alive. A client logs in to its one server peer with the
// application's user and password and keeps the login alive; a server hands each client's
// login to its owner, answers with the owner's word, counts its users and logs out the
// silent ones.
#pragma once

#include <cstdint>
#include <string>

#include "p2p/node/wjPeer/wjPeerEnv.h"
#include "p2p/node/wjPeer/wjPeerTable.h"

class CWJPeerSync;

class CWJPeerLogin {
 public:
  using ENTRY_S = CWJPeerTable::ENTRY_S;

  CWJPeerLogin(CWJPeerEnv& env, CWJPeerTable& table, CWJPeerSync& sync) : m_env(env), m_table(table), m_sync(sync) {}
  CWJPeerLogin(const CWJPeerLogin&) = delete;
  CWJPeerLogin& operator=(const CWJPeerLogin&) = delete;

  void SetClientInfo(const char* text) { m_clientInfo = text ? text : ""; }
  uint32_t LoggedIn() const { return m_loggedIn; }
  bool Pending() const { return m_loginPending != 0; }
  uint32_t Users() const { return m_users; }
  // Ends the login in progress (its waiter finished) and forgets the user.
  void Reset();
  // Back to no login, no users.
  void Clear();

  // Client.
  uint32_t ReqLogin(ENTRY_S& e, const void* data, uint32_t size, uint32_t param);
  uint32_t ReqLogout(ENTRY_S& e);
  // Sends the pending login once the server's session is ready for it.
  void SendLogin();
  // The server's session connected: a pending login is sent again.
  void ServerConnected();
  // The server's peer object came into step: the pending login goes, or the login is kept alive.
  void ServerInStep(ENTRY_S& server);
  // The login's waiter ran out.
  void TimedOut(ENTRY_S& server, uint32_t param);
  void RecvReply(ENTRY_S& e, const uint8_t* data, uint32_t param, uint32_t extra, uint32_t len);
  // The server says we are not logged in: the owner hears the login is over.
  void NotLoggedIn();
  // The server's session dropped or our address changed.
  void ServerLost(ENTRY_S& server);

  // Server.
  void RecvRequest(ENTRY_S& e, const uint8_t* data, uint32_t extra, uint32_t len);
  // The owner's answer to a login (the unit keeps the client).
  uint32_t OwnerAnswer(uint32_t unit, uint32_t error, const void* data, uint32_t size);
  // Logs the entry's client out: the owner hears of it.
  void Logout(ENTRY_S& e);
  uint32_t OwnerLogoutDone(uint32_t unit);

  // Once a second.
  void Tick(uint32_t seconds);

 private:
  bool SendActive();
  void ResetStatus(ENTRY_S& e, bool groupRemoval);
  void CheckExpire();

  CWJPeerEnv& m_env;
  CWJPeerTable& m_table;
  CWJPeerSync& m_sync;
  std::string m_clientInfo;
  uint32_t m_maxUsers = CWJPeerTable::MAX_USERS;
  uint32_t m_users = 0;
  uint32_t m_loginPending = 0, m_loginSendPending = 0, m_loginWaiter = 0;
  std::string m_user, m_password, m_param;
  uint32_t m_loggedIn = 0;
  uint32_t m_activePeriod = 30;
  uint32_t m_activeCounter = 0;
  uint32_t m_expiryCounter = 0;
};
