/*
 * Maps port numbers to players and passes each request on to the player of its port. Handing out a
 * number and creating a player are separate steps: GetPort only reserves the number, and
 * OpenStream creates the player the first time it is called for a port, so the other per-port
 * calls fail until then. Ports, players and colour conversion each have a mutex of their own.
 */
#include "PlayCtrl/PlayManager.h"
#include "PlayCtrl/PlayCtrl.h"

#include <vector>

#include "PlayCtrl/Player.h"
#include "PlayCtrl/colorspace.h"
#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Play;
}  // namespace

namespace {
// Unlocks on every way out of a scope, early returns included.
struct Lock {
  explicit Lock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Lock() { pthread_mutex_unlock(m_); }
  pthread_mutex_t* m_;
};
}  // namespace

CPlayManager::CPlayManager() {
  // Run once per manager, ahead of any YUV2RGB call on it.
  colorspace_init();
  pthread_mutex_init(&m_portsMutex, nullptr);
  pthread_mutex_init(&m_playersMutex, nullptr);
  pthread_mutex_init(&m_convertMutex, nullptr);
}

CPlayManager::~CPlayManager() {
  std::map<int, CPlayer*> players;
  {
    Lock lock(&m_playersMutex);
    // The map is emptied under the lock but the players are deleted outside it. Deleting waits for
    // their threads, and a thread that was looking up a port would otherwise block on the mutex
    // while being waited for.
    players.swap(m_players);
  }
  for (auto& p : players) delete p.second;  // each player stops and waits for its threads
  pthread_mutex_destroy(&m_portsMutex);
  pthread_mutex_destroy(&m_playersMutex);
  pthread_mutex_destroy(&m_convertMutex);
}

int CPlayManager::GetPort() {
  Lock lock(&m_portsMutex);
  // The lowest free number wins: with 1 and 3 taken, the next caller gets 2. Only the map's keys
  // matter.
  for (int port = 1; port <= kMaxPort; ++port) {
    if (m_ports.count(port)) continue;
    m_ports[port] = port;
    orv::LogDebug(kLogOwner, "CPlayManager: get port success, nPort=%d \n", port);
    return port;
  }
  orv::LogWarn(kLogOwner, "CPlayManager: get port failed ");
  return PC_E_NOT_INIT;
}

// Gives back the number only. The player stays in the map, and a later OpenStream on the same port
// uses it again.
int CPlayManager::FreePort(int port) {
  {
    Lock lock(&m_portsMutex);
    auto it = m_ports.find(port);
    if (it == m_ports.end()) {
      orv::LogWarn(kLogOwner, "CPlayManager: free port = %d not find, please check input port number \n", port);
      return PC_E_NOT_INIT;
    }
    m_ports.erase(it);
    orv::LogDebug(kLogOwner, "CPlayManager: free port = %d success \n", port);
  }
  // The port's next holder must not get this holder's callback and user value.
  if (CPlayer* player = GetPlayerByPort(port, 0)) player->SetDecDataCallBack(port, nullptr, nullptr);
  return 0;
}

// A non-zero remove also takes the player out of the map without deleting it, so the destructor
// will no longer do so and the caller has to. The lock covers the lookup, not the use of the
// returned pointer.
CPlayer* CPlayManager::GetPlayerByPort(int port, int remove) {
  Lock lock(&m_playersMutex);
  auto it = m_players.find(port);
  if (it == m_players.end()) return nullptr;
  CPlayer* player = it->second;
  if (remove) m_players.erase(it);
  return player;
}

int CPlayManager::SetDecCallBack(int port, DecCallBack_t callback, void* user) {
  CPlayer* player = GetPlayerByPort(port, 0);
  if (!player) {
    orv::LogWarn(kLogOwner, "CPlayManager: set dec call back func failed, pPlayer is null, nPort=%d \n", port);
    // Differs from the PC_E_NO_PLAYER that the other per-port calls return for a missing player.
    return PC_E_BAD_AUDIO_NAME;
  }
  return player->SetDecDataCallBack(port, callback, user);
}

