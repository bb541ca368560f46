// The FC_ layer's one owner of its clients: the cloud client, the VMS client with its media-server
// client, and the direct-device path's registry. Every FC_ call reaches them through an FcCall,
// which holds them for the call's whole length; FC_Logout and FC_Free refuse new calls, wait for
// the calls in progress and only then sign the clients out or free them.
#pragma once

#include <memory>

class CCSInf;
class CVMSInf;
class CMCInf;
class CNetSDKFunc;

namespace orv {

// Live view, PTZ and talk: the calls that the cloud client and the media-server client both serve.
class IFcLiveClient {
 public:
  virtual ~IFcLiveClient() = default;
  virtual int AddWatch(const char* devId, int nStream, int frameType) = 0;
  virtual int StopWatch(const char* devId) = 0;
  virtual int PTZAction(const char* devId, const char* cmd) = 0;
  virtual int StartTalk(const char* devId, bool withMic) = 0;
  virtual int StopTalk(const char* devId) = 0;
};

// One FC_ call's hold on the clients. A client it returns stays alive until the hold ends.
class FcCall {
 public:
  // A call of the cloud, VMS or media-server clients waits out FC_Logout and FC_Free; a call of
  // the direct path only FC_Free (FC_Logout leaves that path alone).
  enum Path { kClients, kDirectPath };
  explicit FcCall(Path path = kClients);
  ~FcCall();
  FcCall(const FcCall&) = delete;
  FcCall& operator=(const FcCall&) = delete;

  // False when the call was refused: FC_Free (or, for the clients, FC_Logout) is under way.
  explicit operator bool() const { return m_entered; }

  CCSInf* Cloud() const;  // null when no cloud client exists
  CCSInf* MakeCloud();    // made when none exists
  CVMSInf* Vms() const;   // null when the VMS path has not been taken
  CMCInf* MediaServer() const;
  // Makes the VMS client and its media-server client (started, and linked to each other) when
  // they do not exist; the VMS client.
  CVMSInf* MakeVmsPair();
  // Who serves live view, PTZ and talk: the cloud client while one exists, else the media-server
  // client; null when neither exists.
  IFcLiveClient* Live() const;
  CNetSDKFunc& Direct() const;  // the direct-device path's registry

 private:
  Path m_path;
  bool m_entered;
  mutable std::unique_ptr<IFcLiveClient> m_live;
};

// FC_Login's hold: an FcCall that is also the one sign-in under way. Refused while another
// sign-in runs, or while FC_Logout or FC_Free is under way.
class FcSignIn {
 public:
  FcSignIn();
  ~FcSignIn();
  FcSignIn(const FcSignIn&) = delete;
  FcSignIn& operator=(const FcSignIn&) = delete;

  explicit operator bool() const { return m_signingIn; }
  FcCall& Call() { return m_call; }

 private:
  FcCall m_call;
  bool m_signingIn = false;
};

// FC_init's, FC_Logout's and FC_Free's steps (see Funclib.h for what they wait for); FC_Logout
// and FC_Free return FC_E_BUSY when called inside an FC_ call or a callback of this thread.
int FcInit();
int FcLogout();
int FcFree();

}  // namespace orv
