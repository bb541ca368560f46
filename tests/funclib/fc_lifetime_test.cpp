// The FC_ layer's clients against calls in progress: FC_Free during a cloud sign-in at a slow
// server, FC_Logout while sign-ins run, the cloud client's own sign-in and logout on two
// threads, and FC_Free while views of the direct path are starting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Funclib/Cloud/CSInf.h"
#include "Funclib/Funclib.h"
#include "tests/funclib/CloudTestUtil.h"
#include "tests/funclib/FcWorld.h"
#include "tests/funclib/SessionTestUtil.h"
#include "platform/Log.h"

namespace {

using Clock = std::chrono::steady_clock;
using sessiontest::WaitUntil;

std::atomic<long> g_frames{0};

// Lets threads race until they have done enough rounds, or for at most `cap` on a slow machine.
void RaceUntil(const std::function<bool()>& enough, std::chrono::milliseconds cap = std::chrono::seconds(3)) {
  const auto end = Clock::now() + cap;
  while (!enough() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
long OnFrame(long, unsigned long, unsigned char*, unsigned long, FRAME_EXTDATA*) {
  ++g_frames;
  return 0;
}

struct FcLifetime : ::testing::Test {
  fcworld::World world;
  void SetUp() override {
    FC_init();
    FC_SetMsgRspCallBack(RecordMsg);
    TakeMsgs();
  }
  void TearDown() override {
    orv::SetLogQuiet(false);
    FC_Logout();
    FC_Free();
    world.Stop();
    TakeMsgs();
  }
  // Calls in a loop would write hundreds of thousands of lines; they are still made.
  static void Quiet() { orv::SetLogQuiet(true); }
};

// FC_Free while a sign-in waits on a server that holds its request: the sign-in's exchange is
// cut short and the sign-in ends before the client goes; FC_Free returns at once, not after the
// server's silence.
TEST_F(FcLifetime, FreeDuringACloudSignInEndsItBeforeTheClientGoes) {
  ASSERT_TRUE(world.Start(1));
  orv::OverrideSetting("CLOUD_WAIT_MS", "1000");  // the silence alone would hold it 50 s
  orv::OverrideSetting("CLOUD_DEADLINE_MS", "60000");
  std::atomic<bool> reached{false};
  orvsim::CloudFault silent;
  silent.silence = true;
  silent.onRequest = [&] { reached = true; };
  world.cloud->SetFault("/client/login.php", silent);
  std::atomic<int> login{1};
  std::thread signIn([&] { login = FC_Login("alice", "secret", world.cloudAddr.c_str(), 80); });
  ASSERT_TRUE(WaitUntil([&] { return reached.load(); }));
  const auto start = Clock::now();
  EXPECT_EQ(FC_Free(), 0);
  const auto took = Clock::now() - start;
  signIn.join();
  EXPECT_EQ(login.load(), CS_E_CANCELLED);
  EXPECT_LT(took, std::chrono::seconds(10));
  auto msgs = TakeMsgs();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().code, 0x2002u);
  EXPECT_EQ(msgs.back().err, CS_E_CANCELLED);
  // The client is gone; the next call finds none, and a new sign-in makes a new one.
  EXPECT_EQ(FC_AddDevice("CAM0002", "admin", "spare"), 5);
  EXPECT_EQ(FC_Login("alice", "secret", world.cloudAddr.c_str(), 80), 0);
}

// FC_Logout on one thread while another signs in again and again (40 entries each time): a logout
// waits for the sign-in under way, whose exchange it cuts short, and a sign-in that comes while a
// logout runs is refused; the two never work on one device list at once, and every call returns
// one of its own results.
TEST_F(FcLifetime, LogoutWhileSignInsRunNeverMeetsAListBeingEmptied) {
  ASSERT_TRUE(world.Start(2, 37));
  orv::OverrideSetting("REPORT_WAIT_MS", "0");  // the sign-ins do not wait for their visit reports
  Quiet();
  std::atomic<bool> stop{false};
  std::atomic<int> signedIn{0}, logouts{0};
  std::thread in([&] {
    while (!stop) {
      int r = FC_Login("alice", "secret", world.cloudAddr.c_str(), 80);
      if (r == 0) ++signedIn;
      else if (r != CS_E_CANCELLED && r != FC_E_BUSY) ADD_FAILURE() << "sign-in: " << r;
    }
  });
  std::thread out([&] {
    std::mt19937 rng(7);
    while (!stop) {
      EXPECT_EQ(FC_Logout(), 0);
      ++logouts;
      // A pause of its own each time, so that some sign-ins end before the next logout and
      // others meet it at every step.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    }
  });
  RaceUntil([&] { return signedIn >= 100 && logouts >= 100; });
  stop = true;
  in.join();
  out.join();
  EXPECT_GT(signedIn.load(), 0);
  EXPECT_GT(logouts.load(), 0);
  // Whole afterwards: a sign-in lists all 40 entries once.
  TakeMsgs();
  ASSERT_EQ(FC_Logout(), 0);
  ASSERT_EQ(FC_Login("alice", "secret", world.cloudAddr.c_str(), 80), 0);
  auto msgs = TakeMsgs();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(DeviceIds(msgs[1].data).size(), 40u);
}

// The cloud client on its own, its sign-in, device-list output and logout on three threads: the
// list and the login's texts are only ever read or changed under their locks.
TEST_F(FcLifetime, TheCloudClientsSignInAndLogoutMeetOnlyUnderTheirLocks) {
  ASSERT_TRUE(world.Start(3, 37));
  Quiet();
  CCSInf cs;
  std::atomic<bool> stop{false};
  std::atomic<int> signedIn{0}, outputs{0};
  std::thread in([&] {
    while (!stop)
      if (cs.GetDevList(world.cloudAddr.c_str(), "alice", "secret") == 0) ++signedIn;
  });
  std::thread list([&] {
    while (!stop) {
      cs.OutPutCSDevList();
      ++outputs;
    }
  });
  std::thread out([&] {
    while (!stop) cs.Logout();
  });
  RaceUntil([&] { return signedIn >= 100 && outputs >= 100; });
  stop = true;
  in.join();
  list.join();
  out.join();
  EXPECT_GT(signedIn.load(), 0);
  EXPECT_GT(outputs.load(), 0);
}

// FC_Free while another thread starts one view of the direct path after another: a view still
// starting is waited for and stopped with the others before the RTSP frame pool goes; the views
// started after FC_Free play on a pool of their own.
TEST_F(FcLifetime, FreeWhileViewsOfTheDirectPathStart) {
  ASSERT_TRUE(world.Start(4));
  Quiet();
  for (int round = 0; round < 4; ++round) {
    long dev = FC_LoginDev(world.devAddr.c_str(), world.dev.Port(), "admin", "campass");
    ASSERT_GT(dev, 0);
    std::vector<long> streams;
    std::atomic<bool> started{false};
    std::thread player([&] {
      for (int i = 0; i < 8; ++i) {
        USRE_VIDEOINFO info{world.dev.StreamPort(), 1, 1 << 16, nullptr};
        long s = FC_RealPlay(dev, OnFrame, &info);
        if (s) streams.push_back(s);
        started = true;
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 5));
    const auto start = Clock::now();
    EXPECT_EQ(FC_Free(), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    player.join();
    for (long s : streams) EXPECT_EQ(FC_StopRealPlay(s), 0);
    EXPECT_EQ(FC_LogOutDev(dev), 0);
  }
  EXPECT_GT(g_frames.load(), 0);
}

// FC_Logout and FC_Free wait for the calls in progress, so inside a callback (of a sign-in on the
// caller's thread, or of a device session's thread that a logout of the device waits for) they
// are refused instead of waiting for their own caller; the sign-in ends as it would.
std::atomic<int> g_inCallback{0};
int LogoutInCallback(unsigned, char*, unsigned) {
  g_inCallback = FC_Logout() * 1000 + FC_Free();
  return 0;
}
long FreeOnStatus(long, long status, char*, void*) {
  if (status == 4) g_inCallback = FC_Free();
  return 0;
}

TEST_F(FcLifetime, LogoutAndFreeInsideACallbackAreRefused) {
  ASSERT_TRUE(world.Start(6));
  MsgRspCallBack_t kept = g_fMsgRspCallBack;
  g_fMsgRspCallBack = LogoutInCallback;
  EXPECT_EQ(FC_Login("alice", "secret", world.cloudAddr.c_str(), 80), 0);
  g_fMsgRspCallBack = kept;
  EXPECT_EQ(g_inCallback.load(), FC_E_BUSY * 1000 + FC_E_BUSY);
  EXPECT_EQ(FcCloud()->DevList().size(), 3u);  // nothing was logged out

  g_inCallback = 1;
  static int marker = 0;  // the registration stays for the process
  ASSERT_EQ(FC_SetStatusEventCallBack(FreeOnStatus, &marker), 0);
  long dev = FC_LoginDev(world.devAddr.c_str(), world.dev.Port(), "admin", "campass");
  ASSERT_GT(dev, 0);
  EXPECT_TRUE(WaitUntil([] { return g_inCallback.load() != 1; }));
  EXPECT_EQ(g_inCallback.load(), FC_E_BUSY);
  EXPECT_EQ(FC_LogOutDev(dev), 0);
}

}  // namespace
