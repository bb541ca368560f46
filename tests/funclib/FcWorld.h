// A simulated world for the FC_ layer as a whole: the cloud service (an account with cameras
// watched directly and a recorder), a device with its command port and RTSP stream (the cloud
// entries' direct sessions and the direct path both reach it), and the VMS with its media
// server. The cloud entries' peer-to-peer sessions are quiet stand-ins: the kit is not under test.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Funclib/Cloud/CSDevSession.h"
#include "Funclib/Cloud/CSInf.h"
#include "Funclib/FuncDefine.h"
#include "platform/Settings.h"
#include "sim/CloudSim.h"
#include "sim/DeviceSim.h"
#include "sim/MediaSim.h"
#include "sim/VmsSim.h"
#include "tests/funclib/CloudTestUtil.h"
#include "tests/funclib/SessionTestUtil.h"
#include "tests/funclib/VmsTestUtil.h"

namespace fcworld {

constexpr char kKey1[] = "orvanta_test_scramble_key";

// A peer-to-peer session that answers every request and does nothing; calls may come from any
// thread.
class QuietP2P : public ICSP2PSession {
 public:
  static std::atomic<int>& Live() {
    static std::atomic<int> n{0};
    return n;
  }
  QuietP2P() { ++Live(); }
  ~QuietP2P() override { --Live(); }
  int Start(const CSDevAddress&) override { return 0; }
  int UnInit() override { return 0; }
  int AddWatch(const char*, int, int, int) override { return 0; }
  int StopWatch(const char*) override { return 0; }
  int StartRecord(const char*, int) override { return 0; }
  int StopRecord() override { return 0; }
  int PTZAction(const char*, const char*) override { return 0; }
  int StartTalk(const char*, bool) override { return 0; }
  int InputAudioData(const char*, KDX_AudioData) override { return 0; }
  int StopTalk(const char*) override { return 0; }
  int ModifyDevAccess(const char*, const char*) override { return 0; }
  int StartAlertorBind() override { return 0; }
  int StopAlertorBind() override { return 0; }
  int GetAlertorList() override { return 0; }
  int DelAlertorBind(const char*) override { return 0; }
  int SetSecurity(const char*, int, int) override { return 0; }
  int GetSecurity() override { return 0; }
  int SetAlertorAlias(const char*, const char*) override { return 0; }
  int SetAlertorPreset(const char*, int) override { return 0; }
  int GetAlmPicture(const char*, int, const char*) override { return 0; }
  int ConfirmAlertorAlm(const char*) override { return 0; }
  int GetDevConfig(int, int) override { return 0; }
  int SetDevConfig(int, const char*, int) override { return 0; }
  int DevSystemControl(int, const char*, int) override { return 0; }
};

inline ICSP2PSession* MakeQuiet(const char*, const char*, const char*, const char*, const char*, CCSInf*) {
  return new QuietP2P();
}

struct World {
  std::string cloudAddr, devAddr, vmsAddr, mediaAddr;
  std::unique_ptr<orvsim::CloudSim> cloud;
  orvsim::DeviceSim dev;
  std::unique_ptr<orvsim::VmsSim> vms;
  std::unique_ptr<orvsim::MediaSim> media;

