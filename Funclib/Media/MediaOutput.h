// The one media output of the device sessions: what a session hands on of a live stream, to the
// application and to MP4 files, and how it describes the stream.
//
// - Delivery: a video frame goes to the media sink with a FRAME_TAIL behind it (in a buffer of
//   the output's own), an audio frame as it came.
// - Recording: files of a given length, named by the session's rule, opened with the stream's
//   description (codec names as the recorder knows them); video only from a key frame on, and
//   without the frame tail or the device's frame-index block.
// - Start codes: nothing here writes into a buffer it is given, and the recorder is handed the
//   recording's own copy of each frame, never a receive buffer or a frame the application has.
#pragma once

#include <stddef.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Funclib/AVParam.h"
#include "Funclib/DevProto/xmlutil.h"
#include "Funclib/FuncDefine.h"
#include "Funclib/Media/MediaFrame.h"

namespace orv {

// Where a session's frames go: its owner hands it one (the FC_ layer's forwards them to the
// application's media callback; a test hands a recording one).
class IMediaSink {
 public:
  virtual void OnMedia(char* devId, const MediaFrame& frame) = 0;
  // Whether frames are taken at all now: a session whose stream costs a connection of its own
  // opens it only then.
  virtual bool Taking() const { return true; }

 protected:
  virtual ~IMediaSink() = default;
};

// A media payload of the device protocol as a frame: audio with flag 1, video with the device's
// frame-type byte as key flag and extension flag.
MediaFrame DeviceFrame(const DevMediaHeader& h);

// An audio codec name a device or a stream description gives, as the recorder knows it: the
// G.711 names become "PCMU" or "PCMA", "AAC" "MPEG4-GENERIC"; any other name is kept.
std::string RecorderAudioCodec(const char* name);

// The recording description of a "CMD_STREAM_START" reply: video always, audio when enabled
// (frame rate 8); codec names as the device gave them.
__STREAM_AV_PARAM AvParamFromLiveStream(const LIVE_STREAM_PARAM_t& p);

// Message 0x2004 of a started stream (result 0), from the device's reply or from the RTSP
// client's description.
void StreamInfoFromLiveStream(const LIVE_STREAM_PARAM_t& p, const char* devId, KDX_STREAM_INFO* info);
void StreamInfoFromAvParam(const __STREAM_AV_PARAM& av, const char* devId, KDX_STREAM_INFO* info);

// Writes data, then a FRAME_TAIL, into out (reused); the frame handed on to the application.
void FrameWithTail(const unsigned char* prefix, size_t prefixLen, const unsigned char* data, size_t len,
                   std::vector<unsigned char>* out);

// One session's recording. Thread-safe: the session's receive thread writes, callers start and
// stop; a file is never closed in the middle of a write.
class CMediaRecord {
 public:
  // What the session's video frames are, and so where a file's video begins and what of a frame
  // goes into the file.
  enum Frames {
    kDeviceFrames,  // as the device sends them: from the first whose frame-index block marks a
                    // key frame; the block is left out
    kJoinedFrames,  // parameter sets joined to key frames: from the first joined key frame
    kTailedFrames,  // ending in a FRAME_TAIL (as handed to the application): every frame; the
                    // tail is left out
  };
  // The base name (no directory, no extension) of the next file, made anew for each file from
  // the description it is opened with; an empty name: the date and time alone.
  using NameFn = std::function<std::string(const __STREAM_AV_PARAM& av)>;

  explicit CMediaRecord(Frames frames) : m_frames(frames) {}
  ~CMediaRecord();
  CMediaRecord(const CMediaRecord&) = delete;
  CMediaRecord& operator=(const CMediaRecord&) = delete;

  // The description the next file is opened with.
  void SetStream(const __STREAM_AV_PARAM& av);
  __STREAM_AV_PARAM Stream() const;
  // Opens the first file in dir; each file holds `seconds` of the SDK clock. 0, or -2 when the
  // recorder refused the file (nothing is recorded then).
  int Start(const char* dir, int seconds, NameFn name);
  void Stop();
  bool Recording() const;
  // The file being written, empty when none.
  std::string Path() const;

  // One frame, of the kind given at construction; joinedKey: a key frame joined with its
  // parameter sets. Nothing happens when no file is open. The recorder is handed a copy.
  void WriteVideo(const unsigned char* data, size_t len, int key, double stamp, bool joinedKey = false);
  void WriteAudio(const unsigned char* data, size_t len, double stamp);

 private:
  int OpenLocked();
  void CloseLocked();
  // False when no file is open (any more) after the segment check.
  bool SegmentLocked();

  const Frames m_frames;
  mutable std::mutex m_mutex;
  __STREAM_AV_PARAM m_av{};
  std::string m_dir;
  int m_seconds = 0;
  NameFn m_name;
  void* m_hMp4 = nullptr;
  int32_t m_tOpened = 0;
  bool m_bVideoStarted = false;
  std::string m_path;
  std::vector<unsigned char> m_copy;  // the frame the recorder converts, never the caller's
};

// Delivery and recording of one session's stream.
class CMediaOutput {
 public:
  CMediaOutput(CMediaRecord::Frames frames, IMediaSink* sink) : m_record(frames), m_pSink(sink) {}

  CMediaRecord& Record() { return m_record; }
  const CMediaRecord& Record() const { return m_record; }
  IMediaSink* Sink() const { return m_pSink; }

  // One frame of the session's stream: recorded (video from where the file may begin), then
  // handed to the sink, a video frame with a FRAME_TAIL behind it in a buffer of the output's own,
  // an audio frame as it came. Receive thread only.
  void Deliver(char* devId, const MediaFrame& frame);

 private:
  CMediaRecord m_record;
  IMediaSink* m_pSink;
  std::vector<unsigned char> m_frame;  // the frame handed on, reused (receive thread)
};

}  // namespace orv
