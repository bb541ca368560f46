// RTSP client sessions end to end against the scripted RTSP server on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Funclib/Rtsp/rtspclient.h"
#include "Funclib/Rtsp/rtspcmd.h"
#include "sim/RtspSim.h"

namespace {

using orvsim::RtspSim;

std::mutex g_logMu;
std::vector<std::string> g_log;
void Sink(const char* line) {
  std::lock_guard<std::mutex> l(g_logMu);
  g_log.push_back(line);
}
std::vector<std::string> Log() {
  std::lock_guard<std::mutex> l(g_logMu);
  return g_log;
}
bool Logged(const std::string& part) {
  for (auto& s : Log())
    if (s.find(part) != std::string::npos) return true;
  return false;
}

const std::vector<orvsim::H264AccessUnit>& Clip() {
  static auto c = orvsim::LoadAnnexB(ORV_TEST_DATA "/clip.h264");
  return c;
}

struct Client {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> video;
  std::vector<int> keys;
  std::vector<uint32_t> vts;
  std::vector<std::vector<uint8_t>> audio;
  std::vector<__STREAM_AV_PARAM> desc;
  std::vector<unsigned> events;
  long handle = 0;

  static long OnData(long, unsigned long type, char* data, unsigned long len, void* ext) {
    auto* e = static_cast<FRAME_EXTDATA*>(ext);
    auto* c = static_cast<Client*>(e->pUserData);
    std::lock_guard<std::mutex> l(c->mu);
    if (type == 0) {
      c->video.emplace_back(data, data + len);
      c->keys.push_back(e->bIsKey);
      c->vts.push_back(static_cast<uint32_t>(e->timestamp));
    } else if (type == 1) {
      c->audio.emplace_back(data, data + len);
    } else if (type == 2 && len == sizeof(__STREAM_AV_PARAM)) {
      __STREAM_AV_PARAM p;
      std::memcpy(&p, data, sizeof p);
      c->desc.push_back(p);
    }
    return 0;
  }
  static int OnEvent(unsigned, unsigned code, const unsigned char* data, int len, void* user) {
    auto* c = static_cast<Client*>(user);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0);
    std::lock_guard<std::mutex> l(c->mu);
    c->events.push_back(code);
    return 0;
  }
  long Play(const std::string& url, unsigned transport = 1, unsigned portbase = 0, unsigned reconnect = 0,
            unsigned nodata = 5, unsigned delay = 0, const char* user = "", const char* pass = "", unsigned sub = 0) {
    std::string u = url, us = user, pw = pass;
    realplay_param_ p;
    p.url = &u[0];
    p.user = &us[0];
    p.password = &pw[0];
    p.substream = sub;
    p.transport = transport;
    p.rtpportbase = portbase;
    p.reconnect = reconnect;
    p.nodatatimeout = nodata;
    p.reconnectdelay = delay;
    p.eventcb = OnEvent;
    p.datacb = OnData;
    p.user_data = this;
    handle = realplay(&p);
    return handle;
  }
  int Stop() {
    int r = stopplay(handle);
    handle = 0;
    return r;
  }
  bool Wait(const std::function<bool()>& pred, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> l(mu);
        if (pred()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> l(mu);
    return pred();
  }
  size_t Count(unsigned code) {
    size_t n = 0;
    for (unsigned e : events) n += e == code;
    return n;
  }
  ~Client() {
    if (handle) stopplay(handle);
  }
};

class Session : public ::testing::Test {
 protected:
  void SetUp() override { setlogcallback(Sink); }
  void TearDown() override {
    sim.Stop();
    setlogcallback(nullptr);
    // Nothing secret ever reached the log.
    for (auto& l : Log()) {
      EXPECT_EQ(l.find("Secr3t"), std::string::npos) << l;
      EXPECT_EQ(l.find("response=\"0"), std::string::npos);
    }
  }
  void Serve(const RtspSim::Script& s, const char* addr, std::vector<orvsim::H264AccessUnit> video = Clip()) {
    sim.SetScript(s);
    sim.SetVideo(video);
    ASSERT_TRUE(sim.Start(addr, 0));
  }
  std::vector<std::string> Methods() {
    std::vector<std::string> m;
    for (auto& r : sim.Requests()) m.push_back(r.method);
    return m;
  }
  RtspSim sim;
  Client c;
};

void ExpectWholeClip(Client& c) {
  const auto& clip = Clip();
  std::lock_guard<std::mutex> l(c.mu);
  ASSERT_EQ(c.video.size(), clip.size());
  for (size_t i = 0; i < clip.size(); ++i) {
    EXPECT_EQ(c.video[i], orvsim::AnnexB4(clip[i])) << "frame " << i;
    EXPECT_EQ(c.keys[i], clip[i].key ? 1 : 0) << "frame " << i;
  }
}

TEST_F(Session, PlaysOverTcpAndEndsWithTeardownAndBye) {
  RtspSim::Script s;
  Serve(s, "127.0.7.1");
  ASSERT_NE(c.Play(sim.Url()), 0);
  ASSERT_TRUE(c.Wait([&] { return c.video.size() >= Clip().size() && c.audio.size() >= Clip().size(); }));
  // A receiver report answering a video sender report: the source, LSR from the report's NTP
  // time, the extended highest sequence past the wrap, nothing lost.
  auto u32 = [](const std::vector<uint8_t>& p, size_t o) {
    return (static_cast<uint32_t>(p[o]) << 24) | (static_cast<uint32_t>(p[o + 1]) << 16) | (p[o + 2] << 8) | p[o + 3];
  };
  std::vector<uint8_t> rr;
  ASSERT_TRUE(sim.WaitFor([&] {
    for (auto& p : sim.RtcpReceived())
      if (p.size() == 60 && p[0] == 0x81 && p[1] == 201 && u32(p, 8) == 0x11223344 && u32(p, 24) != 0 &&
          u32(p, 16) >= 65536) {
        rr = p;
        return true;
      }
    return false;
  }, 3000));
  EXPECT_EQ(u32(rr, 24) & 0xffff, 0x1234u);
  EXPECT_EQ((u32(rr, 24) >> 16) % 10, 9u);  // the simulator's NTP seconds end in the frame number
  EXPECT_EQ(u32(rr, 12), 0u);
  EXPECT_EQ(c.Stop(), 1);
  ExpectWholeClip(c);
  {
    std::lock_guard<std::mutex> l(c.mu);
    for (size_t i = 1; i < c.vts.size(); ++i) EXPECT_EQ(c.vts[i] - c.vts[i - 1], 3600u);
    EXPECT_EQ(c.vts[0], s.firstTs);
    ASSERT_EQ(c.audio[3].size(), 320u);
    EXPECT_EQ(c.audio[3][0], 3);
    EXPECT_EQ(c.audio[3][319], static_cast<uint8_t>(3 + 319));
    // The description of a standard server: size and configuration from the parameter sets.
    ASSERT_EQ(c.desc.size(), 1u);
    const __STREAM_AV_PARAM& d = c.desc[0];
    EXPECT_EQ(d.bHaveVideo, 1);
    EXPECT_EQ(d.bHaveAudio, 1);
    EXPECT_STREQ(d.videoParam.codec, "H264");
    EXPECT_EQ(d.videoParam.width, 176);
    EXPECT_EQ(d.videoParam.height, 144);
    EXPECT_EQ(d.videoParam.framerate, 25);
    EXPECT_GT(d.videoParam.configLen, 8);
    EXPECT_STREQ(d.audioParam.codec, "PCMU");
    EXPECT_EQ(d.audioParam.samplerate, 8000);
    // Connected, playing; then the stream thread's end and the stop.
    ASSERT_GE(c.events.size(), 4u);
    EXPECT_EQ(c.events[0], 0u);
    EXPECT_EQ(c.events[1], 2u);
    EXPECT_EQ(c.events[c.events.size() - 2], 6u);
    EXPECT_EQ(c.events.back(), 5u);
  }
  auto reqs = sim.Requests();
  EXPECT_EQ(Methods(), (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "SETUP", "PLAY", "TEARDOWN"}));
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].Header("CSeq"), std::to_string(i + 1));
    EXPECT_EQ(reqs[i].Header("User-Agent"), "VELMAR RTSP Client");
    EXPECT_EQ(reqs[i].Header("Authorization"), "");
    // The session identifier as the server's text, from the second SETUP on.
    EXPECT_EQ(reqs[i].Header("Session"), i >= 3 ? "9ac1F0e7-Live" : "") << reqs[i].method;
  }
  EXPECT_EQ(reqs[2].uri, sim.Url() + "/trackID=1");
  EXPECT_EQ(reqs[3].uri, sim.Url() + "/trackID=2");
  EXPECT_EQ(reqs[2].Header("Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
  EXPECT_EQ(reqs[3].Header("Transport"), "RTP/AVP/TCP;unicast;interleaved=2-3");
  EXPECT_EQ(reqs[4].Header("Range"), "npt=0.000-");
  EXPECT_TRUE(Logged("ipc has disable auth, pass it"));
  ASSERT_TRUE(sim.WaitFor([&] {
    int byes = 0;
    for (auto& p : sim.RtcpReceived()) byes += p.size() == 8 && p[0] == 0x81 && p[1] == 203;
    return byes == 2;
  }, 2000));
}

struct Variant {
  const char* name;
  const char* addr;
  unsigned transport;
  unsigned portbase;
  std::function<void(RtspSim::Script&)> script;
};

class Variants : public Session, public ::testing::WithParamInterface<Variant> {};

TEST_P(Variants, EveryFrameArrivesWhole) {
  RtspSim::Script s;
  GetParam().script(s);
  Serve(s, GetParam().addr);
  ASSERT_NE(c.Play(sim.Url(), GetParam().transport, GetParam().portbase), 0);
  ASSERT_TRUE(c.Wait([&] { return c.video.size() >= Clip().size() && c.audio.size() >= Clip().size(); })) << c.video.size();
  if (GetParam().transport != 1) {
    // The video's RTP socket can hold a key frame's burst and what follows it (4 MiB), unless the
    // system's limit is lower.
    int rtpFd = reinterpret_cast<rtsp::rtsp_ctx_*>(c.handle)->udpfd[0];
    int size = 0;
    socklen_t sl = sizeof size;
    ASSERT_EQ(getsockopt(rtpFd, SOL_SOCKET, SO_RCVBUF, &size, &sl), 0);
    long limit = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
      if (std::fscanf(f, "%ld", &limit) != 1) limit = 0;
      std::fclose(f);
    }
    ASSERT_GT(limit, 0);
    EXPECT_GE(size / 2, std::min<long>(4 << 20, limit));
    // Receiver reports on the RTCP socket after the server's sender reports.
    EXPECT_TRUE(sim.WaitFor([&] {
      for (auto& p : sim.RtcpReceived())
        if (p.size() == 60 && p[1] == 201) return true;
      return false;
    }, 3000));
  }
  c.Stop();
  ExpectWholeClip(c);
  EXPECT_EQ(c.audio.size(), Clip().size());
}

