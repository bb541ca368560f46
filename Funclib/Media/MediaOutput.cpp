/*
 * Turns the frames of a session into application callbacks and MP4 recordings, and converts stream
 * descriptions between the records of the device, the recorder and the application. For video,
 * Deliver joins parameter sets, frame and tail in one buffer, records all but the tail, then hands
 * the whole to the sink. Both threads of a stream meet at m_mutex, which the methods ending in
 * Locked expect to be held already. The stream description is read when a file is opened, so
 * SetStream belongs before Start.
 */
#include "Funclib/Media/MediaOutput.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "Funclib/FcGlobal/FuncGlobal.h"
#include "Funclib/MP4/mp4.h"
#include "Funclib/Media/RecordFile.h"
#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Media;
}  // namespace

namespace orv {
namespace {

// Copies at most size - 1 characters and a NUL.
void CopyText(char* dst, size_t size, const char* src) {
  // With a size of 0, size - 1 would wrap round and there would be no room even for the NUL.
  if (!size) return;
  size_t n = src ? strnlen(src, size - 1) : 0;
  if (n) std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// A field of a record from outside, not trusted to be terminated within it.
template <size_t N>
void CopyField(char* dst, size_t size, const char (&src)[N]) {
  // The search stops at the end of the source array, so an unterminated field is not read past.
  // Callers pass the sizeof of an array, which keeps size - 1 from wrapping: a full 32-byte field
  // going into 16 bytes leaves 15 characters and the NUL.
  size_t n = strnlen(src, N);
  if (n > size - 1) n = size - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// Bounds a length from outside before it becomes a memcpy count: -1 gives 0, 300 gives 256.
int ConfigLength(int n) { return n < 0 ? 0 : (n > 256 ? 256 : n); }

}  // namespace

// The result borrows h.data, so it must not outlive the device's buffer. Every type other than
// audio counts as video.
MediaFrame DeviceFrame(const DevMediaHeader& h) {
  MediaFrame f;
  f.stamp = h.timestamp;
  f.data = h.data;
  f.len = h.dataLength;
  if (h.frameType == kDevMediaTypeAudio) {
    f.type = KDX_MEDIA_AUDIO;
    f.flag = 1;
  } else {
    f.type = KDX_MEDIA_VIDEO;
    // The device's type byte serves twice: non-zero marks a sync sample for the recorder, and the
    // application gets the value unchanged.
    f.key = f.flag = h.frameType;
  }
  return f;
}

// Matching ignores case, so "g711a" gives "PCMA". An unknown name comes back in its own spelling,
// and null as an empty string.
std::string RecorderAudioCodec(const char* name) {
  std::string n = name ? name : "";
  for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (n == "G711" || n == "G711U" || n == "G711MU" || n == "PCMU" || n == "ULAW") return "PCMU";
  if (n == "G711A" || n == "PCMA" || n == "ALAW") return "PCMA";
  if (n == "AAC") return "MPEG4-GENERIC";
  return name ? name : "";
}

__STREAM_AV_PARAM AvParamFromLiveStream(const LIVE_STREAM_PARAM_t& p) {
  __STREAM_AV_PARAM av;
  std::memset(&av, 0, sizeof av);
  av.bHaveVideo = 1;
  av.bHaveAudio = p.AudioEnable ? 1 : 0;
  NetSDK_VIDEO_PARAM& v = av.videoParam;
  CopyField(v.codec, sizeof v.codec, p.VideoEncoder);
  v.width = p.Width;
  v.height = p.Height;
  v.framerate = p.Framerate;
  v.bitrate = p.VideoBitrate;
  int cfg = ConfigLength(p.ConfigLen);
  std::memcpy(v.config, p.Config, static_cast<size_t>(cfg));
  v.configLen = cfg;
  NetSDK_AUDIO_PARAM& a = av.audioParam;
  CopyField(a.codec, sizeof a.codec, p.AudioEncoder);
  a.samplerate = p.SampleRate;
  a.bitspersample = p.SampleWidth;
  a.channels = p.Channels;
  // Fixed, not taken from p. The recorder times samples by the frame rates given at opening, so
  // changing this changes the timing of recorded audio.
  a.framerate = 8;
  a.bitrate = p.AudioBitrate;
  return av;
}

void StreamInfoFromAvParam(const __STREAM_AV_PARAM& av, const char* devId, KDX_STREAM_INFO* info) {
  std::memset(info, 0, sizeof *info);
  CopyText(info->devId, sizeof info->devId, devId);
  info->result = 0;
  // With neither track present the result is still the video flag.
  if (av.bHaveVideo && av.bHaveAudio) info->streamFlags = KDX_STREAM_FLAG_BOTH;
  else if (av.bHaveAudio) info->streamFlags = KDX_STREAM_FLAG_AUDIO;
  else info->streamFlags = KDX_STREAM_FLAG_VIDEO;
  const NetSDK_VIDEO_PARAM& v = av.videoParam;
  CopyField(info->videoInfo.codec, sizeof info->videoInfo.codec, v.codec);
  info->videoInfo.width = v.width;
  info->videoInfo.height = v.height;
  info->videoInfo.framerate = v.framerate;
  info->videoInfo.framerate4 = FrameRateTimesFour(v.framerate);
  info->videoInfo.bitrate = v.bitrate;
  int cfg = ConfigLength(v.configLen);
  std::memcpy(info->videoInfo.config, v.config, static_cast<size_t>(cfg));
  info->videoInfo.configLen = cfg;
  if (av.bHaveAudio) {
    const NetSDK_AUDIO_PARAM& a = av.audioParam;
    CopyField(info->audioInfo.codec, sizeof info->audioInfo.codec, a.codec);
    info->audioInfo.samplerate = a.samplerate;
    info->audioInfo.bitspersample = a.bitspersample;
    info->audioInfo.channels = a.channels;
    info->audioInfo.bitrate = a.bitrate;
    info->audioInfo.framerate = 8;
  }
}

void StreamInfoFromLiveStream(const LIVE_STREAM_PARAM_t& p, const char* devId, KDX_STREAM_INFO* info) {
  StreamInfoFromAvParam(AvParamFromLiveStream(p), devId, info);
  // Set after the conversion, which clears the whole record first.
  info->videoInfo.stream = p.VideoStream;
}

// Lays out prefix, frame and tail without gaps: with a prefix of 30 bytes and a frame of 1000, the
// tail starts at 1030. Neither input may point into *out, since resize can move its storage.
void FrameWithTail(const unsigned char* prefix, size_t prefixLen, const unsigned char* data, size_t len,
                   std::vector<unsigned char>* out) {
  out->resize(prefixLen + len + sizeof(FRAME_TAIL));
  if (prefixLen) std::memcpy(out->data(), prefix, prefixLen);
  if (len) std::memcpy(out->data() + prefixLen, data, len);
  FRAME_TAIL tail;
  // The zero words matter: WriteVideo recognises a tail by its tag and by both of them being 0.
  std::memset(&tail, 0, sizeof tail);
  tail.tag = KDX_FRAME_TAIL_TAG;
  std::memcpy(out->data() + prefixLen + len, &tail, sizeof tail);
}

// ---------------------------------------------------------------------------------------------

CMediaRecord::~CMediaRecord() {
  // A file still open gets its index all the same, so that no recording is left unreadable.
  std::lock_guard<std::mutex> lock(m_mutex);
  CloseLocked();
}

// A file already open keeps the description it was opened with; the new one applies from the next
// file, a segment change included.
void CMediaRecord::SetStream(const __STREAM_AV_PARAM& av) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_av = av;
}

__STREAM_AV_PARAM CMediaRecord::Stream() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_av;
}

int CMediaRecord::Start(const char* dir, int seconds, NameFn name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_dir = dir ? dir : "";
  m_seconds = seconds;
  m_name = std::move(name);
  return OpenLocked();
}

void CMediaRecord::Stop() {
  std::lock_guard<std::mutex> lock(m_mutex);
  CloseLocked();
  m_seconds = 0;
  m_tOpened = 0;
}

bool CMediaRecord::Recording() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_hMp4 != nullptr;
}

