// The FC_ layer: keeps the two application callbacks, makes the client objects on demand and
// hands each call to the client that serves it. No state of its own beyond that, no lock.
#include "Funclib/Funclib.h"

#include <arpa/inet.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "Funclib/AudioRecoder.h"
#include "Funclib/CSInf.h"
#include "Funclib/DevMsgSink.h"
#include "Funclib/FuncGlobal.h"
#include "Funclib/NetSDK/NetSDKFunc.h"
#include "Funclib/VMSInf.h"
#include "Funclib/MCInf.h"
#include "Funclib/Rtsp/rtspclient.h"
#include "platform/Log.h"
#include "platform/Settings.h"

namespace {

const char* S(const char* t) { return t ? t : "(null)"; }

// The talk capture hands its packets to FC_InputAudioData on a thread of its own: the cloud
// client is made and deleted under this lock, which that call holds while it uses the client.
std::shared_mutex g_csInfGuard;

// The device sessions' frames, to the application's media callback of the moment.
class AppMediaSink : public orv::IMediaSink {
 public:
  void OnMedia(char* devId, unsigned int type, unsigned char* data, unsigned int len, KDX_EXT_DATA* ext) override {
    MediaRecvCallBack_t cb = g_fMediaRecvCallBack;
    if (cb) cb(devId, type, data, len, ext);
  }
  bool Taking() const override { return g_fMediaRecvCallBack != nullptr; }
};
AppMediaSink g_appMediaSink;

// The application's message callback of the moment, read at each call, as every client and its
// sessions report to it (the cloud client and the device sessions; the VMS path's clients).
class AppMsgSink : public IDevMsgSink, public IVmsMsgSink {
 public:
  void OnDevMessage(unsigned int code, char* data, unsigned int len) override { Forward(code, data, len); }
  void OnVmsMsg(unsigned int code, char* data, unsigned int len) override { Forward(code, data, len); }

 private:
  static void Forward(unsigned int code, char* data, unsigned int len) {
    MsgRspCallBack_t cb = g_fMsgRspCallBack;
    if (cb) cb(code, data, len);
  }
};
AppMsgSink g_appMsgSink;

CCSInf* CloudClient() {
  std::lock_guard<std::shared_mutex> lock(g_csInfGuard);
  if (!g_pCSInf) g_pCSInf = new CCSInf(&g_appMsgSink, &g_appMediaSink);
  return g_pCSInf;
}

// Longest wait of FC_Free for a talk capture being released to finish its last buffer.
constexpr int kCaptureReleaseWaitMs = 10000;

}  // namespace

namespace orv {

LoginPath ChooseLoginPath(const char* server, unsigned short port, std::string* prefix) {
  if (prefix) prefix->clear();
  if (!std::strchr(server, '.')) return LoginPath::kDeviceIdViaCloudHost;
  if (port == 20001) return LoginPath::kVms;
  size_t n = std::strchr(server, '.') - server;
  bool digits = n >= 6 && n <= 19;  // an identifier holds at most 19 characters
  for (size_t i = 0; digits && i < n; ++i) digits = server[i] >= '0' && server[i] <= '9';
  if (!digits) return LoginPath::kAccount;
  if (prefix) prefix->assign(server, n);
  return LoginPath::kDeviceIdAtHost;
}

std::string MakePTZActionText(int cmd, int panSpeed, int tiltSpeed) {
  static const char* const kWords[] = {"zoomtele", "zoomwide", "FocusNearAutoOff", "FocusFarAutoOff",
                                       "IrisOpenAutoOff", "IrisCloseAutoOff", "up", "down", "left", "right",
                                       "left_up", "right_up", "left_down", "right_down", "auto", "stop"};
  if (cmd < 11 || cmd > 26) return std::string();
  char text[10240];
  std::snprintf(text, sizeof text, "<xml>\n<cmd>%s</cmd><panspeed>%d</panspeed><tiltspeed>%d</tiltspeed></xml>",
                kWords[cmd - 11], panSpeed, tiltSpeed);
  return text;
}

}  // namespace orv

