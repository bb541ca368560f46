/*
 * Turns raw device messages into records. SplitDataMessage and the two replay parsers keep nothing
 * between calls, while CPlaybackAssembler carries one frame across calls of Push: a first pack
 * starts it, middle and last packs extend it, and Finish closes it with a trailing block. A
 * finished frame points into the assembler's own buffer, so the caller must use or copy it before
 * the next Push. In the replay answers, the size of a decoded parameter tells which record it
 * holds.
 */
#include "Funclib/DevProto/DevPlayback.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "Funclib/DevProto/Base64.h"
#include "Funclib/DevProto/xmlutil.h"

// --- data messages ------------------------------------------------------------------------------

int SplitDataMessage(const char* payload, size_t len, long long defaultStart, DevDataMessage* out) {
  if (!payload || !out) return -1;
  *out = DevDataMessage();
  const void* nul = std::memchr(payload, '\0', len);
  // A payload without a NUL is text throughout and carries no data.
  size_t textLen = nul ? static_cast<size_t>(static_cast<const char*>(nul) - payload) : len;
  std::string text(payload, textLen);
  long long pos = 0;
  int dataLen = 0;
  if (GetXmlPosAndDataLen(text.c_str(), &pos, &dataLen, defaultStart) != 0) return -1;
  out->pos = pos;
  out->dataLen = dataLen;
  // With 100 bytes of text in a payload of 150, the data start at 104 and 46 bytes are available;
  // at a length of 104 or less, data stays null.
  if (textLen + 4 < len) {
    out->data = payload + textLen + 4;
    out->available = len - textLen - 4;
  }
  return 0;
}

// --- pack assembly ------------------------------------------------------------------------------

CPlaybackAssembler::CPlaybackAssembler() : m_buf(new unsigned char[kBufferSize]) {}

CPlaybackAssembler::~CPlaybackAssembler() { delete[] m_buf; }

CPlaybackAssembler::Result CPlaybackAssembler::Push(const unsigned char* pack, size_t len, Frame* frame,
                                                    Refusal* why) {
  Refusal r;
  DevPlaybackPackHead head;
  if (!pack || len < sizeof head) {
    if (why) *why = r;
    return kShortPack;
  }
  // Copied out because the pack may stand at an address not aligned for the head's fields.
  std::memcpy(&head, pack, sizeof head);
  r.kind = head.kind;
  r.index = head.frameIndex;
  r.seq = head.seq;
  DevPlaybackPackHead buffered;
  std::memcpy(&buffered, m_buf, sizeof buffered);
  r.bufferedIndex = m_building ? buffered.frameIndex : 0;
  // The mask follows the 16-bit counter round: after 65535 the next pack is 0.
  r.expectedSeq = (buffered.seq + 1) & 0xFFFF;
  // Filled in before the checks below, so the caller also gets these values for a pack that is
  // taken.
  if (why) *why = r;
  // The head's length must agree with what arrived: bytes beyond the pack are never read.
  if (head.len > len - sizeof head) return kShortPack;
  const unsigned char* data = pack + sizeof head;

  switch (head.kind) {
    case kPackFirst:
    case kPackWhole:
      m_building = false;  // a frame in progress is dropped
      m_pos = 0;
      if (!Fits(sizeof head + head.len)) return kTooLarge;
      std::memcpy(m_buf, pack, sizeof head + head.len);
      m_pos = sizeof head + head.len;
      // A whole pack goes through the same closing step as an assembled frame, so both get the
      // trailing block.
      if (head.kind == kPackWhole) return Finish(frame);
      m_building = true;
      return kPending;
    case kPackMiddle:
    case kPackLast: {
      // A refusal here or in the next check leaves the frame in progress: after pack 7, pack 9 is
      // refused but pack 8 is still taken.
      if (!m_building || head.frameIndex != buffered.frameIndex) return kBadIndex;
      if (head.seq != ((buffered.seq + 1) & 0xFFFF)) return kBadSeq;
      // Fits also reserves the 16 bytes that Finish appends.
      if (!Fits(head.len)) {
        m_building = false;
        return kTooLarge;
      }
      std::memcpy(m_buf + m_pos, data, head.len);
      m_pos += head.len;
      // The head at the start of the buffer doubles as the record of progress: the next Push
      // compares with this seq. On the last pack its kind becomes kPackWhole, as if the frame had
      // come in one piece. Its len remains that of the first pack; Frame::len has the full size.
      buffered.seq = head.seq;
      if (head.kind == kPackLast) buffered.kind = kPackWhole;
      std::memcpy(m_buf, &buffered, sizeof buffered);
      if (head.kind == kPackLast) return Finish(frame);
      return kPending;
    }
    default:
      return kBadKind;
  }
}

