// Proof that the session lock is held. Only the lock makes one (CWJSessLock::Lock),
// so a part's method that takes one as a parameter cannot be called by code that
// has not taken the lock: the compiler checks the rule the comments used to state.
#pragma once

class CWJSessLock;

class WjSessLocked {
 public:
  WjSessLocked(const WjSessLocked&) = delete;
  WjSessLocked& operator=(const WjSessLocked&) = delete;

 private:
  friend class CWJSessLock;
  WjSessLocked() = default;
};
