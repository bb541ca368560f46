/*
 * Queues encoded audio frames in a ring and lets one thread expand them and hand the PCM on.
 * SetupDecoder makes the ring and picks the codec kind, DecodeFrame fills the ring and signals,
 * and ThreadLoop drains it through HandOn to the callback and, with sound on, to the output.
 * Separate mutexes guard intake, callback, output and thread start or stop, while the running and
 * sound flags are atomics that the thread polls.
 */
#include "PlayCtrl/AudioDecCtrl.h"
#include "PlayCtrl/PlayCtrl.h"

#include <cstring>

#include "PlayCtrl/AudioPlayer.h"
#include "PlayCtrl/G711.h"
#include "PlayCtrl/DecodeThread.h"
#include "PlayCtrl/RingBuffer.h"
#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Play;
}  // namespace

using namespace playctrl;

namespace {
constexpr int kMaxWaiting = 49;
constexpr size_t kReadBufSize = 204800;

bool StartsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }
}  // namespace

CAudioDecCtrl::CAudioDecCtrl() = default;

CAudioDecCtrl::~CAudioDecCtrl() {
  // The thread goes first, as it uses both the output and the ring; only then may they be
  // released.
  StopAndWait();
  StopSound();
  delete m_pAudioInBuf.exchange(nullptr);
}

// Returns 1 for names decoded as mu-law, 2 for AAC names and 0 for anything else. Only prefixes
// are compared, with case, so PCMU/8000 gives 1 and pcmu gives 0. ThreadLoop decodes kind 1 alone.
int CAudioDecCtrl::CheckDecoderName(const char* name) {
  if (!name) return 0;
  if (StartsWith(name, "PCMU") || StartsWith(name, "G711") || StartsWith(name, "G.711")) return 1;
  if (StartsWith(name, "MPEG4-GENERIC") || StartsWith(name, "AACG4-GENERIC") || StartsWith(name, "MP4A") ||
      StartsWith(name, "AAC"))
    return 2;
  return 0;
}

int CAudioDecCtrl::SetupDecoder(const char* header, int length, int depth) {
  std::lock_guard<std::mutex> lock(m_intakeMutex);
  // Made once and kept until the destructor, so the decode thread can use the pointer without the
  // intake lock. A later call with another depth keeps the first ring and only empties it.
  if (!m_pAudioInBuf) {
    auto* ring = new CRingBuffer(depth);
    ring->SetBufferName("audio");
    m_pAudioInBuf = ring;
  }
  // Without a full header the previous codec kind and frame rate stay in force.
  if (header && length >= kAudioInfoSize) {
    std::memcpy(m_audioHeader, header, kAudioInfoSize);
    char name[kCodecNameSize + 1];
    CodecName(m_audioHeader, name);
    m_codecKind = CheckDecoderName(name);
    // A word of its own, not under the callback's lock: a callback that stops the port takes
    // the intake lock, so holding both here could deadlock with it.
    m_frameRateWord = Word(m_audioHeader, kAudioFrameRateOffset);
  }
  m_pAudioInBuf.load()->ResetContent();
  return 0;
}

int CAudioDecCtrl::DecodeFrame(const char* data, int length, const AUDIO_FRAME_EXTRA* extra) {
  std::lock_guard<std::mutex> lock(m_intakeMutex);
  CRingBuffer* ring = m_pAudioInBuf;
  if (!ring) return 0;  // audio stream never opened: dropped
  if (ring->GetReadCount() >= kMaxWaiting) {
    orv::LogDebug(kLogOwner, "CAudioDecCtrl: Input audio frame failed, m_pAudioInBuf is full ");
    return PC_E_FULL;
  }
  if (ring->Write(data, length, 1, extra ? extra->timestamp : 0.0) != 0) return PC_E_FULL;  // not queued
  m_signal.Notify();
  return 0;
}

int CAudioDecCtrl::SetDecDataCallBack(int port, DecCallBack_t callback, void* user) {
  std::lock_guard<std::recursive_mutex> lock(m_cbMutex);
  m_nPort = port;
  m_pCallBack = callback;
  m_pUser = user;
  return 0;
}

