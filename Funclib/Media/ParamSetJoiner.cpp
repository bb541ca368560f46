#include "Funclib/Media/ParamSetJoiner.h"

namespace orv {

ParamSetJoiner::Action ParamSetJoiner::Push(const unsigned char* data, size_t len, bool key) {
  // Only a frame the source marks as key and that opens with a 4-byte start code is looked into.
  if (!data || !key || len < 5 || data[0] != 0 || data[1] != 0 || data[2] != 0 || data[3] != 1) return kAlone;
  int nal = data[4] & 0x1F;
  if (nal == 5) return m_held.empty() ? kAlone : kJoined;
  if ((nal == 7 || nal == 8) && m_held.size() + len < kHeldLimit) {
    m_held.insert(m_held.end(), data, data + len);
    return kHeld;
  }
  return kAlone;
}

}  // namespace orv
