#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "PlayCtrl/AudioPlayer.h"
#include "tests/support/AudioTestSupport.h"
#include "platform/AudioQueue.h"
#include "platform/RunLoop.h"

using namespace std::chrono_literals;

namespace {

KDX_AUDIO_INFO Header(int rate, int bits, int channels) {
  KDX_AUDIO_INFO h{};
  std::snprintf(h.codec, sizeof h.codec, "G711");
  h.samplerate = rate;
  h.bitspersample = bits;
  h.channels = channels;
  h.framerate = 8;
  return h;
}

// A block of n samples numbered from `first` (never 0, so silence is told apart).
std::vector<int16_t> Ramp(int first, size_t n) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(1 + (first + i) % 30000);
  return s;
}

void Add(AudioPlayer* p, const std::vector<int16_t>& s) { p->addAudioData(s.data(), s.size() * 2); }

// Pumps the loop until `bytes` have been written to the disk device.
bool PlayUntil(const orvtest::DiskAudio& disk, size_t bytes) {
  return orv::RunLoop::Current().PumpUntil([&] { return disk.PlayedBytes() >= bytes; }, 20s);
}

// Pumps the loop until `samples` non-silent samples have been played.
bool HearUntil(const orvtest::DiskAudio& disk, size_t samples) {
  return orv::RunLoop::Current().PumpUntil(
      [&] { return orvtest::WithoutSilence(disk.Played()).size() >= samples; }, 20s);
}

TEST(AudioPlayer, EveryBlockPlaysWholeAtItsOwnLengthInOrder) {
  orvtest::DiskAudio disk;
  AudioPlayer* p = AudioPlayer::initWidthParam(Header(8000, 16, 1));
  ASSERT_TRUE(p->Playing());
  // The device runs at the stream's pace: 8000 frames a second of one 16-bit channel.
  orv::AudioFormat f = p->DeviceFormat();
  EXPECT_EQ(f.sampleRate, 8000);
  EXPECT_EQ(f.channels, 1);
  EXPECT_EQ(f.bitsPerSample, 16);
  // Blocks of 320, 640 and 1280 bytes (the last once cut to 640), and one longer than a buffer.
  std::vector<int16_t> expected;
  int next = 0;
  for (size_t n : {160, 320, 640, 3000}) {
    auto b = Ramp(next, n);
    next += static_cast<int>(n);
    Add(p, b);
    expected.insert(expected.end(), b.begin(), b.end());
  }
  ASSERT_TRUE(HearUntil(disk, expected.size()));
  orv::RunLoop::Current().PumpOnce(20ms);  // anything played twice would follow now
  delete p;
  auto played = orvtest::WithoutSilence(disk.Played());
  ASSERT_GE(played.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), played.begin()));
  EXPECT_EQ(played.size(), expected.size()) << "samples played twice or from elsewhere";
}

TEST(AudioPlayer, StereoStreamsCountBothChannelsInAFrame) {
  orvtest::DiskAudio disk;
  AudioPlayer* p = AudioPlayer::initWidthParam(Header(16000, 16, 2));
  ASSERT_TRUE(p->Playing());
  EXPECT_EQ(p->Format().BytesPerFrame(), 4);
  EXPECT_EQ(p->DeviceFormat().sampleRate, 16000);
  EXPECT_EQ(p->DeviceFormat().channels, 2);
  auto block = Ramp(7, 2000);  // 1000 stereo frames
  Add(p, block);
  // An odd sample count is not a whole frame: the partial frame is left out rather than shift the rest.
  auto odd = Ramp(5000, 7);
  Add(p, odd);
  ASSERT_TRUE(HearUntil(disk, 2006));
  orv::RunLoop::Current().PumpOnce(20ms);
  delete p;
  auto played = orvtest::WithoutSilence(disk.Played());
  std::vector<int16_t> expected = block;
  expected.insert(expected.end(), odd.begin(), odd.begin() + 6);
  ASSERT_EQ(played.size(), expected.size());
  EXPECT_EQ(played, expected);
}

TEST(AudioPlayer, ASlowOutputDropsTheOldestWaitingBlocks) {
  orvtest::DiskAudio disk;
  AudioPlayer* p = AudioPlayer::initWidthParam(Header(8000, 16, 1));
  ASSERT_TRUE(p->Playing());
  // Nobody pumps the loop: blocks pile up. Two seconds (32000 bytes) may wait.
  for (int i = 0; i < 200; ++i) Add(p, Ramp(i * 320, 320));
  EXPECT_LE(p->WaitingBlocks(), 50u);
  EXPECT_EQ(p->DroppedBlocks(), 200u - p->WaitingBlocks());
  size_t waiting = p->WaitingBlocks();
  ASSERT_TRUE(HearUntil(disk, waiting * 320));
  orv::RunLoop::Current().PumpOnce(20ms);
  delete p;
  auto played = orvtest::WithoutSilence(disk.Played());
  // What is heard starts with the oldest block that was kept and ends with the newest.
  auto first = Ramp(static_cast<int>(200 - waiting) * 320, 320);
  ASSERT_GE(played.size(), first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), played.begin()));
  EXPECT_EQ(played.size(), waiting * 320);
}

