/*
 * Plays and records PCM sound through SDL. For output, the owner queues buffers, SDL's audio
 * thread copies them into the device stream, and finished buffers go back to the owner's callback
 * through the run loop that was current at creation. Stopping an output queue is final. For
 * capture, SDL's thread appends bytes to a pending store, and a separate thread cuts them into
 * fixed-size buffers for the callback. Each direction guards its data with a mutex that is
 * released before the owner's callback runs.
 */
#include "platform/AudioQueue.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>

#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Platform;
}  // namespace

namespace orv {

bool AudioFormat::Valid() const {
  return sampleRate > 0 && sampleRate <= 384000 && channels >= 1 && channels <= 8 &&
         (bitsPerSample == 8 || bitsPerSample == 16 || bitsPerSample == 32);
}

namespace {

SDL_AudioFormat SdlFormat(int bits) {
  switch (bits) {
    case 8: return AUDIO_S8;
    case 32: return AUDIO_S32SYS;
    default: return AUDIO_S16SYS;
  }
}

}  // namespace

bool InitAudio() {
  static std::mutex m;
  static bool ok = false;
  std::lock_guard<std::mutex> lock(m);
  // Only success is remembered, so a failed start of SDL audio is tried again on the next call.
  if (ok) return true;
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    orv::LogWarn(kLogOwner, "Audio: SDL audio failed: %s", SDL_GetError());
    return false;
  }
  ok = true;
  return true;
}

// State shared with the SDL audio thread and with callbacks posted to the run loop.
struct AudioOutputQueue::Shared : std::enable_shared_from_this<AudioOutputQueue::Shared> {
  std::mutex mutex;  // the buffer queue
  std::deque<Buffer*> queue;
  size_t offset = 0;  // bytes of queue.front() already played
  float volume = 1.0f;
  // Set by Stop() and never cleared, so a stopped queue cannot be restarted.
  bool stopped = false;
  AudioFormat format;
  // Callback delivery: held while the owner's callback runs, so Stop() can wait it out.
  std::recursive_mutex callbackMutex;
  Callback callback;
  AudioOutputQueue* owner = nullptr;
  RunLoop* loop = nullptr;
};

std::unique_ptr<AudioOutputQueue> AudioOutputQueue::Create(const AudioFormat& format, Callback callback) {
  if (!format.Valid()) {
    orv::LogWarn(kLogOwner, "Audio: output format refused (%d Hz, %d channels, %d bits)", format.sampleRate, format.channels,
            format.bitsPerSample);
    return nullptr;
  }
  if (!InitAudio()) return nullptr;
  std::unique_ptr<AudioOutputQueue> q(new AudioOutputQueue());
  q->format_ = format;
  q->shared_ = std::make_shared<Shared>();
  q->shared_->format = format;
  q->shared_->callback = std::move(callback);
  q->shared_->owner = q.get();
  // Callbacks are posted to the creating thread's loop, and only its address is kept, so the loop
  // must outlive the playing device.
  q->shared_->loop = &RunLoop::Current();
  SDL_AudioSpec want, have;
  SDL_zero(want);
  want.freq = format.sampleRate;
  want.format = SdlFormat(format.bitsPerSample);
  want.channels = static_cast<Uint8>(format.channels);
  // About 20 ms per device period keeps latency low at every rate.
  int samples = 1;
  while (samples * 50 < format.sampleRate) samples <<= 1;
  // The doubling gives a power of two: 48000 Hz stops at 1024 frames, about 21 ms, and 8000 Hz at
  // 256, or 32 ms.
  want.samples = static_cast<Uint16>(std::max(samples, 64));
  want.callback = &AudioOutputQueue::SdlCallback;
  want.userdata = q->shared_.get();
  // Allowing no changes makes SDL convert to the device's own format, so the callback can copy
  // queued bytes as they are. The device opens paused until Start().
  q->deviceId_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (q->deviceId_ == 0) {
    orv::LogWarn(kLogOwner, "Audio: no output device: %s", SDL_GetError());
    return nullptr;
  }
  q->device_.sampleRate = have.freq;
  q->device_.channels = have.channels;
  q->device_.bitsPerSample = SDL_AUDIO_BITSIZE(have.format);
  return q;
}

AudioOutputQueue::~AudioOutputQueue() { Stop(); }

