/*
 * Routes SDK calls to device sessions and stream objects by handle, a handle being the object's
 * own address held in a long. Sessions and streams sit in two mutex-guarded maps of shared
 * pointers: a call copies its pointer out under the lock and works on the object after the lock is
 * gone. Logging in or starting a watch registers the object before it is started, and logging out
 * or stopping takes it out of the map first. Events travel the other way: the OnPost and OnF
 * methods receive them with a session pointer and pass them to the callbacks registered here. LAN
 * search calls go to a single search object that needs no login.
 */
#include "Funclib/NetSDK/NetSDKFunc.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Funclib/FcGlobal/FuncGlobal.h"
#include "Funclib/NetSDK/DevComControl.h"
#include "Funclib/NetSDK/KdxClass.h"
#include "Funclib/NetSDK/NetSDKRtspClass.h"
#include "Funclib/NetSDK/P2PClass.h"
#include "Funclib/NetSDK/SDKSocket.h"
#include "Funclib/NetSDK/SearchIPC.h"
#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::NetSdk;
}  // namespace

CNetSDKFunc* CNetSDKFunc::m_pInstance = nullptr;
// Owns the latest instance so that it is deleted at program exit, while instance() hands out the
// plain pointer above. The constructor and destructor keep the two in step.
std::unique_ptr<CNetSDKFunc> CNetSDKFunc::m_auto_ptr;
// Holds up to 31 characters and the terminator; SDK_InitEx cuts a longer text to fit.
char g_debug_monitor_ip[32] = {0};



// Each new object makes itself the one owned by m_auto_ptr, however it was created. The search
// object is made here too, so the search calls further down can use m_search without a null check.
CNetSDKFunc::CNetSDKFunc() : m_search(new CSearchIPC()) {
  if (m_auto_ptr.get() != this) {
    m_auto_ptr.release();  // never delete an instance that is still in use elsewhere
    m_auto_ptr.reset(this);
  }
}

// Streams are stopped before sessions are logged out, and both before any member is destroyed,
// because their threads may still call the fan-out methods, which use the callback tables of this
// object.
CNetSDKFunc::~CNetSDKFunc() {
  // Its streams and sessions end with the registry: no thread may call into it afterwards.
  SDK_StopAllRealPlay();
  // The sessions are moved to a local map so that LogoutDev runs without m_devMutex held. A
  // callback that looks up a handle meanwhile finds an empty registry instead of waiting for a
  // lock held by the thread that is stopping it.
  std::map<long, std::shared_ptr<CDevComControl>> devices;
  {
    CSDKLock lock(m_devMutex);
    devices.swap(m_devices);
  }
  for (auto& e : devices) e.second->LogoutDev();
  // Drops the registry's references here, while the members still exist, and not at the end of the
  // destructor body.
  devices.clear();
  if (m_pInstance == this) m_pInstance = nullptr;
  // When the object is deleted directly, m_auto_ptr must let go of it, or it would delete the same
  // address again at program exit.
  if (m_auto_ptr.get() == this) m_auto_ptr.release();
}

// Creates the registry on first use. The destructor resets m_pInstance, so a call after deletion
// builds a new, empty registry and the old handles are not found in it.
CNetSDKFunc* CNetSDKFunc::instance() {
  if (!m_pInstance) m_pInstance = new CNetSDKFunc();
  return m_pInstance;
}

// --- life cycle ---------------------------------------------------------------------------

int CNetSDKFunc::SDK_Init() {
  WS_socket_init();
  orv::LogDebug(kLogOwner, "[SDK_Init] Netsdk init success!");
  return 0;
}

// Does the same socket setup as SDK_Init and also keeps monitorIp in the global buffer. A null
// argument is stored as an empty text, so the buffer is always a terminated string.
int CNetSDKFunc::SDK_InitEx(char* monitorIp) {
  WS_socket_init();
  std::snprintf(g_debug_monitor_ip, sizeof g_debug_monitor_ip, "%s", monitorIp ? monitorIp : "");
  orv::LogDebug(kLogOwner, "[SDK_Init] Netsdk initex success, monitorip=%s \n", g_debug_monitor_ip);
  return 0;
}

// Ends no stream or session: those run on until they are stopped or logged out, or until the
// registry is destroyed.
int CNetSDKFunc::SDK_Cleanup() {
  orv::LogDebug(kLogOwner, "[SDK_Cleanup] Netsdk cleanup!");
  return 0;
}

// --- callbacks ------------------------------------------------------------------------------

int CNetSDKFunc::SDK_SetStatusEventCallBack(StatusEventCallBack_t cb, void* user) {
  orv::LogDebug(kLogOwner, "[SDK_SetStatusEventCallBack] Set status event callback ");
  // The user value is what the callback is stored under and gets back, so it may not be null. A
  // null callback is refused as well, which means this call cannot be used to unregister.
  if (!cb || !user) return NETSDK_ERR_PARAM;
  m_statusCallbacks.Set(user, cb);
  return 0;
}

int CNetSDKFunc::SDK_SetAUXResponseCallBack(AuxResponseCallBack_t cb, void* user) {
  orv::LogDebug(kLogOwner, "[SDK_SetAUXResponseCallBack] Set aux response callback ");
  if (!cb || !user) return NETSDK_ERR_PARAM;
  m_auxCallbacks.Set(user, cb);
  return 0;
}

// Unlike the status and AUX setters, this one takes a null callback as the request to unregister
// that user. Registering again with the same user value replaces the earlier callback, since user
// is the map key. The lock is the one held during delivery, so a call from another thread waits
// until the current frame has been handed out.
int CNetSDKFunc::SDK_SetReplayDataCallBack(RealDataCallBack_t cb, void* user) {
  CSDKLock lock(m_replayMutex);
  if (!cb)
    m_replayCallbacks.erase(user);
  else
    m_replayCallbacks[user] = cb;
  return 0;
}

// There is a single slot: a later call replaces the earlier callback and its user value, and a
// null callback turns the events off, after which OnFRePlayEventCallBack returns -1.
int CNetSDKFunc::SDK_SetPlayActionEventCallBack(PlayActionEventCallBack_t cb, void* user) {
  m_fPlayAction = cb;
  m_pPlayActionUser = user;
  return 0;
}

int CNetSDKFunc::SDK_SerialStart(long handle, SerialDataCallBack_t cb, void* user) {
  std::shared_ptr<CDevComControl> dev = FindDevComById(handle);
  if (!dev) {
    orv::LogWarn(kLogOwner, "[SDK_SerialStart] Start serial failed, not find DevCom by id=%ld \n", handle);
    return NETSDK_ERR_NO_DEVICE;
  }
  // The callback is registered before the start command goes out, so that data arriving straight
  // after it already has a receiver. With a null callback the earlier registrations stay as they
  // are and the command is still sent.
  if (cb) m_serialCallbacks.Set(user, cb);
  return dev->SystemControl(1035, 0, nullptr);
}

int CNetSDKFunc::SDK_SetDVRMessageCallBack(void*, void*) { return 0; }

