// The connection manager's socket thread: it waits on the message socket and the
// drivers' sockets, runs the one-second step (the drivers' timers, the connect
// procedure, the connect messages' budget), carries out the commands posted to it
// and hands each ready socket to its driver.
#pragma once

#include <cstdint>

#include "p2p/transport/wjSockProc/wjProcCnntMsg.h"
#include "p2p/transport/wjSockProc/wjProcDrivers.h"
#include "p2p/transport/wjSockProc/wjProcEnv.h"
#include "p2p/transport/wjSockProc/wjProcMsgPort.h"
#include "p2p/transport/wjSockProc/wjProcPath.h"
#include "p2p/transport/wjSockProc/wjProcSocks.h"
#include "p2p/transport/wjThread.h"

class CWJProcLoop : public CWJThread {
 public:
  enum : uint32_t { kThreadPriority = 50 };

  CWJProcLoop(CWJProcEnv& env, CWJProcDrivers& drivers, CWJProcSocks& socks, CWJProcMsgPort& port,
              CWJProcPath& path, CWJProcCnntMsg& cnnt)
      : m_Env(env), m_Drivers(drivers), m_Socks(socks), m_Port(port), m_Path(path), m_Cnnt(cnnt),
        m_uRunning(0) {}
  ~CWJProcLoop() override {}

  // Starts the thread (the manager runs and its port is open); false when it could not.
  bool Begin();
  // Asks the thread to stop through the port and waits for it to end; the manager
  // no longer runs by then.
  void End();
  bool Running() const { return m_uRunning != 0; }

  // The one-second step as the socket thread runs it.
  void Tick();

 private:
  uint32_t Proc() override;
  // One message of the port; false for the stop command.
  bool MessageProc();

  CWJProcEnv& m_Env;
  CWJProcDrivers& m_Drivers;
  CWJProcSocks& m_Socks;
  CWJProcMsgPort& m_Port;
  CWJProcPath& m_Path;
  CWJProcCnntMsg& m_Cnnt;
  uint32_t m_uRunning;
};
