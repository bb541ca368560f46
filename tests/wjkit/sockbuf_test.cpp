// The session layer's ring queue and fragment buffer pool.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "p2p/transport/wjSocketBuf.h"
#include "p2p/transport/wjTQue.h"

namespace {

TEST(WjTQue, FillWrapAndDrainKeepOrder) {
  wjTQue<int> q;
  ASSERT_TRUE(q.Create(4));
  EXPECT_EQ(q.Count(), 0u);
  EXPECT_EQ(q.Free(), 4u);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(q.Push(i));
  // Full: the tail has wrapped to 0 and the lap flag tells full from empty.
  EXPECT_EQ(q.Count(), 4u);
  EXPECT_EQ(q.Head(), 0u);
  EXPECT_EQ(q.Tail(), 0u);
  EXPECT_EQ(q.Lap(), 1u);
  EXPECT_FALSE(q.Push(5)) << "a full queue refuses";
  int x = 0;
  ASSERT_TRUE(q.Pop(&x));
  EXPECT_EQ(x, 1);
  EXPECT_EQ(q.Count(), 3u);
  EXPECT_EQ(q.Head(), 1u);
  // Around the end several times: order is kept and counts stay true.
  int next = 5, expect = 2;
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(q.Push(next++));
    ASSERT_TRUE(q.Pop(&x));
    EXPECT_EQ(x, expect++);
    EXPECT_EQ(q.Count(), 3u);
  }
  while (q.Pop(&x)) EXPECT_EQ(x, expect++);
  EXPECT_EQ(q.Count(), 0u);
  EXPECT_FALSE(q.Pop(&x)) << "an empty queue gives nothing";
}

TEST(WjTQue, PositionsCountFromTheHead) {
  wjTQue<int> q;
  ASSERT_TRUE(q.Create(5));
  for (int i = 0; i < 4; ++i) q.Push(10 + i);
  int x;
  q.Pop(&x);
  q.Pop(&x);
  q.Push(14);
  q.Push(15);  // wraps to slot 0
  for (uint32_t i = 0; i < q.Count(); ++i) EXPECT_EQ(q.Get(i), static_cast<int>(12 + i));
  q.Set(1, 99);
  EXPECT_EQ(q.Get(1), 99);
  EXPECT_EQ(q.Count(), 4u) << "a write inside the queue does not move the tail";
}

TEST(WjTQue, WritePastTheTailJoinsTheGap) {
  struct Case {
    uint32_t size, pops, pushes, pos;
  } cases[] = {
      {8, 0, 0, 3},  // from empty, no wrap
      {8, 0, 0, 7},  // the last slot: tail wraps to 0
      {8, 6, 6, 4},  // head at 6: the slot lies past the end
      {8, 5, 7, 7},  // into the very last free position: full
  };
  for (const auto& c : cases) {
    wjTQue<int> q;
    ASSERT_TRUE(q.Create(c.size));
    int x;
    for (uint32_t i = 0; i < c.pushes; ++i) q.Push(1);
    for (uint32_t i = 0; i < c.pops; ++i) q.Pop(&x);
    ASSERT_TRUE(q.Set(c.pos, 42));
    EXPECT_EQ(q.Count(), c.pos + 1) << c.size << "/" << c.pops << "/" << c.pos;
    EXPECT_EQ(q.Get(c.pos), 42);
    for (uint32_t i = c.pushes - c.pops; i < c.pos; ++i) EXPECT_EQ(q.Get(i), 0) << "gap slot " << i << " is empty";
    // Draining gives the gap and then the element, and leaves an empty queue.
    for (uint32_t i = 0; i <= c.pos; ++i) ASSERT_TRUE(q.Pop(&x));
    EXPECT_EQ(x, 42);
    EXPECT_EQ(q.Count(), 0u);
  }
}

TEST(WjTQue, PoppedSlotsReadEmpty) {
  wjTQue<int*> q;
  ASSERT_TRUE(q.Create(3));
  int a = 1;
  q.Push(&a);
  int* out = nullptr;
  q.Pop(&out);
  EXPECT_EQ(out, &a);
  // A later look past the tail must not find the element that already left.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(q.Get(i), nullptr);
}

TEST(WjTQue, UncreatedAndBadSizesFail) {
  wjTQue<int> q;
  EXPECT_FALSE(q.IsCreated());
#ifdef NDEBUG
  EXPECT_FALSE(q.Push(1));
  int x;
  EXPECT_FALSE(q.Pop(&x));
  EXPECT_FALSE(q.Create(0));
  ASSERT_TRUE(q.Create(2));
  EXPECT_FALSE(q.Create(2)) << "a second Create";
#else
  EXPECT_DEATH(q.Push(1), "m_pQueue != 0");
  EXPECT_DEATH(q.Create(0), "uSize >= 1");
  ASSERT_TRUE(q.Create(2));
  EXPECT_DEATH(q.Create(2), "m_pQueue == 0");
#endif
  q.Release();
  EXPECT_FALSE(q.IsCreated());
  EXPECT_EQ(q.Count(), 0u);
}

