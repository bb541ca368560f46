// The RTSP client against GStreamer's RTSP server: H.264 (one slice or several per picture) with
// PCMU, over TCP and UDP, without authentication and with Digest. The delivered frames must
// decode without error and match the served frame count.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Funclib/Rtsp/rtspclient.h"
#include "Funclib/Rtsp/rtspcmd.h"
#include "tests/interop/GstRtspServer.h"

namespace {

constexpr int kFrames = 50;

std::mutex g_logMu;
std::vector<std::string> g_log;
void PrintLog(const char* line) {
  std::fprintf(stderr, "rtspclient: %s", line);
  std::lock_guard<std::mutex> l(g_logMu);
  g_log.push_back(line);
}
// Frames the client dropped because packets of them never reached it (a sequence gap, or a
// frame whose end never came).
size_t WireLossReports() {
  std::lock_guard<std::mutex> l(g_logMu);
  size_t n = 0;
  for (auto& s : g_log)
    n += s.find("video packet lost") != std::string::npos || s.find("recv video bad frame") != std::string::npos;
  return n;
}

int ServedCount(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "r");
  if (!f) return -1;
  int n = -1;
  if (std::fscanf(f, "%d", &n) != 1) n = -1;
  std::fclose(f);
  std::remove(file.c_str());
  return n;
}

struct Received {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> video;
  std::vector<int> keys;
  std::vector<uint32_t> ts;
  size_t audioPackets = 0, audioBytes = 0;
  std::vector<__STREAM_AV_PARAM> desc;
  std::vector<unsigned> events;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();

  static long OnData(long, unsigned long type, char* data, unsigned long len, void* ext) {
    auto* r = static_cast<Received*>(static_cast<FRAME_EXTDATA*>(ext)->pUserData);
    std::lock_guard<std::mutex> l(r->mu);
    r->last = std::chrono::steady_clock::now();
    if (type == 0) {
      r->video.emplace_back(data, data + len);
      r->keys.push_back(static_cast<FRAME_EXTDATA*>(ext)->bIsKey);
      r->ts.push_back(static_cast<uint32_t>(static_cast<FRAME_EXTDATA*>(ext)->timestamp));
    } else if (type == 1) {
      ++r->audioPackets;
      r->audioBytes += len;
    } else if (type == 2) {
      __STREAM_AV_PARAM p;
      std::memcpy(&p, data, sizeof p);
      r->desc.push_back(p);
    }
    return 0;
  }
  static int OnEvent(unsigned, unsigned code, const unsigned char*, int, void* user) {
    auto* r = static_cast<Received*>(user);
    std::lock_guard<std::mutex> l(r->mu);
    r->events.push_back(code);
    return 0;
  }
};

// Decodes the frames with libavcodec: the number of pictures, or -1 on a decoding error.
int DecodeAll(const std::vector<std::vector<uint8_t>>& frames) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return -1;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->err_recognition = AV_EF_EXPLODE;
  if (avcodec_open2(ctx, codec, nullptr) < 0) return -1;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* pic = av_frame_alloc();
  int pictures = 0, errors = 0;
  auto drain = [&] {
    int r;
    while ((r = avcodec_receive_frame(ctx, pic)) == 0) {
      if (pic->decode_error_flags) ++errors;
      ++pictures;
    }
    if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) ++errors;
  };
  for (auto& f : frames) {
    av_new_packet(pkt, static_cast<int>(f.size()));
    std::memcpy(pkt->data, f.data(), f.size());
    if (avcodec_send_packet(ctx, pkt) < 0) ++errors;
    av_packet_unref(pkt);
    drain();
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&pic);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return errors ? -1 : pictures;
}

struct Case {
  const char* name;
  const char* addr;
  unsigned transport;  // 1 TCP, else UDP
  unsigned portbase;
  bool digest;
  bool sliced;
};

class Gst : public ::testing::TestWithParam<Case> {};

