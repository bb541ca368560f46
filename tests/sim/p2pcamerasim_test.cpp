// The kit camera simulator's stream description and pace: the description tells the clip's own
// picture size and rate and each parameter set once, and the frames come at the announced rate
// however late the waits between them end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/P2PCameraSim.h"
#include "sim/RtspSim.h"
#include "tests/support/Files.h"

using namespace std::chrono_literals;

namespace {

std::string FramedRequest(const std::string& type, const std::string& code) {
  std::string payload = orvsim::P2PCameraCore::Envelope(type, code, "0", "");
  return orvsim::P2PCameraCore::FrameHead(static_cast<int32_t>(payload.size())) + payload;
}

std::string AttrOf(const std::string& text, const std::string& name) {
  size_t a = text.find(" " + name + "=\"");
  if (a == std::string::npos) return std::string();
  a += name.size() + 3;
  return text.substr(a, text.find('"', a) - a);
}

// The reply to a stream start: the description the camera gives for its clip.
std::string DescriptionFor(const std::vector<orvsim::H264AccessUnit>& clip, int fps) {
  std::vector<std::string> sent;
  orvsim::P2PCameraCore camera({[&](orvsim::P2PCameraCore::Link, const std::string& p) {
                                  sent.push_back(p);
                                  return true;
                                },
                                nullptr, nullptr});
  camera.SetClip(clip, fps);
  camera.OnSessionStart();
  std::string req = FramedRequest("LIVE_STREAM_MESSAGE", "CMD_STREAM_START");
  camera.OnBytes(req.data(), req.size());
  for (const auto& p : sent)
    if (p.find("CMD_STREAM_START") != std::string::npos) return p;
  return std::string();
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char h[3];
  for (uint8_t c : bytes) {
    std::snprintf(h, sizeof h, "%02x", c);
    out += h;
  }
  return out;
}

struct ClipCase {
  int width, height, rate;
};

class CameraDescription : public ::testing::TestWithParam<ClipCase> {};

TEST_P(CameraDescription, TellsTheClipsSizeAndRateAndEachParameterSetOnce) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg to make the clip";
  const ClipCase c = GetParam();
  orvtest::TempDir dir;
  std::string es = dir.path + "/clip.h264";
  // Key frames every 5 pictures, each with its parameter sets in front of it.
  std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(c.width) + "x" +
                    std::to_string(c.height) + ":rate=" + std::to_string(c.rate) +
                    " -frames:v 20 -c:v libx264 -preset ultrafast -bf 0 -g 5 -x264-params repeat-headers=1 -f h264 '" +
                    es + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto clip = orvsim::LoadAnnexB(es);
  ASSERT_FALSE(clip.empty());
  std::vector<std::vector<uint8_t>> sps, pps;
  int keyFramesWithSets = 0;
  for (const auto& au : clip)
    for (const auto& n : au.nals) {
      if ((n[0] & 0x1F) == 7) ++keyFramesWithSets;
      if ((n[0] & 0x1F) == 7 && sps.empty()) sps.push_back(n);
      if ((n[0] & 0x1F) == 8 && pps.empty()) pps.push_back(n);
    }
  ASSERT_GE(keyFramesWithSets, 3) << "the clip should repeat its parameter sets";
  ASSERT_EQ(sps.size(), 1u);
  ASSERT_EQ(pps.size(), 1u);

  // The rate given to the camera is only the fallback: the clip's own timing wins.
  std::string desc = DescriptionFor(clip, 25 == c.rate ? 30 : 25);
  ASSERT_FALSE(desc.empty());
  EXPECT_EQ(AttrOf(desc, "Width"), std::to_string(c.width)) << desc;
  EXPECT_EQ(AttrOf(desc, "Height"), std::to_string(c.height)) << desc;
  EXPECT_EQ(AttrOf(desc, "Framerate"), std::to_string(c.rate)) << desc;
  EXPECT_EQ(AttrOf(desc, "Config"), "00000001" + Hex(sps[0]) + "00000001" + Hex(pps[0]));
}

INSTANTIATE_TEST_SUITE_P(Clips, CameraDescription,
                         ::testing::Values(ClipCase{176, 144, 25}, ClipCase{320, 240, 10}, ClipCase{640, 360, 30},
                                           ClipCase{350, 202, 15}));

TEST(CameraDescriptionBundled, TheBundledClipIsDescribedAsItIs) {
  auto clip = orvsim::LoadAnnexB(std::string(ORV_TEST_DATA) + "/clip.h264");
  ASSERT_FALSE(clip.empty());
  std::string desc = DescriptionFor(clip, 25);
  EXPECT_EQ(AttrOf(desc, "Width"), "176");
  EXPECT_EQ(AttrOf(desc, "Height"), "144");
  EXPECT_EQ(AttrOf(desc, "Framerate"), "25");
  // One sequence and one picture parameter set: two start codes.
  std::string config = AttrOf(desc, "Config");
  size_t starts = 0;
  for (size_t at = config.find("00000001"); at != std::string::npos; at = config.find("00000001", at + 8)) ++starts;
  EXPECT_EQ(starts, 2u) << config;
}

