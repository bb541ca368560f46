// Every FC_ entry point from several threads at once against the simulated world (the cloud
// sign-ins and device list, the cloud entries' direct and peer-to-peer sessions, the VMS path's
// sign-in and media server, the direct path's device and its RTSP stream, talk, recording,
// configuration and management), while another thread calls FC_Logout, FC_Login again and
// FC_Free at random moments. No call may run past its own time-outs, FC_Free returns within its
// bound every time, and the sanitizer builds find nothing; afterwards the layer is whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Funclib/Cloud/CSInf.h"
#include "Funclib/Funclib.h"
#include "tests/funclib/CloudTestUtil.h"
#include "tests/funclib/FcWorld.h"
#include "tests/funclib/SessionTestUtil.h"
#include "platform/Log.h"
#include "tests/support/Mp4TestUtil.h"

namespace {

using Clock = std::chrono::steady_clock;
using sessiontest::WaitUntil;

// The longest a call may take here: its own time-outs as the world shortens them (a cloud
// sign-in: the visit report's wait and two exchanges of at most CLOUD_DEADLINE_MS each; a direct
// session's connection attempts), with room for a loaded machine and a sanitizer build.
constexpr auto kCallBound = std::chrono::seconds(20);
// FC_Free: the calls in progress, each within that bound, then the ends of the sessions.
constexpr auto kFreeBound = std::chrono::seconds(20);
// A call still running after this is stuck: the run ends there, saying which.
constexpr auto kStuck = std::chrono::seconds(90);
constexpr auto kRunFor = std::chrono::seconds(10);
constexpr int kCallers = 6;

std::atomic<long> g_msgs{0}, g_media{0}, g_frames{0}, g_status{0};
int OnMsg(unsigned, char*, unsigned) {
  ++g_msgs;
  return 0;
}
int OnMedia(char*, unsigned, unsigned char*, unsigned, KDX_EXT_DATA*) {
  ++g_media;
  return 0;
}
long OnFrame(long, unsigned long, unsigned char*, unsigned long, FRAME_EXTDATA*) {
  ++g_frames;
  return 0;
}
long OnStatus(long, long, char*, void*) {
  ++g_status;
  return 0;
}
long OnAux(long, long, char*, void*) { return 0; }
long OnSearch(long, long, NetSDK_IPC_ENTRY*, void*) { return 0; }

// The direct path's handles the callers share: any of them may use one, stop it or log it out.
class Handles {
 public:
  void Add(std::vector<long>& v, long h) {
    std::lock_guard<std::mutex> lock(mu_);
    v.push_back(h);
  }
  long Any(std::vector<long>& v, std::mt19937& rng) {
    std::lock_guard<std::mutex> lock(mu_);
    return v.empty() ? 0 : v[rng() % v.size()];
  }
  long Take(std::vector<long>& v, std::mt19937& rng) {
    std::lock_guard<std::mutex> lock(mu_);
    if (v.empty()) return 0;
    size_t i = rng() % v.size();
    long h = v[i];
    v.erase(v.begin() + static_cast<long>(i));
    return h;
  }
  std::vector<long> devs, streams;

 private:
  std::mutex mu_;
};

// What ran, how often and how long at most.
class Stats {
 public:
  void Add(const std::string& name, Clock::duration took) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& s = calls_[name];
    ++s.first;
    if (took > s.second) s.second = took;
  }
  std::map<std::string, std::pair<long, Clock::duration>> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<long, Clock::duration>> calls_;
};

// Each thread's call in progress, for the watchdog.
struct InCall {
  std::atomic<const char*> name{nullptr};
  std::atomic<int64_t> since{0};
};

int64_t Now() { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count(); }

struct FcConcurrency : ::testing::Test {
  fcworld::World world;
  mp4test::TempDir dir;
  Handles handles;
  Stats stats;
  InCall inCall[kCallers + 1];
  int marker = 0;

  void SetUp() override {
    ASSERT_TRUE(world.Start(5));
    FC_init();
    FC_SetMsgRspCallBack(OnMsg);
    FC_SetMediaRecvCallBack(OnMedia);
    FC_SetStatusEventCallBack(OnStatus, &marker);
  }
  void TearDown() override {
    FC_Logout();
    FC_Free();
    world.Stop();
  }

