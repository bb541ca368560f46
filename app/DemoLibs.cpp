/*
 * Builds the table of real library functions and keeps the one shared copy that Libs() returns by
 * reference, so an entry replaced through it affects later calls made through the table.
 */
#include "app/DemoLibs.h"

// DemoLibs has no default initialisers, so a pointer added to the struct but not assigned here
// would hold an indeterminate value.
DemoLibs RealLibs() {
  DemoLibs l;
  l.FC_init = ::FC_init;
  l.FC_SetMsgRspCallBack = ::FC_SetMsgRspCallBack;
  l.FC_SetMediaRecvCallBack = ::FC_SetMediaRecvCallBack;
  l.FC_Login = ::FC_Login;
  l.FC_Logout = ::FC_Logout;
  l.FC_AddWatch = ::FC_AddWatch;
  l.FC_StopWatch = ::FC_StopWatch;
  l.FC_StartTalk = ::FC_StartTalk;
  l.FC_StopTalk = ::FC_StopTalk;
  l.FC_StartAlertorBind = ::FC_StartAlertorBind;
  l.FC_StopAlertorBind = ::FC_StopAlertorBind;
  l.FC_GetAlertorList = ::FC_GetAlertorList;
  l.FC_DelAlertorBind = ::FC_DelAlertorBind;
  l.FC_SetSecurity = ::FC_SetSecurity;
  l.FC_GetSecurity = ::FC_GetSecurity;
  l.FC_SetAlertorAlias = ::FC_SetAlertorAlias;
  l.FC_SetAlertorPreset = ::FC_SetAlertorPreset;
  l.FC_GetAlmPicture = ::FC_GetAlmPicture;
  l.FC_ConfirmAlertorAlm = ::FC_ConfirmAlertorAlm;
  l.PC_Init = ::PC_Init;
  l.PC_GetProt = ::PC_GetProt;
  l.PC_FreeProt = ::PC_FreeProt;
  l.PC_SetDecCallBack = ::PC_SetDecCallBack;
  l.PC_OpenStream = ::PC_OpenStream;
  l.PC_InputVideoData = ::PC_InputVideoData;
  l.PC_InputAudioData = ::PC_InputAudioData;
  l.PC_Play = ::PC_Play;
  l.PC_Stop = ::PC_Stop;
  l.PC_PlaySound = ::PC_PlaySound;
  l.PC_StopSound = ::PC_StopSound;
  return l;
}

// Filled on the first call; RealLibs() gives a fresh table for putting entries back.
DemoLibs& Libs() {
  static DemoLibs l = RealLibs();
  return l;
}