// --- lookups --------------------------------------------------------------------------------

std::shared_ptr<CDevComControl> CNetSDKFunc::FindDevComById(long handle) {
  // The shared pointer is copied while the lock is held. The caller's copy keeps the session alive
  // after the unlock, even if another thread logs the same handle out in the meantime.
  CSDKLock lock(m_devMutex);
  auto it = m_devices.find(handle);
  return it == m_devices.end() ? nullptr : it->second;
}

std::shared_ptr<CDevComControl> CNetSDKFunc::TakeDevComById(long handle) {
  // Finding and erasing happen under one lock, so of two threads that log out the same handle just
  // one receives the session and the other gets null.
  CSDKLock lock(m_devMutex);
  auto it = m_devices.find(handle);
  if (it == m_devices.end()) return nullptr;
  std::shared_ptr<CDevComControl> dev = std::move(it->second);
  m_devices.erase(it);
  return dev;
}

std::shared_ptr<CStreamClass> CNetSDKFunc::FindStreamClassById(long stream) {
  // As with device lookups, the returned copy keeps the stream alive for the length of the
  // caller's work, even when another thread stops it.
  CSDKLock lock(m_streamMutex);
  auto it = m_streams.find(stream);
  return it == m_streams.end() ? nullptr : it->second;
}

std::shared_ptr<CStreamClass> CNetSDKFunc::TakeStreamClassById(long stream) {
  // Once this returns, new lookups of the handle fail, but calls that already hold a copy of the
  // pointer can finish. The caller is the one that must stop the stream.
  CSDKLock lock(m_streamMutex);
  auto it = m_streams.find(stream);
  if (it == m_streams.end()) return nullptr;
  std::shared_ptr<CStreamClass> s = std::move(it->second);
  m_streams.erase(it);
  return s;
}

// --- device sessions ----------------------------------------------------------------------

long CNetSDKFunc::SDK_LoginDev(char* ip, unsigned long port, char* user, char* password, IP_NET_DVR_DEVICEINFO*) {
  orv::LogDebug(kLogOwner, "[SDK_LoginDev] Begin login dev=%s \n", ip ? ip : "(null)");
  // Everything is checked before a session object exists. Ports 1 to 65534 pass, and address, user
  // and password may have at most 31 characters each. User and password may be null, the address
  // may be neither null nor empty.
  if (!ip || !*ip || port == 0 || port >= 65535 || std::strlen(ip) > 31 || (user && std::strlen(user) > 31) ||
      (password && std::strlen(password) > 31)) {
    orv::LogWarn(kLogOwner, "[SDK_LoginDev] Dev=%s login refused, input parameter invalid \n", ip ? ip : "(null)");
    return NETSDK_ERR_PARAM;
  }
  // The last reference ends the session: released on the session's own thread (a callback that
  // logged it out), the thread deletes it as it leaves.
  std::shared_ptr<CDevComControl> dev(new CDevComControl(this), &CDevComControl::Release);
  // The address serves as the handle, which relies on a long being wide enough for a pointer.
  // Failures are reported through the same return value as negative codes, for instance -96 for a
  // bad argument.
  long handle = reinterpret_cast<long>(dev.get());
  {
    // Registered before its thread runs, so that its first reports already carry a valid handle.
    CSDKLock lock(m_devMutex);
    m_devices[handle] = dev;
  }
  int ret = dev->LoginDev(ip, static_cast<unsigned int>(port), user, password, 1);
  if (ret != 0) {
    // The handle has not been given to the caller yet, so the entry has to be removed here. That
    // drops the registry's reference, and the local one goes when the function returns.
    TakeDevComById(handle);
    return ret;
  }
  return handle;
}

// The session leaves the map before it is stopped, so calls that start after that get
// NETSDK_ERR_NO_DEVICE. A second logout of the same handle gets that code too and does no harm to
// the session being stopped.
int CNetSDKFunc::SDK_LogoutDev(long handle) {
  std::shared_ptr<CDevComControl> dev = TakeDevComById(handle);
  if (!dev) {
    orv::LogWarn(kLogOwner, "[SDK_LogoutDev] Logout refused, find dev by id=%ld failed \n", handle);
    return NETSDK_ERR_NO_DEVICE;
  }
  orv::LogDebug(kLogOwner, "[SDK_LogoutDev] Begin logout dev=%s \n", dev->DevIP().c_str());
  // Stops the session now (not waiting when called from one of its own callbacks); the object
  // goes with the last reference, which a concurrent call on the same handle may still hold.
  dev->LogoutDev();
  return 0;
}

// Declares dev in the calling method and returns from that method when the handle is unknown. It
// expects a variable named handle in scope and a format text with one %ld. Because dev is a
// counted reference, the session outlives the call even if it is logged out halfway through.
#define FIND_DEV_OR_REFUSE(line)  \
  std::shared_ptr<CDevComControl> dev = FindDevComById(handle); \
  if (!dev) {                                   \
    orv::LogWarn(kLogOwner, line, handle);                       \
    return NETSDK_ERR_NO_DEVICE;                \
  }

// Turns a numeric command into the XML text that SDK_PTZControlEx sends. The tilt speed comes
// before the pan speed in the argument list but after it in the text, so take care when swapping
// or adding arguments.
int CNetSDKFunc::SDK_PTZControl(long handle, unsigned long cmd, unsigned long tiltSpeed, unsigned long panSpeed) {
  orv::LogDebug(kLogOwner, "[SDK_PTZControl] DevItem=%ld, cmd=%d, tspeed=%d, pspeed=%d.", handle, (int)cmd, (int)tiltSpeed,
          (int)panSpeed);
  // The position in this table is the command number minus 11, so the order must not change.
  // Command 11 gives entry 0, "zoomtele"; 21 gives entry 10, "left_up"; 26 gives entry 15, "stop".
  static const char* const kKeywords[] = {"zoomtele", "zoomwide", "FocusNearAutoOff", "FocusFarAutoOff",
                                          "IrisOpenAutoOff", "IrisCloseAutoOff", "up", "down",
                                          "left", "right", "left_up", "right_up",
                                          "left_down", "right_down", "auto", "stop"};
  // Keeps the index below within the 16 entries; 10 or 27 would read outside the table.
  if (cmd < 11 || cmd > 26) return NETSDK_ERR_PTZ_CMD;
  char text[256];
  std::snprintf(text, sizeof text, "<xml>\n<cmd>%s</cmd><panspeed>%d</panspeed><tiltspeed>%d</tiltspeed></xml>",
                kKeywords[cmd - 11], (int)panSpeed, (int)tiltSpeed);
  return SDK_PTZControlEx(handle, text);
}

