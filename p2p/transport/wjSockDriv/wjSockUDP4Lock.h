// What the UDP/IPv4 driver's units share inside: the mutex guard and the
// address bytes for the log texts.
//
// The guard is also the token of the driver's lock rule: a method that needs the
// socket's mutex held takes a const CWJUdp4Lock&, which only a guard that holds it
// can give, and the state that mutex guards is reached only through such a token.
#pragma once

#include <pthread.h>

#include <cstdint>

// The four bytes of an address in network order, for the log texts.
#define WJ_IP4(a)                                                                                       \
  reinterpret_cast<const uint8_t*>(&(a).ip)[0], reinterpret_cast<const uint8_t*>(&(a).ip)[1],          \
      reinterpret_cast<const uint8_t*>(&(a).ip)[2], reinterpret_cast<const uint8_t*>(&(a).ip)[3]
#define WJ_IPN(v)                                                                                       \
  reinterpret_cast<const uint8_t*>(&(v))[0], reinterpret_cast<const uint8_t*>(&(v))[1],                \
      reinterpret_cast<const uint8_t*>(&(v))[2], reinterpret_cast<const uint8_t*>(&(v))[3]
// An address with its port, for "%u.%u.%u.%u:%u".
#define WJ_IP4P(a) WJ_IP4(a), static_cast<unsigned>((a).port)

class CWJUdp4Lock {
 public:
  explicit CWJUdp4Lock(pthread_mutex_t& m) : m_(m), ok_(pthread_mutex_lock(&m) == 0) {}
  ~CWJUdp4Lock() {
    if (ok_) pthread_mutex_unlock(&m_);
  }
  CWJUdp4Lock(const CWJUdp4Lock&) = delete;
  CWJUdp4Lock& operator=(const CWJUdp4Lock&) = delete;
  bool ok() const { return ok_; }
  // True when this guard holds m.
  bool Holds(const pthread_mutex_t& m) const { return ok_ && &m_ == &m; }

 private:
  pthread_mutex_t& m_;
  bool ok_;
};
