// The frame ring with one writer and one reader thread at once (run under TSan in CI).
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "PlayCtrl/RingBuffer.h"

namespace {

// Frame i: its length and bytes follow from i, so a torn or mixed frame shows.
int LengthOf(uint32_t i) { return 8 + static_cast<int>((i * 2654435761u) % 3000); }
void Fill(std::vector<char>& b, uint32_t i) {
  const int n = LengthOf(i);
  b.resize(n);
  std::memcpy(b.data(), &i, 4);
  for (int k = 4; k < n; ++k) b[k] = static_cast<char>(i * 31 + k);
}
bool Check(const char* p, int n, uint32_t& index) {
  if (n < 8) return false;
  std::memcpy(&index, p, 4);
  if (n != LengthOf(index)) return false;
  for (int k = 4; k < n; ++k)
    if (p[k] != static_cast<char>(index * 31 + k)) return false;
  return true;
}

void Yield() { std::this_thread::yield(); }

// The writer waits for room: every frame arrives once, whole and in order.
TEST(PlayCtrlRingStress, EveryFrameArrivesWholeAndInOrder) {
  CRingBuffer ring(8);
  const uint32_t total = 50000;
  std::thread writer([&] {
    std::vector<char> b;
    for (uint32_t i = 0; i < total; ++i) {
      Fill(b, i);
      while (ring.BufferIsFull()) Yield();
      ring.Write(b.data(), static_cast<int>(b.size()), static_cast<int>(i & 1), i);
    }
  });
  std::vector<char> buf(4096);
  uint32_t expect = 0;
  int flag = 0;
  double ts = 0;
  while (expect < total) {
    const int n = (expect % 2) ? ring.Read(buf.data(), static_cast<int>(buf.size()), &flag, &ts)
                               : ring.ReadInto(buf, &flag, &ts);
    if (n == 0) {
      Yield();
      continue;
    }
    uint32_t index = 0;
    ASSERT_TRUE(Check(buf.data(), n, index)) << "frame after " << expect;
    ASSERT_EQ(index, expect);
    ASSERT_EQ(flag, static_cast<int>(index & 1));
    ASSERT_EQ(ts, static_cast<double>(index));
    ++expect;
  }
  writer.join();
}

// In-place writes and reads against each other, and a free-running writer that overflows: frames
// may be dropped (the oldest, or the newest while the oldest is being read in place), but never
// torn or reordered.
TEST(PlayCtrlRingStress, InPlaceAccessAndOverflowKeepFramesWhole) {
  CRingBuffer ring(6);
  const uint32_t total = 3000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<char> b;
    for (uint32_t i = 0; i < total; ++i) {
      Fill(b, i);
      if (i % 3 == 0) {
        char* p = ring.LockWriteBuffer(static_cast<int>(b.size()));
        ASSERT_NE(p, nullptr);
        std::memcpy(p, b.data(), b.size());
        ASSERT_EQ(ring.UnLockWriteBuffer(p, static_cast<int>(b.size()), 0, i), 0);
      } else {
        ring.Write(b.data(), static_cast<int>(b.size()), 0, i);
      }
      if (i % 64 == 0) Yield();
    }
    done = true;
  });
  long last = -1;
  int received = 0;
  std::vector<char> buf;
  auto drain = [&] {
    for (;;) {
      int len = 0, flag = 0;
      double ts = 0;
      uint32_t index = 0;
      if (received % 2) {
        char* p = ring.LockReadBuffer(&len, &flag, &ts);
        if (!p) return;
        buf.assign(p, p + len);
        ASSERT_EQ(ring.UnLockReadBuffer(p), 0);
      } else {
        len = ring.ReadInto(buf, &flag, &ts);
        if (len == 0) return;
      }
      ASSERT_TRUE(Check(buf.data(), len, index));
      ASSERT_GT(static_cast<long>(index), last);
      ASSERT_EQ(ts, static_cast<double>(index));
      last = index;
      ++received;
    }
  };
  while (!done) {
    drain();
    Yield();
  }
  writer.join();
  drain();
  EXPECT_GT(received, 0);
  EXPECT_LE(received, static_cast<int>(total));
}

}  // namespace
