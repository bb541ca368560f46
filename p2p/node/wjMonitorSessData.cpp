#include "p2p/node/wjMonitorSessData.h"

#include <cstring>

#include "p2p/node/wjData/wjDataMsg.h"
#include "p2p/node/wjMonitorEvents.h"
#include "p2p/node/wjMonitorLock.h"
#include "p2p/node/wjMonitorNode.h"
#include "p2p/node/wjMonitorSessTable.h"
#include "p2p/node/wjMonitorState.h"
#include "p2p/transport/wjLog.h"
#include "p2p/wj.h"

namespace {

bool Positive(uint32_t r) { return static_cast<int32_t>(r) > 0; }

int MapWrite(uint32_t r) {
  switch (r) {
    case 2: return WJ_ERROR_BADPARAM;
    case 6: return WJ_ERROR_NOTCONN;
    case 14: return WJ_ERROR_REFUSED;
    case 19: return WJ_ERROR_BUSY;
    default: return WJ_ERROR_SYSTEM;
  }
}

int MapRead(uint32_t r) {
  switch (r) {
    case 2: return WJ_ERROR_BADPARAM;
    case 6: return WJ_ERROR_NOTCONN;
    case 14: return WJ_ERROR_REFUSED;
    case 19: return WJ_ERROR_BUFSIZE;
    case 24: return WJ_ERROR_NODATA;
    default: return WJ_ERROR_SYSTEM;
  }
}

}  // namespace

// --- synchronisation and data events

void CWJMonitorSessData::MsgDataSync(const WjMonitorLocked& locked, WjObjHandle data, uint32_t action) {
  if (!m_state.LoggedIn()) return;
  uint32_t i = m_table.ByData(locked, data);
  if (i == NO_SESS) {
    dprintf_level(0, "Monitor::MsgDataSync, Data object not exist. uDataObj=%u", data.Raw());
    return;
  }
  CWJMonitorSessTable::SESS_S& s = m_table.At(locked, i);
  const uint32_t id = m_table.ID(locked, i);
  if (action) {
    if (s.state == SS_OPENING) {
      s.state = SS_CONNECTED;
      m_events.Post(EV_SESSION, id, WJ_EVENT_CONNECT, 4);
      m_table.PeerGetInfoRequest(s.peer);
      dprintf_level(0, "Monitor::MsgDataSync, Connected. DataObj=%s, uStamp=%u", s.dataName.c_str(), wjMonitorStamp());
    }
    if (s.state == SS_CONNECTED) {
      s.flags &= ~(SF_DATA_SET | SF_NO_SYNC_LOGGED);
      s.flags |= SF_IN_STEP | SF_WRITABLE;
      std::memset(s.pending, 0, sizeof s.pending);
      // Data that arrived while out of step is told now (the event checks it still waits).
      for (uint32_t p = 0; p < 4; ++p)
        if (s.flags & (1u << (12 + p))) m_events.Post(EV_SESSION, id, WJ_EVENT_READ, p);
    }
  } else if (s.state == SS_CONNECTED && !(s.flags & SF_DATA_SET)) {
    WJ_STRING name(s.dataName);
    m_table.Close(locked, i);
    dprintf_level(0, "Monitor::MsgDataSync, Disconnected. DataObj=%s, uStamp=%u", name.c_str(), wjMonitorStamp());
  } else if (s.state == SS_CONNECTED) {
    // The data object just set again (a second open) was withdrawn by the peer: the session
    // stays, but out of step, so that the timers offer it again and drop it if that fails.
    // Marked in step, its writes would find no peer for ever and nothing would tell.
    s.flags &= ~(SF_IN_STEP | SF_WRITABLE);
    dprintf_level(0, "Monitor::MsgDataSync, Out of step. DataObj=%s, uStamp=%u", s.dataName.c_str(), wjMonitorStamp());
  }
  s.idle = 0;
}

void CWJMonitorSessData::MsgDataEvent(const WjMonitorLocked& locked, WjObjHandle data, uint32_t method,
                                      uint32_t priority) {
  if (!m_state.LoggedIn()) return;
  uint32_t i = m_table.ByData(locked, data);
  if (i == NO_SESS) {
    dprintf_level(0, "Monitor::MsgDataEvent, Data object not exist. uDataObj=%u", data.Raw());
    return;
  }
  CWJMonitorSessTable::SESS_S& s = m_table.At(locked, i);
  bool ready = s.state == SS_CONNECTED && (s.flags & SF_IN_STEP) && priority < 4;
  if (method == WJ_DATA_EXT_ACKED) {
    dprintf_level(1, "Monitor::MsgDataEvent, write event. Peer=%s, uPrio=%u, uStamp=%u", s.peerName.c_str(), priority,
                  wjMonitorStamp());
    if (ready) {
      s.flags |= 1u << (8 + priority);
      m_events.Post(EV_SESSION, m_table.ID(locked, i), WJ_EVENT_WRITE, priority);
    } else if (!(s.flags & SF_NO_SYNC_LOGGED)) {
      s.flags |= SF_NO_SYNC_LOGGED;
      dprintf_level(0, "Monitor::MsgDataEvent, write event. no sync");
    }
    if (priority < 4 && s.pending[priority] > 0) --s.pending[priority];
  } else if (method == WJ_DATA_EXT_WAITING) {
    dprintf_level(1, "Monitor::MsgDataEvent, read event. Peer=%s, uPrio=%u, uStamp=%u", s.peerName.c_str(), priority,
                  wjMonitorStamp());
    if (ready) {
      s.flags |= 1u << (12 + priority);
      m_events.Post(EV_SESSION, m_table.ID(locked, i), WJ_EVENT_READ, priority);
    } else {
      // Kept for the moment the session is in step again; one line per stretch,
      // however many arrivals announce it meanwhile. An opening session keeps it too: the
      // peer's first message may be told before the sync that connects the session, and the
      // kit tells an arrival once.
      if (s.state != SS_FREE && priority < 4) s.flags |= 1u << (12 + priority);
      if (!(s.flags & SF_NO_SYNC_LOGGED)) {
        s.flags |= SF_NO_SYNC_LOGGED;
        // Before the connect this is the order of a loaded machine, not a fault.
        dprintf_level(0, s.state == SS_OPENING ? "Monitor::MsgDataEvent, read event before the connect, kept"
                                               : "Monitor::MsgDataEvent, read event. no sync");
      }
    }
  }
}

