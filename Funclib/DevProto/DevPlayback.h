// The device's playback and data messages as pure readers: the data behind a MEDIA_DATA_MESSAGE
// text, the playback packs put back together into frames, and the stream descriptions of the
// replay answers. Bytes in, records out; the session logs what they report.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "Funclib/AVParam.h"
#include "Funclib/FuncDefine.h"

// ---------------------------------------------------------------------------------------------
// Data messages: the XML text (ended by its first NUL), four zero bytes from that NUL on, then
// the raw data. The POS element gives the data's length and position.

struct DevDataMessage {
  long long pos = 0;           // StartPos (+ FileStartPos, or the default start)
  int dataLen = 0;             // DataLen as the device wrote it (0 or below: an end marker)
  const char* data = nullptr;  // the bytes behind the text, null when there are none
  size_t available = 0;        // how many bytes stand behind the text
  // True when the data the text announces are all there: never read more than arrived.
  bool Whole() const { return dataLen > 0 && static_cast<size_t>(dataLen) <= available; }
};

// 0 and *out filled; -1 when the text has no readable POS element (the message is dropped).
int SplitDataMessage(const char* payload, size_t len, long long defaultStart, DevDataMessage* out);

// ---------------------------------------------------------------------------------------------
// Playback packs (device to SDK), little-endian: a 20-byte head, then the pack's data.

#pragma pack(push, 1)
typedef struct DevPlaybackPackHead {
  uint32_t timestamp;
  uint32_t reserved1;
  uint16_t seq;        // counts on by 1 within a frame, modulo 65536
  uint16_t len;        // data bytes in this pack
  uint8_t kind;        // 1 first, 0 middle, 16 last, 17 a whole frame in one pack
  uint8_t frameType;   // 1 key frame
  uint8_t mediaType;   // 0 video, any other value audio
  uint8_t reserved2;
  uint32_t frameIndex;
} DevPlaybackPackHead;
#pragma pack(pop)
static_assert(sizeof(DevPlaybackPackHead) == 20, "playback pack head");
static_assert(offsetof(DevPlaybackPackHead, seq) == 8, "pack seq");
static_assert(offsetof(DevPlaybackPackHead, kind) == 12, "pack kind");
static_assert(offsetof(DevPlaybackPackHead, frameIndex) == 16, "pack frame index");

enum {
  kPackMiddle = 0,
  kPackFirst = 1,
  kPackLast = 16,
  kPackWhole = 17,
};

// Puts the packs of one playback back together: the first pack's head, every pack's data in
// order, then the 16-byte frame block {0x1A2B3C4D, 0, frame index, key-frame index}.
class CPlaybackAssembler {
 public:
  static const size_t kBufferSize = 0x200000;  // 2 MiB: head, data and block of one frame
  static const size_t kBlockSize = 16;

  enum Result {
    kFrameReady,   // *frame describes a whole frame (valid until the next Push)
    kPending,      // taken; the frame goes on
    kShortPack,    // fewer bytes than a head, or than the head's length announces: dropped
    kBadIndex,     // a middle or last pack of another frame (or of none): dropped
    kBadSeq,       // a pack out of sequence: dropped
    kBadKind,      // an unknown pack kind: dropped
    kTooLarge,     // the frame would not fit the buffer: the frame is dropped
  };

  struct Frame {
    const unsigned char* data = nullptr;
    size_t len = 0;
    uint8_t mediaType = 0;
    uint8_t frameType = 0;
    uint32_t timestamp = 0;
    uint32_t index = 0;
    uint32_t keyIndex = 0;
  };

  // What a refused pack showed, for the caller's log line.
  struct Refusal {
    int kind = 0;
    uint32_t index = 0;
    uint32_t bufferedIndex = 0;
    int expectedSeq = 0;
    int seq = 0;
  };

  CPlaybackAssembler();
  ~CPlaybackAssembler();
  CPlaybackAssembler(const CPlaybackAssembler&) = delete;
  CPlaybackAssembler& operator=(const CPlaybackAssembler&) = delete;

  Result Push(const unsigned char* pack, size_t len, Frame* frame, Refusal* why = nullptr);

 private:
  bool Fits(size_t dataLen) const { return m_pos + dataLen + kBlockSize <= kBufferSize; }
  Result Finish(Frame* frame);

  unsigned char* m_buf;
  size_t m_pos = 0;
  bool m_building = false;
  uint32_t m_lastKeyIndex = 0;
};

// ---------------------------------------------------------------------------------------------
// Stream descriptions of the replay answers (a body's first element with Base64 attributes
// VideoParam and AudioParam, and VideoSeconds).

// Front-end replay answer. -1: the body does not parse or has no element. 0: parsed, but not
// both VideoParam and AudioParam (no description). 1: *av built. *seconds gets VideoSeconds (0
// when absent) whenever the body parses.
int ParseFrontReplayAnswer(const char* body, __STREAM_AV_PARAM* av, uint32_t* seconds);

// Recorder replay answer 3012. Returns the data type of the description (2 both, 3 video only,
// 4 audio only), 0 when it names neither, -1 when the body does not parse, -2 when a parameter
// present does not decode to exactly its record (nothing is built from it).
int ParseRecorderReplayAnswer(const char* body, __STREAM_AV_PARAM* av);
