// The cloud client and its device sessions report to the message sink their owner hands them,
// and nothing of it reaches the application's callback behind the owner's back.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Funclib/Cloud/CSInf.h"
#include "Funclib/Media/DevMsgSink.h"
#include "Funclib/Session/P2PStream.h"
#include "Funclib/Session/RtspClass.h"
#include "Funclib/Session/UPnPStream.h"
#include "tests/funclib/P2PTestKit.h"
#include "tests/funclib/SessionTestUtil.h"
#include "platform/Settings.h"

namespace {

using sessiontest::Recorder;

// Collects what a client or session reports. The lock allows reports from other threads, and the
// readers return copies so that nothing refers to the vectors once the lock is released.
class MsgLog : public IDevMsgSink {
 public:
  void OnDevMessage(unsigned int code, char* data, unsigned int len) override {
    std::lock_guard<std::mutex> lock(mu_);
    codes_.push_back(code);
    // Stored by length, because the data can be a binary struct with zero bytes in it. A message
    // without data still adds an empty text, which keeps both vectors on the same index.
    texts_.push_back(data && len ? std::string(data, len) : std::string());
  }
  std::vector<unsigned int> Codes() {
    std::lock_guard<std::mutex> lock(mu_);
    return codes_;
  }
  std::string Text(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_.at(i);
  }

 private:
  std::mutex mu_;
  std::vector<unsigned int> codes_;
  std::vector<std::string> texts_;
};

class SessionSinks : public ::testing::Test {
 protected:
  // Installs the recorder that stands for the application's callback, which the tests expect to
  // stay empty. The SDK clock is pinned for the test and released in TearDown, so later tests do
  // not inherit the fixed time.
  void SetUp() override {
    Recorder::Get().Install();
    orv::SetSdkClockForTest(1700000000);
  }
  void TearDown() override { orv::ClearSdkClockForTest(); }
  MsgLog log;
};

TEST_F(SessionSinks, CloudClientReportsToItsSink) {
  CCSInf cs(&log);
  EXPECT_EQ(cs.OutPutCSDevList(), -1);  // an empty list is reported as such
  ASSERT_EQ(log.Codes(), std::vector<unsigned int>{KDX_MSG_NOTIFY_DEVICE_LIST});
  EXPECT_TRUE(Recorder::Get().Msgs().empty());
}

// Only the FC_ layer reaches the application's callback: a client made without a sink reports
// to no one.
TEST_F(SessionSinks, CloudClientWithoutSinkReachesNotTheApplication) {
  CCSInf cs;
  cs.OutPutCSDevList();
  EXPECT_TRUE(Recorder::Get().MsgsOf(KDX_MSG_NOTIFY_DEVICE_LIST).empty());
}

TEST_F(SessionSinks, DirectSessionReportsToItsSink) {
  CUPnPStream s(nullptr, &log);
  std::string reply = p2ptest::DevMessage("LIVE_STREAM_MESSAGE", "CMD_STREAM_START", "3", "");
  std::vector<char> buf(reply.begin(), reply.end());
  // The terminator is counted in the capacity, the third argument, but not in the received length,
  // the second.
  buf.push_back(0);
  ASSERT_EQ(s.ParserRecvData(buf.data(), static_cast<int>(reply.size()), buf.size()), 0);
  ASSERT_EQ(log.Codes(), std::vector<unsigned int>{KDX_MSG_RSP_ADD_WATCH});
  KDX_STREAM_INFO info;
  // The size is asserted before the copy, since a shorter text would make memcpy read past its
  // end.
  ASSERT_EQ(log.Text(0).size(), sizeof info);
  std::memcpy(&info, log.Text(0).data(), sizeof info);
  EXPECT_EQ(info.result, 3);
  EXPECT_TRUE(Recorder::Get().Msgs().empty());
}

TEST_F(SessionSinks, RtspWrapperReportsTheStreamDescriptionToItsSink) {
  CRtspClass w(&log);
  __STREAM_AV_PARAM av;
  std::memset(&av, 0, sizeof av);
  std::strcpy(av.tag, "VelmarH264");
  av.bHaveVideo = 1;
  std::strcpy(av.videoParam.codec, "H264");
  av.videoParam.width = 320;
  av.videoParam.height = 240;
  FRAME_EXTDATA ext;
  std::memset(&ext, 0, sizeof ext);
  // The callback is static and finds its wrapper through this pointer. Calling it directly stands
  // in for a stream's first description, so no RTSP connection is needed.
  ext.pUserData = &w;
  CRtspClass::OnRealDataCallBack(1, RTSP_DATA_AVPARAM, reinterpret_cast<char*>(&av), sizeof av, &ext);
  ASSERT_EQ(log.Codes(), std::vector<unsigned int>{KDX_MSG_RSP_ADD_WATCH});
  KDX_STREAM_INFO info;
  ASSERT_EQ(log.Text(0).size(), sizeof info);
  std::memcpy(&info, log.Text(0).data(), sizeof info);
  EXPECT_EQ(info.videoInfo.width, 320);
  EXPECT_TRUE(Recorder::Get().Msgs().empty());
}

TEST_F(SessionSinks, PeerSessionReportsToTheMessageSinkItWasGiven) {
  p2ptest::FakeKit kit;
  CP2PStream::Options o;
  o.kit = &kit;
  o.msgSink = &log;
  // Without the session's threads, the start message has to come from the constructor itself and
  // is already in the log when it returns.
  o.startThreads = false;
  CP2PStream s("1234567", "admin", "pw", "10.1.2.3", "", nullptr, o);
  // The kit instance's start is told on the constructing thread.
  ASSERT_FALSE(log.Codes().empty());
  EXPECT_EQ(log.Codes()[0], KDX_MSG_NOTIFY_P2P_INIT_OK);
  EXPECT_TRUE(Recorder::Get().Msgs().empty());
}

}  // namespace
