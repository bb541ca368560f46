// Talk-back capture: G.711 mu-law of the captured samples, packet numbering, and capture from the
// disk microphone compared with ffmpeg's own mu-law encode of the same samples.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Funclib/Session/AudioRecoder.h"
#include "tests/support/AudioTestSupport.h"
#include "tests/support/Mp4TestUtil.h"
#include "tests/funclib/MuLawCheck.h"

namespace {

using namespace std::chrono_literals;

struct Got {
  std::string devId;
  uint32_t length, timestamp, seq32;
  uint16_t seq16;
  std::vector<uint8_t> bytes;
};

struct Collector {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Got> packets;
  AudioRecoder::PacketSink Sink() {
    return [this](const char* devId, KDX_AudioData p) {
      Got g{devId, p.length, p.timestamp, p.seq32, p.seq16, std::vector<uint8_t>(p.data, p.data + p.length)};
      std::lock_guard<std::mutex> lock(m);
      packets.push_back(std::move(g));
      cv.notify_all();
      return 0;
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m);
    return packets.size();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, limit, [&] { return packets.size() >= n; });
  }
};

TEST(AudioRecoder, EncodesMuLawAsTheReferenceRuleDoes) {
  struct Case {
    short in;
    uint8_t out;
  } cases[] = {
      {0, 0xFF}, {1000, 0xCE}, {-1000, 0x4E}, {32767, 0x80}, {-32768, 0x00}, {4, 0xFE},
      // A negative sample goes through its one's complement: -1 is the smallest negative step, and
      // the top value of a negative segment's step stays in that step.
      {-1, 0x7F}, {-4, 0x7F}, {-5, 0x7E}, {-31612, 0x01}, {-31613, 0x00}};
  for (const auto& c : cases) {
    short in[1] = {c.in};
    unsigned char out[2] = {0xAA, 0xAA};
    EXPECT_EQ(AudioRecoder::G711Encode(reinterpret_cast<short*>(out), in, 2), 0);
    EXPECT_EQ(out[0], c.out) << "sample " << c.in;
    EXPECT_EQ(out[1], 0xAA) << "one byte per sample";
  }
  // Fewer than two bytes encode nothing.
  short in[1] = {1000};
  unsigned char out[2] = {0xAA, 0xAA};
  AudioRecoder::G711Encode(reinterpret_cast<short*>(out), in, 1);
  EXPECT_EQ(out[0], 0xAA);
}

TEST(AudioRecoder, PacketsCarryHalfTheBytesAndNumbersThatWrapAfter65535) {
  Collector c;
  AudioRecoder rec(c.Sink());
  rec.setM_pDevId("1234567-CH-2");
  std::vector<uint8_t> full(2048, 0), part(1000, 0);
  rec.recoderBufferCallback(full.data(), full.size());
  rec.recoderBufferCallback(part.data(), part.size());
  ASSERT_EQ(c.Count(), 2u);
  EXPECT_EQ(c.packets[0].length, 1024u);
  EXPECT_EQ(c.packets[0].bytes, std::vector<uint8_t>(1024, 0xFF));
  EXPECT_EQ(c.packets[1].length, 500u);
  EXPECT_EQ(c.packets[0].devId, "1234567-CH-2");
  EXPECT_EQ(c.packets[0].timestamp, 0u);

  rec.setPackResquence(65534);
  std::vector<uint8_t> two(2, 0);
  for (int i = 0; i < 3; ++i) rec.recoderBufferCallback(two.data(), two.size());
  ASSERT_EQ(c.Count(), 5u);
  EXPECT_EQ(c.packets[2].seq32, 65534u);
  EXPECT_EQ(c.packets[3].seq32, 65535u);
  EXPECT_EQ(c.packets[3].seq16, 65535u);
  EXPECT_EQ(c.packets[4].seq32, 0u);
  EXPECT_EQ(c.packets[4].seq16, 0u);
  EXPECT_EQ(rec.packResquence(), 1);
}

