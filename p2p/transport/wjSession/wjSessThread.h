// The session layer's dispatch thread: a kit thread whose body is the layer's loop.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "p2p/transport/wjThread.h"

class CWJSessThread : public CWJThread {
 public:
  explicit CWJSessThread(std::function<void()> body) : m_body(std::move(body)) {}
  ~CWJSessThread() override {}
  uint32_t Proc() override {
    m_body();
    return 0;
  }

 private:
  std::function<void()> m_body;
};
