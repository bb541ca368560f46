// The cloud client's view of its device sessions, over CP2PStream and CUPnPStream.
#include "Funclib/Cloud/CSDevSession.h"

#include <cstdlib>

#include "Funclib/Cloud/CSInf.h"
#include "Funclib/Session/P2PStream.h"
#include "Funclib/Session/UPnPStream.h"

namespace {

// Adapter that owns one CP2PStream and forwards the session interface to it, result codes
// included. Where the interface asks for more than the stream takes, the extra argument is
// dropped: Start ignores the address, and the configuration calls ignore the channel.
class CP2PStreamSession : public ICSP2PSession {
 public:
  CP2PStreamSession(const char* name, const char* user, const char* password, const char* server, const char* relays,
                    CCSInf* client)
      : m_s(name, user, password, server, relays, client, Options(client)) {}
  int Start(const CSDevAddress&) override { return m_s.Init(); }
  int UnInit() override { return m_s.UnInit(); }
  int AddWatch(const char* name, int nStream, int frameType, int channel) override {
    return m_s.AddWatch(name, nStream, frameType, channel);
  }
  int StopWatch(const char* devId) override { return m_s.StopWatch(devId); }
  int StartRecord(const char* path, int seconds) override { return m_s.StartRecord(path, seconds); }
  int StopRecord() override { return m_s.StopRecord(); }
  int PTZAction(const char* devId, const char* text) override { return m_s.PTZAction(devId, text); }
  int StartTalk(const char* devId, bool withMic) override { return m_s.StartTalk(devId, withMic); }
  int InputAudioData(const char* devId, KDX_AudioData packet) override { return m_s.InputAudioData(devId, packet); }
  int StopTalk(const char* devId) override { return m_s.StopTalk(devId); }
  int StartAlertorBind() override { return m_s.StartAlertorBind(); }
  int StopAlertorBind() override { return m_s.StopAlertorBind(); }
  int GetAlertorList() override { return m_s.GetAlertorList(); }
  int DelAlertorBind(const char* address) override { return m_s.DelAlertorBind(address); }
  int SetSecurity(const char* address, int eventType, int enable) override {
    return m_s.SetSecurity(address, eventType, enable);
  }
  int GetSecurity() override { return m_s.GetSecurity(); }
  int SetAlertorAlias(const char* address, const char* alias) override { return m_s.SetAlertorAlias(address, alias); }
  int SetAlertorPreset(const char* address, int preset) override { return m_s.SetAlertorPreset(address, preset); }
  int GetAlmPicture(const char* alarmId, int index, const char* path) override {
    // The interface carries the alarm identifier as text and the stream wants a number. A null
    // identifier becomes 0, and so does text that does not begin with a number.
    return m_s.GetAlmPicture(std::atoi(alarmId ? alarmId : "0"), index, path);
  }
  int ConfirmAlertorAlm(const char* address) override { return m_s.ConfirmAlertorAlm(address); }
  // The session is the recorder's own (named by its identifier); its configuration requests
  // carry no channel field.
  int GetDevConfig(int code, int) override { return m_s.GetDevConfig(code); }
  int SetDevConfig(int code, const char* body, int) override { return m_s.SetDevConfig(code, body); }
  int DevSystemControl(int code, const char* body, int) override { return m_s.DevSystemControl(code, body); }
  int ModifyDevAccess(const char* user, const char* password) override { return m_s.ModifyDevAccess(user, password); }

 private:
  // Static because it runs in the initialiser list, before m_s exists. Without a client both sinks
  // stay null; the other options keep the defaults of CP2PStream::Options.
  static CP2PStream::Options Options(CCSInf* client) {
    CP2PStream::Options o;
    o.msgSink = client ? client->MsgSink() : nullptr;
    o.media = client ? client->MediaSink() : nullptr;
    return o;
  }
  CP2PStream m_s;
};

// Adapter that owns one CUPnPStream, which serves a single device. Most identifiers passed in are
// therefore dropped; only the PTZ call hands its one on. Constructing it connects nothing: the
// device address arrives with Start.
class CUPnPStreamSession : public ICSDevSession {
 public:
  explicit CUPnPStreamSession(CCSInf* client)
      : m_s(client, client ? client->MsgSink() : nullptr, client ? client->MediaSink() : nullptr) {}
  // The command port goes before the video port; both are plain integers, so a swap would compile
  // unnoticed.
  int Start(const CSDevAddress& a) override {
    return m_s.LoginDev(a.devId, a.ip, a.cmdPort, a.videoPort, a.user, a.password);
  }
  // Stop's outcome is not passed on: the result is 0 in each case. The stream object stays, so
  // Start can log in again with a new address.
  int UnInit() override {
    m_s.Stop();
    return 0;
  }
  // The direct session is the entry's own: its identifier names the device.
  int AddWatch(const char*, int nStream, int frameType, int channel) override {
    // The stream index, frame type and channel keep their order; only the leading name is left
    // out.
    return m_s.AddWatch(nStream, frameType, channel);
  }
  int StopWatch(const char*) override { return m_s.StopWatch(); }
  int StartRecord(const char* path, int seconds) override { return m_s.StartRecord(path, seconds); }
  int StopRecord() override { return m_s.StopRecord(); }
  int PTZAction(const char* devId, const char* text) override { return m_s.PTZAction(devId, text); }
  // A direct session sends only what the application passes in: it has no capture of its own.
  int StartTalk(const char*, bool) override { return m_s.StartTalk(); }
  int InputAudioData(const char*, KDX_AudioData packet) override { return m_s.InputAudioData(packet); }
  int StopTalk(const char*) override { return m_s.StopTalk(); }
  int ModifyDevAccess(const char* user, const char* password) override { return m_s.ModifyDevAccess(user, password); }

 private:
  CUPnPStream m_s;
};

}  // namespace

// The caller owns the returned object and deletes it through the interface, whose destructor is
// virtual. The client pointer is kept by the session's parts, not owned, so the client has to
// outlive the session.
ICSP2PSession* MakeCP2PStreamSession(const char* name, const char* user, const char* password, const char* p2pServer,
                                     const char* relayList, CCSInf* client) {
  return new CP2PStreamSession(name, user, password, p2pServer, relayList, client);
}

// Ownership passes to the caller here too. The session has no device until Start gives it an
// address.
ICSDevSession* MakeCUPnPStreamSession(CCSInf* client) { return new CUPnPStreamSession(client); }
