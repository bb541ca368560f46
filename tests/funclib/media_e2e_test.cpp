// Live view, PTZ and talk through FC_ on the VMS path: the VMS simulator names the media-server
// simulator as the master's media server; frames at the media callback must be the clip's and
// decode in the playback library without a P-frame lost.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/playctrl/PlayTestUtil.h"
#include "Funclib/Funclib.h"
#include "PlayCtrl/PlayCtrl.h"
#include "tests/funclib/VmsTestUtil.h"
#include "platform/Log.h"
#include "platform/Settings.h"
#include "tests/support/LogCapture.h"
#include "sim/MediaSim.h"
#include "sim/RtspSim.h"

namespace {

using orvsim::VmsDomain;
using orvsim::VmsTable;

// A copy of one call of the media callback. The bytes include the trailer that the library puts
// after the clip's own data.
struct Frame {
  std::string dev;
  unsigned type;
  std::string bytes;
  int flag;
};
// Guards both lists below. The callbacks fill them while the test waits on g_cv, so each change is
// followed by a notify.
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Frame> g_frames;
std::vector<std::pair<unsigned, std::string>> g_msgs;

int OnMedia(char* dev, unsigned type, unsigned char* data, unsigned len, KDX_EXT_DATA* ext) {
  std::lock_guard<std::mutex> l(g_mu);
  g_frames.push_back({dev, type, std::string(reinterpret_cast<char*>(data), len), ext->flag});
  g_cv.notify_all();
  return 0;
}
int OnMsg(unsigned code, char* data, unsigned len) {
  std::lock_guard<std::mutex> l(g_mu);
  // Events without data are kept as an empty string, since a string must not be built from a null
  // pointer.
  g_msgs.emplace_back(code, data && len ? std::string(data, len) : std::string());
  g_cv.notify_all();
  return 0;
}
// The condition runs with g_mu held. It may use FramesOf and MsgCount, which take no lock, but not
// VmsMedia::Of, which locks the same mutex and would hang. The result is false when the time runs
// out first.
template <typename F>
bool WaitUntil(F f, int ms = 20000) {
  std::unique_lock<std::mutex> l(g_mu);
  return g_cv.wait_for(l, std::chrono::milliseconds(ms), f);
}
size_t FramesOf(const std::string& dev) {
  size_t n = 0;
  for (auto& f : g_frames) n += f.dev == dev;
  return n;
}
size_t MsgCount(unsigned code) {
  size_t n = 0;
  for (auto& m : g_msgs) n += m.first == code;
  return n;
}

// The clip's video with a G.711 frame after each picture.
std::vector<orvsim::ClipFrame> Clip() {
  std::vector<orvsim::ClipFrame> out;
  uint32_t ts = 0;
  for (const auto& au : orvsim::LoadAnnexB(ORV_TEST_DATA "/clip.h264")) {
    std::vector<uint8_t> b = orvsim::AnnexB4(au);
    // The first field is the media kind, 0 for video and 1 for audio, and is later compared with
    // the type the callback gets.
    out.push_back({0, au.key, ts, std::string(b.begin(), b.end())});
    // The fill byte depends on the time: at 0, 40, 80, 120 and 160 the remainder is 0, 40, 30, 20
    // and 10, then it repeats. Neighbouring audio frames therefore differ, and a swapped or
    // doubled one shows.
    out.push_back({1, false, ts, std::string(160, static_cast<char>(0x7F - (ts % 50)))});
    ts += 40;
  }
  return out;
}

// Holds both simulators and the clip they serve. Set-up is in Start and not in SetUp, because a
// test chooses its faults and may run several rounds on one object.
struct VmsMedia : ::testing::Test {
  std::unique_ptr<orvsim::VmsSim> vms;
  std::unique_ptr<orvsim::MediaSim> media;
  std::string addr, mediaAddr;
  std::vector<orvsim::ClipFrame> clip = Clip();

