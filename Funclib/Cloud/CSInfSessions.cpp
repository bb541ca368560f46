// The cloud client's device sessions: which session of an entry serves each device operation,
// when a session is made, restarted or replaced, and the hand-over between the direct and the
// peer-to-peer session.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "Funclib/Cloud/CSInf.h"
#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Cloud;
}  // namespace

namespace {

CSP2PSessionMaker g_p2pMaker = &MakeCP2PStreamSession;

using Lock = std::lock_guard<std::recursive_mutex>;

CSDevAddress DirectAddress(const CSDevInfo_t* d, const char* ip, int cmdPort, int videoPort) {
  CSDevAddress a;
  a.devId = d->szDevId;
  a.ip = ip;
  a.cmdPort = cmdPort;
  a.videoPort = videoPort;
  a.user = d->szLoginUser;
  a.password = d->szLoginPass;
  return a;
}

}  // namespace

void CCSInf::SetP2PSessionMaker(CSP2PSessionMaker maker) { g_p2pMaker = maker ? maker : &MakeCP2PStreamSession; }

void CCSInf::EndSessions(std::vector<Sessions>& gone) {
  for (auto& s : gone) {
    if (s.p2p) {
      s.p2p->UnInit();
      delete s.p2p;
    }
    // Its destructor stops the thread and waits for it before anything is freed.
    delete s.direct;
  }
  gone.clear();
}

const char* CCSInf::SessionName(const CSDevInfo_t* d) { return d->nDevType == 200 ? d->szDevName : d->szDevId; }

int CCSInf::SessionChannel(const CSDevInfo_t* d) { return d->nDevType == 200 ? d->nChannelIndex : -1; }

ICSP2PSession* CCSInf::MakeP2PSession(CSDevInfo_t* d, const char* name) {
  d->pStream = g_p2pMaker(name, d->szLoginUser, d->szLoginPass, d->szP2PServer, d->szRelayList, this);
  return d->pStream;
}

int CCSInf::Logout() {
  std::vector<Sessions> gone;
  {
    Lock lock(m_listMutex);
    for (auto& d : m_DevList) gone.push_back(Sessions{d.pStream, d.pUPnPStream});
    m_DevList.clear();
    m_nFrameType = 0;
  }
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_szCookie[0] = m_szRegCookie[0] = m_szLoginServer[0] = m_szLoginUser[0] = m_szLoginPass[0] = 0;
  }
  // A direct session's thread may be inside OnChangeP2PStream, waiting for the list: the
  // sessions end after the lock is released, each thread stopped before its session goes.
  EndSessions(gone);
  return 0;
}

