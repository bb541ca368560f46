// What a driver received, on its way in: a relay wrapper comes off (it names the
// sender itself, so it counts only from the relays and servers this node uses or
// on the peer's own path), connect messages go to their part, and a session packet
// goes up under the session of its peer. The steps that read the tables need the
// manager's mutex held: the token says so.
#pragma once

#include <cstdint>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjHandle.h"
#include "p2p/transport/wjSockProc/wjProcAdmit.h"
#include "p2p/transport/wjSockProc/wjProcBackCnnt.h"
#include "p2p/transport/wjSockProc/wjProcCnntMsg.h"
#include "p2p/transport/wjSockProc/wjProcEnv.h"
#include "p2p/transport/wjSockProc/wjProcPeers.h"
#include "p2p/transport/wjUtil.h"

class CWJProcRecv {
 public:
  using PEER_S = CWJProcPeers::PEER_S;

  // A packet with its wrapper off.
  struct PKT_S {
    WJ_BUF_S buf;    // what follows the wrapper
    WJ_ADDR_S src;   // the sender: the wrapper's, or the datagram's
    WJ_ADDR_S via;   // where the datagram came from
    uint32_t kind;   // WJ_SOCK_KIND_SESSION or WJ_SOCK_KIND_CONNECT
    bool wrapped;
  };

  CWJProcRecv(CWJProcEnv& env, CWJProcPeers& peers, CWJProcBackCnnt& back, CWJProcAdmit& admit,
              CWJProcCnntMsg& cnnt)
      : m_Env(env), m_Peers(peers), m_Back(back), m_Admit(admit), m_Cnnt(cnnt) {}
  CWJProcRecv(const CWJProcRecv&) = delete;
  CWJProcRecv& operator=(const CWJProcRecv&) = delete;

  // Takes the wrapper off a datagram from from; false for what is neither a session
  // packet nor a whole connect message (nothing of it is read further).
  static bool Open(const WJ_ADDR_S& from, const WJ_BUF_S& buf, PKT_S* out);
  // A connect message on type: to its part, where its wrapper may be believed.
  void Connect(const CWJProcLocked& held, uint32_t type, const PKT_S& pkt);
  // A session packet on type: true when it goes up, with the session of its peer in
  // *session (none: no peer known, its sender then kept for a back connect), and
  // *refresh 1 where interval seconds have passed since the peer's last refresh.
  // pkt.src becomes the peer's main address where the peer was found under another.
  bool Session(const CWJProcLocked& held, uint32_t type, PKT_S& pkt, uint32_t interval, WjSessionHandle* session,
               uint32_t* refresh);

 private:
  CWJProcEnv& m_Env;
  CWJProcPeers& m_Peers;
  CWJProcBackCnnt& m_Back;
  CWJProcAdmit& m_Admit;
  CWJProcCnntMsg& m_Cnnt;
};
