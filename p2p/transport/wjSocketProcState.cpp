// The connection manager's connect procedure: the try and the one-second timer
// of each connect record, the drivers' address updates and connect results, the
// stale-path check and the path-upgrade probe, and the connect messages.
//
// In server mode every peer is reached directly on the main type and the try and
// the timer are done at once; the server only forwards connect messages between
// the clients it knows and answers MainRequests. A client tries the address types
// of its proxy's family in turn, each for its try time, with the connect messages
// through the proxy.
#include <cstring>

#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSockProc/wjProcAddr.h"
#include "p2p/transport/wjSocketProc.h"
#include "p2p/transport/wjSocketProcMsg.h"





















void CWJSocketProc::OnAddrUpdate(uint32_t type, const WJ_ADDR_S* address) {
  if (type >= 6 || !m_Env.Init() || !Lock()) return;
  uint32_t report = 0;
  m_Path.AddrUpdate(Held(), type, address, &report);
  Unlock();
  if (report == 2 && m_Env.Sink()) m_Env.Sink()->ReportPush(0xFFFFFF, 2);
}

void CWJSocketProc::OnConnect(uint32_t type, const WJ_ADDR_S* peer, uint32_t action) {
  if (type >= 6 || !peer || !m_Env.Init() || !Lock()) return;
  m_Path.Connect(Held(), type, *peer, action);
  Unlock();
}

uint32_t CWJSocketProc::Ctrl(SOCK_PEER_S* peer, uint32_t action) {
  if (action != 0) return 0;
  if (!peer || !m_Env.Init() || !Lock()) return 1;
  m_Path.CheckStale(Held(), peer);
  Unlock();
  return 1;
}

