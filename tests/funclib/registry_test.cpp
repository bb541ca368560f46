// The registry's own rules: callback registries keyed by user value, argument refusals, the PTZ
// and stream-selector tables, reply codes, and lookups of handles that are not registered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Funclib/NetSDK/DevComControl.h"
#include "Funclib/NetSDK/NetSDKFunc.h"
#include "tests/funclib/NetSdkTestUtil.h"

namespace {

using netsdktest::Events;

// One counter for each of CountA, CountB and CountC. They are global because the callbacks are
// plain functions, so a test that uses them has to zero them first.
long g_calls[3];
long CountA(long, long, char*, void*) { return ++g_calls[0]; }
long CountB(long, long, char*, void*) { return ++g_calls[1]; }
long CountC(long, long, char*, void*) { return ++g_calls[2]; }
// Does nothing, but is not null, so a refusal in the tests below must come from another argument.
// NoReplies serves the same purpose.
long NoFrames(long, unsigned long, unsigned char*, unsigned long, FRAME_EXTDATA*) { return 0; }
long NoReplies(long, long, char*, void*) { return 0; }

TEST(Registry, StatusCallbacksAreKeyedByUserValue) {
  CNetSDKFunc sdk;
  // Only the two addresses are used, as the keys of the registrations; the values are never read.
  int userA = 0, userB = 0;
  std::memset(g_calls, 0, sizeof g_calls);
  ASSERT_EQ(0, sdk.SDK_SetStatusEventCallBack(CountA, &userA));
  ASSERT_EQ(0, sdk.SDK_SetStatusEventCallBack(CountB, &userB));
  char text[] = "x";
  sdk.OnPostDevStatusMsg(nullptr, 1, text);
  EXPECT_EQ(1, g_calls[0]);
  EXPECT_EQ(1, g_calls[1]);
  // A second registration under userA replaces its callback; userB keeps receiving.
  ASSERT_EQ(0, sdk.SDK_SetStatusEventCallBack(CountC, &userA));
  sdk.OnPostDevStatusMsg(nullptr, 1, text);
  // Still 1 from the first report: CountA lost its place to CountC, which has the same key. CountB
  // has now seen both reports.
  EXPECT_EQ(1, g_calls[0]);
  EXPECT_EQ(2, g_calls[1]);
  EXPECT_EQ(1, g_calls[2]);
}

TEST(Registry, NullCallbackOrUserIsRefused) {
  CNetSDKFunc sdk;
  int user = 0;
  EXPECT_EQ(-96, sdk.SDK_SetStatusEventCallBack(nullptr, &user));
  EXPECT_EQ(-96, sdk.SDK_SetStatusEventCallBack(CountA, nullptr));
  EXPECT_EQ(-96, sdk.SDK_SetAUXResponseCallBack(nullptr, &user));
  EXPECT_EQ(-96, sdk.SDK_SetAUXResponseCallBack(NoReplies, nullptr));
  // Removing a playback-data callback that was never registered changes nothing.
  EXPECT_EQ(0, sdk.SDK_SetReplayDataCallBack(nullptr, &user));
}

TEST(Registry, ReplyCodeCarriesANonZeroResultInTheHighByte) {
  // A result with its top bit set gives a negative code, as the records header's helper does.
  struct Case {
    // The low byte of flag replaces the top byte of code. Code 1020 is 0x3FC, so flag 3 gives
    // 0x030003FC; 0x12345678 with flag 1 loses its 0x12 and becomes 0x01345678. Flag 0xFF sets the
    // sign bit: 0xFF000005 read as a signed 32-bit number is -16777211.
    unsigned code, flag;
    long expected;
  } cases[] = {{1020, 0, 1020},
               {1020, 3, 0x030003FC},
               {0x12345678u, 1, 0x01345678},
               {5, 0xFF, -16777211},
               {1020, 0xFFFFFFFFu, -16776196}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, CNetSDKFunc::MakeReplyCode(c.code, c.flag)) << c.code << "/" << c.flag;
    EXPECT_EQ(KDX_AuxReplyCode(static_cast<int32_t>(c.code), static_cast<int32_t>(c.flag)),
              CNetSDKFunc::MakeReplyCode(c.code, c.flag));
  }

  CNetSDKFunc sdk;
  Events events;
  ASSERT_EQ(0, sdk.SDK_SetAUXResponseCallBack(Events::OnReply, &events));
  sdk.OnPostAuxRspMsg(nullptr, 1020, 3, "<x/>");
  sdk.OnPostAuxRspMsg(nullptr, 1020, 0, nullptr);
  // As unsigned, -1 is 0xFFFFFFFF, of which only the low byte 0xFF reaches the code, as in the
  // last case of the table.
  sdk.OnPostAuxRspMsg(nullptr, 1020, static_cast<unsigned>(-1), "");
  auto r = events.Replies();
  ASSERT_EQ(3u, r.size());
  // The decimal form of 0x030003FC: 3 * 16777216 + 1020.
  EXPECT_EQ(50332668, r[0].code);
  EXPECT_EQ("<x/>", r[0].body);
  EXPECT_EQ(1020, r[1].code);
  // The null text sent above is recorded as an empty body.
  EXPECT_EQ("", r[1].body);
  EXPECT_EQ(-16776196, r[2].code);
}

