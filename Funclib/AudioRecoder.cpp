/*
 * Turns captured 16-bit PCM buffers into G.711 mu-law packets and hands them to a sink.
 * startRecoder sets the device id, resets the sequence and starts a capture queue; the queue then
 * calls recoderBufferCallback, which encodes, numbers and delivers one packet for each buffer. The
 * id and the sequence are shared with the queue's thread and are taken under m_mutex here. The
 * queue is stopped without that lock, because its callback takes it.
 */
#include "Funclib/AudioRecoder.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "Funclib/Funclib.h"
#include "platform/AudioQueue.h"
#include "platform/Log.h"

AudioRecoder::AudioRecoder()
    : AudioRecoder([](const char* devId, KDX_AudioData packet) { return FC_InputAudioData(devId, packet); }) {}

AudioRecoder::AudioRecoder(PacketSink sink) : m_sink(std::move(sink)) { std::memset(m_szDevId, 0, sizeof m_szDevId); }

AudioRecoder::~AudioRecoder() { stopRecoder(); }

namespace {

// The mu-law rule as the ITU's reference code computes it: the sample at 14-bit resolution, a
// negative one through its one's complement (so -1 to -4 code as the smallest negative step),
// biased by 33, then segment and step.
unsigned char UlawCompress(short sample) {
  int absno = (sample < 0 ? ((~sample) >> 2) : (sample >> 2)) + 33;
  // Sample 32767 gives 8191 + 33 = 8224; uncut it would make segno 9 and the shift count's base 8
  // - segno negative. Cut to 8191 it ends in segment 8.
  if (absno > 0x1FFF) absno = 0x1FFF;
  int segno = 1;
  for (int i = absno >> 6; i != 0; i >>= 1) ++segno;
  // Segment and step are stored inverted. Sample 1000: 250 + 33 = 283, 283 >> 6 is 4, so segno is
  // 4; the step is (283 >> 4) & 15 = 1; the code is 0x40 | 14 = 0x4E, and 0xCE with the bit of a
  // non-negative sample.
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
  std::lock_guard<std::mutex> lock(m_mutex);
  std::snprintf(m_szDevId, sizeof m_szDevId, "%s", devId ? devId : "");
}

int AudioRecoder::packResquence() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_packResquence;
}

void AudioRecoder::setPackResquence(int seq) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_packResquence = (seq >= 0 && seq < 65536) ? seq : 0;
}

bool AudioRecoder::IsCapturing() const { return recoderQueue != nullptr; }

void AudioRecoder::startRecoder(const char* devId) {
  stopRecoder();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_packResquence = 0;
    std::snprintf(m_szDevId, sizeof m_szDevId, "%s", devId ? devId : "");
  }
  orv::AudioFormat format;  // 8000 Hz, mono, signed 16-bit, packed
  recoderQueue = orv::AudioCaptureQueue::Create(
      format, kBufferBytes, [this](const uint8_t* data, size_t n) { recoderBufferCallback(data, n); });
  // A queue that cannot be made or started delivers nothing: no packet goes out.
  if (recoderQueue && !recoderQueue->Start()) recoderQueue.reset();
}

void AudioRecoder::stopRecoder() {
  if (recoderQueue) {
    recoderQueue->Stop(true);
    recoderQueue.reset();
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  std::memset(m_szDevId, 0, sizeof m_szDevId);
}

void AudioRecoder::recoderBufferCallback(const unsigned char* data, size_t n) {
  if (!data || n < 2) return;
  if (n > 32766) n = 32766;  // what G711Encode's count can say; a capture buffer is 2048
  std::vector<short> samples(n / 2);
  std::memcpy(samples.data(), data, samples.size() * 2);
  std::vector<unsigned char> codes(n / 2);
  G711Encode(reinterpret_cast<short*>(codes.data()), samples.data(), static_cast<short>(n & ~size_t(1)));

  char devId[kDevIdSize];
  int seq;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    seq = m_packResquence;
    m_packResquence = (seq + 1 == 65536) ? 0 : seq + 1;
    std::memcpy(devId, m_szDevId, sizeof devId);
    if (orv::LogLevel() >= 2)
      orv::LogLine("recoderBufferCallback DevId = %s ; %d %lu", devId, m_packResquence, 0ul);
  }
  KDX_AudioData packet;
  std::memset(&packet, 0, sizeof packet);
  packet.length = static_cast<uint32_t>(codes.size());
  packet.timestamp = 0;
  packet.seq16 = static_cast<uint16_t>(seq);
  packet.seq32 = static_cast<uint32_t>(seq);
  packet.data = codes.data();
  // The packet points into codes, which dies on return, so a sink that keeps the audio must copy
  // it. m_mutex is already released, so the sink may call this object's locking methods.
  if (m_sink) m_sink(devId, packet);
}