// Accepts three command numbers: 8 sets, 9 clears and 39 calls a preset. Another number is refused
// as a bad command, and a preset above 255 as a bad argument. With command 39 and preset 5 the
// text holds callpreset and 5.
int CNetSDKFunc::SDK_PTZPreset(long handle, unsigned long cmd, unsigned long preset) {
  const char* keyword = cmd == 8 ? "setpreset" : cmd == 9 ? "clearpreset" : cmd == 39 ? "callpreset" : nullptr;
  if (!keyword) return NETSDK_ERR_PTZ_CMD;
  if (preset > 255) return NETSDK_ERR_PARAM;
  char text[192];
  std::snprintf(text, sizeof text, "<xml>\n<cmd>%s</cmd><preset>%d</preset><flag>1</flag></xml>\n", keyword,
                (int)preset);
  return SDK_PTZControlEx(handle, text);
}

// The common way out for pan, tilt, zoom and preset commands. The two methods above check their
// numbers first and leave the handle check to this one, so a bad command on an unknown handle is
// reported as a bad command.
int CNetSDKFunc::SDK_PTZControlEx(long handle, char* text) {
  FIND_DEV_OR_REFUSE("[SDK_PTZControlEx] PTZ contrl ex refused, find dev by id=%ld failed \n");
  orv::LogDebug(kLogOwner, "[SDK_PTZControlEx] PTZ control ex, dev=%s \n", dev->DevIP().c_str());
  return dev->PtzControl(text);
}

// Code, channel and size are narrowed to unsigned int on the way to the session, so a channel of
// -1 arrives there as 4294967295.
int CNetSDKFunc::SDK_GetDVRConfig(long handle, unsigned long code, long channel, void* body, unsigned long size,
                                  unsigned long*) {
  FIND_DEV_OR_REFUSE("[SDK_GetDVRConfig] Get device config refused, find dev by id=%ld failed \n");
  orv::LogDebug(kLogOwner, "[SDK_GetDVRConfig] Get device config, dev=%s", dev->DevIP().c_str());
  return dev->GetDVRConfig(static_cast<unsigned int>(code), static_cast<unsigned int>(channel), body,
                           static_cast<unsigned int>(size));
}

int CNetSDKFunc::SDK_SetDVRConfig(long handle, unsigned long code, long channel, void* body, unsigned long size) {
  FIND_DEV_OR_REFUSE("[SDK_SetDVRConfig] Set device config refused, find dev by id=%ld failed \n");
  orv::LogDebug(kLogOwner, "[SDK_SetDVRConfig] Set device config, dev=%s", dev->DevIP().c_str());
  return dev->SetDVRConfig(static_cast<unsigned int>(code), static_cast<unsigned int>(channel), body,
                           static_cast<unsigned int>(size));
}

int CNetSDKFunc::SDK_SystemControl(long handle, unsigned long code, long flag, char* body) {
  FIND_DEV_OR_REFUSE("[SDK_SystemControl] System control refused, find dev by id=%ld failed \n");
  orv::LogDebug(kLogOwner, "[SDK_SystemControl] System control, dev=%s", dev->DevIP().c_str());
  return dev->SystemControl(static_cast<unsigned int>(code), static_cast<unsigned int>(flag), body);
}

int CNetSDKFunc::SDK_WriteAUXStringEx(long handle, char* type, long code, long flag, char* body) {
  FIND_DEV_OR_REFUSE("[SDK_WriteAUXStringEx] WriteAUXStringEx refused, find dev by id=%ld failed \n");
  orv::LogDebug(kLogOwner, "[SDK_WriteAUXStringEx] WriteAUXStringEx, dev=%s \n", dev->DevIP().c_str());
  return dev->WriteAUXStringEx(type, static_cast<unsigned int>(code), static_cast<unsigned int>(flag), body);
}

int CNetSDKFunc::SDK_GetConfigFile(long handle, char* path) {
  FIND_DEV_OR_REFUSE("[SDK_GetConfigFile] Get config file failed, find dev id=%ld failed \n");
  orv::LogDebug(kLogOwner, "[SDK_GetConfigFile] Get config file, dev=%s \n", dev->DevIP().c_str());
  return dev->GetConfigFile(path);
}

int CNetSDKFunc::SDK_SetConfigFile(long handle, char* path) {
  FIND_DEV_OR_REFUSE("[SDK_SetConfigFile] Set config file failed, find dev id=%ld failed \n");
  orv::LogDebug(kLogOwner, "[SDK_SetConfigFile] Set config file, dev=%s \n", dev->DevIP().c_str());
  return dev->SetConfigFile(path);
}

int CNetSDKFunc::SDK_GetUserData(long handle, char* buf, int* len) {
  FIND_DEV_OR_REFUSE("[SDK_GetUserData] GetUserData refused, find dev id=%ld failed \n");
  orv::LogDebug(kLogOwner, "[SDK_GetUserData] GetUserData, dev=%s \n", dev->DevIP().c_str());
  return dev->GetUserData(buf, len);
}

int CNetSDKFunc::SDK_SetUserData(long handle, char* data, int len) {
  FIND_DEV_OR_REFUSE("[SDK_SetUserData] SetUserData refused, find dev id=%ld failed \n");
  orv::LogDebug(kLogOwner, "[SDK_SetUserData] SetUserData, dev=%s \n", dev->DevIP().c_str());
  return dev->SetUserData(data, len);
}

int CNetSDKFunc::SDK_CreateIFrame(long handle, int stream) {
  FIND_DEV_OR_REFUSE("[SDK_CreateIFrame] CreateIFrame refused, find dev id=%ld failed \n");
  orv::LogDebug(kLogOwner, "[SDK_CreateIFrame] CreateIFrame, dev=%s \n", dev->DevIP().c_str());
  return dev->CreateIFrame(stream);
}

int CNetSDKFunc::SDK_RestoreConfig(long handle) {
  FIND_DEV_OR_REFUSE("[SDK_RestoreConfig] RestoreConfig refused, find dev id=%ld failed \n");
  orv::LogDebug(kLogOwner, "[SDK_RestoreConfig] RestoreConfig, dev=%s \n", dev->DevIP().c_str());
  return dev->SystemControl(1002, 0, nullptr);
}

int CNetSDKFunc::SDK_RebootDVR(long handle) {
  FIND_DEV_OR_REFUSE("[SDK_RebootDVR] RebootDVR refused, find dev id=%ld failed \n");
  orv::LogDebug(kLogOwner, "[SDK_RebootDVR] RebootDVR, dev=%s \n", dev->DevIP().c_str());
  return dev->SystemControl(1007, 0, nullptr);
}

int CNetSDKFunc::SDK_ShutDownDVR(long handle) {
  FIND_DEV_OR_REFUSE("[SDK_ShutDownDVR] ShutDownDVR refused, find dev id=%ld failed \n");
  orv::LogWarn(kLogOwner, "[SDK_ShutDownDVR] ShutDownDVR not support, dev=%s \n", dev->DevIP().c_str());
  return NETSDK_ERR_NOT_SUPPORTED;  // nothing is sent: the caller must not take it as done
}

