// The media stream reader: packets built from their byte layout, frames checked with their index
// block and tail, at every split point.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Funclib/MediaServer/MediaStreamReader.h"

namespace {

// One packet before encoding. Type 0x11 is a whole frame, 1 a first piece, 0 a middle one and 0x10
// the last. seq counts packets, while index numbers the frame that a packet belongs to.
struct Pack {
  uint8_t type;
  uint16_t seq;
  uint32_t index;
  std::string payload;
  uint8_t key = 0, audio = 0;
  uint32_t ts = 0;
};

// Appends the low n bytes of x, lowest first: Le(v, 0x0123, 2) adds 23 01. Higher bytes are
// dropped without notice.
void Le(std::vector<uint8_t>* v, uint64_t x, int n) {
  for (int i = 0; i < n; ++i) v->push_back(static_cast<uint8_t>(x >> (8 * i)));
}

std::vector<uint8_t> Bytes(const std::vector<Pack>& packs) {
  std::vector<uint8_t> v;
  for (const Pack& p : packs) {
    // A packet is a 12-byte head, ending in the length of what follows, then 20 bytes of fields
    // and the payload. "KEY" thus takes 35 bytes with a length of 23. The payload's size is
    // repeated among the fields, and the two must agree.
    v.insert(v.end(), {'s', 'v', 'p', 'i', 0, 0, 0, 0, 0, 0});
    Le(&v, 20 + p.payload.size(), 2);
    Le(&v, p.ts, 4);
    Le(&v, 0, 4);
    Le(&v, p.seq, 2);
    Le(&v, p.payload.size(), 2);
    v.push_back(p.type);
    v.push_back(p.key);
    v.push_back(p.audio);
    v.push_back(0);
    Le(&v, p.index, 4);
    v.insert(v.end(), p.payload.begin(), p.payload.end());
  }
  return v;
}

struct Got {
  unsigned type;
  std::string payload;
  uint32_t index, keyIndex;
  int flag;
  double ts;
};

// Reads the frame's trailer from its bytes (not from the reader's own fields).
Got Decode(const orv::CMediaStreamReader::Frame& f) {
  // Video carries a 16-byte index block and a 12-byte tail, audio just the block.
  size_t trailer = 16 + (f.type == KDX_MEDIA_VIDEO ? 12 : 0);
  EXPECT_GE(f.length, trailer);
  const uint8_t* t = f.data + f.length - trailer;
  auto le = [](const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); };
  EXPECT_EQ(le(t), 0x1A2B3C4Du);
  EXPECT_EQ(le(t + 4), 0u);
  if (f.type == KDX_MEDIA_VIDEO) {
    EXPECT_EQ(le(t + 16), 0x6C6D7E8Fu);
    EXPECT_EQ(le(t + 20), 0u);
    EXPECT_EQ(le(t + 24), 0u);
  }
  // The payload is what stands before the trailer. The flag and the time are not read from those
  // bytes but from the frame's ext.
  return {f.type, std::string(reinterpret_cast<const char*>(f.data), f.length - trailer), le(t + 8), le(t + 12),
          f.ext.flag, f.ext.timestamp};
}

// Pushes the bytes in pieces of split, or in one piece when split is 0, and takes out the finished
// frames before pushing more. Decode copies the payload, so the results do not depend on the
// reader's buffer.
std::vector<Got> Feed(orv::CMediaStreamReader* r, const std::vector<uint8_t>& bytes, size_t split) {
  std::vector<Got> out;
  for (size_t at = 0; at < bytes.size();) {
    size_t n = split ? std::min(split, bytes.size() - at) : bytes.size();
    r->Push(bytes.data() + at, n);
    at += n;
    orv::CMediaStreamReader::Frame f;
    while (r->Next(&f)) out.push_back(Decode(f));
  }
  return out;
}

