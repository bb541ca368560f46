// Proof that a monitor instance's lock is held. Only the lock makes one
// (CWJMonitorLock), so a method of the instance's parts that takes one cannot
// be called by code that has not taken the lock.
#pragma once

class CWJMonitorLock;

class WjMonitorLocked {
 public:
  WjMonitorLocked(const WjMonitorLocked&) = delete;
  WjMonitorLocked& operator=(const WjMonitorLocked&) = delete;

 private:
  friend class CWJMonitorLock;
  WjMonitorLocked() = default;
};
