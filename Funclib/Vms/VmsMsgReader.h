// Framing of the VMS stream: pushed bytes in, whole raw messages out (head + body as they
// travelled), whatever the split. Bytes before a magic are skipped byte by byte, so a stream that
// lost its alignment finds the next head. Pure: no socket, no log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Funclib/VmsProto/MSMsgHead.h"

class CVmsMsgReader {
 public:
  enum Result {
    kNeedMore = 0,   // no whole message yet
    kMessage = 1,    // *raw holds one message
    kBadHead = 2,    // a head with a wrong kind or a MsgLength below the head: its magic is dropped
  };

  void Push(const uint8_t* data, size_t length);
  Result Next(std::vector<uint8_t>* raw);

  // Bytes skipped before a magic since the last call (for the caller's log), and reset.
  size_t TakeSkipped();
  size_t Buffered() const { return buf_.size() - start_; }
  // The head of the last kBadHead.
  const MSMsgHead_t& BadHead() const { return bad_; }

 private:
  void Compact();

  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t skipped_ = 0;
  MSMsgHead_t bad_{};
};