void AudioOutputQueue::SdlCallback(void* user, uint8_t* stream, int len) {
  Shared* s = static_cast<Shared*>(user);
  // Whatever the queue cannot fill stays silent, and the mixing below needs zeros to add the
  // scaled samples to.
  std::memset(stream, 0, static_cast<size_t>(len));
  std::vector<Buffer*> played;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    int done = 0;
    while (done < len && !s->queue.empty() && !s->stopped) {
      Buffer* b = s->queue.front();
      // One call may span buffers: with 1024 bytes wanted and 200 left in the front one, it takes
      // those 200 and then 824 from the next.
      size_t left = b->size - s->offset;
      size_t n = std::min(left, static_cast<size_t>(len - done));
      if (s->volume >= 0.999f) {
        std::memcpy(stream + done, b->data.data() + s->offset, n);
      } else {
        SDL_MixAudioFormat(stream + done, b->data.data() + s->offset, SdlFormat(s->format.bitsPerSample),
                           static_cast<Uint32>(n), static_cast<int>(s->volume * SDL_MIX_MAXVOLUME));
      }
      done += static_cast<int>(n);
      s->offset += n;
      if (s->offset >= b->size) {
        s->queue.pop_front();
        s->offset = 0;
        played.push_back(b);
      }
    }
  }
  if (played.empty()) return;
  // Hand the played buffers back on the owner's loop; a stopped or destroyed queue hands nothing back.
  std::weak_ptr<Shared> token = s->weak_from_this();
  for (Buffer* b : played) {
    s->loop->Post([b, token] {
      std::shared_ptr<Shared> st = token.lock();
      if (!st) return;
      std::lock_guard<std::recursive_mutex> cb(st->callbackMutex);
      {
        std::lock_guard<std::mutex> lock(st->mutex);
        // Checked with callbackMutex held: either this sees the stop, or Stop() on another thread
        // waits until the callback returns. The queue mutex is released first, so the callback can
        // call Enqueue().
        if (st->stopped) return;
      }
      if (st->callback) st->callback(st->owner, b);
    });
  }
}

AudioOutputQueue::Buffer* AudioOutputQueue::AllocateBuffer(size_t capacity) {
  owned_.push_back(std::make_unique<Buffer>());
  owned_.back()->data.resize(capacity);
  return owned_.back().get();
}

void AudioOutputQueue::FreeBuffer(Buffer* buffer) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    auto& q = shared_->queue;
    // The offset counts into the front buffer, so removing that one must reset it or the next
    // buffer would start partway in.
    if (!q.empty() && q.front() == buffer) shared_->offset = 0;
    q.erase(std::remove(q.begin(), q.end(), buffer), q.end());
  }
  owned_.erase(std::remove_if(owned_.begin(), owned_.end(), [buffer](const std::unique_ptr<Buffer>& b) {
                 return b.get() == buffer;
               }),
               owned_.end());
}

bool AudioOutputQueue::Enqueue(Buffer* buffer) {
  if (!buffer) return false;
  size_t frame = static_cast<size_t>(format_.BytesPerFrame());
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (shared_->stopped) return false;
  buffer->size = std::min(buffer->size, buffer->data.size());
  buffer->size -= buffer->size % frame;  // a partial frame would shift every later sample
  // False means the buffer was not queued and no callback will follow for it. With 4-byte frames,
  // 1003 bytes become 1000 and 3 become 0.
  if (buffer->size == 0) return false;
  shared_->queue.push_back(buffer);
  return true;
}

bool AudioOutputQueue::Start() {
  if (!deviceId_) return false;
  SDL_PauseAudioDevice(deviceId_, 0);
  return true;
}

void AudioOutputQueue::Stop() {
  if (!shared_) return;
  {
    // This lock must end before the device closes: closing waits for the audio thread, which may
    // itself be waiting for the mutex.
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stopped = true;
    // Buffers dropped here are not handed back through the callback; the queue object still owns
    // them.
    shared_->queue.clear();
    shared_->offset = 0;
  }
  if (deviceId_) {
    SDL_CloseAudioDevice(deviceId_);  // waits for the audio thread
    deviceId_ = 0;
  }
  // Wait out a callback that is running on the loop's thread (unless that is this thread).
  std::lock_guard<std::recursive_mutex> cb(shared_->callbackMutex);
}

void AudioOutputQueue::SetVolume(float volume) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->volume = std::clamp(volume, 0.0f, 1.0f);
}

size_t AudioOutputQueue::QueuedBuffers() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // Counts the partly played front buffer, but not played ones still waiting for their callback.
  return shared_->queue.size();
}

