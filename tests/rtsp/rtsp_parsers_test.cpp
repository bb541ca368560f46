// Pure parts of the RTSP client: reply framing, headers, Digest challenge and response, SDP,
// SPS, RTP header, H.264 depacketising, I-frame test, receiver report bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Funclib/Rtsp/rtspcmd.h"
#include "Funclib/Rtsp/rtspparse.h"
#include "sim/RtspSim.h"

using namespace rtsp;

namespace {

// Reads and parses the fixture on each call, so a caller gets its own copy. The units come without
// start codes, which is why byte 0 of a unit can be read as its NAL header.
std::vector<orvsim::H264AccessUnit> Clip() { return orvsim::LoadAnnexB(ORV_TEST_DATA "/clip.h264"); }

// Returns a copy of the first unit whose type, the low five bits of the header byte, matches. A
// clip without such a unit gives an empty vector, which a caller has to check before it uses the
// bytes.
std::vector<uint8_t> NalOfType(int type) {
  for (auto& au : Clip())
    for (auto& n : au.nals)
      if ((n[0] & 0x1f) == type) return n;
  return {};
}

TEST(RtspReply, MessageLengthWaitsForHeadersAndBody) {
  const std::string msg = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 10\r\n\r\n0123456789$\x00\x00\x04xxxx";
  // The only '$' stands right behind the body, so its offset equals the message length: 48 bytes
  // of status line and headers with the blank line, plus 10 of body, is 58.
  const size_t full = msg.find('$');
  // Every cut before the end of the body is incomplete; from there on the length is fixed.
  for (size_t cut = 0; cut < full; ++cut) EXPECT_EQ(rtsp_message_length(msg.data(), cut), 0) << cut;
  // Bytes that follow the body must not change the answer, since the length marks where the next
  // message in the stream begins.
  for (size_t cut = full; cut <= msg.size(); ++cut) EXPECT_EQ(rtsp_message_length(msg.data(), cut), static_cast<long>(full));
  rtsp_reply_ r;
  // The buffer passed in is longer than the message. The body must still be cut to Content-Length,
  // so the '$' may not end up in it.
  ASSERT_TRUE(rtsp_parse_reply(msg.data(), msg.size(), &r));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
}

TEST(RtspReply, BadMessagesAreRefused) {
  struct Case {
    std::string text;
    // A value of -1 means the stream can't be framed and waiting is pointless, unlike 0, which
    // asks for more bytes. The run of 20000 letters has no end of headers and must be given up.
    // The line-feed case counts 16 + 8 + 1 = 25 bytes.
    long expect;
  } cases[] = {
      {"RTSP/1.0 200 OK\r\nContent-Length: x\r\n\r\n", -1},
      {"RTSP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n", -1},
      {"RTSP/1.0 200 OK\r\nContent-Length: 70000\r\n\r\n", -1},
      {std::string(20000, 'A'), -1},
      {"RTSP/1.0 200 OK\nCSeq: 1\n\n", 25},  // bare line feeds
  };
  for (auto& c : cases) EXPECT_EQ(rtsp_message_length(c.text.data(), c.text.size()), c.expect) << c.text.substr(0, 40);
  rtsp_reply_ r;
  // "200 OK" in a body does not make a failure a success.
  std::string fail = "RTSP/1.0 404 Not Found\r\nContent-Length: 6\r\n\r\n200 OK";
  // Parsing succeeds because the reply is well formed; the failure shows in the status, which has
  // to come from the first line alone.
  ASSERT_TRUE(rtsp_parse_reply(fail.data(), fail.size(), &r));
  EXPECT_EQ(r.status, 404);
}

TEST(RtspReply, HeadersSessionTransportRtpInfo) {
  // The session header is in lower case and has two spaces before its value, so the lookups below
  // also cover case-insensitive names and skipped blanks.
  std::string head =
      "RTSP/1.0 200 OK\r\nCSeq: 4\r\nsession:  9ac1F0e7-Live;timeout=60\r\n"
      "Transport: RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971\r\n"
      "RTP-Info: url=rtsp://h/a/trackID=1;seq=100;rtptime=5,url=rtsp://h/a/trackID=2;seq=7;rtptime=0\r\n";
  std::string v;
  ASSERT_TRUE(rtsp_header(head, "Session", &v));
  // The id ends at the semicolon. With the timeout parameter left on, it would not be the id the
  // server handed out.
  EXPECT_EQ(rtsp_session_id(v), "9ac1F0e7-Live");
  ASSERT_TRUE(rtsp_header(head, "Transport", &v));
  // The key is passed with its equals sign, and of a port pair the first number is returned. A
  // transport without the key gives -1, not port 0.
  EXPECT_EQ(rtsp_transport_port(v, "server_port="), 6970);
  EXPECT_EQ(rtsp_transport_port(v, "client_port="), 5000);
  EXPECT_EQ(rtsp_transport_port("RTP/AVP;unicast", "server_port="), -1);
  ASSERT_TRUE(rtsp_header(head, "RTP-Info", &v));
  uint32_t seqs[2];
  // RTP-Info holds one comma-separated entry per stream. The return value is the number of
  // sequence numbers stored, in header order, so the entries of the array are read only after it
  // is known to be 2.
  ASSERT_EQ(rtsp_rtpinfo_seqs(v, seqs), 2);
  EXPECT_EQ(seqs[0], 100u);
  EXPECT_EQ(seqs[1], 7u);
  EXPECT_FALSE(rtsp_header(head, "Content-Base", &v));
}

TEST(RtspDigest, ChallengeForms) {
  struct Case {
    const char* head;
    // 1 means a Digest challenge was found, -1 that there is none with a realm, -2 that it has a
    // realm but no nonce. A failed result can still leave the part that was found in the buffers,
    // as the case with nonce "n" and no realm shows.
    int result;
    const char* realm;
    const char* nonce;
    bool stale;
  } cases[] = {
      {"RTSP/1.0 401 X\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"abc\"\r\n", 1, "cam", "abc", false},
      {"RTSP/1.0 401 X\r\nWWW-Authenticate: Digest nonce=\"n1\", realm=\"r1\"\r\n", 1, "r1", "n1", false},
      {"RTSP/1.0 401 X\r\nWWW-Authenticate: Basic realm=\"b\"\r\nWWW-Authenticate: Digest realm=\"d\",nonce=\"e\",stale=TRUE\r\n",
       1, "d", "e", true},
      {"RTSP/1.0 401 X\r\nWWW-Authenticate: Digest nonce=\"n\"\r\n", -1, "", "n", false},
      {"RTSP/1.0 401 X\r\nWWW-Authenticate: Digest realm=\"r\"\r\n", -2, "r", "", false},
      {"RTSP/1.0 401 X\r\nWWW-Authenticate: Basic realm=\"r\"\r\n", -1, "", "", false},
      // Long nonces of cameras are taken; one beyond any sane length is not.
      {"RTSP/1.0 401 X\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"0123456789abcdef0123456789abcdef01234567\"\r\n", 1, "r",
       "0123456789abcdef0123456789abcdef01234567", false},
  };
  {
    // Both buffers need one byte more than kDigestTextMax for the terminator.
    char realm[kDigestTextMax + 1] = "", nonce[kDigestTextMax + 1] = "";
    std::string h = "RTSP/1.0 401 X\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"" + std::string(256, 'n') + "\"\r\n";
    // An overlong nonce is dropped whole, not shortened, as a cut nonce would give a wrong
    // response. The result is still 1, so a caller can't take 1 as proof that the nonce is filled.
    // The stale pointer may be null.
    EXPECT_EQ(rtsp_digest_challenge(h, realm, nonce, nullptr), 1);
    EXPECT_STREQ(nonce, "");
  }
  for (auto& c : cases) {
    // Buffers and flag start empty for each case, so a value left by the case before can't satisfy
    // the comparison.
    char realm[kDigestTextMax + 1] = "", nonce[kDigestTextMax + 1] = "";
    bool stale = false;
    EXPECT_EQ(rtsp_digest_challenge(c.head, realm, nonce, &stale), c.result) << c.head;
    EXPECT_STREQ(realm, c.realm) << c.head;
    EXPECT_STREQ(nonce, c.nonce) << c.head;
    EXPECT_EQ(stale, c.stale) << c.head;
  }
}

// Checks the Digest form without qop: MD5 of HA1, nonce and HA2 joined by colons, where HA1 covers
// user, realm and password and HA2 covers method and URI. The hashes come from the simulator's
// MD5, so the client's own is not compared with itself.
TEST(RtspDigest, ResponseMatchesIndependentMd5) {
  auto* ctx = new rtsp_ctx_;
  std::strcpy(ctx->url, "rtsp://127.0.7.1:8554/live/ch0");
  std::strcpy(ctx->user, "admin");
  std::strcpy(ctx->password, "");  // an empty password is a valid credential
  std::strcpy(ctx->realm, "cam");
  std::strcpy(ctx->nonce, "0a4f113b");
  std::string line = createAuthenticatorString(ctx, "SETUP", ctx->url);
  // The trailing colon has to stay: it is followed by the empty password.
  std::string ha1 = orvsim::RtspSim::Md5Hex("admin:cam:");
  std::string ha2 = orvsim::RtspSim::Md5Hex(std::string("SETUP:") + ctx->url);
  std::string resp = orvsim::RtspSim::Md5Hex(ha1 + ":0a4f113b:" + ha2);
  // The result is a complete header line with its CRLF. The order of the fields and the quotes are
  // compared as well.
  EXPECT_EQ(line, "Authorization: Digest username=\"admin\", realm=\"cam\", nonce=\"0a4f113b\", uri=\"" + std::string(ctx->url) +
                      "\", response=\"" + resp + "\"\r\n");
  // Without a nonce there is no challenge to answer, so the builder returns an empty string
  // instead of a header with an empty nonce.
  ctx->nonce[0] = 0;
  EXPECT_EQ(createAuthenticatorString(ctx, "PLAY", ctx->url), "");
  delete ctx;
}

// The video section has dynamic payload type 96 and describes itself fully. The audio section has
// only the static type 8, so its codec and rate have to be derived from that number.
const char* kCameraSdp =
    "v=0\r\no=- 0 0 IN IP4 1.2.3.4\r\ns=cam\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\nb=AS:1024\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 profile-level-id=42001e;config=0000000167;packetization-mode=1\r\n"
    "a=x-dimensions:1280,720\r\na=x-framerate: 15\r\na=control:track1\r\n"
    "m=audio 0 RTP/AVP 8\r\na=control:track2\r\n";

TEST(RtspSdp, EachSectionReadsItsOwnAttributes) {
  sdp_mediainfo_ v, a;
  sdp_parse(kCameraSdp, std::strlen(kCameraSdp), &v, &a);
  EXPECT_STREQ(v.name, "video");
  EXPECT_STREQ(v.codec, "H264");
  EXPECT_EQ(v.pt, 96);
  EXPECT_EQ(v.clockrate, 90000);
  EXPECT_EQ(v.width, 1280);
  EXPECT_EQ(v.height, 720);
  EXPECT_EQ(v.framerate, 15);
  EXPECT_EQ(v.bitrate, 1024);
  EXPECT_STREQ(v.control, "track1");
  // Ten hex digits make five bytes: a four-byte start code and 0x67. The semicolon must end the
  // value. The length is asserted because the next line reads index 4.
  ASSERT_EQ(v.configlen, 5);  // a config= followed by another parameter on its line
  EXPECT_EQ(v.config[4], 0x67);
  // The audio section has neither rtpmap nor bitrate of its own: nothing leaks in from video.
  EXPECT_STREQ(a.name, "audio");
  EXPECT_STREQ(a.codec, "");
  // The payload type comes from the m= line, so it is known even without an rtpmap.
  EXPECT_EQ(a.pt, 8);
  EXPECT_EQ(a.bitrate, 0);
  EXPECT_STREQ(a.control, "track2");
  __STREAM_AV_PARAM rec;
  // Merges both sections into one record. With no rtpmap for audio, static type 8 supplies PCMA at
  // 8000 Hz with one channel, and the bitrate becomes 64000.
  sdp_build_avparam(v, a, &rec);
  EXPECT_STREQ(rec.tag, "VelmarH264");
  EXPECT_EQ(rec.bHaveVideo, 1);
  EXPECT_EQ(rec.bHaveAudio, 1);
  EXPECT_STREQ(rec.audioParam.codec, "PCMA");
  EXPECT_EQ(rec.audioParam.samplerate, 8000);
  EXPECT_EQ(rec.audioParam.channels, 1);
  EXPECT_EQ(rec.audioParam.bitrate, 64000);
  EXPECT_EQ(rec.videoParam.configLen, 5);
}

TEST(RtspSdp, AudioCodecSources) {
  // Where an rtpmap names the codec, the expected bitrate is 32000; where only the static type
  // does, as with 14, it is 64000. Types 13 and 1 without an rtpmap yield no audio.
  struct Case {
    const char* audio;
    int have;
    const char* codec;
    int rate, channels, bitrate;
  } cases[] = {
      {"m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n", 1, "PCMU", 8000, 1, 32000},  // no count: one channel
      {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/2\r\n", 1, "MPEG4-GENERIC", 16000, 2, 32000},
      {"m=audio 0 RTP/AVP 14\r\n", 1, "MPA", 90000, 1, 64000},
      {"m=audio 0 RTP/AVP 13\r\n", 0, "", 0, 0, 0},
      {"m=audio 0 RTP/AVP 1\r\n", 0, "", 0, 0, 0},
  };
  for (auto& c : cases) {
    std::string sdp = std::string("v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n") + c.audio;
    sdp_mediainfo_ v, a;
    sdp_parse(sdp.data(), sdp.size(), &v, &a);
    __STREAM_AV_PARAM rec;
    // Video is present in every case, yet the result follows the audio: it is false when no audio
    // codec could be determined.
    EXPECT_EQ(sdp_build_avparam(v, a, &rec), c.have == 1) << c.audio;
    EXPECT_EQ(rec.bHaveAudio, c.have) << c.audio;
    EXPECT_STREQ(rec.audioParam.codec, c.codec) << c.audio;
    EXPECT_EQ(rec.audioParam.samplerate, c.rate) << c.audio;
    EXPECT_EQ(rec.audioParam.channels, c.channels) << c.audio;
    EXPECT_EQ(rec.audioParam.bitrate, c.bitrate) << c.audio;
    // Sample size and frame rate have the same fixed values for every codec here, and are looked
    // at only when there is audio.
    if (c.have) {
      EXPECT_EQ(rec.audioParam.bitspersample, 16);
      EXPECT_EQ(rec.audioParam.framerate, 8);
    }
  }
}

// The parser logs nothing itself: it returns what it could not read, in the order met, and
// keeps what it could.
TEST(RtspSdp, UnreadableAttributesAreReturnedInOrder) {
  const std::string sdp =
      "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:zz\r\na=rtpmap:96 H264/90000\r\na=x-dimensions:wide\r\n"
      "a=fmtp:96 config=0g;sprop-parameter-sets=!!\r\na=x-framerate:fast\r\n"
      "m=audio 0 RTP/AVP 0\r\na=rtpmap:0\r\n";
  sdp_mediainfo_ v, a;
  auto issues = sdp_parse(sdp.data(), sdp.size(), &v, &a);
  // The sprop entry comes after the frame rate one although its line stands earlier, and before
  // the entry of the audio section. Moving the sprop decoding would change this order.
  EXPECT_EQ(issues, (std::vector<sdp_issue_>{SDP_BAD_RTPMAP, SDP_BAD_DIMENSIONS, SDP_BAD_CONFIG, SDP_BAD_FRAMERATE,
                                             SDP_BAD_SPROP, SDP_BAD_RTPMAP}));
  // The unreadable first rtpmap must not block the valid one after it.
  EXPECT_STREQ(v.codec, "H264");
  // Of "0g" the first digit is valid hex, but no partial byte may be kept.
  EXPECT_EQ(v.configlen, 0);
  EXPECT_STREQ(sdp_issue_text(SDP_BAD_RTPMAP), "sdp_parse, a=rtpmap: fail\n");
  EXPECT_STREQ(sdp_issue_text(SDP_BAD_SPROP), "sdp_parse, sprop-parameter-sets fail\n");
  const std::string good = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
  // An empty list is the sign of a clean parse. A clock of 0 in the checks below means that the
  // table has no audio rate for that type.
  EXPECT_TRUE(sdp_parse(good.data(), good.size(), &v, &a).empty());
  EXPECT_EQ(sdp_static_clock(0), 8000);
  EXPECT_EQ(sdp_static_clock(13), 0);
  EXPECT_EQ(sdp_static_clock(25), 0);
}

TEST(RtspSdp, StandardServerGivesConfigAndSizeFromSpropParameterSets) {
  orvsim::RtspSim sim;
  sim.SetVideo(Clip());
  ASSERT_TRUE(sim.Start("127.0.7.90", 0));
  // The simulator's standard SDP: sprop-parameter-sets, no dimensions, no frame rate attribute.
  std::vector<uint8_t> sps = NalOfType(7), pps = NalOfType(8);
  // With no SPS in the clip the size and config checks below would have nothing to compare
  // against.
  ASSERT_FALSE(sps.empty());
  std::string sdp =
      "v=0\r\nm=audio 0 RTP/AVP 0\r\na=control:a\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=";
  {
    // Base64 of the fixture's SPS and PPS, written here without the client's decoder.
    auto b64 = [](const std::vector<uint8_t>& d) {
      static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::string o;
      for (size_t i = 0; i < d.size(); i += 3) {
        // Packs up to three bytes into 24 bits, with zeros for those that are absent. A lone last
        // byte 0x68 gives 0x680000, so the sextets are 26 and 0 and the output is "aA==".
        uint32_t v = d[i] << 16 | (i + 1 < d.size() ? d[i + 1] << 8 : 0) | (i + 2 < d.size() ? d[i + 2] : 0);
        o += t[v >> 18];
        o += t[(v >> 12) & 63];
        o += i + 1 < d.size() ? t[(v >> 6) & 63] : '=';
        o += i + 2 < d.size() ? t[v & 63] : '=';
      }
      return o;
    };
    // The comma separates the parameter sets; the decoder has to split there before it decodes, as
    // each set carries its own padding.
    sdp += b64(sps) + "," + b64(pps) + "\r\na=control:v\r\n";
  }
  sdp_mediainfo_ v, a;
  sdp_parse(sdp.data(), sdp.size(), &v, &a);  // audio before video is seen too
  EXPECT_STREQ(a.name, "audio");
  EXPECT_EQ(v.width, 176);
  EXPECT_EQ(v.height, 144);
  EXPECT_EQ(v.framerate, 25);  // from the SPS timing
  // The config is expected in Annex B form, with a four-byte start code before each set and the
  // SPS first.
  std::vector<uint8_t> expect{0, 0, 0, 1};
  expect.insert(expect.end(), sps.begin(), sps.end());
  expect.insert(expect.end(), {0, 0, 0, 1});
  expect.insert(expect.end(), pps.begin(), pps.end());
  ASSERT_EQ(v.configlen, static_cast<int>(expect.size()));
  EXPECT_EQ(std::vector<uint8_t>(v.config, v.config + v.configlen), expect);
}

TEST(RtspSdp, SpsSizeWithCroppingAndHighProfile) {
  // 1920x1080 high profile SPS (1088 coded lines, cropped by 8).
  const uint8_t sps[] = {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78, 0x02, 0x27, 0xe5, 0x84, 0x00,
                         0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x3c, 0x60, 0xc6, 0x58};
  // The height needs cropping because 1080 is no multiple of 16: 68 rows of macroblocks give 1088.
  // The frame rate starts at -1 so that a value left unwritten shows up.
  int w = 0, h = 0, f = -1;
  ASSERT_TRUE(h264_sps_info(sps, sizeof sps, &w, &h, &f));
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  EXPECT_EQ(f, 25);
  // Truncated and non-SPS input fail cleanly.
  EXPECT_FALSE(h264_sps_info(sps, 5, &w, &h, &f));
  // The low five bits of 0x68 are 8, a PPS, so it is refused by its type.
  const uint8_t pps[] = {0x68, 0xeb, 0xe3, 0xcb};
  EXPECT_FALSE(h264_sps_info(pps, sizeof pps, &w, &h, &f));

  // A scaling list whose delta lies far outside -128..127 makes the SPS invalid (and must not
  // overflow the arithmetic); the same SPS with a delta of 0 gives 320x240.
  auto make = [](uint32_t deltacode) {
    // Holds the SPS as one entry per bit, because its fields don't fall on byte borders. They must
    // be put in exactly the order of the standard's syntax, since one missing bit shifts
    // everything after it.
    std::vector<int> b;
    auto put = [&](uint64_t v, int n) {
      for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<int>((v >> i) & 1));
    };
    // Unsigned Exp-Golomb code: m zeros, then v + 1 in m + 1 bits. For 14, v + 1 is 15, m becomes
    // 3 and the bits are 000 1111. The 64-bit type matters for the large delta, where the loop
    // shifts by 32.
    auto ue = [&](uint64_t v) {
      int m = 0;
      while (((v + 1) >> (m + 1)) != 0) ++m;
      put(0, m);
      put(v + 1, m + 1);
    };
    put(100, 8);  // high profile
    put(0x001e, 16);
    ue(0);  // id
    ue(1);  // 4:2:0
    ue(0);
    ue(0);
    put(0, 1);
    put(1, 1);  // scaling matrix
    put(1, 1);  // list 0 present
    // First delta of list 0. With 0 the next scale stays at 8, so a parser goes on to read the
    // other 15 deltas written below. A next scale of 0 would end the reading early.
    ue(deltacode);
    for (int j = 1; j < 16; ++j) ue(0);
    put(0, 7);  // lists 1..7 absent
    ue(0);      // log2_max_frame_num
    ue(0);      // poc type 0
    ue(0);
    ue(1);      // refs
    put(0, 1);
    // Sizes are stored minus one: 19 means 20 macroblocks or 320 pixels, and 14 below means 15
    // rows or 240 lines.
    ue(19);     // 20 macroblocks wide
    ue(14);     // 15 high
    put(1, 1);  // frames only
    put(1, 1);
    put(0, 1);  // no cropping
    put(0, 1);  // no VUI
    // The stop bit that ends the payload; the packing loop then fills the last byte with zeros.
    put(1, 1);
    std::vector<uint8_t> out = {0x67};
    for (size_t i = 0; i < b.size(); i += 8) {
      uint8_t v = 0;
      for (size_t k = 0; k < 8; ++k) v = static_cast<uint8_t>(v << 1 | (i + k < b.size() ? b[i + k] : 0));
      out.push_back(v);
    }
    return out;
  };
  // Signed codes map an odd k to (k + 1) / 2, so 0xfffffffd stands for 0x7fffffff. Adding the
  // running scale of 8 to that would exceed 32-bit signed range.
  std::vector<uint8_t> ok = make(0), bad = make(0xfffffffdu);  // se() code for 2^31 - 1
  ASSERT_TRUE(h264_sps_info(ok.data(), ok.size(), &w, &h, &f));
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_FALSE(h264_sps_info(bad.data(), bad.size(), &w, &h, &f));
}

// Builds a packet with the fixed 12-byte header and payload type 96. The default first byte 0x80
// means version 2 with no padding, extension or CSRCs. The marker is the top bit of the second
// byte, and the sequence number is big-endian.
std::vector<uint8_t> Rtp(std::vector<uint8_t> payload, uint8_t first = 0x80, bool marker = false, uint16_t seq = 1) {
  std::vector<uint8_t> p = {first, static_cast<uint8_t>(96 | (marker ? 0x80 : 0)), static_cast<uint8_t>(seq >> 8),
                            static_cast<uint8_t>(seq), 0, 0, 0x0e, 0x10, 1, 2, 3, 4};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

TEST(RtpHeader, CsrcExtensionPaddingAndShortPackets) {
  std::vector<uint8_t> p = {0xb2, 0xe0, 0x12, 0x34, 0, 0, 1, 0, 9, 9, 9, 9,  // V2 P X CC=2, M, PT 96
                            1, 1, 1, 1, 2, 2, 2, 2,                        // CSRCs
                            0xbe, 0xde, 0, 1, 7, 7, 7, 7,                  // extension, one word
                            0x65, 0xaa, 0xbb,                              // payload
                            0, 0, 3};                                      // padding
  rtp_header_ r;
  ASSERT_TRUE(rtp_parse(p.data(), static_cast<int>(p.size()), &r));
  EXPECT_EQ(r.marker, 1);
  EXPECT_EQ(r.seq, 0x1234);
  EXPECT_EQ(r.ts, 256u);
  // The packet has 34 bytes: 12 of header, 8 of CSRCs, 8 of extension and 3 of padding leave 3.
  // The last byte gives the padding length and counts itself.
  ASSERT_EQ(r.payloadlen, 3);
  EXPECT_EQ(r.payload[0], 0x65);
  // Each length in a packet must be checked against the bytes that are there. Two CSRCs need 8
  // bytes where 4 follow, nine extension words need 36 where none follow, and a padding of 50
  // exceeds a payload of two bytes.
  struct Case {
    std::vector<uint8_t> pkt;
  } bad[] = {
      {{0x80, 0x60, 0, 1}},                                              // shorter than the header
      {{0x82, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1}},          // CSRC list cut
      {{0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xbe, 0xde, 0, 9}},    // extension past the end
      {{0xa0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x65, 50}},            // padding past the payload
      {{0x40, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x65}},                // version 1
  };
  for (auto& c : bad) EXPECT_FALSE(rtp_parse(c.pkt.data(), static_cast<int>(c.pkt.size()), &r));
}

std::vector<uint8_t> Unpack(std::vector<uint8_t> pkt, int* yielded, uint32_t* types = nullptr, int* issue = nullptr) {
  rtp_header_ r;
  // EXPECT and not ASSERT, because the fatal macros of GoogleTest work only in functions that
  // return void.
  EXPECT_TRUE(rtp_parse(pkt.data(), static_cast<int>(pkt.size()), &r));
  std::vector<uint8_t> out(4096);
  // The sink is filled by position, so a change to the member order of rtp_sink_ has to be
  // followed here and in the capacity check of the Depacketiser test.
  rtp_sink_ s = {out.data(), static_cast<uint32_t>(out.size()), 0, false, 0, RTP_NO_ISSUE, 0, 0};
  *yielded = unpackrtph264(r, &s);
  out.resize(s.len);
  if (types) *types = s.naltypes;
  if (issue) *issue = s.issue;
  return out;
}

TEST(RtpH264, Depacketiser) {
  struct Case {
    const char* what;
    // The low five bits of the first byte choose the path: 0x78 is type 24, 0x7c is 28, 0x7d is 29
    // and 0x7a is 26. A fragment start rebuilds the NAL header from two bytes: 0x7c & 0xe0 gives
    // 0x60, and type 5 from 0x85 makes 0x65.
    std::vector<uint8_t> payload;
    // 1 when the packet added bytes to the sink, else 0. It is independent of the issue: a STAP-A
    // that breaks off in its second unit yields 1 and still reports RTP_BAD_STAPA.
    int yielded;
    // Only the start of a unit gets a start code. Middle and end fragments are appended bare, so
    // that they continue the unit already in the sink.
    std::vector<uint8_t> out;
    int issue = RTP_NO_ISSUE;  // what the depacketiser leaves for its caller to log
  } cases[] = {
      {"single NAL", {0x41, 0x9a, 0x01}, 1, {0, 0, 0, 1, 0x41, 0x9a, 0x01}},
      {"single NAL with start code", {0, 0, 0, 1, 0x41, 0x9a}, 1, {0, 0, 0, 1, 0x41, 0x9a}},
      {"STAP-A split", {0x78, 0, 3, 0x67, 0x42, 0x1e, 0, 2, 0x68, 0xce}, 1,
       {0, 0, 0, 1, 0x67, 0x42, 0x1e, 0, 0, 0, 1, 0x68, 0xce}},
      {"STAP-A with a size past the end keeps the units before", {0x78, 0, 2, 0x09, 0x10, 0, 9, 0x67}, 1, {0, 0, 0, 1, 0x09, 0x10},
       RTP_BAD_STAPA},
      {"STAP-A of nothing", {0x78, 0, 5}, 0, {}, RTP_BAD_STAPA},
      {"FU-A start", {0x7c, 0x85, 0xb8, 0x00}, 1, {0, 0, 0, 1, 0x65, 0xb8, 0x00}},
      {"FU-A middle", {0x7c, 0x05, 0x11, 0x22}, 1, {0x11, 0x22}},
      {"FU-A end", {0x7c, 0x45, 0x33}, 1, {0x33}},
      {"FU-A without payload", {0x7c, 0x85}, 0, {}},
      {"FU-A without header", {0x7c}, 0, {}},
      {"FU-B start skips the DON", {0x7d, 0x85, 0x00, 0x07, 0xb8}, 1, {0, 0, 0, 1, 0x65, 0xb8}},
      {"MTAP16 ignored", {0x7a, 0, 1, 2, 3}, 0, {}, RTP_INTERLEAVED},
      {"type 0 ignored", {0x00, 1, 2}, 0, {}, RTP_UNDEFINED_NAL},
  };
  for (auto& c : cases) {
    int y = -1, issue = -1;
    EXPECT_EQ(Unpack(Rtp(c.payload), &y, nullptr, &issue), c.out) << c.what;
    EXPECT_EQ(y, c.yielded) << c.what;
    EXPECT_EQ(issue, c.issue) << c.what;
  }
  // The sink never runs past its capacity.
  std::vector<uint8_t> pkt = Rtp(std::vector<uint8_t>(100, 0x41));
  rtp_header_ r;
  ASSERT_TRUE(rtp_parse(pkt.data(), static_cast<int>(pkt.size()), &r));
  uint8_t small[50];
  rtp_sink_ s = {small, sizeof small, 0, false, 0, RTP_NO_ISSUE, 0, 0};
  unpackrtph264(r, &s);
  EXPECT_TRUE(s.overflow);
  // Only the upper bound is fixed. How much of the unit is kept is left open, so callers have to
  // go by the overflow flag.
  EXPECT_LE(s.len, sizeof small);
}

TEST(RtpH264, IFrameTest) {
  const std::vector<uint8_t> sc = {0, 0, 0, 1};
  auto au = [&](std::vector<std::vector<uint8_t>> nals) {
    std::vector<uint8_t> o;
    for (auto& n : nals) {
      o.insert(o.end(), sc.begin(), sc.end());
      o.insert(o.end(), n.begin(), n.end());
    }
    return o;
  };
  struct Case {
    std::vector<uint8_t> frame;
    // The first unit other than an AUD or SEI decides: an IDR slice or SPS makes a key frame,
    // while a 0x41 slice does not, even with an IDR slice behind it. The SEI here ends in 00 00
    // 01, which must not mislead the search for start codes.
    bool key;
  } cases[] = {
      {au({{0x65, 0x88}}), true},
      {au({{0x67, 0x42}, {0x68, 0xce}, {0x65, 0x88}}), true},
      {au({{0x09, 0x10}, {0x06, 0x05, 0x00, 0x00, 0x01}, {0x67, 0x42}}), true},  // AUD and SEI first
      {au({{0x09, 0x30}, {0x41, 0x9a}}), false},
      {au({{0x41, 0x9a}, {0x65, 0x88}}), false},
      {{0x00, 0x02, 0x67, 0x42}, false},  // STAP-A sizes as they stood: no start code
  };
  for (auto& c : cases) EXPECT_EQ(h264_isIFrame(c.frame.data(), c.frame.size()), c.key);
  // The depacketiser's split of a STAP-A carrying SPS and PPS makes a key frame.
  int y;
  // The two units come out with a start code each, so the SPS is the first thing the test finds.
  // Compare the last case above, where raw STAP-A sizes are not recognised.
  std::vector<uint8_t> split = Unpack(Rtp({0x78, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xce}), &y);
  EXPECT_TRUE(h264_isIFrame(split.data(), split.size()));
}

TEST(Rtcp, ReceiverReportBytes) {
  rtp_info_ info;
  // All zero stands for a source from which nothing has arrived. A report must still be built from
  // that state.
  std::memset(&info, 0, sizeof info);
  const uint32_t own = 0xa1b2c3d4, src = 0x44332211;
  // Receiver report and SDES together: the length fields 7 and 6 count 32-bit words minus one, so
  // the parts take 32 and 28 bytes.
  uint8_t rr[60];
  rtcp_build_rr(&info, own, src, 1000, rr);
  const uint8_t head[] = {0x81, 201, 0, 7};
  EXPECT_EQ(0, std::memcmp(rr, head, 4));
  // The SSRCs are compared as they lie in memory, so they are copied without a byte swap, unlike
  // the numeric fields further down, which are big-endian.
  EXPECT_EQ(0, std::memcmp(rr + 4, &own, 4));
  EXPECT_EQ(0, std::memcmp(rr + 8, &src, 4));
  for (int i = 24; i < 32; ++i) EXPECT_EQ(rr[i], 0) << "LSR and DLSR without a sender report";
  const uint8_t sdes[] = {0x81, 202, 0, 6};
  EXPECT_EQ(0, std::memcmp(rr + 32, sdes, 4));
  EXPECT_EQ(0, std::memcmp(rr + 36, &own, 4));
  EXPECT_EQ(rr[40], 1);
  // The name starts at 42 and its 17 bytes reach up to 58. Byte 59 is the zero that ends the item
  // list and also fills the last word.
  EXPECT_EQ(rr[41], 17);
  EXPECT_EQ(0, std::memcmp(rr + 42, "velmar-rtspclient", 17));
  EXPECT_EQ(rr[59], 0);

  // 20 packets expected, 15 received: fraction 64/256, cumulative 5; the next report counts
  // only its own interval.
  info.seqinit = true;
  // One wrap of the 16-bit sequence number: 65536 + 4 = 65540, or 0x10004. Expected is the plain
  // difference to baseseq, 20, so 5 are lost and the fraction is 5 * 256 / 20 = 64.
  info.cycles = 1;
  info.maxseq = 4;
  info.baseseq = 65520;  // extended 0x10004 - 65520 = 20
  info.received = 15;
  info.lsr = 0x00112233;
  info.srarrival = 1000;
  rtcp_build_rr(&info, own, src, 1500, rr);
  EXPECT_EQ(rr[12], 64);
  EXPECT_EQ((rr[13] << 16) | (rr[14] << 8) | rr[15], 5);
  EXPECT_EQ((static_cast<uint32_t>(rr[16]) << 24) | (rr[17] << 16) | (rr[18] << 8) | rr[19], 0x10004u);
  EXPECT_EQ((static_cast<uint32_t>(rr[24]) << 24) | (rr[25] << 16) | (rr[26] << 8) | rr[27], 0x00112233u);
  // The delay since the sender report is counted in 1/65536 s: 1500 - 1000 = 500 ms gives 32768.
  EXPECT_EQ((static_cast<uint32_t>(rr[28]) << 24) | (rr[29] << 16) | (rr[30] << 8) | rr[31], 32768u);  // 0.5 s
  // No new packets and an unchanged maxseq make an interval with 0 expected, which must not lead
  // to a division by zero. The received count covers one interval, while the total of 5 lost is
  // carried over in info.
  info.received = 0;
  rtcp_build_rr(&info, own, src, 1600, rr);
  EXPECT_EQ(rr[12], 0);
  EXPECT_EQ((rr[13] << 16) | (rr[14] << 8) | rr[15], 5);
}

}  // namespace