// Asks through the ordinary configuration path with code 1020, giving no buffer and a size of 0.
// The return value is therefore the outcome of that request, not the abilities themselves.
int CNetSDKFunc::SDK_GetDeviceAbility(long handle) {
  FIND_DEV_OR_REFUSE("[SDK_GetDeviceAbility] GetDeviceAbility refused, find dev id=%ld failed \n");
  orv::LogDebug(kLogOwner, "[SDK_GetDeviceAbility] GetDeviceAbility, dev=%s \n", dev->DevIP().c_str());
  return dev->GetDVRConfig(1020, 0, nullptr, 0);
}

int CNetSDKFunc::SDK_FormatDisk(long handle, long) {
  FIND_DEV_OR_REFUSE("[SDK_FormatDisk] FormatDisk refused, find dev id=%ld failed \n");
  orv::LogDebug(kLogOwner, "[SDK_FormatDisk] FormatDisk, dev=%s \n", dev->DevIP().c_str());
  return dev->SystemControl(1017, 0, nullptr);
}

int CNetSDKFunc::SDK_FindDVRLogFile(long handle) {
  FIND_DEV_OR_REFUSE("[SDK_FindDVRLogFile] Find device log failed, find dev id=%ld failed \n");
  return dev->FindDVRLogFile();
}

int CNetSDKFunc::SDK_SerialSend(long handle, long, char* data) {
  FIND_DEV_OR_REFUSE("[SDK_SerialSend] Send serial failed, not find DevCom by id=%ld \n");
  // Sending is refused until the session counts its serial channel as started, so SDK_SerialStart
  // has to come first. The data then takes the same route as PTZ text.
  if (!dev->SerialStarted()) {
    orv::LogWarn(kLogOwner, "[SDK_SerialSend] Send serial failed, serial not start ");
    return NETSDK_ERR_SERIAL_NOT_STARTED;
  }
  int ret = dev->PtzControl(data);
  if (ret == 0) orv::LogDebug(kLogOwner, "[SDK_SerialSend] Dev=%s send serial data success \n", dev->DevIP().c_str());
  return ret;
}

int CNetSDKFunc::SDK_SerialStop(long handle) {
  FIND_DEV_OR_REFUSE("[SDK_SerialStop] Stop serial failed, not find DevCom by id=%ld \n");
  // The flag is cleared before the stop command is sent, so SDK_SerialSend refuses new data from
  // here on, whatever the command returns.
  dev->SetSerialStarted(false);
  return dev->SystemControl(1036, 0, nullptr);
}

// --- decoder matrix -------------------------------------------------------------------------

namespace {

// Builds the XML element for one source of a decoder window. The index is supplied by the caller,
// and bSubStream chooses between the paths /mpeg4cif and /mpeg4.
std::string PlayEntry(const NET_DVR_MATRIX_SOURCE& s, int index) {
  char host[17], user[33], pass[33];
  // The precision limits how much is read, so a field filled to its last byte without a terminator
  // is still handled. Each buffer has one byte more than that limit: 17 for the 16 host
  // characters, 33 for the 32 of user and password.
  std::snprintf(host, sizeof host, "%.*s", 16, s.sHost);
  std::snprintf(user, sizeof user, "%.*s", 32, s.sUserName);
  std::snprintf(pass, sizeof pass, "%.*s", 32, s.sPassword);
  char line[512];
  std::snprintf(line, sizeof line,
                s.bSubStream ? "<PlayEntry  PlayIndex=\"%d\" Username=\"%s\" Password=\"%s\" "
                               "Url=\"rtsp://%s:%d/mpeg4cif\"  RtspOverTcp=\"%d\" PtzPort=\"%d\" />"
                             : "<PlayEntry  PlayIndex=\"%d\" Username=\"%s\" Password=\"%s\" "
                               "Url=\"rtsp://%s:%d/mpeg4\"  RtspOverTcp=\"%d\" PtzPort=\"%d\" />",
                index, user, pass, host, (int)s.dwRtspPort, (int)s.bRtspOverTcp, (int)s.dwPtzPort);
  return line;
}

// Opens the block for one screen layout. The number of windows maps to the mode as 1 to 0, 4 to 1,
// 9 to 9 and 16 to 16; another number gives an empty text. The caller adds the entries and the
// closing tag.
std::string SchemeHead(unsigned n, unsigned playTime) {
  int mode = n == 1 ? 0 : n == 4 ? 1 : n == 9 ? 9 : n == 16 ? 16 : -1;
  if (mode < 0) return std::string();
  char line[96];
  std::snprintf(line, sizeof line, "<SchemeEntry SchemeMode=\"%d\" PlayTime=\"%d\">", mode, (int)playTime);
  return line;
}

}  // namespace

// Sends a finished play list to the decoder session. The parameter who is the complete log line
// for an unknown handle, with the handle already formatted in, which is why it is printed through
// "%s" and not used as a format.
int CNetSDKFunc::QueueMatrix(long handle, const char* body, const char* who) {
  std::shared_ptr<CDevComControl> dev = FindDevComById(handle);
  if (!dev) {
    orv::LogWarn(kLogOwner, "%s", who);
    return NETSDK_ERR_NO_DEVICE;
  }
  return dev->SystemControl(5001, 1364758872u, const_cast<char*>(body));
}

int CNetSDKFunc::SDK_MatrixStartDynamic(long handle, unsigned long, unsigned long videoNum,
                                        NET_DVR_MATRIX_DYNAMIC_DEC* dec) {
  // These are the four layouts SchemeHead has a mode for, so the opening tag built below is not
  // empty. The check also bounds the loop that reads dec, which must hold videoNum entries.
  if (videoNum != 1 && videoNum != 4 && videoNum != 9 && videoNum != 16) {
    orv::LogWarn(kLogOwner, "[SDK_MatrixStartDynamic]: Matrix start refused. dwVideoNum = %d \n", (int)videoNum);
    return -1;
  }
  if (!dec) return NETSDK_ERR_PARAM;
  std::string body = "<PlayListConfig>" + SchemeHead(static_cast<unsigned>(videoNum), 30);
  // A single window has index 0, while windows of a split screen count from 1: four sources get
  // the indexes 1, 2, 3 and 4.
  for (unsigned long i = 0; i < videoNum; ++i) body += PlayEntry(dec[i].source, videoNum == 1 ? 0 : (int)i + 1);
  body += "</SchemeEntry></PlayListConfig>";
  char line[128];
  std::snprintf(line, sizeof line, "[SDK_MatrixStartDynamic] Matrix start failed, not find DevCom by id=%ld \n", handle);
  return QueueMatrix(handle, body.c_str(), line);
}

int CNetSDKFunc::SDK_MatrixStopDynamic(long handle, unsigned long) {
  FIND_DEV_OR_REFUSE("[SDK_MatrixStopDynamic] Matrix stop failed, not find DevCom by id=%ld \n");
  // Carries the same second value as the start command in QueueMatrix, with code 5002 in place of
  // 5001 and no body.
  return dev->SystemControl(5002, 1364758872u, nullptr);
}

