// The library calls the demo makes, gathered in one table so that tests can watch them. The
// table starts out pointing at the real FC_ and PC_ functions.
#pragma once
#include "Funclib/Funclib.h"
#include "PlayCtrl/PlayCtrl.h"

struct DemoLibs {
  int (*FC_init)();
  int (*FC_SetMsgRspCallBack)(MsgRspCallBack_t);
  int (*FC_SetMediaRecvCallBack)(MediaRecvCallBack_t);
  int (*FC_Login)(const char*, const char*, const char*, unsigned short);
  int (*FC_Logout)();
  int (*FC_AddWatch)(const char*, int, int);
  int (*FC_StopWatch)(const char*);
  int (*FC_StartTalk)(const char*, bool);
  int (*FC_StopTalk)(const char*);
  int (*FC_StartAlertorBind)(const char*);
  int (*FC_StopAlertorBind)(const char*);
  int (*FC_GetAlertorList)(const char*);
  int (*FC_DelAlertorBind)(const char*, const char*);
  int (*FC_SetSecurity)(const char*, const char*, int, int);
  int (*FC_GetSecurity)(const char*);
  int (*FC_SetAlertorAlias)(const char*, const char*, const char*);
  int (*FC_SetAlertorPreset)(const char*, const char*, int);
  int (*FC_GetAlmPicture)(const char*, const char*, int, const char*);
  int (*FC_ConfirmAlertorAlm)(const char*, const char*);

  int (*PC_Init)();
  int (*PC_GetProt)();
  int (*PC_FreeProt)(int);
  int (*PC_SetDecCallBack)(int, DecCallBack_t, void*);
  int (*PC_OpenStream)(int, char*, int, int, int);
  int (*PC_InputVideoData)(int, char*, int, int, unsigned int);
  int (*PC_InputAudioData)(int, char*, int, unsigned int);
  int (*PC_Play)(int, void*);
  int (*PC_Stop)(int);
  int (*PC_PlaySound)(int);
  int (*PC_StopSound)();
};

DemoLibs& Libs();
// The table of the real libraries.
DemoLibs RealLibs();
