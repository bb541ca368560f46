// Video and audio written from two threads into one file: each chunk lands whole at the offset
// the tables give for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "Funclib/MP4/mp4.h"
#include "tests/support/Mp4TestUtil.h"

using namespace mp4test;

// Each writer thread only counts its own failures; the main thread reads the counters and the file
// after both joins, so nothing is shared between the threads except the handle.
TEST(Mp4Threads, ChunksOfBothTracksLandWholeWhereTheTablesSay) {
  TempDir dir;
  Bytes config = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
  NetSDK_VIDEO_PARAM v = VideoParam(640, 480, 25, config, int(config.size()));
  NetSDK_AUDIO_PARAM a = AudioParam("PCMU", 8000, 8, 1, 5, 64000);  // chunks of 100 frames
  std::string file = dir.File("threads.mp4");
  void* h = ZV_MP4_OpenWrite(file.c_str(), &v, &a);
  ASSERT_NE(h, nullptr);

  // Every sample differs from every other, so a misplaced byte shows.
  const int kVideo = 500, kAudio = 1000;
  std::vector<Bytes> videoSamples, audioSamples;
  std::vector<Bytes> videoFrames;
  for (int i = 0; i < kVideo; ++i) {
    // No byte of a unit is zero, so the payload can neither hold a start code nor end in zeros
    // that the writer would drop as padding.
    Bytes nal = {uint8_t(i % 25 ? 0x41 : 0x65), uint8_t(0x80 | (i >> 8)), uint8_t(0x80 | i)};
    nal.insert(nal.end(), 300 + size_t(i % 97), uint8_t(0x80 | (i % 127)));
    videoSamples.push_back(LengthPrefixed({nal}));
    Bytes f(3 + nal.size(), 0);
    f[2] = 1;
    std::copy(nal.begin(), nal.end(), f.begin() + 3);
    videoFrames.push_back(f);
  }
  for (int i = 0; i < kAudio; ++i) audioSamples.push_back(Bytes(1600, uint8_t(i * 7)));

  int videoFailures = 0, audioFailures = 0;
  std::thread vt([&] {
    for (int i = 0; i < kVideo; ++i) {
      Bytes f = videoFrames[size_t(i)];
      videoFailures += ZV_MP4_WriteVideo(h, f.data(), int(f.size()), i % 25 == 0, 0) != 1;
    }
  });
  std::thread at([&] {
    for (int i = 0; i < kAudio; ++i) {
      Bytes s = audioSamples[size_t(i)];
      audioFailures += ZV_MP4_WriteAudio(h, s.data(), int(s.size()), 0) != 1;
    }
  });
  vt.join();
  at.join();
  EXPECT_EQ(videoFailures, 0);
  EXPECT_EQ(audioFailures, 0);
  ASSERT_EQ(ZV_MP4_Write_Close(h), 1);

  Bytes f = ReadFile(file);
  TrackTables tv, ta;
  ASSERT_TRUE(ReadTrack(f, 0, tv));
  ASSERT_TRUE(ReadTrack(f, 1, ta));
  // A video chunk is full at 25 frames, so 500 / 25 = 20 chunks; an audio chunk at 100, so 1000 /
  // 100 = 10.
  EXPECT_EQ(tv.stco.size(), 20u);
  EXPECT_EQ(ta.stco.size(), 10u);
  EXPECT_EQ(SamplesFromTables(f, tv), videoSamples);
  EXPECT_EQ(SamplesFromTables(f, ta), audioSamples);
  // The chunks of the two tracks tile the data box without gaps or overlaps.
  std::vector<std::pair<uint32_t, size_t>> chunks;
  // s runs on across the chunks, because stsz lists the sample sizes of the whole track in order.
  size_t s = 0;
  for (size_t c = 0; c < tv.stco.size(); ++c) {
    size_t bytes = 0;
    for (uint32_t k = 0; k < tv.stscCount[c]; ++k) bytes += tv.stsz[s++];
    chunks.emplace_back(tv.stco[c], bytes);
  }
  s = 0;
  for (size_t c = 0; c < ta.stco.size(); ++c) {
    size_t bytes = 0;
    for (uint32_t k = 0; k < ta.stscCount[c]; ++k) bytes += ta.stsz[s++];
    chunks.emplace_back(ta.stco[c], bytes);
  }
  // Which thread completes a chunk first differs from run to run, so the chunks are put in file
  // order before they are walked.
  std::sort(chunks.begin(), chunks.end());
  // The data starts behind 36 bytes of ftyp, 8 of free and the 8-byte mdat header: 36 + 8 + 8 =
  // 52.
  size_t at2 = 52;
  for (const auto& c : chunks) {
    EXPECT_EQ(c.first, at2);
    at2 = c.first + c.second;
  }
  // The fourth box is the movie box; it has to begin exactly where the last chunk ends.
  EXPECT_EQ(ParseBoxes(f)[3].offset, at2);
}