// Expects the head at the start of m_buf and m_pos just behind the last data byte.
CPlaybackAssembler::Result CPlaybackAssembler::Finish(Frame* frame) {
  m_building = false;
  DevPlaybackPackHead head;
  std::memcpy(&head, m_buf, sizeof head);
  uint32_t key;
  if (head.mediaType == 0) {
    // A key frame refers to itself and later video frames refer back to it: after key frame 40,
    // video frame 41 gets key 40, while an audio frame 41 gets 41. Until a key frame has come, the
    // value is 0.
    if (head.frameType == 1) m_lastKeyIndex = head.frameIndex;
    key = m_lastKeyIndex;
  } else {
    key = head.frameIndex;
  }
  const uint32_t block[4] = {0x1A2B3C4Du, 0, head.frameIndex, key};
  std::memcpy(m_buf + m_pos, block, sizeof block);
  if (frame) {
    frame->data = m_buf;
    frame->len = m_pos + sizeof block;
    frame->mediaType = head.mediaType;
    frame->frameType = head.frameType;
    frame->timestamp = head.timestamp;
    frame->index = head.frameIndex;
    frame->keyIndex = key;
  }
  m_pos = 0;
  return kFrameReady;
}

// --- replay answers -----------------------------------------------------------------------------

namespace {

// The decoded bytes of a Base64 attribute (true byte count).
std::vector<unsigned char> DecodeParam(const char* text) {
  // Three bytes for each full group of four characters, plus 4 for a partial group and the NUL: 10
  // characters get 10 bytes of room and decode to at most 7.
  int n = static_cast<int>(std::strlen(text));
  std::vector<unsigned char> out(static_cast<size_t>(n / 4 * 3 + 4));
  CBase64 b64;
  int got = b64.Decode(text, out.data(), n, static_cast<int>(out.size()));
  // Text that fails to decode gives an empty vector, which then matches none of the record sizes.
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

// The element returned belongs to doc, so doc must outlive its use. A null body, a parse error and
// a document without elements all give null.
const TiXmlElement* FirstElementOf(TiXmlDocument& doc, const char* body) {
  if (!body) return nullptr;
  LoadFromString(doc, body, TIXML_DEFAULT_ENCODING);
  if (doc.Error()) return nullptr;
  return doc.FirstChildElement();
}

void CopyCodec(char* to, size_t toSize, const char* from, size_t fromSize) {
  // The source field may be filled to its end without a NUL, so the search stops at its size.
  size_t n = strnlen(from, fromSize);
  if (n >= toSize) n = toSize - 1;
  std::memcpy(to, from, n);
  to[n] = '\0';
}

}  // namespace

int ParseFrontReplayAnswer(const char* body, __STREAM_AV_PARAM* av, uint32_t* seconds) {
  if (!av || !seconds) return -1;
  std::memset(av, 0, sizeof *av);
  *seconds = 0;
  TiXmlDocument doc;
  const TiXmlElement* e = FirstElementOf(doc, body);
  if (!e) return -1;
  if (const char* s = e->Attribute("VideoSeconds")) *seconds = static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
  const char* video = e->Attribute("VideoParam");
  const char* audio = e->Attribute("AudioParam");
  // *seconds is already set here, so a caller can use it even when the result is 0.
  if (!video || !audio) return 0;

  std::vector<unsigned char> v = DecodeParam(video);
  // The two record layouts are told apart by size alone. This one is converted field by field; a
  // size that matches neither leaves the video part zero, and the function still returns 1.
  if (v.size() == sizeof(KDX_VIDEO_INFO)) {
    KDX_VIDEO_INFO info;
    std::memcpy(&info, v.data(), sizeof info);
    NetSDK_VIDEO_PARAM& p = av->videoParam;
    CopyCodec(p.codec, 33, info.codec, sizeof info.codec);  // the first 32 bytes of the field
    p.width = info.width;
    p.height = info.height;
    p.framerate = info.framerate;
    p.bitrate = info.bitrate;
    std::memcpy(p.config, info.config, sizeof p.config);
    p.configLen = info.configLen;
    av->bHaveVideo = 1;
  } else if (v.size() == sizeof(NetSDK_VIDEO_PARAM)) {
    std::memcpy(&av->videoParam, v.data(), sizeof av->videoParam);
  }

  std::vector<unsigned char> a = DecodeParam(audio);
  if (a.size() == sizeof(KDX_AUDIO_INFO)) {
    KDX_AUDIO_INFO info;
    std::memcpy(&info, a.data(), sizeof info);
    NetSDK_AUDIO_PARAM& p = av->audioParam;
    CopyCodec(p.codec, 33, info.codec, sizeof info.codec);
    p.samplerate = info.samplerate;
    p.bitspersample = info.bitspersample;
    p.channels = info.channels;
    p.bitrate = info.bitrate;
    p.framerate = info.framerate;
    // A failed check clears just the flag; the fields stay filled. 16-bit mono at 16000 with a
    // bitrate of 1 or more passes, while 8-bit samples or a rate of 44100 do not.
    bool sane = p.channels >= 1 && p.channels <= 8 && p.bitrate >= 1 && p.bitspersample > 8 &&
                p.bitspersample % 8 == 0 && p.samplerate >= 8000 && p.samplerate % 1000 == 0;
    av->bHaveAudio = sane ? 1 : 0;
  } else if (a.size() == sizeof(NetSDK_AUDIO_PARAM)) {
    std::memcpy(&av->audioParam, a.data(), sizeof av->audioParam);
  }
  return 1;
}

int ParseRecorderReplayAnswer(const char* body, __STREAM_AV_PARAM* av) {
  if (!av) return -1;
  std::memset(av, 0, sizeof *av);
  TiXmlDocument doc;
  const TiXmlElement* e = FirstElementOf(doc, body);
  if (!e) return -1;
  const char* video = e->Attribute("VideoParam");
  const char* audio = e->Attribute("AudioParam");
  if (!video && !audio) return 0;
  if (video) {
    std::vector<unsigned char> v = DecodeParam(video);
    if (v.size() != sizeof(NetSDK_VIDEO_PARAM)) return -2;
    std::memcpy(&av->videoParam, v.data(), sizeof av->videoParam);
    av->bHaveVideo = 1;
  }
  if (audio) {
    std::vector<unsigned char> a = DecodeParam(audio);
    if (a.size() != sizeof(NetSDK_AUDIO_PARAM)) {
      // The video part may already be filled in; it is wiped so that -2 comes with an empty
      // description.
      std::memset(av, 0, sizeof *av);
      return -2;
    }
    std::memcpy(&av->audioParam, a.data(), sizeof av->audioParam);
    const NetSDK_AUDIO_PARAM& p = av->audioParam;
    if (video)
      av->bHaveAudio = (p.channels > 0 && (p.bitspersample == 8 || p.bitspersample == 16 || p.bitspersample == 32)) ? 1 : 0;
    else
      av->bHaveAudio = 1;
  }
  // Depends on which attributes were present, not on the flags: audio that fails the check above
  // beside video still gives 2, with bHaveAudio 0.
  return video && audio ? 2 : video ? 3 : 4;
}
