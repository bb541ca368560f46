// Live view of the direct path end to end: FC_LoginDev to the device simulator, FC_RealPlay of
// the device's RTSP stream (served by the scripted RTSP server on the device's address), frames
// with FRAME_EXTDATA at the frame callback, and recording of the stream object to MP4 files that
// ffprobe accepts.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/Mp4TestUtil.h"
#include "sim/DeviceSim.h"
#include "Funclib/Funclib.h"
#include "Funclib/NetSDK/NetSDKFunc.h"
#include "tests/funclib/NetSdkTestUtil.h"

namespace {

using netsdktest::Events;
using orvsim::DeviceSim;

// Library threads fill this while the test thread waits on it, so every field is read and written
// under m. The types, users and handles lists get one entry per callback of whatever type; video
// gets one only for type 0.
struct Received {
  std::mutex m;
  std::condition_variable cv;
  std::vector<unsigned long> types;
  std::vector<std::vector<uint8_t>> video;
  size_t audio = 0;
  std::vector<void*> users;
  std::vector<long> handles;
  int keys = 0;

  // Counts from the start of the test, not from the call: a caller that wants new frames adds to
  // VideoCount() first. Gives false when fewer than n frames have come after 20 seconds.
  bool WaitVideo(size_t n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return video.size() >= n; });
  }
  size_t VideoCount() {
    std::lock_guard<std::mutex> lock(m);
    return video.size();
  }
};

// The frame callback's user value is itself under test and holds &marker_, so OnFrame reaches its
// recorder through this global. It must be set for as long as a stream can deliver, because
// OnFrame does not check it for null.
Received* g_rx = nullptr;

long OnFrame(long handle, unsigned long type, unsigned char* data, unsigned long len, FRAME_EXTDATA* ext) {
  std::lock_guard<std::mutex> lock(g_rx->m);
  g_rx->types.push_back(type);
  // A call without ext is recorded as a null user, so it fails the later comparison with &marker_
  // instead of going unnoticed.
  g_rx->users.push_back(ext ? ext->pUserData : nullptr);
  g_rx->handles.push_back(handle);
  if (type == 0) {
    // The bytes are copied so that the tests can examine them after the callback has returned.
    g_rx->video.emplace_back(data, data + len);
    g_rx->keys += ext && ext->bIsKey ? 1 : 0;
  } else if (type == 1) {
    ++g_rx->audio;
  }
  g_rx->cv.notify_all();
  return 0;
}

std::vector<orvsim::H264AccessUnit> Clip() { return orvsim::LoadAnnexB(ORV_TEST_DATA "/clip.h264"); }

// Checks the last 12 bytes of a frame: a 4-byte tag, then 8 zero bytes. The tag is compared in the
// machine's own byte order. The size check comes first because size() - 12 would wrap around on a
// shorter buffer.
bool EndsWithTail(const std::vector<uint8_t>& b) {
  if (b.size() < 12) return false;
  uint32_t tag;
  std::memcpy(&tag, &b[b.size() - 12], 4);
  return tag == 0x6C6D7E8Fu && std::all_of(b.end() - 8, b.end(), [](uint8_t c) { return c == 0; });
}

class RealPlay : public ::testing::Test {
 protected:
  void SetUp() override {
    g_rx = &rx_;
    // The event recorder is shared between tests, so what an earlier test left in it is dropped
    // before the callback is registered again.
    ev_.Reset();
    ASSERT_EQ(0, FC_init());
    ASSERT_EQ(0, FC_SetStatusEventCallBack(Events::OnStatus, &ev_));
  }
  // Goes from the inside out: stream, session, simulator, library. g_rx is cleared last, when
  // FC_Free has ended whatever could still call OnFrame. A test that has already stopped its
  // stream or logged out sets the member to 0 so that the step is skipped here.
  void TearDown() override {
    if (stream_) FC_StopRealPlay(stream_);
    if (handle_ > 0) FC_LogOutDev(handle_);
    sim_.Stop();
    FC_Free();
    g_rx = nullptr;
  }
  // Port 0 is passed to the simulator, and the port it really uses is read back for the login. The
  // account and the stream are set up before the login, so the device is complete when the library
  // connects.
  void StartDevice(const char* addr, const orvsim::RtspSim::Script& script, const char* user, const char* pw) {
    ASSERT_TRUE(sim_.Start(addr, 0));
    sim_.SetAccount(user, pw);
    ASSERT_TRUE(sim_.StartStream(script, Clip()));
    handle_ = FC_LoginDev(addr, sim_.Port(), user, pw);
    ASSERT_GT(handle_, 0);
    // A positive handle does not prove that the device answered: the registry tests get one for a
    // port where nothing listens. Hence the wait for a status before any stream is opened.
    ASSERT_TRUE(ev_.WaitStatus(4));
  }
  // Keeps the result in stream_, so TearDown stops the stream even if the test fails halfway. A
  // result of 0 means the stream was refused.
  long Play(int selector) {
    info_ = USRE_VIDEOINFO{sim_.StreamPort(), 1, selector, &marker_};
    stream_ = FC_RealPlay(handle_, OnFrame, &info_);
    return stream_;
  }

