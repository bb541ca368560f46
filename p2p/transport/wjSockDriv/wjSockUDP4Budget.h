// Server mode of the UDP/IPv4 driver: the loop budget. Every datagram that a loop
// request (or a DataTunnel from a moved address) makes us send counts in the budget
// of the second and in the share of the source's IPv4 address, so that one host's
// flood costs only that host its answers. Socket thread only.
#pragma once

#include <cstdint>

class CWJUdp4LoopBudget {
 public:
  enum : uint32_t {
    // The least share of the budget each source address gets per second.
    kLoopShareMin = 16,
  };

  CWJUdp4LoopBudget();
  ~CWJUdp4LoopBudget();
  CWJUdp4LoopBudget(const CWJUdp4LoopBudget&) = delete;
  CWJUdp4LoopBudget& operator=(const CWJUdp4LoopBudget&) = delete;

  // The budget of a server whose tables hold size entries.
  bool Init(uint32_t size);
  void Clean();
  // A new second: every source's share is whole again.
  void Reset();
  // Something is left for ip; Spend takes one datagram's worth.
  bool Left(uint32_t ip);
  bool Spend(uint32_t ip);
  uint32_t Budget() const { return m_uBudget; }
  uint32_t Share() const { return m_uShare; }

 private:
  uint32_t* Slot(uint32_t ip, bool add);

  uint32_t m_uBudget;
  uint32_t m_uCount;
  // Datagrams each source address took of the budget this second: an open table of twice
  // the budget's size (no more sources than the budget can spend in a second).
  struct SRC_S {
    uint32_t ip;
    uint32_t count;
  };
  SRC_S* m_pSrc;
  uint32_t m_uSrcN;
  uint32_t m_uShare;
  uint32_t m_uSeed;
};
