#include "Funclib/FcClients.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "Funclib/Session/AudioRecoder.h"
#include "Funclib/Cloud/CSInf.h"
#include "Funclib/Media/DevMsgSink.h"
#include "Funclib/FcGlobal/FuncGlobal.h"
#include "Funclib/Funclib.h"
#include "Funclib/MediaServer/MCInf.h"
#include "Funclib/NetSDK/NetSDKFunc.h"
#include "Funclib/Rtsp/rtspclient.h"
#include "Funclib/Vms/VMSInf.h"
#include "platform/Log.h"
#include "platform/Settings.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Sdk;
}  // namespace

namespace orv {
namespace {

thread_local int t_calls = 0;  // FC_ calls this thread is inside

// The device sessions' frames, to the application's media callback of the moment.
class AppMediaSink : public IMediaSink {
 public:
  void OnMedia(char* devId, const MediaFrame& f) override {
    MediaRecvCallBack_t cb = g_fMediaRecvCallBack;
    if (!cb) return;
    KDX_EXT_DATA ext = f.Ext();
    SdkCallbackScope scope;
    // The callback's given type has the bytes writable; nothing reads them after it returns.
    cb(devId, f.type, const_cast<unsigned char*>(f.data), static_cast<unsigned int>(f.len), &ext);
  }
  bool Taking() const override { return g_fMediaRecvCallBack != nullptr; }
};

// The application's message callback of the moment, read at each call, as every client and its
// sessions report to it (the cloud client and the device sessions; the VMS path's clients).
class AppMsgSink : public IDevMsgSink, public IVmsMsgSink {
 public:
  void OnDevMessage(unsigned int code, char* data, unsigned int len) override { Forward(code, data, len); }
  void OnVmsMsg(unsigned int code, char* data, unsigned int len) override { Forward(code, data, len); }

 private:
  static void Forward(unsigned int code, char* data, unsigned int len) {
    MsgRspCallBack_t cb = g_fMsgRspCallBack;
    if (!cb) return;
    SdkCallbackScope scope;
    cb(code, data, len);
  }
};

AppMediaSink g_appMediaSink;
AppMsgSink g_appMsgSink;

// Longest wait of FC_Free for a talk capture being released to finish its last buffer.
constexpr int kCaptureReleaseWaitMs = 10000;

class CloudLive : public IFcLiveClient {
 public:
  explicit CloudLive(CCSInf* cs) : m_cs(cs) {}
  int AddWatch(const char* devId, int nStream, int frameType) override { return m_cs->AddWatch(devId, nStream, frameType); }
  int StopWatch(const char* devId) override { return m_cs->StopWatch(devId); }
  int PTZAction(const char* devId, const char* cmd) override { return m_cs->PTZAction(devId, cmd); }
  int StartTalk(const char* devId, bool withMic) override { return m_cs->StartTalk(devId, withMic); }
  int StopTalk(const char* devId) override { return m_cs->StopTalk(devId); }

 private:
  CCSInf* m_cs;
};

class MediaServerLive : public IFcLiveClient {
 public:
  explicit MediaServerLive(CMCInf* mc) : m_mc(mc) {}
  int AddWatch(const char* devId, int nStream, int) override { return m_mc->AddWatch(devId, nStream); }
  int StopWatch(const char* devId) override { return m_mc->StopWatch(devId); }
  int PTZAction(const char* devId, const char* cmd) override { return m_mc->PTZAction(devId, cmd); }
  int StartTalk(const char* devId, bool) override { return m_mc->StartTalk(devId); }
  int StopTalk(const char* devId) override { return m_mc->StopTalk(devId); }

 private:
  CMCInf* m_mc;
};

// The one owner. It is never destroyed: threads of the application may still call in while the
// process ends.
class Owner {
 public:
  static Owner& Get() {
    static Owner* owner = new Owner();
    return *owner;
  }

  bool Enter(FcCall::Path path) {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_freeing || (path == FcCall::kClients && m_loggingOut)) return false;
    ++m_calls[path];
    return true;
  }
  void Leave(FcCall::Path path) {
    std::lock_guard<std::mutex> lock(m_mu);
    if (--m_calls[path] == 0) m_idle.notify_all();
  }

