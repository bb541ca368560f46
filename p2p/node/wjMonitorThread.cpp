/*
 * Runs the monitor's loop on this thread and returns its result.
 */
#include "p2p/node/wjMonitorThread.h"

#include "p2p/node/wjMonitor.h"

uint32_t CWJMonitorThread::Proc() { return m_pMonitor->ThreadProc(); }
