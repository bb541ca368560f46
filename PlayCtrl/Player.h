// One play port's player: checks the stream headers and frames, and drives the port's video and
// audio decode controls.
#pragma once
#include <atomic>
#include <mutex>

#include "PlayCtrl/PlayCtrl.h"
#include "PlayCtrl/PlayDefine.h"

class CVideoDecCtrl;
class CAudioDecCtrl;

class CPlayer {
 public:
  CPlayer();
  virtual ~CPlayer();
  CPlayer(const CPlayer&) = delete;
  CPlayer& operator=(const CPlayer&) = delete;

  static int CheckVideoDecName(const char* name);
  static int CheckAudioDecName(const char* name);
  int OpenStream(const char* header, int length, int type, unsigned depth);
  int SetDecDataCallBack(int port, DecCallBack_t callback, void* user);
  int Play(void* view);
  int PlaySound();
  int StopSound();
  bool IsSoundOn();
  int SnapShot(const char* path);
  int DecodeFrame(const char* data, int length, int flag, unsigned long timestamp, int kind);
  int Stop();
  // Stops both decode threads and waits for them to end.
  void StopAndWait();

  int m_nPort = 0;

 private:
  CVideoDecCtrl* VideoCtrl(bool create);
  CAudioDecCtrl* AudioCtrl(bool create);

  std::atomic<bool> m_bVideoOpen{false};
  std::atomic<bool> m_bAudioOpen{false};
  char m_videoHeader[playctrl::kVideoInfoSize] = {0};
  char m_audioHeader[playctrl::kAudioInfoSize] = {0};
  // The controls are made once and kept; the pointers are read by the media threads.
  std::mutex m_ctrlMutex;
  std::atomic<CVideoDecCtrl*> m_pVideoDecoder{nullptr};
  std::atomic<CAudioDecCtrl*> m_pAudioDecoder{nullptr};
};