  void Start(int n, const orvsim::MediaFaults& faults = {}) {
    {
      // The lock ends with this block. Held any longer, it would stop the callbacks that the login
      // below waits for.
      std::lock_guard<std::mutex> l(g_mu);
      g_frames.clear();
      g_msgs.clear();
    }
    // Short times, set ahead of FC_init, let the silence and heartbeat tests finish quickly.
    orv::OverrideSetting("MEDIA_SILENCE_MS", "600");
    orv::OverrideSetting("MC_HEARTBEAT_MS", "200");
    vms = vmstest::StartVms(n, &addr);
    ASSERT_TRUE(vms);
    // Tries addresses 40 apart until one can be used: 31, 71, 111 and so on up to 231. The loop
    // does nothing while media is still set, so a test with several rounds must reset it first.
    for (int a = n; a < 250 && !media; a += 40) {
      mediaAddr = "127.0.27." + std::to_string(a);
      auto m = std::make_unique<orvsim::MediaSim>(mediaAddr, 0, 0);
      if (m->Start()) media = std::move(m);
    }
    ASSERT_TRUE(media);
    media->SetClip(clip);
    media->SetFaults(faults);
    vms->AddUser(vmstest::Alice("pw"));
    std::string ip = std::to_string(inet_addr(mediaAddr.c_str()));
    VmsDomain d;
    d.name = "North";
    // The ids chain the rows together: DevRelation puts cameras C1 and C2 under master M1, the
    // master's VssSvrId 7 picks the VssSvrProfile row, and that row gives the simulator's address
    // and port. The rights are on M1 as well. A change to one id must be made in all the tables
    // that use it.
    d.tables = {
        {"DevBaseInfo",
         {{{"DevId", "M1"}, {"DevName", "rec"}, {"DomainId", "D01"}, {"VssSvrId", "7"}},
          {{"DevId", "C1"}, {"DevName", "Gate"}, {"DomainId", "D01"}, {"Type", "1"}, {"VssSvrId", "7"}},
          {{"DevId", "C2"}, {"DevName", "Yard"}, {"DomainId", "D01"}, {"Type", "1"}, {"VssSvrId", "7"}}}},
        {"MasterBaseInfo", {{{"DevId", "M1"}, {"Status", "1"}}}},
        {"DevRelation", {{{"MasterDevId", "M1"}, {"SlaveDevId", "C1"}}, {{"MasterDevId", "M1"}, {"SlaveDevId", "C2"}}}},
        {"VssSvrProfile",
         {{{"VssSvrId", "7"}, {"SvrIp", ip}, {"SvrPort", std::to_string(media->UdpPort())}, {"DomainId", "D01"}}}},
        {"DevRelatedUser", {{{"DevOrGrpId", "M1"}, {"IsDevGrpID", "0"}, {"Rights", "11111111"}}}},
    };
    vms->SetDomains({d});
    FC_init();
    // Both callbacks are set before the login, so that no notice of it is missed.
    FC_SetMsgRspCallBack(OnMsg);
    FC_SetMediaRecvCallBack(OnMedia);
    ASSERT_EQ(FC_Login("alice", "pw", addr.c_str(), 20001), 0);
    ASSERT_TRUE(WaitUntil([] { return MsgCount(KDX_MSG_NOTIFY_DEVICE_LIST) > 0; }));
  }
  // Runs after each test and also by hand between rounds. After a round that has reset the
  // simulators, the framework calls it once more with both pointers null, hence the checks. The
  // library is closed before the servers it talks to.
  void TearDown() override {
    FC_Logout();
    FC_Free();
    orv::ClearSettingOverrides();
    if (media) media->Stop();
    if (vms) vms->Stop();
  }
  // The frames of one device, in order.
  std::vector<Frame> Of(const std::string& dev) {
    std::lock_guard<std::mutex> l(g_mu);
    std::vector<Frame> out;
    for (auto& f : g_frames)
      if (f.dev == dev) out.push_back(f);
    return out;
  }
};

// Decodes the delivered video in the playback library; the number of pictures it gave.
size_t DecodedPictures(const std::vector<Frame>& frames, size_t videoFrames) {
  PC_Init();
  int port = PC_GetProt();
  KDX_VIDEO_INFO v = pctest::VideoInfo(176, 144);
  PC_OpenStream(port, reinterpret_cast<char*>(&v), sizeof v, 0, 0);
  pctest::Collector sink;
  PC_SetDecCallBack(port, pctest::Collector::Callback, &sink);
  PC_Play(port, nullptr);
  orvtest::LogCapture capture;
  unsigned ts = 0;
  // A refused frame is offered again with the same number; ts moves on only once the player has
  // taken it.
  auto feed = [&](const std::string& b, int flag) {
    // A full ring asks the caller to come again.
    while (PC_InputVideoData(port, const_cast<char*>(b.data()), static_cast<int>(b.size()), flag, ts) == PC_E_FULL)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++ts;
  };
  const Frame* firstKey = nullptr;
  for (const Frame& f : frames)
    if (f.type == KDX_MEDIA_VIDEO) {
      if (!firstKey && f.flag) firstKey = &f;
      // The frame goes in as delivered, trailer included, because that is the form the player gets
      // from the library.
      feed(f.bytes, f.flag);
    }
  // The decoder gives a picture out when the next frame comes in: one more key frame pushes out the last.
  if (firstKey) feed(firstKey->bytes, 1);
  sink.WaitFor(videoFrames, 30);
  capture.Stop();
  std::vector<std::string> breaks;
  for (const std::string& l : capture.Lines())
    if (l.find("DecThreadProc: pHeader->") != std::string::npos) breaks.push_back(l);
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(breaks.empty()) << breaks.front();
  PC_Stop(port);
  PC_FreeProt(port);
  PC_Free();
  size_t pictures = 0;
  std::lock_guard<std::mutex> l(sink.m);
  for (const auto& it : sink.items) pictures += it.info.nStreamType == 1;
  return pictures;
}

class Numbering : public VmsMedia, public ::testing::WithParamInterface<bool> {};

TEST_P(Numbering, LiveViewDeliversTheClipAndTheplayerDecodesEveryPicture) {
  orvsim::MediaFaults f;
  f.sharedNumbering = GetParam();
  // Each variant has its own address number, which keeps the two runs apart.
  Start(GetParam() ? 31 : 32, f);
  ASSERT_EQ(FC_AddWatch("C1", 1, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return FramesOf("C1") >= clip.size(); }));
  std::vector<Frame> got = Of("C1");
  // More frames may have come in between the wait and the copy; only the first pass through the
  // clip is compared.
  got.resize(clip.size());
  size_t video = 0;
  for (size_t i = 0; i < clip.size(); ++i) {
    // The library adds 16 bytes after an audio frame and 28 after a video frame. They are cut off
    // before the bytes are compared.
    const size_t trailer = clip[i].media ? 16 : 28;
    ASSERT_EQ(got[i].type, clip[i].media) << i;
    ASSERT_EQ(got[i].bytes.substr(0, got[i].bytes.size() - trailer), clip[i].bytes) << i;
    // The condition reads as (audio or key) ? 1 : 0, so an audio frame carries the flag each time
    // and a video frame only when it is a key frame.
    EXPECT_EQ(got[i].flag, clip[i].media || clip[i].key ? 1 : 0) << i;
    video += clip[i].media == 0;
  }
  // At least, not exactly: the extra key frame fed at the end may give one more picture.
  EXPECT_GE(DecodedPictures(got, video), video);
  // The invite carried the camera, the user and the stream; the 0x2004 record the reply.
  auto rec = media->Received();
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec[0].type, 0x1001u);
  ASSERT_EQ(rec[0].body.size(), 1528u);
  EXPECT_STREQ(reinterpret_cast<const char*>(rec[0].body.data()), "C1");
  EXPECT_STREQ(reinterpret_cast<const char*>(rec[0].body.data() + 32), "alice");
  EXPECT_EQ(rec[0].body[80], 1);
  // The media connection opens with the handle that the invite's reply gave out, which ties the
  // stream to the session.
  EXPECT_EQ(media->Openings().at(0), orvsim::MediaSim::Handle(1));
  {
    std::lock_guard<std::mutex> l(g_mu);
    bool found = false;
    for (auto& m : g_msgs)
      if (m.first == KDX_MSG_RSP_ADD_WATCH && m.second.size() == sizeof(KDX_STREAM_INFO)) {
        KDX_STREAM_INFO si;
        std::memcpy(&si, m.second.data(), sizeof si);
        EXPECT_STREQ(si.devId, "C1");
        EXPECT_EQ(si.result, 0);
        EXPECT_EQ(si.streamFlags, 257);
        EXPECT_EQ(si.tcpMediaPort, media->TcpPort());
        EXPECT_EQ(static_cast<uint32_t>(si.serverHandle), orvsim::MediaSim::Handle(1));
        found = true;
      }
    EXPECT_TRUE(found);
  }
  EXPECT_EQ(FC_StopWatch("C1"), 0);
  ASSERT_TRUE(media->WaitFor(0x1003, 1, 10000));
  // The first stop removed the watch, so there is nothing left to stop.
  EXPECT_EQ(FC_StopWatch("C1"), -1);
}
INSTANTIATE_TEST_SUITE_P(VmsMedia, Numbering, ::testing::Values(true, false),
                         [](const auto& i) { return i.param ? "OneSequence" : "Apart"; });

