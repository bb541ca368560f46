// Frames from the network as the player takes them (PC_InputVideoData / PC_InputAudioData): the
// frame tail check, the intake of both decode controls and their rings, then the decode thread's
// step for each queued video frame and the ring's own operations. One player for the whole run,
// its rings emptied before each input.
// Input: records of a kind byte (bit 0 audio, bit 1 key flag, bit 2 drain the video ring now),
// a 16-bit little-endian length and that many bytes.
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "PlayCtrl/AudioDecCtrl.h"
#include "PlayCtrl/PlayDefine.h"
#include "PlayCtrl/Player.h"
#include "PlayCtrl/RingBuffer.h"
#include "PlayCtrl/VideoDecCtrl.h"

namespace {
int OnPicture(int, char* buf, int len, FRAME_INFO*, void*) {
  volatile unsigned sum = 0;
  for (int i = 0; i < len; ++i) sum += static_cast<unsigned char>(buf[i]);
  return static_cast<int>(sum & 0u);
}

struct Rig {
  CPlayer player;
  CVideoDecCtrl video{nullptr};
  CAudioDecCtrl audio;
  bool ok = false;
  Rig() {
    av_log_set_level(AV_LOG_QUIET);
    KDX_VIDEO_INFO v{};
    std::memcpy(v.codec, "H264", 4);
    v.width = 352;
    v.height = 288;
    v.framerate = 25;
    KDX_AUDIO_INFO a{};
    std::memcpy(a.codec, "G711", 4);
    a.samplerate = 8000;
    a.bitspersample = 16;
    a.channels = 1;
    a.framerate = 8;
    ok = player.OpenStream(reinterpret_cast<const char*>(&v), sizeof v, 0, 8) == 0 &&
         player.OpenStream(reinterpret_cast<const char*>(&a), sizeof a, 1, 8) == 0 &&
         video.SetupDecoder(reinterpret_cast<const char*>(&v), sizeof v, 8) == 0 &&
         audio.SetupDecoder(reinterpret_cast<const char*>(&a), sizeof a, 8) == 0;
    video.SetDecDataCallBack(1, OnPicture, nullptr);
  }
};

// Takes every queued video frame as the decode thread does: read whole, then decode.
void DrainVideo(CVideoDecCtrl& video, std::vector<char>& buf) {
  CRingBuffer* ring = video.Ring();
  if (!ring) return;
  for (int k = 0; k < 64 && ring->CanRead(); ++k) {
    int flag = 0;
    double ts = 0;
    int n = ring->ReadInto(buf, &flag, &ts);
    if (n <= 0) break;
    if (static_cast<size_t>(n) > buf.size()) __builtin_trap();
    if (!video.DecoderReady() && video.InitDecoder() != 0) continue;
    video.ProcessFrame(buf.data(), n, flag, ts);
  }
}

void DrainAudio(CAudioDecCtrl& audio) {
  CRingBuffer* ring = audio.Ring();
  if (!ring) return;
  char pcm[8192];
  for (int k = 0; k < 64 && ring->CanRead(); ++k) {
    int flag = 0;
    double ts = 0;
    int n = ring->Read(pcm, sizeof pcm, &flag, &ts);
    if (n <= 0 || n > static_cast<int>(sizeof pcm)) break;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig();
  if (!rig->ok) return 0;
  static std::vector<char> buf(1024);
  rig->player.Stop();
  rig->video.ClearBuffer();
  rig->audio.ClearBuffer();
  size_t at = 0;
  for (int k = 0; at + 3 <= size && k < 64; ++k) {
    const uint8_t kind = data[at];
    size_t n = static_cast<size_t>(data[at + 1]) | (static_cast<size_t>(data[at + 2]) << 8);
    at += 3;
    if (n > size - at) n = size - at;
    // Each frame in a buffer of exactly its size, as the caller's.
    std::vector<char> frame(reinterpret_cast<const char*>(data + at), reinterpret_cast<const char*>(data + at + n));
    at += n;
    const char* p = frame.empty() ? nullptr : frame.data();
    const int flag = (kind & 2) ? 1 : 0;
    if (kind & 1) {
      rig->player.DecodeFrame(p, static_cast<int>(n), flag, k, 1);
      const AUDIO_FRAME_EXTRA extra{1, static_cast<double>(k)};
      if (p) rig->audio.DecodeFrame(p, static_cast<int>(n), &extra);
      if (n > 0 && n <= 0xFFFF) {
        std::vector<unsigned short> pcm(n);
        CAudioDecCtrl::AUDIO_g711Decode(pcm.data(), data + at - n, static_cast<unsigned short>(n));
      }
      DrainAudio(rig->audio);
    } else {
      rig->player.DecodeFrame(p, static_cast<int>(n), flag, k, 0);
      const VIDEO_FRAME_EXTRA extra{flag, static_cast<double>(k)};
      if (p) rig->video.DecodeFrame(p, static_cast<int>(n), &extra);
      if (kind & 4) DrainVideo(rig->video, buf);
    }
  }
  DrainVideo(rig->video, buf);
  return 0;
}
