// The playback readers: packs put back together at every kind and sequence, the data behind a
// data message against its announced length.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Funclib/DevProto/DevPlayback.h"

namespace {

// Builds one pack: the head as it lies in memory, then the data. lenDelta makes the announced
// length differ from the real one; with 1 and "abc" the head says 4. The timestamp is fixed so
// that a test can look for it in the finished frame.
std::string Pack(uint16_t seq, uint8_t kind, uint8_t frameType, uint8_t media, uint32_t index, const std::string& data,
                 int lenDelta = 0) {
  DevPlaybackPackHead h{};
  h.timestamp = 1234;
  h.seq = seq;
  h.len = static_cast<uint16_t>(data.size() + lenDelta);
  h.kind = kind;
  h.frameType = frameType;
  h.mediaType = media;
  h.frameIndex = index;
  std::string p(reinterpret_cast<const char*>(&h), sizeof h);
  return p + data;
}

using R = CPlaybackAssembler::Result;

TEST(PlaybackAssembler, PackSequencesAndTheFramesTheyMake) {
  struct Step {
    std::string pack;
    R want;
  };
  // Kind 1 opens a frame, 0 continues it, 16 ends it, and 17 is both first and last in one pack.
  // The sequence number has 16 bits, so 0 rightly follows 65535. A pack that continues a frame
  // must carry the next number and the same frame index; with no frame open the answer is
  // kBadIndex.
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string frameData;  // the data of the last frame made
  } cases[] = {
      {"three packs", {{Pack(7, 1, 1, 0, 5, "aa"), R::kPending}, {Pack(8, 0, 1, 0, 5, "bb"), R::kPending},
                       {Pack(9, 16, 1, 0, 5, "cc"), R::kFrameReady}}, "aabbcc"},
      {"sequence wraps", {{Pack(65535, 1, 0, 0, 2, "x"), R::kPending}, {Pack(0, 16, 0, 0, 2, "y"), R::kFrameReady}}, "xy"},
      {"middle pack out of sequence",
       {{Pack(7, 1, 1, 0, 5, "aa"), R::kPending}, {Pack(10, 0, 1, 0, 5, "bb"), R::kBadSeq},
        {Pack(9, 16, 1, 0, 5, "cc"), R::kBadSeq}}, ""},
      {"pack of another frame", {{Pack(1, 1, 1, 0, 5, "aa"), R::kPending}, {Pack(2, 16, 1, 0, 6, "bb"), R::kBadIndex}}, ""},
      {"last pack without a first", {{Pack(2, 16, 1, 0, 6, "bb"), R::kBadIndex}}, ""},
      {"new first pack drops the frame in progress",
       {{Pack(1, 1, 1, 0, 5, "aa"), R::kPending}, {Pack(1, 1, 0, 0, 6, "dd"), R::kPending},
        {Pack(2, 16, 0, 0, 6, "ee"), R::kFrameReady}}, "ddee"},
      {"head announces more than arrived", {{Pack(1, 17, 0, 1, 3, "abc", 1), R::kShortPack}}, ""},
      {"short head", {{std::string(19, '\0'), R::kShortPack}}, ""},
      {"unknown kind", {{Pack(1, 2, 0, 0, 3, "abc"), R::kBadKind}}, ""},
  };
  for (const Case& c : cases) {
    // A new assembler for each case, since the state of an open frame carries over from one Push
    // to the next.
    CPlaybackAssembler a;
    CPlaybackAssembler::Frame f;
    std::string made;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const std::string& p = c.steps[i].pack;
      R r = a.Push(reinterpret_cast<const unsigned char*>(p.data()), p.size(), &f);
      EXPECT_EQ(c.steps[i].want, r) << c.what << " step " << i;
      // The data sits behind 20 leading bytes and before a 16-byte block, 36 in all: for "aabbcc"
      // f.len is 42.
      if (r == R::kFrameReady) made.assign(reinterpret_cast<const char*>(f.data) + 20, f.len - 36);
    }
    EXPECT_EQ(c.frameData, made) << c.what;
  }
}