int CNetSDKFunc::SDK_MatrixSetLoopDecChanInfo(long handle, unsigned long, NET_DVR_MATRIX_LOOP_DECINFO info) {
  if (info.dwPoolNum == 0) {
    orv::LogWarn(kLogOwner, "[SDK_MatrixSetLoopDecChanInfo] Matrix set loop dec channel refused. dwPoolNum=%d \n", 0);
    return -2;
  }
  // No more than 16 pools are read, whatever count the caller gives: 20 becomes 16. The cut is
  // silent, whereas a count of 0 has been refused above with -2.
  unsigned pools = info.dwPoolNum > 16 ? 16 : info.dwPoolNum;
  std::string body = "<PlayListConfig>";
  for (unsigned p = 0; p < pools; ++p) {
    const NET_DVR_MATRIX_DECPOOL& pool = info.pools[p];
    unsigned n = pool.dwVideoNum > 16 ? 16 : pool.dwVideoNum;
    body += SchemeHead(pool.dwVideoNum, info.dwPlayTime);
    // Numbers the windows as SDK_MatrixStartDynamic does: 0 for a pool with one source, otherwise
    // counting from 1 within each pool.
    for (unsigned i = 0; i < n; ++i) body += PlayEntry(pool.sources[i], pool.dwVideoNum == 1 ? 0 : (int)i + 1);
    body += "</SchemeEntry>";
  }
  body += "</PlayListConfig>";
  char line[160];
  std::snprintf(line, sizeof line,
                "[SDK_MatrixSetLoopDecChanInfo] Matrix set loop dec channel failed, not find DevCom by id=%ld \n", handle);
  return QueueMatrix(handle, body.c_str(), line);
}

// --- playback, talk and file transfer ------------------------------------------------------

int CNetSDKFunc::SDK_Upgrade(long handle, char* path) {
  // The file is checked before the handle, so a call with both wrong returns the upgrade file
  // error.
  if (!path) {
    orv::LogWarn(kLogOwner, "[SDK_Upgrade] Upgrade refused, file is null ");
    return NETSDK_ERR_UPGRADE_FILE;
  }
  // Read only: a firmware file on a read-only medium or without write permission is valid.
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    orv::LogWarn(kLogOwner, "[SDK_Upgrade] Upgrade refused, error file=%s \n", path);
    return NETSDK_ERR_UPGRADE_FILE;
  }
  // The file was opened just to prove that it exists and can be read. The session receives the
  // path, not this handle, so it must be closed here.
  std::fclose(f);
  FIND_DEV_OR_REFUSE("[SDK_Upgrade] Upgrade refused, find dev id=%ld failed \n");
  orv::LogDebug(kLogOwner, "[SDK_Upgrade] Upgrade, dev=%s \n", dev->DevIP().c_str());
  return dev->UploadFile(1, path);
}
int CNetSDKFunc::SDK_GetUpgradeProgress(long handle) {
  FIND_DEV_OR_REFUSE("[SDK_GetUpgradeProgress] Get upgrade progress refused, find dev id=%ld failed \n");
  return dev->GetUploadProgress();
}
int CNetSDKFunc::SDK_GetUpgradeState(long handle) {
  FIND_DEV_OR_REFUSE("[SDK_GetUpgradeState] Get upgrade state refused, find dev id=%ld failed \n");
  return dev->GetUploadState();
}
int CNetSDKFunc::SDK_CloseUpgradeHandle(long handle) {
  FIND_DEV_OR_REFUSE("[SDK_CloseUpgradeHandle] Close upgrade handle refused, find dev id=%ld failed \n");
  return dev->CloseUploadHandle();
}
int CNetSDKFunc::SDK_GetFileByName(long handle, long type, char* remote, char* localDir) {
  // GetFileName returns null for a null remote name and an empty text for one that ends in a
  // separator; both are caught by the check below.
  const char* name = GetFileName(remote);
  // The file lands in the chosen folder, under the last component of the device's name only.
  if (!name || !localDir || !*name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
    orv::LogWarn(kLogOwner, "[SDK_GetFileByName] Get file by name refused, no file name in %s \n", remote ? remote : "(null)");
    // A null argument and an unusable name have different codes: -8999996 when remote or localDir
    // is null, NETSDK_ERR_PARAM when the name is empty, "." or "..".
    return remote && localDir ? NETSDK_ERR_PARAM : -8999996;
  }
  char local[512];
  int n = std::snprintf(local, sizeof local, "%s/%s", localDir, name);
  // snprintf returns the length the whole path would have had, so 512 or more means it was cut. It
  // is refused, since a shortened path would name a different file. The longest path that passes
  // has 511 characters.
  if (n < 0 || static_cast<size_t>(n) >= sizeof local) {
    orv::LogWarn(kLogOwner, "[SDK_GetFileByName] Get file by name refused, local path longer than %d characters \n",
            static_cast<int>(sizeof local) - 1);
    return NETSDK_ERR_PARAM;
  }
  FIND_DEV_OR_REFUSE("[SDK_GetFileByName] Get file by name refused, find dev id=%ld failed \n");
  orv::LogDebug(kLogOwner, "[SDK_GetFileByName] GetFileByName, Dev=%s \n", dev->DevIP().c_str());
  // The device is asked for the full remote name, while the local path holds its last part only:
  // "rec/day/a.avi" with the folder "out" is saved as "out/a.avi".
  return dev->DownloadFileByName(static_cast<unsigned int>(type), remote, local);
}
int CNetSDKFunc::SDK_StopGetFile(long handle) {
  FIND_DEV_OR_REFUSE("[SDK_StopGetFile] Stop download file refused, find dev id=%ld failed \n");
  orv::LogDebug(kLogOwner, "[SDK_StopGetFile] Stop download file Dev=%s \n", dev->DevIP().c_str());
  return dev->StopDownload();
}
int CNetSDKFunc::SDK_GetDownloadState(long handle) {
  FIND_DEV_OR_REFUSE("[SDK_GetDownloadState] Get download status refused, find dev id=%ld failed \n");
  orv::LogDebug(kLogOwner, "[SDK_GetDownloadState] Get download status Dev=%s \n", dev->DevIP().c_str());
  return dev->GetDownloadState();
}
int CNetSDKFunc::SDK_GetReplayAblity(long handle) {
  FIND_DEV_OR_REFUSE("[SDK_GetReplayAblity] Get replay ability failed, not find DevCom by id=%ld \n");
  return dev->ReplayAbility();
}
int CNetSDKFunc::SDK_PlayDeviceFile(long handle, char* file) {
  FIND_DEV_OR_REFUSE("[SDK_PlayDeviceFile] Play device file failed, not find DevCom by id=%ld \n");
  return dev->PlayDeviceFile(file);
}
int CNetSDKFunc::SDK_ControlPlay(long handle, long action, long param) {
  FIND_DEV_OR_REFUSE("[SDK_ControlPlay] Control replay failed, find dev id=%ld failed \n");
  return dev->ControlReplay(static_cast<unsigned int>(action), static_cast<unsigned int>(param));
}
int CNetSDKFunc::SDK_SearchNVRRecByTime(long handle, long channel, char* time) {
  FIND_DEV_OR_REFUSE("[SDK_SearchNVRRecByTime] Search NVR record failed, find dev id=%ld failed \n");
  return dev->SearchNVRRecByTime(static_cast<unsigned int>(channel), time);
}
int CNetSDKFunc::SDK_NVRReplayByTime(long handle, long channel, char* time) {
  FIND_DEV_OR_REFUSE("[SDK_NVRReplayByTime] NVR replay failed, find dev id=%ld failed \n");
  return dev->NVRReplayByTime(static_cast<unsigned int>(channel), time);
}
int CNetSDKFunc::SDK_ControlNVRReplay(long handle, long channel, long action, long speed, char* time) {
  FIND_DEV_OR_REFUSE("[SDK_ControlNVRReplay] Control NVR replay failed, find dev id=%ld failed \n");
  return dev->ControlNVRReplay(static_cast<unsigned int>(channel), static_cast<unsigned int>(action),
                               static_cast<unsigned int>(speed), time);
}
int CNetSDKFunc::SDK_StartVoiceCom(long handle, unsigned long channel, bool mode, VoiceDataCallBack_t cb, void* user) {
  FIND_DEV_OR_REFUSE("[SDK_StartVoiceCom] Start voice failed, find dev id=%ld failed \n");
  return dev->StartAudio(channel, mode, cb, user);
}

