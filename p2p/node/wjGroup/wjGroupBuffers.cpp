/*
 * Allocates both buffers without throwing; after a partial failure the next Make retries only the
 * missing one.
 */
#include "p2p/node/wjGroup/wjGroupBuffers.h"

#include <new>

bool CWJGroupBuffers::Make() {
  if (!m_in) m_in = new (std::nothrow) uint8_t[SIZE];
  if (!m_out) m_out = new (std::nothrow) uint8_t[SIZE];
  return m_in && m_out;
}

void CWJGroupBuffers::Free() {
  delete[] m_in;
  m_in = nullptr;
  delete[] m_out;
  m_out = nullptr;
}