TEST(AudioPlayer, WithoutBlocksItPlaysSilenceAndAfterStopNothingWaits) {
  orvtest::DiskAudio disk;
  AudioPlayer* p = AudioPlayer::initWidthParam(Header(8000, 16, 1));
  ASSERT_TRUE(PlayUntil(disk, 8 * 640));
  auto s = disk.Played();
  for (int16_t v : s) ASSERT_EQ(v, 0);
  Add(p, Ramp(0, 160));
  p->stopPlayAudio();
  EXPECT_EQ(p->WaitingBlocks(), 0u);
  EXPECT_FALSE(p->Playing());
  delete p;
}

TEST(AudioPlayer, UnusableFormatsPlayNothingAndDoNotCrash) {
  orvtest::DiskAudio disk;
  for (auto h : {Header(0, 16, 1), Header(8000, 12, 1), Header(8000, 16, 0), Header(-5, 16, 1)}) {
    AudioPlayer* p = AudioPlayer::initWidthParam(h);
    EXPECT_FALSE(p->Playing());
    Add(p, Ramp(0, 160));
    delete p;
  }
}

TEST(AudioOutputQueue, HandsBuffersBackOnTheCreatingLoopAndNotAfterStop) {
  orvtest::DiskAudio disk;
  orv::RunLoop loop;
  loop.BindToCurrentThread();
  std::atomic<int> calls{0};
  std::thread::id where;
  orv::AudioFormat fmt;
  auto q = orv::AudioOutputQueue::Create(fmt, [&](orv::AudioOutputQueue* queue, orv::AudioOutputQueue::Buffer* b) {
    where = std::this_thread::get_id();
    ++calls;
    b->size = 320;
    queue->Enqueue(b);
  });
  ASSERT_TRUE(q);
  for (int i = 0; i < 2; ++i) {
    auto* b = q->AllocateBuffer(320);
    b->size = 320;
    ASSERT_TRUE(q->Enqueue(b));
  }
  ASSERT_TRUE(q->Start());
  ASSERT_TRUE(loop.PumpUntil([&] { return calls >= 4; }, 20s));
  EXPECT_EQ(where, std::this_thread::get_id());
  q->Stop();
  int atStop = calls;
  // Buffers played just before the stop may have been posted already: they must not arrive.
  loop.PumpOnce(50ms);
  loop.PumpOnce(50ms);
  EXPECT_EQ(calls, atStop);
  auto* b = q->AllocateBuffer(320);
  b->size = 320;
  EXPECT_FALSE(q->Enqueue(b));
}

TEST(AudioCaptureQueue, DeliversFixedBuffersOnItsOwnThreadAndNothingAfterStop) {
  orvtest::DiskAudio disk;
  // The microphone's samples: 3000 numbered 16-bit samples.
  auto mic = Ramp(11, 3000);
  {
    std::ofstream f(disk.in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(mic.data()), static_cast<std::streamsize>(mic.size() * 2));
  }
  std::mutex m;
  std::vector<std::vector<uint8_t>> got;
  std::atomic<bool> elsewhere{true};
  std::thread::id self = std::this_thread::get_id();
  orv::AudioFormat fmt;  // 8000 Hz, mono, 16 bits
  auto q = orv::AudioCaptureQueue::Create(fmt, 2048, [&](const uint8_t* d, size_t n) {
    if (std::this_thread::get_id() == self) elsewhere = false;
    std::lock_guard<std::mutex> lock(m);
    got.emplace_back(d, d + n);
  });
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->Start());
  auto count = [&] {
    std::lock_guard<std::mutex> lock(m);
    return got.size();
  };
  orv::RunLoop::Current().PumpUntil([&] { return count() >= 3; }, 20s);
  q->Stop();
  size_t atStop = count();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count(), atStop);
  ASSERT_GE(atStop, 3u);
  EXPECT_TRUE(elsewhere);
  std::vector<uint8_t> all;
  for (size_t i = 0; i < got.size(); ++i) {
    if (i + 1 < got.size()) {
      EXPECT_EQ(got[i].size(), 2048u);  // only the flushed last one may be short
    }
    all.insert(all.end(), got[i].begin(), got[i].end());
  }
  ASSERT_GE(all.size(), 4096u);
  const uint8_t* want = reinterpret_cast<const uint8_t*>(mic.data());
  EXPECT_TRUE(std::equal(want, want + 4096, all.begin()));
}

TEST(AudioCaptureQueue, RefusesBuffersThatAreNotWholeFrames) {
  orv::AudioFormat fmt;
  EXPECT_EQ(orv::AudioCaptureQueue::Create(fmt, 2047, [](const uint8_t*, size_t) {}), nullptr);
  fmt.bitsPerSample = 12;
  EXPECT_EQ(orv::AudioCaptureQueue::Create(fmt, 2048, [](const uint8_t*, size_t) {}), nullptr);
}

}  // namespace
