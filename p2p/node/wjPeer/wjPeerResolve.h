// Relay texts from status replies, resolved to addresses. Numeric texts are
// read at once; names go to a look-up thread of this object's own, so that no
// caller waits on a name server while it holds the node lock. Its lock is a
// leaf: nothing is called while it is held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "p2p/transport/wjAddr.h"

class CWJPeerResolve {
 public:
  CWJPeerResolve() = default;
  ~CWJPeerResolve();
  CWJPeerResolve(const CWJPeerResolve&) = delete;
  CWJPeerResolve& operator=(const CWJPeerResolve&) = delete;

  // 1: *out holds the address; 0: the text names no address; -1: a name whose
  // look-up is under way (ask again later).
  int32_t Lookup(const char* text, WJ_ADDR_S* out);
  // A numeric text read without any look-up: 1 read, 0 a bad numeric text, -1 a name.
  static int32_t Numeric(const char* text, WJ_ADDR_S* out);

 private:
  struct RESULT_S {
    int32_t state;  // 1 found, 0 failed, -1 under way
    WJ_ADDR_S addr;
    uint64_t when;  // steady seconds of the answer, so that a failure is retried later
  };
  void Run();

  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::deque<std::string> m_queue;
  std::map<std::string, RESULT_S> m_cache;
  std::thread m_thread;
  bool m_stop = false;
};
