// Proof that a lock is held. Only the lock class named makes one, so a method that takes a
// const WjLocked<Lock>& cannot be called by code that has not taken that lock: the compiler
// checks the rule the comments used to state. Each lock names its own token (WjNodeLocked,
// WjSessLocked, ...), so a token of one lock never stands for another.
#pragma once

template <class Lock>
class WjLocked {
 public:
  WjLocked(const WjLocked&) = delete;
  WjLocked& operator=(const WjLocked&) = delete;

 private:
  friend Lock;
  WjLocked() = default;
};
