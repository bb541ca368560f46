// The LAN search end to end through the FC_ functions: broadcasts to port 3001 reach the LAN
// camera simulator inside a private network namespace, its replies come back to the search
// socket. The SDK clock is frozen and moved on by the test, so each search is one the test asked
// for; waits are bounded waits for what the test expects, never sleeps through the 3 s cycle.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Funclib/DevProto/xmlutil.h"
#include "Funclib/Funclib.h"
#include "Funclib/NetSDK/NetSDKFunc.h"
#include "tests/support/DeepXml.h"
#include "tests/support/LogCapture.h"
#include "tests/funclib/NetNamespace.h"
#include "sim/LanCameraSim.h"

namespace {

using orvsim::LanCameraSim;

struct Report {
  long code;
  long index;
  NetSDK_IPC_ENTRY entry;
};

class Reports {
 public:
  static long On(long code, long index, NetSDK_IPC_ENTRY* e, void* user) {
    auto* self = static_cast<Reports*>(user);
    Report r{code, index, {}};
    std::memcpy(&r.entry, e, sizeof r.entry);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->list_.push_back(r);
    self->cv_.notify_all();
    return 0;
  }
  bool WaitFor(long code, const std::string& serial, int count = 1, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return CountLocked(code, serial) >= count; });
  }
  int Count(long code, const std::string& serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(code, serial);
  }
  std::vector<Report> List() {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    list_.clear();
  }

 private:
  int CountLocked(long code, const std::string& serial) {
    int n = 0;
    for (const auto& r : list_) n += r.code == code && serial == r.entry.SerialNumber;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Report> list_;
};

LanCameraSim::Camera Cam(const std::string& serial, const std::string& type, const std::string& ip) {
  LanCameraSim::Camera c;
  c.serial = serial;
  c.type = type;
  c.ip = ip;
  c.gateway = "192.168.1.1";
  c.dns1 = "192.168.1.1";
  c.dns2 = "9.9.9.9";
  c.accounts = {{"admin", "cam-secret", "Administrators", "1"}};
  return c;
}

// The modify and restore texts as the LAN protocol writes them, from the protocol's own
// templates.
std::string LanFragment(const char* sn, const char* mac, int dhcp, const char* ip, const char* mask, const char* gw,
                        const char* dns1, const char* dns2) {
  char b[2048];
  std::snprintf(b, sizeof b,
                "<IPC_SERIALNUMBER\r\nSerialNumber=\"%s\"\r\n/>\r\n            <NetSDK_LANConfig\r\n            "
                "MacAddress=\"%s\"\r\n            DHCP=\"%d\"\r\n            IPAddress=\"%s\"\r\n            "
                "Netmask=\"%s\"\r\n            Gateway=\"%s\"\r\n            DNS1=\"%s\"\r\n            DNS2=\"%s\"\r\n"
                "            />\r\n",
                sn, mac, dhcp, ip, mask, gw, dns1, dns2);
  return b;
}
std::string StreamFragment(int auth, int video, int rtp, int ptz, int web) {
  char b[1024];
  std::snprintf(b, sizeof b,
                "<MediaStreamConfig>\r\n            <StreamAccess\r\n            Auth=\"%d\"\r\n            "
                "VideoPort=\"%d\"\r\n            RTPOverRTSP=\"%d\"\r\n            PTZPort=\"%d\"\r\n            "
                "WEBPort=\"%d\"\r\n            />\r\n            </MediaStreamConfig>\r\n",
                auth, video, rtp, ptz, web);
  return b;
}
std::string Message(int code, const std::string& body) {
  char b[8192];
  std::snprintf(b, sizeof b,
                "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\n"
                "Msg_type=\"SYSTEM_SEARCHIPC_MESSAGE\"\nMsg_code=\"%d\"\nMsg_flag=\"0\"\n/>\n<MESSAGE_BODY>\n%s\n"
                "</MESSAGE_BODY>\n</XML_VELMAR>",
                code, body.c_str());
  return b;
}

long IndexOf(const std::string& serial) {
  for (long i = 0; i < FC_GetSearchIPCCount(); ++i) {
    NetSDK_IPC_ENTRY e;
    if (FC_GetIPCInfo(i, &e) == 0 && serial == e.SerialNumber) return i;
  }
  return -1;
}