  // n picks the addresses (127.0.61.n for the cloud, 127.0.63.n for the device, the VMS's and
  // the media server's rows for the others); extraCameras more cameras in the account.
  bool Start(int n, int extraCameras = 0) {
    for (int a = n; a < 250 && !cloud; a += 20) {
      cloudAddr = "127.0.61." + std::to_string(a);
      auto c = std::make_unique<orvsim::CloudSim>(cloudAddr, 80, kKey1);
      if (c->Start()) cloud = std::move(c);
    }
    if (!cloud) return false;
    orv::OverrideSetting("CLOUD_HOST", cloudAddr);
    orv::OverrideSetting("REPORT_HOST", cloudAddr);
    orv::OverrideSetting("CLOUD_SITE", "http://" + cloudAddr + "/");
    orv::OverrideSetting("SCRAMBLER_KEY", kKey1);
    // Short time-outs everywhere, so that a call which waits them out still ends soon.
    orv::OverrideSetting("CLOUD_WAIT_MS", "100");
    orv::OverrideSetting("CLOUD_DEADLINE_MS", "2000");
    orv::OverrideSetting("REPORT_WAIT_MS", "50");
    orv::OverrideSetting("UPNP_RETRY_MS", "50");
    orv::OverrideSetting("MEDIA_SILENCE_MS", "600");
    orv::OverrideSetting("MC_HEARTBEAT_MS", "200");

    devAddr = "127.0.63." + std::to_string(n);
    if (!dev.Start(devAddr, 0)) return false;
    dev.SetAccount("admin", "campass");
    orvsim::DeviceSim::LiveStream live;
    live.video = sessiontest::Clip();
    dev.SetLiveStream(live);
    orvsim::RtspSim::Script script;
    script.user = "admin";
    script.password = "campass";
    script.loops = 0;
    if (!dev.StartStream(script, sessiontest::Clip())) return false;

    orvsim::CloudAccount alice = AliceWithCameraAndRecorder(*cloud, devAddr, dev.Port());
    for (int i = 0; i < extraCameras; ++i) {
      orvsim::CloudDevice more;
      more.id = "CAM1" + std::to_string(1000 + i);
      more.password = "pw";
      cloud->AddDevice(more);
      alice.devices.push_back(more.id);
    }
    cloud->AddAccount(alice);
    orvsim::CloudDevice spare;  // for the device addition
    spare.id = "CAM0002";
    spare.password = "spare";
    cloud->AddDevice(spare);

    vms = vmstest::StartVms(n, &vmsAddr);
    if (!vms) return false;
    for (int a = n; a < 250 && !media; a += 20) {
      mediaAddr = "127.0.62." + std::to_string(a);
      auto m = std::make_unique<orvsim::MediaSim>(mediaAddr, 0, 0);
      if (m->Start()) media = std::move(m);
    }
    if (!media) return false;
    std::vector<orvsim::ClipFrame> clip;
    uint32_t ts = 0;
    for (const auto& au : sessiontest::Clip()) {
      std::vector<uint8_t> b = orvsim::AnnexB4(au);
      clip.push_back({0, au.key, ts, std::string(b.begin(), b.end())});
      ts += 40;
    }
    media->SetClip(clip);
    vms->AddUser(vmstest::Alice("pw"));
    std::string ip = std::to_string(inet_addr(mediaAddr.c_str()));
    orvsim::VmsDomain d;
    d.name = "North";
    d.tables = {
        {"DevBaseInfo",
         {{{"DevId", "M1"}, {"DevName", "rec"}, {"DomainId", "D01"}, {"VssSvrId", "7"}},
          {{"DevId", "C1"}, {"DevName", "Gate"}, {"DomainId", "D01"}, {"Type", "1"}, {"VssSvrId", "7"}}}},
        {"MasterBaseInfo", {{{"DevId", "M1"}, {"Status", "1"}}}},
        {"DevRelation", {{{"MasterDevId", "M1"}, {"SlaveDevId", "C1"}}}},
        {"VssSvrProfile",
         {{{"VssSvrId", "7"}, {"SvrIp", ip}, {"SvrPort", std::to_string(media->UdpPort())}, {"DomainId", "D01"}}}},
        {"DevRelatedUser", {{{"DevOrGrpId", "M1"}, {"IsDevGrpID", "0"}, {"Rights", "11111111"}}}},
    };
    vms->SetDomains({d});
    CCSInf::SetP2PSessionMaker(&MakeQuiet);
    return true;
  }

  void Stop() {
    CCSInf::SetP2PSessionMaker(nullptr);
    if (media) media->Stop();
    if (vms) vms->Stop();
    dev.Stop();
    if (cloud) cloud->Stop();
    orv::ClearSettingOverrides();
  }
};

}  // namespace fcworld