int CCSInf::AddWatch(const char* devId, int nStream, int frameType) {
  std::vector<Sessions> gone;
  std::unique_lock<std::recursive_mutex> lock(m_listMutex);
  CSDevInfo_t* d = FindDev(devId);
  if (d && d->nRefresh) {
    lock.unlock();
    int r = RefreshDevInfo(devId);
    lock.lock();
    if (r == 0) {
      // The fresh entries stand at the list's end; the first one of the identifier is the old.
      for (auto it = m_DevList.begin(); it != m_DevList.end(); ++it) {
        if (std::strcmp(it->szDevId, devId) != 0) continue;
        gone.push_back(Sessions{it->pStream, it->pUPnPStream});
        m_DevList.erase(it);
        break;
      }
    }
  }
  d = FindDev(devId);
  int result;
  if (!d) {
    orv::LogWarn(kLogOwner, "CCSInf: DevId=%s addwatch failed, pstream is null, nStreamType=%d \n", devId ? devId : "", nStream);
    result = -103;
  } else {
    const char* name = SessionName(d);
    int channel = SessionChannel(d);
    bool p2p = false;
    if (d->nConnectMode == 1 || d->nConnectMode == 2) {
      bool wan = d->nConnectMode == 2;
      const char* ip = wan ? d->szWanIp : d->szLanIp;
      int video = wan ? d->nWanVideoPort : d->nLanVideoPort;
      int cmd = d->nDevType == 200 ? video : (wan ? d->nWanCmdPort : d->nLanCmdPort);
      if (!d->pUPnPStream) d->pUPnPStream = MakeCUPnPStreamSession(this);
      int r = d->pUPnPStream->Start(DirectAddress(d, ip, cmd, video));
      if (r == 0) {
        d->nTransport = 1;
        m_nFrameType = frameType;
        result = d->pUPnPStream->AddWatch(name, nStream, frameType, channel);
      } else {
        orv::LogWarn(kLogOwner, "CCSInf: %s create UPnP failed, change p2p try \n", d->szDevId);
        // Ended outside the lock: a thread of an earlier login may still be running.
        gone.push_back(Sessions{nullptr, d->pUPnPStream});
        d->pUPnPStream = nullptr;
        d->nTransport = 0;
        p2p = true;
      }
    } else if (d->nConnectMode == 0) {
      p2p = true;
    } else {
      orv::LogWarn(kLogOwner, "CCSInf: DevId=%s addwatch failed, pstream is null, nStreamType=%d \n", devId, nStream);
      result = -103;
    }
    if (p2p) {
      // An existing session is started with Init, which makes the kit instance its threads need
      // (and does nothing while they run).
      if (d->pStream)
        d->pStream->Start(CSDevAddress());
      else
        MakeP2PSession(d, name);
      m_nFrameType = frameType;
      result = d->pStream ? d->pStream->AddWatch(name, nStream, frameType, channel) : -1;
    }
  }
  lock.unlock();
  EndSessions(gone);
  return result;
}

ICSDevSession* CCSInf::Serving(const CSDevInfo_t* d) {
  if (d->nTransport == 0) return d->pStream;
  return d->pUPnPStream;
}

int CCSInf::Route(const char* devId, int noEntry, int noSession, const char* missed,
                  const std::function<int(ICSDevSession*)>& call) {
  Lock lock(m_listMutex);
  CSDevInfo_t* d = FindDev(devId);
  ICSDevSession* s = d ? Serving(d) : nullptr;
  if (s) return call(s);
  if (missed)
    orv::LogWarn(kLogOwner, "CCSInf: DevId=%s %s failed, pstream is null nTransMode = %d \n", devId ? devId : "", missed,
                 d ? d->nTransport : -1);
  return d ? noSession : noEntry;
}

int CCSInf::StopWatch(const char* devId) {
  orv::LogDebug(kLogOwner, "CCSInf: %s stop watch \n", devId ? devId : "");
  return Route(devId, 0, 0, nullptr, [&](ICSDevSession* s) { return s->StopWatch(devId); });
}

int CCSInf::StartRecord(const char* devId, const char* path, int seconds) {
  orv::LogDebug(kLogOwner, "CCSInf: %s start record, pFilePath=%s, nFileMaxSeconds=%d \n", devId ? devId : "", path ? path : "",
               seconds);
  return Route(devId, 0, 0, nullptr, [&](ICSDevSession* s) { return s->StartRecord(path, seconds); });
}

int CCSInf::StopRecord(const char* devId) {
  orv::LogInfo(kLogOwner, "CCSInf: %s stop record \n", devId ? devId : "");
  return Route(devId, 0, 0, nullptr, [&](ICSDevSession* s) { return s->StopRecord(); });
}

int CCSInf::PTZAction(const char* devId, const char* text) {
  Lock lock(m_listMutex);
  CSDevInfo_t* d = FindDev(devId);
  // PTZ goes over the peer-to-peer session whenever the entry has one, whatever the transport.
  ICSDevSession* s = d ? (d->pStream ? d->pStream : d->pUPnPStream) : nullptr;
  if (!s) {
    orv::LogWarn(kLogOwner, "CCSInf: DevId=%s PTZAction failed, pstream and pUPnPStream is null.\n", devId ? devId : "");
    return 0;
  }
  return s->PTZAction(devId, text);
}

