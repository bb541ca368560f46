// The cloud path over the real kit, as the cloud-kit suites set it up: the rendezvous server in a
// process of its own, a camera and a four-channel recorder as kit camera instances streaming the
// bundled clip at its own rate, the cloud simulator listing both, and FC_ signed in to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Funclib/FcGlobal/FuncGlobal.h"
#include "Funclib/Funclib.h"
#include "tests/funclib/SessionTestUtil.h"
#include "platform/AudioQueue.h"
#include "platform/Settings.h"
#include "sim/CloudSim.h"
#include "sim/RendezvousProcess.h"
#include "sim/RtspSim.h"
#include "sim/p2pcamera/P2PCameraKit.h"
#include "tests/support/LogCapture.h"

namespace cloudkit {

using Clock = std::chrono::steady_clock;

// When each video frame reached the media callback, by device identifier; nothing of the frame is
// kept, so that a suite may watch several streams for minutes.
class Arrivals {
 public:
  static Arrivals& Get() {
    static Arrivals a;
    return a;
  }
  void Install() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      at_.clear();
    }
    g_fMediaRecvCallBack = &OnMedia;
  }
  size_t Count(const std::string& dev, Clock::time_point from = Clock::time_point::min(),
               Clock::time_point to = Clock::time_point::max()) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = at_.find(dev);
    if (it == at_.end()) return 0;
    size_t n = 0;
    for (auto t : it->second) n += t >= from && t < to;
    return n;
  }
  std::vector<Clock::time_point> Of(const std::string& dev) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = at_.find(dev);
    return it == at_.end() ? std::vector<Clock::time_point>() : it->second;
  }

 private:
  static int OnMedia(char* devId, unsigned type, unsigned char*, unsigned, KDX_EXT_DATA*) {
    if (type != 0 || !devId) return 0;
    Arrivals& a = Get();
    std::lock_guard<std::mutex> lock(a.mu_);
    a.at_[devId].push_back(Clock::now());
    return 0;
  }
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Clock::time_point>> at_;
};

class CloudKitE2E : public ::testing::Test {
 protected:
  static constexpr int kRecorderChannels = 4;
  static std::string Channel(int n) { return "300000200-CH-" + std::to_string(n); }

  void SetUp() override {
    orv::InitAudio();  // once, on the main thread, as the application does
    users_ = "_CMR_300000101 cam-pass 272\n_CMR_300000200 nvr-pass 272\nCLIENTS " + orv::GetSetting("P2P_USER") +
             " " + orv::GetSetting("P2P_PASSWORD");
    ASSERT_TRUE(server_.Start(std::string(ORV_BINARY_DIR) + "/sim/orvanta-rendezvous-sim", "127.0.24.1", users_));
    auto clip = orvsim::LoadAnnexB(std::string(ORV_TEST_DATA) + "/clip.h264");
    struct Kit {
      orvsim::P2PCameraKit* kit;
      const char* id;
      const char* kitPass;
      const char* devPass;
    } kits[] = {{&camera_, "300000101", "cam-pass", "campass"}, {&recorder_, "300000200", "nvr-pass", "nvrpass"}};
    for (const Kit& k : kits) {
      k.kit->Core().SetAccount("admin", k.devPass);
      k.kit->Core().SetClip(clip, 25);
      k.kit->SetFramePeriodMs(1000 / k.kit->Core().Fps());
      ASSERT_TRUE(k.kit->Start(k.id, k.kitPass, server_.Address()));
      ASSERT_TRUE(k.kit->WaitLogin()) << k.id << " did not sign in to the rendezvous server";
    }

    bool started = false;
    for (int a = 10; a < 250 && !started; a += 20) {
      addr_ = "127.0.24." + std::to_string(a);
      cloud_.reset(new orvsim::CloudSim(addr_, 80, kKey));
      started = cloud_->Start();
    }
    ASSERT_TRUE(started);
    orv::OverrideSetting("CLOUD_HOST", addr_);
    orv::OverrideSetting("REPORT_HOST", addr_);
    orv::OverrideSetting("CLOUD_SITE", "http://" + addr_ + "/");
    orv::OverrideSetting("SCRAMBLER_KEY", kKey);
    cloud_->SetListServers(server_.Address(), "");
    orvsim::CloudDevice cam;
    cam.id = "300000101";
    cam.name = "Porch";
    cam.password = "campass";
    cam.wanIp = "127.0.24.1";  // public ports where nothing listens: a direct session cannot start
    cam.wanPtzPort = cam.wanVideoPort = sessiontest::UnusedPort("127.0.24.1");
    cloud_->AddDevice(cam);
    orvsim::CloudDevice nvr;
    nvr.id = "300000200";
    nvr.type = 200;
    nvr.channelCount = kRecorderChannels;
    nvr.channelState = std::string(kRecorderChannels, '1');
    nvr.password = "nvrpass";
    cloud_->AddDevice(nvr);
    orvsim::CloudAccount acc;
    acc.user = "owner";
    acc.password = "owner-secret";
    acc.devices = {"300000101", "300000200"};
    cloud_->AddAccount(acc);
    FC_init();
    sessiontest::Recorder::Get().Install();
    ASSERT_EQ(0, FC_Login("owner", "owner-secret", addr_.c_str(), 80));
  }
  void TearDown() override {
    FC_Logout();
    FC_Free();
    camera_.Stop();
    recorder_.Stop();
    if (cloud_) cloud_->Stop();
    orv::ClearSettingOverrides();
  }
  static size_t VideoOf(const std::string& dev) {
    size_t n = 0;
    for (auto& f : sessiontest::Recorder::Get().Frames()) n += f.type == 0 && f.devId == dev;
    return n;
  }
  static bool WaitVideoOf(const std::string& dev, size_t n) {
    return sessiontest::WaitUntil([&] { return VideoOf(dev) >= n; }, 60000);
  }
  static std::vector<KDX_STREAM_INFO> StreamInfos() {
    std::vector<KDX_STREAM_INFO> out;
    for (auto& m : sessiontest::Recorder::Get().MsgsOf(KDX_MSG_RSP_ADD_WATCH)) {
      KDX_STREAM_INFO i{};
      if (m.data.size() >= sizeof i) std::memcpy(&i, m.data.data(), sizeof i);
      out.push_back(i);
    }
    return out;
  }

