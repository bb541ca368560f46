/*
 * Checks the binary side of the device protocol: frames in a byte stream, the media header inside
 * a payload, and the payload made for talk audio. Frame and Head build streams with
 * PutDevFrameHead, the tests push them into a CDevFrameReader in pieces of various sizes, and
 * Drain collects what the reader reports. A push can complete several frames, so Next is called
 * until it answers kNeedMore.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Funclib/DevProto/xmlutil.h"

namespace {

// The length in the head counts the payload alone, not the 8 bytes of the head.
std::string Frame(const std::string& payload) {
  unsigned char head[kDevFrameHeadSize];
  PutDevFrameHead(head, static_cast<int32_t>(payload.size()));
  return std::string(reinterpret_cast<char*>(head), sizeof head) + payload;
}

// A head without payload, so that a test can claim any length, even a negative one.
std::string Head(int32_t len) {
  unsigned char head[kDevFrameHeadSize];
  PutDevFrameHead(head, len);
  return std::string(reinterpret_cast<char*>(head), sizeof head);
}

TEST(DevFrame, HeadBytes) {
  // Four sync bytes, then the length with its low byte first: 0x0102 becomes 02 01 00 00. The
  // explicit 8 keeps the zero bytes in the string.
  EXPECT_EQ(Head(0x0102), std::string("\x58\x91\x58\x51\x02\x01\x00\x00", 8));
}

// Everything the reader reports, in order.
struct Event {
  CDevFrameReader::Result result;
  std::string payload;  // for a frame
  // The length the head claimed; after kBadLength it is the refused value.
  int32_t length;
  // Bytes dropped before this event, not counting heads.
  size_t skipped;
};

// The loop uses f again for each event, so the payload is copied out before the next call.
std::vector<Event> Drain(CDevFrameReader& r) {
  std::vector<Event> out;
  CDevFrameReader::Frame f;
  CDevFrameReader::Result res;
  while ((res = r.Next(&f)) != CDevFrameReader::kNeedMore) {
    Event e{res, "", f.length, f.skipped};
    if (res == CDevFrameReader::kFrame) {
      EXPECT_EQ(f.payload[f.length], '\0');  // XML payloads are texts at once
      e.payload.assign(f.payload, static_cast<size_t>(f.length));
    }
    out.push_back(e);
  }
  return out;
}

// The noise ends in 58, right before the real 58 91 58 51. A search that drops both bytes after
// the failed match would miss the frame.
TEST(DevFrameReader, NoiseBeforeSyncWordIsSkipped) {
  // Noise that contains partial sync words (58 91 58, 91 58 51) must not confuse the search.
  const std::string noise("\x01\x58\x91\x58\x00\x91\x58\x51\xff\x58", 10);
  CDevFrameReader r(kDirectMaxPayload);
  std::string stream = noise + Frame("<XML_VELMAR/>");
  r.Push(stream.data(), stream.size());
  auto ev = Drain(r);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].result, CDevFrameReader::kFrame);
  EXPECT_EQ(ev[0].payload, "<XML_VELMAR/>");
  EXPECT_EQ(ev[0].skipped, noise.size());
  EXPECT_EQ(r.Buffered(), 0u);
}

TEST(DevFrameReader, SplitReadsAndBackToBackFrames) {
  // Two frames in one read, the first one's terminator written over the second's first byte.
  const std::string a = "first", b = "second payload";
  std::string stream = Frame(a) + Frame(b) + Frame(a);
  // The stream has 13 + 22 + 13 = 48 bytes: pieces of 1 cut every head and payload, and 100 brings
  // all three frames in one push.
  for (size_t chunk : {1, 2, 3, 7, 100}) {
    SCOPED_TRACE(chunk);
    CDevFrameReader r(kDevComMaxPayload);
    std::vector<Event> all;
    for (size_t off = 0; off < stream.size(); off += chunk) {
      r.Push(stream.data() + off, std::min(chunk, stream.size() - off));
      for (auto& e : Drain(r)) all.push_back(e);
    }
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].payload, a);
    EXPECT_EQ(all[1].payload, b);
    EXPECT_EQ(all[2].payload, a);
    for (auto& e : all) EXPECT_EQ(e.skipped, 0u);
  }
}

// A refused head is consumed and the search goes on right behind it, so just the 4 bytes of junk
// count as skipped. A payload of exactly the limit, 64, is still accepted.
TEST(DevFrameReader, UnusableLengthsAreRefusedAndTheNextFrameFound) {
  const int32_t limit = 64;
  for (int32_t bad : {0, -1, limit + 1, static_cast<int32_t>(0x80000000u)}) {
    SCOPED_TRACE(bad);
    CDevFrameReader r(limit);
    std::string stream = Head(bad) + "junk" + Frame(std::string(limit, 'x'));
    r.Push(stream.data(), stream.size());
    auto ev = Drain(r);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].result, CDevFrameReader::kBadLength);
    EXPECT_EQ(ev[0].length, bad);
    EXPECT_EQ(ev[1].result, CDevFrameReader::kFrame);
    EXPECT_EQ(ev[1].payload, std::string(limit, 'x'));
    EXPECT_EQ(ev[1].skipped, 4u);
  }
}

// 13 of 14 bytes arrive, then Reset drops them; the last byte alone must not complete the old
// frame.
TEST(DevFrameReader, PartialFrameWaitsAndResetForgets) {
  CDevFrameReader r(1000);
  std::string f = Frame("abcdef");
  r.Push(f.data(), f.size() - 1);
  CDevFrameReader::Frame fr;
  EXPECT_EQ(CDevFrameReader::kNeedMore, r.Next(&fr));
  r.Reset();
  EXPECT_EQ(r.Buffered(), 0u);
  r.Push(f.data() + f.size() - 1, 1);
  EXPECT_EQ(CDevFrameReader::kNeedMore, r.Next(&fr));
}

TEST(DevFrameReader, RandomStreamWithNoiseSurvivesAnySplit) {
  // The fixed seed makes a failing stream come back the same on the next run.
  std::mt19937 rng(12345);
  std::vector<std::string> payloads;
  std::string stream;
  size_t noiseBytes = 0;
  for (int i = 0; i < 200; i++) {
    int noise = rng() % 4 == 0 ? static_cast<int>(rng() % 20) : 0;
    for (int k = 0; k < noise; k++) {
      char c = static_cast<char>(rng() % 256);
      if (c == '\x58') c = 0;  // keep noise free of sync words
      stream += c;
    }
    noiseBytes += static_cast<size_t>(noise);
    // At least 1 byte, as length 0 is refused, and at most 300, well below the reader's limit.
    // Payloads may contain the sync word, because the reader takes them by length.
    std::string p(1 + rng() % 300, '\0');
    for (auto& c : p) c = static_cast<char>(rng() % 256);
    payloads.push_back(p);
    stream += Frame(p);
  }
  CDevFrameReader r(4096);
  std::vector<Event> all;
  for (size_t off = 0; off < stream.size();) {
    size_t n = std::min<size_t>(1 + rng() % 97, stream.size() - off);
    r.Push(stream.data() + off, n);
    off += n;
    for (auto& e : Drain(r)) all.push_back(e);
  }
  ASSERT_EQ(all.size(), payloads.size());
  size_t skipped = 0;
  for (size_t i = 0; i < all.size(); i++) {
    EXPECT_EQ(all[i].result, CDevFrameReader::kFrame);
    EXPECT_EQ(all[i].payload, payloads[i]) << i;
    skipped += all[i].skipped;
  }
  // Noise is always followed by a frame that reports it, so the sum must match exactly.
  EXPECT_EQ(skipped, noiseBytes);
}

TEST(DevMediaHeader, ParseTable) {
  // Puts the type at offset 5, the data length at 8, the timestamp at 12, both low byte first, and
  // the data at 16. The claimed and the actual length are separate so that a header can claim too
  // much.
  auto payload = [](uint8_t type, uint32_t dataLen, uint32_t ts, size_t actualData) {
    std::string p("\x4d\x3c\x2b\x1a", 4);
    p += '\x09';
    p += static_cast<char>(type);
    p += std::string(2, '\x07');
    for (uint32_t v : {dataLen, ts})
      for (int i = 0; i < 4; i++) p += static_cast<char>((v >> (8 * i)) & 0xff);
    p += std::string(actualData, 'd');
    return p;
  };
  struct {
    std::string p;
    int result;
    uint8_t type;
  } cases[] = {
      {payload(2, 10, 0x01020304, 10), 0, 2},       // audio
      {payload(5, 3, 0x01020304, 10), 0, 5},        // video, data shorter than the payload
      {payload(1, 11, 1, 10), -2, 1},               // data length beyond the payload
      {payload(1, 0xFFFFFFFFu, 1, 10), -2, 1},
      {payload(1, 0, 1, 0).substr(0, 15), -1, 0},   // shorter than the header
      {"<XML_VELMAR>" + std::string(20, ' '), -1, 0},
  };
  // In the row with 0xFFFFFFFF, adding the 16 header bytes in 32 bits would wrap to 15 and look as
  // if it fitted; the result must be -2.
  for (const auto& c : cases) {
    DevMediaHeader h{};
    EXPECT_EQ(c.result, ParseDevMediaHeader(c.p.data(), c.p.size(), &h));
    // The first four bytes alone decide this, so the payload cut to 15 bytes still counts as media
    // although parsing it gives -1.
    EXPECT_EQ(IsDevMediaPayload(c.p.data(), c.p.size()), c.p.compare(0, 4, "\x4d\x3c\x2b\x1a") == 0);
    if (c.result == 0) {
      EXPECT_EQ(h.frameType, c.type);
      EXPECT_EQ(h.timestamp, 0x01020304u);
      // The data is not copied: the pointer leads into the payload and is valid only as long as
      // that is.
      EXPECT_EQ(reinterpret_cast<const char*>(h.data), c.p.data() + 16);
    }
  }
}

// DataLen is 23, the 20 bytes of binary header and 3 of audio; the four zero bytes after the XML
// are not counted. The timestamp appears twice, and numbers have their low byte first.
TEST(TalkAudio, PayloadBytes) {
  unsigned char audio[3] = {0xff, 0x7f, 0x00};
  KDX_AudioData pkt{};
  pkt.length = 3;
  pkt.timestamp = 0x11223344;
  pkt.seq16 = 0x0102;
  pkt.seq32 = 0x00010102;
  pkt.data = audio;
  std::string out;
  ASSERT_TRUE(MakeTalkAudioPayload(pkt, out));
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\n"
      "Msg_type=\"MEDIA_DATA_MESSAGE\"\nMsg_code=\"3\"\nMsg_flag=\"0\"\n/>\n<MESSAGE_BODY>\n<POS\n"
      "StartPos=\"0\"\nDataLen=\"23\"\n/>\n</MESSAGE_BODY>\n</XML_VELMAR>";
  const std::string tail(
      "\0\0\0\0"
      "\x44\x33\x22\x11\x44\x33\x22\x11"
      "\x02\x01\x03\x00"
      "\x11\x01\x01\x01"
      "\x02\x01\x01\x00"
      "\xff\x7f\x00",
      4 + 20 + 3);
  EXPECT_EQ(out, text + tail);
  EXPECT_EQ(out.size(), text.size() + 24 + 3);

  // The length field has 16 bits, so 70000 cannot be written; the output of the earlier packet
  // must be cleared too.
  pkt.length = 70000;
  EXPECT_FALSE(MakeTalkAudioPayload(pkt, out));
  EXPECT_TRUE(out.empty());
  pkt.length = 5;
  pkt.data = nullptr;
  EXPECT_FALSE(MakeTalkAudioPayload(pkt, out));
}

}  // namespace