TEST(PlaybackAssembler, FrameBlockCarriesIndexAndKeyIndex) {
  CPlaybackAssembler a;
  CPlaybackAssembler::Frame f;
  auto push = [&](const std::string& p) { return a.Push(reinterpret_cast<const unsigned char*>(p.data()), p.size(), &f); };
  // Reads one of the four 32-bit words in the 16 bytes that end the frame; word 3 starts at f.len
  // - 4. memcpy avoids relying on the alignment.
  auto block = [&](int word) {
    uint32_t v;
    std::memcpy(&v, f.data + f.len - 16 + 4 * word, 4);
    return v;
  };
  ASSERT_EQ(R::kFrameReady, push(Pack(1, 17, 1, 0, 10, "key")));
  EXPECT_EQ(0x1A2B3C4Du, block(0));
  // A key frame refers to itself; the frame after it must name this index.
  EXPECT_EQ(10u, block(3));
  ASSERT_EQ(R::kFrameReady, push(Pack(2, 17, 0, 0, 11, "p")));
  EXPECT_EQ(11u, block(2));
  EXPECT_EQ(10u, block(3));  // the last key frame
  // Audio: 160 data bytes come out as 196, both last words the frame's own index.
  ASSERT_EQ(R::kFrameReady, push(Pack(3, 17, 0, 1, 12, std::string(160, 'a'))));
  // 20 + 160 + 16.
  EXPECT_EQ(196u, f.len);
  EXPECT_EQ(1, f.mediaType);
  EXPECT_EQ(12u, block(2));
  EXPECT_EQ(12u, block(3));
  EXPECT_EQ(1234u, f.timestamp);
}

TEST(PlaybackAssembler, FrameLargerThanTheBufferIsDroppedAndTheNextOneComes) {
  CPlaybackAssembler a;
  CPlaybackAssembler::Frame f;
  // Near the most that the 16-bit length can announce, so only many packs together can outgrow the
  // buffer.
  std::string chunk(60000, 'z');
  std::string p = Pack(0, 1, 1, 0, 1, chunk);
  ASSERT_EQ(R::kPending, a.Push(reinterpret_cast<const unsigned char*>(p.data()), p.size(), &f));
  R r = R::kPending;
  uint16_t seq = 1;
  // Up to 41 packs, or 2,460,000 bytes, are sent. seq also steps after the refused pack, so the
  // closing pack below has the right number and fails only because the frame was dropped.
  for (int i = 0; i < 40 && r == R::kPending; ++i, ++seq) {
    p = Pack(seq, 0, 1, 0, 1, chunk);
    r = a.Push(reinterpret_cast<const unsigned char*>(p.data()), p.size(), &f);
  }
  EXPECT_EQ(R::kTooLarge, r);
  p = Pack(seq, 16, 1, 0, 1, "end");
  EXPECT_EQ(R::kBadIndex, a.Push(reinterpret_cast<const unsigned char*>(p.data()), p.size(), &f));
  p = Pack(0, 17, 1, 0, 2, "next");
  EXPECT_EQ(R::kFrameReady, a.Push(reinterpret_cast<const unsigned char*>(p.data()), p.size(), &f));
}

TEST(DataMessage, DataBehindTheTextAgainstItsLength) {
  const std::string text =
      "<?xml version=\"1.0\" ?><XML_VELMAR><MESSAGE_HEADER Msg_type=\"MEDIA_DATA_MESSAGE\" Msg_code=\"2\" "
      "Msg_flag=\"0\"/><MESSAGE_BODY><POS StartPos=\"10\" DataLen=\"5\"/></MESSAGE_BODY></XML_VELMAR>";
  // Four zero bytes lie between the text and its data and are not counted as available. The
  // position is the default plus StartPos, so 100 gives 110. Surplus data still counts as whole: 7
  // bytes are available where 5 were announced.
  struct Case {
    std::string behind;
    long long defaultStart;
    long long pos;
    size_t available;
    bool whole;
  } cases[] = {
      {std::string(4, '\0') + "abcde", 100, 110, 5, true},
      {std::string(4, '\0') + "abc", 0, 10, 3, false},  // announces more than follows
      {std::string(4, '\0') + "abcdefg", 0, 10, 7, true},
      {std::string(2, '\0'), 0, 10, 0, false},
  };
  for (const Case& c : cases) {
    std::string payload = text + c.behind;
    DevDataMessage m;
    ASSERT_EQ(0, SplitDataMessage(payload.data(), payload.size(), c.defaultStart, &m));
    EXPECT_EQ(c.pos, m.pos);
    EXPECT_EQ(5, m.dataLen);
    EXPECT_EQ(c.available, m.available);
    EXPECT_EQ(c.whole, m.Whole());
    // With nothing available there is no first byte to look at.
    if (m.available) {
      EXPECT_EQ('a', m.data[0]);
    }
  }
  DevDataMessage m;
  // Without a POS element there is no position or length, so the split fails.
  std::string noPos = "<XML_VELMAR><MESSAGE_BODY><X/></MESSAGE_BODY></XML_VELMAR>";
  EXPECT_EQ(-1, SplitDataMessage(noPos.data(), noPos.size(), 0, &m));
}

}  // namespace