// The camera's send loop as the kit camera runs it: a wait for events of at most 20 ms that ends
// up to `late` after it was due (a loaded machine), then a frame when one is due. Frames sent in
// `span` of the simulated clock.
int FramesSent(std::chrono::milliseconds period, std::chrono::milliseconds late, std::chrono::milliseconds span) {
  using Clock = orvsim::FramePacer::Clock;
  Clock::time_point now{};
  orvsim::FramePacer pacer(now);
  int frames = 0, step = 0;
  while (now < Clock::time_point{} + span) {
    auto wait = pacer.WaitFor(now, 20ms);
    EXPECT_LE(wait, 20ms);
    now += wait + std::chrono::milliseconds(late.count() * (step++ % 3) / 2);  // late by 0, half or all
    if (pacer.Due(now, period)) ++frames;
  }
  return frames;
}

TEST(CameraPace, FramesComeAtTheAnnouncedRateThoughTheWaitsEndLate) {
  for (auto late : {0ms, 3ms, 9ms, 15ms}) {
    SCOPED_TRACE(late.count());
    int frames = FramesSent(40ms, late, 10s);
    EXPECT_GE(frames, 249);
    EXPECT_LE(frames, 251);
  }
}

TEST(CameraPace, ASenderFarBehindStartsAfreshInsteadOfBursting) {
  using Clock = orvsim::FramePacer::Clock;
  Clock::time_point t0{};
  orvsim::FramePacer pacer(t0);
  EXPECT_TRUE(pacer.Due(t0, 40ms));
  EXPECT_FALSE(pacer.Due(t0 + 39ms, 40ms));
  // A stall of a second: one frame now, the next a period later, not 25 at once.
  EXPECT_TRUE(pacer.Due(t0 + 1000ms, 40ms));
  EXPECT_FALSE(pacer.Due(t0 + 1001ms, 40ms));
  EXPECT_EQ(pacer.WaitFor(t0 + 1001ms, 100ms), 39ms);
  EXPECT_TRUE(pacer.Due(t0 + 1040ms, 40ms));
}

// A recorder is watched one channel per kit session: each session asks for its own stream, gets
// its replies and frames on itself, and a stop or an end on one leaves the others streaming.
TEST(CameraSessions, EachSessionHasAStreamOfItsOwn) {
  using Link = orvsim::P2PCameraCore::Link;
  std::vector<std::pair<Link, std::string>> sent;
  orvsim::P2PCameraCore camera({[&](Link l, const std::string& p) {
                                  sent.emplace_back(l, p);
                                  return true;
                                },
                                nullptr, nullptr});
  camera.SetClip(orvsim::LoadAnnexB(std::string(ORV_TEST_DATA) + "/clip.h264"), 25);
  auto ask = [&](Link l, const std::string& code) {
    std::string req = FramedRequest("LIVE_STREAM_MESSAGE", code);
    camera.OnBytes(req.data(), req.size(), l);
  };
  // Video frames each link got from one tick, by the frame index of their trailing block.
  auto tick = [&] {
    sent.clear();
    camera.Tick();
    std::map<Link, std::vector<uint32_t>> video;
    for (const auto& s : sent) {
      const std::string& p = s.second;
      if (p.size() < 32 || p.compare(0, 4, "\x4D\x3C\x2B\x1A", 4) != 0 || p[5] == 2) continue;
      uint32_t index;
      std::memcpy(&index, p.data() + p.size() - 8, 4);
      video[s.first].push_back(index);
    }
    return video;
  };
  camera.OnSessionStart(1);
  camera.OnSessionStart(2);
  EXPECT_TRUE(tick().empty()) << "nothing streams before a stream is asked for";
  ask(1, "CMD_STREAM_START");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, 1u) << "the reply goes to the session that asked";
  EXPECT_NE(sent[0].second.find("CMD_STREAM_START"), std::string::npos);
  auto v = tick();
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(v[1], std::vector<uint32_t>{1});
  ask(2, "CMD_STREAM_START");
  v = tick();
  EXPECT_EQ(v[1], std::vector<uint32_t>{2});
  EXPECT_EQ(v[2], std::vector<uint32_t>{1}) << "the second session's stream starts at its own beginning";
  ask(1, "CMD_STREAM_STOP");
  v = tick();
  EXPECT_EQ(v.count(1), 0u);
  EXPECT_EQ(v[2], std::vector<uint32_t>{2});
  camera.OnSessionEnd(2);
  EXPECT_TRUE(tick().empty());
  EXPECT_FALSE(camera.Streaming());
  // Bytes of a session the camera does not hold are dropped.
  ask(9, "CMD_STREAM_START");
  EXPECT_EQ(camera.ReceivedOf("LIVE_STREAM_MESSAGE", "CMD_STREAM_START").size(), 2u);
}

}  // namespace
