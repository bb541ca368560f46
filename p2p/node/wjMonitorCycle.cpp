/*
 * Keeps the instance's node logged in by replacing it whenever something fails. MsgRestart takes
 * the old node down and either starts a new one at once or leaves a count that Timer runs down.
 * Log-in failures, call failures and server notices do not touch the node themselves; they ask for
 * a restart through m_msgs, which comes back to MsgRestart on the message thread. The log-in flag
 * in m_state pairs the login and logout events, so that each is posted only on a change.
 */
#include "p2p/node/wjMonitorCycle.h"

#include <cstring>

#include "p2p/node/wjMonitorEvents.h"
#include "p2p/node/wjMonitorInfo.h"
#include "p2p/node/wjMonitorMsgs.h"
#include "p2p/node/wjMonitorNode.h"
#include "p2p/node/wjMonitorSessTable.h"
#include "p2p/node/wjMonitorState.h"
#include "p2p/node/wjMonitorText.h"
#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjUtil.h"
#include "p2p/wj.h"

void CWJMonitorCycle::Timer(const WjMonitorLocked& locked) {
  if (m_uRestartCount) {
    // Zero means that no start is waiting; a count of 3 starts the node on the third call. A
    // failed start goes back through MsgRestart, which cleans up and waits 5 more.
    if (--m_uRestartCount == 0 && !NodeStart(locked)) m_msgs.Restart(5);
  }
}

void CWJMonitorCycle::MsgRestart(const WjMonitorLocked& locked, uint32_t uDelay) {
  NodeStop(locked, 30);
  if (uDelay) {
    dprintf_level(0, "Monitor::MsgRestart, uDelay=%u", uDelay);
    m_uRestartCount = uDelay;
    return;
  }
  // A start that fails at once (an unresolvable server, say) waits as after
  // any failed start instead of retrying in a busy loop.
  if (!NodeStart(locked)) {
    dprintf_level(0, "Monitor::MsgRestart, uDelay=%u", 5u);
    m_uRestartCount = 5;
  }
}

void CWJMonitorCycle::MsgLoginReply(const WjMonitorLocked& locked, uint32_t uResult) {
  if (uResult == 0) {
    if (!m_state.LoggedIn()) {
      // Posting ahead of the flag is harmless: the reader checks the flag under the instance lock,
      // which is held here until both are done.
      m_events.Post(EV_SERVICE, 0, WJ_EVENT_LOGIN, 0);
      m_state.SetLoggedIn(1);
    }
    m_uRetry = 0;
    IWJNode* node = m_node.Node();
    WjObjHandle server = m_node.ServerObject();
    if (node && !server.IsNone()) {
      uint32_t r = node->ObjectRequest(server.Raw(), 38, nullptr, 0, 0xFFFF0000u);
      if (static_cast<int32_t>(r) > 0) dprintf_level(0, "MonitorNode: PeerGetInfo: iErr=%d", static_cast<int>(r));
    }
    m_table.CheckAll(locked);
    return;
  }
  dprintf_level(0, "Monitor::MsgLoginReply, uErr=%u", uResult);
  bool timeout = uResult == 11 || uResult == 12 || uResult == 14;
  if (timeout) wjLogOut(3, "Monitor: LoginReply, Login timeout or network error.");
  uint32_t step = (timeout && m_state.Mode() == 0) ? 5 : 10;
  // The wait grows with the failures in a row: the first restarts at once, then come 5, 10, 15 and
  // so on up to 300 for a timeout in mode 0, otherwise 10, 20, 30 up to 600. A successful log-in
  // sets the count back.
  m_msgs.Restart(step * m_uRetry);
  if (m_uRetry < 60) ++m_uRetry;
}

void CWJMonitorCycle::MsgCallReply(uint32_t uResult) {
  if (uResult && m_state.LoggedIn() && (uResult == 11 || uResult == 12)) m_msgs.Restart(1);
}

void CWJMonitorCycle::MsgServerNotify(const char* text) {
  if (!m_state.LoggedIn()) return;
  dprintf_level(0, "Monitor: MsgServerNotify, Msg=%s", text);
  char cmd[WJ_MON_NAME_SIZE];
  if (wjMonitorCommand(text, cmd, sizeof cmd) && std::strcmp(cmd, "Restart") == 0) m_msgs.Restart(1);
}

// Returns 0 on failure without arranging another try; that is left to Timer and MsgRestart.
uint32_t CWJMonitorCycle::NodeStart(const WjMonitorLocked& locked) {
  dprintf_level(0, "Monitor: NodeStart");
  // Both queues are emptied before the node is made, so that nothing the new node posts is lost.
  m_msgs.Drop();
  m_events.Drop();
  WJ_ADDR_S svr{};
  uint32_t isName = 0;
  if (!wjDomainToAddr(m_state.Server().c_str(), WJ_IPVER_NONE, &svr, &isName)) {
    dprintf_level(0, "Monitor: NodeStart: Parse server addr failed. SvrAddr=%s", m_state.Server().c_str());
    return 0;
  }
  tagWJ_RELAY_INFO_S relay[WJ_MON_RELAY_MAX];
  uint32_t count = wjMonitorParseRelay(m_state.Relay().c_str(), relay, WJ_MON_RELAY_MAX);
  // Without a usable relay list the server's own address serves as two relays: type 0 on port 443
  // and type 1 on port 8000.
  if (count == 0) {
    const uint16_t ports[2] = {443, 8000};
    for (uint32_t i = 0; i < 2; ++i) {
      WJ_ADDR_S a = svr;
      a.port = ports[i];
      std::memset(&relay[i], 0, sizeof relay[i]);
      relay[i].type = i;
      relay[i].load = 0;
      wjAddrToStr(&a, relay[i].addr, sizeof relay[i].addr);
    }
    count = 2;
  }
  if (!m_node.Initialize(SESS_MAX, "wjMonitorSvr", svr, m_state.Class().c_str(), relay, count, m_state.Settings())) {
    dprintf_level(0, "Monitor: NodeStart: Init node failed");
    return 0;
  }
  if (!m_node.Login(m_state.Self().c_str(), m_state.Pass().c_str(), "")) {
    dprintf_level(0, "Monitor: NodeStart: Login failed");
    NodeStop(locked, 0);
    return 0;
  }
  dprintf_level(0, "Monitor: NodeStart success");
  return 1;
}

void CWJMonitorCycle::NodeStop(const WjMonitorLocked& locked, uint32_t uPauseMs) {
  dprintf_level(0, "Monitor: NodeStop");
  if (m_state.LoggedIn()) {
    m_events.Post(EV_SERVICE, 0, WJ_EVENT_LOGOUT, 0);
    m_state.SetLoggedIn(0);
  }
  if (m_node.Node()) m_node.Logout();
  // The pause lies between log-out and destruction, and the instance lock stays held throughout,
  // so other callers wait it out too.
  if (uPauseMs) wjSleep(uPauseMs);
  m_node.Clean();
  // The node's objects are gone with it.
  m_table.NodeGone(locked);
  m_info.Reset(locked);
}
