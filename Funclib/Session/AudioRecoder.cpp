#include "Funclib/Session/AudioRecoder.h"

#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/AudioQueue.h"
#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Session;
}  // namespace

namespace {

std::mutex& DefaultSinkMutex() {
  static std::mutex m;
  return m;
}
AudioRecoder::PacketSink& DefaultSink() {
  static AudioRecoder::PacketSink sink;
  return sink;
}

}  // namespace

void AudioRecoder::SetDefaultSink(PacketSink sink) {
  std::lock_guard<std::mutex> lock(DefaultSinkMutex());
  DefaultSink() = std::move(sink);
}

AudioRecoder::AudioRecoder()
    : AudioRecoder([] {
        std::lock_guard<std::mutex> lock(DefaultSinkMutex());
        return DefaultSink();
      }()) {}

AudioRecoder::AudioRecoder(PacketSink sink) : m_state(std::make_shared<State>()) {
  m_state->sink = std::move(sink);
  std::memset(m_state->devId, 0, sizeof m_state->devId);
}

AudioRecoder::~AudioRecoder() { stopRecoder(); }

namespace {

// Captures being released: a new one opens the device once they are done (bounded, so that a
// release held up by a receiver's lock cannot hold up the start for long).
// Never destroyed: a release may still be finishing on its own thread while the process exits.
struct Releases {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
};
Releases& PendingReleases() {
  static Releases* r = new Releases;
  return *r;
}

// The mu-law rule as the ITU's reference code computes it: the sample at 14-bit resolution, a
// negative one through its one's complement (so -1 to -4 code as the smallest negative step),
// biased by 33, then segment and step.
unsigned char UlawCompress(short sample) {
  int absno = (sample < 0 ? ((~sample) >> 2) : (sample >> 2)) + 33;
  if (absno > 0x1FFF) absno = 0x1FFF;
  int segno = 1;
  for (int i = absno >> 6; i != 0; i >>= 1) ++segno;
  int code = ((8 - segno) << 4) | (0x0F - ((absno >> segno) & 0x0F));
  if (sample >= 0) code |= 0x80;
  return static_cast<unsigned char>(code);
}

}  // namespace

int AudioRecoder::G711Encode(short* out, short* in, short byteCount) {
  if (!out || !in || byteCount < 2) return 0;
  unsigned char* codes = reinterpret_cast<unsigned char*>(out);
  for (int i = 0; i < byteCount / 2; ++i) codes[i] = UlawCompress(in[i]);
  return 0;
}

void AudioRecoder::setM_pDevId(const char* devId) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  std::snprintf(m_state->devId, sizeof m_state->devId, "%s", devId ? devId : "");
}

const char* AudioRecoder::m_pDevId() const { return m_state->devId; }

int AudioRecoder::packResquence() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->seq;
}

void AudioRecoder::setPackResquence(int seq) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->seq = (seq >= 0 && seq < 65536) ? seq : 0;
}

bool AudioRecoder::IsCapturing() const { return recoderQueue != nullptr; }

bool AudioRecoder::WaitForReleases(int ms) {
  Releases& r = PendingReleases();
  std::unique_lock<std::mutex> lock(r.mutex);
  return r.cv.wait_for(lock, std::chrono::milliseconds(ms), [&r] { return r.count == 0; });
}

void AudioRecoder::startRecoder(const char* devId) {
  stopRecoder();
  setM_pDevId(devId);
  setPackResquence(0);
  {
    Releases& r = PendingReleases();
    std::unique_lock<std::mutex> lock(r.mutex);
    r.cv.wait_for(lock, std::chrono::seconds(1), [&r] { return r.count == 0; });
  }
  orv::AudioFormat format;  // 8000 Hz, mono, signed 16-bit, packed
  auto live = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<State> st = m_state;
  recoderQueue = orv::AudioCaptureQueue::Create(format, kBufferBytes, [st, live](const uint8_t* data, size_t n) {
    if (*live) Deliver(*st, data, n);
  });
  // A queue that cannot be made or started delivers nothing: no packet goes out.
  if (recoderQueue && !recoderQueue->Start()) recoderQueue.reset();
  if (recoderQueue) m_live = live;
}

void AudioRecoder::stopRecoder() {
  if (m_live) *m_live = false;
  m_live.reset();
  if (recoderQueue) {
    // Stopping waits for a buffer being handed on, whose receiver may need a lock this caller
    // holds (the cloud client's list, around a talk stop): the wait happens elsewhere.
    Releases& r = PendingReleases();
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      ++r.count;
    }
    std::thread([q = std::move(recoderQueue), &r]() mutable {
      q->Stop(false);
      q.reset();
      std::lock_guard<std::mutex> lock(r.mutex);
      --r.count;
      r.cv.notify_all();
    }).detach();
  }
  std::lock_guard<std::mutex> lock(m_state->mutex);
  std::memset(m_state->devId, 0, sizeof m_state->devId);
}

void AudioRecoder::recoderBufferCallback(const unsigned char* data, size_t n) { Deliver(*m_state, data, n); }

void AudioRecoder::Deliver(State& st, const unsigned char* data, size_t n) {
  if (!data || n < 2) return;
  if (n > 32766) n = 32766;  // what G711Encode's count can say; a capture buffer is 2048
  std::vector<short> samples(n / 2);
  std::memcpy(samples.data(), data, samples.size() * 2);
  std::vector<unsigned char> codes(n / 2);
  G711Encode(reinterpret_cast<short*>(codes.data()), samples.data(), static_cast<short>(n & ~size_t(1)));

  char devId[kDevIdSize];
  int seq;
  PacketSink sink;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    seq = st.seq;
    st.seq = (seq + 1 == 65536) ? 0 : seq + 1;
    std::memcpy(devId, st.devId, sizeof devId);
    sink = st.sink;
    orv::LogTrace(kLogOwner, "recoderBufferCallback DevId = %s ; %d %lu", devId, st.seq, 0ul);
  }
  KDX_AudioData packet;
  std::memset(&packet, 0, sizeof packet);
  packet.length = static_cast<uint32_t>(codes.size());
  packet.timestamp = 0;
  packet.seq16 = static_cast<uint16_t>(seq);
  packet.seq32 = static_cast<uint32_t>(seq);
  packet.data = codes.data();
  if (sink) sink(devId, packet);
}
