// The process's play ports: hands out port numbers 1 to 500 and keeps one player per port number.
#pragma once
#include <pthread.h>

#include <map>

#include "PlayCtrl/PlayCtrl.h"

class CPlayer;

class CPlayManager {
 public:
  static constexpr int kMaxPort = 500;

  CPlayManager();
  // Stops every player's threads, waits for them and deletes the players.
  ~CPlayManager();
  CPlayManager(const CPlayManager&) = delete;
  CPlayManager& operator=(const CPlayManager&) = delete;

  int GetPort();
  int FreePort(int port);
  int SetDecCallBack(int port, DecCallBack_t callback, void* user);
  CPlayer* GetPlayerByPort(int port, int remove);
  int OpenStream(int port, char* header, int length, int type, int depth);
  int Play(int port, void* view);
  int SnapShot(int port, const char* path);
  int InputAudioData(int port, char* data, int length, unsigned int timestamp);
  int InputVideoData(int port, char* data, int length, int keyFlag, unsigned int timestamp);
  int Stop(int port);
  int PlaySound(int port);
  int StopSound();
  int YUV2RGB(int width, int height, char* src, char* dst, int bits);

 private:
  std::map<int, CPlayer*> m_players;
  std::map<int, int> m_ports;
  pthread_mutex_t m_portsMutex;
  pthread_mutex_t m_playersMutex;
  pthread_mutex_t m_convertMutex;
};
