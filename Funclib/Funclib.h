/* The network SDK's flat interface: the FC_ functions, their callbacks and records. */
#ifndef ORVANTA_FUNCLIB_H
#define ORVANTA_FUNCLIB_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "Funclib/FuncDefine.h"  /* callback types, message codes and payload records */

#ifdef __cplusplus
extern "C" {
#endif

/* Refused: FC_Free (or, for a call of the cloud, VMS or media-server path, FC_Logout) is under
   way, another FC_Login runs, or FC_Logout or FC_Free was called inside an FC_ call or an SDK
   callback of the same thread (it would wait for its own caller). Nothing was done. */
#define FC_E_BUSY (-95)

/* ---- Set-up and sign-in ----------------------------------------------------------------- */

/* Every FC_ function may be called from any thread at any time. Each call holds the clients it
   uses for its whole length; FC_Logout and FC_Free close a gate, wait for the calls in progress
   and only then sign out or free, so no call ever runs on a client being freed.

   FC_Free: refuses every new call (each returns its refusal: -1, 5, 6 or 9 as without a client,
   0 from FC_PTZAction, FC_RealPlay and FC_GetSearchIPCCount, FC_E_BUSY from FC_Login and the
   other direct-path calls), then waits for every call in progress on every path. A cloud HTTP
   exchange in progress is cut short at once and its call returns -121 (a sign-in also sends
   0x2002 with -121); every other call ends within its own time-outs (a live view of the direct
   path once its RTSP session is started, a device login once its thread is). Then it stops every
   live stream of the direct path (its device sessions stay), ends the cloud client's device
   sessions, the VMS session and the media-server client, waits up to 10 s for a talk capture
   being released, releases the RTSP frame pool (while a stream slot is still in use, as soon as
   the last one is returned) and deletes the clients; 0. The registry and the callbacks stay; a
   later FC_Login makes new clients. It returns within the longest of those time-outs.

   FC_Logout: the same gate for the calls of the cloud, VMS and media-server clients only (the
   direct path and the LAN search go on): new ones are refused, a cloud exchange in progress is cut
   short (-121), the others end within their own time-outs. Then it ends the cloud client's device
   sessions and forgets its login, logs the VMS session out and waits for its thread, and stops
   the media-server client; the client objects stay. Its result is the VMS client's logout result
   when a VMS client exists, else the cloud client's (0).

   Both return FC_E_BUSY, doing nothing, when called inside an FC_ call or an SDK callback of the
   calling thread; a callback must also not wait for a thread that is inside FC_Logout or FC_Free.
   Calls of FC_Logout and FC_Free run one after the other. */
int FC_init(void);
int FC_Free(void);
/* The first registration stays; later ones change nothing. Both return 0. */
int FC_SetMsgRspCallBack(MsgRspCallBack_t callback);
int FC_SetMediaRecvCallBack(MediaRecvCallBack_t callback);
/* Chooses the path by the server text and port: a text without '.' is a device identifier
   signed in through the cloud service host; with a port other than 20001, a text whose part
   before the first '.' is 6 or more digits is a device identifier at that host, any other an
   account login at that host; port 20001 the VMS path. Cloud paths block until done and send
   0x2001 and 0x2003 (or 0x2002) on the caller's thread before they return; each of their HTTP
   exchanges fails with -120 once it runs past CLOUD_DEADLINE_MS. One sign-in at a time: a second
   FC_Login while one runs returns FC_E_BUSY. */
int FC_Login(const char* user, const char* password, const char* server, unsigned short port);
int FC_Logout(void);

/* ---- Live view, PTZ and talk: cloud client first, else the media-server client ----------- */

int FC_AddWatch(const char* devId, int nStream, int frameType);
int FC_StopWatch(const char* devId);
int FC_PTZAction(const char* devId, const char* cmd);
/* cmd 11 to 26 (else -94); the body carries the pan speed before the tilt speed. */
int FC_PTZActionEx(const char* devId, int cmd, int panSpeed, int tiltSpeed);
int FC_StartTalk(const char* devId, bool withMic);
int FC_StopTalk(const char* devId);

/* ---- Cloud client only ------------------------------------------------------------------- */

int FC_StartRecord(const char* devId, const char* pFilePath, int nFileMaxSeconds);
int FC_StopRecord(const char* devId);
int FC_InputAudioData(const char* devId, KDX_AudioData packet);
/* Downloads the registration check picture to a file (creates the cloud client if needed). */
int FC_GetRegImg(const char* fileName);
/* 1 no user, 2 no password, 3 no check code, 9 no cloud client; else the service's answer. */
int FC_RegCSUser(const char* user, const char* password, const char* mail, const char* phone,
                 const char* checkCode);
/* 5 when an argument is missing or no cloud client exists. */
int FC_AddDevice(const char* devId, const char* user, const char* password);
/* 6 when device or name is missing or no cloud client exists. */
int FC_ModifyDevName(const char* devId, const char* name, int flag);
int FC_ModifyDevPassword(const char* devId, const char* user, const char* password);
int FC_GetP2PDevConfig(const char* devId, int code);
int FC_SetP2PDevConfig(const char* devId, int code, const char* body);
int FC_P2PDevSystemControl(const char* devId, int code, const char* body);
int FC_StopDevCom(const char* devId);
int FC_StartAlertorBind(const char* devId);
int FC_StopAlertorBind(const char* devId);
int FC_GetAlertorList(const char* devId);
int FC_DelAlertorBind(const char* devId, const char* alertorAddr);
int FC_SetSecurity(const char* devId, const char* alertorAddr, int eventType, int enable);
int FC_GetSecurity(const char* devId);
int FC_SetAlertorAlias(const char* devId, const char* alertorAddr, const char* alias);
int FC_SetAlertorPreset(const char* devId, const char* alertorAddr, int preset);
int FC_GetAlmPicture(const char* devId, const char* alarmId, int index, const char* filePath);
int FC_ConfirmAlertorAlm(const char* devId, const char* alertorAddr);

/* ---- Direct device path and LAN search ---------------------------------------------------- */

int FC_SetSearchDevStatusCallBack(SearchStatusCallBack_t callback, void* user);
int FC_StartSearchDev(void);
int FC_GetSearchIPCCount(void);
int FC_GetIPCInfo(long index, NetSDK_IPC_ENTRY* entry);
int FC_RestoreIPC(long index, NetSDK_IPC_ENTRY* entry);
int FC_ModifyIPC(long index, NetSDK_IPC_ENTRY* entry);
int FC_StopSearchDev(void);
int FC_SetStatusEventCallBack(StatusEventCallBack_t callback, void* user);
int FC_SetAuxResponseCallBack(AuxResponseCallBack_t callback, void* user);
/* Returns the device session's handle. */
long FC_LoginDev(const char* ip, unsigned long port, const char* user, const char* password);
int FC_LogOutDev(long handle);
/* Returns the stream handle, or 0. */
long FC_RealPlay(long handle, RealDataCallBack_t callback, USRE_VIDEOINFO* info);
int FC_StopRealPlay(long streamHandle);
int FC_PTZControl(long handle, unsigned long cmd, unsigned long tiltSpeed, unsigned long panSpeed);
int FC_PTZPreset(long handle, unsigned long cmd, unsigned long preset);
int FC_PTZControlEx(long handle, const char* text);
int FC_GetDevConfig(long handle, unsigned long code);
int FC_SetDevConfig(long handle, unsigned long code, const char* body);
int FC_SystemControl(long handle, unsigned long code, const char* body);

/* ---- Helpers of the unit ------------------------------------------------------------------ */

/* The log function given to the RTSP client: writes "rtspclient: <line>". */
void RtspLog(const char* line);
/* 1 when every character is a digit or a dot, else 0. */
int CheckNumber(const char* text);

#ifdef __cplusplus
}
#endif

#endif
