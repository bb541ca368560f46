// The VMS client and the media-server client report only to the sinks their owner hands them,
// and reach each other only as their owner links them: driven here without the FC_ layer, against
// the media-server simulator, while the application's process-wide callbacks count any call.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Funclib/FcGlobal/FuncGlobal.h"
#include "Funclib/MediaServer/MCInf.h"
#include "Funclib/Vms/VMSInf.h"
#include "platform/Settings.h"
#include "sim/MediaSim.h"
#include "sim/VmsSim.h"

namespace {

using orvsim::VmsDomain;

class RecordingSink : public IVmsMsgSink, public orv::IMediaSink {
 public:
  explicit RecordingSink(bool takesMedia) : takes_(takesMedia) {}
  void OnVmsMsg(unsigned int code, char* data, unsigned int length) override {
    std::lock_guard<std::mutex> l(mu_);
    msgs_[code].push_back(data && length ? std::string(data, length) : std::string());
    cv_.notify_all();
  }
  bool Taking() const override { return takes_; }
  void OnMedia(char* devId, const orv::MediaFrame&) override {
    std::lock_guard<std::mutex> l(mu_);
    frames_[devId ? devId : ""]++;
    cv_.notify_all();
  }
  size_t Msgs(unsigned int code) {
    std::lock_guard<std::mutex> l(mu_);
    return msgs_[code].size();
  }
  std::string LastMsg(unsigned int code) {
    std::lock_guard<std::mutex> l(mu_);
    return msgs_[code].empty() ? std::string() : msgs_[code].back();
  }
  size_t Frames(const std::string& dev) {
    std::lock_guard<std::mutex> l(mu_);
    return frames_[dev];
  }
  bool WaitMsg(unsigned int code) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return !msgs_[code].empty(); });
  }
  bool WaitFrames(const std::string& dev) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return frames_[dev] > 0; });
  }

 private:
  const bool takes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<unsigned int, std::vector<std::string>> msgs_;
  std::map<std::string, size_t> frames_;
};

int g_globalCalls = 0;
int CountMsg(unsigned int, char*, unsigned int) { return ++g_globalCalls; }
int CountMedia(char*, unsigned int, unsigned char*, unsigned int, KDX_EXT_DATA*) { return ++g_globalCalls; }

// The clip's first frames, enough for a receiver to hand some on.
std::vector<orvsim::ClipFrame> Clip() {
  std::vector<orvsim::ClipFrame> out;
  uint32_t ts = 0;
  for (int i = 0; i < 50; ++i, ts += 40) out.push_back({0, i == 0, ts, std::string(400, static_cast<char>(i))});
  return out;
}

struct VmsSinks : ::testing::Test {
  std::unique_ptr<orvsim::MediaSim> media;
  std::string mediaAddr;

  void SetUp() override {
    g_globalCalls = 0;
    g_fMsgRspCallBack = CountMsg;
    g_fMediaRecvCallBack = CountMedia;
    orv::OverrideSetting("MC_HEARTBEAT_MS", "200");
    for (int a = 13; a < 250 && !media; a += 40) {
      mediaAddr = "127.0.28." + std::to_string(a);
      auto m = std::make_unique<orvsim::MediaSim>(mediaAddr, 0, 0);
      if (m->Start()) media = std::move(m);
    }
    ASSERT_TRUE(media);
    media->SetClip(Clip());
  }
  void TearDown() override {
    g_fMsgRspCallBack = nullptr;
    g_fMediaRecvCallBack = nullptr;
    orv::ClearSettingOverrides();
    if (media) media->Stop();
  }
  // One master with camera C1 whose media server is the simulator; no login, so the camera's
  // own server is the one asked.
  std::string Config() const {
    VmsDomain d;
    d.name = "North";
    d.tables = {
        {"DevBaseInfo",
         {{{"DevId", "M1"}, {"DevName", "rec"}, {"DomainId", "D01"}, {"VssSvrId", "7"}},
          {{"DevId", "C1"}, {"DevName", "Gate"}, {"DomainId", "D01"}, {"Type", "1"}, {"VssSvrId", "7"}}}},
        {"MasterBaseInfo", {{{"DevId", "M1"}, {"Status", "1"}}}},
        {"DevRelation", {{{"MasterDevId", "M1"}, {"SlaveDevId", "C1"}}}},
        {"VssSvrProfile",
         {{{"VssSvrId", "7"}, {"SvrIp", std::to_string(inet_addr(mediaAddr.c_str()))},
           {"SvrPort", std::to_string(media->UdpPort())}}}},
    };
    return orvsim::VmsSim::ConfigXml({d});
  }
};

TEST_F(VmsSinks, EachClientReportsToItsOwnSinkAndFindsTheOtherOnlyWhenLinked) {
  struct Case {
    const char* name;
    bool linked;
    bool takesMedia;
  } cases[] = {
      {"linked, media taken", true, true},
      {"linked, no media taken", true, false},
      {"not linked", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink(c.takesMedia);
    CVMSInf vms(&sink);
    vms.SetResolver([](const char*) { return 0u; });
    CMCInf mc(&sink, &sink);
    if (c.linked) {
      mc.SetVms(&vms);
      vms.SetMediaServers(&mc);
    }
    ASSERT_EQ(mc.Init(), 0);
    std::string xml = Config();
    ASSERT_EQ(vms.ParserXml(xml.c_str(), xml.size()), 0);
    ASSERT_EQ(sink.Msgs(KDX_MSG_NOTIFY_DEVICE_LIST), 1u);
    EXPECT_NE(sink.LastMsg(KDX_MSG_NOTIFY_DEVICE_LIST).find("<DevId>C1</DevId>"), std::string::npos);
    // The media-server client knows the tree's server only from the VMS client it was linked to.
    EXPECT_EQ(mc.SearchVssSvr(inet_addr(mediaAddr.c_str()), media->UdpPort()), c.linked);
    if (!c.linked) {
      EXPECT_EQ(mc.AddWatch("C1", 0), -2);  // no VMS client: no camera
      EXPECT_TRUE(mc.Sessions().empty());
      continue;
    }
    ASSERT_EQ(mc.AddWatch("C1", 0), 0);
    ASSERT_TRUE(sink.WaitMsg(KDX_MSG_RSP_ADD_WATCH));
    std::vector<SessionObject> s = mc.Sessions();
    ASSERT_EQ(s.size(), 1u);
    if (c.takesMedia) {
      EXPECT_NE(s[0].recv, nullptr);
      EXPECT_TRUE(sink.WaitFrames("C1"));
    } else {
      EXPECT_EQ(s[0].recv, nullptr);  // nothing would take the frames: no receiver
    }
    EXPECT_EQ(mc.StopWatch("C1"), 0);
    mc.StopThread();
  }
  EXPECT_EQ(g_globalCalls, 0);
}

}  // namespace