TEST(Registry, AlarmItemWithSerialCodeGoesToTheSerialCallbacksOnly) {
  CNetSDKFunc sdk;
  Events events;
  ASSERT_EQ(0, sdk.SDK_SetStatusEventCallBack(Events::OnStatus, &events));
  ALARM_ITEM serial{}, alarm{};
  // Both items are reported with message code 23, for which the text argument really points to an
  // ALARM_ITEM. The Alarm_code inside the item decides the route: 24 goes to the serial callbacks,
  // 23 to the status callbacks.
  serial.Alarm_code = 24;
  alarm.Alarm_code = 23;
  // Serial callbacks are registered through SDK_SerialStart, which needs a session; the fan-out
  // without one must still keep the item away from the status callbacks.
  sdk.OnPostDevStatusMsg(nullptr, 23, reinterpret_cast<char*>(&serial));
  sdk.OnPostDevStatusMsg(nullptr, 23, reinterpret_cast<char*>(&alarm));
  auto s = events.Statuses();
  ASSERT_EQ(1u, s.size());
  EXPECT_EQ(23, s[0].alarm.Alarm_code);
}

TEST(Registry, LoginArgumentsAreChecked) {
  CNetSDKFunc sdk;
  char ip[] = "127.0.9.200", user[] = "u", pass[] = "p";
  EXPECT_EQ(-96, sdk.SDK_LoginDev(nullptr, 80, user, pass, nullptr));
  EXPECT_EQ(-96, sdk.SDK_LoginDev(ip, 0, user, pass, nullptr));
  // The accepted ports end at 65534, which the successful login below uses; 0 and 65535 are both
  // refused.
  EXPECT_EQ(-96, sdk.SDK_LoginDev(ip, 65535, user, pass, nullptr));
  // A 40-character address is refused by its length, before anything tries to connect to it.
  std::string longIp(40, '1');
  EXPECT_EQ(-96, sdk.SDK_LoginDev(&longIp[0], 80, user, pass, nullptr));
  long h = sdk.SDK_LoginDev(ip, 65534, user, pass, nullptr);
  ASSERT_GT(h, 0);
  // The handle is the address of the session object turned into a number, so it means something
  // only while the registry still holds that session.
  EXPECT_EQ(sdk.FindDevComById(h).get(), reinterpret_cast<CDevComControl*>(h));
  EXPECT_EQ(0, sdk.SDK_LogoutDev(h));
  EXPECT_EQ(nullptr, sdk.FindDevComById(h));
  // The first logout removed the entry, so the second finds nothing and is refused like any
  // unknown handle.
  EXPECT_EQ(-103, sdk.SDK_LogoutDev(h));
}

TEST(Registry, UnregisteredHandlesAreRefused) {
  CNetSDKFunc sdk;
  const long bogus = 12345;
  char text[] = "t";
  EXPECT_EQ(-103, sdk.SDK_PTZControlEx(bogus, text));
  // Command 21 is inside the table, so it is the handle that gets refused here. A command outside
  // the table gives -94 even with an unknown handle, as the next test shows.
  EXPECT_EQ(-103, sdk.SDK_PTZControl(bogus, 21, 3, 5));
  EXPECT_EQ(-103, sdk.SDK_GetDVRConfig(bogus, 1020, 0, nullptr, 0, nullptr));
  EXPECT_EQ(-103, sdk.SDK_SystemControl(bogus, 1007, 0, nullptr));
  EXPECT_EQ(-103, sdk.SDK_RebootDVR(bogus));
  EXPECT_EQ(-103, sdk.SDK_SerialStart(bogus, nullptr, nullptr));
  EXPECT_EQ(-103, sdk.SDK_GetReplayAblity(bogus));
  EXPECT_EQ(-103, sdk.SDK_PlayDeviceFile(bogus, text));
  USRE_VIDEOINFO info{554, 1, 0x10000, nullptr};
  // Opening a stream returns a handle, so failure is 0 here and not a negative code.
  EXPECT_EQ(0, sdk.SDK_RealPlay(bogus, NoFrames, &info));
  // Stream operations: stopping an unknown stream only logs; lookups refuse with -1.
  EXPECT_EQ(0, sdk.SDK_StopRealPlay(bogus));
  EXPECT_EQ(0, sdk.SDK_StopRecordStream(bogus));
  NetSDK_VIDEO_PARAM v;
  EXPECT_EQ(-1, sdk.SDK_GetVideoParam(bogus, &v));
  EXPECT_EQ(-1, sdk.SDK_StartRecord(bogus, "/tmp", 60, 0));
  EXPECT_EQ(0, sdk.SDK_StopAllRealPlay());
  // Upgrade checks its file before the handle.
  EXPECT_EQ(-93, sdk.SDK_Upgrade(bogus, nullptr));
  EXPECT_EQ(-93, sdk.SDK_Upgrade(bogus, const_cast<char*>("/nonexistent/firmware.bin")));
}