int CCSInf::StartTalk(const char* devId, bool withMic) {
  return Route(devId, 0, 0, "StartTalk", [&](ICSDevSession* s) { return s->StartTalk(devId, withMic); });
}

int CCSInf::InputAudioData(const char* devId, KDX_AudioData packet) {
  // Packets come many a second: a missing session is told only at the debug level.
  return Route(devId, -1, -1, orv::LogOn(orv::Level::Debug, kLogOwner) ? "InputAudioData" : nullptr,
               [&](ICSDevSession* s) { return s->InputAudioData(devId, packet); });
}

int CCSInf::StopTalk(const char* devId) {
  return Route(devId, -1, -1, "stop talk", [&](ICSDevSession* s) { return s->StopTalk(devId); });
}

int CCSInf::StopDevCom(const char* devId) {
  Lock lock(m_listMutex);
  CSDevInfo_t* d = FindDev(devId);
  if (d && d->pStream) d->pStream->UnInit();
  return 0;
}

int CCSInf::GetDevConfig(const char* devId, int code) { return DevConfig("GetDevConfig", devId, code, nullptr); }

int CCSInf::SetDevConfig(const char* devId, int code, const char* body) {
  return DevConfig("SetDevConfig", devId, code, body ? body : "");
}

int CCSInf::DevSystemControl(const char* devId, int code, const char* body) {
  return DevConfig("DevSystemControl", devId, code, body ? body : "");
}

int CCSInf::DevConfig(const char* what, const char* devId, int code, const char* body) {
  Lock lock(m_listMutex);
  CSDevInfo_t* d = FindDev(devId);
  if (!d) {
    orv::LogWarn(kLogOwner, "CCSInf: DevId=%s %s failed, pstream and pUPnPStream is null.\n", devId ? devId : "", what);
    return -103;
  }
  // A recorder channel is reached through the recorder's own session, with its channel.
  const char* name = SessionName(d);
  int channel = SessionChannel(d);
  if (d->pStream)
    d->pStream->Start(CSDevAddress());
  else if (!MakeP2PSession(d, name))
    return -1;
  if (!std::strcmp(what, "GetDevConfig")) return d->pStream->GetDevConfig(code, channel);
  if (!std::strcmp(what, "SetDevConfig")) return d->pStream->SetDevConfig(code, body, channel);
  return d->pStream->DevSystemControl(code, body, channel);
}

// The alertor and security family and the alarm pictures: peer-to-peer sessions only.
int CCSInf::P2POnly(const char* what, const char* devId, const std::function<int(ICSP2PSession*)>& call) {
  Lock lock(m_listMutex);
  CSDevInfo_t* d = FindDev(devId);
  if (!d) {
    orv::LogWarn(kLogOwner, "CCSInf: %s refused, not find devid=%s \n", what, devId ? devId : "");
    return -1;
  }
  if (!d->pStream) {
    orv::LogWarn(kLogOwner, "CCSInf: %s refused, pStream is null ", what);
    return -1;
  }
  return call(d->pStream);
}