  // Runs one named call on thread slot `t`, timed.
  void Timed(int t, const char* name, const std::function<void()>& call) {
    inCall[t].since = Now();
    inCall[t].name = name;
    const auto start = Clock::now();
    call();
    const auto took = Clock::now() - start;
    inCall[t].name = nullptr;
    stats.Add(name, took);
  }

  // The cloud entry of the camera watched over its public address (the device list gives every
  // entry the peer-to-peer mode).
  static void SelectDirect() {
    FcCloud cloud;
    if (!cloud.get()) return;
    std::lock_guard<std::recursive_mutex> lock(cloud->ListMutex());
    if (CSDevInfo_t* d = cloud->FindDev("CAM0001")) d->nConnectMode = 2;
  }

  std::vector<std::pair<const char*, std::function<void(std::mt19937&)>>> Calls() {
    const std::string cloud = world.cloudAddr, vms = world.vmsAddr, devAddr = world.devAddr;
    const unsigned long devPort = world.dev.Port();
    const int rtspPort = world.dev.StreamPort();
    const std::string rec = dir.path, reg = dir.path + "/reg.gif", alm = dir.path + "/alm.jpg";
    const char* const ids[] = {"CAM0001", "NVR0001-CH-1", "C1"};
    auto id = [ids](std::mt19937& r) { return ids[r() % 3]; };
    Handles& h = handles;
    return {
        {"FC_Login account", [=](std::mt19937&) { FC_Login("alice", "secret", cloud.c_str(), 80); }},
        {"FC_Login device id", [=](std::mt19937&) { FC_Login("admin", "campass", "CAM0001", 80); }},
        {"FC_Login vms", [=](std::mt19937&) { FC_Login("alice", "pw", vms.c_str(), 20001); }},
        {"FC_AddWatch direct", [](std::mt19937&) {
           SelectDirect();
           FC_AddWatch("CAM0001", 0, 0);
         }},
        {"FC_AddWatch", [=](std::mt19937& r) { FC_AddWatch(id(r), 0, 0); }},
        {"FC_StopWatch", [=](std::mt19937& r) { FC_StopWatch(id(r)); }},
        {"FC_PTZAction", [=](std::mt19937& r) { FC_PTZAction(id(r), "<cmd>up</cmd>"); }},
        {"FC_PTZActionEx", [=](std::mt19937& r) { FC_PTZActionEx(id(r), 17, 3, 3); }},
        {"FC_StartTalk", [=](std::mt19937& r) { FC_StartTalk(id(r), r() % 2 == 0); }},
        {"FC_StopTalk", [=](std::mt19937& r) { FC_StopTalk(id(r)); }},
        {"FC_InputAudioData", [=](std::mt19937& r) {
           KDX_AudioData a{};
           a.length = 160;
           FC_InputAudioData(id(r), a);
         }},
        {"FC_StartRecord", [=](std::mt19937&) { FC_StartRecord("CAM0001", rec.c_str(), 60); }},
        {"FC_StopRecord", [](std::mt19937&) { FC_StopRecord("CAM0001"); }},
        {"FC_GetRegImg", [=](std::mt19937&) { FC_GetRegImg(reg.c_str()); }},
        {"FC_RegCSUser", [](std::mt19937&) { FC_RegCSUser("bob", "bobpass", "bob@example.org", "555", "0000"); }},
        {"FC_AddDevice", [](std::mt19937&) { FC_AddDevice("CAM0002", "admin", "spare"); }},
        {"FC_ModifyDevName", [](std::mt19937&) { FC_ModifyDevName("CAM0001", "Front door", 0); }},
        {"FC_ModifyDevPassword", [](std::mt19937&) { FC_ModifyDevPassword("CAM0001", "admin", "campass"); }},
        {"FC_GetP2PDevConfig", [=](std::mt19937& r) { FC_GetP2PDevConfig(id(r), 1020); }},
        {"FC_SetP2PDevConfig", [=](std::mt19937& r) { FC_SetP2PDevConfig(id(r), 1021, "<a/>"); }},
        {"FC_P2PDevSystemControl", [=](std::mt19937& r) { FC_P2PDevSystemControl(id(r), 1007, ""); }},
        {"FC_StopDevCom", [=](std::mt19937& r) { FC_StopDevCom(id(r)); }},
        {"FC_StartAlertorBind", [=](std::mt19937& r) { FC_StartAlertorBind(id(r)); }},
        {"FC_StopAlertorBind", [=](std::mt19937& r) { FC_StopAlertorBind(id(r)); }},
        {"FC_GetAlertorList", [=](std::mt19937& r) { FC_GetAlertorList(id(r)); }},
        {"FC_DelAlertorBind", [=](std::mt19937& r) { FC_DelAlertorBind(id(r), "7"); }},
        {"FC_SetSecurity", [=](std::mt19937& r) { FC_SetSecurity(id(r), "7", 1, 1); }},
        {"FC_GetSecurity", [=](std::mt19937& r) { FC_GetSecurity(id(r)); }},
        {"FC_SetAlertorAlias", [=](std::mt19937& r) { FC_SetAlertorAlias(id(r), "7", "hall"); }},
        {"FC_SetAlertorPreset", [=](std::mt19937& r) { FC_SetAlertorPreset(id(r), "7", 1); }},
        {"FC_GetAlmPicture", [=](std::mt19937& r) { FC_GetAlmPicture(id(r), "10005", 1, alm.c_str()); }},
        {"FC_ConfirmAlertorAlm", [=](std::mt19937& r) { FC_ConfirmAlertorAlm(id(r), "7"); }},
        {"FC_LoginDev", [=, &h](std::mt19937&) {
           long d = FC_LoginDev(devAddr.c_str(), devPort, "admin", "campass");
           if (d > 0) h.Add(h.devs, d);
         }},
        {"FC_LogOutDev", [&h](std::mt19937& r) {
           if (long d = h.Take(h.devs, r)) FC_LogOutDev(d);
         }},
        {"FC_RealPlay", [=, &h](std::mt19937& r) {
           USRE_VIDEOINFO info{rtspPort, 1, 1 << 16, nullptr};
           if (long s = FC_RealPlay(h.Any(h.devs, r), OnFrame, &info)) h.Add(h.streams, s);
         }},
        {"FC_StopRealPlay", [&h](std::mt19937& r) {
           if (long s = h.Take(h.streams, r)) FC_StopRealPlay(s);
         }},
        {"FC_PTZControl", [&h](std::mt19937& r) { FC_PTZControl(h.Any(h.devs, r), 17, 3, 3); }},
        {"FC_PTZPreset", [&h](std::mt19937& r) { FC_PTZPreset(h.Any(h.devs, r), 39, 1); }},
        {"FC_PTZControlEx", [&h](std::mt19937& r) { FC_PTZControlEx(h.Any(h.devs, r), "<cmd>stop</cmd>"); }},
        {"FC_GetDevConfig", [&h](std::mt19937& r) { FC_GetDevConfig(h.Any(h.devs, r), 1020); }},
        {"FC_SetDevConfig", [&h](std::mt19937& r) { FC_SetDevConfig(h.Any(h.devs, r), 1021, "<a/>"); }},
        {"FC_SystemControl", [&h](std::mt19937& r) { FC_SystemControl(h.Any(h.devs, r), 1020, ""); }},
        {"FC_SetStatusEventCallBack", [this](std::mt19937&) { FC_SetStatusEventCallBack(OnStatus, &marker); }},
        {"FC_SetAuxResponseCallBack", [this](std::mt19937&) { FC_SetAuxResponseCallBack(OnAux, &marker); }},
        {"FC_SetSearchDevStatusCallBack", [this](std::mt19937&) { FC_SetSearchDevStatusCallBack(OnSearch, &marker); }},
        {"FC_GetSearchIPCCount", [](std::mt19937&) { FC_GetSearchIPCCount(); }},
        {"FC_GetIPCInfo", [](std::mt19937&) {
           NetSDK_IPC_ENTRY e{};
           FC_GetIPCInfo(0, &e);
         }},
    };
  }
};

