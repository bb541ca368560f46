// The FC_ layer: keeps the two application callbacks and hands each call to the client that
// serves it, through the one owner of the clients (FcClients.h), which every call holds for its
// whole length.
#include "Funclib/Funclib.h"

#include <arpa/inet.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "Funclib/Session/AudioRecoder.h"
#include "Funclib/Cloud/CSInf.h"
#include "Funclib/FcClients.h"
#include "Funclib/FcGlobal/FuncGlobal.h"
#include "Funclib/MediaServer/MCInf.h"
#include "Funclib/NetSDK/NetSDKFunc.h"
#include "Funclib/Vms/VMSInf.h"
#include "platform/Log.h"
#include "platform/Settings.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Sdk;
}  // namespace

namespace {

const char* S(const char* t) { return t ? t : "(null)"; }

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

namespace {

int CloudSignIn(orv::FcCall& call, orv::LoginPath path, const char* user, const char* password, const char* server,
                const std::string& prefix) {
  CCSInf* cs = call.MakeCloud();
  switch (path) {
    case orv::LoginPath::kDeviceIdViaCloudHost: {
      std::string host = orv::GetSetting("CLOUD_HOST");
      orv::LogInfo(kLogOwner, "FC_Login(): device id login, devid=%s, host=%s, user=%s ", server, host.c_str(), user);
      cs->ReportVisitNum();
      return cs->HttpGetDevInfoBySvr(server, host.c_str(), user, password);
    }
    case orv::LoginPath::kDeviceIdAtHost:
      orv::LogInfo(kLogOwner, "FC_Login(): device id login, devid=%s, host=%s, user=%s ", prefix.c_str(), server, user);
      cs->ReportVisitNum();
      return cs->HttpGetDevInfoBySvr(prefix.c_str(), server, user, password);
    default:
      orv::LogInfo(kLogOwner, "FC_Login(): account login, server=%s, user=%s ", server, S(user));
      cs->ReportVisitNum();
      return cs->GetDevList(server, user, password);
  }
}

int NoClient(const char* fn) {
  orv::LogWarn(kLogOwner, "%s: failed, g_pCSInf is null ", fn);
  return -1;
}

// The cloud client of the call, or null after the line that says so.
CCSInf* CloudOf(const orv::FcCall& call, const char* fn) {
  CCSInf* cs = call.Cloud();
  if (!cs) orv::LogWarn(kLogOwner, "%s: failed, g_pCSInf is null ", fn);
  return cs;
}

// The cloud-only device calls: the device identifier (and the arguments marked required) present
// and a cloud client there, else -1 after the refusal's line.
template <typename F>
int CloudDeviceCall(const char* fn, bool argsPresent, F&& f) {
  if (!argsPresent) return NoClient(fn);
  orv::FcCall call;
  CCSInf* cs = CloudOf(call, fn);
  return cs ? f(cs) : -1;
}

// The registry operation under a hold of the direct path; `refused` while FC_Free is under way.
template <typename R, typename F>
R Direct(R refused, F&& f) {
  orv::FcCall call(orv::FcCall::kDirectPath);
  if (!call) return refused;
  return f(call.Direct());
}

// The RTSP client's lines reach its one log function without a level: their texts decide it,
// first match first. What ends or refuses a session is a warning; trouble with one packet or
// frame that the client gets over is debug, like its step-by-step lines.
struct RtspTextLevel {
  const char* part;
  orv::Level level;
};
const RtspTextLevel kRtspLevels[] = {
    {"frame dropped", orv::Level::Debug},  {"packet lost", orv::Level::Debug},
    {"packet dropped", orv::Level::Debug}, {"bad rtp packet", orv::Level::Debug},
    {"bad frame", orv::Level::Debug},      {"without its start", orv::Level::Debug},
    {"not the server's", orv::Level::Debug}, {"pack lost", orv::Level::Debug},
    {"I Frame yet", orv::Level::Debug},    {"ignore", orv::Level::Debug},
    {"fail", orv::Level::Warning},         {"error", orv::Level::Warning},
    {"refused", orv::Level::Warning},      {"BUG", orv::Level::Warning},
    {"bad ", orv::Level::Warning},         {"too long", orv::Level::Warning},
    {"too big", orv::Level::Warning},      {"can't find", orv::Level::Warning},
    {"unsupport", orv::Level::Warning},    {"unkown stream", orv::Level::Warning},
    {"pipe broken", orv::Level::Warning},  {"no callback", orv::Level::Warning},
    {"is null", orv::Level::Warning},      {"is not valid", orv::Level::Warning},
    {"is not set", orv::Level::Warning},   {"rtpportbase", orv::Level::Warning},
    {"invalid data", orv::Level::Warning}, {"reset by remote", orv::Level::Warning},
    {"no pack long time", orv::Level::Warning}, {"no reply within", orv::Level::Warning},
    {"close by remote", orv::Level::Warning}, {"connection ended", orv::Level::Warning},
};

orv::Level RtspLineLevel(const char* line) {
  for (const RtspTextLevel& t : kRtspLevels)
    if (std::strstr(line, t.part)) return t.level;
  return orv::Level::Debug;
}

}  // namespace

extern "C" {

void RtspLog(const char* line) {
  orv::Log(RtspLineLevel(S(line)), orv::LogOwner::Rtsp, "rtspclient: %s ", S(line));
}

int CheckNumber(const char* text) {
  if (!text) return 0;
  for (; *text; ++text)
    if (!((*text >= '0' && *text <= '9') || *text == '.')) return 0;
  return 1;
}

/* ---- Set-up and sign-in ----------------------------------------------------------------- */

int FC_init(void) {
  orv::LogDebug(kLogOwner, "FC_init().");
  // A send on a closed socket must return an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return orv::FcInit();
}

int FC_Free(void) {
  orv::LogDebug(kLogOwner, "FC_Free().");
  return orv::FcFree();
}

int FC_SetMsgRspCallBack(MsgRspCallBack_t callback) {
  orv::LogDebug(kLogOwner, "FC_SetMsgRspCallBack().");
  if (!g_fMsgRspCallBack) g_fMsgRspCallBack = callback;
  return 0;
}

int FC_SetMediaRecvCallBack(MediaRecvCallBack_t callback) {
  orv::LogDebug(kLogOwner, "FC_SetMediaRecvCallBack().");
  if (!g_fMediaRecvCallBack) g_fMediaRecvCallBack = callback;
  return 0;
}

int FC_Login(const char* user, const char* password, const char* server, unsigned short port) {
  orv::LogDebug(kLogOwner, "FC_Login().");
  if (!server) {
    orv::LogWarn(kLogOwner, "FC_Login(): login refused, server is null ");
    return -1;
  }
  std::string prefix;
  const orv::LoginPath path = orv::ChooseLoginPath(server, port, &prefix);
  const bool deviceId = path == orv::LoginPath::kDeviceIdViaCloudHost || path == orv::LoginPath::kDeviceIdAtHost;
  if ((deviceId || path == orv::LoginPath::kVms) && (!user || !password)) {
    orv::LogWarn(kLogOwner, "FC_Login(): login refused, user or password is null ");
    return -1;
  }
  in_addr address{};
  if (path == orv::LoginPath::kVms && inet_pton(AF_INET, server, &address) != 1) {
    orv::LogWarn(kLogOwner, "FC_Login(): vms login refused, server %s is not a dotted IPv4 address ", server);
    return -1;
  }
  // One sign-in at a time; none while FC_Logout or FC_Free waits for the calls in progress.
  orv::FcSignIn signIn;
  if (!signIn) {
    orv::LogWarn(kLogOwner, "FC_Login(): login refused, another sign-in, a logout or FC_Free is under way ");
    return FC_E_BUSY;
  }
  if (path != orv::LoginPath::kVms) return CloudSignIn(signIn.Call(), path, user, password, server, prefix);
  CVMSInf* vms = signIn.Call().MakeVmsPair();
  orv::LogInfo(kLogOwner, "FC_Login(): vms login, server=%s, user=%s ", server, user);
  return vms->LoginVms(user, password, address.s_addr, htons(port));
}

int FC_Logout(void) {
  orv::LogDebug(kLogOwner, "FC_Logout().");
  return orv::FcLogout();
}

/* ---- Cloud account and device management ------------------------------------------------ */

int FC_GetRegImg(const char* fileName) {
  orv::LogDebug(kLogOwner, "FC_GetRegImg(): filename=%s.", S(fileName));
  if (!fileName) {
    orv::LogWarn(kLogOwner, "FC_GetRegImg(): get reg img failed, filename is null ");
    return -1;
  }
  orv::FcCall call;
  CCSInf* cs = call.MakeCloud();
  return cs ? cs->GetRegImg(fileName) : -1;
}

int FC_RegCSUser(const char* user, const char* password, const char* mail, const char* phone,
                 const char* checkCode) {
  orv::LogDebug(kLogOwner, "FC_RegCSUser(): user=%s, mail=%s, phone=%s.", S(user), S(mail), S(phone));
  orv::FcCall call;
  CCSInf* cs = call.Cloud();
  int refusal = !user ? 1 : !password ? 2 : !checkCode ? 3 : !cs ? 9 : 0;
  if (refusal) {
    orv::LogWarn(kLogOwner, "FC_RegCSUser(): register user refused, code=%d ", refusal);
    return refusal;
  }
  return cs->RegUser(user, password, mail ? mail : "", phone ? phone : "", checkCode);
}

int FC_AddDevice(const char* devId, const char* user, const char* password) {
  orv::LogDebug(kLogOwner, "FC_AddDevice(): deviceid=%s, user=%s.", S(devId), S(user));
  orv::FcCall call;
  CCSInf* cs = call.Cloud();
  if (!devId || !user || !password || !cs) {
    orv::LogWarn(kLogOwner, "FC_AddDevice(): add device refused, an argument is null or g_pCSInf is null ");
    return 5;
  }
  return cs->AddDevice(devId, user, password);
}

int FC_ModifyDevName(const char* devId, const char* name, int flag) {
  orv::LogDebug(kLogOwner, "FC_ModifyDevName(): deviceid=%s, name=%s, flag=%d.", S(devId), S(name), flag);
  orv::FcCall call;
  CCSInf* cs = call.Cloud();
  if (!devId || !name || !cs) {
    orv::LogWarn(kLogOwner, "FC_ModifyDevName(): modify name refused, an argument is null or g_pCSInf is null ");
    return 6;
  }
  return cs->ModifyDevName(devId, name, flag);
}

int FC_ModifyDevPassword(const char* devId, const char* user, const char* password) {
  orv::LogDebug(kLogOwner, "FC_ModifyDevPassword(): deviceid=%s, user=%s.", S(devId), S(user));
  orv::FcCall call;
  CCSInf* cs = call.Cloud();
  if (!devId || !user || !password || !cs) {
    orv::LogWarn(kLogOwner, "FC_ModifyDevPassword(): modify password refused, an argument is null or g_pCSInf is null ");
    return -1;
  }
  return cs->ModifyDevPassword(devId, user, password);
}

/* ========================================================================================== */
/* Live view, PTZ and talk: whichever client FcCall::Live() chooses serves them; recording,      */
/* device configuration and alertors: the cloud client's device sessions only.                  */
/* ========================================================================================== */

int FC_AddWatch(const char* devId, int nStream, int frameType) {
  orv::LogDebug(kLogOwner, "FC_AddWatch(): deviceid=%s, nStream=%d.", S(devId), nStream);
  if (!devId) return -1;
  orv::FcCall call;
  if (orv::IFcLiveClient* c = call.Live()) return c->AddWatch(devId, nStream, frameType);
  return NoClient("FC_AddWatch()");
}

int FC_StopWatch(const char* devId) {
  orv::LogDebug(kLogOwner, "FC_StopWatch(): deviceid=%s ", S(devId));
  if (!devId) return -1;
  orv::FcCall call;
  if (orv::IFcLiveClient* c = call.Live()) return c->StopWatch(devId);
  return NoClient("FC_StopWatch()");
}

int FC_PTZAction(const char* devId, const char* cmd) {
  orv::LogDebug(kLogOwner, "FC_PTZAction(): deviceid=%s.", S(devId));
  if (!devId) return 0;
  orv::FcCall call;
  if (orv::IFcLiveClient* c = call.Live()) return c->PTZAction(devId, cmd ? cmd : "");
  NoClient("FC_PTZAction()");
  return 0;  // PTZ reports 0 when nothing could serve it
}

int FC_PTZActionEx(const char* devId, int cmd, int panSpeed, int tiltSpeed) {
  orv::LogDebug(kLogOwner, "FC_PTZActionEx devid=%s, cmd=%d, tspeed=%d, pspeed=%d.", S(devId), cmd, tiltSpeed, panSpeed);
  std::string text = orv::MakePTZActionText(cmd, panSpeed, tiltSpeed);
  if (text.empty()) {
    orv::LogWarn(kLogOwner, "FC_PTZActionEx(): refused, cmd=%d is not a PTZ command ", cmd);
    return NETSDK_ERR_PTZ_CMD;
  }
  return FC_PTZAction(devId, text.c_str());
}

int FC_StartTalk(const char* devId, bool withMic) {
  orv::LogDebug(kLogOwner, "FC_StartTalk(): deviceid=%s, mic=%d.", S(devId), withMic ? 1 : 0);
  if (!devId) return -1;
  orv::FcCall call;
  if (orv::IFcLiveClient* c = call.Live()) return c->StartTalk(devId, withMic);
  return NoClient("FC_StartTalk()");
}

int FC_StopTalk(const char* devId) {
  orv::LogDebug(kLogOwner, "FC_StopTalk(): deviceid=%s.", S(devId));
  if (!devId) return -1;
  orv::FcCall call;
  if (orv::IFcLiveClient* c = call.Live()) return c->StopTalk(devId);
  return NoClient("FC_StopTalk()");
}

int FC_StartRecord(const char* devId, const char* pFilePath, int nFileMaxSeconds) {
  orv::LogInfo(kLogOwner, "FC_StartRecord(): deviceid=%s, pFilePath=%s, nFileMaxSeconds=%d.", S(devId), S(pFilePath),
               nFileMaxSeconds);
  if (!devId || !pFilePath) {
    orv::LogWarn(kLogOwner, "FC_StartRecord(): start record failed, device or path is null ");
    return -1;
  }
  orv::FcCall call;
  CCSInf* cs = call.Cloud();
  if (!cs) {
    orv::LogWarn(kLogOwner, "FC_StartRecord(): start record failed, g_pCSInf is null ");
    return -1;
  }
  return cs->StartRecord(devId, pFilePath, nFileMaxSeconds);
}

int FC_StopRecord(const char* devId) {
  orv::LogInfo(kLogOwner, "FC_StopRecord(): deviceid=%s.", S(devId));
  if (!devId) return -1;
  orv::FcCall call;
  CCSInf* cs = CloudOf(call, "FC_StopRecord()");
  return cs ? cs->StopRecord(devId) : -1;
}

int FC_InputAudioData(const char* devId, KDX_AudioData packet) {
  orv::LogTrace(kLogOwner, "FC_InputAudioData(): deviceid=%s, len=%u.", S(devId), packet.length);
  if (!devId) return -1;
  orv::FcCall call;
  CCSInf* cs = call.Cloud();
  return cs ? cs->InputAudioData(devId, packet) : -1;
}


int FC_GetP2PDevConfig(const char* devId, int code) {
  orv::LogDebug(kLogOwner, "FC_GetP2PDevConfig(): deviceid=%s, code=%d.", S(devId), code);
  if (!devId) return -1;
  return CloudDeviceCall("FC_GetP2PDevConfig()", true, [&](CCSInf* cs) { return cs->GetDevConfig(devId, code); });
}

// A configuration write or a control request that could not be handed over says so: the
// callee's result is returned, not 0.
int FC_SetP2PDevConfig(const char* devId, int code, const char* body) {
  orv::LogDebug(kLogOwner, "FC_SetP2PDevConfig(): deviceid=%s, code=%d.", S(devId), code);
  if (!devId) return -1;
  return CloudDeviceCall("FC_SetP2PDevConfig()", true,
                         [&](CCSInf* cs) { return cs->SetDevConfig(devId, code, body ? body : ""); });
}

int FC_P2PDevSystemControl(const char* devId, int code, const char* body) {
  orv::LogDebug(kLogOwner, "FC_P2PDevSystemControl(): deviceid=%s, code=%d.", S(devId), code);
  if (!devId) return -1;
  return CloudDeviceCall("FC_P2PDevSystemControl()", true,
                         [&](CCSInf* cs) { return cs->DevSystemControl(devId, code, body ? body : ""); });
}

int FC_StopDevCom(const char* devId) {
  orv::LogDebug(kLogOwner, "FC_StopDevCom(): deviceid=%s.", S(devId));
  if (!devId) return -1;
  return CloudDeviceCall("FC_StopDevCom()", true, [&](CCSInf* cs) { return cs->StopDevCom(devId); });
}

int FC_StartAlertorBind(const char* devId) {
  orv::LogDebug(kLogOwner, "FC_StartAlertorBind(): deviceid=%s.", S(devId));
  return CloudDeviceCall("FC_StartAlertorBind()", devId, [&](CCSInf* cs) { return cs->StartAlertorBind(devId); });
}

int FC_StopAlertorBind(const char* devId) {
  orv::LogDebug(kLogOwner, "FC_StopAlertorBind(): deviceid=%s.", S(devId));
  return CloudDeviceCall("FC_StopAlertorBind()", devId, [&](CCSInf* cs) { return cs->StopAlertorBind(devId); });
}

int FC_GetAlertorList(const char* devId) {
  orv::LogDebug(kLogOwner, "FC_GetAlertorList(): deviceid=%s.", S(devId));
  return CloudDeviceCall("FC_GetAlertorList()", devId, [&](CCSInf* cs) { return cs->GetAlertorList(devId); });
}

int FC_DelAlertorBind(const char* devId, const char* alertorAddr) {
  orv::LogDebug(kLogOwner, "FC_DelAlertorBind(): deviceid=%s, alertor=%s.", S(devId), S(alertorAddr));
  return CloudDeviceCall("FC_DelAlertorBind()", devId && alertorAddr,
                         [&](CCSInf* cs) { return cs->DelAlertorBind(devId, alertorAddr); });
}

int FC_SetSecurity(const char* devId, const char* alertorAddr, int eventType, int enable) {
  orv::LogDebug(kLogOwner, "FC_SetSecurity(): deviceid=%s, alertor=%s, type=%d, enable=%d.", S(devId), S(alertorAddr),
               eventType, enable);
  return CloudDeviceCall("FC_SetSecurity()", devId && alertorAddr,
                         [&](CCSInf* cs) { return cs->SetSecurity(devId, alertorAddr, eventType, enable); });
}

int FC_GetSecurity(const char* devId) {
  orv::LogDebug(kLogOwner, "FC_GetSecurity(): deviceid=%s.", S(devId));
  return CloudDeviceCall("FC_GetSecurity()", devId, [&](CCSInf* cs) { return cs->GetSecurity(devId); });
}

int FC_SetAlertorAlias(const char* devId, const char* alertorAddr, const char* alias) {
  orv::LogDebug(kLogOwner, "FC_SetAlertorAlias(): deviceid=%s, alertor=%s.", S(devId), S(alertorAddr));
  return CloudDeviceCall("FC_SetAlertorAlias()", devId && alertorAddr && alias,
                         [&](CCSInf* cs) { return cs->SetAlertorAlias(devId, alertorAddr, alias); });
}

int FC_SetAlertorPreset(const char* devId, const char* alertorAddr, int preset) {
  orv::LogDebug(kLogOwner, "FC_SetAlertorPreset(): deviceid=%s, alertor=%s, preset=%d.", S(devId), S(alertorAddr), preset);
  return CloudDeviceCall("FC_SetAlertorPreset()", devId && alertorAddr,
                         [&](CCSInf* cs) { return cs->SetAlertorPreset(devId, alertorAddr, preset); });
}

int FC_GetAlmPicture(const char* devId, const char* alarmId, int index, const char* filePath) {
  orv::LogDebug(kLogOwner, "FC_GetAlmPicture(): deviceid=%s, alarm=%s, index=%d, path=%s.", S(devId), S(alarmId), index,
               S(filePath));
  return CloudDeviceCall("FC_GetAlmPicture()", devId && filePath,
                         [&](CCSInf* cs) { return cs->GetAlmPicture(devId, alarmId ? alarmId : "", index, filePath); });
}

int FC_ConfirmAlertorAlm(const char* devId, const char* alertorAddr) {
  orv::LogDebug(kLogOwner, "FC_ConfirmAlertorAlm(): deviceid=%s, alertor=%s.", S(devId), S(alertorAddr));
  return CloudDeviceCall("FC_ConfirmAlertorAlm()", devId && alertorAddr,
                         [&](CCSInf* cs) { return cs->ConfirmAlertorAlm(devId, alertorAddr); });
}

/* ========================================================================================== */
/* Direct device path and LAN search: each passes its arguments to the registry, which the     */
/* call reaches through its hold on the clients.                                              */
/* ========================================================================================== */

int FC_SetSearchDevStatusCallBack(SearchStatusCallBack_t callback, void* user) {
  orv::LogDebug(kLogOwner, "FC_SetSearchDevStatusCallBack().");
  return Direct(static_cast<int>(FC_E_BUSY), [&](CNetSDKFunc& d) { return d.SDK_SetSearchStatusCallBack(callback, user); });
}
int FC_StartSearchDev(void) {
  orv::LogDebug(kLogOwner, "FC_StartSearchDev().");
  return Direct(static_cast<int>(FC_E_BUSY), [&](CNetSDKFunc& d) { return d.SDK_StartSearchIPC(); });
}
int FC_GetSearchIPCCount(void) {
  return Direct(0, [&](CNetSDKFunc& d) { return d.SDK_GetSearchIPCCount(); });
}
int FC_GetIPCInfo(long index, NetSDK_IPC_ENTRY* entry) {
  return Direct(static_cast<int>(FC_E_BUSY), [&](CNetSDKFunc& d) { return d.SDK_GetIPCInfo(index, entry); });
}
int FC_RestoreIPC(long index, NetSDK_IPC_ENTRY* entry) {
  orv::LogDebug(kLogOwner, "FC_RestoreIPC(): index=%ld.", index);
  return Direct(static_cast<int>(FC_E_BUSY), [&](CNetSDKFunc& d) { return d.SDK_RestoreIPC(index, entry); });
}
int FC_ModifyIPC(long index, NetSDK_IPC_ENTRY* entry) {
  orv::LogDebug(kLogOwner, "FC_ModifyIPC(): index=%ld.", index);
  return Direct(static_cast<int>(FC_E_BUSY), [&](CNetSDKFunc& d) { return d.SDK_ModifyIPC(index, entry); });
}
int FC_StopSearchDev(void) {
  orv::LogDebug(kLogOwner, "FC_StopSearchDev().");
  return Direct(static_cast<int>(FC_E_BUSY), [&](CNetSDKFunc& d) { return d.SDK_StopSearchIPC(); });
}
int FC_SetStatusEventCallBack(StatusEventCallBack_t callback, void* user) {
  orv::LogDebug(kLogOwner, "FC_SetStatusEventCallBack().");
  return Direct(static_cast<int>(FC_E_BUSY), [&](CNetSDKFunc& d) { return d.SDK_SetStatusEventCallBack(callback, user); });
}
int FC_SetAuxResponseCallBack(AuxResponseCallBack_t callback, void* user) {
  orv::LogDebug(kLogOwner, "FC_SetAuxResponseCallBack().");
  return Direct(static_cast<int>(FC_E_BUSY), [&](CNetSDKFunc& d) { return d.SDK_SetAUXResponseCallBack(callback, user); });
}
long FC_LoginDev(const char* ip, unsigned long port, const char* user, const char* password) {
  orv::LogDebug(kLogOwner, "FC_LoginDev(): ip=%s, port=%lu, user=%s.", S(ip), port, S(user));
  return Direct(static_cast<long>(FC_E_BUSY), [&](CNetSDKFunc& d) {
    return d.SDK_LoginDev(const_cast<char*>(ip), port, const_cast<char*>(user), const_cast<char*>(password), nullptr);
  });
}
int FC_LogOutDev(long handle) {
  orv::LogDebug(kLogOwner, "FC_LogOutDev(): handle=%ld.", handle);
  return Direct(static_cast<int>(FC_E_BUSY), [&](CNetSDKFunc& d) { return d.SDK_LogoutDev(handle); });
}
long FC_RealPlay(long handle, RealDataCallBack_t callback, USRE_VIDEOINFO* info) {
  orv::LogDebug(kLogOwner, "FC_RealPlay(): handle=%ld.", handle);
  return Direct(0L, [&](CNetSDKFunc& d) { return d.SDK_RealPlay(handle, callback, info); });
}
int FC_StopRealPlay(long streamHandle) {
  orv::LogDebug(kLogOwner, "FC_StopRealPlay(): stream=%ld.", streamHandle);
  return Direct(static_cast<int>(FC_E_BUSY), [&](CNetSDKFunc& d) { return d.SDK_StopRealPlay(streamHandle); });
}
int FC_PTZControl(long handle, unsigned long cmd, unsigned long tiltSpeed, unsigned long panSpeed) {
  return Direct(static_cast<int>(FC_E_BUSY),
                [&](CNetSDKFunc& d) { return d.SDK_PTZControl(handle, cmd, tiltSpeed, panSpeed); });
}
int FC_PTZPreset(long handle, unsigned long cmd, unsigned long preset) {
  return Direct(static_cast<int>(FC_E_BUSY), [&](CNetSDKFunc& d) { return d.SDK_PTZPreset(handle, cmd, preset); });
}
int FC_PTZControlEx(long handle, const char* text) {
  return Direct(static_cast<int>(FC_E_BUSY),
                [&](CNetSDKFunc& d) { return d.SDK_PTZControlEx(handle, const_cast<char*>(text)); });
}
int FC_GetDevConfig(long handle, unsigned long code) {
  orv::LogDebug(kLogOwner, "FC_GetDevConfig(): handle=%ld, code=%lu.", handle, code);
  return Direct(static_cast<int>(FC_E_BUSY),
                [&](CNetSDKFunc& d) { return d.SDK_GetDVRConfig(handle, code, 0, nullptr, 0, nullptr); });
}
int FC_SetDevConfig(long handle, unsigned long code, const char* body) {
  orv::LogDebug(kLogOwner, "FC_SetDevConfig(): handle=%ld, code=%lu.", handle, code);
  return Direct(static_cast<int>(FC_E_BUSY),
                [&](CNetSDKFunc& d) { return d.SDK_SetDVRConfig(handle, code, 0, const_cast<char*>(body), 0); });
}
int FC_SystemControl(long handle, unsigned long code, const char* body) {
  orv::LogDebug(kLogOwner, "FC_SystemControl(): handle=%ld, code=%lu.", handle, code);
  return Direct(static_cast<int>(FC_E_BUSY),
                [&](CNetSDKFunc& d) { return d.SDK_SystemControl(handle, code, 0, const_cast<char*>(body)); });
}

}  // extern "C"

namespace {
// Talk captures made without a sink of their own hand their packets to FC_InputAudioData.
[[maybe_unused]] const bool g_talkSinkSet = (AudioRecoder::SetDefaultSink(&FC_InputAudioData), true);
}  // namespace
