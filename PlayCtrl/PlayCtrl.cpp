/*
 * The C entry points of the playback library, nearly all of them thin forwards to the one
 * CPlayManager behind g_pPlayManager. PC_Init must come first: until then, and again after
 * PC_Free, the forwarding calls log a line and return PC_E_NOT_INIT. PC_G711Encode needs no
 * manager and works at any time.
 */
#include "PlayCtrl/PlayCtrl.h"

#include "PlayCtrl/G711.h"
#include "PlayCtrl/PlayManager.h"
#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Play;
}  // namespace

CPlayManager* g_pPlayManager = nullptr;

// Returns from the calling function itself, so it has to stand before any use of g_pPlayManager
// and fits only functions returning int.
#define ORV_NEED_MANAGER(text)  \
  if (!g_pPlayManager) {        \
    orv::LogDebug(kLogOwner, "%s", text);   \
    return PC_E_NOT_INIT;       \
  }

extern "C" {

// A repeated call keeps the existing manager with its ports and players, and still returns 0.
int PC_Init(void) {
  if (!g_pPlayManager) g_pPlayManager = new CPlayManager();
  orv::LogDebug(kLogOwner, "PlayCtrl: init success ");
  return 0;
}

int PC_Free(void) {
  if (g_pPlayManager) {
    CPlayManager* m = g_pPlayManager;
    // Cleared before the delete, so that a call made while the players are shutting down, such as
    // one from a decode callback, gets PC_E_NOT_INIT instead of reaching a half-destroyed manager.
    g_pPlayManager = nullptr;
    delete m;  // stops and waits for every port's threads first
  }
  orv::LogDebug(kLogOwner, "PlayCtrl: free ");
  return 0;
}

int PC_GetProt(void) {
  ORV_NEED_MANAGER("PlayCtrl: get port failed, g_pPlayManager is null ");
  return g_pPlayManager->GetPort();
}

int PC_FreeProt(int nPort) {
  ORV_NEED_MANAGER("PlayCtrl: free port failed, g_pPlayManager is null ");
  return g_pPlayManager->FreePort(nPort);
}

int PC_SetDecCallBack(int nPort, DecCallBack_t pCallBack, void* pUser) {
  ORV_NEED_MANAGER("PlayCtrl: set dec call back func failed, g_pPlayManager is null ");
  return g_pPlayManager->SetDecCallBack(nPort, pCallBack, pUser);
}

int PC_OpenStream(int nPort, char* pHeader, int nLength, int nType, int nDepth) {
  ORV_NEED_MANAGER("PlayCtrl: open stream failed, g_pPlayManager is null ");
  return g_pPlayManager->OpenStream(nPort, pHeader, nLength, nType, nDepth);
}

int PC_InputVideoData(int nPort, char* pData, int nLength, int nKeyFlag, unsigned int nTimeStamp) {
  ORV_NEED_MANAGER("PlayCtrl: input video data failed, g_pPlayManager is null ");
  return g_pPlayManager->InputVideoData(nPort, pData, nLength, nKeyFlag, nTimeStamp);
}

int PC_InputAudioData(int nPort, char* pData, int nLength, unsigned int nTimeStamp) {
  ORV_NEED_MANAGER("PlayCtrl: input audio data failed, g_pPlayManager is null ");
  return g_pPlayManager->InputAudioData(nPort, pData, nLength, nTimeStamp);
}

int PC_Play(int nPort, void* hView) {
  ORV_NEED_MANAGER("PlayCtrl: play failed, g_pPlayManager is null ");
  return g_pPlayManager->Play(nPort, hView);
}

int PC_SnapShot(int nPort, const char* pSavePath) {
  ORV_NEED_MANAGER("PlayCtrl: pSavePath failed, g_pPlayManager is null ");
  return g_pPlayManager->SnapShot(nPort, pSavePath);
}

int PC_Stop(int nPort) {
  ORV_NEED_MANAGER("PlayCtrl: stop failed, g_pPlayManager is null ");
  return g_pPlayManager->Stop(nPort);
}

int PC_PlaySound(int nPort) {
  ORV_NEED_MANAGER("PlayCtrl: play sound failed, g_pPlayManager is null ");
  return g_pPlayManager->PlaySound(nPort);
}

// Takes no port: the manager turns sound off on each port that has it on.
int PC_StopSound(void) {
  ORV_NEED_MANAGER("PlayCtrl: stop sound failed, g_pPlayManager is null ");
  return g_pPlayManager->StopSound();
}

int PC_YUV2RGB(int nWidth, int nHeight, char* pSrc, char* pDst, int nBits) {
  ORV_NEED_MANAGER("PlayCtrl: YUV2RGB failed, g_pPlayManager is null ");
  orv::LogDebug(kLogOwner, "PlayCtrl: begin YUV convert to RGB, bits=%d \n", nBits);
  return g_pPlayManager->YUV2RGB(nWidth, nHeight, pSrc, pDst, nBits);
}

// Each 16-bit sample becomes one byte, so length 320 gives 160 codes, and an odd last byte is
// ignored. Null buffers or a length below 2 write nothing and also return 0. Encoding in place
// works, since code i is stored at byte i, never beyond the sample just read at byte 2i.
int PC_G711Encode(short* out, short* in, short length) {
  if (!out || !in || length < 2) return 0;
  unsigned char* codes = reinterpret_cast<unsigned char*>(out);
  for (int i = 0; i < length / 2; ++i) codes[i] = G711UlawCompress(in[i]);
  return 0;
}

}  // extern "C"
