// A player's audio decode control: a frame ring fed by the intake, and a decode thread that
// expands G.711 mu-law to 16-bit PCM for the decode callback and, while sound is on, the output.
#pragma once
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "PlayCtrl/FrameSignal.h"
#include "PlayCtrl/PlayCtrl.h"
#include "PlayCtrl/PlayDefine.h"

class CRingBuffer;

class CAudioDecCtrl {
 public:
  CAudioDecCtrl();
  virtual ~CAudioDecCtrl();
  CAudioDecCtrl(const CAudioDecCtrl&) = delete;
  CAudioDecCtrl& operator=(const CAudioDecCtrl&) = delete;

  int SetupDecoder(const char* header, int length, int depth);
  int DecodeFrame(const char* data, int length, const AUDIO_FRAME_EXTRA* extra);
  int SetDecDataCallBack(int port, DecCallBack_t callback, void* user);
  static int CheckDecoderName(const char* name);
  int StartDecode();
  int StopDecode();
  int ClearBuffer();
  int PlaySound();
  int StopSound();
  int CreateThread();
  static int AUDIO_g711Decode(unsigned short* out, const unsigned char* in, unsigned short count);
  static void* AudioDecThreadProc(void* ctrl);

  void StopAndWait();
  bool IsRunning() const { return m_bRunning; }
  bool IsSoundOn() const { return m_bSoundOn; }
  CRingBuffer* Ring() const { return m_pAudioInBuf.load(); }

  // PCM bytes in one block handed on: 2048 G.711 bytes; longer frames are split into blocks.
  static constexpr int kPcmBlockSize = 4096;

 private:
  void ThreadLoop();
  void JoinEnded();
  void HandOn(const char* pcm, int len, int flag, double timestamp);

  // The place where sound meets the audio output. The output lives outside this library; until
  // one can be made, sound cannot be turned on.
  bool CreateOutput(const KDX_AUDIO_INFO& info);
  void AddToOutput(const char* pcm, int len);
  void DestroyOutput();

  char m_audioHeader[playctrl::kAudioInfoSize] = {0};
  std::atomic<CRingBuffer*> m_pAudioInBuf{nullptr};
  pthread_t m_thread{};
  bool m_bHaveThread = false;
  std::mutex m_threadMutex;
  std::atomic<bool> m_bRunning{false};
  CFrameSignal m_signal;  // queued frames and stop requests wake the thread
  std::mutex m_intakeMutex;
  std::vector<char> m_readBuf;

  std::recursive_mutex m_cbMutex;
  int m_nPort = 0;
  DecCallBack_t m_pCallBack = nullptr;
  void* m_pUser = nullptr;
  FRAME_INFO m_frameInfo{};

  std::atomic<bool> m_bSoundOn{false};
  std::mutex m_outputMutex;  // handing a block to the output excludes releasing it
  void* m_pAudioPlayer = nullptr;
  std::atomic<int> m_codecKind{0};
  std::atomic<int32_t> m_frameRateWord{0};
};