extern "C" {

void RtspLog(const char* line) { orv::LogLine("rtspclient: %s ", S(line)); }

int CheckNumber(const char* text) {
  if (!text) return 0;
  for (; *text; ++text)
    if (!((*text >= '0' && *text <= '9') || *text == '.')) return 0;
  return 1;
}

/* ---- Set-up and sign-in ----------------------------------------------------------------- */

int FC_init(void) {
  orv::LogLine("FC_init().");
  // A send on a closed socket must return an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  int ret = rtspclientinit(16);
  if (ret >= 0) {
    orv::LogLine("FC_init: rtspclient init success ");
    setlogcallback(RtspLog);
  } else {
    orv::LogLine("FC_init: rtspclient init failed, ret=%d \n", ret);
  }
  std::string monitor = orv::GetSetting("DEBUG_MONITOR");
  CNetSDKFunc::instance()->SDK_InitEx(&monitor[0]);
  return 0;
}

int FC_Free(void) {
  orv::LogLine("FC_Free().");
  // The direct path's live streams run on the RTSP client's pool: they stop before it goes.
  CNetSDKFunc::instance()->SDK_StopAllRealPlay();
  // So do the cloud client's direct sessions, whose RTSP video runs on the same pool.
  if (g_pCSInf) g_pCSInf->Logout();
  rtspclientdeinit();
  if (g_pMCInf) g_pMCInf->SetVms(nullptr);
  delete g_pVmsInf;
  g_pVmsInf = nullptr;
  delete g_pMCInf;
  g_pMCInf = nullptr;
  // The sessions are gone, and with them their talk captures; a capture's release finishes its
  // buffer in flight on its own thread. None may run once this returns.
  if (!AudioRecoder::WaitForReleases(kCaptureReleaseWaitMs))
    orv::LogLine("FC_Free(): a talk capture is still being released.");
  {
    std::lock_guard<std::shared_mutex> lock(g_csInfGuard);
    delete g_pCSInf;
    g_pCSInf = nullptr;
  }
  CNetSDKFunc::instance()->SDK_Cleanup();
  return 0;
}

int FC_SetMsgRspCallBack(MsgRspCallBack_t callback) {
  orv::LogLine("FC_SetMsgRspCallBack().");
  if (!g_fMsgRspCallBack) g_fMsgRspCallBack = callback;
  return 0;
}

int FC_SetMediaRecvCallBack(MediaRecvCallBack_t callback) {
  orv::LogLine("FC_SetMediaRecvCallBack().");
  if (!g_fMediaRecvCallBack) g_fMediaRecvCallBack = callback;
  return 0;
}

int FC_Login(const char* user, const char* password, const char* server, unsigned short port) {
  orv::LogLine("FC_Login().");
  if (!server) {
    orv::LogLine("FC_Login(): login refused, server is null ");
    return -1;
  }
  std::string prefix;
  switch (orv::ChooseLoginPath(server, port, &prefix)) {
    case orv::LoginPath::kDeviceIdViaCloudHost: {
      if (!user || !password) {
        orv::LogLine("FC_Login(): login refused, user or password is null ");
        return -1;
      }
      CCSInf* cs = CloudClient();
      std::string host = orv::GetSetting("CLOUD_HOST");
      orv::LogLine("FC_Login(): device id login, devid=%s, host=%s, user=%s ", server, host.c_str(), user);
      cs->ReportVisitNum();
      return cs->HttpGetDevInfoBySvr(server, host.c_str(), user, password);
    }
    case orv::LoginPath::kDeviceIdAtHost: {
      if (!user || !password) {
        orv::LogLine("FC_Login(): login refused, user or password is null ");
        return -1;
      }
      CCSInf* cs = CloudClient();
      orv::LogLine("FC_Login(): device id login, devid=%s, host=%s, user=%s ", prefix.c_str(), server, user);
      cs->ReportVisitNum();
      return cs->HttpGetDevInfoBySvr(prefix.c_str(), server, user, password);
    }
    case orv::LoginPath::kAccount: {
      CCSInf* cs = CloudClient();
      orv::LogLine("FC_Login(): account login, server=%s, user=%s ", server, S(user));
      cs->ReportVisitNum();
      return cs->GetDevList(server, user, password);
    }
    case orv::LoginPath::kVms:
      break;
  }
  if (!user || !password) {
    orv::LogLine("FC_Login(): login refused, user or password is null ");
    return -1;
  }
  in_addr address{};
  if (inet_pton(AF_INET, server, &address) != 1) {
    orv::LogLine("FC_Login(): vms login refused, server %s is not a dotted IPv4 address ", server);
    return -1;
  }
  if (!g_pVmsInf) g_pVmsInf = new CVMSInf(&g_appMsgSink);
  if (!g_pMCInf) {
    g_pMCInf = new CMCInf(&g_appMsgSink, &g_appMediaSink);
    g_pMCInf->Init();
  }
  // The clients reach each other only through what their owner hands them: the media-server
  // client asks the VMS client for the login and the cameras, the VMS client tells it of each
  // new tree's servers.
  g_pMCInf->SetVms(g_pVmsInf);
  g_pVmsInf->SetMediaServers(g_pMCInf);
  orv::LogLine("FC_Login(): vms login, server=%s, user=%s ", server, user);
  return g_pVmsInf->LoginVms(user, password, address.s_addr, htons(port));
}

int FC_Logout(void) {
  orv::LogLine("FC_Logout().");
  int result = 0;
  if (g_pCSInf) result = g_pCSInf->Logout();
  if (g_pVmsInf) result = g_pVmsInf->LogOutVms();
  if (g_pMCInf) g_pMCInf->StopThread();
  return result;
}

/* ---- Cloud account and device management ------------------------------------------------ */

int FC_GetRegImg(const char* fileName) {
  orv::LogLine("FC_GetRegImg(): filename=%s.", S(fileName));
  if (!fileName) {
    orv::LogLine("FC_GetRegImg(): get reg img failed, filename is null ");
    return -1;
  }
  return CloudClient()->GetRegImg(fileName);
}

int FC_RegCSUser(const char* user, const char* password, const char* mail, const char* phone,
                 const char* checkCode) {
  orv::LogLine("FC_RegCSUser(): user=%s, mail=%s, phone=%s.", S(user), S(mail), S(phone));
  int refusal = !user ? 1 : !password ? 2 : !checkCode ? 3 : !g_pCSInf ? 9 : 0;
  if (refusal) {
    orv::LogLine("FC_RegCSUser(): register user refused, code=%d ", refusal);
    return refusal;
  }
  return g_pCSInf->RegUser(user, password, mail ? mail : "", phone ? phone : "", checkCode);
}

int FC_AddDevice(const char* devId, const char* user, const char* password) {
  orv::LogLine("FC_AddDevice(): deviceid=%s, user=%s.", S(devId), S(user));
  if (!devId || !user || !password || !g_pCSInf) {
    orv::LogLine("FC_AddDevice(): add device refused, an argument is null or g_pCSInf is null ");
    return 5;
  }
  return g_pCSInf->AddDevice(devId, user, password);
}

int FC_ModifyDevName(const char* devId, const char* name, int flag) {
  orv::LogLine("FC_ModifyDevName(): deviceid=%s, name=%s, flag=%d.", S(devId), S(name), flag);
  if (!devId || !name || !g_pCSInf) {
    orv::LogLine("FC_ModifyDevName(): modify name refused, an argument is null or g_pCSInf is null ");
    return 6;
  }
  return g_pCSInf->ModifyDevName(devId, name, flag);
}

int FC_ModifyDevPassword(const char* devId, const char* user, const char* password) {
  orv::LogLine("FC_ModifyDevPassword(): deviceid=%s, user=%s.", S(devId), S(user));
  if (!devId || !user || !password || !g_pCSInf) {
    orv::LogLine("FC_ModifyDevPassword(): modify password refused, an argument is null or g_pCSInf is null ");
    return -1;
  }
  return g_pCSInf->ModifyDevPassword(devId, user, password);
}

/* ========================================================================================== */
/* Live view, PTZ, talk, recording, device configuration and alertors: the cloud client's      */
/* device sessions serve them; without a cloud client the media-server client of the VMS path   */
/* serves live view, PTZ and talk.                                                             */
/* ========================================================================================== */

namespace {
int NoClient(const char* fn) {
  orv::LogLine("%s: failed, g_pCSInf is null ", fn);
  return -1;
}
}  // namespace

int FC_AddWatch(const char* devId, int nStream, int frameType) {
  orv::LogLine("FC_AddWatch(): deviceid=%s, nStream=%d.", S(devId), nStream);
  if (!devId) return -1;
  if (g_pCSInf) return g_pCSInf->AddWatch(devId, nStream, frameType);
  if (g_pMCInf) return g_pMCInf->AddWatch(devId, nStream);
  return NoClient("FC_AddWatch()");
}

int FC_StopWatch(const char* devId) {
  orv::LogLine("FC_StopWatch(): deviceid=%s ", S(devId));
  if (!devId) return -1;
  if (g_pCSInf) return g_pCSInf->StopWatch(devId);
  if (g_pMCInf) return g_pMCInf->StopWatch(devId);
  return NoClient("FC_StopWatch()");
}

int FC_PTZAction(const char* devId, const char* cmd) {
  orv::LogLine("FC_PTZAction(): deviceid=%s.", S(devId));
  if (!devId) return 0;
  if (g_pCSInf) return g_pCSInf->PTZAction(devId, cmd ? cmd : "");
  if (g_pMCInf) return g_pMCInf->PTZAction(devId, cmd ? cmd : "");
  NoClient("FC_PTZAction()");
  return 0;  // PTZ reports 0 when nothing could serve it
}

int FC_PTZActionEx(const char* devId, int cmd, int panSpeed, int tiltSpeed) {
  orv::LogLine("FC_PTZActionEx devid=%s, cmd=%d, tspeed=%d, pspeed=%d.", S(devId), cmd, tiltSpeed, panSpeed);
  std::string text = orv::MakePTZActionText(cmd, panSpeed, tiltSpeed);
  if (text.empty()) {
    orv::LogLine("FC_PTZActionEx(): refused, cmd=%d is not a PTZ command ", cmd);
    return NETSDK_ERR_PTZ_CMD;
  }
  return FC_PTZAction(devId, text.c_str());
}

int FC_StartTalk(const char* devId, bool withMic) {
  orv::LogLine("FC_StartTalk(): deviceid=%s, mic=%d.", S(devId), withMic ? 1 : 0);
  if (!devId) return -1;
  if (g_pCSInf) return g_pCSInf->StartTalk(devId, withMic);
  if (g_pMCInf) return g_pMCInf->StartTalk(devId);
  return NoClient("FC_StartTalk()");
}

int FC_StopTalk(const char* devId) {
  orv::LogLine("FC_StopTalk(): deviceid=%s.", S(devId));
  if (!devId) return -1;
  if (g_pCSInf) return g_pCSInf->StopTalk(devId);
  if (g_pMCInf) return g_pMCInf->StopTalk(devId);
  return NoClient("FC_StopTalk()");
}

int FC_StartRecord(const char* devId, const char* pFilePath, int nFileMaxSeconds) {
  orv::LogLine("FC_StartRecord(): deviceid=%s, pFilePath=%s, nFileMaxSeconds=%d.", S(devId), S(pFilePath),
               nFileMaxSeconds);
  if (!devId || !pFilePath) {
    orv::LogLine("FC_StartRecord(): start record failed, device or path is null ");
    return -1;
  }
  if (!g_pCSInf) {
    orv::LogLine("FC_StartRecord(): start record failed, g_pCSInf is null ");
    return -1;
  }
  return g_pCSInf->StartRecord(devId, pFilePath, nFileMaxSeconds);
}

int FC_StopRecord(const char* devId) {
  orv::LogLine("FC_StopRecord(): deviceid=%s.", S(devId));
  if (!devId) return -1;
  if (!g_pCSInf) return NoClient("FC_StopRecord()");
  return g_pCSInf->StopRecord(devId);
}

int FC_InputAudioData(const char* devId, KDX_AudioData packet) {
  if (orv::LogLevel() >= 2) orv::LogLine("FC_InputAudioData(): deviceid=%s, len=%u.", S(devId), packet.length);
  if (!devId) return -1;
  std::shared_lock<std::shared_mutex> lock(g_csInfGuard);
  if (!g_pCSInf) return -1;
  return g_pCSInf->InputAudioData(devId, packet);
}

namespace {
// Talk captures made without a sink of their own hand their packets to FC_InputAudioData.
[[maybe_unused]] const bool g_talkSinkSet = (AudioRecoder::SetDefaultSink(&FC_InputAudioData), true);
}  // namespace

int FC_GetP2PDevConfig(const char* devId, int code) {
  orv::LogLine("FC_GetP2PDevConfig(): deviceid=%s, code=%d.", S(devId), code);
  if (!devId) return -1;
  if (!g_pCSInf) return NoClient("FC_GetP2PDevConfig()");
  return g_pCSInf->GetDevConfig(devId, code);
}

// A configuration write or a control request that could not be handed over says so: the
// callee's result is returned, not 0.
int FC_SetP2PDevConfig(const char* devId, int code, const char* body) {
  orv::LogLine("FC_SetP2PDevConfig(): deviceid=%s, code=%d.", S(devId), code);
  if (!devId) return -1;
  if (!g_pCSInf) return NoClient("FC_SetP2PDevConfig()");
  return g_pCSInf->SetDevConfig(devId, code, body ? body : "");
}

int FC_P2PDevSystemControl(const char* devId, int code, const char* body) {
  orv::LogLine("FC_P2PDevSystemControl(): deviceid=%s, code=%d.", S(devId), code);
  if (!devId) return -1;
  if (!g_pCSInf) return NoClient("FC_P2PDevSystemControl()");
  return g_pCSInf->DevSystemControl(devId, code, body ? body : "");
}

int FC_StopDevCom(const char* devId) {
  orv::LogLine("FC_StopDevCom(): deviceid=%s.", S(devId));
  if (!devId) return -1;
  if (!g_pCSInf) return NoClient("FC_StopDevCom()");
  return g_pCSInf->StopDevCom(devId);
}

int FC_StartAlertorBind(const char* devId) {
  orv::LogLine("FC_StartAlertorBind(): deviceid=%s.", S(devId));
  if (!devId || !g_pCSInf) return NoClient("FC_StartAlertorBind()");
  return g_pCSInf->StartAlertorBind(devId);
}

int FC_StopAlertorBind(const char* devId) {
  orv::LogLine("FC_StopAlertorBind(): deviceid=%s.", S(devId));
  if (!devId || !g_pCSInf) return NoClient("FC_StopAlertorBind()");
  return g_pCSInf->StopAlertorBind(devId);
}

int FC_GetAlertorList(const char* devId) {
  orv::LogLine("FC_GetAlertorList(): deviceid=%s.", S(devId));
  if (!devId || !g_pCSInf) return NoClient("FC_GetAlertorList()");
  return g_pCSInf->GetAlertorList(devId);
}

int FC_DelAlertorBind(const char* devId, const char* alertorAddr) {
  orv::LogLine("FC_DelAlertorBind(): deviceid=%s, alertor=%s.", S(devId), S(alertorAddr));
  if (!devId || !alertorAddr || !g_pCSInf) return NoClient("FC_DelAlertorBind()");
  return g_pCSInf->DelAlertorBind(devId, alertorAddr);
}

int FC_SetSecurity(const char* devId, const char* alertorAddr, int eventType, int enable) {
  orv::LogLine("FC_SetSecurity(): deviceid=%s, alertor=%s, type=%d, enable=%d.", S(devId), S(alertorAddr),
               eventType, enable);
  if (!devId || !alertorAddr || !g_pCSInf) return NoClient("FC_SetSecurity()");
  return g_pCSInf->SetSecurity(devId, alertorAddr, eventType, enable);
}

int FC_GetSecurity(const char* devId) {
  orv::LogLine("FC_GetSecurity(): deviceid=%s.", S(devId));
  if (!devId || !g_pCSInf) return NoClient("FC_GetSecurity()");
  return g_pCSInf->GetSecurity(devId);
}

int FC_SetAlertorAlias(const char* devId, const char* alertorAddr, const char* alias) {
  orv::LogLine("FC_SetAlertorAlias(): deviceid=%s, alertor=%s.", S(devId), S(alertorAddr));
  if (!devId || !alertorAddr || !alias || !g_pCSInf) return NoClient("FC_SetAlertorAlias()");
  return g_pCSInf->SetAlertorAlias(devId, alertorAddr, alias);
}

int FC_SetAlertorPreset(const char* devId, const char* alertorAddr, int preset) {
  orv::LogLine("FC_SetAlertorPreset(): deviceid=%s, alertor=%s, preset=%d.", S(devId), S(alertorAddr), preset);
  if (!devId || !alertorAddr || !g_pCSInf) return NoClient("FC_SetAlertorPreset()");
  return g_pCSInf->SetAlertorPreset(devId, alertorAddr, preset);
}

int FC_GetAlmPicture(const char* devId, const char* alarmId, int index, const char* filePath) {
  orv::LogLine("FC_GetAlmPicture(): deviceid=%s, alarm=%s, index=%d, path=%s.", S(devId), S(alarmId), index,
               S(filePath));
  if (!devId || !filePath || !g_pCSInf) return NoClient("FC_GetAlmPicture()");
  return g_pCSInf->GetAlmPicture(devId, alarmId ? alarmId : "", index, filePath);
}

int FC_ConfirmAlertorAlm(const char* devId, const char* alertorAddr) {
  orv::LogLine("FC_ConfirmAlertorAlm(): deviceid=%s, alertor=%s.", S(devId), S(alertorAddr));
  if (!devId || !alertorAddr || !g_pCSInf) return NoClient("FC_ConfirmAlertorAlm()");
  return g_pCSInf->ConfirmAlertorAlm(devId, alertorAddr);
}

/* ========================================================================================== */
/* Direct device path and LAN search: each passes its arguments to the registry CNetSDKFunc.  */
/* ========================================================================================== */

int FC_SetSearchDevStatusCallBack(SearchStatusCallBack_t callback, void* user) {
  orv::LogLine("FC_SetSearchDevStatusCallBack().");
  return CNetSDKFunc::instance()->SDK_SetSearchStatusCallBack(callback, user);
}
int FC_StartSearchDev(void) {
  orv::LogLine("FC_StartSearchDev().");
  return CNetSDKFunc::instance()->SDK_StartSearchIPC();
}
int FC_GetSearchIPCCount(void) { return CNetSDKFunc::instance()->SDK_GetSearchIPCCount(); }
int FC_GetIPCInfo(long index, NetSDK_IPC_ENTRY* entry) { return CNetSDKFunc::instance()->SDK_GetIPCInfo(index, entry); }
int FC_RestoreIPC(long index, NetSDK_IPC_ENTRY* entry) {
  orv::LogLine("FC_RestoreIPC(): index=%ld.", index);
  return CNetSDKFunc::instance()->SDK_RestoreIPC(index, entry);
}
int FC_ModifyIPC(long index, NetSDK_IPC_ENTRY* entry) {
  orv::LogLine("FC_ModifyIPC(): index=%ld.", index);
  return CNetSDKFunc::instance()->SDK_ModifyIPC(index, entry);
}
int FC_StopSearchDev(void) {
  orv::LogLine("FC_StopSearchDev().");
  return CNetSDKFunc::instance()->SDK_StopSearchIPC();
}
int FC_SetStatusEventCallBack(StatusEventCallBack_t callback, void* user) {
  orv::LogLine("FC_SetStatusEventCallBack().");
  return CNetSDKFunc::instance()->SDK_SetStatusEventCallBack(callback, user);
}
int FC_SetAuxResponseCallBack(AuxResponseCallBack_t callback, void* user) {
  orv::LogLine("FC_SetAuxResponseCallBack().");
  return CNetSDKFunc::instance()->SDK_SetAUXResponseCallBack(callback, user);
}
long FC_LoginDev(const char* ip, unsigned long port, const char* user, const char* password) {
  orv::LogLine("FC_LoginDev(): ip=%s, port=%lu, user=%s.", S(ip), port, S(user));
  return CNetSDKFunc::instance()->SDK_LoginDev(const_cast<char*>(ip), port, const_cast<char*>(user),
                                               const_cast<char*>(password), nullptr);
}
int FC_LogOutDev(long handle) {
  orv::LogLine("FC_LogOutDev(): handle=%ld.", handle);
  return CNetSDKFunc::instance()->SDK_LogoutDev(handle);
}
long FC_RealPlay(long handle, RealDataCallBack_t callback, USRE_VIDEOINFO* info) {
  orv::LogLine("FC_RealPlay(): handle=%ld.", handle);
  return CNetSDKFunc::instance()->SDK_RealPlay(handle, callback, info);
}
int FC_StopRealPlay(long streamHandle) {
  orv::LogLine("FC_StopRealPlay(): stream=%ld.", streamHandle);
  return CNetSDKFunc::instance()->SDK_StopRealPlay(streamHandle);
}
int FC_PTZControl(long handle, unsigned long cmd, unsigned long tiltSpeed, unsigned long panSpeed) {
  return CNetSDKFunc::instance()->SDK_PTZControl(handle, cmd, tiltSpeed, panSpeed);
}
int FC_PTZPreset(long handle, unsigned long cmd, unsigned long preset) {
  return CNetSDKFunc::instance()->SDK_PTZPreset(handle, cmd, preset);
}
int FC_PTZControlEx(long handle, const char* text) {
  return CNetSDKFunc::instance()->SDK_PTZControlEx(handle, const_cast<char*>(text));
}
int FC_GetDevConfig(long handle, unsigned long code) {
  orv::LogLine("FC_GetDevConfig(): handle=%ld, code=%lu.", handle, code);
  return CNetSDKFunc::instance()->SDK_GetDVRConfig(handle, code, 0, nullptr, 0, nullptr);
}
int FC_SetDevConfig(long handle, unsigned long code, const char* body) {
  orv::LogLine("FC_SetDevConfig(): handle=%ld, code=%lu.", handle, code);
  return CNetSDKFunc::instance()->SDK_SetDVRConfig(handle, code, 0, const_cast<char*>(body), 0);
}
int FC_SystemControl(long handle, unsigned long code, const char* body) {
  orv::LogLine("FC_SystemControl(): handle=%ld, code=%lu.", handle, code);
  return CNetSDKFunc::instance()->SDK_SystemControl(handle, code, 0, const_cast<char*>(body));
}

}  // extern "C"
