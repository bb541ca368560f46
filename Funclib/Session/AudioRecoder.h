// Talk-back capture: 16-bit linear PCM at 8000 Hz mono from the platform's capture queue, each
// captured buffer encoded to G.711 mu-law and handed on as one KDX_AudioData packet.
#pragma once

#include <atomic>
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
  // Where the packets go; the default sink unless a caller says otherwise.
  using PacketSink = std::function<int(const char* devId, KDX_AudioData packet)>;

  AudioRecoder();  // with the default sink of the moment
  explicit AudioRecoder(PacketSink sink);
  // The sink of recorders made without one: the FC_ layer sets FC_InputAudioData when it is
  // loaded; without it, packets go nowhere.
  static void SetDefaultSink(PacketSink sink);
  virtual ~AudioRecoder();
  AudioRecoder(const AudioRecoder&) = delete;
  AudioRecoder& operator=(const AudioRecoder&) = delete;

  // A recorder that is already capturing is stopped first, so one capture runs at a time.
  void startRecoder(const char* devId);
  // No new buffer is handed on once it returns; the capture queue itself is released on a thread
  // of its own, so a caller that holds a lock the packet's receiver needs never waits on a packet
  // being handed over (at most that one packet still goes out).
  void stopRecoder();
  bool IsCapturing() const;
  // Waits up to ms for every capture being released to have handed on its last buffer; false
  // when one is still busy then.
  static bool WaitForReleases(int ms);

  // byteCount / 2 samples from in into as many bytes at out; nothing when byteCount is below 2.
  static int G711Encode(short* out, short* in, short byteCount);

  // The queue's input callback: one filled buffer of n bytes.
  void recoderBufferCallback(const unsigned char* data, size_t n);

  const char* m_pDevId() const;
  void setM_pDevId(const char* devId);
  int packResquence() const;
  void setPackResquence(int seq);

 private:
  // What the queue's thread reads: shared with it, so that it outlives a recorder released while
  // a buffer is being handed on.
  struct State {
    PacketSink sink;
    std::mutex mutex;  // the id and the sequence
    char devId[kDevIdSize];
    int seq = 0;
  };
  static void Deliver(State& st, const unsigned char* data, size_t n);

  std::shared_ptr<State> m_state;
  std::unique_ptr<orv::AudioCaptureQueue> recoderQueue;
  std::shared_ptr<std::atomic<bool>> m_live;  // the running capture's: cleared by the stop
};