TEST(MediaStream, AssemblesFramesWithTheirIndexBlocksAtEverySplit) {
  std::vector<Pack> packs = {
      {0x11, 1, 7, "KEY", 1, 0, 1000},
      {1, 2, 8, "p1-"}, {0, 3, 8, "p2-"}, {0, 4, 8, "p3-"}, {0x10, 5, 8, "p4", 0, 0, 1040},
      {0x11, 6, 9, "AUD", 0, 1, 1050},
      {0x11, 7, 10, "P10", 0, 0, 1080},
  };
  std::vector<uint8_t> bytes = Bytes(packs);
  // The noise ends in an incomplete magic, so the search meets svp followed by s and has to start
  // again at that s.
  bytes.insert(bytes.begin(), {'x', 's', 'v', 'p'});  // noise before the first head
  // split is the size of the pieces, not a single cut. Each round needs a new reader, as the last
  // key frame's number carries over from frame to frame.
  for (size_t split = 0; split <= bytes.size(); ++split) {
    orv::CMediaStreamReader r;
    std::vector<Got> got = Feed(&r, bytes, split);
    ASSERT_EQ(got.size(), 4u) << "split " << split;
    EXPECT_EQ(got[0].payload, "KEY");
    EXPECT_EQ(got[0].index, 7u);
    EXPECT_EQ(got[0].keyIndex, 7u);
    EXPECT_EQ(got[0].flag, 1);
    EXPECT_EQ(got[0].ts, 1000.0);
    EXPECT_EQ(got[1].payload, "p1-p2-p3-p4");
    EXPECT_EQ(got[1].index, 8u);
    EXPECT_EQ(got[1].keyIndex, 7u);
    EXPECT_EQ(got[1].flag, 0);
    // The time is that of the last piece; the earlier pieces carry 0.
    EXPECT_EQ(got[1].ts, 1040.0);
    EXPECT_EQ(got[2].type, KDX_MEDIA_AUDIO);
    EXPECT_EQ(got[2].index, 9u);
    // An audio frame names itself as its key frame and has flag 1, though its packet's key byte is
    // 0.
    EXPECT_EQ(got[2].keyIndex, 9u);
    EXPECT_EQ(got[2].flag, 1);
    // Audio in the same numbering does not break the video chain: the video frame follows on.
    EXPECT_EQ(got[3].index, 9u);
    EXPECT_EQ(got[3].keyIndex, 7u);
    EXPECT_EQ(r.Buffered(), 0u);
  }
}

// Video blocks follow one another whether the server numbers audio with the video or apart; a
// video frame really lost leaves its gap, so that the player waits for the next key frame.
TEST(MediaStream, VideoBlocksChainInBothNumberingSchemes) {
  // Each pair is a video frame's number and its key frame's. In the first case 20, 22 and 25 come
  // out as 20, 21 and 22, with the audio taken out, and key frame 26 keeps its own number. In the
  // last case 25 becomes 24, not 22, so the loss stays visible.
  struct Case {
    const char* what;
    std::vector<Pack> packs;  // 'V' key, 'P' other video, 'A' audio
    std::vector<std::pair<uint32_t, uint32_t>> videoBlocks;
  } cases[] = {
      {"one sequence",
       {{0x11, 1, 20, "K", 1}, {0x11, 2, 21, "a", 0, 1}, {0x11, 3, 22, "P"}, {0x11, 4, 23, "a", 0, 1},
        {0x11, 5, 24, "a", 0, 1}, {0x11, 6, 25, "P"}, {0x11, 7, 26, "K", 1}, {0x11, 8, 27, "a", 0, 1}, {0x11, 9, 28, "P"}},
       {{20, 20}, {21, 20}, {22, 20}, {26, 26}, {27, 26}}},
      {"apart",
       {{0x11, 1, 5, "K", 1}, {0x11, 2, 0, "a", 0, 1}, {0x11, 3, 6, "P"}, {0x11, 4, 1, "a", 0, 1}, {0x11, 5, 7, "P"}},
       {{5, 5}, {6, 5}, {7, 5}}},
      {"a video frame lost", {{0x11, 1, 5, "K", 1}, {0x11, 2, 6, "P"}, {0x11, 4, 8, "P"}}, {{5, 5}, {6, 5}, {8, 5}}},
      // Numbered apart, a lost video frame whose gap happens to equal the audio frames in between
      // is still a loss: before the numbering is known, and once it is known to be apart.
      {"apart, a loss before anything is known",
       {{0x11, 1, 5, "K", 1}, {0x11, 2, 0, "a", 0, 1}, {0x11, 4, 7, "P"}},
       {{5, 5}, {7, 5}}},
      {"apart, a loss the size of the audio in between",
       {{0x11, 1, 5, "K", 1}, {0x11, 2, 0, "a", 0, 1}, {0x11, 3, 6, "P"}, {0x11, 4, 1, "a", 0, 1},
        {0x11, 6, 8, "P"}, {0x11, 7, 2, "a", 0, 1}, {0x11, 8, 3, "a", 0, 1}, {0x11, 10, 11, "P"}},
       {{5, 5}, {6, 5}, {8, 5}, {11, 5}}},
      {"one sequence, a real loss",
       {{0x11, 1, 20, "K", 1}, {0x11, 2, 21, "a", 0, 1}, {0x11, 3, 22, "P"}, {0x11, 4, 23, "a", 0, 1},
        {0x11, 6, 25, "P"}},
       {{20, 20}, {21, 20}, {24, 20}}},
  };
  for (const Case& c : cases) {
    orv::CMediaStreamReader r;
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    for (const Got& g : Feed(&r, Bytes(c.packs), 0))
      if (g.type == KDX_MEDIA_VIDEO) blocks.emplace_back(g.index, g.keyIndex);
    EXPECT_EQ(blocks, c.videoBlocks) << c.what;
  }
}

