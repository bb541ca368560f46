// The session layer's 50 ms timer: a kit timer whose every tick goes to the layer.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "p2p/transport/wjTimer.h"

class CWJSessTimer : public IWJTimerProc {
 public:
  explicit CWJSessTimer(std::function<void()> tick) : m_tick(std::move(tick)) {}
  void OnTimer(uint32_t, uint32_t) override { m_tick(); }

 private:
  std::function<void()> m_tick;
};