TEST_P(Gst, FramesDecodeAndMatchTheServedCount) {
  const Case& c = GetParam();
  orvtest::GstRtspServerProcess server;
  {
    std::lock_guard<std::mutex> l(g_logMu);
    g_log.clear();
  }
  setlogcallback(PrintLog);
  const std::string countFile = std::string(ORV_BINARY_DIR) + "/gst-served-" + c.name + ".txt";
  std::vector<std::string> args = {"--frames", std::to_string(kFrames), "--protocols", c.transport == 1 ? "tcp" : "udp",
                                   "--count-file", countFile};
  if (c.sliced) args.push_back("--sliced");
  if (c.digest) args.insert(args.end(), {"--user", "viewer", "--password", "pa55word"});
  auto st = server.Start(c.addr, args);
  if (st == orvtest::GstRtspServerProcess::State::kMissing) GTEST_SKIP() << "GStreamer RTSP server not usable: " << server.Message();
  ASSERT_EQ(st, orvtest::GstRtspServerProcess::State::kReady) << server.Message();

  // This server builds its pipeline when asked to describe the stream: on a loaded machine that
  // takes seconds, past the ten short reply waits a camera is given.
  struct ReplyWait {
    int old = rtsp::g_replywait_ms.exchange(1500);
    ~ReplyWait() { rtsp::g_replywait_ms = old; }
  } replyWait;
  Received r;
  std::string url = server.Url(), user = c.digest ? "viewer" : "", pass = c.digest ? "pa55word" : "";
  // The client's silence rule is set beyond the waits below: a server stalled for seconds by a
  // loaded machine must not make the client leave before the clip is in.
  realplay_param_ p = {&url[0], &user[0], &pass[0], 0, c.transport, c.portbase, 0, 40, 0,
                       Received::OnEvent, Received::OnData, &r};
  long h = realplay(&p);
  ASSERT_NE(h, 0);
  // Until the whole clip is in, or nothing has come for 10 s (bounded by 30 s in all): on a
  // loaded machine the server's own pipeline can stall for seconds between frames.
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> l(r.mu);
    auto now = std::chrono::steady_clock::now();
    if (r.video.size() >= static_cast<size_t>(kFrames) - 1 && now - r.last > std::chrono::milliseconds(500)) break;
    if (now - start > std::chrono::seconds(30) || (!r.video.empty() && now - r.last > std::chrono::seconds(10))) break;
  }
  EXPECT_EQ(stopplay(h), 1);
  server.Stop();
  const int served = ServedCount(countFile);
  setlogcallback(nullptr);
  std::lock_guard<std::mutex> l(r.mu);
  ASSERT_GE(r.events.size(), 2u);
  EXPECT_EQ(r.events[0], 0u);
  EXPECT_EQ(r.events[1], 2u);
  ASSERT_EQ(r.desc.size(), 1u);
  EXPECT_EQ(r.desc[0].bHaveVideo, 1);
  EXPECT_EQ(r.desc[0].bHaveAudio, 1);
  EXPECT_EQ(r.desc[0].videoParam.width, 320);
  EXPECT_EQ(r.desc[0].videoParam.height, 240);
  EXPECT_GT(r.desc[0].videoParam.configLen, 8);
  EXPECT_STREQ(r.desc[0].audioParam.codec, "PCMU");
  // The server's source makes kFrames pictures; what it sent is what must arrive, every one.
  // Over UDP a loaded machine may drop datagrams before the client reads them: then the frames
  // they belonged to may be missing, but only when the client saw the loss (a frame lost
  // without a gap in the packets is the client's own fault), and every frame delivered is a
  // whole picture that decodes without error once the pictures it refers to have come.
  ASSERT_GE(served, kFrames - 2);
  ASSERT_FALSE(r.keys.empty());
  EXPECT_EQ(r.keys[0], 1);
  const size_t lossReports = c.transport == 1 ? 0 : WireLossReports();
  if (lossReports == 0) {
    EXPECT_EQ(r.video.size(), static_cast<size_t>(served));
    EXPECT_EQ(DecodeAll(r.video), served);
  } else {
    EXPECT_LT(r.video.size(), static_cast<size_t>(served));
    // Runs that begin with a key frame and lack no frame (25 frames a second at 90 kHz).
    std::vector<std::vector<uint8_t>> run;
    size_t decoded = 0, checked = 0;
    auto finish = [&] {
      if (run.empty()) return;
      EXPECT_EQ(DecodeAll(run), static_cast<int>(run.size()));
      decoded += run.size();
      run.clear();
    };
    for (size_t i = 0; i < r.video.size(); ++i) {
      bool follows = i > 0 && r.ts[i] - r.ts[i - 1] == 3600u;
      if (r.keys[i] == 1 && !follows) finish();
      if (r.keys[i] == 1 || (follows && !run.empty())) {
        run.push_back(r.video[i]);
        ++checked;
      } else {
        finish();
      }
    }
    finish();
    EXPECT_EQ(decoded, checked);
    EXPECT_GT(decoded, 0u);
  }
  EXPECT_GT(r.audioPackets, 0u);
}

// UDP port bases below the ephemeral range (the server's own UDP ports come from it). The UDP
// cases serve on 127.0.0.1: the server's media sockets are bound to no address, so on loopback
// its datagrams leave from 127.0.0.1 whatever address it listens on, and the client takes media
// only from the address it reached the server at.
INSTANTIATE_TEST_SUITE_P(Rtsp, Gst,
                         ::testing::Values(Case{"Tcp", "127.0.7.101", 1, 0, false, false},
                                           Case{"Udp", "127.0.0.1", 0, 27710, false, false},
                                           Case{"TcpDigest", "127.0.7.103", 1, 0, true, false},
                                           Case{"UdpDigest", "127.0.0.1", 0, 27720, true, false},
                                           Case{"TcpSliced", "127.0.7.105", 1, 0, false, true},
                                           Case{"UdpSlicedDigest", "127.0.0.1", 0, 27730, true, true}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(GstAuth, WrongPasswordEndsInTheAuthenticationEvent) {
  orvtest::GstRtspServerProcess server;
  auto st = server.Start("127.0.7.107", {"--user", "viewer", "--password", "pa55word"});
  if (st == orvtest::GstRtspServerProcess::State::kMissing) GTEST_SKIP() << "GStreamer RTSP server not usable: " << server.Message();
  ASSERT_EQ(st, orvtest::GstRtspServerProcess::State::kReady) << server.Message();
  Received r;
  std::string url = server.Url(), user = "viewer", pass = "wrong";
  realplay_param_ p = {&url[0], &user[0], &pass[0], 0, 1, 0, /*reconnect=*/1, 5, 0, Received::OnEvent, Received::OnData, &r};
  long h = realplay(&p);
  ASSERT_NE(h, 0);
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::lock_guard<std::mutex> l(r.mu);
    if (!r.events.empty() && r.events.back() == 6) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(stopplay(h), 1);
  std::lock_guard<std::mutex> l(r.mu);
  EXPECT_EQ(r.events, (std::vector<unsigned>{0, 3, 6, 5}));
  EXPECT_TRUE(r.video.empty());
}

}  // namespace