int CAudioDecCtrl::StartDecode() {
  std::lock_guard<std::mutex> lock(m_threadMutex);
  if (m_bRunning) return 0;
  if (m_bHaveThread && pthread_equal(m_thread, pthread_self())) {
    // Stopped and started again from the decode callback: this thread goes on; a second one
    // must not decode beside it.
    m_bRunning = true;
    return 0;
  }
  JoinEnded();  // a thread told to stop ends after at most one 5 ms wait or one frame
  m_bRunning = true;
  if (CreateThread() != 0) {
    m_bRunning = false;
    orv::LogError(kLogOwner, "CAudioDecCtrl: start decoder failed, create thread failed ");
    return PC_E_THREAD;
  }
  return 0;
}

int CAudioDecCtrl::CreateThread() {
  const int ret = StartDecodeThread("CAudioDecCtrl", &m_thread, &CAudioDecCtrl::AudioDecThreadProc, this);
  if (ret == 0) m_bHaveThread = true;
  return ret;
}

int CAudioDecCtrl::StopDecode() {
  // Does not wait and takes no lock, so the decode callback may call it. The thread may still be
  // finishing a block on return; the next StartDecode or StopAndWait from another thread joins it.
  m_bRunning = false;
  m_signal.Notify();
  return 0;
}

void CAudioDecCtrl::StopAndWait() {
  std::lock_guard<std::mutex> lock(m_threadMutex);
  m_bRunning = false;
  m_signal.Notify();
  JoinEnded();
}

void CAudioDecCtrl::JoinEnded() {
  // A thread cannot join itself, so a call from the decode callback leaves the handle for a later
  // join.
  if (m_bHaveThread && !pthread_equal(m_thread, pthread_self())) {
    pthread_join(m_thread, nullptr);
    m_bHaveThread = false;
  }
}

int CAudioDecCtrl::ClearBuffer() {
  std::lock_guard<std::mutex> lock(m_intakeMutex);
  if (CRingBuffer* ring = m_pAudioInBuf) ring->ResetContent();
  return 0;
}

bool CAudioDecCtrl::CreateOutput(const KDX_AUDIO_INFO& info) {
  // Called with m_outputMutex held. A player that got no queue is deleted here, so m_pAudioPlayer
  // is set only to one that plays.
  AudioPlayer* player = AudioPlayer::initWidthParam(info);
  if (!player->Playing()) {
    delete player;
    orv::LogWarn(kLogOwner, "CAudioDecCtrl: play sound failed, no audio output can be made ");
    return false;
  }
  m_pAudioPlayer = player;
  return true;
}

void CAudioDecCtrl::AddToOutput(const char* pcm, int len) {
  // Reached only with an output (see CreateOutput); the output takes its own copy of the block.
  if (len > 0) static_cast<AudioPlayer*>(m_pAudioPlayer)->addAudioData(pcm, static_cast<size_t>(len));
}

void CAudioDecCtrl::DestroyOutput() {
  AudioPlayer* player = static_cast<AudioPlayer*>(m_pAudioPlayer);
  m_pAudioPlayer = nullptr;
  player->stopPlayAudio();
  delete player;
}

int CAudioDecCtrl::PlaySound() {
  // The header is rewritten by a reopening stream on another thread: take a copy under its lock.
  KDX_AUDIO_INFO info;
  char name[kCodecNameSize + 1];
  {
    std::lock_guard<std::mutex> intake(m_intakeMutex);
    std::memcpy(&info, m_audioHeader, sizeof info);
    CodecName(m_audioHeader, name);
  }
  orv::LogDebug(kLogOwner, "CAudioDecCtrl: begin play sound, audio_encoder=%s \n", name);
  std::lock_guard<std::mutex> lock(m_outputMutex);
  if (!m_pAudioPlayer && !CreateOutput(info)) return PC_E_NO_OUTPUT;
  m_bSoundOn = true;
  return 0;
}

int CAudioDecCtrl::StopSound() {
  orv::LogDebug(kLogOwner, "CAudioDecCtrl: begin stop sound ");
  std::lock_guard<std::mutex> lock(m_outputMutex);
  m_bSoundOn = false;
  if (m_pAudioPlayer) DestroyOutput();
  return 0;
}

