// Proof that the node lock is held. Only the lock makes one (CWJNodeLock), so a
// method that takes one as a parameter cannot be called by code that has not
// taken the lock: the compiler checks the rule the comments used to state.
#pragma once

class CWJNodeLock;

class WjNodeLocked {
 public:
  WjNodeLocked(const WjNodeLocked&) = delete;
  WjNodeLocked& operator=(const WjNodeLocked&) = delete;

 private:
  friend class CWJNodeLock;
  WjNodeLocked() = default;
};
