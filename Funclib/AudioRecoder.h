// Talk-back capture: 16-bit linear PCM at 8000 Hz mono from the platform's capture queue, each
// captured buffer encoded to G.711 mu-law and handed on as one KDX_AudioData packet.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "Funclib/FuncDefine.h"

namespace orv {
class AudioCaptureQueue;
}

class AudioRecoder {
 public:
  enum { kBufferCount = 6, kBufferBytes = 2048, kDevIdSize = 64 };
  // Where the packets go; FC_InputAudioData unless a caller says otherwise.
  using PacketSink = std::function<int(const char* devId, KDX_AudioData packet)>;

  AudioRecoder();
  explicit AudioRecoder(PacketSink sink);
  virtual ~AudioRecoder();
  AudioRecoder(const AudioRecoder&) = delete;
  AudioRecoder& operator=(const AudioRecoder&) = delete;

  // A recorder that is already capturing is stopped first, so one capture runs at a time.
  void startRecoder(const char* devId);
  // No buffer callback runs after it returns.
  void stopRecoder();
  bool IsCapturing() const;

  // byteCount / 2 samples from in into as many bytes at out; nothing when byteCount is below 2.
  static int G711Encode(short* out, short* in, short byteCount);

  // The queue's input callback: one filled buffer of n bytes.
  void recoderBufferCallback(const unsigned char* data, size_t n);

  const char* m_pDevId() const { return m_szDevId; }
  void setM_pDevId(const char* devId);
  int packResquence() const;
  void setPackResquence(int seq);

 private:
  PacketSink m_sink;
  std::unique_ptr<orv::AudioCaptureQueue> recoderQueue;
  mutable std::mutex m_mutex;  // the id and the sequence, read on the queue's thread
  char m_szDevId[kDevIdSize];
  int m_packResquence = 0;
};