int CNetSDKFunc::SDK_RemoveTalk(long handle) {
  // The lock stays held through StopAudio, so AudioFrameData cannot be feeding the same session
  // while it stops. A handle without a talk is not an error and returns 0.
  CSDKLock lock(m_talkMutex);
  auto it = m_talks.find(handle);
  if (it == m_talks.end()) return 0;
  CDevComControl* dev = it->second;
  m_talks.erase(it);
  return dev ? dev->StopAudio() : 0;
}

long CNetSDKFunc::AudioFrameData(unsigned char* data, long len) {
  // Gives the same audio block to each talk in the list, under the lock that SDK_RemoveTalk needs.
  // A removal therefore waits until the block has gone round.
  CSDKLock lock(m_talkMutex);
  for (auto& t : m_talks)
    if (t.second) t.second->AudioFrameData(data, len);
  return 0;
}

int CNetSDKFunc::SDK_GetDownloadPos(long) { return 0; }
long CNetSDKFunc::SDK_RealPlayEx(long, void*) { return 0; }
int CNetSDKFunc::SDK_SetRealDataCallBack(long, RealDataCallBack_t, void*) { return 0; }
int CNetSDKFunc::SDK_SetVoiceComClientVolume(long, int) { return 0; }
int CNetSDKFunc::SDK_StopVoiceCom(long) { return 0; }
int CNetSDKFunc::SDK_StartTalk(long) { return 0; }
int CNetSDKFunc::SDK_StopTalk(long) { return 0; }
int CNetSDKFunc::SDK_AddTalk(long) { return 0; }

// --- stream objects -----------------------------------------------------------------------

const char* CNetSDKFunc::StreamSuffix(int selector) {
  // The selector holds two 16-bit halves: the upper one picks the path family, the lower one the
  // stream within it. 65538 is 0x10002, so hi is 1 and lo is 2, giving "/h264-30". The cast to
  // unsigned keeps a negative selector from shifting in sign bits.
  unsigned hi = static_cast<unsigned>(selector) >> 16;
  unsigned lo = static_cast<unsigned>(selector) & 0xFFFF;
  if (hi == 1) {
    switch (lo) {
      case 1: return "/h264-20";
      case 2: return "/h264-30";
      case 3: return "/h264-40";
      case 4: return "/h264cif";
      // Covers 0 and every number above 4, so an unknown stream of this family falls back to the
      // first path and is not refused.
      default: return "/h264-10";
    }
  }
  if (hi == 0) return lo ? "/mpeg4cif" : "/mpeg4";
  // An upper half other than 0 or 1 adds no path, and the URL then ends after the port.
  return "";
}

// Builds the RTSP URL from the session's address and the port and selector in info, then hands
// over to AddWatch with the session's own login. Each refusal returns 0 and not a negative code,
// so callers test for 0. Port 554 and selector 1 give a URL ending in ":554/mpeg4cif".
long CNetSDKFunc::SDK_RealPlay(long handle, RealDataCallBack_t cb, USRE_VIDEOINFO* info) {
  std::shared_ptr<CDevComControl> dev = FindDevComById(handle);
  if (!dev) {
    orv::LogWarn(kLogOwner, "[SDK_RealPlay] Realplay refused, find dev id=%ld failed \n", handle);
    return 0;
  }
  if (!cb) {
    orv::LogWarn(kLogOwner, "[SDK_RealPlay] Realplay refused, callback is null ");
    return 0;
  }
  if (!info) {
    orv::LogWarn(kLogOwner, "[SDK_RealPlay] Realplay refused, pUser is null ");
    return 0;
  }
  orv::LogDebug(kLogOwner, "[SDK_RealPlay] Begin RealPlay Dev=%s", dev->DevIP().c_str());
  std::string url = std::string("rtsp://") + dev->DevIP() + ":" + std::to_string(info->nRtspPort) +
                    StreamSuffix(info->nStreamSel);
  // Neither the local url nor the session's strings need to outlive this call, because AddWatch
  // copies all three texts into its parameter block before using them.
  return AddWatch(&url[0], const_cast<char*>(dev->UserName()), const_cast<char*>(dev->Password()), info->nTransport,
                  cb, info->pUserData);
}

// Chooses the stream class by URL prefix, fills the parameters, then registers and starts the
// stream. Null user or password become empty texts, a null URL returns 0, and texts too long for
// their field are cut.
long CNetSDKFunc::AddWatch(char* url, char* user, char* password, int transport, RealDataCallBack_t cb,
                           void* userValue) {
  if (!url) return 0;
  std::shared_ptr<CStreamClass> s;
  if (!std::strncmp(url, "kdx://", 6) || !std::strncmp(url, "KDX://", 6))
    s = std::make_shared<CKdxCalss>(this);
  else if (!std::strncmp(url, "p2p://", 6) || !std::strncmp(url, "P2P://", 6))
    s = std::make_shared<CP2PClass>(this);
  else
    s = std::make_shared<CNetSDKRtspClass>(this);
  __RtspParam p;
  // Clears the fields that are not assigned below, so the stream does not read leftover stack
  // contents from them.
  std::memset(&p, 0, sizeof p);
  std::snprintf(p.url, sizeof p.url, "%s", url);
  std::snprintf(p.user, sizeof p.user, "%s", user ? user : "");
  std::snprintf(p.password, sizeof p.password, "%s", password ? password : "");
  // Derived from the URL text and not passed in by the caller: 0 when "mpeg4cif" or "MPEG4CIF"
  // occurs anywhere in it, 1 otherwise, so a path of "/h264cif" gives 1.
  p.substream = (std::strstr(url, "mpeg4cif") || std::strstr(url, "MPEG4CIF")) ? 0 : 1;
  p.transport = transport;
  p.reconnect = 1;
  p.fRealDataCallBack = cb;
  p.pUserData = userValue;
  // Registered under its handle before its thread starts, so that a frame never arrives for a
  // stream the registry does not know.
  long handle = reinterpret_cast<long>(s.get());
  {
    CSDKLock lock(m_streamMutex);
    m_streams[handle] = s;
  }
  // The map is keyed by handle, but the caller receives ret. Later calls look up what the caller
  // passes back, so a successful start has to return the object's own address.
  long ret = s->AddWatch(p);
  if (ret == 0) {
    orv::LogWarn(kLogOwner, "[AddWatch] Add watch failed, lRet=0 ");
    // The stream was registered before the start, so a failed start has to take it out again;
    // otherwise the entry would stay with no caller knowing its handle.
    TakeStreamClassById(handle);
    return 0;
  }
  orv::LogDebug(kLogOwner, "[AddWatch] Add watch success, lRet=%ld \n", ret);
  return ret;
}

