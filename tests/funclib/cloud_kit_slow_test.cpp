// The cloud path over the real kit, followed long enough to wait out the kit's own timers: every
// channel of the recorder for a minute, and live view across a killed rendezvous server.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/funclib/CloudKitFixture.h"

namespace {

using cloudkit::Arrivals;
using cloudkit::Clock;
using cloudkit::CloudKitE2E;

double Since(Clock::time_point t0, Clock::time_point t) { return std::chrono::duration<double>(t - t0).count(); }

TEST_F(CloudKitE2E, EveryChannelOfTheRecorderStreamsAtOnceForAMinute) {
  ExpectAllChannelsStreamTogether(12, std::chrono::seconds(5));
}

// The rendezvous server is killed and started again on its port, as the simulated world does. The
// kit sessions run on until a kit node at either end notices the server's loss and starts anew
// (the kit's own timers: up to half a minute); the live view is back within seconds of the
// device's own new sign-in. Before, it came back only after the SDK's 21-second media watchdog.
TEST_F(CloudKitE2E, LiveViewComesBackSoonAfterTheRendezvousServerIsKilled) {
  Arrivals::Get().Install();
  struct Watched {
    std::string dev;
    orvsim::P2PCameraKit* kit;
    int logins;
    Clock::time_point relogin;
  } watched[] = {{"300000101", &camera_, 0, {}}, {Channel(1), &recorder_, 0, {}}};
  for (auto& w : watched) ASSERT_EQ(0, FC_AddWatch(w.dev.c_str(), 1, 0));
  for (auto& w : watched)
    ASSERT_TRUE(sessiontest::WaitUntil([&] { return Arrivals::Get().Count(w.dev) > 25; }, 60000)) << w.dev;
  for (auto& w : watched) w.logins = w.kit->Logins();
  const Clock::time_point kill0 = Clock::now();
  ASSERT_EQ(kill(server_.Pid(), SIGKILL), 0);
  ASSERT_TRUE(sessiontest::WaitUntil([&] { return server_.Ended(nullptr); }, 10000));
  ASSERT_TRUE(server_.Restart());
  // Until each device has signed in again and streamed for five seconds since (bounded).
  bool done = sessiontest::WaitUntil(
      [&] {
        bool all = true;
        for (auto& w : watched) {
          if (w.relogin == Clock::time_point{} && w.kit->Logins() > w.logins) w.relogin = Clock::now();
          all = all && w.relogin != Clock::time_point{} &&
                Arrivals::Get().Count(w.dev, w.relogin + std::chrono::seconds(5)) > 0;
        }
        return all;
      },
      180000);
  ASSERT_TRUE(done) << "a device did not sign in again, or its live view did not come back";
  for (auto& w : watched) {
    auto at = Arrivals::Get().Of(w.dev);
    double gap = 0;
    Clock::time_point resumed = kill0;
    for (size_t i = 1; i < at.size(); ++i)
      if (at[i] > kill0 && Since(at[i - 1], at[i]) > gap) {
        gap = Since(at[i - 1], at[i]);
        resumed = at[i];
      }
    std::printf("%s: without video for %.1f s, back %.1f s after the kill; the device signed in again %.1f s after "
                "the kill\n",
                w.dev.c_str(), gap, Since(kill0, resumed), Since(kill0, w.relogin));
    // The figure reached is a second or two; the media watchdog made it 21 and more.
    EXPECT_LT(Since(w.relogin, resumed), 12.0) << w.dev;
  }
}

}  // namespace
