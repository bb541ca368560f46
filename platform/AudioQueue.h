// Audio output and capture queues over SDL2 audio, in place of the phone's audio queues.
//
// Output: the owner allocates buffers, fills and enqueues them; each buffer is handed back through
// the callback once it has been played, on the run loop of the thread that created the queue.
// Stop() is immediate: queued buffers are dropped and no callback runs after it returns.
//
// Capture: filled buffers of a fixed size are handed to the callback on the queue's own thread;
// Stop() delivers what was captured so far and returns only when no callback can follow.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/RunLoop.h"

namespace orv {

// Signed, packed, host-order linear PCM.
struct AudioFormat {
  int sampleRate = 8000;
  int channels = 1;
  int bitsPerSample = 16;
  int BytesPerFrame() const { return channels * bitsPerSample / 8; }
  bool Valid() const;
};

// Makes SDL's audio available once per process; false (with a log line) when no driver works.
bool InitAudio();

class AudioOutputQueue {
 public:
  struct Buffer {
    std::vector<uint8_t> data;  // capacity
    size_t size = 0;            // bytes to play
    void* user = nullptr;
  };
  using Callback = std::function<void(AudioOutputQueue* queue, Buffer* buffer)>;

  // Null with a log line when the format is unusable or no output device opens.
  static std::unique_ptr<AudioOutputQueue> Create(const AudioFormat& format, Callback callback);
  ~AudioOutputQueue();

  Buffer* AllocateBuffer(size_t capacity);
  void FreeBuffer(Buffer* buffer);
  // Queues a buffer for playing (its `size` bytes, whole frames).
  bool Enqueue(Buffer* buffer);
  bool Start();
  // Stops at once: the device is closed, queued buffers are dropped, pending callbacks cancelled.
  void Stop();
  void SetVolume(float volume);

  const AudioFormat& Format() const { return format_; }
  // What the device was opened with (rate, channels, bits).
  AudioFormat DeviceFormat() const { return device_; }
  size_t QueuedBuffers() const;

 private:
  struct Shared;
  AudioOutputQueue() = default;
  static void SdlCallback(void* user, uint8_t* stream, int len);

  AudioFormat format_, device_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::unique_ptr<Buffer>> owned_;
  uint32_t deviceId_ = 0;
};

class AudioCaptureQueue {
 public:
  using Callback = std::function<void(const uint8_t* data, size_t size)>;

  // Captures in `format`, handing over buffers of `bufferBytes` each.
  static std::unique_ptr<AudioCaptureQueue> Create(const AudioFormat& format, size_t bufferBytes, Callback callback);
  ~AudioCaptureQueue();

  bool Start();
  // Stops capturing; with `flush` the partly filled buffer is handed over too. No callback after return.
  void Stop(bool flush = true);

 private:
  AudioCaptureQueue() = default;
  static void SdlCallback(void* user, uint8_t* stream, int len);
  void Deliver();

  AudioFormat format_;
  size_t bufferBytes_ = 0;
  Callback callback_;
  uint32_t deviceId_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<uint8_t> pending_;
  bool running_ = false;
  bool stopping_ = false;
  bool flush_ = false;
  std::thread thread_;
};

}  // namespace orv
