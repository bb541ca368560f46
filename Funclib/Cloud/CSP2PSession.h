// What the cloud client asks of a device entry's peer-to-peer session: CP2PStream in this build
// (MakeCP2PStreamSession); tests install a maker of their own (CCSInf::SetP2PSessionMaker).
#pragma once

#include "Funclib/FuncDefine.h"

class CCSInf;

class ICSP2PSession {
 public:
  virtual ~ICSP2PSession() = default;
  // Starts the session again when its threads have ended; nothing while they run.
  virtual int Init() = 0;
  // Sets the stop flag: the threads close the kit session and end; the object stays.
  virtual int UnInit() = 0;
  virtual int AddWatch(const char* name, int nStream, int frameType, int channel) = 0;
  virtual int StopWatch(const char* devId) = 0;
  virtual int StartRecord(const char* path, int seconds) = 0;
  virtual int StopRecord() = 0;
  virtual int PTZAction(const char* devId, const char* text) = 0;
  virtual int StartTalk(const char* devId, bool withMic) = 0;
  virtual int InputAudioData(const char* devId, KDX_AudioData packet) = 0;
  virtual int StopTalk(const char* devId) = 0;
  virtual int StartAlertorBind() = 0;
  virtual int StopAlertorBind() = 0;
  virtual int GetAlertorList() = 0;
  virtual int DelAlertorBind(const char* address) = 0;
  virtual int SetSecurity(const char* address, int eventType, int enable) = 0;
  virtual int GetSecurity() = 0;
  virtual int SetAlertorAlias(const char* address, const char* alias) = 0;
  virtual int SetAlertorPreset(const char* address, int preset) = 0;
  virtual int GetAlmPicture(const char* alarmId, int index, const char* path) = 0;
  virtual int ConfirmAlertorAlm(const char* address) = 0;
  // channel: the recorder channel the request is for (the entry's channel index), -1 for none.
  virtual int GetDevConfig(int code, int channel) = 0;
  virtual int SetDevConfig(int code, const char* body, int channel) = 0;
  virtual int DevSystemControl(int code, const char* body, int channel) = 0;
  // The device account changed: the next authentication uses the new one.
  virtual int ModifyDevAccess(const char* user, const char* password) = 0;
};

// Makes a running session for the device named `name` (the recorder's identifier for a recorder
// channel) over the peer-to-peer server and relays of its entry; it reports to `client`.
typedef ICSP2PSession* (*CSP2PSessionMaker)(const char* name, const char* user, const char* password,
                                            const char* p2pServer, const char* relayList, CCSInf* client);

// The sessions of this build: CP2PStream over the installed peer-to-peer kit.
ICSP2PSession* MakeCP2PStreamSession(const char* name, const char* user, const char* password, const char* p2pServer,
                                     const char* relayList, CCSInf* client);