  Received rx_;
  Events& ev_ = Events::Shared();
  DeviceSim sim_;
  long handle_ = 0;
  long stream_ = 0;
  // Only the address matters; it is the user value that must come back with each frame.
  int marker_ = 0;
  USRE_VIDEOINFO info_{};
};

TEST_F(RealPlay, FramesReachTheCallbackWithTheirUserValueAndTrailer) {
  orvsim::RtspSim::Script script;
  script.user = "admin";
  script.password = "pw";  // the device's account guards its stream with Digest
  StartDevice("127.0.9.40", script, "admin", "pw");
  ASSERT_NE(0, Play(0x10000));
  const size_t total = Clip().size();
  ASSERT_TRUE(rx_.WaitVideo(total));
  {
    // The stream may still be delivering, so the lock is held while the lists are walked.
    std::lock_guard<std::mutex> lock(rx_.m);
    ASSERT_FALSE(rx_.types.empty());
    EXPECT_EQ(2u, rx_.types[0]);  // the description comes first
    for (void* u : rx_.users) EXPECT_EQ(&marker_, u);
    for (long h : rx_.handles) EXPECT_EQ(stream_, h);
    for (auto& v : rx_.video) EXPECT_TRUE(EndsWithTail(v));
    // Every key frame arrives as one access unit that starts with its parameter sets.
    ASSERT_GT(rx_.keys, 0);
    const auto& first = rx_.video[0];
    // A four-byte start code followed by the H.264 sequence parameter set header: 0x67 & 0x1F is
    // 7, the type of that unit.
    const uint8_t sps[] = {0, 0, 0, 1, 0x67};
    EXPECT_NE(first.end(), std::search(first.begin(), first.end(), sps, sps + 5));
    // WaitVideo is content with more than total frames, so the exact number is checked separately:
    // one callback per access unit of the clip, none split or repeated.
    EXPECT_EQ(total, rx_.video.size());
    EXPECT_GT(rx_.audio, 0u);
  }
  // The URL names the device, the RTSP port of the request and the H.264 stream.
  bool described = false;
  for (auto& r : sim_.Stream()->Requests())
    if (r.method == "DESCRIBE") {
      described = true;
      EXPECT_EQ("rtsp://127.0.9.40:" + std::to_string(sim_.StreamPort()) + "/h264-10", r.uri);
    }
  EXPECT_TRUE(described);
  NetSDK_VIDEO_PARAM v;
  ASSERT_EQ(0, CNetSDKFunc::instance()->SDK_GetVideoParam(stream_, &v));
  EXPECT_STREQ("H264", v.codec);
  EXPECT_EQ(0, FC_StopRealPlay(stream_));
  stream_ = 0;
}

TEST_F(RealPlay, CameraWithoutAuthenticationPlaysWithAnEmptyAccount) {
  StartDevice("127.0.9.41", orvsim::RtspSim::Script(), "", "");
  ASSERT_NE(0, Play(0x10004));
  ASSERT_TRUE(rx_.WaitVideo(5));
  bool cif = false;
  // One request naming the stream is enough, so the results are joined with "or" over the whole
  // list.
  for (auto& r : sim_.Stream()->Requests()) cif = cif || r.uri.find("/h264cif") != std::string::npos;
  EXPECT_TRUE(cif);
}

