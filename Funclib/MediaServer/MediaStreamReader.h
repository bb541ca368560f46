// The media stream of a watch: pushed bytes in, whole frames out, whatever the split. Each
// packet is a 12-byte "svpi" stream head, a 20-byte UpdPackHead and its payload; frames are
// assembled from first/middle/last packets (or come in one) and handed out with the 16-byte
// index block and, for video, FRAME_TAIL behind the payload. Pure: no socket, no log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Funclib/FuncDefine.h"

#pragma pack(push, 1)
struct UpdPackHead {
  uint32_t timestamp;
  uint32_t reserved;
  uint16_t pack_seq;
  uint16_t payload_size;
  uint8_t pack_type;  // 1 first, 0 middle, 0x10 last, 0x11 single
  uint8_t key;
  uint8_t audio;
  uint8_t pad;
  uint32_t frame_index;
};
#pragma pack(pop)
static_assert(sizeof(UpdPackHead) == 20, "UpdPackHead size");
static_assert(offsetof(UpdPackHead, pack_seq) == 8, "UpdPackHead pack_seq");
static_assert(offsetof(UpdPackHead, pack_type) == 12, "UpdPackHead pack_type");
static_assert(offsetof(UpdPackHead, frame_index) == 16, "UpdPackHead frame_index");

namespace orv {

constexpr size_t kStreamHeadSize = 12;
constexpr size_t kMediaBufferSize = 1048576;  // frame buffer: head copy + payload + block + tail
// The 12-byte opening of the stream for this session handle.
void PutStreamOpening(uint32_t sessionHandle, uint8_t out[12]);
UpdPackHead GetUpdPackHead(const uint8_t* in);

class CMediaStreamReader {
 public:
  enum PackType : uint8_t { kMiddle = 0, kFirst = 1, kLast = 0x10, kSingle = 0x11 };
  struct Frame {
    unsigned int type = 0;      // KDX_MEDIA_VIDEO / KDX_MEDIA_AUDIO
    const uint8_t* data = nullptr;  // payload + index block (+ FRAME_TAIL for video); valid until the next Next/Push
    size_t length = 0;
    KDX_EXT_DATA ext{};
    uint32_t frameIndex = 0, keyIndex = 0;  // as the block carries them
    uint32_t serverIndex = 0;               // frame_index of the packets
  };
  // Counts of what was dropped, for the caller's log.
  struct Dropped {
    size_t skippedBytes = 0;  // bytes before a "svpi", or of heads whose lengths disagree
    size_t seqGaps = 0;       // packets whose pack_seq did not follow
    size_t oversized = 0;     // frames that would not fit the frame buffer
  };

  CMediaStreamReader();
  void Push(const uint8_t* data, size_t length);
  // The next complete frame, or false when more bytes are needed.
  bool Next(Frame* out);
  // A new connection: bytes of the old one are forgotten (an assembly in progress cannot go on).
  void Reset();
  size_t Buffered() const { return buf_.size() - start_; }
  const Dropped& Drops() const { return drops_; }

 private:
  bool Deliver(const UpdPackHead& last, Frame* out);
  void Compact();

  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  std::vector<uint8_t> frame_;   // UpdPackHead copy, then payload, room for block and tail
  size_t frameLen_ = 0;          // payload gathered
  bool assembling_ = false;
  uint32_t lastKeyIndex_ = 0;
  // The playback library wants video frames numbered one after the other. A server may number
  // audio and video in one sequence: the audio frames in between are then no gap. That is known
  // only from what the stream shows; until then, and for a server that numbers them apart, every
  // gap in the video numbers is a loss.
  enum Numbering { kUnknown, kShared, kApart };
  Numbering numbering_ = kUnknown;
  bool haveVideo_ = false;
  uint32_t lastVideoServerIndex_ = 0;  // frame_index of the last video frame delivered
  uint32_t lastVideoIndex_ = 0;        // the index its block carried
  uint32_t audioSinceVideo_ = 0;
  bool audioInSequence_ = true;        // every audio frame since that video continued its numbers
  Dropped drops_;
};

}  // namespace orv
