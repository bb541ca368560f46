/*
 * Checks stream headers and incoming frames for one port and passes them to a video control and an
 * audio control, which queue and decode them. OpenStream makes the control for its stream type and
 * raises that stream's open flag; Play starts a control only when its flag is up.
 * SetDecDataCallBack also makes both controls, so a control can exist with no stream open. The
 * controls and the flags outlast Stop, which lets Play start the same streams again.
 */
#include "PlayCtrl/Player.h"
#include "PlayCtrl/PlayCtrl.h"

#include <cstring>

#include "PlayCtrl/AudioDecCtrl.h"
#include "PlayCtrl/VideoDecCtrl.h"
#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Play;
}  // namespace

using namespace playctrl;

namespace {
bool StartsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }
constexpr unsigned kMaxDepth = 1000;  // the depth is a node count: bounded so a wild value cannot exhaust memory

// Zero takes the caller's default and other values are held between 10 and kMaxDepth: 3 gives 10,
// 200 stays 200, 5000 gives 1000.
unsigned Depth(unsigned depth, unsigned byDefault) {
  if (depth == 0) return byDefault;
  if (depth < 10) return 10;
  return depth > kMaxDepth ? kMaxDepth : depth;
}
}  // namespace

CPlayer::CPlayer() = default;

// The threads are told to stop and waited for before either control is deleted. A control that was
// never made is a null pointer, which delete ignores.
CPlayer::~CPlayer() {
  StopAndWait();
  delete m_pVideoDecoder.exchange(nullptr);
  delete m_pAudioDecoder.exchange(nullptr);
}

// Matches prefixes and is case-sensitive: "H264/90000" gives 2, "h264" gives 0. Null and unknown
// names give 0, the only result OpenStream refuses.
int CPlayer::CheckVideoDecName(const char* name) {
  if (!name) return 0;
  if (StartsWith(name, "MP4V") || StartsWith(name, "MPEG4")) return 1;
  if (StartsWith(name, "H264") || StartsWith(name, "H.264")) return 2;
  return 0;
}

// Prefix match as for video, but the two tables overlap: "MPEG4-GENERIC" is 2 here and 1 in
// CheckVideoDecName, so a name must go to the check for its own stream type.
int CPlayer::CheckAudioDecName(const char* name) {
  if (!name) return 0;
  if (StartsWith(name, "PCMU") || StartsWith(name, "G711") || StartsWith(name, "G.711")) return 1;
  if (StartsWith(name, "MPEG4-GENERIC") || StartsWith(name, "AACG4-GENERIC") || StartsWith(name, "MP4A")) return 2;
  return 0;
}

// The first read needs no lock, because the pointer is atomic and stays the same from creation to
// the destructor. The second test, under the mutex, keeps two first callers from each making a
// control. With create false the result may be null and callers must test it.
CVideoDecCtrl* CPlayer::VideoCtrl(bool create) {
  CVideoDecCtrl* c = m_pVideoDecoder;
  if (c || !create) return c;
  std::lock_guard<std::mutex> lock(m_ctrlMutex);
  if (!m_pVideoDecoder) m_pVideoDecoder = new CVideoDecCtrl(this);
  return m_pVideoDecoder;
}

CAudioDecCtrl* CPlayer::AudioCtrl(bool create) {
  CAudioDecCtrl* c = m_pAudioDecoder;
  if (c || !create) return c;
  std::lock_guard<std::mutex> lock(m_ctrlMutex);
  if (!m_pAudioDecoder) m_pAudioDecoder = new CAudioDecCtrl();
  return m_pAudioDecoder;
}

// Type 0 opens video, any other value audio. A header refused for its size or codec name leaves
// the controls, the stored headers and the open flags as they were.
int CPlayer::OpenStream(const char* header, int length, int type, unsigned depth) {
  char name[kCodecNameSize + 1];
  if (type == 0) {
    if (!header || length != kVideoInfoSize) {
      orv::LogWarn(kLogOwner, "CPlayer: open stream failed, video param is error ");
      return PC_E_BAD_VIDEO_PARAM;
    }
    CodecName(header, name);
    if (CheckVideoDecName(name) == 0) {
      orv::LogWarn(kLogOwner, "CPlayer: open stream failed, video dec name is error, DecName=%s \n", name);
      return PC_E_BAD_VIDEO_NAME;
    }
    CVideoDecCtrl* video = VideoCtrl(true);
    std::memcpy(m_videoHeader, header, kVideoInfoSize);
    // The depth counts only the first time, since SetupDecoder keeps an existing ring and just
    // empties it. The default of 30 nodes holds 29 frames, one node staying free, which matches
    // the count at which the video intake refuses more.
    const int ret = video->SetupDecoder(m_videoHeader, kVideoInfoSize, static_cast<int>(Depth(depth, 30)));
    if (ret != 0) {
      orv::LogWarn(kLogOwner, "CPlayer: open stream failed, setup decoder failed, ret=%d \n", ret);
      return PC_E_SETUP_FAILED;
    }
    // Raised only after a successful setup, because Play and SnapShot cannot tell from the
    // control's existence that a stream was opened.
    m_bVideoOpen = true;
    return 0;
  }
  if (!header || length != kAudioInfoSize) {
    orv::LogWarn(kLogOwner, "CPlayer: open stream failed, audio param is error ");
    return PC_E_BAD_AUDIO_PARAM;
  }
  CodecName(header, name);
  const int kind = CheckAudioDecName(name);
  if (kind == 0) {
    orv::LogWarn(kLogOwner, "CPlayer: open stream failed, audio dec name is error, DecName=%s \n", name);
    return PC_E_BAD_AUDIO_NAME;
  }
  if (kind != 1) {
    // Only G.711 is decoded: accepting this stream would drop every one of its frames.
    orv::LogWarn(kLogOwner, "CPlayer: open stream failed, audio codec cannot be decoded, DecName=%s \n", name);
    return PC_E_BAD_AUDIO_NAME;
  }
  CAudioDecCtrl* audio = AudioCtrl(true);
  std::memcpy(m_audioHeader, header, kAudioInfoSize);
  audio->SetupDecoder(m_audioHeader, kAudioInfoSize, static_cast<int>(Depth(depth, 50)));
  m_bAudioOpen = true;
  return 0;
}

