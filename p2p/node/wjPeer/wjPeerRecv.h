// What peers send the peer class: who may send what, and the messages to their parts —
// sync, login and status to theirs; calls, replies, messages and errors here, with the
// owner's answer to a call on its way back.
#pragma once

#include <cstdint>
#include <memory>

#include "p2p/node/wjPeer/wjPeerEnv.h"
#include "p2p/node/wjPeer/wjPeerTable.h"

class CWJPeerLogin;
class CWJPeerStatus;
class CWJPeerSync;

class CWJPeerRecv {
 public:
  using ENTRY_S = CWJPeerTable::ENTRY_S;

  CWJPeerRecv(CWJPeerEnv& env, CWJPeerTable& table, CWJPeerLogin& login, CWJPeerStatus& status, CWJPeerSync& sync)
      : m_env(env), m_table(table), m_login(login), m_status(status), m_sync(sync) {}
  CWJPeerRecv(const CWJPeerRecv&) = delete;
  CWJPeerRecv& operator=(const CWJPeerRecv&) = delete;

  // The receive buffer; false when memory runs out.
  bool Open();
  void Close() { m_recv.reset(); }

  // One message of priority `priority` waiting from the peer object `peer`: non-zero read
  // (or refused), 0 when there is nothing to read.
  uint32_t Receive(uint32_t peer, uint32_t priority);
  // The owner's answer to a call a peer made (the unit keeps the caller).
  uint32_t CallAnswer(uint32_t unit, uint32_t error, const void* data, uint32_t size);

 private:
  void RecvCall(ENTRY_S& e, uint32_t extra, uint32_t len);
  void RecvReply(ENTRY_S& e, uint32_t param, uint32_t extra, uint32_t len);
  void RecvMessage(ENTRY_S& e, uint32_t len);
  // One message through a unit on `object` to one peer, freed after the send; true when sent.
  bool SendPeerReply(uint32_t object, uint16_t code, uint32_t peer, uint32_t extra, uint16_t param, const void* data,
                     uint32_t len);

  CWJPeerEnv& m_env;
  CWJPeerTable& m_table;
  CWJPeerLogin& m_login;
  CWJPeerStatus& m_status;
  CWJPeerSync& m_sync;
  // Not zero-filled: a page of it is taken only when a message reaches it.
  std::unique_ptr<uint8_t[]> m_recv;
};