int CPlayManager::OpenStream(int port, char* header, int length, int type, int depth) {
  if (!header) {
    orv::LogWarn(kLogOwner, "CPlayManager: open stream failed, pParam is null");
    return PC_E_NO_PLAYER;
  }
  CPlayer* player = nullptr;
  {
    // Lookup and insertion share one lock, so two simultaneous opens of a port cannot create two
    // players.
    Lock lock(&m_playersMutex);
    auto it = m_players.find(port);
    if (it != m_players.end()) {
      player = it->second;
    } else {
      player = new CPlayer();
      player->m_nPort = port;
      m_players[port] = player;
    }
  }
  // Called after the lock is released, so opening one stream does not hold up lookups for other
  // ports. A negative depth becomes 0, which selects the default.
  return player->OpenStream(header, length, type, depth < 0 ? 0u : static_cast<unsigned>(depth));
}

int CPlayManager::Play(int port, void* view) {
  CPlayer* player = GetPlayerByPort(port, 0);
  if (!player) {
    orv::LogWarn(kLogOwner, "CPlayManager: play failed, pPlayer is null, nPort = %d \n", port);
    return PC_E_NO_PLAYER;
  }
  return player->Play(view);
}

int CPlayManager::SnapShot(int port, const char* path) {
  CPlayer* player = GetPlayerByPort(port, 0);
  if (!player) {
    orv::LogWarn(kLogOwner, "CPlayManager: pSavePath failed, pPlayer is null, nPort = %d \n", port);
    return PC_E_NO_PLAYER;
  }
  return player->SnapShot(path);
}

int CPlayManager::InputAudioData(int port, char* data, int length, unsigned int timestamp) {
  CPlayer* player = GetPlayerByPort(port, 0);
  if (!player) {
    orv::LogWarn(kLogOwner, "CPlayManager: input audio data failed, pPlayer is null, nPort=%d \n", port);
    return PC_E_NO_PLAYER;
  }
  // Audio and video share DecodeFrame; the last argument is 1 for sound and 0 for video. Sound is
  // always passed as a key frame.
  return player->DecodeFrame(data, length, 1, timestamp, 1);
}

int CPlayManager::InputVideoData(int port, char* data, int length, int keyFlag, unsigned int timestamp) {
  CPlayer* player = GetPlayerByPort(port, 0);
  if (!player) {
    orv::LogWarn(kLogOwner, "CPlayManager: input video failed, pPlayer is null, nPort=%d \n", port);
    return PC_E_NO_PLAYER;
  }
  return player->DecodeFrame(data, length, keyFlag, timestamp, 0);
}

int CPlayManager::Stop(int port) {
  CPlayer* player = GetPlayerByPort(port, 0);
  if (!player) {
    orv::LogWarn(kLogOwner, "CPlayManager: stop play failed, pPlayer is null, nPort=%d \n", port);
    return PC_E_NO_PLAYER;
  }
  // The player remains in the map after stopping, so the port can still be addressed.
  return player->Stop();
}

int CPlayManager::PlaySound(int port) {
  CPlayer* player = GetPlayerByPort(port, 0);
  if (!player) {
    orv::LogWarn(kLogOwner, "CPlayManager: play sound failed, pPlayer is null, nPort=%d \n", port);
    return PC_E_NO_PLAYER;
  }
  return player->PlaySound();
}

int CPlayManager::StopSound() {
  // Sound is turned off on whichever ports play it, not on the lowest port number alone.
  Lock lock(&m_playersMutex);
  // The players mutex is held throughout, so no player can be added or removed during the walk.
  for (auto& p : m_players)
    if (p.second && p.second->IsSoundOn()) p.second->StopSound();
  return 0;
}

// Conversions run one at a time under their own mutex. The last argument is the bytes in an output
// row: 24 bits at width 1920 give 24 * 1920 / 8 = 5760.
int CPlayManager::YUV2RGB(int width, int height, char* src, char* dst, int bits) {
  Lock lock(&m_convertMutex);
  const bool ok = YUVToRGB(bits, width, height, src, dst, bits * width / 8);
  orv::Log(ok ? orv::Level::Debug : orv::Level::Warning, kLogOwner, ok ? "CPlayManager: Yuv2Rgb success " : "CPlayManager: Yuv2Rgb failed ");
  return ok ? 0 : -1;
}
