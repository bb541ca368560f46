/*
 * Plays PCM through three buffers that circulate between the output queue and the refill callback.
 * Starting primes them with silence; from then on addAudioData appends blocks and the callback
 * takes the oldest, with audioLock guarding the list and its byte count. When the format is
 * unusable or no queue can be made, playQueue stays null, which is how the owner learns that
 * nothing plays.
 */
#include "PlayCtrl/AudioPlayer.h"

#include <algorithm>
#include <cstring>

#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Play;
}  // namespace

AudioPlayer* AudioPlayer::initWidthParam(KDX_AUDIO_INFO info) {
  AudioPlayer* p = new AudioPlayer();
  p->startPlayAudio(info);
  return p;
}

AudioPlayer::~AudioPlayer() { stopPlayAudio(); }

void AudioPlayer::startPlayAudio(KDX_AUDIO_INFO info) {
  orv::LogDebug(kLogOwner, "initWithAudio");
  {
    std::lock_guard<std::mutex> lock(audioLock);
    audioArray.clear();
    waitingBytes_ = 0;
  }
  format_.sampleRate = info.samplerate;
  format_.channels = info.channels;
  format_.bitsPerSample = info.bitspersample;
  if (!format_.Valid()) {
    orv::LogWarn(kLogOwner, "AudioPlayer: unusable audio format (%d Hz, %d bits, %d channels), nothing is played",
                 info.samplerate, info.bitspersample, info.channels);
    return;
  }
  size_t frame = static_cast<size_t>(format_.BytesPerFrame());
  // 40 ms per buffer (640 bytes at 8000 Hz, 16-bit mono), whatever the format.
  silenceBytes_ = std::max(frame, static_cast<size_t>(format_.sampleRate) / 25 * frame);
  // Rounded down to whole frames, but at least one 40 ms period: 8000 Hz 16-bit mono gives 4096,
  // 44100 Hz 16-bit stereo gives 7056.
  bufferCapacity_ = std::max<size_t>(4096 - 4096 % frame, silenceBytes_);
  // Two seconds of sound may wait; beyond that the oldest blocks go.
  maxWaitingBytes_ = static_cast<size_t>(format_.sampleRate) * frame * 2;
  playQueue = orv::AudioOutputQueue::Create(
      format_, [this](orv::AudioOutputQueue* q, orv::AudioOutputQueue::Buffer* b) { playBufferCallback(this, q, b); });
  if (!playQueue) return;
  for (auto& b : playBuffers) {
    b = playQueue->AllocateBuffer(bufferCapacity_);
    b->user = this;
    std::memset(b->data.data(), 0, b->data.size());
    b->size = silenceBytes_;
    playQueue->Enqueue(b);
  }
  playQueue->SetVolume(1.0f);
  playQueue->Start();
}

void AudioPlayer::playBufferCallback(AudioPlayer* player, orv::AudioOutputQueue* queue,
                                     orv::AudioOutputQueue::Buffer* buffer) {
  std::lock_guard<std::mutex> lock(player->audioLock);
  orv::LogTrace(kLogOwner, "playBufferCallBack %d", static_cast<int>(player->audioArray.size()));
  if (!player->audioArray.empty()) {
    std::vector<uint8_t>& block = player->audioArray.front();
    size_t n = std::min(block.size(), buffer->data.size());
    std::memcpy(buffer->data.data(), block.data(), n);
    buffer->size = n;
    player->waitingBytes_ -= n;
    if (n == block.size()) {
      player->audioArray.pop_front();
    } else {
      block.erase(block.begin(), block.begin() + static_cast<long>(n));  // the rest plays next
    }
  } else {
    std::memset(buffer->data.data(), 0, player->silenceBytes_);
    buffer->size = player->silenceBytes_;
  }
  // The buffer goes back even when it holds silence, since a buffer kept out would not be played
  // and so would not call back again.
  queue->Enqueue(buffer);
}

void AudioPlayer::addAudioData(const void* data, size_t length) {
  if (!data || length == 0) return;
  size_t frame = static_cast<size_t>(std::max(1, format_.BytesPerFrame()));
  // A partial frame at the end is cut, as it would shift the samples of what follows.
  length -= length % frame;
  if (length == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  std::lock_guard<std::mutex> lock(audioLock);
  audioArray.emplace_back(p, p + length);
  waitingBytes_ += length;
  size_t droppedNow = 0;
  // The newest block stays even if it alone exceeds the limit. At 8000 Hz 16-bit mono the limit is
  // 32000 bytes, so an eighth waiting block of 4096 (32768 in all) pushes out the first.
  while (maxWaitingBytes_ && waitingBytes_ > maxWaitingBytes_ && audioArray.size() > 1) {
    waitingBytes_ -= audioArray.front().size();
    audioArray.pop_front();
    ++droppedNow;
  }
  if (droppedNow) {
    if (dropped_ % 50 == 0) orv::LogDebug(kLogOwner, "AudioPlayer: output is behind, dropping the oldest waiting blocks");
    dropped_ += droppedNow;
  }
}

void AudioPlayer::stopPlayAudio() {
  if (playQueue) {
    // Stopped before audioLock is taken below, because the callback takes the same lock. A second
    // call finds no queue and only clears the list, so the destructor may follow an explicit stop.
    playQueue->Stop();
    for (auto& b : playBuffers) {
      if (b) playQueue->FreeBuffer(b);
      b = nullptr;
    }
    playQueue.reset();
  }
  std::lock_guard<std::mutex> lock(audioLock);
  audioArray.clear();
  waitingBytes_ = 0;
}

size_t AudioPlayer::WaitingBlocks() {
  std::lock_guard<std::mutex> lock(audioLock);
  return audioArray.size();
}

size_t AudioPlayer::DroppedBlocks() {
  std::lock_guard<std::mutex> lock(audioLock);
  return dropped_;
}