// Takes the stream out of the map first, so it is stopped once even if two threads call this
// together. An unknown handle is logged but returns 0, so the result does not tell whether
// anything was stopped.
int CNetSDKFunc::SDK_StopRealPlay(long stream) {
  std::shared_ptr<CStreamClass> s = TakeStreamClassById(stream);
  if (!s) {
    orv::LogWarn(kLogOwner, "[SDK_StopRealPlay] Stop realplay failed, not find stream class by id=%ld \n", stream);
    return 0;
  }
  s->StopWatch();
  return 0;
}

// Empties the map in one step and stops the streams without the lock, so their callbacks can still
// enter the registry. Streams made by SDK_StartRecordStream share this map and are taken too. A
// stream added after the swap is left running.
int CNetSDKFunc::SDK_StopAllRealPlay() {
  std::map<long, std::shared_ptr<CStreamClass>> all;
  {
    CSDKLock lock(m_streamMutex);
    all.swap(m_streams);
  }
  for (auto& e : all) e.second->StopWatch();
  return 0;
}

// An unknown stream gives -1 and a null output NETSDK_ERR_PARAM. The stream is checked first, so
// with both wrong the result is -1.
int CNetSDKFunc::SDK_GetVideoParam(long stream, NetSDK_VIDEO_PARAM* out) {
  std::shared_ptr<CStreamClass> s = FindStreamClassById(stream);
  if (!s) {
    orv::LogWarn(kLogOwner, "[SDK_GetVideoParam] Get video param failed, not find stream class by id=%ld \n", stream);
    return -1;
  }
  if (!out) return NETSDK_ERR_PARAM;
  s->GetVideoParam(out);
  return 0;
}

int CNetSDKFunc::SDK_GetAudioParam(long stream, NetSDK_AUDIO_PARAM* out) {
  std::shared_ptr<CStreamClass> s = FindStreamClassById(stream);
  if (!s) {
    orv::LogWarn(kLogOwner, "[SDK_GetVideoParam] Get audio param failed, not find stream class by id=%ld \n", stream);
    return -1;
  }
  if (!out) return NETSDK_ERR_PARAM;
  s->GetAudioParam(out);
  return 0;
}

int CNetSDKFunc::SDK_SetRecFileNameCallBack(long stream, RecFileNameCallBack_t cb, void* user) {
  std::shared_ptr<CStreamClass> s = FindStreamClassById(stream);
  if (!s) {
    orv::LogWarn(kLogOwner, "[SDK_SetRecFileNameCallBack] Set record  file name callback failed, not find stream class by id=%ld \n",
            stream);
    return -1;
  }
  return s->SetRecFileNameCallBack(cb, user);
}

// Records a stream that is already in the registry. SDK_StartRecordStream below instead makes a
// stream of its own, which the caller feeds with data.
int CNetSDKFunc::SDK_StartRecord(long stream, const char* dir, int seconds, int value) {
  std::shared_ptr<CStreamClass> s = FindStreamClassById(stream);
  if (!s) {
    orv::LogWarn(kLogOwner, "[SDK_StartRecord] Start record failed, not find stream class by id=%ld \n", stream);
    return -1;
  }
  return s->StartRecord(dir, seconds, value);
}

int CNetSDKFunc::SDK_StopRecord(long stream) {
  std::shared_ptr<CStreamClass> s = FindStreamClassById(stream);
  if (!s) {
    orv::LogWarn(kLogOwner, "[SDK_StopRecord] Stop record failed, not find stream class by id=%ld \n", stream);
    return -1;
  }
  // The stream is looked up and not taken, so it stays registered after its recording ends.
  s->StopRecord();
  return 0;
}

// Uses the base stream class directly, as there is no URL to open: the caller supplies the media
// through SDK_InputRecordStream and ends with SDK_StopRecordStream.
long CNetSDKFunc::SDK_StartRecordStream(__STREAM_AV_PARAM* av, const char* dir, int seconds, int value) {
  auto s = std::make_shared<CStreamClass>(this);
  long handle = s->StartRecordStream(av, dir, seconds, value);
  // On failure nothing has been registered, and the object goes with the local reference.
  // Registering after the start is enough here, because the caller cannot send data before it has
  // the handle.
  if (handle == 0) return 0;
  {
    CSDKLock lock(m_streamMutex);
    m_streams[handle] = s;
  }
  orv::LogInfo(kLogOwner, "[SDK_StartRecordStream] Start record stream success, return lRealHandle=%ld \n", handle);
  return handle;
}

int CNetSDKFunc::SDK_InputRecordStream(long stream, const void* data, int len, int video, int key, double stamp) {
  std::shared_ptr<CStreamClass> s = FindStreamClassById(stream);
  if (!s) {
    orv::LogWarn(kLogOwner, "[SDK_InputRecordStream] Input record stream failed, not find stream class by id=%ld \n", stream);
    return -1;
  }
  return s->InputRecordStream(data, len, video, key, stamp);
}

// Removes the stream from the registry before closing it, so later input is refused with -1. Input
// that had already found the stream still holds a valid object. An unknown handle returns 0, as in
// SDK_StopRealPlay.
int CNetSDKFunc::SDK_StopRecordStream(long stream) {
  std::shared_ptr<CStreamClass> s = TakeStreamClassById(stream);
  if (!s) {
    orv::LogWarn(kLogOwner, "[SDK_StopRecordStream] Stop record stream failed, not find stream class by id=%ld \n", stream);
    return 0;
  }
  s->StopRecordStream();
  return 0;
}

// --- LAN search -----------------------------------------------------------------------------