std::string CMediaRecord::Path() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_path;
}

void CMediaRecord::CloseLocked() {
  if (m_hMp4) ZV_MP4_Write_Close(m_hMp4);
  m_hMp4 = nullptr;
  m_path.clear();
  // Each new file must wait again for a frame that may begin its video.
  m_bVideoStarted = false;
}

int CMediaRecord::OpenLocked() {
  CloseLocked();
  // Runs with m_mutex held, also from a write that starts a new segment, so the name function must
  // not call back into this object.
  std::string base = m_name ? m_name(m_av) : std::string();
  if (base.empty()) base = RecordDateTime();
  // Copies, so that the codec name changed for the recorder does not alter what Stream returns.
  NetSDK_VIDEO_PARAM v = m_av.videoParam;
  NetSDK_AUDIO_PARAM a = m_av.audioParam;
  // The recorder knows G.711 only by its RTP names, whatever the device calls it.
  char name[sizeof a.codec];
  CopyField(name, sizeof name, m_av.audioParam.codec);
  CopyText(a.codec, sizeof a.codec, RecorderAudioCodec(name).c_str());
  std::string path;
  m_hMp4 = OpenNewRecordFile(m_dir, base, m_av.bHaveVideo ? &v : nullptr, m_av.bHaveAudio ? &a : nullptr, &path);
  if (!m_hMp4) {
    orv::LogWarn(kLogOwner, "MediaOutput: start record failed, the recorder refused %s", path.c_str());
    return -2;
  }
  m_path = path;
  m_tOpened = nowtotimestamp();
  return 0;
}

