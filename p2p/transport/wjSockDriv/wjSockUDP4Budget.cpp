#include "p2p/transport/wjSockDriv/wjSockUDP4Budget.h"

#include <cstring>
#include <new>

#include "p2p/transport/wjUtil.h"

CWJUdp4LoopBudget::CWJUdp4LoopBudget()
    : m_uBudget(0), m_uCount(0), m_pSrc(nullptr), m_uSrcN(0), m_uShare(0), m_uSeed(0) {}

CWJUdp4LoopBudget::~CWJUdp4LoopBudget() { Clean(); }

bool CWJUdp4LoopBudget::Init(uint32_t size) {
  m_uBudget = size < 1280 ? 128 : size / 10;
  m_uCount = 0;
  // A source's share: an eighth of the budget, and never less than a NAT's worth of
  // clients asking at their keep-alive rate needs.
  m_uShare = m_uBudget / 8 < kLoopShareMin ? kLoopShareMin : m_uBudget / 8;
  if (m_uShare > m_uBudget) m_uShare = m_uBudget;
  delete[] m_pSrc;
  m_uSrcN = 2 * m_uBudget;
  m_pSrc = new (std::nothrow) SRC_S[m_uSrcN]();
  if (!m_pSrc) {
    m_uSrcN = 0;
    return false;
  }
  m_uSeed = wjGetCookieLong();
  return true;
}

void CWJUdp4LoopBudget::Clean() {
  delete[] m_pSrc;
  m_pSrc = nullptr;
  m_uSrcN = 0;
}

void CWJUdp4LoopBudget::Reset() {
  m_uCount = 0;
  if (m_pSrc) std::memset(m_pSrc, 0, sizeof *m_pSrc * m_uSrcN);
}

uint32_t* CWJUdp4LoopBudget::Slot(uint32_t ip, bool add) {
  if (!m_pSrc || m_uSrcN == 0) return nullptr;
  // Keyed by a seed of our own: a sender cannot choose addresses that collide.
  uint32_t h = (ip ^ m_uSeed) * 0x9E3779B1u;
  for (uint32_t i = 0, k = (h ^ (h >> 15)) % m_uSrcN; i < m_uSrcN; ++i, k = (k + 1) % m_uSrcN) {
    SRC_S& e = m_pSrc[k];
    if (e.count != 0 && e.ip == ip) return &e.count;
    if (e.count == 0) {
      if (!add) return nullptr;
      e.ip = ip;
      return &e.count;
    }
  }
  return nullptr;
}

bool CWJUdp4LoopBudget::Left(uint32_t ip) {
  if (m_uCount >= m_uBudget) return false;
  uint32_t* n = Slot(ip, false);
  return !n || *n < m_uShare;
}

bool CWJUdp4LoopBudget::Spend(uint32_t ip) {
  if (!Left(ip)) return false;
  uint32_t* n = Slot(ip, true);
  if (!n) return false;
  ++*n;
  ++m_uCount;
  return true;
}