TEST_F(VmsMedia, PtzAndTalkGoOutWithTheirBytes) {
  Start(33);
  EXPECT_EQ(FC_PTZActionEx("C1", 20, 3, 4), 0);  // no watch: nothing sent
  ASSERT_EQ(FC_AddWatch("C1", 0, 0), 0);
  ASSERT_TRUE(WaitUntil([] { return MsgCount(KDX_MSG_RSP_ADD_WATCH) > 0; }));
  ASSERT_EQ(FC_PTZActionEx("C1", 20, 3, 4), 0);
  ASSERT_TRUE(media->WaitFor(0x1007, 1, 10000));
  ASSERT_EQ(FC_StartTalk("C1", true), 0);
  ASSERT_TRUE(media->WaitFor(0x1009, 1, 10000));
  EXPECT_EQ(FC_StopTalk("C2"), -1);  // talk is open with C1 only
  ASSERT_EQ(FC_StopTalk("C1"), 0);
  ASSERT_TRUE(media->WaitFor(0x100D, 1, 10000));
  // The heartbeat names the open watch by its session id among the unicast ones.
  auto beatWithWatch = [&] {
    // Matches a body with one unicast id, at offset 4 and low byte first, and a multicast count of
    // 0 at offset 260.
    for (const auto& r : media->Received())
      if (r.type == 0x1016 && r.body.size() == 1528 && r.body[0] == 1 &&
          (r.body[4] | (r.body[5] << 8)) == static_cast<int>(orvsim::MediaSim::SessionId(1)) && r.body[260] == 0)
        return true;
    return false;
  };
  // Polls for up to 200 * 50 ms, ten seconds. Waiting for the first 0x1016 would not do, as a
  // heartbeat sent before the watch opened names no session.
  for (int i = 0; i < 200 && !beatWithWatch(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(beatWithWatch());
  ASSERT_TRUE(WaitUntil([] {
    return MsgCount(KDX_MSG_RSP_PTZ_REQUEST) && MsgCount(KDX_MSG_RSP_PTZ_ACTION) && MsgCount(KDX_MSG_RSP_START_TALK) &&
           MsgCount(KDX_MSG_RSP_STOP_TALK);
  }));
  // What the call with 20, 3 and 4 must become: the command right, then the pan and tilt speeds.
  // The text has 74 bytes, so its length fits in the one byte compared below.
  const std::string text = "<xml>\n<cmd>right</cmd><panspeed>3</panspeed><tiltspeed>4</tiltspeed></xml>";
  for (const auto& r : media->Received()) {
    ASSERT_EQ(r.zipType, 2);
    ASSERT_EQ(r.body.size(), 1528u);
    const uint8_t* b = r.body.data();
    if (r.type == 0x1005 || r.type == 0x1007) {
      // The 0x1005 request names the session by its handle in param2; the 0x1007 action leaves
      // that 0 and carries its text in the body. Both have the stream mode and session id in the
      // head.
      EXPECT_EQ(r.param2, r.type == 0x1005 ? orvsim::MediaSim::Handle(1) : 0u);
      EXPECT_EQ(r.head[20], 1);  // stream mode
      EXPECT_EQ(r.head[24] | (r.head[25] << 8), static_cast<int>(orvsim::MediaSim::SessionId(1)));
      EXPECT_STREQ(reinterpret_cast<const char*>(b + 32), "alice");
    }
    if (r.type == 0x1007) {
      EXPECT_EQ(b[68], 1);
      EXPECT_EQ(b[72], text.size());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 76)), text);
    }
    if (r.type == 0x1009) {
      EXPECT_STREQ(reinterpret_cast<const char*>(b), "C1");
      EXPECT_STREQ(reinterpret_cast<const char*>(b + 80), "AAC");
      EXPECT_GE(b[72] | (b[73] << 8), 7000);
    }
  }
}

