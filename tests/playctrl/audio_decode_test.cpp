// Audio decoding through the PC_ interface: PCM equal to FFmpeg's pcm_mulaw decode, the trailing
// index block, frames longer than one block, and callbacks of a freed port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "PlayCtrl/PlayCtrl.h"
#include "tests/playctrl/PlayTestUtil.h"

namespace {

std::vector<int16_t> FfmpegMulaw(const std::string& codes) { return pctest::FfmpegMulaw(codes.data(), codes.size()); }

std::string Codes(size_t n, unsigned seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + seed * 11) & 0xFF);
  return s;
}

std::vector<int16_t> Pcm(const std::string& block) {
  std::vector<int16_t> v(block.size() / 2);
  std::memcpy(v.data(), block.data(), v.size() * 2);
  return v;
}

class PlayCtrlAudioDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(PC_Init(), 0);
    port_ = PC_GetProt();
    KDX_AUDIO_INFO a = pctest::AudioInfo("G711", 8);
    ASSERT_EQ(PC_OpenStream(port_, reinterpret_cast<char*>(&a), sizeof a, 1, 0), 0);
    ASSERT_EQ(PC_SetDecCallBack(port_, pctest::Collector::Callback, &sink_), 0);
    ASSERT_EQ(PC_Play(port_, nullptr), 0);
  }
  void TearDown() override { PC_Free(); }
  int Input(const std::string& f, unsigned ts) {
    return PC_InputAudioData(port_, const_cast<char*>(f.data()), static_cast<int>(f.size()), ts);
  }
  int port_ = 0;
  pctest::Collector sink_;
};

TEST_F(PlayCtrlAudioDecode, FramesDecodeToFfmpegsPcmWithTheirFrameInfo) {
  const std::string a = Codes(320, 1);
  std::string b = Codes(320, 2);
  KDX_VIDEO_FRAME_HEADER h{KDX_VIDEO_FRAME_HEADER_TAG, 0, 7, 7};
  b.append(reinterpret_cast<const char*>(&h), sizeof h);  // stripped before decoding
  std::string c(reinterpret_cast<const char*>(&h), sizeof h);  // 16 bytes: all of it is sound
  ASSERT_EQ(Input(a, 1000), 0);
  ASSERT_EQ(Input(b, 0xFFFFFFF0u), 0);
  ASSERT_EQ(Input(c, 3000), 0);
  ASSERT_TRUE(sink_.WaitFor(3));
  const auto got = sink_.Snapshot();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].len, 640);
  EXPECT_EQ(Pcm(got[0].data), FfmpegMulaw(a));
  EXPECT_EQ(got[1].len, 640);
  EXPECT_EQ(Pcm(got[1].data), FfmpegMulaw(b.substr(0, 320)));
  EXPECT_EQ(got[2].len, 32);
  EXPECT_EQ(Pcm(got[2].data), FfmpegMulaw(c));
  const FRAME_INFO& fi = got[0].info;
  const int32_t expect[10] = {0, 0, 1000, 1, 8, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(&fi, expect, sizeof expect));
  EXPECT_EQ(static_cast<uint32_t>(got[1].info.nStamp), 0xFFFFFFF0u);
  EXPECT_EQ(got[0].port, port_);
}

// A frame longer than one 4096-byte PCM block comes as several blocks, nothing cut or overrun.
TEST_F(PlayCtrlAudioDecode, LongFramesAreSplitIntoWholeBlocks) {
  const std::string big = Codes(5000, 3);
  ASSERT_EQ(Input(big, 5), 0);
  ASSERT_TRUE(sink_.WaitFor(3));
  const auto got = sink_.Snapshot();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].len, 4096);
  EXPECT_EQ(got[1].len, 4096);
  EXPECT_EQ(got[2].len, 2 * (5000 - 4096));
  std::vector<int16_t> all;
  for (auto& g : got) {
    const auto p = Pcm(g.data);
    all.insert(all.end(), p.begin(), p.end());
    EXPECT_EQ(g.info.nStamp, 5);
  }
  EXPECT_EQ(all, FfmpegMulaw(big));
}

