// The SDK's registry for the direct device path: the application's callbacks, the logged-in device
// sessions and the live stream objects, each registry under its own mutex; the FC_ functions of the
// direct path call its SDK_ operations, and the device sessions report back through its fan-out.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "Funclib/FuncDefine.h"
#include "Funclib/NetSDK/CallbackFanout.h"
#include "Funclib/NetSDK/DevComSink.h"
#include "Funclib/NetSDK/NetSDKErrors.h"
#include "Funclib/NetSDK/VendorId.h"
#include "Funclib/NetSDK/SDKMutex.h"
#include "Funclib/NetSDK/StreamClass.h"

class CDevComControl;
class CSearchIPC;

// Out-record of SDK_LoginDev: accepted and never read or written.
typedef struct IP_NET_DVR_DEVICEINFO {
  int32_t reserved[16];
} IP_NET_DVR_DEVICEINFO;

// One stream source of a decoder-matrix play list.
typedef struct NET_DVR_MATRIX_SOURCE {
  char sHost[16];
  uint32_t dwRtspPort;
  uint32_t dwPtzPort;
  uint32_t dwReserved;
  uint32_t bRtspOverTcp;
  uint32_t bSubStream;
  char sUserName[32];
  char sPassword[32];
} NET_DVR_MATRIX_SOURCE;

typedef struct NET_DVR_MATRIX_DYNAMIC_DEC {
  uint32_t dwReserved;
  NET_DVR_MATRIX_SOURCE source;
} NET_DVR_MATRIX_DYNAMIC_DEC;

typedef struct NET_DVR_MATRIX_DECPOOL {
  uint32_t dwVideoNum;
  NET_DVR_MATRIX_SOURCE sources[16];
  uint32_t dwReserved;
} NET_DVR_MATRIX_DECPOOL;

typedef struct NET_DVR_MATRIX_LOOP_DECINFO {
  uint32_t dwReserved1;
  uint32_t dwPlayTime;
  uint32_t dwPoolNum;
  uint32_t dwReserved2;
  NET_DVR_MATRIX_DECPOOL pools[16];
} NET_DVR_MATRIX_LOOP_DECINFO;


class CNetSDKFunc : public IDevComSink {
 public:
  CNetSDKFunc();
  virtual long AudioFrameData(unsigned char* data, long len);
  virtual ~CNetSDKFunc();

  static CNetSDKFunc* instance();
  CSearchIPC* Search() { return m_search.get(); }

  // --- life cycle ---
  int SDK_Init();
  int SDK_InitEx(char* monitorIp);
  int SDK_Cleanup();

  // --- callbacks ---
  int SDK_SetStatusEventCallBack(StatusEventCallBack_t cb, void* user);
  int SDK_SetAUXResponseCallBack(AuxResponseCallBack_t cb, void* user);
  int SDK_SetReplayDataCallBack(RealDataCallBack_t cb, void* user);
  int SDK_SetPlayActionEventCallBack(PlayActionEventCallBack_t cb, void* user);
  int SDK_SerialStart(long handle, SerialDataCallBack_t cb, void* user);
  int SDK_SetDVRMessageCallBack(void* cb, void* user);

  // --- device sessions ---
  long SDK_LoginDev(char* ip, unsigned long port, char* user, char* password, IP_NET_DVR_DEVICEINFO* info);
  int SDK_LogoutDev(long handle);
  int SDK_PTZControl(long handle, unsigned long cmd, unsigned long tiltSpeed, unsigned long panSpeed);
  int SDK_PTZPreset(long handle, unsigned long cmd, unsigned long preset);
  int SDK_PTZControlEx(long handle, char* text);
  int SDK_GetDVRConfig(long handle, unsigned long code, long channel, void* body, unsigned long size,
                       unsigned long* returned);
  int SDK_SetDVRConfig(long handle, unsigned long code, long channel, void* body, unsigned long size);
  int SDK_SystemControl(long handle, unsigned long code, long flag, char* body);
  int SDK_WriteAUXStringEx(long handle, char* type, long code, long flag, char* body);
  int SDK_GetConfigFile(long handle, char* path);
  int SDK_SetConfigFile(long handle, char* path);
  int SDK_GetUserData(long handle, char* buf, int* len);
  int SDK_SetUserData(long handle, char* data, int len);
  int SDK_CreateIFrame(long handle, int stream);
  int SDK_RestoreConfig(long handle);
  int SDK_RebootDVR(long handle);
  int SDK_ShutDownDVR(long handle);
  int SDK_GetDeviceAbility(long handle);
  int SDK_FormatDisk(long handle, long disk);
  int SDK_FindDVRLogFile(long handle);
  int SDK_SerialSend(long handle, long port, char* data);
  int SDK_SerialStop(long handle);
  int SDK_MatrixStartDynamic(long handle, unsigned long decChan, unsigned long videoNum,
                             NET_DVR_MATRIX_DYNAMIC_DEC* dec);
  int SDK_MatrixStopDynamic(long handle, unsigned long decChan);
  int SDK_MatrixSetLoopDecChanInfo(long handle, unsigned long decChan, NET_DVR_MATRIX_LOOP_DECINFO info);

