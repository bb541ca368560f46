// The frame ring: order, overflow, buffering after running dry, cutting, in-place access.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/playctrl/PlayTestUtil.h"
#include "PlayCtrl/RingBuffer.h"
#include "platform/Log.h"

namespace {



// Drives CRingBuffer from a single thread, so every count and order is exact. A ring made for N
// frames holds N - 1, and writing to a full one drops the oldest. Reads copy a frame out with
// eight zero bytes behind it, while the lock calls give direct access and take effect only at the
// matching unlock. Frame contents repeat after 26 letters, so the overflow test also tells frames
// apart by flag and stamp.
std::string Frame(int i, size_t len = 10) { return std::string(len, static_cast<char>('a' + i % 26)); }

TEST(PlayCtrlRing, FullRingDropsTheOldestFrame) {
  orvtest::LogCapture log;
  CRingBuffer ring(30);
  for (int i = 0; i < 29; ++i) ring.Write(Frame(i).data(), 10, i, i * 1.5);
  EXPECT_EQ(ring.GetReadCount(), 29);
  EXPECT_TRUE(ring.BufferIsFull());
  EXPECT_FALSE(log.Contains("overflow"));
  // The 30th frame pushes out frame 0: the count stays at 29 and the reads below start at frame 1.
  ring.Write(Frame(29).data(), 10, 29, 29 * 1.5);
  EXPECT_EQ(ring.GetReadCount(), 29);
  EXPECT_TRUE(log.Contains("CRingBuffer::Write(): m_pWrite == m_pRead, m_nReadCount=29, m_nMaxCount=30"));
  EXPECT_TRUE(log.Contains("CRingBuffer: overflow buffer skip it 2"));
  std::vector<char> buf(64);
  int flag = -1;
  double ts = -1;
  for (int i = 1; i <= 29; ++i) {
    ASSERT_EQ(ring.Read(buf.data(), 64, &flag, &ts), 10);
    EXPECT_EQ(std::string(buf.data(), 10), Frame(i));
    EXPECT_EQ(flag, i);
    EXPECT_DOUBLE_EQ(ts, i * 1.5);
  }
  EXPECT_EQ(ring.Read(buf.data(), 64, &flag, &ts), 0);
}

TEST(PlayCtrlRing, ReadReturnsFrameWithEightZeroBytesAndBuffersAfterRunningDry) {
  CRingBuffer ring(10);
  std::vector<char> buf(64, 'x');
  int flag = 0;
  double ts = 0;
  EXPECT_EQ(ring.Read(buf.data(), 64, &flag, &ts), 0);  // new ring
  ring.Write("hello", 5, 1, 42.0);
  ASSERT_EQ(ring.Read(buf.data(), 64, &flag, &ts), 5);
  EXPECT_EQ(std::string(buf.data(), 5), "hello");
  EXPECT_EQ(std::string(buf.data() + 5, 8), std::string(8, '\0'));
  EXPECT_EQ(flag, 1);
  EXPECT_DOUBLE_EQ(ts, 42.0);

  // With a delay count of 3, a dry ring gives nothing until three frames wait.
  EXPECT_EQ(ring.SetDelayCount(3), 3);
  // The delay count applies once a read finds the ring empty. Without this read the ring would not
  // be shown to be buffering, and the two frames below might be readable at once.
  EXPECT_EQ(ring.Read(buf.data(), 64, &flag, &ts), 0);  // runs dry: buffering again
  ring.Write("a", 1, 0, 0);
  ring.Write("b", 1, 0, 0);
  EXPECT_FALSE(ring.CanRead());
  EXPECT_EQ(ring.Read(buf.data(), 64, &flag, &ts), 0);
  ring.Write("c", 1, 0, 0);
  EXPECT_TRUE(ring.CanRead());
  EXPECT_EQ(ring.Read(buf.data(), 64, &flag, &ts), 1);
  EXPECT_EQ(buf[0], 'a');
  // The delay count is bounded by the ring's size.
  EXPECT_EQ(ring.SetDelayCount(50), 50);
  // The setter returns the 50 it was given, but the count in force is 10 - 1 = 9. A larger one
  // could never be reached, as the ring holds no more frames.
  EXPECT_EQ(ring.GetDelayCount(), 9);
}

TEST(PlayCtrlRing, ShortBufferCutsTheFrameAndConsumesIt) {
  orvtest::LogCapture log;
  CRingBuffer ring(10);
  const std::string big(5000, 'q');
  ring.Write(big.data(), 5000, 0, 0);
  ring.Write("next", 4, 0, 0);
  std::vector<char> buf(1000, 'x');
  // Eight bytes are kept for the zeros, so 1000 - 8 = 992 bytes of the frame fit. The rest is
  // lost, and the next read returns the following frame.
  EXPECT_EQ(ring.Read(buf.data(), 1000, nullptr, nullptr), 992);
  EXPECT_EQ(std::string(buf.data(), 992), std::string(992, 'q'));
  EXPECT_EQ(std::string(buf.data() + 992, 8), std::string(8, '\0'));
  EXPECT_TRUE(log.Contains("CRingBuffer: not enough memory need 5008,but input only 1000!"));
  EXPECT_EQ(ring.Read(buf.data(), 1000, nullptr, nullptr), 4);
}

TEST(PlayCtrlRing, ReadIntoGrowsTheBufferInsteadOfCutting) {
  CRingBuffer ring(10);
  const std::string big(300000, 'z');
  ring.Write(big.data(), static_cast<int>(big.size()), 1, 7.0);
  std::vector<char> buf(16);
  int flag = 0;
  double ts = 0;
  ASSERT_EQ(ring.ReadInto(buf, &flag, &ts), 300000);
  // The buffer must hold the frame and its zeros: 300000 + 8 bytes.
  EXPECT_GE(buf.size(), 300008u);
  EXPECT_EQ(std::string(buf.data(), 300000), big);
  EXPECT_EQ(std::string(buf.data() + 300000, 8), std::string(8, '\0'));
  EXPECT_EQ(ring.ReadInto(buf, &flag, &ts), 0);
}

TEST(PlayCtrlRing, NullBufferPeeksAndResetEmpties) {
  CRingBuffer ring(10);
  ring.Write("abc", 3, 0, 0);
  ring.Write("de", 2, 0, 0);
  // With no buffer, Read returns the length of the next frame and leaves it in the ring.
  EXPECT_EQ(ring.Read(nullptr, 0, nullptr, nullptr), 3);
  EXPECT_EQ(ring.GetReadCount(), 2);
  double ts = -1;
  EXPECT_EQ(ring.GetFirstBufferTimeStamp(&ts), 3);
  ring.ResetContent();
  std::vector<char> buf(16);
  EXPECT_EQ(ring.Read(buf.data(), 16, nullptr, nullptr), 0);
  EXPECT_FALSE(ring.CanRead());  // the empty read set buffering again
  ring.Write("f", 1, 0, 0);
  // The delay count was never raised here, so one frame is enough to end the buffering.
  EXPECT_EQ(ring.Read(buf.data(), 16, nullptr, nullptr), 1);
  EXPECT_EQ(buf[0], 'f');
}

// Lengths whose node capacity (length plus the spare) would not fit an int are refused before
// anything is allocated or copied; the ring stays as it was.
TEST(PlayCtrlRing, LengthsPastTheCapacityRangeAreRefused) {
  CRingBuffer ring(4);
  const char small[16] = {0};
  // INT32_MAX - 100 is a valid int by itself, but adding the spare would overflow. The source has
  // only 16 bytes, so the refusal must come before the copy.
  for (int length : {-1, INT32_MAX, INT32_MAX - 100}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(ring.Write(small, length, 0, 0), -1);
    EXPECT_EQ(ring.LockWriteBuffer(length), nullptr);
  }
  EXPECT_EQ(ring.GetReadCount(), 0);
  ASSERT_EQ(ring.Write(small, 16, 0, 0), 0);
  EXPECT_EQ(ring.GetReadCount(), 1);
}

TEST(PlayCtrlRing, InPlaceWriteAndReadPairUp) {
  CRingBuffer ring(4);
  char* w = ring.LockWriteBuffer(6);
  ASSERT_NE(w, nullptr);
  std::memcpy(w, "inside", 6);
  char other[4];
  // A refused unlock commits nothing and keeps the lock, so the right pointer still works
  // afterwards.
  EXPECT_EQ(ring.UnLockWriteBuffer(other, 6, 0, 0), -1);  // not the locked buffer
  EXPECT_EQ(ring.GetReadCount(), 0);
  EXPECT_EQ(ring.UnLockWriteBuffer(w, 6, 1, 3.0), 0);
  EXPECT_EQ(ring.GetReadCount(), 1);
  int flag = 0;
  EXPECT_EQ(ring.IsKeyFrame(&flag), 1);
  EXPECT_EQ(flag, 1);
  double ts = 0;
  EXPECT_EQ(ring.GetReadTimeStamp(&ts), 1);
  EXPECT_DOUBLE_EQ(ts, 3.0);
  int len = 0;
  // The frame stays in the ring and is counted until it is unlocked with this same pointer.
  char* r = ring.LockReadBuffer(&len, &flag, &ts);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r, len), "inside");
  EXPECT_EQ(ring.UnLockReadBuffer(other), -1);
  EXPECT_EQ(ring.GetReadCount(), 1);
  EXPECT_EQ(ring.UnLockReadBuffer(r), 0);
  EXPECT_EQ(ring.GetReadCount(), 0);
  EXPECT_EQ(ring.LockReadBuffer(&len, &flag, &ts), nullptr);
  EXPECT_EQ(len, 0);
}

// Names are cut to 99 characters. Null and the empty string leave the earlier name in place.
TEST(PlayCtrlRing, NameIsBoundedAndKeptOnEmpty) {
  CRingBuffer ring(2);
  ring.SetBufferName(std::string(150, 'n').c_str());
  EXPECT_EQ(std::string(ring.GetBufferName()), std::string(99, 'n'));
  ring.SetBufferName("");
  ring.SetBufferName(nullptr);
  EXPECT_EQ(std::string(ring.GetBufferName()), std::string(99, 'n'));
}

}  // namespace