// One more search: the clock moves past the interval and the test waits until the cameras have
// seen it and their replies, up to the marker camera's, have been handled.
// Starts the search through the FC_ functions with the SDK clock frozen, and waits until every
// listed camera has been reported as new.
void StartSearching(Reports& reports, int32_t clock, const std::vector<const char*>& found) {
  orv::SetSdkClockForTest(clock);
  ASSERT_EQ(FC_SetSearchDevStatusCallBack(&Reports::On, &reports), 0);
  ASSERT_EQ(FC_StartSearchDev(), 0);
  for (const char* sn : found) {
    ASSERT_TRUE(reports.WaitFor(1, sn)) << sn;
  }
}

// The marker camera changes before each search and answers last, so its report says that every
// reply to this search has been handled.
void SearchAgain(LanCameraSim& sim, Reports& reports, const std::string& marker) {
  reports.Clear();
  ASSERT_TRUE(sim.Change(marker, [](LanCameraSim::Camera& c) { c.webPort++; }));
  int seen = sim.Searches();
  orv::AdvanceSdkClock(3);
  ASSERT_TRUE(sim.WaitSearches(seen)) << "no search after the interval";
  ASSERT_TRUE(reports.WaitFor(2, marker)) << "the marker camera's change was not reported";
}

const char kSearchText[] =
    "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\n"
    "Msg_type=\"SYSTEM_SEARCHIPC_MESSAGE\"\nMsg_code=\"1\"\nMsg_flag=\"0\"\n/>\n<MESSAGE_BODY>\n"
    "</MESSAGE_BODY>\n</XML_VELMAR>";

const std::vector<std::string> kNet = netsdktest::PhoneNetwork("192.168.1.20/24", "192.168.1.1");

TEST(LanSearch, FindsDevicesAndIgnoresOtherDatagrams) {
  int rc = netsdktest::RunInNamespace(kNet, [] {
    LanCameraSim sim;
    ASSERT_TRUE(sim.Start());
    sim.AddCamera(Cam("SN-A", "NVS-2100", "192.168.1.31"));
    sim.AddCamera(Cam("SN-B", "NVR-0800", "192.168.1.32"));
    sim.AddCamera(Cam("SN-IPC", "IPC-100", "192.168.1.33"));
    sim.AddCamera(Cam("SN-MARK", "DVS-1", "192.168.1.34"));
    sim.SetExtraReplies({"<XML_VELMAR><MESSAGE_HEADER Msg_type=\"SYSTEM_SEARCHIPC_MESSAGE\" Msg_code=\"3\"",
                         LanCameraSim::ReplyText(Cam("SN-OTHER", "NVS-1", "192.168.1.35"), "SYSTEM_CONFIG_MESSAGE"),
                         LanCameraSim::ReplyText(Cam("SN-REFUSED", "NVS-1", "192.168.1.36"),
                                                 "SYSTEM_SEARCHIPC_MESSAGE", -3),
                         // nested deeper than the search thread's 256 KiB stack would hold
                         "<XML_VELMAR>" + orvtest::OpenElementsWithin(20000) + "</XML_VELMAR>"});
    orvsim::SimFaults noisy;
    noisy.garbage = std::string("\x01\x02<XML_VELMAR>", 14);  // a datagram of noise before every reply
    sim.SetFaults(noisy);
    orvtest::LogCapture log;
    Reports reports;
    ASSERT_NO_FATAL_FAILURE(StartSearching(reports, 1000000, {"SN-A", "SN-B", "SN-MARK"}));
    EXPECT_EQ(sim.Received()[0].text, kSearchText);
    // Searching again finds the same devices: nothing new is reported.
    SearchAgain(sim, reports, "SN-MARK");
    EXPECT_EQ(reports.Count(1, "SN-A") + reports.Count(2, "SN-A"), 0);

    EXPECT_EQ(FC_GetSearchIPCCount(), 3) << "another device type, a malformed text, a reply of another "
                                            "message type, a refusal and a deeply nested text are never listed";
    for (const char* sn : {"SN-IPC", "SN-OTHER", "SN-REFUSED"}) {
      EXPECT_EQ(IndexOf(sn), -1) << sn;
    }
    for (const auto& l : log.Lines()) {
      EXPECT_EQ(l.find("cam-secret"), std::string::npos) << l;
    }
    FC_StopSearchDev();
  });
  ORV_EXPECT_NAMESPACE_PASSED(rc);
}

