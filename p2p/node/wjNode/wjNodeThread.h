// The node thread: a kit thread whose body is the node's loop.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "p2p/transport/wjThread.h"

class CWJNodeThread : public CWJThread {
 public:
  explicit CWJNodeThread(std::function<uint32_t()> body) : m_body(std::move(body)) {}
  ~CWJNodeThread() override {}
  uint32_t Proc() override { return m_body(); }

 private:
  std::function<uint32_t()> m_body;
};