// UDP port bases lie below the system's ephemeral range, so no other socket of a parallel test
// holds them.
INSTANTIATE_TEST_SUITE_P(
    Rtsp, Variants,
    ::testing::Values(
        Variant{"SplitRepliesAndRtpBehindPlay", "127.0.7.2", 1, 0,
                [](RtspSim::Script& s) {
                  s.faults.splitBytes = 300;  // replies, and the RTP behind PLAY, in pieces
                  s.faults.splitPauseMs = 5;
                  s.rtpBehindPlay = true;
                }},
        Variant{"CsrcExtensionPadding", "127.0.7.3", 1, 0, [](RtspSim::Script& s) { s.csrcEvery = 3; }},
        Variant{"SmallPacketsNoStapA", "127.0.7.4", 1, 0,
                [](RtspSim::Script& s) {
                  s.stapA = false;
                  s.mtu = 100;
                }},
        Variant{"SessionIdWithLeadingZeros", "127.0.7.5", 1, 0,
                [](RtspSim::Script& s) {
                  s.session = "000420";
                  s.sessionTimeoutParam = false;
                  s.rtpInfo = false;
                }},
        Variant{"Udp", "127.0.7.6", 0, 27610, [](RtspSim::Script&) {}},
        Variant{"UdpCsrcExtensionPadding", "127.0.7.7", 0, 27620, [](RtspSim::Script& s) { s.csrcEvery = 2; }}),
    [](const ::testing::TestParamInfo<Variant>& i) { return std::string(i.param.name); });