int CCSInf::StartAlertorBind(const char* devId) {
  return P2POnly("start alertor bind", devId, [](ICSP2PSession* s) { return s->StartAlertorBind(); });
}
int CCSInf::StopAlertorBind(const char* devId) {
  return P2POnly("stop alertor bind", devId, [](ICSP2PSession* s) { return s->StopAlertorBind(); });
}
int CCSInf::GetAlertorList(const char* devId) {
  return P2POnly("get alertor list", devId, [](ICSP2PSession* s) { return s->GetAlertorList(); });
}
int CCSInf::DelAlertorBind(const char* devId, const char* address) {
  return P2POnly("del alertor bind", devId, [&](ICSP2PSession* s) { return s->DelAlertorBind(address); });
}
int CCSInf::SetSecurity(const char* devId, const char* address, int eventType, int enable) {
  return P2POnly("set security", devId, [&](ICSP2PSession* s) { return s->SetSecurity(address, eventType, enable); });
}
int CCSInf::GetSecurity(const char* devId) {
  return P2POnly("get security", devId, [](ICSP2PSession* s) { return s->GetSecurity(); });
}
int CCSInf::SetAlertorAlias(const char* devId, const char* address, const char* alias) {
  return P2POnly("set alertor alias", devId, [&](ICSP2PSession* s) { return s->SetAlertorAlias(address, alias); });
}
int CCSInf::SetAlertorPreset(const char* devId, const char* address, int preset) {
  return P2POnly("set alertor preset", devId, [&](ICSP2PSession* s) { return s->SetAlertorPreset(address, preset); });
}
int CCSInf::GetAlmPicture(const char* devId, const char* alarmId, int index, const char* path) {
  return P2POnly("get alarm picture", devId, [&](ICSP2PSession* s) { return s->GetAlmPicture(alarmId, index, path); });
}
int CCSInf::ConfirmAlertorAlm(const char* devId, const char* address) {
  return P2POnly("confirm alertor alarm", devId, [&](ICSP2PSession* s) { return s->ConfirmAlertorAlm(address); });
}

int CCSInf::OnChangeP2PStream(const char* devId, bool watch, int nStream) {
  orv::LogDebug(kLogOwner, "CCSInf: DevId=%s begin change to P2P stream trans mode \n", devId ? devId : "");
  int cmdPort, videoPort;
  {
    Lock lock(m_listMutex);
    CSDevInfo_t* d = FindDev(devId);
    if (!d) return 0;
    cmdPort = d->nWanCmdPort;
    videoPort = d->nWanVideoPort;
  }
  // The report is an exchange with the service: the list is not held meanwhile.
  int reset = ResetUPnPPort(devId, cmdPort, videoPort);
  // Cut short by a logout or FC_Free: the entry is on its way out, and a session made for it now
  // would outlive the sign-in.
  if (reset == CS_E_CANCELLED) return 0;
  Lock lock(m_listMutex);
  CSDevInfo_t* d = FindDev(devId);
  if (!d) return 0;
  if (reset == 0) d->nRefresh = 1;
  // Later requests go to the peer-to-peer session whether or not it existed before.
  d->nTransport = 0;
  if (d->pStream)
    d->pStream->Start(CSDevAddress());
  else
    MakeP2PSession(d, SessionName(d));
  if (watch && d->pStream) d->pStream->AddWatch(d->szDevId, nStream, m_nFrameType, SessionChannel(d));
  return 0;
}

int CCSInf::OnChangeUPnPStream(const char* devId, bool watch, int nStream) {
  orv::LogDebug(kLogOwner, "CCSInf: DevId=%s begin change to UPnP stream \n", devId ? devId : "");
  std::vector<Sessions> gone;
  int result = 0;
  {
    Lock lock(m_listMutex);
    CSDevInfo_t* d = FindDev(devId);
    if (!d) return 0;
    if (!d->szWanIp[0] || !std::strcmp(d->szWanIp, "0.0.0.0") || d->nWanCmdPort == 0 || d->nWanVideoPort == 0) {
      orv::LogWarn(kLogOwner, "CCSInf: %s can't support UPnP \n", devId);
      return -1;
    }
    if (d->pStream) {
      d->pStream->UnInit();
      d->pStream->StopWatch(devId);
      gone.push_back(Sessions{d->pStream, nullptr});
      d->pStream = nullptr;
    }
    if (!d->pUPnPStream) {
      d->nTransport = 1;
      d->pUPnPStream = MakeCUPnPStreamSession(this);
      // Frames and messages carry the entry's own identifier (a recorder channel's included), so
      // that they reach the entry the application watches; the channel selects the stream.
      d->pUPnPStream->Start(DirectAddress(d, d->szWanIp, d->nWanCmdPort, d->nWanVideoPort));
      if (watch) d->pUPnPStream->AddWatch(d->szDevId, nStream, m_nFrameType, SessionChannel(d));
    }
  }
  EndSessions(gone);
  return result;
}
