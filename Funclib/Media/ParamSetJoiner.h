// Joins an H.264 stream's parameter sets to their key frame, for sources that send SPS and PPS as
// frames of their own (the RTSP client): the player and the recorder want one access unit that
// starts with them. Pure: bytes in, a decision out; the caller composes the frame.
#pragma once

#include <stddef.h>

#include <vector>

namespace orv {

class ParamSetJoiner {
 public:
  // Parameter sets are held only while all held bytes stay below this.
  static const size_t kHeldLimit = 256;

  enum Action {
    kHeld,    // a parameter set, now held (copied); nothing to hand on
    kJoined,  // a key picture: hand on Held() in front of it, then Clear()
    kAlone,   // hand on the frame by itself; what is held stays held
  };

  // One video frame as the source gave it; key is the source's key flag.
  Action Push(const unsigned char* data, size_t len, bool key);
  const unsigned char* Held() const { return m_held.data(); }
  size_t HeldLength() const { return m_held.size(); }
  void Clear() { m_held.clear(); }

 private:
  std::vector<unsigned char> m_held;
};

}  // namespace orv
