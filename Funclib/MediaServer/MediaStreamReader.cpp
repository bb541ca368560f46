#include "Funclib/MediaServer/MediaStreamReader.h"

#include <cstring>

#include "Funclib/VmsProto/MSMsgHead.h"

namespace orv {
namespace {
constexpr uint8_t kMagic[4] = {'s', 'v', 'p', 'i'};
constexpr size_t kBlock = sizeof(KDX_VIDEO_FRAME_HEADER), kTail = sizeof(FRAME_TAIL);
constexpr size_t kPayloadRoom = kMediaBufferSize - sizeof(UpdPackHead) - kBlock - kTail;
}  // namespace

void PutStreamOpening(uint32_t sessionHandle, uint8_t out[12]) {
  std::memcpy(out, kMagic, 4);
  PutLe32(out + 4, sessionHandle);
  out[8] = 0;
  out[9] = 0;
  PutLe16(out + 10, 0);
}

UpdPackHead GetUpdPackHead(const uint8_t* in) {
  UpdPackHead h{};
  h.timestamp = GetLe32(in);
  h.reserved = GetLe32(in + 4);
  h.pack_seq = GetLe16(in + 8);
  h.payload_size = GetLe16(in + 10);
  h.pack_type = in[12];
  h.key = in[13];
  h.audio = in[14];
  h.pad = in[15];
  h.frame_index = GetLe32(in + 16);
  return h;
}

CMediaStreamReader::CMediaStreamReader() : frame_(kMediaBufferSize) {}

void CMediaStreamReader::Push(const uint8_t* data, size_t length) {
  Compact();
  buf_.insert(buf_.end(), data, data + length);
}

void CMediaStreamReader::Compact() {
  if (start_ == 0) return;
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
  start_ = 0;
}

void CMediaStreamReader::Reset() {
  buf_.clear();
  start_ = 0;
  assembling_ = false;
  frameLen_ = 0;
}

bool CMediaStreamReader::Next(Frame* out) {
  for (;;) {
    size_t avail = buf_.size() - start_;
    const uint8_t* p = buf_.data() + start_;
    // Resynchronise on the magic; keep a tail that may still begin one.
    size_t i = 0;
    while (i + 4 <= avail && std::memcmp(p + i, kMagic, 4) != 0) ++i;
    if (i + 4 > avail) {
      size_t keep = 0;
      for (size_t k = (avail < 3 ? avail : 3); k > 0; --k)
        if (std::memcmp(p + avail - k, kMagic, k) == 0) {
          keep = k;
          break;
        }
      drops_.skippedBytes += avail - keep;
      start_ += avail - keep;
      return false;
    }
    drops_.skippedBytes += i;
    start_ += i;
    p += i;
    avail -= i;
    // Every decision below needs the whole 32 bytes of heads.
    if (avail < kStreamHeadSize + sizeof(UpdPackHead)) {
      if (avail >= kStreamHeadSize && GetLe16(p + 10) == 0) {
        start_ += kStreamHeadSize;  // an empty head carries nothing
        continue;
      }
      return false;
    }
    uint16_t dataLength = GetLe16(p + 10);
    if (dataLength == 0) {
      start_ += kStreamHeadSize;
      continue;
    }
    UpdPackHead h = GetUpdPackHead(p + kStreamHeadSize);
    if (static_cast<size_t>(h.payload_size) + sizeof(UpdPackHead) != dataLength) {
      ++drops_.skippedBytes;
      ++start_;
      continue;
    }
    if (avail < kStreamHeadSize + dataLength) return false;  // parse what is complete, wait for the rest
    const uint8_t* payload = p + kStreamHeadSize + sizeof(UpdPackHead);
    start_ += kStreamHeadSize + dataLength;

    UpdPackHead* fh = reinterpret_cast<UpdPackHead*>(frame_.data());
    uint8_t* fpay = frame_.data() + sizeof(UpdPackHead);
    switch (h.pack_type) {
      case kFirst:
      case kSingle:
        std::memcpy(fh, &h, sizeof h);
        std::memcpy(fpay, payload, h.payload_size);  // one packet always fits
        frameLen_ = h.payload_size;
        assembling_ = h.pack_type == kFirst;
        if (h.pack_type == kSingle && Deliver(h, out)) return true;
        break;
      case kMiddle:
      case kLast: {
        if (!assembling_ || fh->frame_index != h.frame_index) break;  // another frame's packet
        // The next number after 65535 is 0: a frame may straddle the wrap.
        if (static_cast<uint16_t>(fh->pack_seq + 1) != h.pack_seq) {
          ++drops_.seqGaps;
          assembling_ = false;  // the frame has a hole: none of it is delivered
          break;
        }
        if (frameLen_ + h.payload_size > kPayloadRoom) {
          ++drops_.oversized;
          assembling_ = false;
          break;
        }
        fh->pack_seq = h.pack_seq;
        std::memcpy(fpay + frameLen_, payload, h.payload_size);
        frameLen_ += h.payload_size;
        if (h.pack_type == kLast) {
          fh->pack_type = kSingle;
          assembling_ = false;
          if (Deliver(h, out)) return true;
        }
        break;
      }
      default:
        break;
    }
  }
}

bool CMediaStreamReader::Deliver(const UpdPackHead& last, Frame* out) {
  uint8_t* fpay = frame_.data() + sizeof(UpdPackHead);
  Frame f;
  uint32_t keyIndex, index = last.frame_index;
  if (last.audio) {
    f.type = KDX_MEDIA_AUDIO;
    f.ext.flag = 1;
    keyIndex = last.frame_index;  // the video chain keeps its own key index
    if (!haveVideo_ || last.frame_index != lastVideoServerIndex_ + audioSinceVideo_ + 1) audioInSequence_ = false;
    ++audioSinceVideo_;
  } else if (last.key == 1) {
    f.type = KDX_MEDIA_VIDEO;
    f.ext.flag = 1;
    lastKeyIndex_ = last.frame_index;
    keyIndex = last.frame_index;
  } else {
    f.type = KDX_MEDIA_VIDEO;
    f.ext.flag = 0;
    keyIndex = lastKeyIndex_;
    // Consecutive video follows on; so does video whose gap is exactly the audio frames delivered
    // since, when the server numbers both in one sequence. Any other gap is kept, so that the
    // player waits for the next key frame.
    uint32_t gap = last.frame_index - lastVideoServerIndex_ - 1;
    bool shared = numbering_ == kShared || (numbering_ == kUnknown && audioSinceVideo_ > 0 && audioInSequence_ &&
                                            gap == audioSinceVideo_);
    bool followsOn = gap == 0 || (shared && gap == audioSinceVideo_);
    if (haveVideo_) index = followsOn ? lastVideoIndex_ + 1 : lastVideoIndex_ + 1 + gap;
  }
  if (f.type == KDX_MEDIA_VIDEO) {
    // What this video frame shows of the numbering: the audio frames since the last video frame
    // either took their numbers from the same sequence or left the video numbers untouched.
    if (haveVideo_ && audioSinceVideo_ > 0 && numbering_ == kUnknown) {
      uint32_t step = last.frame_index - lastVideoServerIndex_;
      if (step == 1) numbering_ = kApart;
      else if (audioInSequence_ && step == audioSinceVideo_ + 1) numbering_ = kShared;
    }
    audioInSequence_ = true;
    haveVideo_ = true;
    lastVideoServerIndex_ = last.frame_index;
    lastVideoIndex_ = index;
    audioSinceVideo_ = 0;
  }
  uint8_t* block = fpay + frameLen_;
  PutLe32(block, KDX_VIDEO_FRAME_HEADER_TAG);
  PutLe32(block + 4, 0);
  PutLe32(block + 8, index);
  PutLe32(block + 12, keyIndex);
  size_t length = frameLen_ + kBlock;
  if (f.type == KDX_MEDIA_VIDEO) {
    PutLe32(block + kBlock, KDX_FRAME_TAIL_TAG);
    PutLe32(block + kBlock + 4, 0);
    PutLe32(block + kBlock + 8, 0);
    length += kTail;
  }
  f.data = fpay;
  f.length = length;
  f.ext.timestamp = static_cast<double>(last.timestamp);
  f.frameIndex = index;
  f.serverIndex = last.frame_index;
  f.keyIndex = keyIndex;
  frameLen_ = 0;
  *out = f;
  return true;
}

}  // namespace orv