TEST_F(Session, CameraSdpWithOwnAttributesAndAbsoluteControls) {
  RtspSim::Script s;
  s.sdp =
      "v=0\r\no=- 0 0 IN IP4 127.0.7.20\r\ns=cam\r\nt=0 0\r\n"
      "m=audio 0 RTP/AVP 0\r\na=control:%URL%/trackID=2\r\n"
      "m=video 0 RTP/AVP 96\r\nb=AS:768\r\na=rtpmap:96 H264/90000\r\na=x-dimensions:352,288\r\na=x-framerate: 12\r\n"
      "a=fmtp:96 config=00000001674d;packetization-mode=1\r\na=control:%URL%/trackID=1\r\n";
  Serve(s, "127.0.7.20");
  ASSERT_NE(c.Play(sim.Url()), 0);
  ASSERT_TRUE(c.Wait([&] { return c.video.size() >= Clip().size() && c.audio.size() >= Clip().size(); }));
  c.Stop();
  ExpectWholeClip(c);
  ASSERT_EQ(c.desc.size(), 1u);
  const NetSDK_VIDEO_PARAM& v = c.desc[0].videoParam;
  EXPECT_EQ(v.width, 352);
  EXPECT_EQ(v.height, 288);
  EXPECT_EQ(v.framerate, 12);
  EXPECT_EQ(v.bitrate, 768);
  EXPECT_EQ(v.configLen, 6);
  EXPECT_STREQ(c.desc[0].audioParam.codec, "PCMU");  // from the static table: no rtpmap
  EXPECT_EQ(c.desc[0].audioParam.bitrate, 64000);
  auto reqs = sim.Requests();
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(reqs[2].uri, sim.Url() + "/trackID=1");
  EXPECT_EQ(reqs[3].uri, sim.Url() + "/trackID=2");
}