int CNetSDKFunc::SDK_SetSearchStatusCallBack(SearchStatusCallBack_t cb, void* user) {
  // This and the search calls that follow log a line, pass their arguments on unchanged and return
  // what m_search returns. The index they take is the search object's own, not a handle from the
  // maps.
  orv::LogDebug(kLogOwner, "[SDK_SetSearchStatusCallBack] Set search device callback ");
  return m_search->SetSearchStatusCallBack(cb, user);
}
int CNetSDKFunc::SDK_StartSearchIPC() {
  orv::LogDebug(kLogOwner, "[SDK_StartSearchIPC] Start search device ");
  return m_search->StartSearch();
}
int CNetSDKFunc::SDK_StopSearchIPC() {
  orv::LogDebug(kLogOwner, "[SDK_StopSearchIPC] Stop search device ");
  return m_search->StopSearch();
}
int CNetSDKFunc::SDK_GetSearchIPCCount() {
  orv::LogDebug(kLogOwner, "[SDK_GetSearchIPCCount] Get search ipc count ");
  return m_search->GetIPCCount();
}
int CNetSDKFunc::SDK_GetIPCInfo(long index, struct NetSDK_IPC_ENTRY* entry) {
  orv::LogDebug(kLogOwner, "[SDK_GetIPCInfo] Get search ipc info ");
  return m_search->GetIPCInfo(index, entry);
}
int CNetSDKFunc::SDK_ModifyIPC(long index, struct NetSDK_IPC_ENTRY* entry) {
  orv::LogDebug(kLogOwner, "[SDK_ModifyIPC] Modify ipc by ipc_entry ");
  return m_search->ModifyIPC(index, entry);
}
int CNetSDKFunc::SDK_GetIPCInfoXML(long index, char* buf, int size) {
  orv::LogDebug(kLogOwner, "[SDK_GetIPCInfoXML] Get search ipc xml info ");
  return m_search->GetIPCInfoXML(index, buf, size);
}
int CNetSDKFunc::SDK_ModifyIPCXML(long index, const char* xml) {
  orv::LogDebug(kLogOwner, "[SDK_ModifyIPCXML] Modify ipc by xml ");
  return m_search->ModifyIPCXML(index, xml);
}
int CNetSDKFunc::SDK_GetOneIPAddress(char* buf, int size) {
  orv::LogDebug(kLogOwner, "[SDK_GetOneIPAddress] Get one ipc address ");
  return m_search->GetOneIPAddress(buf, size);
}
int CNetSDKFunc::SDK_GetNetworkParam(long index, char* buf, int size) {
  orv::LogDebug(kLogOwner, "[SDK_GetNetworkParam] Get network param ");
  return m_search->GetNetworkParam(index, buf, size);
}
int CNetSDKFunc::SDK_RestoreIPC(long index, struct NetSDK_IPC_ENTRY* entry) {
  orv::LogDebug(kLogOwner, "[SDK_RestoreIPC] Restore ipc ");
  return m_search->RestoreIPC(index, entry);
}

// --- fan-out --------------------------------------------------------------------------------

long CNetSDKFunc::MakeReplyCode(unsigned int code, unsigned int flag) {
  // The casts keep the 32 bits of both values and change just their sign: 4294967295 is passed on
  // as -1.
  return KDX_AuxReplyCode(static_cast<int32_t>(code), static_cast<int32_t>(flag));
}

// For the status SDK_STATUS_ALARM_ITEM, text points to an ALARM_ITEM structure and not to a
// string, so it must not be printed or measured as one. An item with alarm code 24 goes to the
// serial callbacks and is not reported to the status callbacks; everything else goes to the
// latter.
int CNetSDKFunc::OnPostDevStatusMsg(void* session, int status, char* text) {
  if (status == SDK_STATUS_ALARM_ITEM && text && reinterpret_cast<ALARM_ITEM*>(text)->Alarm_code == 24)
    return SDK_PostSerialMsg(session, text);
  orv::SdkCallbackScope scope;
  m_statusCallbacks.ForEach([&](void* user, StatusEventCallBack_t cb) {
    // The session pointer is turned into a long in the same way as in SDK_LoginDev, so that a
    // client can match the event with its login handle.
    cb(reinterpret_cast<long>(session), status, text, user);
  });
  return 0;
}

// A null body reaches the callbacks as an empty text, not as null. The reply code is worked out
// once and is the same for all receivers.
int CNetSDKFunc::OnPostAuxRspMsg(void* session, unsigned int code, unsigned int flag, const char* body) {
  long reply = MakeReplyCode(code, flag);
  std::string copy = body ? body : "";  // each callback gets a text it may write to
  orv::SdkCallbackScope scope;
  m_auxCallbacks.ForEach([&](void* user, AuxResponseCallBack_t cb) {
    // Made afresh for each receiver, so changes by one are not seen by the next. It is gone when
    // the callback returns, so a client that needs the text later must copy it.
    std::string b = copy;
    cb(reinterpret_cast<long>(session), reply, &b[0], user);
  });
  return 0;
}

// Passes on the whole ALARM_ITEM as raw bytes with its structure size as the length, so receivers
// must not expect the length of a text. They share one buffer, which belongs to the caller.
int CNetSDKFunc::SDK_PostSerialMsg(void* session, void* item) {
  orv::SdkCallbackScope scope;
  m_serialCallbacks.ForEach([&](void* user, SerialDataCallBack_t cb) {
    cb(reinterpret_cast<long>(session), static_cast<char*>(item), sizeof(ALARM_ITEM), user);
  });
  return 0;
}

int CNetSDKFunc::OnFReplayMediaData(void* session, const orv::MediaFrame& frame) {
  orv::SdkCallbackScope scope;
  // Held for the whole round, so once SDK_SetReplayDataCallBack has removed a user from another
  // thread, no further frame reaches that user. A slow callback delays such calls, and the
  // remaining receivers, by as long as it runs.
  CSDKLock lock(m_replayMutex);
  for (auto& c : m_replayCallbacks) {
    if (!c.second) continue;
    // Zeroed and filled for each receiver, because pUserData differs: it is the key the callback
    // was registered under. The structure lives on the stack and is valid only during the
    // callback.
    FRAME_EXTDATA ext{};
    ext.bIsKey = frame.flag;
    ext.timestamp = frame.stamp;
    ext.pUserData = c.first;
    // The callback's given type has the bytes writable; nothing reads them after it returns.
    c.second(reinterpret_cast<long>(session), frame.type, const_cast<unsigned char*>(frame.data), frame.len, &ext);
  }
  return 0;
}

int CNetSDKFunc::OnFRePlayEventCallBack(void* session, long code, long flag, char* text) {
  if (!m_fPlayAction) return -1;
  orv::SdkCallbackScope scope;
  m_fPlayAction(reinterpret_cast<long>(session), code, flag, text, m_pPlayActionUser);
  return 0;
}

// Returns the part after the last separator of either kind, as a pointer into the given text, so
// nothing is allocated and the result lives as long as name. A name without separators comes back
// whole.
const char* CNetSDKFunc::GetFileName(const char* name) {
  if (!name) return nullptr;
  // Backslashes are handled first and slashes in what remains, so mixed paths work both ways:
  // "a\\b/c.txt" is cut to "b/c.txt" and then "c.txt", and "a/b\\c.txt" is "c.txt" after the first
  // cut.
  const char* p = std::strrchr(name, '\\');
  p = p ? p + 1 : name;
  const char* q = std::strrchr(p, '/');
  return q ? q + 1 : p;
}