TEST(MediaStream, DeliversASmallPacketAtOnce) {
  orv::CMediaStreamReader r;
  // No second packet follows, so the frame has to come out once its own last byte is in, without
  // waiting for the next head.
  std::vector<Got> got = Feed(&r, Bytes({{0x11, 1, 1, "tiny", 1}}), 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "tiny");
}

TEST(MediaStream, DamagedFramesAreNotDelivered) {
  // A frame with a piece missing vanishes whole: without packet 11, pieces 10, 12 and 13 yield
  // nothing, yet the single frame 14 arrives. 65535 followed by 0 is no gap, as the count has 16
  // bits.
  struct Case {
    const char* what;
    std::vector<Pack> packs;
    std::vector<std::string> expect;
  } cases[] = {
      {"numbers wrap past 65535", {{1, 65534, 3, "a"}, {0, 65535, 3, "b"}, {0x10, 0, 3, "c"}}, {"abc"}},
      {"a lost pack", {{1, 10, 3, "a"}, {0, 12, 3, "b"}, {0x10, 13, 3, "c"}, {0x11, 14, 4, "next"}}, {"next"}},
      {"a single frame replaces the assembly", {{1, 1, 3, "a"}, {0x11, 2, 4, "S"}, {0x10, 3, 3, "c"}}, {"S"}},
      {"middle without a first", {{0, 1, 3, "a"}, {0x10, 2, 3, "b"}}, {}},
      {"unknown pack type", {{0x22, 1, 3, "a"}, {0x11, 2, 4, "ok"}}, {"ok"}},
  };
  for (const Case& c : cases) {
    orv::CMediaStreamReader r;
    std::vector<Got> got = Feed(&r, Bytes(c.packs), 0);
    std::vector<std::string> payloads;
    for (const Got& g : got) payloads.push_back(g.payload);
    EXPECT_EQ(payloads, c.expect) << c.what;
  }
}

TEST(MediaStream, HeadsThatDisagreeAreSkippedAndEmptyHeadsPassed) {
  std::vector<uint8_t> bytes = Bytes({{0x11, 1, 1, "first", 1}});
  // The true length is 25: 20 bytes of fields and 5 of payload.
  bytes[10] = 99;  // nDataLength disagrees with payload_size
  // A length of 0 makes a complete 12-byte message without a packet, which the reader has to step
  // over to find the good one behind it.
  std::vector<uint8_t> empty = {'s', 'v', 'p', 'i', 0, 0, 0, 0, 0, 0, 0, 0};
  bytes.insert(bytes.end(), empty.begin(), empty.end());
  std::vector<uint8_t> good = Bytes({{0x11, 2, 2, "second", 1}});
  bytes.insert(bytes.end(), good.begin(), good.end());
  orv::CMediaStreamReader r;
  std::vector<Got> got = Feed(&r, bytes, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "second");
  EXPECT_GT(r.Drops().skippedBytes, 0u);
}

TEST(MediaStream, AFrameLargerThanTheBufferIsDroppedAndTheNextOneArrives) {
  std::vector<Pack> packs;
  std::string chunk(60000, 'z');
  packs.push_back({1, 0, 5, chunk});
  // Together with the first piece these make twenty of 60000 bytes, numbered without a gap, so
  // that size alone is what drops the frame.
  for (uint16_t i = 1; i < 20; ++i) packs.push_back({0, i, 5, chunk});  // 1.2 MB in all
  packs.push_back({0x10, 20, 5, "end"});
  packs.push_back({0x11, 21, 6, "after", 1});
  orv::CMediaStreamReader r;
  std::vector<Got> got = Feed(&r, Bytes(packs), 4096);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "after");
  // The count goes up once for the frame, not again for its further pieces.
  EXPECT_EQ(r.Drops().oversized, 1u);
  // The largest packet here has 60032 bytes, so the bound shows that the dropped pieces do not
  // pile up.
  EXPECT_LT(r.Buffered(), 70000u);
}

TEST(MediaStream, OpeningMessage) {
  uint8_t out[12];
  orv::PutStreamOpening(0xA1B2C3D4, out);
  const uint8_t want[12] = {'s', 'v', 'p', 'i', 0xD4, 0xC3, 0xB2, 0xA1, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(out, want, 12));
}

}  // namespace
