// Playback, recorder replay, talk and file transfer of a device command session against the
// device simulator on loopback, through the registry: every frame at the playback-data callback
// against its source frame, the exact request texts at the device, and whole files both ways,
// also across a lost stretch, a stall, a dropped connection and a length that lies.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Funclib/Funclib.h"
#include "Funclib/NetSDK/DevComControl.h"
#include "Funclib/NetSDK/NetSDKFunc.h"
#include "tests/funclib/NetSdkTestUtil.h"
#include "platform/Log.h"
#include "sim/DeviceMediaSim.h"
#include "sim/DeviceSim.h"
#include "Funclib/DevProto/xmlutil.h"

namespace {

using netsdktest::Events;
using orvsim::ClipFrame;
using orvsim::DeviceMediaSim;
using orvsim::DeviceSim;

// What the playback-data, play-action and talk callbacks report.
struct Played {
  unsigned long type;
  std::string data;
  // 1 or 0 as the callback reported it, or -1 when it passed no frame data, so a missing block
  // cannot pass for a non-key frame. The timestamp uses -1 in the same way.
  int key;
  double timestamp;
};
struct Action {
  long code, flag;
  // Tells a null text from an empty one, since both are stored as an empty string. The playback
  // test relies on it: the answer of the device has text, a steering command reports null.
  bool haveText;
  std::string text;
};

// Collects what the SDK callbacks deliver and lets the tests wait for it. The static callbacks
// append a record under the mutex and notify; the Wait methods block on the same condition until a
// total count is reached. The records hold what arrived since the last Reset, from whatever
// session, because the callbacks ignore their first argument. The fixture therefore resets the one
// shared object before each test.
class Media {
 public:
  static Media& Shared() {
    // Created with new and not deleted, so a callback that arrives while the process is shutting
    // down still finds the mutex and the vectors alive.
    static Media* m = new Media;
    return *m;
  }
  static long OnData(long, unsigned long type, unsigned char* data, unsigned long len, FRAME_EXTDATA* ext) {
    Media& m = Shared();
    std::lock_guard<std::mutex> lock(m.mu);
    // The bytes are copied into the record, so the tests can look at them long after the callback
    // has returned and its buffer has been reused or freed.
    m.frames.push_back(Played{type, std::string(reinterpret_cast<char*>(data), len), ext ? ext->bIsKey : -1,
                              ext ? ext->timestamp : -1});
    m.cv.notify_all();
    return 0;
  }
  static long OnAction(long, long code, long flag, char* text, void*) {
    Media& m = Shared();
    std::lock_guard<std::mutex> lock(m.mu);
    m.actions.push_back(Action{code, flag, text != nullptr, text ? text : ""});
    m.cv.notify_all();
    return 0;
  }
  static long OnVoice(long, char* data, unsigned long len, unsigned char flag, FRAME_EXTDATA* ext) {
    Media& m = Shared();
    std::lock_guard<std::mutex> lock(m.mu);
    m.voice.push_back(std::string(data, len));
    // Sticky: one bad frame keeps it false until Reset. Besides the flag and the key mark it
    // checks that the pointer given to SDK_StartVoiceCom comes back as pUserData. A null ext
    // counts as bad and is not read further.
    m.voiceOk = m.voiceOk && flag == 0 && ext && ext->bIsKey == 1 && ext->pUserData == &m;
    m.cv.notify_all();
    return 0;
  }
  bool WaitFrames(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate counts from the last Reset, so frames that came before the call count too and
    // no notification can be missed. A timeout returns false, which the tests turn into a failure
    // through ASSERT_TRUE.
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return frames.size() >= n; });
  }
  bool WaitActions(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return actions.size() >= n; });
  }
  bool WaitVoice(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return voice.size() >= n; });
  }
  std::vector<Played> Frames() {
    // Returns a copy taken under the lock, so a test can index it while callbacks go on appending.
    // The copy does not grow: a test that waits for more frames has to fetch it again.
    std::lock_guard<std::mutex> lock(mu);
    return frames;
  }
  std::vector<Action> Actions() {
    std::lock_guard<std::mutex> lock(mu);
    return actions;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu);
    frames.clear();
    actions.clear();
    voice.clear();
    voiceOk = true;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Played> frames;
  std::vector<Action> actions;
  std::vector<std::string> voice;
  bool voiceOk = true;
};

// Video access units of the bundled clip with G.711 frames between them.
std::vector<ClipFrame> MakeClip(size_t videoFrames) {
  std::vector<ClipFrame> clip;
  auto aus = orvsim::LoadAnnexB(ORV_TEST_DATA "/clip.h264");
  // Takes fewer units when the clip file has fewer than asked for. The result alternates, with
  // video at even indices and audio at odd ones, so 30 units give 60 entries. The tests use these
  // indices to name frames.
  for (size_t i = 0; i < aus.size() && i < videoFrames; ++i) {
    std::vector<uint8_t> b = orvsim::AnnexB4(aus[i]);
    // Video frames are 40 ms apart and the audio frame sits halfway to the next one. For i = 3
    // that gives timestamps 120 and 140, so the times rise strictly through the clip.
    clip.push_back(ClipFrame{0, aus[i].key, static_cast<uint32_t>(i * 40), std::string(b.begin(), b.end())});
    std::string audio(160, '\0');
    // The bytes stay within 0x80 to 0xBF and the pattern shifts by 7 from one frame to the next:
    // frame 0 starts with 0x80, frame 1 with 0x87. An audio frame delivered in place of its
    // neighbour is therefore noticed.
    for (size_t k = 0; k < audio.size(); ++k) audio[k] = static_cast<char>(0x80 + ((i * 7 + k) & 0x3F));
    clip.push_back(ClipFrame{1, false, static_cast<uint32_t>(i * 40 + 20), audio});
  }
  return clip;
}

uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v;
  // Copied with memcpy because the offset need not be aligned for a uint32_t. The bytes are taken
  // in host order, so the result is little-endian on a little-endian host. The caller must leave
  // four bytes from the offset on.
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// The range is half open, and the default for skip cannot match because i stays below to.
// Indices(0, 5, 1) gives 0, 2, 3, 4.
std::vector<size_t> Indices(size_t from, size_t to, size_t skip = SIZE_MAX) {
  std::vector<size_t> v;
  for (size_t i = from; i < to; ++i)
    if (i != skip) v.push_back(i);
  return v;
}