TEST(LanSearch, ChangeBetweenSearchesIsReportedOnceAsChanged) {
  int rc = netsdktest::RunInNamespace(kNet, [] {
    LanCameraSim sim;
    ASSERT_TRUE(sim.Start());
    sim.AddCamera(Cam("SN-B", "NVR-0800", "192.168.1.32"));
    sim.AddCamera(Cam("SN-MARK", "DVS-1", "192.168.1.34"));
    Reports reports;
    ASSERT_NO_FATAL_FAILURE(StartSearching(reports, 2000000, {"SN-B", "SN-MARK"}));
    const long index = IndexOf("SN-B");
    ASSERT_TRUE(sim.Change("SN-B", [](LanCameraSim::Camera& c) { c.ip = "192.168.1.42"; }));
    std::vector<Report> seen;
    for (int i = 0; i < 3; ++i) {
      SearchAgain(sim, reports, "SN-MARK");
      for (const auto& r : reports.List()) seen.push_back(r);
    }
    int changed = 0;
    for (const auto& r : seen) {
      if (std::string(r.entry.SerialNumber) != "SN-B") continue;
      ++changed;
      EXPECT_EQ(r.code, 2);
      EXPECT_EQ(r.index, index);
      EXPECT_STREQ(r.entry.LANConfig.IPAddress, "192.168.1.42");
    }
    EXPECT_EQ(changed, 1);
    FC_StopSearchDev();
  });
  ORV_EXPECT_NAMESPACE_PASSED(rc);
}

TEST(LanSearch, ModifyAndRestoreReachTheNamedCameraWithTheirTexts) {
  int rc = netsdktest::RunInNamespace(kNet, [] {
    LanCameraSim sim;
    ASSERT_TRUE(sim.Start());
    sim.AddCamera(Cam("SN-A", "NVS-2100", "192.168.1.31"));
    sim.AddCamera(Cam("SN-B", "NVR-0800", "192.168.1.32"));
    Reports reports;
    ASSERT_NO_FATAL_FAILURE(StartSearching(reports, 3000000, {"SN-A", "SN-B"}));
    const long b = IndexOf("SN-B");
    NetSDK_IPC_ENTRY e;
    ASSERT_EQ(FC_GetIPCInfo(b, &e), 0);
    std::strcpy(e.LANConfig.IPAddress, "192.168.1.77");
    e.LANConfig.DHCP = 0;
    e.StreamAccessConfig.VideoPort = 8554;
    ASSERT_EQ(FC_ModifyIPC(b, &e), 0);
    const std::string modify = Message(2, LanFragment("SN-B", "00:11:22:33:44:55", 0, "192.168.1.77", "255.255.255.0",
                                                      "192.168.1.1", "192.168.1.1", "9.9.9.9") +
                                              StreamFragment(1, 8554, 0, 8091, 80));
    ASSERT_TRUE(sim.WaitFor([&](const std::vector<LanCameraSim::Message>& m) {
      for (const auto& x : m)
        if (x.code == "2") return true;
      return false;
    }));
    for (const auto& x : sim.Received()) {
      if (x.code == "2") {
        EXPECT_EQ(x.text, modify);
      }
    }
    LanCameraSim::Camera got;
    ASSERT_TRUE(sim.Get("SN-B", &got));
    EXPECT_EQ(got.ip, "192.168.1.77");
    EXPECT_EQ(got.videoPort, 8554);
    ASSERT_TRUE(sim.Get("SN-A", &got));
    EXPECT_EQ(got.ip, "192.168.1.31") << "the modify named SN-B only";

    // Restore: network settings only, so the stream port the camera has stays.
    ASSERT_EQ(FC_GetIPCInfo(b, &e), 0);
    EXPECT_STREQ(e.LANConfig.IPAddress, "192.168.1.77") << "the record given to modify replaced the stored one";
    std::strcpy(e.LANConfig.IPAddress, "192.168.1.66");
    e.LANConfig.DHCP = 1;
    e.StreamAccessConfig.VideoPort = 9999;
    ASSERT_EQ(FC_RestoreIPC(b, &e), 0);
    const std::string restore = Message(5, LanFragment("SN-B", "00:11:22:33:44:55", 1, "192.168.1.66",
                                                       "255.255.255.0", "192.168.1.1", "192.168.1.1", "9.9.9.9"));
    ASSERT_TRUE(sim.WaitFor([&](const std::vector<LanCameraSim::Message>& m) {
      for (const auto& x : m)
        if (x.code == "5") return true;
      return false;
    }));
    for (const auto& x : sim.Received()) {
      if (x.code == "5") {
        EXPECT_EQ(x.text, restore);
      }
    }
    ASSERT_TRUE(sim.Get("SN-B", &got));
    EXPECT_EQ(got.ip, "192.168.1.66");
    EXPECT_EQ(got.dhcp, 1);
    EXPECT_EQ(got.videoPort, 8554);

    // The XML form: a text with stream settings only modifies with an empty LAN part; the stored
    // record stays until the camera answers the next search.
    const char* xml =
        "<X><MESSAGE_BODY><MediaStreamConfig><StreamAccess VideoPort=\"7000\" WEBPort=\"81\" />"
        "</MediaStreamConfig></MESSAGE_BODY></X>";
    ASSERT_EQ(CNetSDKFunc::instance()->SDK_ModifyIPCXML(b, xml), 0);
    const std::string xmlModify = Message(2, LanFragment("SN-B", "", 0, "", "", "", "", "") + StreamFragment(0, 7000, 0, 0, 81));
    ASSERT_TRUE(sim.WaitFor([&](const std::vector<LanCameraSim::Message>& m) {
      for (const auto& x : m)
        if (x.code == "2" && x.text == xmlModify) return true;
      return false;
    })) << "expected " << xmlModify;
    ASSERT_EQ(FC_GetIPCInfo(b, &e), 0);
    EXPECT_STREQ(e.LANConfig.IPAddress, "192.168.1.66");
    EXPECT_EQ(e.StreamAccessConfig.VideoPort, 9999);
    FC_StopSearchDev();
  });
  ORV_EXPECT_NAMESPACE_PASSED(rc);
}