int CAudioDecCtrl::AUDIO_g711Decode(unsigned short* out, const unsigned char* in, unsigned short count) {
  for (unsigned i = 0; i < count; ++i) out[i] = static_cast<unsigned short>(G711UlawExpand(in[i]));
  return 2 * count;
}

void* CAudioDecCtrl::AudioDecThreadProc(void* ctrl) {
  static_cast<CAudioDecCtrl*>(ctrl)->ThreadLoop();
  return nullptr;
}

void CAudioDecCtrl::HandOn(const char* pcm, int len, int flag, double timestamp) {
  {
    // Held during the call, so once SetDecDataCallBack returns to another thread, the old callback
    // is no longer running. The mutex is recursive so that the callback may replace itself.
    std::lock_guard<std::recursive_mutex> lock(m_cbMutex);
    if (m_pCallBack) {
      m_frameInfo = FRAME_INFO{};
      // Going through uint32_t keeps the 32 bits of a stamp above 2147483647: 3000000000 becomes
      // -1294967296, and a reader can cast it back.
      m_frameInfo.nStamp = static_cast<int32_t>(static_cast<uint32_t>(timestamp));
      m_frameInfo.nKeyFlag = flag;
      m_frameInfo.nFrameRate = m_frameRateWord;
      m_frameInfo.nStreamType = 0;
      m_pCallBack(m_nPort, const_cast<char*>(pcm), len, &m_frameInfo, m_pUser);
    }
  }
  if (m_bSoundOn) {
    std::lock_guard<std::mutex> lock(m_outputMutex);
    // Tested again under the lock, because StopSound may have released the output since the first,
    // unlocked test.
    if (m_bSoundOn && m_pAudioPlayer) {
      orv::LogTrace(kLogOwner, "AudioDecThreadProc: play audio frame, len=%d \n", len);
      AddToOutput(pcm, len);
    }
  }
}

void CAudioDecCtrl::ThreadLoop() {
  orv::LogDebug(kLogOwner, "AudioDecThreadProc: enter audio decode thread ");
  if (m_readBuf.empty()) m_readBuf.resize(kReadBufSize);
  unsigned short block[kPcmBlockSize / 2];
  while (m_bRunning) {
    CRingBuffer* ring = m_pAudioInBuf;
    int flag = 0;
    double ts = 0;
    // Read before the ring: a frame queued between an empty read and the wait changes the count,
    // so the wait returns at once instead of after 5 ms.
    const uint64_t seen = m_signal.Seen();
    int n = ring ? ring->ReadInto(m_readBuf, &flag, &ts) : 0;
    if (n <= 0) {
      if (m_bRunning) m_signal.Wait(seen, 5);
      continue;
    }
    const char* buf = m_readBuf.data();
    // A frame header at the end of the data, known by its magic word, is cut off so that it is not
    // expanded as if it were sound.
    if (n > kFrameHeaderSize && static_cast<uint32_t>(Word(buf, n - kFrameHeaderSize)) == kFrameHeaderMagic)
      n -= kFrameHeaderSize;
    if (m_codecKind != 1) {
      // Nothing else is decoded (the player refuses such streams when they are opened).
      while (m_bRunning) m_signal.Wait(m_signal.Seen(), 5);
      break;
    }
    // A frame longer than one block is handed on as several blocks, none longer than the block.
    for (int off = 0; off < n && m_bRunning; off += kPcmBlockSize / 2) {
      // With 2048 codes to a block, a 5000-byte frame goes out as 2048, 2048 and 904 codes, that
      // is 4096, 4096 and 1808 bytes, all with the frame's flag and timestamp.
      const int count = n - off < kPcmBlockSize / 2 ? n - off : kPcmBlockSize / 2;
      const int len = AUDIO_g711Decode(block, reinterpret_cast<const unsigned char*>(buf + off),
                                       static_cast<unsigned short>(count));
      HandOn(reinterpret_cast<const char*>(block), len, flag, ts);
    }
  }
  orv::LogDebug(kLogOwner, "AudioDecThreadProc: exit audio decode thread ");
}
