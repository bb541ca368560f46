// What every part of the connection manager reads: its mutex, the session layer
// above it, whether it runs and in which mode, and its second (one per tick of the
// socket thread, read anywhere).
#pragma once

#include <atomic>
#include <cstdint>

#include "p2p/transport/wjSockProc/wjProcLock.h"
#include "p2p/transport/wjSockProc/wjProcSink.h"

class CWJProcEnv {
 public:
  CWJProcEnv() : m_pSink(nullptr), m_uInit(0), m_uServer(0), m_uSecond(0) {}
  CWJProcEnv(const CWJProcEnv&) = delete;
  CWJProcEnv& operator=(const CWJProcEnv&) = delete;

  CWJProcLock& Lock() { return m_Lock; }
  IWJSocketSink* Sink() const { return m_pSink; }
  void Attach(IWJSocketSink* sink) { m_pSink = sink; }
  uint32_t Init() const { return m_uInit; }
  void SetInit(uint32_t on) { m_uInit = on; }
  // 1 in server mode; set by Initialize.
  uint32_t Server() const { return m_uServer; }
  void SetServer(uint32_t on) { m_uServer = on; }
  uint32_t Second() const { return m_uSecond; }
  void Step() { ++m_uSecond; }
  void ResetSecond() { m_uSecond = 0; }

 private:
  CWJProcLock m_Lock;
  IWJSocketSink* m_pSink;
  std::atomic<uint32_t> m_uInit;
  uint32_t m_uServer;
  std::atomic<uint32_t> m_uSecond;
};