TEST_F(FcConcurrency, EveryCallAgainstLogoutSignInAndFreeAtRandomMoments) {
  const unsigned seed = std::random_device()();
  std::printf("FcConcurrency: seed %u\n", seed);
  // Millions of lines would be written otherwise; they are still made.
  orv::SetLogQuiet(true);
  const auto calls = Calls();
  std::atomic<bool> stop{false};
  std::atomic<bool> stuck{false};
  std::vector<Clock::duration> frees;

  // A stuck call would hold the run until the suite's time-out: the watchdog names it instead.
  std::thread watchdog([&] {
    while (!stop || std::any_of(std::begin(inCall), std::end(inCall), [](const InCall& c) { return c.name.load(); })) {
      for (const InCall& c : inCall) {
        const char* name = c.name.load();
        if (name && Now() - c.since.load() > std::chrono::duration_cast<std::chrono::milliseconds>(kStuck).count()) {
          std::fprintf(stderr, "FcConcurrency: %s has run for more than %lld s (seed %u)\n", name,
                       static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kStuck).count()), seed);
          stuck = true;
          std::abort();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t)
    callers.emplace_back([&, t] {
      std::mt19937 rng(seed + static_cast<unsigned>(t));
      while (!stop) {
        const auto& c = calls[rng() % calls.size()];
        Timed(t, c.first, [&] { c.second(rng); });
      }
    });
  // The lifecycle at random moments: logouts, sign-ins on both paths again, FC_Free.
  std::thread lifecycle([&] {
    std::mt19937 rng(seed + 1000);
    const auto end = Clock::now() + kRunFor;
    while (Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 300));
      switch (rng() % 5) {
        case 0:
        case 1:
          Timed(kCallers, "FC_Logout", [] { FC_Logout(); });
          break;
        case 2:
          Timed(kCallers, "FC_Login again", [&] { FC_Login("alice", "secret", world.cloudAddr.c_str(), 80); });
          break;
        case 3:
          Timed(kCallers, "FC_Login again", [&] { FC_Login("alice", "pw", world.vmsAddr.c_str(), 20001); });
          break;
        default: {
          const auto start = Clock::now();
          Timed(kCallers, "FC_Free", [] { EXPECT_EQ(FC_Free(), 0); });
          frees.push_back(Clock::now() - start);
        }
      }
    }
    stop = true;
  });
  lifecycle.join();
  for (auto& t : callers) t.join();
  watchdog.join();
  orv::SetLogQuiet(false);
  ASSERT_FALSE(stuck);

  // What ran: every entry point, each within its bound, FC_Free within its own every time.
  auto ran = stats.Calls();
  for (const auto& c : calls) EXPECT_GT(ran[c.first].first, 0) << c.first << " never ran";
  for (const auto& r : ran) {
    const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(r.second.second).count());
    std::printf("FcConcurrency: %-30s %6ld calls, longest %6ld ms\n", r.first.c_str(), r.second.first, ms);
    EXPECT_LE(r.second.second, r.first == "FC_Free" ? kFreeBound : kCallBound) << r.first;
  }
  EXPECT_GE(frees.size(), 2u);

  // The direct path's handles still held are given back.
  std::mt19937 rng(seed);
  while (long s = handles.Take(handles.streams, rng)) FC_StopRealPlay(s);
  while (long d = handles.Take(handles.devs, rng)) FC_LogOutDev(d);

  // Whole afterwards: each path signs in and plays again.
  ASSERT_EQ(FC_Logout(), 0);
  ASSERT_EQ(FC_Free(), 0);
  const long media = g_media.load();
  ASSERT_EQ(FC_Login("alice", "secret", world.cloudAddr.c_str(), 80), 0);
  SelectDirect();
  int r = FC_AddWatch("CAM0001", 0, 0);
  EXPECT_TRUE(r == 0 || r == -112) << r;
  EXPECT_TRUE(WaitUntil([&] { return g_media.load() > media + 10; })) << "no frames over the direct session";
  ASSERT_EQ(FC_Logout(), 0);
  ASSERT_EQ(FC_Free(), 0);
  const long vmsMedia = g_media.load();
  ASSERT_EQ(FC_Login("alice", "pw", world.vmsAddr.c_str(), 20001), 0);
  EXPECT_TRUE(WaitUntil([] {
    int w = FC_AddWatch("C1", 0, 0);
    if (w != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return w == 0;
  }));
  EXPECT_TRUE(WaitUntil([&] { return g_media.load() > vmsMedia + 10; })) << "no frames from the media server";
  long dev = FC_LoginDev(world.devAddr.c_str(), world.dev.Port(), "admin", "campass");
  ASSERT_GT(dev, 0);
  const long frames = g_frames.load();
  USRE_VIDEOINFO info{world.dev.StreamPort(), 1, 1 << 16, nullptr};
  long stream = FC_RealPlay(dev, OnFrame, &info);
  ASSERT_NE(stream, 0);
  EXPECT_TRUE(WaitUntil([&] { return g_frames.load() > frames + 10; })) << "no frames over the direct path";
  EXPECT_EQ(FC_StopRealPlay(stream), 0);
  EXPECT_EQ(FC_LogOutDev(dev), 0);
}

}  // namespace