TEST(Registry, PtzCommandsOutsideTheTablesAreRefused) {
  CNetSDKFunc sdk;
  // No such session exists, yet none of the calls below returns -103: commands and preset numbers
  // are checked before the handle is looked up.
  const long bogus = 1;
  EXPECT_EQ(-94, sdk.SDK_PTZControl(bogus, 10, 1, 1));
  EXPECT_EQ(-94, sdk.SDK_PTZControl(bogus, 27, 1, 1));
  // Command 8 is accepted and the number 256 is not, hence -96. In the next call both are out of
  // range and the result is -94, so the command is checked before the number.
  EXPECT_EQ(-96, sdk.SDK_PTZPreset(bogus, 8, 256));
  EXPECT_EQ(-94, sdk.SDK_PTZPreset(bogus, 10, 300));
  EXPECT_EQ(-1, sdk.SDK_MatrixStartDynamic(bogus, 0, 2, nullptr));
}

TEST(Registry, StreamSelectorChoosesTheUrlSuffix) {
  // The upper 16 bits pick the family and the lower ones the stream in it. With 0x1 above, 0 to 4
  // have their own suffix and 5 falls back to that of 0; with 0 above, the MPEG-4 names are used.
  // The families 0x2 and 0x3 give an empty suffix, not null.
  struct Case {
    int selector;
    const char* suffix;
  } cases[] = {{0x10000, "/h264-10"}, {0x10001, "/h264-20"}, {0x10002, "/h264-30"}, {0x10003, "/h264-40"},
               {0x10004, "/h264cif"}, {0x10005, "/h264-10"}, {0, "/mpeg4"},       {1, "/mpeg4cif"},
               {0x20000, ""},         {0x30007, ""}};
  for (const auto& c : cases) EXPECT_STREQ(c.suffix, CNetSDKFunc::StreamSuffix(c.selector)) << std::hex << c.selector;
}

// Both kinds of slash separate components and whichever comes last counts, so mixed paths work in
// either order. A name without a slash comes back whole, and null stays null.
TEST(Registry, FileNameIsTheLastComponent) {
  EXPECT_STREQ("c.txt", CNetSDKFunc::GetFileName("a\\b/c.txt"));
  EXPECT_STREQ("c.txt", CNetSDKFunc::GetFileName("a/b\\c.txt"));
  EXPECT_STREQ("name", CNetSDKFunc::GetFileName("name"));
  EXPECT_EQ(nullptr, CNetSDKFunc::GetFileName(nullptr));
}

// A callback call that is running while its registration is replaced. It gives the setter a
// while to return (which it must not do before this call ends), then ends.
struct RunningCall {
  std::mutex m;
  std::condition_variable cv;
  // These two are guarded by m and signalled through cv. The fields below are atomic because other
  // threads read them without taking the lock.
  bool entered = false, setterReturned = false;
  std::atomic<bool> finished{false};
  std::atomic<int> oldCalls{0}, newCalls{0};

  // Announces that it is running, then waits up to 300 ms with m released. If the setter waits as
  // it must, setterReturned cannot become true and the wait simply times out. If the setter
  // returns early, finished is still false when it looks.
  long Old() {
    ++oldCalls;
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return setterReturned; });
    finished = true;
    return 0;
  }
};
// The user value is the RunningCall itself. The six functions differ only in the signature each
// registry asks for; the old ones block in Old(), the new ones just count.
long OldStatus(long, long, char*, void* u) { return static_cast<RunningCall*>(u)->Old(); }
long NewStatus(long, long, char*, void* u) { return ++static_cast<RunningCall*>(u)->newCalls; }
long OldReply(long, long, char*, void* u) { return static_cast<RunningCall*>(u)->Old(); }
long NewReply(long, long, char*, void* u) { return ++static_cast<RunningCall*>(u)->newCalls; }
long OldSerial(long, char*, unsigned long, void* u) { return static_cast<RunningCall*>(u)->Old(); }
long NewSerial(long, char*, unsigned long, void* u) { return ++static_cast<RunningCall*>(u)->newCalls; }

