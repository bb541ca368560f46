// The function interface and the instance table over fake nodes.
#include <sys/time.h>

#include <set>
#include <string>

#include "tests/wjkit/MonitorRig.h"
#include "p2p/node/wjMonitorList.h"
#include "p2p/transport/wjTimer.h"

namespace montest {
namespace {

using MonitorList = MonitorRig;

TEST_F(MonitorList, VersionAndLevel) {
  char v[8];
  std::memset(v, 'x', sizeof v);
  EXPECT_EQ(wjVersion(v, 5), v);
  EXPECT_EQ(v[0], 'x');
  EXPECT_EQ(wjVersion(v, 6), v);
  EXPECT_STREQ(v, "1.3.0");
  EXPECT_EQ(wjVersion(nullptr, 6), nullptr);
  EXPECT_EQ(wjLevel(2, 1), WJ_ERROR_BADPARAM);
  EXPECT_EQ(wjLevel(1, 0), 0);
  EXPECT_EQ(s_uLogMask.load() & 2u, 0u);
  EXPECT_EQ(wjLevel(1, 1), 0);
  EXPECT_EQ(s_uLogMask.load() & 2u, 2u);
}

TEST_F(MonitorList, LogLines) {
  dprintf_level(0, "plain %d", 7);
  auto lines = Lines::All();
  ASSERT_EQ(lines.size(), 1u);
  // Dated, then ": ", the text and one LF.
  EXPECT_EQ(lines[0].find(": plain 7\n"), lines[0].size() - 10);
  EXPECT_EQ(lines[0][4], '-');
  Lines::Clear();
  dprintf_level(0, "%s", std::string(1000, 'a').c_str());  // too long: dropped whole
  dprintf_level(0, "%s", "");                               // empty: dropped
  EXPECT_TRUE(Lines::All().empty());
  wjLevel(1, 0);
  dprintf_level(1, "trace");
  EXPECT_FALSE(Lines::Has("trace"));
  wjLevel(1, 1);
  dprintf_level(1, "trace");
  EXPECT_TRUE(Lines::Has("trace"));
  wjLevel(0, 0);
  dprintf_level(0, "silenced");
  EXPECT_FALSE(Lines::Has("silenced"));
  wjLevel(0, 1);
}

TEST_F(MonitorList, RefusedArguments) {
  tagWJ_INIT_CFG_S cfg{};
  uint32_t h = 0;
  std::string c122(122, 'c'), c123(123, 'c');
  struct {
    uint32_t* out;
    uint32_t mode;
    const char *user, *pass, *server, *relay;
    tagWJ_INIT_CFG_S* cfg;
  } bad[] = {
      {nullptr, 0, "u", "p", "127.0.0.1:1", "", &cfg},  // nowhere to put the handle
      {&h, 2, "u", "p", "127.0.0.1:1", "", &cfg},
      {&h, 0, nullptr, "p", "127.0.0.1:1", "", &cfg},
      {&h, 0, "u", nullptr, "127.0.0.1:1", "", &cfg},
      {&h, 0, "u", "p", nullptr, "", &cfg},
      {&h, 0, "u", "p", "127.0.0.1:1", nullptr, &cfg},
      {&h, 0, "u", "p", "127.0.0.1:1", "", nullptr},
      {&h, 1, c123.c_str(), "p", "127.0.0.1:1", "", &cfg},  // "_CMR_" + 123 does not fit 127
      {&h, 0, c122.c_str(), "p", "127.0.0.1:1", "", &cfg},  // the client's stamp and handle come first
  };
  for (auto& b : bad) {
    Lines::Clear();
    h = 0;
    EXPECT_EQ(wjInitialize(b.out, b.mode, b.user, b.pass, b.server, b.relay, b.cfg, &Lines::Sink), WJ_ERROR_BADPARAM);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(s_listMoniter.Count(), 0u);
    EXPECT_TRUE(Lines::Has("CWJMonitor::Initialize, iErr=WJ_ERROR_BADPARAM"));
  }
  EXPECT_EQ(NodesMade(), 0u);
  // 122 characters of camera id still fit.
  uint32_t cam = Make(1, c122.c_str());
  char self[160];
  ASSERT_EQ(wjSelf(cam, self, sizeof self), 0);
  EXPECT_EQ(std::string(self), "_CMR_" + c122);
}

TEST(MonitorUserStamp, MillisecondsShiftedUpOrTheFullSeconds) {
  struct Case {
    uint64_t sec;
    uint32_t usec, stamp;
  } cases[] = {
      {0x6B200001u, 500000u, 0x6FFC0001u},  // the seconds' high half shows through
      {0x12345678u, 0u, 0xD6F45678u},
      {0xFFFFFFFFu, 999999u, 0xFFFFFFFFu},
      {1u, 1000u, 0x03E90001u},
  };
  for (const Case& c : cases) EXPECT_EQ(wjMonitorUserStamp(c.sec, c.usec), c.stamp) << c.sec;
}

TEST_F(MonitorList, AClientsUserPartBeginsWithTheStampOfItsMaking) {
  timeval before, after;
  gettimeofday(&before, nullptr);
  uint32_t a = Make(0, "bob");
  gettimeofday(&after, nullptr);
  ASSERT_NE(a, 0u);
  char self[128], tail[32];
  ASSERT_EQ(wjSelf(a, self, sizeof self), 0);
  std::snprintf(tail, sizeof tail, "%X_bob", a);
  std::string name(self);
  size_t at = name.rfind(tail);
  ASSERT_NE(at, std::string::npos);
  ASSERT_GT(at, 5u);
  uint32_t stamp = static_cast<uint32_t>(std::stoul(name.substr(5, at - 5), nullptr, 16));
  bool matched = false;
  // Any millisecond between the two readings of the clock.
  for (uint64_t ms = static_cast<uint64_t>(before.tv_sec) * 1000u + before.tv_usec / 1000u,
                end = static_cast<uint64_t>(after.tv_sec) * 1000u + after.tv_usec / 1000u;
       ms <= end && !matched; ++ms)
    matched = wjMonitorUserStamp(ms / 1000u, static_cast<uint32_t>(ms % 1000u) * 1000u) == stamp;
  EXPECT_TRUE(matched) << name;
}

TEST_F(MonitorList, HandlesAndSlots) {
  uint32_t a = Make(0, "alice");
  ASSERT_NE(a, 0u);
  char self[128];
  ASSERT_EQ(wjSelf(a, self, sizeof self), 0);
  uint32_t len = static_cast<uint32_t>(std::strlen(self));
  // "_CLT_" + "%X%X" of stamp and handle + "_alice".
  EXPECT_EQ(std::string(self).substr(0, 5), "_CLT_");
  EXPECT_EQ(std::string(self).substr(len - 6), "_alice");
  char hx[16];
  std::snprintf(hx, sizeof hx, "%X_alice", a);
  EXPECT_NE(std::string(self).find(hx), std::string::npos);
  EXPECT_EQ(wjSelf(a, self, len), WJ_ERROR_BADPARAM);  // no room for the NUL
  EXPECT_EQ(wjSelf(a, self, len + 1), 0);
  EXPECT_EQ(wjSelf(a, nullptr, 128), WJ_ERROR_BADPARAM);

  // Two client instances made at once have different names.
  uint32_t b = Make(0, "alice");
  char other[128];
  ASSERT_EQ(wjSelf(b, other, sizeof other), 0);
  EXPECT_STRNE(self, other);

  // Every handle-taking function refuses a handle of the wrong form or a stale one.
  uint32_t stale = b;
  wjCleanup(b);
  Forget(b);
  for (uint32_t bad : {0x400000u, a ^ 1u, stale, 0u}) {
    uint32_t s = 0, e = 0, p = 0, sess = 0;
    char buf[8];
    tagWJ_INFO_S info;
    EXPECT_EQ(wjSelf(bad, buf, sizeof buf), WJ_ERROR_BADPARAM) << bad;
    EXPECT_EQ(wjEvent(bad, &s, &e, &p, 10), WJ_ERROR_BADPARAM);
    EXPECT_EQ(wjOpen(bad, "cam", &sess), WJ_ERROR_BADPARAM);
    EXPECT_EQ(wjWrite(bad, 1, buf, 1, 0), WJ_ERROR_BADPARAM);
    EXPECT_EQ(wjRead(bad, 1, buf, sizeof buf, &p), WJ_ERROR_BADPARAM);
    EXPECT_EQ(wjInfo(bad, 0, &info), WJ_ERROR_BADPARAM);
    EXPECT_EQ(wjPend(bad, 1, 0), WJ_ERROR_BADPARAM);
    wjClose(bad, 1);
    EXPECT_EQ(wjCleanup(bad), 0);
  }
  EXPECT_TRUE(Lines::Has("CWJMonitorList::Read, bad instid"));
  EXPECT_TRUE(Lines::Has("CWJMonitorList::Info, bad instid"));
  EXPECT_TRUE(Lines::Has("CWJMonitorList::Pend, bad instid"));
  EXPECT_EQ(s_listMoniter.Count(), 1u);
  EXPECT_EQ(wjSelf(a, self, sizeof self), 0);  // the live one is untouched
}

TEST_F(MonitorList, SixtyFifthInstance) {
  std::set<uint32_t> handles;
  for (int i = 0; i < 64; ++i) handles.insert(Make(1, ("cam" + std::to_string(i)).c_str()));
  EXPECT_EQ(handles.size(), 64u);
  EXPECT_EQ(s_listMoniter.Count(), 64u);
  tagWJ_INIT_CFG_S cfg{};
  uint32_t h = 0;
  EXPECT_EQ(wjInitialize(&h, 1, "more", "p", "127.0.0.1:1", "", &cfg, nullptr), WJ_ERROR_NOINST);
  // After one clean-up the next takes that slot with another cookie.
  uint32_t old = made[10];
  wjCleanup(old);
  Forget(old);
  uint32_t again = Make(1, "again");
  EXPECT_EQ(again >> 16, old >> 16);
  EXPECT_NE(again, old);
  char b[64];
  EXPECT_EQ(wjSelf(old, b, sizeof b), WJ_ERROR_BADPARAM);
  EXPECT_EQ(wjSelf(again, b, sizeof b), 0);
  EXPECT_STREQ(b, "_CMR_again");
}

// The first instance starts the timer service; the last clean-up stops it, and
// a later instance starts it again.
TEST_F(MonitorList, TimerServiceFollowsTheCount) {
  g_monitorManualTick = 0;
  uint32_t a = Make(1, "cam");
  ASSERT_NE(a, 0u);
  CWJMonitor* m = M(a);
  // The instance's own 50 ms timer ticks: a second passes and its timer message runs.
  EXPECT_TRUE(Eventually([&] { return m->TicksQueued() >= 3; }));
  wjCleanup(a);
  Forget(a);
  // The service is stopped: a timer added now is never called.
  struct Probe : IWJTimerProc {
    std::atomic<int> n{0};
    void OnTimer(uint32_t, uint32_t) override { ++n; }
  } probe;
  uint32_t id = wjTimerAdd(10, &probe, 0);
  EXPECT_EQ(id, 0u);
  uint32_t b = Make(1, "cam");
  EXPECT_TRUE(Eventually([&] { return M(b)->TicksQueued() >= 3; }));
}

// A monitor whose lock fails after its timer was added takes the timer away
// before it is freed, so no timer fires on the freed object.
TEST_F(MonitorList, FailedStartLeavesNoTimer) {
  uint32_t first = Make(1, "first");  // keeps the timer service running
  ASSERT_TRUE(M(first)->WaitIdle());
  g_monitorManualTick = 0;
  g_monitorFaults.lockFail = 1;
  tagWJ_INIT_CFG_S cfg{};
  uint32_t h = 0;
  EXPECT_EQ(wjInitialize(&h, 1, "second", "p", "127.0.0.1:1", "", &cfg, nullptr), WJ_ERROR_SYSTEM);
  EXPECT_EQ(s_listMoniter.Count(), 1u);
  // Every slot of the timer table is free again.
  struct Probe : IWJTimerProc {
    void OnTimer(uint32_t, uint32_t) override {}
  } probe;
  std::vector<uint32_t> ids;
  for (uint32_t id; (id = wjTimerAdd(1000, &probe, 0)) != 0;) ids.push_back(id);
  EXPECT_EQ(ids.size(), static_cast<size_t>(WJ_TIMER_SLOTS));
  for (uint32_t id : ids) wjTimerDelete(id);
}

}  // namespace
}  // namespace montest