bool CMediaRecord::SegmentLocked() {
  if (!m_hMp4) return false;
  // Age is checked only when a frame arrives: with 60 seconds set, a write at exactly 60 still
  // goes to the old file. If the new file cannot be opened, m_hMp4 stays null and later frames are
  // dropped until Start is called again.
  if (nowtotimestamp() - m_tOpened > m_seconds) OpenLocked();
  return m_hMp4 != nullptr;
}

void CMediaRecord::WriteVideo(const unsigned char* data, size_t len, int key, double stamp, bool joinedKey) {
  if (!data) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!SegmentLocked()) return;
  switch (m_frames) {
    case kDeviceFrames:
      // A shorter frame cannot hold the block, and reading it would begin before the buffer.
      if (len >= sizeof(KDX_VIDEO_FRAME_HEADER)) {
        KDX_VIDEO_FRAME_HEADER fh;
        std::memcpy(&fh, data + len - sizeof fh, sizeof fh);
        if (fh.tag == KDX_VIDEO_FRAME_HEADER_TAG) {
          // A frame that is its own key frame starts the video: index 50 with key index 50 does,
          // 51 with 50 does not.
          if (fh.frame_index == fh.keyframe_index) m_bVideoStarted = true;
          // The index block is the device's bookkeeping, not part of the picture.
          len -= sizeof fh;
        }
      }
      break;
    case kJoinedFrames:
      // A file's video begins with a joined key frame, so that it can be played from its start.
      if (joinedKey) m_bVideoStarted = true;
      break;
    case kTailedFrames:
      m_bVideoStarted = true;
      if (len >= sizeof(FRAME_TAIL)) {
        FRAME_TAIL tail;
        std::memcpy(&tail, data + len - sizeof tail, sizeof tail);
        // The tail is for the application's player, not part of the picture.
        if (tail.tag == KDX_FRAME_TAIL_TAG && tail.zero[0] == 0 && tail.zero[1] == 0) len -= sizeof tail;
      }
      break;
  }
  if (!m_bVideoStarted || len == 0) return;
  // The recorder takes a non-const pointer, so it gets a copy. Audio and video share m_copy, which
  // is sound only under the lock.
  m_copy.assign(data, data + len);
  ZV_MP4_WriteVideo(m_hMp4, m_copy.data(), static_cast<int>(len), key, stamp);
}

// Audio does not wait for the video to start, and an audio frame can also be the one that opens
// the next segment.
void CMediaRecord::WriteAudio(const unsigned char* data, size_t len, double stamp) {
  if (!data || len == 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!SegmentLocked()) return;
  m_copy.assign(data, data + len);
  ZV_MP4_WriteAudio(m_hMp4, m_copy.data(), static_cast<int>(len), stamp);
}

// ---------------------------------------------------------------------------------------------

void CMediaOutput::Deliver(char* devId, const MediaFrame& frame) {
  if (frame.type == KDX_MEDIA_AUDIO) {
    // Recorded first: the file gets the bytes as they came, whatever the application does with them.
    m_record.WriteAudio(frame.data, frame.len, frame.stamp);
    if (m_pSink) m_pSink->OnMedia(devId, frame);
    return;
  }
  // m_frame is reused without a lock, so video frames of one output must be delivered one at a
  // time.
  FrameWithTail(frame.sets, frame.setsLen, frame.data, frame.len, &m_frame);
  // The length leaves out the tail just appended.
  m_record.WriteVideo(m_frame.data(), frame.setsLen + frame.len, frame.key, frame.stamp, frame.joinedKey);
  if (m_pSink) {
    MediaFrame out = frame;
    out.data = m_frame.data();
    out.len = m_frame.size();
    // The sets are already in the joined bytes; left here, they could be put in front a second
    // time.
    out.sets = nullptr;
    out.setsLen = 0;
    m_pSink->OnMedia(devId, out);
  }
}

}  // namespace orv