// Each delivered frame, in order, is one of the clip's (by index): the first pack's head, the
// source bytes, the frame block with its index and the index of the last key frame delivered.
void ExpectFramesEqual(const std::vector<ClipFrame>& clip, const std::vector<Played>& got,
                       const std::vector<size_t>& expected) {
  size_t g = 0;
  uint32_t lastKey = 0;
  for (size_t i : expected) {
    // Updated before the checks, so a key frame is expected to name itself. Key frames that are
    // not in the expected list do not count: after a seek, later frames still refer to the last
    // key frame that was delivered.
    if (clip[i].media == 0 && clip[i].key) lastKey = static_cast<uint32_t>(i);
    // A failed ASSERT leaves just this helper, not the test that called it. It stands before the
    // access because got may be shorter than the expected list.
    ASSERT_LT(g, got.size()) << "frame " << i;
    const Played& p = got[g++];
    EXPECT_EQ(clip[i].media, p.type) << "frame " << i;
    // A delivered frame is a 20-byte head, the source bytes and a 16-byte block. This has to be an
    // ASSERT: the offsets used below, counted from the front and from the end, are valid only when
    // the size is right.
    ASSERT_EQ(20 + clip[i].bytes.size() + 16, p.data.size()) << "frame " << i;
    EXPECT_TRUE(p.data.compare(20, clip[i].bytes.size(), clip[i].bytes) == 0) << "frame " << i;
    EXPECT_EQ(clip[i].key ? 1 : 0, p.key) << "frame " << i;
    EXPECT_EQ(static_cast<double>(clip[i].timestamp), p.timestamp) << "frame " << i;
    size_t b = p.data.size() - 16;
    EXPECT_EQ(0x1A2B3C4Du, Le32(p.data, b));
    EXPECT_EQ(i, Le32(p.data, b + 8));
    // The last field of the block is the index of the latest key frame for video, but the frame's
    // own index for audio.
    EXPECT_EQ(clip[i].media == 0 ? lastKey : i, Le32(p.data, b + 12)) << "frame " << i;
  }
  // The loop stops at the end of the expected list, so this is what catches surplus frames at the
  // end.
  EXPECT_EQ(g, got.size());
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so callers that compare with non-empty
  // contents fail rather than crash.
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // The stream is closed when the function returns, so the bytes have been handed to the system
  // before the next step opens the file.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Random(size_t n, unsigned seed) {
  // The generator's sequence is fixed by the C++ standard, so the same seed and length give the
  // same bytes on each run. The conversion keeps the low 8 bits of each 32-bit number.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

struct TempDir {
  std::string path;
  TempDir() {
    // A writable array rather than a literal, because mkdtemp replaces the X characters in place.
    char t[] = "/tmp/orv-devmedia-XXXXXX";
    path = mkdtemp(t);
  }
  // The quotes keep the shell from splitting the path, and -f removes the read-only firmware file
  // without asking. Objects that still have a file open in the folder should be declared after the
  // TempDir, so that they are destroyed first.
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// Joins the real registry session to the two simulators. A test calls Start, sets up what the
// simulated device should hold, and then calls LoginAndWait, after which the session is usable.
// From there it issues SDK calls, waits for the resulting messages, statuses or frames, and
// compares them. The callback collectors are shared by the whole process, while the simulators
// belong to one test, so SetUp clears the former.
class DevComMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    ev_.Reset();
    media_.Reset();
  }
  void Start(const char* addr) {
    addr_ = addr;
    // The session's timeouts run on this set clock, so a silence begins to count when a test calls
    // AdvanceSdkClock and not because the machine is slow.
    orv::SetSdkClockForTest(1000000);
    sdk_ = CNetSDKFunc::instance();
    ASSERT_EQ(0, FC_SetStatusEventCallBack(Events::OnStatus, &ev_));
    ASSERT_EQ(0, FC_SetAuxResponseCallBack(Events::OnReply, &ev_));
    ASSERT_EQ(0, sdk_->SDK_SetReplayDataCallBack(Media::OnData, &media_));
    ASSERT_EQ(0, sdk_->SDK_SetPlayActionEventCallBack(Media::OnAction, &media_));
    // The ability answer that allows front-end replay.
    sim_.SetReply("SYSTEM_CONTROL_MESSAGE", "1020", 0, "<ABILITY Value=\"+front_replay+\"/>");
    // The session id is used again later: the request that stops talk has to carry 4321. The
    // answers are set before the simulator starts, so the first login already finds them.
    sim_.SetLoginReplyBody("<USER_AUTH_RESPONSE Sessionid=\"4321\" Group=\"Administrator\"/>");
    ASSERT_TRUE(sim_.Start(addr, 0));
  }
  void LoginAndWait() {
    // The handle comes back before the login is complete. Status 4 and the ability answer are
    // therefore waited for separately, as requests such as file playback are refused until the
    // ability is known.
    handle_ = FC_LoginDev(addr_.c_str(), sim_.Port(), "admin", "pw");
    ASSERT_GT(handle_, 0);
    ASSERT_TRUE(ev_.WaitStatus(4));
    ASSERT_TRUE(WaitAbility());
  }
  // The answer to the session's own abilities request (bounded wait).
  bool WaitAbility() {
    // 4000 rounds of 5 ms, so about 20 seconds of real time; the set SDK clock plays no part here.
    for (int i = 0; i < 4000; ++i) {
      if (sdk_->SDK_GetReplayAblity(handle_) == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void TearDown() override {
    // Logs out while the simulated device is still there, then stops the media part before the
    // device it works on. The handle is checked because a test may have failed before login or may
    // use a session of its own. sdk_ is used without a check further down, so a test that skips
    // Start has to set it.
    if (handle_ > 0) FC_LogOutDev(handle_);
    handle_ = 0;
    mediaSim_.Stop();
    sim_.Stop();
    orv::ClearSdkClockForTest();
    sdk_->SDK_SetReplayDataCallBack(nullptr, &media_);
  }
  std::vector<DeviceSim::Message> Of(const std::string& type, const std::string& code) {
    return sim_.ReceivedOf(type, code);
  }
  bool WaitFor(const std::string& type, const std::string& code, size_t n = 1) {
    return sim_.WaitForMessages(type, code, n);
  }
  // Waits (bounded) until the session reports progress at exactly this count.
  bool WaitProgress(long long at) {
    // The closing quote belongs to the mark. Without it, waiting for 65536 would also accept a
    // report at 655360.
    const std::string mark = "<RESPONSE_PARAM start=\"" + std::to_string(at) + "\"";
    for (int i = 0; i < 4000; ++i) {
      for (auto& st : ev_.Statuses())
        if (st.status == 55 && st.text.compare(0, mark.size(), mark) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::vector<netsdktest::StatusEvent> TransferStatuses() {
    std::vector<netsdktest::StatusEvent> out;
    // 54 and 55 are the progress of uploads and downloads, 14 and 16 their success, 15 and 17
    // their failure. Other statuses, such as the login's, are left out, so the order of what
    // remains can be compared exactly.
    for (auto& s : ev_.Statuses())
      if (s.status == 14 || s.status == 15 || s.status == 16 || s.status == 17 || s.status == 54 || s.status == 55)
        out.push_back(s);
    return out;
  }

  std::string addr_;
  CNetSDKFunc* sdk_ = nullptr;
  Events& ev_ = Events::Shared();
  Media& media_ = Media::Shared();
  DeviceSim sim_;
  // Holds a pointer to sim_, so it must stay declared after it: members are built in this order
  // and destroyed in the reverse one.
  DeviceMediaSim mediaSim_{&sim_};
  long handle_ = 0;
};

// Five tabs and one space, the separator that the file playback requests put between their parts.
// The texts are compared byte by byte, so the final space matters.
const char kTabs5[] = "\t\t\t\t\t ";

TEST_F(DevComMedia, FrontEndFilePlaysBackFrameForFrameAndIsSteered) {
  Start("127.0.24.1");
  auto clip = MakeClip(30);
  mediaSim_.AddFile("rec&<1>.h264", clip);
  mediaSim_.SetPackData(1000);  // most video frames take several packs
  // The length 2 is given explicitly and comes back as configLen. The 42 at the end is the length
  // in seconds that the answer's text must report as VideoSeconds.
  mediaSim_.SetDescription(orvsim::KdxVideoInfoBytes("H264", 640, 360, 25, 512000, std::string("\x67\x42", 2)),
                           orvsim::KdxAudioInfoBytes("G711", 8000, 16, 1, 64000), 42);
  // Stopping after six frames gives the seek a known starting point. Without it the number of
  // frames sent before the seek would depend on timing.
  mediaSim_.SetHoldAfter(6);
  char noFile[] = "x";
  // Before the ability answer the device's files cannot be played.
  handle_ = FC_LoginDev(addr_.c_str(), sim_.Port(), "admin", "pw");
  ASSERT_GT(handle_, 0);
  EXPECT_EQ(-86, sdk_->SDK_ControlPlay(handle_, 1, 0));
  // Login goes on in the background, so the ability may already be known here. The refusal is
  // checked just when it still reads below 1.
  if (sdk_->SDK_GetReplayAblity(handle_) < 1) {
    EXPECT_EQ(-89, sdk_->SDK_PlayDeviceFile(handle_, noFile));
  }
  ASSERT_TRUE(ev_.WaitStatus(4));
  ASSERT_TRUE(WaitAbility());

  char file[] = "rec&<1>.h264";
  ASSERT_EQ(0, sdk_->SDK_PlayDeviceFile(handle_, file));
  ASSERT_TRUE(WaitFor("REPLAY_CONTROL_MESSAGE", "0"));
  const std::string t(kTabs5);
  EXPECT_EQ("<?xml version=\"1.0\" encoding=\"GB2312\" ?>" + t + "<XML_VELMAR>" + t + "<MESSAGE_HEADER" + t +
                "Msg_type=\"REPLAY_CONTROL_MESSAGE\"" + t + "Msg_code=\"0\"" + t + "Msg_flag=\"0\"" + t +
                "/><MESSAGE_BODY>" + t + "<REQUEST_PARAM" + t + "FileName = \"rec&amp;&lt;1&gt;.h264\"" + t +
                "StartPos=\"0\"" + t + "PlayParam=\"1\"" + t + "/>" + t + "</MESSAGE_BODY>" + t + "</XML_VELMAR>",
            Of("REPLAY_CONTROL_MESSAGE", "0")[0].text);

  // The description first (both streams usable), then events 12 and 0 with the answer's body.
  ASSERT_TRUE(media_.WaitFrames(1 + 6));
  auto frames = media_.Frames();
  ASSERT_EQ(SDK_DATA_AV_PARAM, frames[0].type);
  // Must hold before the memcpy below, which reads a whole structure from the record.
  ASSERT_EQ(sizeof(__STREAM_AV_PARAM), frames[0].data.size());
  __STREAM_AV_PARAM av;
  std::memcpy(&av, frames[0].data.data(), sizeof av);
  EXPECT_EQ(1, av.bHaveVideo);
  EXPECT_EQ(1, av.bHaveAudio);
  EXPECT_STREQ("H264", av.videoParam.codec);
  EXPECT_EQ(640, av.videoParam.width);
  EXPECT_EQ(360, av.videoParam.height);
  EXPECT_EQ(25, av.videoParam.framerate);
  EXPECT_EQ(2, av.videoParam.configLen);
  EXPECT_STREQ("G711", av.audioParam.codec);
  EXPECT_EQ(8000, av.audioParam.samplerate);
  EXPECT_EQ(64000, av.audioParam.bitrate);
  ASSERT_TRUE(media_.WaitActions(2));
  auto actions = media_.Actions();
  EXPECT_EQ(12, actions[0].code);
  EXPECT_EQ(0, actions[1].code);
  EXPECT_NE(std::string::npos, actions[1].text.find("VideoSeconds=\"42\""));

  // Held by the device after six frames; a seek to frame 20 and the resume command let the rest
  // come from there.
  ASSERT_EQ(0, sdk_->SDK_ControlPlay(handle_, 5, 20));
  ASSERT_EQ(0, sdk_->SDK_ControlPlay(handle_, 2, 1));
  // The frames 0 to 5 sent before the hold, then 20 to the end. With a full clip of 60 entries
  // that is 6 + 40 = 46 frames, and 6 to 19 must not appear.
  auto expected = Indices(0, 6);
  for (size_t i : Indices(20, clip.size())) expected.push_back(i);
  ASSERT_TRUE(media_.WaitFrames(1 + expected.size()));
  ASSERT_TRUE(WaitFor("REPLAY_CONTROL_MESSAGE", "2"));
  frames = media_.Frames();
  ExpectFramesEqual(clip, std::vector<Played>(frames.begin() + 1, frames.end()), expected);
  ASSERT_TRUE(media_.WaitActions(4));
  EXPECT_EQ(5, media_.Actions()[2].code);
  EXPECT_EQ(2, media_.Actions()[3].code);
  EXPECT_FALSE(media_.Actions()[3].haveText);

  // Steering texts: StartPos and PlayParam by action.
  struct Case {
    long action, param;
    // The parameter goes to StartPos for action 5 and to PlayParam for action 2. Actions 0 and 7
    // send zero for both, even though 9 is passed in.
    int start, play;
  } cases[] = {{5, 3000, 3000, 0}, {2, 4, 0, 4}, {0, 9, 0, 0}, {7, 9, 0, 0}};
  for (const auto& c : cases) {
    // Some of these codes were already sent earlier in the test. Clearing makes entry 0 the
    // message of this round and keeps the wait from being met by an old one.
    sim_.ClearReceived();
    ASSERT_EQ(0, sdk_->SDK_ControlPlay(handle_, c.action, c.param));
    ASSERT_TRUE(WaitFor("REPLAY_CONTROL_MESSAGE", std::to_string(c.action)));
    // The spacing differs from that of the request that starts playback: here extra spaces stand
    // before several separators. The two expected texts therefore cannot share one template.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"GB2312\" ?>" + t + "<XML_VELMAR>" + t + "<MESSAGE_HEADER \t\t\t\t\t " +
                  "Msg_type=\"REPLAY_CONTROL_MESSAGE\"" + t + "Msg_code=\"" + std::to_string(c.action) + "\" " + t +
                  "Msg_flag=\"0\" " + t + "/><MESSAGE_BODY>" + t + "<REQUEST_PARAM " + t +
                  "FileName = \"rec&amp;&lt;1&gt;.h264\" " + t + "StartPos=\"" + std::to_string(c.start) + "\" " + t +
                  "PlayParam=\"" + std::to_string(c.play) + "\" " + t + "/>" + t + "</MESSAGE_BODY>" + t +
                  "</XML_VELMAR>",
              Of("REPLAY_CONTROL_MESSAGE", std::to_string(c.action))[0].text)
        << c.action;
  }
  EXPECT_EQ(-85, sdk_->SDK_ControlPlay(handle_, 8, 0));
  // A file name that does not fit its request is refused, not cut.
  std::string longName(5200, 'a');
  EXPECT_EQ(-96, sdk_->SDK_PlayDeviceFile(handle_, &longName[0]));
}

TEST_F(DevComMedia, RecorderRangePlaysBackAndALostPackCostsOnlyItsFrame) {
  Start("127.0.24.2");
  auto clip = MakeClip(20);
  mediaSim_.AddRecording(2, clip);
  mediaSim_.SetPackData(700);
  mediaSim_.SetSearchAnswer("<RECORD_LIST><RECORD Start=\"09:00:00\" End=\"09:10:00\"/></RECORD_LIST>");
  mediaSim_.SetDescription(orvsim::NetVideoParamBytes("H264", 1280, 720, 25, 2048, "cfg"),
                           orvsim::NetAudioParamBytes("PCMU", 8000, 16, 1, 64), 0);
  LoginAndWait();
  // Login itself may already have brought replies, so the search answer is looked for at this
  // position and not at 0.
  size_t repliesBefore = ev_.Replies().size();

  char time[] = "2026-12-18 09:00:00";
  ASSERT_EQ(0, sdk_->SDK_SearchNVRRecByTime(handle_, 2, time));
  ASSERT_TRUE(WaitFor("NVR_REPLAY_MESSAGE", "3001"));
  const std::string rangeBody = "<REQUEST_PARAM\t\t\t\t  ChannelId=\"2\"\t\t\t\t  Time=\"2026-12-18 09:00:00\"\t\t\t\t  />";
  EXPECT_EQ(DeviceSim::Envelope("NVR_REPLAY_MESSAGE", "3001", "0", rangeBody), Of("NVR_REPLAY_MESSAGE", "3001")[0].text);
  ASSERT_TRUE(ev_.WaitReplies(repliesBefore + 1));
  EXPECT_EQ(3001, ev_.Replies()[repliesBefore].code);
  EXPECT_NE(std::string::npos, ev_.Replies()[repliesBefore].body.find("<RECORD Start=\"09:00:00\""));

  // The pack after the first frame's is lost, and the head of the fourth frame's (audio, one
  // pack) says it is longer than it is: those two frames never come, the rest do.
  int firstPacks = static_cast<int>((clip[0].bytes.size() + 699) / 700);
  int thirdPacks = static_cast<int>((clip[2].bytes.size() + 699) / 700);
  mediaSim_.SetLosePack(firstPacks);
  mediaSim_.SetBadLengthPack(firstPacks + 1 + thirdPacks);
  ASSERT_EQ(0, sdk_->SDK_NVRReplayByTime(handle_, 2, time));
  ASSERT_TRUE(WaitFor("NVR_REPLAY_MESSAGE", "3002"));
  EXPECT_EQ(DeviceSim::Envelope("NVR_REPLAY_MESSAGE", "3002", "0", rangeBody), Of("NVR_REPLAY_MESSAGE", "3002")[0].text);
  auto expected = Indices(0, clip.size(), 1);
  // Index 1 was left out above; this removes the value 3, wherever it stands. The clip must have
  // more than three entries, because erasing at end() is undefined. A full clip of 40 entries
  // leaves 38 frames to wait for.
  expected.erase(std::find(expected.begin(), expected.end(), 3u));
  ASSERT_TRUE(media_.WaitFrames(1 + expected.size()));  // the description and every frame but two
  auto frames = media_.Frames();
  ASSERT_EQ(SDK_DATA_AV_PARAM, frames[0].type);
  __STREAM_AV_PARAM av;
  std::memcpy(&av, frames[0].data.data(), sizeof av);
  EXPECT_EQ(1, av.bHaveVideo);
  EXPECT_EQ(1, av.bHaveAudio);
  EXPECT_EQ(1280, av.videoParam.width);
  EXPECT_STREQ("PCMU", av.audioParam.codec);
  ExpectFramesEqual(clip, std::vector<Played>(frames.begin() + 1, frames.end()), expected);
  // The 3012 description is not a reply.
  for (auto& r : ev_.Replies()) EXPECT_NE(3012, r.code);

  // Each action has its own message code. The speed is sent for actions 4 and 5, and action 6
  // carries the time instead. The others send Speed 0, although 8 is passed in, which shows that
  // the argument is ignored there.
  struct Case {
    long action, speed;
    const char* code;
    std::string body;
  } cases[] = {
      {4, 8, "3007", "<REQUEST_PARAM\t\t\t\t\t  ChannelId=\"2\"\t\t\t\t\t  Speed=\"8\"\t\t\t\t\t  />"},
      {1, 8, "3006", "<REQUEST_PARAM\t\t\t\t\t  ChannelId=\"2\"\t\t\t\t\t  Speed=\"0\"\t\t\t\t\t  />"},
      {2, 8, "3005", "<REQUEST_PARAM\t\t\t\t\t  ChannelId=\"2\"\t\t\t\t\t  Speed=\"0\"\t\t\t\t\t  />"},
      {3, 8, "3003", "<REQUEST_PARAM\t\t\t\t\t  ChannelId=\"2\"\t\t\t\t\t  Speed=\"0\"\t\t\t\t\t  />"},
      {5, 16, "3008", "<REQUEST_PARAM\t\t\t\t\t  ChannelId=\"2\"\t\t\t\t\t  Speed=\"16\"\t\t\t\t\t  />"},
      {6, 8, "3010", "<REQUEST_PARAM\t\t\t\t\t  ChannelId=\"2\"\t\t\t\t\t  Time=\"2026-12-18 09:00:00\"\t\t\t\t\t  />"},
      {7, 8, "3011", "<REQUEST_PARAM\t\t\t\t\t  ChannelId=\"2\"\t\t\t\t\t  Speed=\"0\"\t\t\t\t\t  />"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(0, sdk_->SDK_ControlNVRReplay(handle_, 2, c.action, c.speed, time));
    ASSERT_TRUE(WaitFor("NVR_REPLAY_MESSAGE", c.code)) << c.code;
    EXPECT_EQ(DeviceSim::Envelope("NVR_REPLAY_MESSAGE", c.code, "0", c.body), Of("NVR_REPLAY_MESSAGE", c.code)[0].text);
  }
  // 0 and 8 lie just outside the accepted actions 1 to 7.
  EXPECT_EQ(-1, sdk_->SDK_ControlNVRReplay(handle_, 2, 0, 0, time));
  EXPECT_EQ(-1, sdk_->SDK_ControlNVRReplay(handle_, 2, 8, 0, time));
  // A time text that does not fit its request is refused, not cut.
  std::string longTime(1000, '9');
  EXPECT_EQ(-96, sdk_->SDK_SearchNVRRecByTime(handle_, 2, &longTime[0]));
  EXPECT_EQ(-96, sdk_->SDK_NVRReplayByTime(handle_, 2, &longTime[0]));
  EXPECT_EQ(-96, sdk_->SDK_ControlNVRReplay(handle_, 2, 6, 0, &longTime[0]));
}

TEST_F(DevComMedia, RecorderDescriptionOfTheWrongSizeIsReportedNotCopied) {
  Start("127.0.24.3");
  mediaSim_.AddRecording(1, MakeClip(1));
  mediaSim_.SetDescription(std::string(500, 'v'), "", 0);  // not a 536-byte record
  LoginAndWait();
  size_t repliesBefore = ev_.Replies().size();
  char time[] = "t";
  ASSERT_EQ(0, sdk_->SDK_NVRReplayByTime(handle_, 1, time));
  // One video unit makes two frames, the second being its audio. As the first record must be
  // video, a description delivered ahead of it would fail the next check.
  ASSERT_TRUE(media_.WaitFrames(2));  // the clip's two frames, no description before them
  EXPECT_EQ(SDK_DATA_VIDEO, media_.Frames()[0].type);
  ASSERT_TRUE(ev_.WaitReplies(repliesBefore + 2));
  bool reported = false;
  for (auto& r : ev_.Replies()) reported = reported || (r.code == 3012 && r.body.find("VideoParam=") != std::string::npos);
  EXPECT_TRUE(reported);
}

TEST_F(DevComMedia, TalkStartsCarriesTheDevicesAudioAndStops) {
  Start("127.0.24.4");
  // The frames differ in fill and the last one also in length, so a swapped, merged or padded
  // frame shows up in the comparison.
  std::vector<std::string> audio = {std::string(160, '\x11'), std::string(160, '\x22'), std::string(80, '\x33')};
  mediaSim_.SetTalk(0, audio);
  LoginAndWait();
  ASSERT_EQ(0, sdk_->SDK_StartVoiceCom(handle_, 0, true, Media::OnVoice, &media_));
  // The first start still holds the talk channel, so a second one gets -84 and no second request
  // goes out.
  EXPECT_EQ(-84, sdk_->SDK_StartVoiceCom(handle_, 0, true, Media::OnVoice, &media_));
  ASSERT_TRUE(WaitFor("REVERSE_AUDIO_MESSAGE", "CMD_RA_START"));
  EXPECT_EQ(DeviceSim::Envelope("REVERSE_AUDIO_MESSAGE", "CMD_RA_START", "0",
                                "<RA_START_PARAM\nAudioForamt=\"G711\"\nChannels=\"1\"\nSampleRate=\"8000\"\nBitrate="
                                "\"64000\"\nRTPSendPort=\"0\"\nConnectType=\"1\"\n/>"),
            Of("REVERSE_AUDIO_MESSAGE", "CMD_RA_START")[0].text);
  ASSERT_TRUE(ev_.WaitStatus(6));
  for (auto& s : ev_.Statuses())
    if (s.status == 6) {
      EXPECT_EQ("Dev=127.0.24.4 StartAudio OK, recv port=6000, audiotype=0, samplerate=8000, bits=16, channels=1,use "
                "same port=1",
                s.text);
    }
  ASSERT_TRUE(media_.WaitVoice(audio.size()));
  EXPECT_EQ(audio, media_.voice);
  EXPECT_TRUE(media_.voiceOk);
  auto dev = sdk_->FindDevComById(handle_);
  ASSERT_NE(nullptr, dev);
  // 99 in the third place still counts as the same format, so that argument does not decide the
  // match, while a different sample rate in the next call does.
  EXPECT_EQ(1, dev->CheckAudioParamSame(8000, 16, 99, 1));
  EXPECT_EQ(0, dev->CheckAudioParamSame(16000, 16, 0, 1));

  ASSERT_EQ(0, dev->StopAudio());
  // Talk has already ended, so a second stop is an error and not a silent success.
  EXPECT_EQ(-115, dev->StopAudio());
  ASSERT_TRUE(WaitFor("REVERSE_AUDIO_MESSAGE", "CMD_RA_STOP"));
  EXPECT_EQ(DeviceSim::Envelope("REVERSE_AUDIO_MESSAGE", "CMD_RA_STOP", "0", "<RA_STOP_PARAM\nSessionid=\"4321\"\n/>"),
            Of("REVERSE_AUDIO_MESSAGE", "CMD_RA_STOP")[0].text);
  ASSERT_TRUE(ev_.WaitStatus(8));
}

TEST_F(DevComMedia, BusyDeviceRefusesTalkAndTheSessionStopsIt) {
  Start("127.0.24.5");
  mediaSim_.SetTalk(-1, {});
  LoginAndWait();
  ASSERT_EQ(0, sdk_->SDK_StartVoiceCom(handle_, 0, true, Media::OnVoice, &media_));
  ASSERT_TRUE(ev_.WaitStatus(7));
  std::vector<long> order;
  for (auto& s : ev_.Statuses())
    if (s.status == 35 || s.status == 7) {
      order.push_back(s.status);
      EXPECT_EQ("Dev=127.0.24.5 StartAudio not allowed,for device is busy!", s.text);
    }
  // Status 35 has to come before 7. Waiting for 7 above is therefore enough to have both in the
  // list.
  EXPECT_EQ((std::vector<long>{35, 7}), order);
  ASSERT_TRUE(WaitFor("REVERSE_AUDIO_MESSAGE", "CMD_RA_STOP"));
  // Talk stays started until the application stops it.
  EXPECT_EQ(-84, sdk_->SDK_StartVoiceCom(handle_, 0, true, Media::OnVoice, &media_));
}

// Drops the right to write files it does not own, on this thread and the threads it starts.
bool DropFileOverride() {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the interface describes 64 capabilities in two 32-bit halves, so the kernel fills
  // two structures; a single one would be overrun.
  __user_cap_data_struct d[2];
  if (syscall(SYS_capget, &h, d) != 0) return false;
  // Both capabilities have numbers below 32 and so sit in the first half. Only the effective set
  // is lowered. Linux keeps capabilities per thread and new threads inherit them, which is why the
  // caller runs this on a thread of its own.
  d[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_FOWNER));
  return syscall(SYS_capset, &h, d) == 0;
}

TEST_F(DevComMedia, ReadOnlyFirmwareUploadsWholeInChunks) {
  Start("127.0.24.6");
  TempDir dir;
  // The quotes in the name are intended: the request and the status texts must carry them as
  // &quot; while the file itself is opened under its real name.
  std::string path = dir.path + "/fw\"1\".bin";
  std::string bytes = Random(400000, 24);
  WriteFile(path, bytes);
  ASSERT_EQ(0, chmod(path.c_str(), 0444));
  // The session and the call run where the file cannot be opened for writing, as for a user.
  std::thread([&] {
    ASSERT_TRUE(DropFileOverride());
    // Checks the premise of the test. If the file could still be opened for writing here, as for
    // root, a successful upload would prove nothing about read-only files.
    ASSERT_EQ(nullptr, std::fopen(path.c_str(), "rb+"));
    // Login happens after the drop, on this thread, so the threads that the session starts inherit
    // the reduced rights. An ASSERT that fails in here ends just the lambda, hence the check of
    // the handle after the join.
    LoginAndWait();
    EXPECT_EQ(0, sdk_->SDK_Upgrade(handle_, &path[0]));
  }).join();
  ASSERT_GT(handle_, 0);
  ASSERT_TRUE(mediaSim_.WaitUpload(path));
  EXPECT_TRUE(mediaSim_.Uploads()[path] == bytes);
  ASSERT_TRUE(ev_.WaitStatus(14));

  const std::string escaped = dir.path + "/fw&quot;1&quot;.bin";
  EXPECT_EQ(DeviceSim::Envelope("SYSTEM_CONTROL_MESSAGE", "1022", "0",
                                "<REQUEST_PARAM\nFileType=\"1\"\nFilePath= \"" + escaped + "\"\nFileLength=\"400000\"\n/>"),
            Of("SYSTEM_CONTROL_MESSAGE", "1022")[0].text);
  // The data messages: two full chunks, the rest, the end marker.
  struct Msg {
    long long start;
    size_t len;
    int tabs;
  } want[] = {{0, 163840, 4}, {163840, 163840, 4}, {327680, 72320, 6}, {400000, 0, 5}};
  auto got = Of("MEDIA_DATA_MESSAGE", "1");
  ASSERT_EQ(4u, got.size());
  for (size_t i = 0; i < 4; ++i) {
    std::string t(static_cast<size_t>(want[i].tabs), '\t');
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\n" + t +
                  "Msg_type=\"MEDIA_DATA_MESSAGE\" \nMsg_code=\"1\"\nMsg_flag=\"0\"\n/>\n" + t +
                  "<MESSAGE_BODY>\n<POS\nStartPos=\"" + std::to_string(want[i].start) + "\"\n DataLen=\"" +
                  std::to_string(want[i].len) + "\"\n/>\n</MESSAGE_BODY>\n</XML_VELMAR>",
              got[i].text)
        << i;
    EXPECT_EQ(want[i].len, got[i].data.size()) << i;
  }
  std::vector<long> order;
  for (auto& s : TransferStatuses()) order.push_back(s.status);
  // Progress is reported after the two full chunks. The shorter rest leads straight to the success
  // status.
  EXPECT_EQ((std::vector<long>{54, 54, 14}), order);
  auto st = TransferStatuses();
  EXPECT_EQ("<upload start=\"163840\" filesize=\"400000\" filename=\"" + escaped + "\" />", st[0].text);
  EXPECT_EQ("<RESPONSE_PARAM\nFileType=\"1\"\nFileName=\"" + escaped + "\"\nStartPos=\"0\"\nErrorCode=\"0\"  \n/>",
            st[2].text);
  EXPECT_EQ(-1, sdk_->SDK_GetUpgradeState(handle_));
}

TEST_F(DevComMedia, ProgressOfAnUploadPastTwentyOneMegabytesNeverWraps) {
  Start("127.0.24.13");
  TempDir dir;
  std::string path = dir.path + "/big.bin";
  // 25165824 bytes. Percent is bytes times 100, and with 163840-byte chunks that product passes
  // the 32-bit signed limit at chunk 132: 132 * 163840 * 100 = 2162688000. The file has to be
  // larger than that for a wrap to show.
  const size_t size = 24u << 20;
  WriteFile(path, Random(size, 13));
  LoginAndWait();
  auto dev = sdk_->FindDevComById(handle_);
  ASSERT_NE(nullptr, dev);
  std::vector<int> seen;  // the progress at each report, read on the session thread
  // Reading the progress inside the status callback ties each value to its own report. Polling
  // from the test thread could skip values or see one twice.
  ev_.SetOnStatus([&](const netsdktest::StatusEvent& e) {
    if (e.status == 54) seen.push_back(dev->GetUploadProgress());
  });
  ASSERT_EQ(0, sdk_->SDK_Upgrade(handle_, &path[0]));
  ASSERT_TRUE(ev_.WaitStatus(14, 1, std::chrono::seconds(60)));
  // The hook refers to local variables of this test, so it has to be removed before they go out of
  // scope. It also ends the writing to seen before the list is read.
  ev_.SetOnStatus(nullptr);
  // 25165824 / 163840 is 153 with a remainder, so there are 153 reports, and the last one reads 99
  // and not 100.
  ASSERT_EQ(size / 163840, seen.size());
  for (size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(static_cast<int>(static_cast<long long>(i + 1) * 163840 * 100 / size), seen[i]) << i;
  ASSERT_TRUE(mediaSim_.WaitUpload(path));
  EXPECT_EQ(size, mediaSim_.Uploads()[path].size());
}

TEST_F(DevComMedia, UploadRefusalsAndTheEmptyFile) {
  Start("127.0.24.7");
  TempDir dir;
  std::string empty = dir.path + "/empty.bin";
  WriteFile(empty, "");
  LoginAndWait();
  char missing[] = "/nonexistent/fw.bin";
  // A missing file and a null path both give -93 on the call itself. An unknown handle is told
  // apart by -103, even though the file exists.
  EXPECT_EQ(-93, sdk_->SDK_Upgrade(handle_, missing));
  EXPECT_EQ(-93, sdk_->SDK_Upgrade(handle_, nullptr));
  EXPECT_EQ(-103, sdk_->SDK_Upgrade(handle_ + 1, &empty[0]));

  ASSERT_EQ(0, sdk_->SDK_Upgrade(handle_, &empty[0]));
  ASSERT_TRUE(ev_.WaitStatus(14));
  ASSERT_TRUE(WaitFor("MEDIA_DATA_MESSAGE", "1"));
  auto data = Of("MEDIA_DATA_MESSAGE", "1");
  ASSERT_EQ(1u, data.size());  // the end marker only
  EXPECT_NE(std::string::npos, data[0].text.find("StartPos=\"0\"\n DataLen=\"0\""));

  // While the device has not said go (type 0), the transfer holds the session: nothing else starts.
  mediaSim_.SetUploadAnswer(0, 0);
  ASSERT_EQ(0, sdk_->SDK_Upgrade(handle_, &empty[0]));
  ASSERT_TRUE(ev_.WaitReplies(1));  // the device's answer
  EXPECT_EQ(0, sdk_->SDK_GetUpgradeState(handle_));
  char remote[] = "x", local[] = "/tmp";
  // A running upload blocks both directions, with a different code for each: -91 for a download,
  // -92 for a second upload.
  EXPECT_EQ(-91, sdk_->SDK_GetFileByName(handle_, 0, remote, local));
  EXPECT_EQ(-92, sdk_->SDK_Upgrade(handle_, &empty[0]));
  ASSERT_EQ(0, sdk_->SDK_CloseUpgradeHandle(handle_));
  EXPECT_EQ(-1, sdk_->SDK_GetUpgradeState(handle_));
  // The first message with this code is the end marker of the earlier empty upload. The one sent
  // by closing is the second, told apart by DataLen -1.
  ASSERT_TRUE(WaitFor("MEDIA_DATA_MESSAGE", "1", 2));
  EXPECT_EQ("\n\r\n<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\n"
            "Msg_type=\"MEDIA_DATA_MESSAGE\"\nMsg_code=\"1\"\nMsg_flag=\"0\"\n/>\n<MESSAGE_BODY>\n<POS\n"
            "StartPos=\"0\"\nDataLen=\"-1\"  Filename=\"\" \n/>\n</MESSAGE_BODY>\n</XML_VELMAR>",
            Of("MEDIA_DATA_MESSAGE", "1")[1].text);

  // The device refuses: status 15 with the "can not open" text, and the session is free again.
  mediaSim_.SetUploadAnswer(-5, 1);
  ASSERT_EQ(0, sdk_->SDK_Upgrade(handle_, &empty[0]));
  ASSERT_TRUE(ev_.WaitStatus(15));
  for (auto& s : ev_.Statuses())
    if (s.status == 15) {
      EXPECT_EQ("<RESPONSE_PARAM\nFileType=\"1\" errormsg=\"can not open input file\" \nFileName=\"" + empty + "\"\n/>",
                s.text);
    }
  EXPECT_EQ(-1, sdk_->SDK_GetUpgradeState(handle_));
}

struct DownloadCase {
  const char* what;
  size_t size;
  // Byte offsets in the file at which the simulated device misbehaves. A negative offset means
  // that this fault does not happen.
  DeviceMediaSim::DownloadFaults faults;
  bool needClock;  // the session must notice a silence
};

void PrintTo(const DownloadCase& c, std::ostream* os) { *os << c.what; }

class DevComDownload : public DevComMedia, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DevComDownload, ResumesIntoTheSameFileAndEqualsTheSource) {
  const DownloadCase& c = GetParam();
  Start(c.size > (32u << 20) ? "127.0.24.8" : "127.0.24.9");
  TempDir dir;
  std::string source = Random(c.size, static_cast<unsigned>(c.size));
  mediaSim_.AddServedFile("C:\\rec\\2026\\clip.bin", source);
  mediaSim_.SetDownloadFaults(c.faults);
  // A file of the same name is already there, so the final comparison also shows that a finished
  // download replaces it and leaves none of the old contents.
  WriteFile(dir.path + "/clip.bin", "an earlier file");
  LoginAndWait();
  char remote[] = "C:\\rec\\2026\\clip.bin";
  ASSERT_EQ(0, sdk_->SDK_GetFileByName(handle_, 3, remote, &dir.path[0]));
  ASSERT_TRUE(WaitFor("SYSTEM_CONTROL_MESSAGE", "1023"));
  EXPECT_EQ(DeviceSim::Envelope("SYSTEM_CONTROL_MESSAGE", "1023", "0",
                                "<REQUEST_PARAM\nFileName = \"C:\\rec\\2026\\clip.bin\"\nStartPos=\"0\"\n/>"),
            Of("SYSTEM_CONTROL_MESSAGE", "1023")[0].text);
  if (c.needClock) {
    long long silentAt = c.faults.stallAt >= 0 ? c.faults.stallAt : c.faults.dropAt;
    if (c.faults.stallAt >= 0) {
      ASSERT_TRUE(mediaSim_.WaitStalled());
    } else {
      for (int i = 0; i < 4000 && sim_.Connections() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_GE(sim_.Connections(), 2);  // the session is connected again
    }
    // Once the session has written everything before the silence, time passes.
    ASSERT_TRUE(WaitProgress(silentAt));
    orv::AdvanceSdkClock(6);
  }
  ASSERT_TRUE(ev_.WaitStatus(16, 1, std::chrono::seconds(60)));
  EXPECT_EQ(0, ev_.CountStatus(17));
  std::string got = ReadFile(dir.path + "/clip.bin");
  EXPECT_EQ(source.size(), got.size());
  EXPECT_TRUE(got == source);
  EXPECT_NE(0, access((dir.path + "/clip.bin.tmp").c_str(), F_OK));

  auto st = TransferStatuses();
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(16, st.back().status);
  EXPECT_EQ("<RESPONSE_PARAM\nRemoteFileName=\"C:\\rec\\2026\\clip.bin\"\nLocalFileName=\"" + dir.path +
                "/clip.bin\"\nStartPos=\"0\"\nErrorCode=\"0\"\n/>",
            st.back().text);
  // Progress only ever moves on, and the last progress is the whole file.
  long long last = -1;
  // Leaves out the last entry, the success status. The others must be progress reports, so a
  // failure or a second success in between is caught.
  for (size_t i = 0; i + 1 < st.size(); ++i) {
    ASSERT_EQ(55, st[i].status);
    // Skips the fixed start of the text; atoll then stops at the closing quote.
    long long at = std::atoll(st[i].text.c_str() + std::strlen("<RESPONSE_PARAM start=\""));
    EXPECT_GE(at, last);
    last = at;
  }
  EXPECT_EQ(static_cast<long long>(c.size), last);
  EXPECT_NE(std::string::npos, st[st.size() - 2].text.find("filesize=\"" + std::to_string(c.size) + "\""));

  // Each fault made the session stop the device's sending and ask again from the first missing
  // byte: the data path's stop text for a gap, the silence check's for a stall.
  std::vector<long long> starts = mediaSim_.DownloadStarts();
  auto requests = Of("SYSTEM_CONTROL_MESSAGE", "1023");
  auto stops = Of("MEDIA_DATA_MESSAGE", "2");
  // The two stop texts differ by one space after the file name, so the comparison also shows which
  // of the two paths sent the message.
  auto stopText = [](bool fromSilence) {
    return std::string("\n\r\n<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\n"
                       "Msg_type=\"MEDIA_DATA_MESSAGE\"\nMsg_code=\"2\"\nMsg_flag=\"0\"\n/>\n<MESSAGE_BODY>\n<POS\n"
                       "StartPos=\"0\"\nDataLen=\"-1\" Filename=\"C:\\rec\\2026\\clip.bin\"") +
           (fromSilence ? "" : " ") + "\n/>\n</MESSAGE_BODY>\n</XML_VELMAR>";
  };
  struct Fault {
    long long at;
    bool silence;
  } faults[] = {{c.faults.loseAt, false}, {c.faults.wrongLengthAt, false}, {c.faults.stallAt, true},
                {c.faults.dropAt, true}};
  for (const Fault& f : faults) {
    if (f.at < 0) continue;
    EXPECT_NE(starts.end(), std::find(starts.begin(), starts.end(), f.at)) << f.at;
    // Written out because its line breaks differ from the first request, which was checked through
    // Envelope.
    std::string again = "<?xml version=\"1.0\" encoding=\"GB2312\" ?><XML_VELMAR>\n<MESSAGE_HEADER\nMsg_type=\"SYSTEM_"
                        "CONTROL_MESSAGE\"\nMsg_code=\"1023\"\nMsg_flag=\"0\"\n/><MESSAGE_BODY>\n<REQUEST_PARAM\n"
                        "FileName = \"C:\\rec\\2026\\clip.bin\"\nStartPos=\"" +
                        std::to_string(f.at) + "\"\n/>\n</MESSAGE_BODY>\n</XML_VELMAR>";
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const DeviceSim::Message& m) { return m.text == again; }))
        << f.at;
    EXPECT_TRUE(std::any_of(stops.begin(), stops.end(),
                            [&](const DeviceSim::Message& m) { return m.text == stopText(f.silence); }))
        << f.at;
  }
}

// The fault offsets stand in the order lost stretch, stall, dropped connection, wrong length. For
// example, 3 << 16 loses data at byte 196608. The clock is needed for the stall and the drop,
// where nothing arrives that could reveal the fault; a gap or a wrong length shows with the data.
INSTANTIATE_TEST_SUITE_P(
    Faults, DevComDownload,
    ::testing::Values(DownloadCase{"large, lost stretch, stall", (33u << 20) + 12345,
                                   {5 << 20, 20 << 20, -1, -1}, true},
                      DownloadCase{"lost stretch", 1 << 20, {3 << 16, -1, -1, -1}, false},
                      DownloadCase{"length disagrees with the data", 1 << 20, {-1, -1, -1, 5 << 16}, false},
                      DownloadCase{"connection dropped", 1 << 20, {-1, -1, 4 << 16, -1}, true}),
    [](const ::testing::TestParamInfo<DownloadCase>& i) {
      std::string n = i.param.what;
      // Test names allow letters, digits and underscores, so "connection dropped" becomes
      // "connection_dropped". The cast is needed because isalnum is undefined for negative char
      // values.
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(DevComMedia, FailedDownloadLeavesTheEarlierFileAndNoTemporaryFile) {
  Start("127.0.24.10");
  TempDir dir;
  WriteFile(dir.path + "/gone.bin", "earlier");
  LoginAndWait();
  char remote[] = "/mnt/gone.bin";
  // The simulated device was given no file of this name, so the request fails there and the
  // session ends the transfer with status 17.
  ASSERT_EQ(0, sdk_->SDK_GetFileByName(handle_, 0, remote, &dir.path[0]));
  ASSERT_TRUE(ev_.WaitStatus(17));
  for (auto& s : ev_.Statuses())
    if (s.status == 17) {
      EXPECT_EQ("<RESPONSE_PARAM\nRemoteFileName=\"/mnt/gone.bin\"\nLocalFileName=\"" + dir.path +
                    "/gone.bin\"\nStartPos=\"0\"\nErrorCode=\"-3\" errormsg=\"recv download response failed!\" \n/>",
                s.text);
    }
  ASSERT_TRUE(WaitFor("MEDIA_DATA_MESSAGE", "2"));
  EXPECT_EQ("\n\r\n<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\n"
            "Msg_type=\"MEDIA_DATA_MESSAGE\"\nMsg_code=\"2\"\nMsg_flag=\"0\"\n/>\n<MESSAGE_BODY>\n<POS\n"
            "StartPos=\"0\"\nDataLen=\"-1\"  Filename=\"/mnt/gone.bin\" \n/>\n</MESSAGE_BODY>\n</XML_VELMAR>",
            Of("MEDIA_DATA_MESSAGE", "2")[0].text);
  EXPECT_EQ("earlier", ReadFile(dir.path + "/gone.bin"));
  EXPECT_NE(0, access((dir.path + "/gone.bin.tmp").c_str(), F_OK));
}

TEST_F(DevComMedia, DownloadNamesStayInTheChosenFolder) {
  Start("127.0.24.11");
  TempDir dir;
  mediaSim_.AddServedFile("../../etc/x..\\evil/../name.bin", "abc");
  LoginAndWait();
  struct Case {
    const char* remote;
    int result;
  } cases[] = {{"a/..", -96}, {"a\\.", -96}, {"dir/", -96}, {"", -96}};
  for (const auto& c : cases) {
    std::string r = c.remote;
    EXPECT_EQ(c.result, sdk_->SDK_GetFileByName(handle_, 0, &r[0], &dir.path[0])) << c.remote;
  }
  // Both kinds of separator and the parent steps are cut off, which leaves name.bin directly in
  // the chosen folder. The device is still asked for the full name.
  char ok[] = "../../etc/x..\\evil/../name.bin";
  EXPECT_EQ(-8999996, sdk_->SDK_GetFileByName(handle_, 0, ok, nullptr));
  ASSERT_EQ(0, sdk_->SDK_GetFileByName(handle_, 0, ok, &dir.path[0]));
  ASSERT_TRUE(ev_.WaitStatus(16));
  EXPECT_EQ("abc", ReadFile(dir.path + "/name.bin"));
}

TEST_F(DevComMedia, SilentDeviceIsAskedAgainAfterFiveThenTenSeconds) {
  Start("127.0.24.14");
  TempDir dir;
  const std::string source = Random(2 << 20, 14);
  mediaSim_.AddServedFile("s.bin", source);
  DeviceMediaSim::DownloadFaults f;
  f.stallAt = 1 << 20;
  // The device leaves one repeated request unanswered, so the session also has to notice that its
  // second attempt got nothing.
  f.silentRequests = 1;
  mediaSim_.SetDownloadFaults(f);
  LoginAndWait();
  char remote[] = "s.bin";
  ASSERT_EQ(0, sdk_->SDK_GetFileByName(handle_, 0, remote, &dir.path[0]));
  ASSERT_TRUE(mediaSim_.WaitStalled());
  ASSERT_TRUE(WaitProgress(1 << 20));
  orv::AdvanceSdkClock(6);  // no data for more than five seconds
  // The second request must be out before the clock moves again, because the ten-second limit
  // counts from it. Two jumps without this wait could be seen as one long silence.
  ASSERT_TRUE(mediaSim_.WaitDownloadRequests(2));
  orv::AdvanceSdkClock(11);  // the re-request got nothing for more than ten seconds
  ASSERT_TRUE(mediaSim_.WaitDownloadRequests(3));
  ASSERT_TRUE(ev_.WaitStatus(16, 1, std::chrono::seconds(30)));
  // Both repeats ask from 1048576, as nothing arrived between them. The unanswered request must
  // not move the position.
  EXPECT_EQ((std::vector<long long>{0, 1 << 20, 1 << 20}), mediaSim_.DownloadStarts());
  EXPECT_TRUE(ReadFile(dir.path + "/s.bin") == source);
}

TEST_F(DevComMedia, StoppedDownloadKeepsItsTemporaryFileAndReportsNothing) {
  Start("127.0.24.12");
  TempDir dir;
  mediaSim_.AddServedFile("big.bin", Random(4 << 20, 5));
  DeviceMediaSim::DownloadFaults f;
  f.stallAt = 1 << 20;
  mediaSim_.SetDownloadFaults(f);
  LoginAndWait();
  char remote[] = "big.bin";
  ASSERT_EQ(0, sdk_->SDK_GetFileByName(handle_, 0, remote, &dir.path[0]));
  ASSERT_TRUE(mediaSim_.WaitStalled());
  // 1 << 20 bytes in pieces of 65536 make 16 progress reports, so the data before the stall have
  // been written when the download is stopped.
  ASSERT_TRUE(ev_.WaitStatus(55, 16));
  ASSERT_EQ(0, sdk_->SDK_StopGetFile(handle_));
  ASSERT_TRUE(WaitFor("MEDIA_DATA_MESSAGE", "2"));
  EXPECT_EQ(0, access((dir.path + "/big.bin.tmp").c_str(), F_OK));
  EXPECT_NE(0, access((dir.path + "/big.bin").c_str(), F_OK));
  EXPECT_EQ(0, ev_.CountStatus(16) + ev_.CountStatus(17));
  // A stopped download reads as state 0, unlike an upload, whose state goes back to -1 after
  // closing.
  EXPECT_EQ(0, sdk_->SDK_GetDownloadState(handle_));
}

}  // namespace

namespace {

// The download's data rules, one message at a time through a session of its own (not connected:
// what it would send goes nowhere, what it reports comes to the status callbacks).
TEST_F(DevComMedia, DownloadDataInOrderOnceAndGapsAskedForAgain) {
  orv::SetSdkClockForTest(2000000);
  // Set here because this test does not call Start, and TearDown uses the pointer without a check.
  sdk_ = CNetSDKFunc::instance();
  ASSERT_EQ(0, FC_SetStatusEventCallBack(Events::OnStatus, &ev_));
  TempDir dir;
  std::string local = dir.path + "/f.bin";
  const std::string source = Random(4 * 65536, 9);
  // Declared after the folder, so the session is destroyed before its files are removed.
  CDevComControl dev(sdk_);
  // Hands a message to the session on the test's own thread, so its effects can be checked on the
  // next line without waiting.
  auto feed = [&](const std::string& payload) { dev.HandlePayload(payload.data(), static_cast<int>(payload.size())); };
  auto answer = [&](int type) {
    feed(DeviceSim::Envelope("SYSTEM_CONTROL_MESSAGE", "1023", "0",
                             "<RESPONSE_PARAM Port=\"1\" Type=\"" + std::to_string(type) + "\" FileLength=\"" +
                                 std::to_string(source.size()) + "\"/>"));
  };
  auto progress = [&] {
    std::vector<long long> at;
    for (auto& s : ev_.Statuses())
      if (s.status == 55 && s.handle == reinterpret_cast<long>(&dev))
        at.push_back(std::atoll(s.text.c_str() + std::strlen("<RESPONSE_PARAM start=\"")));
    return at;
  };
  char remote[] = "r.bin";
  // The local name is the full path of the file here, whereas SDK_GetFileByName takes a folder and
  // adds the name itself.
  ASSERT_EQ(0, dev.DownloadFileByName(0, remote, &local[0]));
  // Type 0: the device is not ready; nothing is written.
  answer(0);
  feed(orvsim::DataMessage(2, 0, 65536, source.substr(0, 65536)));
  EXPECT_NE(0, access((local + ".tmp").c_str(), F_OK));
  EXPECT_TRUE(progress().empty());

  answer(1);
  ASSERT_EQ(0, access((local + ".tmp").c_str(), F_OK));
  // A repeated message is written once.
  for (long long at : {0LL, 65536LL, 65536LL, 131072LL}) feed(orvsim::DataMessage(2, at, 65536, source.substr(at, 65536)));
  EXPECT_EQ((std::vector<long long>{65536, 131072, 196608}), progress());
  // A gap: asked for again from the first missing byte (a progress report at that count); more
  // data beyond it within ten seconds are not asked for again, after that they are.
  feed(orvsim::DataMessage(2, 262144, 65536, std::string(65536, 'x')));
  EXPECT_EQ((std::vector<long long>{65536, 131072, 196608, 196608}), progress());
  // Exactly ten seconds is not yet enough, so the next message adds no report. One more second
  // takes it past the limit, and the session asks again.
  orv::AdvanceSdkClock(10);
  feed(orvsim::DataMessage(2, 327680, 65536, std::string(65536, 'x')));
  EXPECT_EQ(4u, progress().size());
  orv::AdvanceSdkClock(1);
  feed(orvsim::DataMessage(2, 393216, 65536, std::string(65536, 'x')));
  EXPECT_EQ(5u, progress().size());
  // The device goes on from the asked position: with FileStartPos, or counted from the request.
  answer(1);
  // StartPos is 0 here, but FileStartPos puts the piece at 196608. That fills the gap and brings
  // the count to 262144, the whole file. The x bytes sent beyond the gap must not have been
  // written, which the final comparison shows.
  feed(orvsim::DataMessage(2, 0, 65536, source.substr(196608, 65536), " FileStartPos=\"196608\""));
  EXPECT_EQ(6u, progress().size());
  EXPECT_EQ(static_cast<long long>(source.size()), progress().back());
  // The end marker has no FileStartPos, so its position counts from the request: 196608 + 65536 =
  // 262144, the file's length. That completes the download.
  feed(orvsim::DataMessage(2, 65536, 0, ""));
  ASSERT_TRUE(ev_.WaitStatus(16));
  EXPECT_TRUE(ReadFile(local) == source);
  EXPECT_NE(0, access((local + ".tmp").c_str(), F_OK));
  EXPECT_EQ(-1, dev.GetUploadState());
  orv::ClearSdkClockForTest();
}

}  // namespace