// Replacing a status, reply or serial callback returns only once the call of the old one that
// was running has ended: the application may then free what the old one used.
TEST(Registry, ReplacingACallbackWaitsForItsRunningCall) {
  CNetSDKFunc sdk;
  char ip[] = "127.0.9.201", user[] = "u", pass[] = "p";
  long dev = sdk.SDK_LoginDev(ip, 65534, user, pass, nullptr);  // nothing listens: no reports
  ASSERT_GT(dev, 0);
  ALARM_ITEM serial{};
  serial.Alarm_code = 24;
  char text[] = "t";
  // One row per registry, so the same sequence runs for all three. Old and new are registered with
  // the same RunningCall as the key, which makes the second registration a replacement and not an
  // addition.
  struct Case {
    const char* what;
    std::function<void(RunningCall*, bool)> set;  // registers the old (false) or new (true) one
    std::function<void()> fanOut;
  } cases[] = {
      {"status",
       [&](RunningCall* c, bool n) { ASSERT_EQ(0, sdk.SDK_SetStatusEventCallBack(n ? NewStatus : OldStatus, c)); },
       [&] { sdk.OnPostDevStatusMsg(nullptr, 1, text); }},
      {"reply",
       [&](RunningCall* c, bool n) { ASSERT_EQ(0, sdk.SDK_SetAUXResponseCallBack(n ? NewReply : OldReply, c)); },
       [&] { sdk.OnPostAuxRspMsg(nullptr, 1020, 0, "<x/>"); }},
      {"serial", [&](RunningCall* c, bool n) { ASSERT_EQ(0, sdk.SDK_SerialStart(dev, n ? NewSerial : OldSerial, c)); },
       [&] { sdk.OnPostDevStatusMsg(nullptr, 23, reinterpret_cast<char*>(&serial)); }},
  };
  // Registrations keep pointing at these objects after their round is over, so they live until the
  // test ends. Holding them by pointer keeps their addresses fixed while the vector grows.
  std::vector<std::unique_ptr<RunningCall>> calls;
  for (auto& c : cases) {
    calls.emplace_back(new RunningCall);
    RunningCall* call = calls.back().get();
    c.set(call, false);
    std::thread fan(c.fanOut);
    {
      // The setter may start only when the old callback is known to be running; otherwise it could
      // replace an idle callback and the test would prove nothing.
      std::unique_lock<std::mutex> lock(call->m);
      ASSERT_TRUE(call->cv.wait_for(lock, std::chrono::seconds(10), [&] { return call->entered; })) << c.what;
    }
    bool endedFirst = false;
    std::thread setter([&] {
      c.set(call, true);
      // Must be read before setterReturned is set. That flag wakes the old callback, which could
      // then finish in time to hide a setter that returned too early.
      endedFirst = call->finished;
      std::lock_guard<std::mutex> lock(call->m);
      call->setterReturned = true;
      call->cv.notify_all();
    });
    setter.join();
    fan.join();
    // endedFirst is an ordinary bool; reading it here is sound because the thread that wrote it
    // has been joined.
    EXPECT_TRUE(endedFirst) << c.what << ": the setter returned while the old callback ran";
    // A second report, now that the replacement is complete: the new callback takes it and the old
    // one stays at its single call.
    c.fanOut();
    EXPECT_EQ(1, call->oldCalls.load()) << c.what;
    EXPECT_EQ(1, call->newCalls.load()) << c.what;
  }
  EXPECT_EQ(0, sdk.SDK_LogoutDev(dev));
}

// The user value of the callbacks below is the call counter, so ReplacesItself finds the registry
// through this pointer.
CNetSDKFunc* g_inside = nullptr;
long ReplacesItself(long, long, char*, void* u);
long Replaced(long, long, char*, void* u) { return ++*static_cast<int*>(u); }
// Registers Replaced under its own key u, so the entry being replaced is the one whose call is
// running on this very thread.
long ReplacesItself(long, long, char*, void* u) {
  // Waiting here for this very call would never end.
  return g_inside->SDK_SetStatusEventCallBack(Replaced, u);
}

TEST(Registry, CallbackThatReplacesItselfReturns) {
  CNetSDKFunc sdk;
  g_inside = &sdk;
  // Serves both as the key of the registration and as the counter that Replaced increments.
  int calls = 0;
  ASSERT_EQ(0, sdk.SDK_SetStatusEventCallBack(ReplacesItself, &calls));
  char text[] = "t";
  std::atomic<bool> done{false};
  std::thread fan([&] {
    sdk.OnPostDevStatusMsg(nullptr, 1, text);
    done = true;
  });
  fan.join();
  EXPECT_TRUE(done.load());
  sdk.OnPostDevStatusMsg(nullptr, 1, text);
  // Two reports but one count: the first ran only ReplacesItself, and Replaced was not called
  // until the second.
  EXPECT_EQ(1, calls);
  g_inside = nullptr;
}

}  // namespace