TEST_F(Session, LossAndReorderingDropOnlyDamagedFrames) {
  RtspSim::Script s;
  s.dropPackets = {20};
  s.swapPackets = {60};
  Serve(s, "127.0.7.8");
  ASSERT_NE(c.Play(sim.Url()), 0);
  ASSERT_TRUE(c.Wait([&] { return sim.FramesSent() >= static_cast<int>(Clip().size()) && c.audio.size() >= Clip().size(); }));
  c.Stop();
  // Every delivered frame is a whole frame of the clip, in order; the damaged ones are missing.
  std::lock_guard<std::mutex> l(c.mu);
  const auto& clip = Clip();
  size_t k = 0;
  for (auto& f : c.video) {
    while (k < clip.size() && orvsim::AnnexB4(clip[k]) != f) ++k;
    ASSERT_LT(k, clip.size()) << "a delivered frame is not a frame of the clip";
    ++k;
  }
  EXPECT_GE(c.video.size(), clip.size() - 4);
  // The receiver reports count the lost packet.
  bool counted = false;
  for (auto& p : sim.RtcpReceived())
    if (p.size() == 60 && p[1] == 201 && p[8] == 0x11 && ((p[13] << 16) | (p[14] << 8) | p[15]) >= 1) counted = true;
  EXPECT_TRUE(counted);
  EXPECT_LT(c.video.size(), clip.size());
  EXPECT_EQ(c.video.back(), orvsim::AnnexB4(clip.back()));
}