double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST(LanSearch, IdleSearchWaitsInsteadOfSpinningAndRestartReportsAgain) {
  int rc = netsdktest::RunInNamespace(kNet, [] {
    LanCameraSim sim;
    ASSERT_TRUE(sim.Start());
    sim.AddCamera(Cam("SN-A", "NVS-2100", "192.168.1.31"));
    Reports reports;
    ASSERT_NO_FATAL_FAILURE(StartSearching(reports, 4000000, {"SN-A"}));
    // With the clock standing still nothing is due: the thread must sleep in its wait. A loop
    // that asks for writability would burn a core here.
    const int searches = sim.Searches();
    const double cpu0 = CpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - wall0 < std::chrono::milliseconds(1500)) {
      timespec ts{0, 50 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
    EXPECT_LT(CpuSeconds() - cpu0, 0.5);
    EXPECT_EQ(sim.Searches(), searches) << "searched before the interval had passed";

    ASSERT_EQ(FC_StopSearchDev(), 0);
    EXPECT_EQ(FC_GetSearchIPCCount(), 1) << "the list stays readable after a stop";
    reports.Clear();
    ASSERT_EQ(FC_StartSearchDev(), 0);
    ASSERT_TRUE(reports.WaitFor(1, "SN-A")) << "a new search reports every device again";
    EXPECT_EQ(reports.List()[0].index, 0);
    EXPECT_EQ(FC_GetSearchIPCCount(), 1);
    FC_StopSearchDev();
  });
  ORV_EXPECT_NAMESPACE_PASSED(rc);
}

// The callback may call the search's operations, starting the search again among them: the
// thread it runs on then ends by itself and a new search reports the device afresh.
struct Restarter {
  Reports reports;
  std::atomic<int> calls{0};
  static long On(long code, long index, NetSDK_IPC_ENTRY* e, void* user) {
    auto* self = static_cast<Restarter*>(user);
    if (self->calls++ == 0) {
      EXPECT_EQ(FC_StartSearchDev(), 0);
    }
    return Reports::On(code, index, e, &self->reports);
  }
};

TEST(LanSearch, TheCallbackMayStartTheSearchAgain) {
  int rc = netsdktest::RunInNamespace(kNet, [] {
    LanCameraSim sim;
    ASSERT_TRUE(sim.Start());
    sim.AddCamera(Cam("SN-A", "NVS-2100", "192.168.1.31"));
    orv::SetSdkClockForTest(5000000);
    Restarter r;
    ASSERT_EQ(FC_SetSearchDevStatusCallBack(&Restarter::On, &r), 0);
    ASSERT_EQ(FC_StartSearchDev(), 0);
    ASSERT_TRUE(r.reports.WaitFor(1, "SN-A", 2)) << "the search started from the callback found nothing";
    EXPECT_EQ(FC_GetSearchIPCCount(), 1);
    EXPECT_EQ(FC_StopSearchDev(), 0);
  });
  ORV_EXPECT_NAMESPACE_PASSED(rc);
}

}  // namespace
