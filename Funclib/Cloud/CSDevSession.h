// What the cloud client asks of a device entry's sessions. ICSDevSession is what both sessions
// serve (live view, recording, PTZ, talk); the peer-to-peer session (ICSP2PSession) also carries
// the alertor, security and configuration requests. CP2PStream and CUPnPStream in this build
// (MakeCP2PStreamSession, MakeCUPnPStreamSession); tests install a peer-to-peer maker of their
// own (CCSInf::SetP2PSessionMaker).
#pragma once

#include "Funclib/FuncDefine.h"

class CCSInf;

// Where a direct session reaches its device: the entry's identifier, the address and ports of
// its connection mode, its account.
struct CSDevAddress {
  const char* devId = "";
  const char* ip = "";
  int cmdPort = 0;
  int videoPort = 0;
  const char* user = "";
  const char* password = "";
};

class ICSDevSession {
 public:
  virtual ~ICSDevSession() = default;
  // Starts the session, or starts it again when its thread has ended; nothing while it runs. 0
  // when it runs towards its device. The direct session connects to `where`; the peer-to-peer
  // session reaches its device by the name it was made with and needs no address.
  virtual int Start(const CSDevAddress& where) = 0;
  // Ends the session's threads; the object stays.
  virtual int UnInit() = 0;
  // name: the device the peer-to-peer session asks for (the recorder for a recorder channel).
  virtual int AddWatch(const char* name, int nStream, int frameType, int channel) = 0;
  virtual int StopWatch(const char* devId) = 0;
  virtual int StartRecord(const char* path, int seconds) = 0;
  virtual int StopRecord() = 0;
  virtual int PTZAction(const char* devId, const char* text) = 0;
  // withMic: the session starts the microphone capture once the device accepts (peer-to-peer).
  virtual int StartTalk(const char* devId, bool withMic) = 0;
  virtual int InputAudioData(const char* devId, KDX_AudioData packet) = 0;
  virtual int StopTalk(const char* devId) = 0;
  // The device account changed: the next authentication uses the new one.
  virtual int ModifyDevAccess(const char* user, const char* password) = 0;
};

class ICSP2PSession : public ICSDevSession {
 public:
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
};

// Makes a running session for the device named `name` (the recorder's identifier for a recorder
// channel) over the peer-to-peer server and relays of its entry; it reports to `client`.
typedef ICSP2PSession* (*CSP2PSessionMaker)(const char* name, const char* user, const char* password,
                                            const char* p2pServer, const char* relayList, CCSInf* client);

// The sessions of this build: CP2PStream over the installed peer-to-peer kit.
ICSP2PSession* MakeCP2PStreamSession(const char* name, const char* user, const char* password, const char* p2pServer,
                                     const char* relayList, CCSInf* client);
// An idle direct session (CUPnPStream) that hands its device back to `client` and reports to it.
ICSDevSession* MakeCUPnPStreamSession(CCSInf* client);