// The receiver of the packets (the cloud client) takes a lock that the caller of the stop may
// hold (its list, around a talk stop): the stop must not wait for the packet in its hands.
TEST(AudioRecoder, StoppingWhileThePacketsReceiverWaitsForTheStoppersLockReturns) {
  orvtest::DiskAudio disk;
  {
    std::vector<int16_t> mic(65536, 1000);
    std::ofstream f(disk.in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(mic.data()), static_cast<std::streamsize>(mic.size() * 2));
  }
  std::mutex list;
  std::atomic<int> packets{0};
  std::atomic<bool> inSink{false};
  AudioRecoder rec([&](const char*, KDX_AudioData) {
    inSink = true;
    std::lock_guard<std::mutex> lock(list);
    ++packets;
    return 0;
  });
  std::unique_lock<std::mutex> held(list);
  rec.startRecoder("1234567");
  ASSERT_TRUE(rec.IsCapturing());
  for (int i = 0; i < 3000 && !inSink; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(inSink) << "no packet came";
  // The packet's receiver now waits for `list`, which this thread holds while it stops.
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    rec.stopRecoder();
    stopped = true;
  });
  for (int i = 0; i < 3000 && !stopped; ++i) std::this_thread::sleep_for(10ms);
  bool returned = stopped;
  held.unlock();
  stopper.join();
  EXPECT_TRUE(returned) << "the stop waited for a lock its own caller holds";
  EXPECT_FALSE(rec.IsCapturing());
  // The packet that was being handed on arrives; nothing after it.
  for (int i = 0; i < 3000 && packets == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(packets.load(), 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(packets.load(), 1);
}

TEST(AudioRecoder, CapturedSamplesArriveAsTheReferenceMuLawEncode) {
  if (!mp4test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  orvtest::DiskAudio disk;
  // Every 16-bit value once, in a shuffled but fixed order, as the microphone's samples.
  std::vector<int16_t> mic(65536);
  for (int i = 0; i < 65536; ++i) mic[i] = static_cast<int16_t>((i * 40503u) & 0xFFFF);
  {
    std::ofstream f(disk.in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(mic.data()), static_cast<std::streamsize>(mic.size() * 2));
  }
  Collector c;
  AudioRecoder rec(c.Sink());
  rec.startRecoder("1234567");
  ASSERT_TRUE(rec.IsCapturing());
  ASSERT_TRUE(c.WaitFor(64, 60s)) << "captured packets: " << c.Count();
  rec.stopRecoder();
  size_t atStop = c.Count();
  std::this_thread::sleep_for(30ms);
  EXPECT_LE(c.Count(), atStop + 1) << "at most the packet being handed on when the stop came";

  std::vector<uint8_t> got;
  for (size_t i = 0; i < c.packets.size(); ++i) {
    const Got& g = c.packets[i];
    EXPECT_EQ(g.devId, "1234567");
    EXPECT_EQ(g.seq32, i);
    EXPECT_EQ(g.seq16, i & 0xFFFF);
    if (i + 1 < c.packets.size()) {
      EXPECT_EQ(g.length, 1024u);
    }
    got.insert(got.end(), g.bytes.begin(), g.bytes.end());
  }
  ASSERT_GE(got.size(), mic.size());
  got.resize(mic.size());
  // ffmpeg's mu-law decoder, an implementation of its own, reads the packets back.
  std::string err;
  EXPECT_EQ(p2ptest::MuLawMismatches(std::string(got.begin(), got.end()), mic, disk.dir, &err), 0) << err;
  // Started again, the numbering starts from 0 under the new identifier.
  size_t before = c.Count();
  rec.startRecoder("7654321-CH-1");
  ASSERT_TRUE(c.WaitFor(before + 1, 60s));
  rec.stopRecoder();
  EXPECT_EQ(c.packets[before].seq32, 0u);
  EXPECT_EQ(c.packets[before].devId, "7654321-CH-1");
}

}  // namespace