TEST_F(VmsMedia, RepliesFromElsewhereOrForAnotherRequestStartNothing) {
  // One fault per round, so a failure points to the check that let the reply through.
  struct Case {
    bool elsewhere, wrongNumber;
  } cases[] = {{true, false}, {false, true}};
  int n = 34;
  for (const Case& c : cases) {
    orvsim::MediaFaults f;
    f.replyFromElsewhere = c.elsewhere;
    f.wrongRequestNumber = c.wrongNumber;
    Start(n++, f);
    ASSERT_EQ(FC_AddWatch("C1", 0, 0), 0);
    ASSERT_TRUE(media->WaitFor(0x1001, 1, 10000));
    if (c.wrongNumber) {
      // Answered, but for no session of ours: the record carries the device and the result only.
      ASSERT_TRUE(WaitUntil([] { return MsgCount(KDX_MSG_RSP_ADD_WATCH) > 0; }));
      std::lock_guard<std::mutex> l(g_mu);
      for (auto& m : g_msgs)
        if (m.first == KDX_MSG_RSP_ADD_WATCH) {
          KDX_STREAM_INFO si;
          std::memcpy(&si, m.second.data(), sizeof si);
          // Zeros here show that nothing of the mismatched reply was taken over.
          EXPECT_EQ(si.tcpMediaPort, 0);
          EXPECT_EQ(si.serverHandle, 0);
        }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a reply that would be taken arrives by now
      EXPECT_EQ(MsgCount(KDX_MSG_RSP_ADD_WATCH), 0u);
    }
    EXPECT_EQ(media->StreamConnections(), 0);
    // The watch still exists although no stream ever started, so stopping it succeeds.
    EXPECT_EQ(FC_StopWatch("C1"), 0);
    TearDown();
    // Start keeps a media simulator that is already there, so without this the next round would
    // run against the stopped one.
    media.reset();
    vms.reset();
  }
}