  // Under m_admin: refuses new calls (all for FC_Free, those of the clients for FC_Logout), cuts
  // the cloud client's exchanges short and waits until no such call holds the clients. Each call
  // ends within its own time-outs.
  void CloseAndWait(bool freeing) {
    std::unique_lock<std::mutex> lock(m_mu);
    m_loggingOut = true;
    m_freeing = freeing;
    if (m_cloud) m_cloud->CancelExchanges(true);
    m_idle.wait(lock, [&] { return m_calls[FcCall::kClients] == 0 && (!freeing || m_calls[FcCall::kDirectPath] == 0); });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_cloud) m_cloud->CancelExchanges(false);
    m_loggingOut = m_freeing = false;
  }
  bool Closed() const { return m_loggingOut; }

  std::mutex m_admin;  // one of FC_init, FC_Logout and FC_Free at a time
  std::mutex m_mu;     // the counts and the client pointers
  std::condition_variable m_idle;
  int m_calls[2] = {0, 0};  // by FcCall::Path
  bool m_loggingOut = false;  // FC_Logout or FC_Free: the clients' calls are refused
  bool m_freeing = false;     // FC_Free: every call is refused
  bool m_signingIn = false;
  std::unique_ptr<CCSInf> m_cloud;
  std::unique_ptr<CVMSInf> m_vms;
  std::unique_ptr<CMCInf> m_mc;
  CNetSDKFunc* const m_direct = CNetSDKFunc::instance();
};

// FC_Logout and FC_Free wait for every call, so they cannot run inside one or inside a callback
// of this thread (an FC_ call may be what the callback runs in).
bool NestedRefused(const char* fn) {
  if (t_calls == 0 && !InSdkCallback()) return false;
  orv::LogWarn(kLogOwner, "%s: refused, called inside an FC_ call or an SDK callback, whose end it would wait for ", fn);
  return true;
}

}  // namespace

FcCall::FcCall(Path path) : m_path(path), m_entered(Owner::Get().Enter(path)) {
  if (m_entered) ++t_calls;
}

FcCall::~FcCall() {
  if (!m_entered) return;
  --t_calls;
  Owner::Get().Leave(m_path);
}

namespace {
// A client of the owner's, read under its lock; none for a refused call.
template <typename T>
T* Held(bool entered, const std::unique_ptr<T> Owner::*client) {
  if (!entered) return nullptr;
  Owner& o = Owner::Get();
  std::lock_guard<std::mutex> lock(o.m_mu);
  return (o.*client).get();
}
}  // namespace

CCSInf* FcCall::Cloud() const { return Held(m_entered, &Owner::m_cloud); }
CVMSInf* FcCall::Vms() const { return Held(m_entered, &Owner::m_vms); }
CMCInf* FcCall::MediaServer() const { return Held(m_entered, &Owner::m_mc); }

CCSInf* FcCall::MakeCloud() {
  if (!m_entered) return nullptr;
  Owner& o = Owner::Get();
  std::lock_guard<std::mutex> lock(o.m_mu);
  if (!o.m_cloud) {
    o.m_cloud.reset(new CCSInf(&g_appMsgSink, &g_appMediaSink));
    // Made by a call that began before FC_Logout or FC_Free closed: cut short like the others.
    if (o.Closed()) o.m_cloud->CancelExchanges(true);
  }
  return o.m_cloud.get();
}

CVMSInf* FcCall::MakeVmsPair() {
  if (!m_entered) return nullptr;
  Owner& o = Owner::Get();
  {
    std::lock_guard<std::mutex> lock(o.m_mu);
    if (o.m_vms) return o.m_vms.get();
  }
  // Only a sign-in makes them, one at a time; the media-server client is shown to other calls
  // once its Init (which may take a while to find a port) has run.
  std::unique_ptr<CVMSInf> vms(new CVMSInf(&g_appMsgSink));
  std::unique_ptr<CMCInf> mc(new CMCInf(&g_appMsgSink, &g_appMediaSink));
  mc->Init();
  // They reach each other only through what their owner hands them: the media-server client asks
  // the VMS client for the login and the cameras, the VMS client tells it of each new tree's
  // servers.
  mc->SetVms(vms.get());
  vms->SetMediaServers(mc.get());
  std::lock_guard<std::mutex> lock(o.m_mu);
  o.m_mc = std::move(mc);
  o.m_vms = std::move(vms);
  return o.m_vms.get();
}

