#include "p2p/node/wjMonitorSessTimers.h"

#include <vector>

#include "p2p/node/wjMonitorInfo.h"
#include "p2p/node/wjMonitorSessTable.h"
#include "p2p/node/wjMonitorState.h"
#include "p2p/transport/wjLog.h"
#include "p2p/wj.h"

void CWJMonitorSessTimers::Run(const WjMonitorLocked& locked) {
  uint32_t mode = m_state.Mode();
  if (mode == 0) Client(locked);
  else if (mode == 1) Camera(locked);
}

void CWJMonitorSessTimers::Client(const WjMonitorLocked& locked) {
  m_info.Timer(locked);
  for (uint32_t i : std::vector<uint32_t>(m_table.Used(locked))) {
    CWJMonitorSessTable::SESS_S& s = m_table.At(locked, i);
    if (s.state == SS_FREE) continue;
    uint32_t flags = s.flags;
    ++s.idle;
    if (flags & SF_IN_STEP) {
      if (s.idle >= 5) {
        s.idle = 0;
        // A peer that does not answer cannot take writes now; what is in step
        // and what waits to be read stay as they are.
        if (m_table.CheckPeer(locked, i)) s.flags &= ~SF_WRITABLE;
        m_table.SendActive(locked, i);
      }
    } else if (s.idle > m_state.OpenTimeout()) {
      dprintf_level(0, "Monitor: TimerClient, Drop session, strPeer=%s", s.peerName.c_str());
      m_table.Close(locked, i);
    } else {
      if (s.idle % 2 == 0) m_table.CheckStatus(locked, i);
      if (m_state.LoggedIn() && !s.reported && !s.peer.IsNone()) m_table.PeerGetInfoRequest(s.peer);
    }
  }
}

void CWJMonitorSessTimers::Camera(const WjMonitorLocked& locked) {
  m_info.Timer(locked);
  for (uint32_t i : std::vector<uint32_t>(m_table.Used(locked))) {
    CWJMonitorSessTable::SESS_S& s = m_table.At(locked, i);
    if (s.state == SS_FREE) continue;
    if (++s.idle >= 16) {
      dprintf_level(0, "Monitor: TimerCamera, Drop session, strPeer=%s", s.peerName.c_str());
      m_table.Close(locked, i);
      continue;
    }
    // A connected session out of step (its data object withdrawn, or its writes finding no
    // peer) is offered again every second second; one that stays so beyond the open time-out
    // is closed, so that the host hears of it and the client opens it anew.
    if (s.state != SS_CONNECTED || (s.flags & SF_IN_STEP)) {
      s.unsync = 0;
    } else if (++s.unsync > m_state.OpenTimeout()) {
      dprintf_level(0, "Monitor: TimerCamera, Drop session out of step, strPeer=%s", s.peerName.c_str());
      m_table.Close(locked, i);
    } else if (s.unsync % 2 == 0 && !s.data.IsNone()) {
      m_table.CheckStatus(locked, i);
    }
  }
}