TEST_F(VmsMedia, TheReceiverComesBackAfterSilenceCloseAndLoss) {
  struct Case {
    const char* what;
    orvsim::MediaFaults f;
  } cases[4];
  cases[0].what = "silent";
  // Frames end after six while the connection stays open, so only the silence limit set in Start
  // can bring the receiver back.
  cases[0].f.silentAfter = 6;
  cases[1].what = "closed mid-frame";
  cases[1].f.closeMidFrameAfter = 6;
  cases[2].what = "a pack lost, numbers wrapping, a frame too large";
  cases[2].f.losePackOfFrame = 0;
  // Pack numbers are 16 bits wide: from 65530 the seventh pack has number 0, which must not be
  // taken for a loss.
  cases[2].f.firstPackSeq = 65530;
  cases[2].f.oversizedBefore = 4;
  // The lost pack and the oversized frame don't end the stream; this silence forces the second
  // connection that the checks below wait for.
  cases[2].f.silentAfter = 8;
  cases[3].what = "two watches";
  int n = 36;
  for (Case& c : cases) {
    Start(n++, c.f);
    ASSERT_EQ(FC_AddWatch("C1", 0, 0), 0) << c.what;
    // This round has no fault, so it never reconnects and gets checks of its own.
    if (std::string(c.what) == "two watches") {
      ASSERT_EQ(FC_AddWatch("C2", 0, 0), 0);
      ASSERT_TRUE(WaitUntil([&] { return FramesOf("C1") >= clip.size() && FramesOf("C2") >= clip.size(); }));
      auto recs = media->Received();
      ASSERT_GE(recs.size(), 2u);
      // Each watch announces its own port.
      EXPECT_NE(recs[0].body[72] | (recs[0].body[73] << 8), recs[1].body[72] | (recs[1].body[73] << 8));
    } else {
      // A second connection streams the clip whole, with the opening sent again.
      ASSERT_TRUE(media->WaitStreams(2, 20000)) << c.what;
      // Four more than one clip, because the frames from before the break stay in the list.
      ASSERT_TRUE(WaitUntil([&] { return FramesOf("C1") >= clip.size() + 4; })) << c.what;
      std::vector<Frame> got = Of("C1");
      for (const Frame& f : got) {
        // Only whole frames of the clip arrive: nothing of the cut, holed or oversized ones.
        const size_t trailer = f.type ? 16 : 28;
        std::string payload = f.bytes.substr(0, f.bytes.size() - trailer);
        bool known = false;
        // Looks for the payload anywhere in the clip and not at a fixed place, since the stream
        // starts over after the break.
        for (const auto& cf : clip) known = known || cf.bytes == payload;
        ASSERT_TRUE(known) << c.what << " frame of " << payload.size() << " bytes";
      }
      auto open = media->Openings();
      ASSERT_GE(open.size(), 2u);
      // The receiver comes back with the same opening, so it goes on with the session it had.
      EXPECT_EQ(open[0], open[1]);
    }
    TearDown();
    media.reset();
    vms.reset();
  }
}

}  // namespace
