// The group class's two message buffers: one for received messages, one for those
// built to send, apart so that a received name outlives a send. They are made with
// the first group, not at start: an instance that never joins a group does not
// carry them.
#pragma once

#include <cstdint>

class CWJGroupBuffers {
 public:
  enum : uint32_t { SIZE = 32768 };

  CWJGroupBuffers() = default;
  ~CWJGroupBuffers() { Free(); }
  CWJGroupBuffers(const CWJGroupBuffers&) = delete;
  CWJGroupBuffers& operator=(const CWJGroupBuffers&) = delete;

  // Makes whichever is missing; false unless both are there.
  bool Make();
  void Free();
  // Null until made.
  uint8_t* In() const { return m_in; }
  uint8_t* Out() const { return m_out; }

 private:
  uint8_t* m_in = nullptr;
  uint8_t* m_out = nullptr;
};
