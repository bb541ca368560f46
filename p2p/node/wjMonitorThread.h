// The message thread of a monitor instance: it runs the instance's loop.
#pragma once

#include <cstdint>

#include "p2p/transport/wjThread.h"

class CWJMonitor;

class CWJMonitorThread : public CWJThread {
 public:
  explicit CWJMonitorThread(CWJMonitor* m) : m_pMonitor(m) {}
  ~CWJMonitorThread() override {}
  uint32_t Proc() override;

 private:
  CWJMonitor* m_pMonitor;
};
