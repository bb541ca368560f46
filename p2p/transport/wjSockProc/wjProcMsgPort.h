// The socket thread's message socket: a UDP socket bound to loop-back that the
// manager and its drivers post 16-byte commands to, so that work that must run on
// the socket thread wakes its wait. Only datagrams of its own address are read.
#pragma once

#include <atomic>
#include <cstdint>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjHandle.h"

class CWJProcMsgPort {
 public:
  enum : uint32_t { kMsgSize = 16, kMsgReadSize = 256 };
  // Socket-thread commands (target 6 or more).
  enum : uint32_t { MSG_PEER_CNNT = 0, MSG_MAIN_CNNT = 1, MSG_PATH_UP = 2, MSG_MAIN_UP = 3, MSG_STOP = 0xFFFF };
  // What a read found.
  enum : uint32_t { READ_NONE = 0, READ_MSG = 1 };

  CWJProcMsgPort() : m_hSock(-1), m_Addr() {}
  ~CWJProcMsgPort() { Close(); }
  CWJProcMsgPort(const CWJProcMsgPort&) = delete;
  CWJProcMsgPort& operator=(const CWJProcMsgPort&) = delete;

  // Opens and binds the socket; null, or the failure's log text (*err the errno it names).
  const char* Open(int* err);
  void Close();
  // 1 when the socket took the message; without the socket the send fails and is logged.
  uint32_t Post(uint32_t target, uint32_t command, uint32_t p1, uint32_t p2);
  // Asks the socket thread to run the connect procedure of the peer of session, or the main one.
  uint32_t PeerConnect(WjSessionHandle session) { return Post(6, MSG_PEER_CNNT, session.Raw(), 0); }
  uint32_t MainConnect() { return Post(6, MSG_MAIN_CNNT, 0, 0); }
  // Tells the session layer, from the socket thread, that a path came up.
  void PathUp(uint32_t command, WjSessionHandle session) { Post(6, command, session.Raw(), 1); }
  // One datagram: READ_MSG with the message in msg when it is ours and whole; a
  // failed read, another sender's datagram and a short one are READ_NONE.
  uint32_t Read(uint32_t msg[4]);

  WJ_ADDR_S Addr() const { return m_Addr; }
  int Fd() const { return m_hSock.load(); }
  // Takes the socket away, or gives it back (tests: every post then fails).
  int Swap(int fd) { return m_hSock.exchange(fd); }

 private:
  std::atomic<int> m_hSock;
  WJ_ADDR_S m_Addr;
};