  // Watches every channel of the recorder at once and follows them for `windows` stretches of
  // `window` each once all of them stream: in every stretch each channel delivers at least a
  // quarter of the clip's rate (channels that take turns deliver nothing in most), over all of
  // them at least three fifths, and the SDK's media watchdog never has to open a channel's kit
  // session again. The loose shares keep a loaded machine in.
  void ExpectAllChannelsStreamTogether(int windows, std::chrono::seconds window) {
    orvtest::LogCapture log;
    Arrivals::Get().Install();
    for (int ch = 1; ch <= kRecorderChannels; ++ch) ASSERT_EQ(0, FC_AddWatch(Channel(ch).c_str(), 1, 0)) << ch;
    bool all = sessiontest::WaitUntil(
        [&] {
          for (int ch = 1; ch <= kRecorderChannels; ++ch)
            if (Arrivals::Get().Count(Channel(ch)) == 0) return false;
          return true;
        },
        60000);
    ASSERT_TRUE(all) << "not every channel of the recorder delivered a frame";
    const double fps = recorder_.Core().Fps();
    const Clock::time_point start = Clock::now();
    for (int w = 0; w < windows; ++w) {
      std::this_thread::sleep_until(start + window * (w + 1));
      for (int ch = 1; ch <= kRecorderChannels; ++ch) {
        size_t n = Arrivals::Get().Count(Channel(ch), start + window * w, start + window * (w + 1));
        EXPECT_GE(n, static_cast<size_t>(fps * window.count() / 4))
            << Channel(ch) << " in stretch " << w << " of " << window.count() << " s";
      }
    }
    const double seconds = std::chrono::duration<double>(window * windows).count();
    std::string rates;
    for (int ch = 1; ch <= kRecorderChannels; ++ch) {
      size_t n = Arrivals::Get().Count(Channel(ch), start, start + window * windows);
      EXPECT_GE(n, static_cast<size_t>(fps * seconds * 3 / 5)) << Channel(ch);
      rates += " " + Channel(ch) + "=" + std::to_string(n / seconds).substr(0, 5);
    }
    log.Stop();
    EXPECT_FALSE(log.Contains("no video stream")) << "the media watchdog opened a channel's kit session again";
    // The client's side of it: each channel's stream asked for by its own channel number, over a
    // kit session that carries no other channel's.
    std::map<orvsim::P2PCameraCore::Link, std::set<int>> channelsOn;
    std::set<int> asked;
    for (const auto& m : recorder_.Core().ReceivedOf("LIVE_STREAM_MESSAGE", "CMD_STREAM_START")) {
      size_t at = m.body.find("ChannelId=\"");
      int ch = at == std::string::npos ? -1 : std::atoi(m.body.c_str() + at + 11);
      channelsOn[m.link].insert(ch);
      asked.insert(ch);
    }
    EXPECT_EQ(asked, (std::set<int>{0, 1, 2, 3})) << "the channels named in the stream requests";
    for (const auto& l : channelsOn) EXPECT_EQ(l.second.size(), 1u) << "a kit session carried two channels' streams";
    std::printf("frames per second over %.0f s at a clip rate of %.0f:%s; the recorder took %d kit sessions and %zu "
                "stream starts for its %d channels\n",
                seconds, fps, rates.c_str(), recorder_.Sessions(),
                recorder_.Core().ReceivedOf("LIVE_STREAM_MESSAGE", "CMD_STREAM_START").size(), kRecorderChannels);
  }

  static constexpr const char* kKey = "orvanta_test_scramble_key";
  std::string users_;
  orvsim::RendezvousProcess server_;
  orvsim::P2PCameraKit camera_, recorder_;
  std::string addr_;
  std::unique_ptr<orvsim::CloudSim> cloud_;
};

}  // namespace cloudkit