  // Playback, talk and file transfer: the device session's operations.
  int SDK_Upgrade(long handle, char* path);
  int SDK_GetUpgradeProgress(long handle);
  int SDK_GetUpgradeState(long handle);
  int SDK_CloseUpgradeHandle(long handle);
  int SDK_GetFileByName(long handle, long type, char* remote, char* localDir);
  int SDK_StopGetFile(long handle);
  int SDK_GetDownloadState(long handle);
  int SDK_GetReplayAblity(long handle);
  int SDK_PlayDeviceFile(long handle, char* file);
  int SDK_ControlPlay(long handle, long action, long param);
  int SDK_SearchNVRRecByTime(long handle, long channel, char* time);
  int SDK_NVRReplayByTime(long handle, long channel, char* time);
  int SDK_ControlNVRReplay(long handle, long channel, long action, long speed, char* time);
  int SDK_StartVoiceCom(long handle, unsigned long channel, bool mode, VoiceDataCallBack_t cb, void* user);
  int SDK_RemoveTalk(long handle);
  int SDK_GetDownloadPos(long handle);
  long SDK_RealPlayEx(long handle, void* info);
  int SDK_SetRealDataCallBack(long stream, RealDataCallBack_t cb, void* user);
  int SDK_SetVoiceComClientVolume(long handle, int volume);
  int SDK_StopVoiceCom(long handle);
  int SDK_StartTalk(long handle);
  int SDK_StopTalk(long handle);
  int SDK_AddTalk(long handle);

  // --- stream objects ---
  long SDK_RealPlay(long handle, RealDataCallBack_t cb, USRE_VIDEOINFO* info);
  long AddWatch(char* url, char* user, char* password, int transport, RealDataCallBack_t cb, void* userValue);
  int SDK_StopRealPlay(long stream);
  int SDK_StopAllRealPlay();
  int SDK_GetVideoParam(long stream, NetSDK_VIDEO_PARAM* out);
  int SDK_GetAudioParam(long stream, NetSDK_AUDIO_PARAM* out);
  int SDK_SetRecFileNameCallBack(long stream, RecFileNameCallBack_t cb, void* user);
  int SDK_StartRecord(long stream, const char* dir, int seconds, int value);
  int SDK_StopRecord(long stream);
  long SDK_StartRecordStream(__STREAM_AV_PARAM* av, const char* dir, int seconds, int value);
  int SDK_InputRecordStream(long stream, const void* data, int len, int video, int key, double stamp);
  int SDK_StopRecordStream(long stream);

  // --- LAN search: forwarded to the embedded search object ---
  int SDK_SetSearchStatusCallBack(SearchStatusCallBack_t cb, void* user);
  int SDK_StartSearchIPC();
  int SDK_StopSearchIPC();
  int SDK_GetSearchIPCCount();
  int SDK_GetIPCInfo(long index, struct NetSDK_IPC_ENTRY* entry);
  int SDK_ModifyIPC(long index, struct NetSDK_IPC_ENTRY* entry);
  int SDK_GetIPCInfoXML(long index, char* buf, int size);
  int SDK_ModifyIPCXML(long index, const char* xml);
  int SDK_GetOneIPAddress(char* buf, int size);
  int SDK_GetNetworkParam(long index, char* buf, int size);
  int SDK_RestoreIPC(long index, struct NetSDK_IPC_ENTRY* entry);

  // --- fan-out: the device sessions' sink, called on their threads ---
  int OnPostDevStatusMsg(void* session, int status, char* text) override;
  int OnPostAuxRspMsg(void* session, unsigned int code, unsigned int flag, const char* body) override;
  int SDK_PostSerialMsg(void* session, void* item) override;
  int OnFReplayMediaData(void* session, const orv::MediaFrame& frame) override;
  int OnFRePlayEventCallBack(void* session, long code, long flag, char* text) override;

  // Registry lookups. The reference keeps the object alive while the caller uses it, even when
  // another thread logs the device out or stops the stream meanwhile.
  std::shared_ptr<CDevComControl> FindDevComById(long handle);
  std::shared_ptr<CStreamClass> FindStreamClassById(long stream);

  // The reply code of a device reply: the code, or its low 24 bits with the result in the high 8,
  // as the records header's helper gives it (a signed 32-bit word, whatever the width of long).
  static long MakeReplyCode(unsigned int code, unsigned int flag);
  // The last component of a device file name (after its last backslash, then its last slash).
  static const char* GetFileName(const char* name);
  // The URL suffix that a stream selector chooses.
  static const char* StreamSuffix(int selector);

  static CNetSDKFunc* m_pInstance;
  static std::unique_ptr<CNetSDKFunc> m_auto_ptr;

 private:
  std::shared_ptr<CDevComControl> TakeDevComById(long handle);
  std::shared_ptr<CStreamClass> TakeStreamClassById(long stream);
  int QueueMatrix(long handle, const char* body, const char* who);

  std::unique_ptr<CSearchIPC> m_search;

  CSDKMutex m_replayMutex;
  CSDKMutex m_devMutex;
  CSDKMutex m_talkMutex;
  CSDKMutex m_streamMutex;

  PlayActionEventCallBack_t m_fPlayAction = nullptr;
  void* m_pPlayActionUser = nullptr;

  CCallbackFanout<StatusEventCallBack_t> m_statusCallbacks;
  CCallbackFanout<AuxResponseCallBack_t> m_auxCallbacks;
  CCallbackFanout<SerialDataCallBack_t> m_serialCallbacks;
  std::map<void*, RealDataCallBack_t> m_replayCallbacks;
  std::map<long, std::shared_ptr<CDevComControl>> m_devices;
  std::map<long, CDevComControl*> m_talks;
  std::map<long, std::shared_ptr<CStreamClass>> m_streams;
};

extern char g_debug_monitor_ip[32];