// Makes both controls if needed, so the callback can be set before any stream is opened and is
// kept when one is.
int CPlayer::SetDecDataCallBack(int port, DecCallBack_t callback, void* user) {
  VideoCtrl(true)->SetDecDataCallBack(port, callback, user);
  AudioCtrl(true)->SetDecDataCallBack(port, callback, user);
  return 0;
}

int CPlayer::Play(void* view) {
  CVideoDecCtrl* video = VideoCtrl(false);
  CAudioDecCtrl* audio = AudioCtrl(false);
  // Each stream starts if it can: a video that cannot start leaves the sound playing. A video
  // start that fails is still what the caller learns, not covered by the audio start's result.
  int videoRet = 0;
  // A null view is allowed: StartDecode then attaches none and the pictures go to the decode
  // callback.
  if (video && m_bVideoOpen) videoRet = video->StartDecode(view);
  int audioRet = 0;
  if (audio && m_bAudioOpen) audioRet = audio->StartDecode();
  return videoRet != 0 ? videoRet : audioRet;
}

int CPlayer::PlaySound() {
  CAudioDecCtrl* audio = AudioCtrl(false);
  if (!audio) {
    orv::LogWarn(kLogOwner, "CPlayer: play sound failed, m_pAudioDecoder is null ");
    return 0;
  }
  return audio->PlaySound();
}

int CPlayer::StopSound() {
  CAudioDecCtrl* audio = AudioCtrl(false);
  if (!audio) {
    orv::LogWarn(kLogOwner, "CPlayer: stop sound failed, m_pAudioDecoder is null ");
    return 0;
  }
  return audio->StopSound();
}

bool CPlayer::IsSoundOn() {
  CAudioDecCtrl* audio = AudioCtrl(false);
  return audio && audio->IsSoundOn();
}

// Only records the request. The decode thread writes the file when it next outputs a picture, so 0
// does not mean that the file exists.
int CPlayer::SnapShot(const char* path) {
  CVideoDecCtrl* video = VideoCtrl(false);
  if (video && m_bVideoOpen) return video->SnapShot(path);
  return 0;
}

// Kind 1 is audio, any other value video. Video frames are only queued here and decoded later on
// the control's thread.
int CPlayer::DecodeFrame(const char* data, int length, int flag, unsigned long timestamp, int kind) {
  if (kind == 1) {
    CAudioDecCtrl* audio = AudioCtrl(false);
    if (!audio) {
      orv::LogWarn(kLogOwner, "CPlayer: decode audio frame failed, m_pAudioDecoder is null ");
      return PC_E_NO_AUDIO_DEC;
    }
    if (!data || length <= 0) return 0;  // nothing to queue
    const AUDIO_FRAME_EXTRA extra{1, static_cast<double>(timestamp)};
    return audio->DecodeFrame(data, length, &extra);
  }
  CVideoDecCtrl* video = VideoCtrl(false);
  if (!video) {
    orv::LogWarn(kLogOwner, "CPlayer: decode video frame failed, m_pVideoDecoder is null ");
    return PC_E_BAD_AUDIO_PARAM;
  }
  // The length test must come first: it keeps the offset given to Word from going negative on a
  // short frame.
  if (!data || length < kFrameTailSize ||
      static_cast<uint32_t>(Word(data, length - kFrameTailSize)) != kFrameTailMagic) {
    orv::LogWarn(kLogOwner, "CPlayer: decode video frame failed, only support velmar frame data! ");
    return PC_E_BAD_AUDIO_NAME;
  }
  const VIDEO_FRAME_EXTRA extra{flag, static_cast<double>(timestamp)};
  // The tail is cut off so that an index block, if the frame has one, comes last, where CheckChain
  // looks for it.
  return video->DecodeFrame(data, length - kFrameTailSize, &extra);
}

// Does not wait for the video thread, which may still be finishing a frame on return. The buffers
// are emptied so that frames queued before the stop are not decoded by a later Play.
int CPlayer::Stop() {
  orv::LogDebug(kLogOwner, "CPlayer: %d begin stop play \n", m_nPort);
  if (CVideoDecCtrl* video = VideoCtrl(false)) {
    video->StopDecode();
    video->ClearBuffer();
  }
  if (CAudioDecCtrl* audio = AudioCtrl(false)) {
    audio->StopDecode();
    audio->ClearBuffer();
  }
  return 0;
}

void CPlayer::StopAndWait() {
  if (CVideoDecCtrl* video = VideoCtrl(false)) video->StopAndWait();
  if (CAudioDecCtrl* audio = AudioCtrl(false)) audio->StopAndWait();
}