TEST_F(RealPlay, StreamObjectRecordsMp4FilesThatFfprobeAccepts) {
  if (!mp4test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  orvsim::RtspSim::Script script;
  script.loops = 0;  // the camera streams until stopped
  script.frameIntervalMs = 10;
  StartDevice("127.0.9.42", script, "admin", "pw");
  ASSERT_NE(0, Play(0x10000));
  ASSERT_TRUE(rx_.WaitVideo(1));  // the description has come: the file gets both tracks
  mp4test::TempDir dir;
  ASSERT_EQ(0, CNetSDKFunc::instance()->SDK_StartRecord(stream_, dir.path.c_str(), 600, 7));
  // Frames received before the recording began must not count. With 5 frames so far, the wait ends
  // at 65.
  size_t at = rx_.VideoCount();
  ASSERT_TRUE(rx_.WaitVideo(at + 60));
  // The recording is stopped before the stream, and both before the directory is read, so the file
  // is no longer being written when it is probed.
  ASSERT_EQ(0, CNetSDKFunc::instance()->SDK_StopRecord(stream_));
  ASSERT_EQ(0, FC_StopRealPlay(stream_));
  stream_ = 0;

  std::vector<std::string> files;
  DIR* d = opendir(dir.path.c_str());
  ASSERT_NE(nullptr, d);
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') files.push_back(e->d_name);
  closedir(d);
  ASSERT_EQ(1u, files.size());
  EXPECT_NE(std::string::npos, files[0].find("-av-1.mp4")) << files[0];
  std::string err;
  auto sections = mp4test::Probe(dir.File(files[0]), &err);
  EXPECT_EQ("", err);
  std::set<std::string> codecs;
  size_t videoPackets = 0;
  for (auto& s : sections) {
    if (s.kind == "STREAM") codecs.insert(s.kv["codec_name"]);
    if (s.kind == "PACKET" && s.kv["codec_type"] == "video") ++videoPackets;
  }
  EXPECT_EQ((std::set<std::string>{"h264", "pcm_mulaw"}), codecs);
  // Half of the 60 frames awaited, so the check does not hang on exactly which frame the file
  // starts or ends with.
  EXPECT_GE(videoPackets, 30u);
  // Decodes the whole file and discards the pictures and sound. With errors as the only output and
  // stderr joined to stdout, any text at all means a damaged file.
  auto run = mp4test::Run("ffmpeg -v error -xerror -i '" + dir.File(files[0]) + "' -f null - 2>&1");
  EXPECT_EQ(0, run.exitCode) << run.out << run.err;
  EXPECT_EQ("", run.out + run.err);
}

TEST_F(RealPlay, StreamsOutliveTheirDeviceSessionUntilStopped) {
  orvsim::RtspSim::Script script;
  script.loops = 0;
  StartDevice("127.0.9.43", script, "admin", "pw");
  ASSERT_NE(0, Play(0x10000));
  ASSERT_TRUE(rx_.WaitVideo(3));
  ASSERT_EQ(0, FC_LogOutDev(handle_));
  handle_ = 0;
  // Read after the logout, so the three further frames show that the stream still runs without its
  // session.
  size_t at = rx_.VideoCount();
  ASSERT_TRUE(rx_.WaitVideo(at + 3));
  EXPECT_EQ(0, CNetSDKFunc::instance()->SDK_StopAllRealPlay());
  stream_ = 0;
  EXPECT_EQ(-1, CNetSDKFunc::instance()->SDK_GetVideoParam(stream_, nullptr));
}

TEST_F(RealPlay, FreeStopsStreamsStillPlayingBeforeReleasingTheirPool) {
  orvsim::RtspSim::Script script;
  script.loops = 0;
  StartDevice("127.0.9.45", script, "admin", "pw");
  ASSERT_NE(0, Play(0x10000));
  ASSERT_TRUE(rx_.WaitVideo(3));
  FC_Free();
  NetSDK_VIDEO_PARAM v;
  EXPECT_EQ(-1, CNetSDKFunc::instance()->SDK_GetVideoParam(stream_, &v));
  stream_ = 0;
  // Taken after FC_Free and compared after the next FC_init: an equal count means no frame arrived
  // in between.
  size_t at = rx_.VideoCount();
  ASSERT_EQ(0, FC_init());  // usable again afterwards
  EXPECT_EQ(at, rx_.VideoCount());
}

TEST_F(RealPlay, StreamThatCanNeverDeliverIsRefusedNotHandedOut) {
  StartDevice("127.0.9.44", orvsim::RtspSim::Script(), "admin", "pw");
  // RTP over UDP needs a local port base, which a stream object never has: no session starts.
  info_ = USRE_VIDEOINFO{sim_.StreamPort(), 0, 0x10000, &marker_};
  EXPECT_EQ(0, FC_RealPlay(handle_, OnFrame, &info_));
  EXPECT_EQ(0, FC_RealPlay(handle_, nullptr, &info_));
  EXPECT_EQ(0, FC_RealPlay(handle_, OnFrame, nullptr));
  // Kinds without media are registered, never deliver, and stop normally.
  char url[] = "p2p://device-1", user[] = "u", pw[] = "p";
  // Goes straight to the registry without a device handle, unlike the FC_RealPlay calls above. The
  // handle it returns is real even though no media will follow.
  long p2p = CNetSDKFunc::instance()->AddWatch(url, user, pw, 1, OnFrame, &marker_);
  ASSERT_NE(0, p2p);
  EXPECT_EQ(-1, CNetSDKFunc::instance()->SDK_StartRecord(p2p, "/nonexistent-dir", 60, 0));  // no description
  EXPECT_EQ(0, CNetSDKFunc::instance()->SDK_StopRealPlay(p2p));
  EXPECT_EQ(0u, rx_.VideoCount());
  EXPECT_EQ(0, sim_.Stream()->Connections());
}

}  // namespace
