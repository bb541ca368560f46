// The cloud client's view of a peer-to-peer device session, over CP2PStream.
#include "Funclib/CSP2PSession.h"

#include <cstdlib>

#include "Funclib/CSInf.h"
#include "Funclib/P2PStream.h"

namespace {

// Runs while the session's initializer list is evaluated, before the stream exists. A null client
// gives a null media sink instead of a dereference; the other options keep their defaults.
CP2PStream::Options Options(CCSInf* client) {
  CP2PStream::Options o;
  o.media = client ? client->MediaSink() : nullptr;
  return o;
}

// Adapter that lets CCSInf drive a CP2PStream through the ICSP2PSession interface. Calls go
// straight through on the caller's thread and return the stream's own result; only the alarm
// picture's identifier is converted and the configuration calls' channel dropped.
class CP2PStreamSession : public ICSP2PSession {
 public:
  CP2PStreamSession(const char* name, const char* user, const char* password, const char* server, const char* relays,
                    CCSInf* client)
      : m_s(name, user, password, server, relays, client, Options(client)) {}
  int Init() override { return m_s.Init(); }
  // CCSInf calls this before deleting a session, but StopDevCom calls it and keeps the object, so
  // a later Start may follow on the same session.
  int UnInit() override { return m_s.UnInit(); }
  // Unlike the configuration calls, a watch passes its channel on: the entry's channel index for a
  // recorder (type 200), -1 for other devices.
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
    // The stream takes a numeric identifier: "17" becomes 17, while null or text without leading
    // digits becomes 0.
    return m_s.GetAlmPicture(std::atoi(alarmId ? alarmId : "0"), index, path);
  }
  int ConfirmAlertorAlm(const char* address) override { return m_s.ConfirmAlertorAlm(address); }
  // The session is the recorder's own (named by its identifier); its configuration requests
  // carry no channel field.
  int GetDevConfig(int code, int) override { return m_s.GetDevConfig(code); }
  // For channel 3 of a recorder, CCSInf passes 3 here and it is ignored.
  int SetDevConfig(int code, const char* body, int) override { return m_s.SetDevConfig(code, body); }
  int DevSystemControl(int code, const char* body, int) override { return m_s.DevSystemControl(code, body); }
  int ModifyDevAccess(const char* user, const char* password) override { return m_s.ModifyDevAccess(user, password); }

 private:
  // Held by value, so deleting the session also destroys the stream.
  CP2PStream m_s;
};

}  // namespace

// The default maker behind CCSInf::MakeP2PSession. The caller owns the result, which CCSInf stores
// in the entry's pStream and later deletes in EndSessions.
ICSP2PSession* MakeCP2PStreamSession(const char* name, const char* user, const char* password, const char* p2pServer,
                                     const char* relayList, CCSInf* client) {
  return new CP2PStreamSession(name, user, password, p2pServer, relayList, client);
}