// A callback that stops and restarts its own port (PC_Stop, PC_Play) keeps one decode thread:
// the thread cannot wait for itself, and a second one beside it would share the ring and be left
// running after the library is freed.
TEST_F(PlayCtrlAudioDecode, RestartFromTheCallbackKeepsOneDecodeThread) {
  struct Restarter {
    std::mutex m;
    std::set<std::thread::id> threads;
    int blocks = 0;
    int restartResult = -100;
    static int Callback(int port, char*, int, FRAME_INFO*, void* user) {
      auto* r = static_cast<Restarter*>(user);
      bool first;
      {
        std::lock_guard<std::mutex> lock(r->m);
        r->threads.insert(std::this_thread::get_id());
        first = r->blocks++ == 0;
      }
      if (first) {
        PC_Stop(port);
        const int ret = PC_Play(port, nullptr);
        std::lock_guard<std::mutex> lock(r->m);
        r->restartResult = ret;
      }
      return 0;
    }
  } restarter;
  ASSERT_EQ(PC_SetDecCallBack(port_, Restarter::Callback, &restarter), 0);
  // Waits (bounded) until `done` holds for the restarter.
  auto waitFor = [&](auto done) {
    for (int tries = 0; tries < 5000; ++tries) {
      {
        std::lock_guard<std::mutex> lock(restarter.m);
        if (done()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  ASSERT_EQ(Input(Codes(320, 1), 1), 0);
  // PC_Stop empties the ring: the next frames go in once the restart is done.
  waitFor([&] { return restarter.restartResult != -100; });
  for (unsigned i = 2; i < 40; ++i) ASSERT_EQ(Input(Codes(320, i), i), 0);
  waitFor([&] { return restarter.blocks >= 39; });
  std::lock_guard<std::mutex> lock(restarter.m);
  EXPECT_EQ(restarter.restartResult, 0);
  EXPECT_EQ(restarter.blocks, 39);
  EXPECT_EQ(restarter.threads.size(), 1u);
}

// A freed port's next holder never reaches the previous holder's callback and user value.
TEST_F(PlayCtrlAudioDecode, FreedPortForgetsItsCallback) {
  ASSERT_EQ(Input(Codes(320, 4), 1), 0);
  ASSERT_TRUE(sink_.WaitFor(1));
  ASSERT_EQ(PC_FreeProt(port_), 0);
  ASSERT_EQ(PC_GetProt(), port_);  // the same number, the same player
  for (unsigned i = 2; i < 6; ++i) ASSERT_EQ(Input(Codes(320, i), i), 0);
  pctest::Collector next;
  ASSERT_EQ(PC_SetDecCallBack(port_, pctest::Collector::Callback, &next), 0);
  ASSERT_EQ(Input(Codes(320, 9), 99), 0);
  // The ring is first in, first out: once the marker arrives, everything before it was decoded.
  ASSERT_TRUE(next.WaitForStamp(99));
  EXPECT_EQ(sink_.Count(), 1u);
}

}  // namespace

namespace {

// The media threads feed frames while the application's thread starts, stops, reopens and
// re-targets the port (TSan in CI watches every shared word). After a callback is replaced the old
// one is never called again.
TEST(PlayCtrlConcurrency, IntakeAndControlFromSeveralThreads) {
  ASSERT_EQ(PC_Init(), 0);
  const int port = PC_GetProt();
  KDX_AUDIO_INFO a = pctest::AudioInfo("PCMU");
  KDX_VIDEO_INFO v = pctest::VideoInfo(352, 288);
  ASSERT_EQ(PC_OpenStream(port, reinterpret_cast<char*>(&v), sizeof v, 0, 0), 0);
  ASSERT_EQ(PC_OpenStream(port, reinterpret_cast<char*>(&a), sizeof a, 1, 0), 0);
  struct Target {
    std::atomic<bool> retired{false};
    std::atomic<int> calls{0};
    std::atomic<int> afterRetired{0};
  } targets[2], spare;
  auto cb = [](int, char*, int, FRAME_INFO*, void* user) -> int {
    auto* t = static_cast<Target*>(user);
    if (t->retired) ++t->afterRetired;
    ++t->calls;
    return 0;
  };
  std::atomic<bool> stop{false};
  std::thread media([&] {
    const std::string audio = Codes(320, 7);
    const std::string video = pctest::VideoFrame(std::string(200, '\x01'));  // not decodable: errors are fine
    for (unsigned i = 0; !stop && i < 200000; ++i) {
      PC_InputAudioData(port, const_cast<char*>(audio.data()), 320, i);
      if (i % 4 == 0) PC_InputVideoData(port, const_cast<char*>(video.data()), static_cast<int>(video.size()), 0, i);
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  for (int round = 0; round < 40; ++round) {
    Target& t = targets[round % 2];
    t.retired = false;
    ASSERT_EQ(PC_SetDecCallBack(port, cb, &t), 0);
    ASSERT_EQ(PC_Play(port, nullptr), 0);
    const int before = t.calls;
    for (int k = 0; k < 2000 && t.calls == before; ++k) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (round % 5 == 0) PC_SnapShot(port, "/nonexistent-dir/x.jpg");
    if (round % 7 == 0) {
      ASSERT_EQ(PC_OpenStream(port, reinterpret_cast<char*>(&a), sizeof a, 1, 0), 0);
    }
    ASSERT_EQ(PC_SetDecCallBack(port, round % 3 ? DecCallBack_t{nullptr} : DecCallBack_t{cb}, round % 3 ? nullptr : &spare), 0);
    t.retired = true;  // replaced: from here on it must not be called
    PC_Stop(port);
  }
  stop = true;
  media.join();
  PC_Free();
  EXPECT_EQ(targets[0].afterRetired + targets[1].afterRetired, 0);
  EXPECT_GT(targets[0].calls + targets[1].calls, 0);
}

}  // namespace
