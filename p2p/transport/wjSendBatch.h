// Datagrams a thread sends while a batch scope is open on it go out together:
// one sendmmsg per socket when the outermost scope closes (or the batch is
// full), in the order they were sent. A burst of fragments then costs one
// system call, and the receiver is woken once for it.
#pragma once

#include <netinet/in.h>

#include <cstdint>

class CWJSendBatch {
 public:
  CWJSendBatch();
  ~CWJSendBatch() { Close(); }
  // Ends the scope before the object goes (its datagrams go out if it was the outermost).
  void Close();
  CWJSendBatch(const CWJSendBatch&) = delete;
  CWJSendBatch& operator=(const CWJSendBatch&) = delete;

 private:
  bool m_open = true;
};

// Takes a copy of the datagram into the calling thread's open batch. False when
// no batch is open (or the datagram is too large for one): the caller sends it
// itself; anything batched on this thread has gone out first.
bool wjSendBatchAdd(int fd, const uint8_t* data, uint32_t length, const sockaddr_in& to);
// Sends what the calling thread has batched, so that a datagram sent another
// way comes after it.
void wjSendBatchFlush();