TEST(WjSocketBuf, SizeClassesAndOffsets) {
  struct Case {
    uint32_t length, raw;
    bool ok;
    uint32_t capacity, offset;
  } cases[] = {
      {1, 0, true, 256, 88},       // need 25
      {136, 0, true, 256, 88},     // need 160 + 96 = 256 exactly
      {137, 0, true, 512, 88},
      {1280, 0, true, 1536, 88},   // a full fragment: class 5
      {1312, 0, true, 1536, 88},   // need 1336, the largest
      {1313, 0, false, 0, 0},      // need 1337
      {1336, 1, true, 1536, 64},   // the largest received packet
      {1337, 1, false, 0, 0},
      {0, 1, true, 256, 64},
  };
  CWJSocketBufPool pool;
  for (const auto& c : cases) {
    std::vector<uint8_t> data(c.length ? c.length : 1, 0x5A);
    CWJSocketBufPool::BUF_S* b = pool.BufAlloc(data.data(), c.length, c.raw);
    if (!c.ok) {
      EXPECT_EQ(b, nullptr) << c.length;
      continue;
    }
    ASSERT_NE(b, nullptr) << c.length;
    EXPECT_EQ(b->buf.capacity, c.capacity) << c.length;
    EXPECT_EQ(b->buf.offset, c.offset) << c.length;
    EXPECT_EQ(b->buf.length, c.length);
    EXPECT_EQ(b->sendHandle, 0u);
    EXPECT_LE(b->buf.offset + b->buf.length + (c.raw ? 0 : 0u), b->buf.capacity);
    EXPECT_EQ(std::memcmp(b->buf.data + b->buf.offset, data.data(), c.length), 0);
    pool.BufFree(b);
  }
}

TEST(WjSocketBuf, ReturnedBuffersAreReused) {
  CWJSocketBufPool pool;
  CWJSocketBufPool::BUF_S* a = pool.BufAlloc(nullptr, 1000, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->buf.length, 0u) << "no data: nothing copied";
  uint32_t c = a->buf.capacity / 256 - 1;
  EXPECT_EQ(pool.BufUsedCount(c), 1u);
  a->sendHandle = 77;
  pool.BufFree(a);
  EXPECT_EQ(pool.BufUsedCount(c), 0u);
  EXPECT_EQ(pool.BufFreeCount(c), 1u);
  EXPECT_EQ(a->buf.offset, 0u);
  // Steady traffic: the same record comes back, with its block, handle cleared.
  CWJSocketBufPool::BUF_S* b = pool.BufAlloc(nullptr, 950, 0);
  EXPECT_EQ(b, a);
  EXPECT_EQ(b->sendHandle, 0u);
  EXPECT_EQ(b->buf.offset, 88u);
  EXPECT_EQ(pool.BufFreeCount(c), 0u);
  // Returning twice, or a buffer that is not the pool's, changes no list.
  pool.BufFree(b);
  pool.BufFree(b);
  EXPECT_EQ(pool.BufFreeCount(c), 1u);
  CWJSocketBufPool::BUF_S foreign{};
  foreign.buf.capacity = 300;
  pool.BufFree(&foreign);
  pool.BufFree(nullptr);
  EXPECT_EQ(pool.BufFreeCount(c), 1u);
  pool.BufClean();
  EXPECT_EQ(pool.BufFreeCount(c), 0u);
  EXPECT_NE(pool.BufAlloc(nullptr, 10, 1), nullptr) << "the pool works again after a clean";
}

TEST(WjSocketBuf, ClassesKeepTheirOwnLists) {
  CWJSocketBufPool pool;
  std::vector<CWJSocketBufPool::BUF_S*> held;
  for (uint32_t len : {10u, 300u, 600u, 900u, 1100u, 1300u}) held.push_back(pool.BufAlloc(nullptr, len, 1));
  for (uint32_t c = 0; c < 6; ++c) EXPECT_EQ(pool.BufUsedCount(c), 1u) << c;
  EXPECT_EQ(pool.BufUsedCount(6), 0u);
  EXPECT_EQ(pool.BufUsedCount(7), 0u);
  for (auto* b : held) pool.BufFree(b);
  // A small buffer never comes out of a bigger class.
  CWJSocketBufPool::BUF_S* s = pool.BufAlloc(nullptr, 10, 1);
  EXPECT_EQ(s, held[0]);
}

}  // namespace
