// Failures a test can ask of the monitor instances, and the hand-driven clock.
#pragma once

#include <atomic>
#include <cstdint>

// The next n takes of an instance lock, or the next n message and event posts, fail.
struct WJ_MONITOR_FAULTS_S {
  std::atomic<uint32_t> lockFail{0};
  std::atomic<uint32_t> postFail{0};
};
extern WJ_MONITOR_FAULTS_S g_monitorFaults;

// Tests drive the monitors' clock by hand (CWJMonitor::Tick) while this is set:
// no 50 ms timer is added for instances made meanwhile.
extern std::atomic<uint32_t> g_monitorManualTick;

// Takes one of the failures counted in n: true when one was asked for.
bool wjMonitorTakeFault(std::atomic<uint32_t>& n);