// --- data

int CWJMonitorSessData::Connected(const WjMonitorLocked& locked, uint32_t uSessID, uint32_t* index, IWJNode** node) {
  *index = m_table.Live(locked, uSessID);
  *node = m_node.Node();
  if (*index == NO_SESS) return WJ_ERROR_BADSESS;
  if (m_table.At(locked, *index).state != SS_CONNECTED) return WJ_ERROR_NOTCONN;
  if (!*node) return WJ_ERROR_OFFLINE;
  return 0;
}

int CWJMonitorSessData::Write(uint32_t uSessID, const void* lpData, uint32_t uDataLen, uint32_t uPriority) {
  if (!lpData || uDataLen == 0 || uPriority > 3) {
    dprintf_level(0, "CWJMonitor::Write, iErr=WJ_ERROR_BADPARAM");
    return WJ_ERROR_BADPARAM;
  }
  dprintf_level(1, "CWJMonitor::Write, uSessID=%u, uDataLen=%u, uPriority=%u, uStamp=%u", uSessID, uDataLen,
                uPriority, wjMonitorStamp());
  if (int e = m_state.Usable()) return e;
  CWJMonitorLock::Guard g(m_lock);
  if (!g) return WJ_ERROR_SYSTEM;
  uint32_t i = 0;
  IWJNode* node = nullptr;
  int result = Connected(g.Token(), uSessID, &i, &node);
  if (result != 0) return result;
  CWJMonitorSessTable::SESS_S& s = m_table.At(g.Token(), i);
  WJ_DATA_IO_S io{const_cast<void*>(lpData), uDataLen, uPriority, 0};
  uint32_t r = node->ObjectRequest(s.data.Raw(), WJ_DATA_METHOD_WRITE, &io, sizeof io, 0);
  if (Positive(r)) {
    // No peer takes the data object's writes: it is out of step whatever was said, and the
    // timers offer it again (and drop the session if that fails).
    if (r == WJ_NODE_ERR_NOTAVAIL && (s.flags & SF_IN_STEP)) {
      s.flags &= ~(SF_IN_STEP | SF_WRITABLE);
      dprintf_level(0, "CWJMonitor::Write, no peer, out of step. Peer=%s", s.peerName.c_str());
    }
    return MapWrite(r);
  }
  result = static_cast<int>(io.length);
  if (result > 0) ++s.pending[uPriority];
  return result;
}

int CWJMonitorSessData::Read(uint32_t uSessID, void* lpBuf, uint32_t uBufLen, uint32_t* puPrio) {
  if (!lpBuf || !puPrio || uBufLen == 0) {
    dprintf_level(0, "CWJMonitor::Read, iErr=WJ_ERROR_BADPARAM");
    return WJ_ERROR_BADPARAM;
  }
  dprintf_level(1, "CWJMonitor::Read, uSessID=%u, uBufLen=%u, uStamp=%u", uSessID, uBufLen, wjMonitorStamp());
  if (int e = m_state.Usable()) return e;
  CWJMonitorLock::Guard g(m_lock);
  if (!g) return WJ_ERROR_SYSTEM;
  uint32_t i = 0;
  IWJNode* node = nullptr;
  int result = Connected(g.Token(), uSessID, &i, &node);
  if (result != 0) return result;
  WJ_DATA_IO_S io{lpBuf, uBufLen, 4, 0};
  uint32_t r = node->ObjectRequest(m_table.At(g.Token(), i).data.Raw(), WJ_DATA_METHOD_READ, &io, sizeof io, 0);
  if (Positive(r)) {
    // 24: nothing waits to be read, an answer and no fault.
    dprintf_level(r == WJ_NODE_ERR_NODATA ? 1 : 0, "CWJMonitorNode::DataRead, iErr=%d", static_cast<int>(r));
    return MapRead(r);
  }
  *puPrio = io.priority;
  return static_cast<int>(io.length);
}

int CWJMonitorSessData::Pend(uint32_t uSessID, uint32_t uPriority) {
  dprintf_level(1, "CWJMonitor::Pend, uSessID=%u, uPriority=%u, uStamp=%u", uSessID, uPriority, wjMonitorStamp());
  if (uPriority > 3) return WJ_ERROR_BADPARAM;
  if (int e = m_state.Usable()) return e;
  CWJMonitorLock::Guard g(m_lock);
  if (!g) return WJ_ERROR_SYSTEM;
  uint32_t i = m_table.Live(g.Token(), uSessID);
  return i == NO_SESS ? WJ_ERROR_SYSTEM : static_cast<int>(m_table.At(g.Token(), i).pending[uPriority]);
}