IFcLiveClient* FcCall::Live() const {
  if (!m_entered) return nullptr;
  Owner& o = Owner::Get();
  std::lock_guard<std::mutex> lock(o.m_mu);
  // The cloud client first: while it exists it serves every call that both could serve.
  if (o.m_cloud) {
    m_live.reset(new CloudLive(o.m_cloud.get()));
    return m_live.get();
  }
  if (o.m_mc) {
    m_live.reset(new MediaServerLive(o.m_mc.get()));
    return m_live.get();
  }
  return nullptr;
}

CNetSDKFunc& FcCall::Direct() const { return *Owner::Get().m_direct; }

FcSignIn::FcSignIn() {
  if (!m_call) return;
  Owner& o = Owner::Get();
  std::lock_guard<std::mutex> lock(o.m_mu);
  if (o.m_signingIn) return;
  o.m_signingIn = m_signingIn = true;
}

FcSignIn::~FcSignIn() {
  if (!m_signingIn) return;
  Owner& o = Owner::Get();
  std::lock_guard<std::mutex> lock(o.m_mu);
  o.m_signingIn = false;
}

int FcInit() {
  Owner& o = Owner::Get();
  std::lock_guard<std::mutex> admin(o.m_admin);
  int ret = rtspclientinit(16);
  if (ret >= 0) {
    orv::LogDebug(kLogOwner, "FC_init: rtspclient init success ");
    setlogcallback(RtspLog);
  } else {
    orv::LogWarn(kLogOwner, "FC_init: rtspclient init failed, ret=%d \n", ret);
  }
  std::string monitor = GetSetting("DEBUG_MONITOR");
  o.m_direct->SDK_InitEx(&monitor[0]);
  return 0;
}

int FcLogout() {
  if (NestedRefused("FC_Logout()")) return FC_E_BUSY;
  Owner& o = Owner::Get();
  std::lock_guard<std::mutex> admin(o.m_admin);
  o.CloseAndWait(false);
  // No call holds the clients now, and none can make or free one.
  int result = 0;
  if (o.m_cloud) result = o.m_cloud->Logout();
  if (o.m_vms) result = o.m_vms->LogOutVms();
  if (o.m_mc) o.m_mc->StopThread();
  o.Open();
  return result;
}

int FcFree() {
  if (NestedRefused("FC_Free()")) return FC_E_BUSY;
  Owner& o = Owner::Get();
  std::lock_guard<std::mutex> admin(o.m_admin);
  o.CloseAndWait(true);
  // The direct path's live streams run on the RTSP client's pool: they stop before it goes.
  o.m_direct->SDK_StopAllRealPlay();
  // So do the cloud client's direct sessions, whose RTSP video runs on the same pool.
  if (o.m_cloud) o.m_cloud->Logout();
  // The VMS session thread ends before the media-server client it tells of servers goes, and the
  // media-server client's threads before the VMS client they ask for the login.
  if (o.m_vms) o.m_vms->Stop();
  std::unique_ptr<CMCInf> mc;
  std::unique_ptr<CVMSInf> vms;
  std::unique_ptr<CCSInf> cloud;
  {
    std::lock_guard<std::mutex> lock(o.m_mu);
    mc = std::move(o.m_mc);
    vms = std::move(o.m_vms);
    cloud = std::move(o.m_cloud);
  }
  mc.reset();
  vms.reset();
  rtspclientdeinit();
  // The sessions are gone, and with them their talk captures; a capture's release finishes its
  // buffer in flight on its own thread. None may run once this returns.
  if (!AudioRecoder::WaitForReleases(kCaptureReleaseWaitMs)) orv::LogWarn(kLogOwner, "FC_Free(): a talk capture is still being released.");
  // Deleted without the owner's lock: a session thread ending with it may report into a callback
  // that calls an FC_ function, which is refused meanwhile.
  cloud.reset();
  o.m_direct->SDK_Cleanup();
#ifdef __GLIBC__
  // The sessions' threads each freed into an arena of their own, which the allocator keeps
  // for threads that will never come again: a caller of FC_Free expects that memory back.
  malloc_trim(0);
#endif
  o.Open();
  return 0;
}

}  // namespace orv
