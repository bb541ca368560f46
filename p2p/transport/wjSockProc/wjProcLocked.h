// Proof that the connection manager's mutex is held. Only the lock makes one
// (CWJProcLock), and only a guard that holds it gives it out, so a part's method
// that takes a const CWJProcLocked& cannot be called by code that has not taken
// the mutex: the compiler checks the rule.
#pragma once

class CWJProcLock;

class CWJProcLocked {
 public:
  CWJProcLocked(const CWJProcLocked&) = delete;
  CWJProcLocked& operator=(const CWJProcLocked&) = delete;

 private:
  friend class CWJProcLock;
  CWJProcLocked() = default;
};