TEST_F(Session, DigestAuthentication) {
  RtspSim::Script s;
  s.user = "admin";
  s.password = "Secr3t";
  s.nonceBeforeRealm = true;
  Serve(s, "127.0.7.9");
  ASSERT_NE(c.Play(sim.Url(), 1, 0, 0, 5, 0, "admin", "Secr3t"), 0);
  ASSERT_TRUE(c.Wait([&] { return c.video.size() >= Clip().size(); }));
  c.Stop();
  ExpectWholeClip(c);
  auto reqs = sim.Requests();
  EXPECT_EQ(Methods(), (std::vector<std::string>{"OPTIONS", "DESCRIBE", "DESCRIBE", "SETUP", "SETUP", "PLAY", "TEARDOWN"}));
  EXPECT_EQ(reqs[1].Header("Authorization"), "");
  for (size_t i = 2; i < reqs.size(); ++i) {
    std::string a = reqs[i].Header("Authorization");
    EXPECT_EQ(a.compare(0, 16, "Digest username="), 0) << reqs[i].method;
    EXPECT_NE(a.find("uri=\"" + sim.Url() + "\""), std::string::npos) << a;
  }
  // The whole texts, byte for byte, as the server received them. The Digest response is the
  // server's own computation (RFC 2617 without qop, the session URL as the digest URI).
  const std::string url = sim.Url(), ua = "User-Agent: VELMAR RTSP Client\r\n";
  auto auth = [&](const std::string& method) {
    const std::string ha1 = RtspSim::Md5Hex("admin:" + s.realm + ":Secr3t");
    const std::string ha2 = RtspSim::Md5Hex(method + ":" + url);
    return "Authorization: Digest username=\"admin\", realm=\"" + s.realm + "\", nonce=\"" + s.nonce + "\", uri=\"" +
           url + "\", response=\"" + RtspSim::Md5Hex(ha1 + ":" + s.nonce + ":" + ha2) + "\"\r\n";
  };
  const std::string session = "Session: " + s.session + "\r\n";
  const std::string expected[] = {
      "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n" + ua + "\r\n",
      "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\n" + ua + "Accept: application/sdp\r\n\r\n",
      "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 3\r\nAccept: application/sdp\r\n" + auth("DESCRIBE") + ua + "\r\n",
      "SETUP " + url + "/trackID=1 RTSP/1.0\r\nCSeq: 4\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n" +
          auth("SETUP") + ua + "\r\n",
      "SETUP " + url + "/trackID=2 RTSP/1.0\r\nCSeq: 5\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n" +
          session + auth("SETUP") + ua + "\r\n",
      "PLAY " + url + " RTSP/1.0\r\nCSeq: 6\r\n" + session + "Range: npt=0.000-\r\n" + auth("PLAY") + ua + "\r\n",
  };
  ASSERT_GE(reqs.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(reqs[i].text, expected[i]) << reqs[i].method;
}

TEST_F(Session, WrongPasswordEndsInTheAuthenticationEventNotALoop) {
  RtspSim::Script s;
  s.user = "admin";
  s.password = "right";
  Serve(s, "127.0.7.10");
  ASSERT_NE(c.Play(sim.Url(), 1, 0, /*reconnect=*/1, 5, 0, "admin", "Secr3t"), 0);
  ASSERT_TRUE(c.Wait([&] { return c.Count(6) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sim.Connections(), 1);
  EXPECT_EQ(Methods(), (std::vector<std::string>{"OPTIONS", "DESCRIBE", "DESCRIBE"}));
  EXPECT_EQ(c.Stop(), 1);
  EXPECT_EQ(c.events, (std::vector<unsigned>{0, 3, 6, 5}));
  EXPECT_TRUE(c.video.empty());
  EXPECT_TRUE(Logged("authentication refused"));
}

TEST_F(Session, SilentServerTimesOutAndReconnects) {
  RtspSim::Script s;
  s.fault = RtspSim::Fault::kSilentAfterPlay;
  Serve(s, "127.0.7.11");
  ASSERT_NE(c.Play(sim.Url(), 1, 0, 1, /*nodata=*/1, 0), 0);
  ASSERT_TRUE(sim.WaitFor([&] { return sim.Connections() >= 2; }, 6000));
  c.Stop();
  std::lock_guard<std::mutex> l(c.mu);
  ASSERT_GE(c.events.size(), 5u);
  EXPECT_EQ(std::vector<unsigned>(c.events.begin(), c.events.begin() + 5), (std::vector<unsigned>{0, 2, 4, 5, 0}));
  EXPECT_TRUE(Logged("no pack long time"));
}

TEST_F(Session, SilentUdpServerTimesOutWithoutDisconnectEvent) {
  RtspSim::Script s;
  s.fault = RtspSim::Fault::kSilentAfterPlay;
  Serve(s, "127.0.7.12");
  ASSERT_NE(c.Play(sim.Url(), 0, 27630, 0, /*nodata=*/1, 0), 0);
  ASSERT_TRUE(c.Wait([&] { return c.Count(6) == 1; }, 6000));
  c.Stop();
  EXPECT_EQ(c.events, (std::vector<unsigned>{0, 2, 4, 6, 5}));
  EXPECT_EQ(Methods().back(), "TEARDOWN");
}

// Media over UDP is taken only from the server's address and port: a host elsewhere sending
// from the server's RTP port number is refused, whatever it sends.
TEST_F(Session, UdpMediaIsTakenOnlyFromTheServer) {
  RtspSim::Script s;
  s.loops = 0;
  Serve(s, "127.0.7.30");
  const uint16_t clientRtp = 27640;
  ASSERT_NE(c.Play(sim.Url(), 0, clientRtp), 0);
  ASSERT_TRUE(c.Wait([&] { return c.video.size() >= 3; }));
  auto ports = sim.UdpServerPorts();
  ASSERT_GE(ports.size(), 2u);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(ports[0]);
  inet_pton(AF_INET, "127.0.7.31", &from.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(clientRtp);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // A whole key frame in one packet (marker set), its payload easy to find.
  std::vector<uint8_t> pkt = {0x80, 0xE0, 0x12, 0x34, 0, 1, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x65};
  const std::string mark = "INJECTED-FRAME";
  pkt.insert(pkt.end(), mark.begin(), mark.end());
  for (uint16_t seq = 0; seq < 8; ++seq) {
    pkt[2] = static_cast<uint8_t>(seq >> 8);
    pkt[3] = static_cast<uint8_t>(seq);
    ASSERT_EQ(::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(pkt.size()));
  }
  ::close(fd);
  EXPECT_TRUE(c.Wait([&] { return Logged("datagram from 127.0.7.31:" + std::to_string(ports[0]) + " refused"); }));
  size_t frames = 0;
  {
    std::lock_guard<std::mutex> l(c.mu);
    frames = c.video.size();
  }
  // The stream from the server goes on.
  ASSERT_TRUE(c.Wait([&] { return c.video.size() > frames + 3; }));
  c.Stop();
  std::lock_guard<std::mutex> l(c.mu);
  for (auto& f : c.video)
    EXPECT_EQ(std::search(f.begin(), f.end(), mark.begin(), mark.end()), f.end()) << "an injected frame was delivered";
}

TEST_F(Session, DroppedConnectionReconnectsAndPlaysOn) {
  RtspSim::Script s;
  s.fault = RtspSim::Fault::kDropAfter;
  s.dropAfterPackets = 25;
  Serve(s, "127.0.7.13");
  ASSERT_NE(c.Play(sim.Url(), 1, 0, 1, 5, 0), 0);
  ASSERT_TRUE(c.Wait([&] { return c.Count(2) >= 2 && c.video.size() >= 10; }, 8000));
  ASSERT_TRUE(sim.WaitFor([&] { return sim.Connections() >= 2; }, 4000));
  size_t before = 0;
  c.Stop();
  std::lock_guard<std::mutex> l(c.mu);
  EXPECT_EQ(std::vector<unsigned>(c.events.begin(), c.events.begin() + 4), (std::vector<unsigned>{0, 2, 5, 0}));
  for (auto& f : c.video) {
    bool known = false;
    for (auto& au : Clip()) known = known || orvsim::AnnexB4(au) == f;
    EXPECT_TRUE(known);
    ++before;
  }
  EXPECT_TRUE(Logged("reset by remote"));
}

TEST_F(Session, StopReturnsWhileTheServerStreamsOnAndNeverAnswersTeardown) {
  // Interleaved packets keep arriving while the TEARDOWN reply never does: the wait for it is
  // bounded all the same, so stopplay returns.
  RtspSim::Script s;
  s.fault = RtspSim::Fault::kIgnoreTeardown;
  s.loops = 0;
  Serve(s, "127.0.7.21");
  ASSERT_NE(c.Play(sim.Url()), 0);
  ASSERT_TRUE(c.Wait([&] { return c.video.size() >= 5; }));
  EXPECT_EQ(c.Stop(), 1);
  EXPECT_EQ(Methods().back(), "TEARDOWN");
  std::lock_guard<std::mutex> l(c.mu);
  EXPECT_EQ(c.events.back(), 5u);
}

TEST_F(Session, ServerThatNeverRepliesFailsTheSequence) {
  RtspSim::Script s;
  s.faults.silence = true;
  Serve(s, "127.0.7.14");
  // A shortened reply wait for this test only (the binary may run the other tests after it).
  struct Restore {
    int old = rtsp::g_replywait_ms.exchange(20);
    ~Restore() { rtsp::g_replywait_ms = old; }
  } restore;
  ASSERT_NE(c.Play(sim.Url(), 1, 0, 0), 0);
  ASSERT_TRUE(c.Wait([&] { return c.Count(6) == 1; }));
  c.Stop();
  EXPECT_EQ(c.events, (std::vector<unsigned>{0, 3, 6, 5}));
  EXPECT_TRUE(Logged("cmd:rtspOption fail"));
}

TEST_F(Session, PFramesBeforeTheFirstIFrameAreHeldBack) {
  RtspSim::Script s;
  Serve(s, "127.0.7.15", std::vector<orvsim::H264AccessUnit>(Clip().begin() + 1, Clip().end()));
  ASSERT_NE(c.Play(sim.Url()), 0);
  ASSERT_TRUE(c.Wait([&] { return c.video.size() >= Clip().size() - 10; }));
  c.Stop();
  std::lock_guard<std::mutex> l(c.mu);
  ASSERT_EQ(c.video.size(), Clip().size() - 10);
  EXPECT_EQ(c.video[0], orvsim::AnnexB4(Clip()[10]));
  EXPECT_EQ(c.keys[0], 1);
  EXPECT_TRUE(Logged("It has not found I Frame yet"));
}

TEST_F(Session, HostNameAndCredentialsInTheUrl) {
  RtspSim::Script s;
  s.user = "viewer";
  s.password = "Secr3t";
  Serve(s, "127.0.0.1");
  std::string url = "rtsp://viewer:Secr3t@localhost:" + std::to_string(sim.Port()) + "/live/ch0";
  ASSERT_NE(c.Play(url), 0);
  ASSERT_TRUE(c.Wait([&] { return c.video.size() >= Clip().size(); }));
  c.Stop();
  ExpectWholeClip(c);
  for (auto& r : sim.Requests()) EXPECT_EQ(r.uri.find("Secr3t"), std::string::npos) << r.uri;
}

TEST_F(Session, LongHostText) {
  RtspSim::Script s;
  Serve(s, "127.0.7.19");
  ASSERT_NE(c.Play("rtsp://0000000000177.0.7.19:" + std::to_string(sim.Port()) + "/live/ch0"), 0);
  ASSERT_TRUE(c.Wait([&] { return c.video.size() >= Clip().size(); }));
  c.Stop();
  ExpectWholeClip(c);
}

TEST_F(Session, ConnectionFailuresRetryUntilStopped) {
  // Nothing listens on this address: connection events, then a prompt stop.
  ASSERT_NE(c.Play("rtsp://127.0.7.16:9/x", 1, 0, 1, 5, 1), 0);
  ASSERT_TRUE(c.Wait([&] { return c.Count(1) >= 2; }, 5000));
  EXPECT_EQ(c.Stop(), 1);
  EXPECT_EQ(c.events.back(), 5u);
  EXPECT_EQ(c.Count(0), 0u);
}

TEST(Realplay, RefusedParameters) {
  auto ev = [](unsigned, unsigned, const unsigned char*, int, void*) { return 0; };
  auto dat = [](long, unsigned long, char*, unsigned long, void*) -> long { return 0; };
  struct Case {
    const char* url;
    unsigned transport, portbase;
    bool callbacks;
  } cases[] = {
      {"", 1, 0, true},
      {"http://127.0.7.17/x", 1, 0, true},
      {"rtsp://127.0.7.17", 1, 0, true},         // neither port nor path
      {"rtsp://:554/x", 1, 0, true},
      {"rtsp://127.0.7.17:0/x", 1, 0, true},
      {"rtsp://127.0.7.17:70000/x", 1, 0, true},
      {"rtsp://127.0.7.17/x", 0, 0, true},       // UDP without a port base
      {"rtsp://127.0.7.17/x", 1, 0, false},
  };
  EXPECT_EQ(realplay(nullptr), 0);
  for (auto& c : cases) {
    std::string url = c.url;
    char empty[1] = "";
    realplay_param_ p = {&url[0], empty, empty, 0, c.transport, c.portbase, 0, 5, 0,
                         c.callbacks ? +ev : nullptr, c.callbacks ? +dat : nullptr, nullptr};
    EXPECT_EQ(realplay(&p), 0) << c.url;
  }
  EXPECT_EQ(stopplay(0), -1);
  // A host text of 16 characters and more and an empty user and password are accepted (the
  // address in octal digits: no name lookup leaves the machine).
  std::string url = "rtsp://000000000177.0.7.17:8554/a/b";
  char empty[1] = "";
  realplay_param_ p = {&url[0], empty, empty, 0, 1, 0, 0, 5, 0, +ev, +dat, nullptr};
  long h = realplay(&p);
  EXPECT_NE(h, 0);
  EXPECT_EQ(stopplay(h), 1);
}

TEST_F(Session, ExhaustedPoolEndsTheStreamThread) {
  rtspclientdeinit();
  ASSERT_EQ(rtspclientinit(1), 1);
  RtspSim::Script s;
  Serve(s, "127.0.7.18");
  Client other;
  ASSERT_NE(c.Play(sim.Url()), 0);
  ASSERT_TRUE(c.Wait([&] { return c.Count(2) == 1; }));
  ASSERT_NE(other.Play(sim.Url()), 0);
  ASSERT_TRUE(other.Wait([&] { return other.Count(6) == 1; }));
  EXPECT_EQ(other.events, (std::vector<unsigned>{6}));
  EXPECT_TRUE(Logged("alloc v[0] stream fail"));
  // A sub-stream session still finds a slot.
  Client sub;
  ASSERT_NE(sub.Play(sim.Url(), 1, 0, 0, 5, 0, "", "", 1), 0);
  ASSERT_TRUE(sub.Wait([&] { return sub.Count(2) == 1; }));
  sub.Stop();
  other.Stop();
  c.Stop();
  rtspclientdeinit();
  ASSERT_EQ(rtspclientinit(16), 1);
}

}  // namespace

namespace {

// A client that stops its own session from inside a callback, and counts what arrives after.
struct SelfStopper {
  std::atomic<long> handle{0};
  std::atomic<bool> stopped{false};
  std::atomic<int> after{0};
  std::atomic<int> result{0};
  bool fromData = true;

  void StopOnce() {
    long h = handle.exchange(0);
    if (!h) return;
    result = stopplay(h);
    stopped = true;
  }
  static long OnData(long, unsigned long type, char*, unsigned long, void* ext) {
    auto* s = static_cast<SelfStopper*>(static_cast<FRAME_EXTDATA*>(ext)->pUserData);
    if (s->stopped) ++s->after;
    else if (s->fromData && type == 0) s->StopOnce();
    return 0;
  }
  static int OnEvent(unsigned, unsigned code, const unsigned char*, int, void* user) {
    auto* s = static_cast<SelfStopper*>(user);
    if (s->stopped) ++s->after;
    else if (!s->fromData && code == RTSP_EVENT_PLAYING) s->StopOnce();
    return 0;
  }
};

}  // namespace

// Stopping from the session's own data callback (its callback thread) or event callback (its
// stream thread): stopplay returns at once, nothing is called back after it, and the session is
// released in the background (ASan checks that nothing is used after that).
TEST_F(Session, StopFromItsOwnCallbacks) {
  for (bool fromData : {true, false}) {
    SCOPED_TRACE(fromData ? "from the data callback" : "from the event callback");
    RtspSim sim2;
    RtspSim::Script s;
    s.loops = 0;
    sim2.SetScript(s);
    sim2.SetVideo(Clip());
    ASSERT_TRUE(sim2.Start(fromData ? "127.0.7.40" : "127.0.7.41", 0));
    std::atomic<int> before{0};
    {
      std::lock_guard<std::mutex> l(g_logMu);
      before = static_cast<int>(g_log.size());
    }
    auto* stopper = new SelfStopper;
    stopper->fromData = fromData;
    std::string u = sim2.Url(), us, pw;
    realplay_param_ p;
    p.url = &u[0];
    p.user = &us[0];
    p.password = &pw[0];
    p.substream = 0;
    p.transport = 1;
    p.rtpportbase = 0;
    p.reconnect = 0;
    p.nodatatimeout = 5;
    p.reconnectdelay = 0;
    p.eventcb = SelfStopper::OnEvent;
    p.datacb = SelfStopper::OnData;
    p.user_data = stopper;
    stopper->handle = realplay(&p);
    ASSERT_NE(stopper->handle.load(), 0);
    auto released = [&] {
      auto lines = Log();
      for (size_t i = static_cast<size_t>(before.load()); i < lines.size(); ++i)
        if (lines[i].find("after a stop from its own callback") != std::string::npos) return true;
      return false;
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!released() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(released());
    EXPECT_TRUE(stopper->stopped);
    EXPECT_EQ(stopper->result, 1);
    EXPECT_EQ(stopper->after, 0);
    // The session said goodbye to the server on its way out.
    EXPECT_TRUE(sim2.WaitFor([&] {
      for (auto& r : sim2.Requests())
        if (r.method == "TEARDOWN") return true;
      return false;
    }, 5000));
    delete stopper;  // nothing of the session refers to it any more
    sim2.Stop();
  }
}