// ---- capture ----

std::unique_ptr<AudioCaptureQueue> AudioCaptureQueue::Create(const AudioFormat& format, size_t bufferBytes,
                                                             Callback callback) {
  // Requiring whole frames per buffer means no delivery splits a frame.
  if (!format.Valid() || bufferBytes == 0 || bufferBytes % static_cast<size_t>(format.BytesPerFrame()) != 0) {
    orv::LogWarn(kLogOwner, "Audio: capture format refused");
    return nullptr;
  }
  if (!InitAudio()) return nullptr;
  std::unique_ptr<AudioCaptureQueue> q(new AudioCaptureQueue());
  q->format_ = format;
  q->bufferBytes_ = bufferBytes;
  q->callback_ = std::move(callback);
  return q;
}

AudioCaptureQueue::~AudioCaptureQueue() { Stop(false); }

void AudioCaptureQueue::SdlCallback(void* user, uint8_t* stream, int len) {
  auto* q = static_cast<AudioCaptureQueue*>(user);
  std::lock_guard<std::mutex> lock(q->mutex_);
  if (q->stopping_) return;
  q->pending_.insert(q->pending_.end(), stream, stream + len);
  // A stalled consumer must not make the capture grow without end: keep the newest second.
  size_t cap = static_cast<size_t>(q->format_.sampleRate) * q->format_.BytesPerFrame();
  // Rounded down to whole buffers, but at least one: 32000 bytes a second with 1920-byte buffers
  // keeps 30720. Without the minimum, a buffer longer than a second could never fill.
  cap = std::max(cap - cap % q->bufferBytes_, q->bufferBytes_);
  if (q->pending_.size() > cap) q->pending_.erase(q->pending_.begin(), q->pending_.end() - cap);
  if (q->pending_.size() >= q->bufferBytes_) q->cv_.notify_all();
}

void AudioCaptureQueue::Deliver() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::vector<uint8_t> buf;
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || pending_.size() >= bufferBytes_; });
    // Full buffers are still delivered after a stop, whatever flush_ says; that flag decides only
    // about the remainder. With 1500 bytes pending and 640-byte buffers, two full ones go out,
    // then 220 bytes if flushing.
    if (pending_.size() >= bufferBytes_) {
      buf.assign(pending_.begin(), pending_.begin() + bufferBytes_);
      pending_.erase(pending_.begin(), pending_.begin() + bufferBytes_);
      // Unlocked during the callback so the SDL thread can go on appending; the loop then tests
      // the state afresh.
      lock.unlock();
      callback_(buf.data(), buf.size());
      lock.lock();
      continue;
    }
    // Stopping, less than a buffer left.
    if (flush_ && !pending_.empty()) {
      buf.assign(pending_.begin(), pending_.end());
      pending_.clear();
      lock.unlock();
      callback_(buf.data(), buf.size());
      lock.lock();
    }
    pending_.clear();
    return;
  }
}

bool AudioCaptureQueue::Start() {
  if (running_) return true;
  SDL_AudioSpec want, have;
  SDL_zero(want);
  want.freq = format_.sampleRate;
  want.format = SdlFormat(format_.bitsPerSample);
  want.channels = static_cast<Uint8>(format_.channels);
  want.samples = 256;
  want.callback = &AudioCaptureQueue::SdlCallback;
  want.userdata = this;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
    flush_ = false;
    pending_.clear();
  }
  deviceId_ = SDL_OpenAudioDevice(nullptr, 1, &want, &have, 0);
  if (deviceId_ == 0) {
    orv::LogWarn(kLogOwner, "Audio: no capture device: %s", SDL_GetError());
    return false;
  }
  running_ = true;
  // Started only after the device opened, so a failed Start() leaves no thread to join and can be
  // tried again.
  thread_ = std::thread([this] { Deliver(); });
  SDL_PauseAudioDevice(deviceId_, 0);
  return true;
}

void AudioCaptureQueue::Stop(bool flush) {
  if (!running_) return;
  if (deviceId_) {
    SDL_CloseAudioDevice(deviceId_);  // no SDL callback after this
    deviceId_ = 0;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set only after the device has closed, because SdlCallback discards input once it sees this
    // flag; the last captured bytes are then already in pending_.
    stopping_ = true;
    flush_ = flush;
    cv_.notify_all();
  }
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // stopped from inside the callback: the thread ends after it returns
    } else {
      thread_.join();
    }
  }
  running_ = false;
}

}  // namespace orv
