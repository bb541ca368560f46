// Plays a play port's decoded sound through an audio output queue. The decode thread adds blocks
// of PCM; the queue's buffer callback, on the run loop of the thread that created the player,
// refills each played buffer with the oldest waiting block, or with silence when none waits.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "Funclib/FuncDefine.h"
#include "platform/AudioQueue.h"

class AudioPlayer {
 public:
  // Creates the player and starts it with the stream's header (the format comes from it).
  static AudioPlayer* initWidthParam(KDX_AUDIO_INFO info);
  ~AudioPlayer();

  void startPlayAudio(KDX_AUDIO_INFO info);
  void stopPlayAudio();
  // Copies one block of PCM (whole frames of the stream's format) to the waiting blocks.
  void addAudioData(const void* data, size_t length);

  static void playBufferCallback(AudioPlayer* player, orv::AudioOutputQueue* queue,
                                 orv::AudioOutputQueue::Buffer* buffer);

  // Inspection.
  size_t WaitingBlocks();
  size_t DroppedBlocks();
  bool Playing() const { return playQueue != nullptr; }
  orv::AudioFormat Format() const { return format_; }
  // What the output device runs at (its pace); the stream's format when it could be opened.
  orv::AudioFormat DeviceFormat() const { return playQueue ? playQueue->DeviceFormat() : orv::AudioFormat{0, 0, 0}; }

  static constexpr int kBufferCount = 3;

 private:
  AudioPlayer() = default;

  std::deque<std::vector<uint8_t>> audioArray;  // waiting blocks, oldest first
  std::mutex audioLock;
  std::unique_ptr<orv::AudioOutputQueue> playQueue;
  orv::AudioOutputQueue::Buffer* playBuffers[kBufferCount] = {nullptr, nullptr, nullptr};

  orv::AudioFormat format_;
  size_t silenceBytes_ = 640;     // one buffer period of silence in the stream's format
  size_t bufferCapacity_ = 4096;  // longer blocks are played over several buffers
  size_t waitingBytes_ = 0;
  size_t maxWaitingBytes_ = 0;    // a slow output drops the oldest blocks beyond this
  size_t dropped_ = 0;
};
