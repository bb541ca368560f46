/*
 * Cuts a pushed byte stream into whole messages: Push appends, Next looks for a magic, checks the
 * head behind it and copies out one message once all its bytes are there.
 */
#include "Funclib/Vms/VmsMsgReader.h"

void CVmsMsgReader::Push(const uint8_t* data, size_t length) {
  Compact();
  buf_.insert(buf_.end(), data, data + length);
}

void CVmsMsgReader::Compact() {
  // Next only moves start_ forward; the consumed bytes are erased here, once per Push.
  if (start_ == 0) return;
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
  start_ = 0;
}

size_t CVmsMsgReader::TakeSkipped() {
  size_t n = skipped_;
  skipped_ = 0;
  return n;
}

CVmsMsgReader::Result CVmsMsgReader::Next(std::vector<uint8_t>* raw) {
  size_t avail = buf_.size() - start_;
  size_t at = orv::FindMsgMagic(buf_.data() + start_, avail);
  skipped_ += at;
  start_ += at;
  avail -= at;
  if (avail < kMsgHeadSize) return kNeedMore;
  MSMsgHead_t h = orv::GetMsgHead(buf_.data() + start_);
  if (!orv::IsVmsHeadKind(h) || h.MsgLength < kMsgHeadSize) {
    bad_ = h;
    start_ += 4;  // look for the next head just behind this magic
    return kBadHead;
  }
  // start_ stays on the magic, so the next call finds it at offset 0 and skips nothing.
  if (avail < h.MsgLength) return kNeedMore;
  raw->assign(buf_.begin() + static_cast<std::ptrdiff_t>(start_),
              buf_.begin() + static_cast<std::ptrdiff_t>(start_ + h.MsgLength));
  start_ += h.MsgLength;
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  return kMessage;
}
