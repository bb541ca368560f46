// A device command session on its own, reporting to a recording sink instead of the registry:
// against the device simulator on loopback (connection, login, replies, alarms, the link's loss),
// and with payloads handed to its dispatch directly.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Funclib/FuncDefine.h"
#include "Funclib/NetSDK/DevComControl.h"
#include "Funclib/NetSDK/DevComSink.h"
#include "sim/DeviceSim.h"

namespace {

struct Event {
  enum Kind { kStatus, kReply, kSerial, kReplayData, kReplayEvent } kind;
  void* session;
  long code;   // status, reply code or replay event code
  long flag;   // reply flag or replay event flag
  std::string text;
  ALARM_ITEM alarm{};  // status SDK_STATUS_ALARM_ITEM
};

class RecordingSink : public IDevComSink {
 public:
  int OnPostDevStatusMsg(void* session, int status, char* text) override {
    Event e{Event::kStatus, session, status, 0, {}};
    if (status == SDK_STATUS_ALARM_ITEM)
      std::memcpy(&e.alarm, text, sizeof e.alarm);
    else if (text)
      e.text = text;
    Add(e);
    return 0;
  }
  int OnPostAuxRspMsg(void* session, unsigned int code, unsigned int flag, const char* body) override {
    Add(Event{Event::kReply, session, static_cast<long>(code), static_cast<long>(flag), body ? body : ""});
    return 0;
  }
  int SDK_PostSerialMsg(void* session, void*) override {
    Add(Event{Event::kSerial, session, 0, 0, {}});
    return 0;
  }
  int OnFReplayMediaData(void* session, const orv::MediaFrame& f) override {
    Add(Event{Event::kReplayData, session, static_cast<long>(f.type), 0, {}});
    return 0;
  }
  int OnFRePlayEventCallBack(void* session, long code, long flag, char* text) override {
    Add(Event{Event::kReplayEvent, session, code, flag, text ? text : ""});
    return 0;
  }

  std::vector<Event> Events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  // Waits (bounded) until n events of this kind and code have come.
  bool WaitFor(Event::Kind kind, long code, size_t n = 1) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return Count(kind, code) >= n; });
  }

 private:
  size_t Count(Event::Kind kind, long code) const {
    size_t n = 0;
    for (const auto& e : events_) n += e.kind == kind && e.code == code ? 1 : 0;
    return n;
  }
  void Add(const Event& e) {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class DevComSink : public ::testing::Test {
 protected:
  void SetUp() override { orv::SetSdkClockForTest(1000000); }
  void TearDown() override { orv::ClearSdkClockForTest(); }
};

TEST_F(DevComSink, ASessionReportsItsLinkRepliesAndAlarmsToItsSink) {
  orvsim::DeviceSim sim;
  ASSERT_TRUE(sim.Start("127.0.9.80"));
  sim.SetLoginReplyBody("<USER_AUTH_RESPONSE Sessionid=\"9\" Group=\"Operator\"/>");
  sim.SetReply("SYSTEM_CONTROL_MESSAGE", "1007", 3, "<REBOOT/>");
  RecordingSink sink;
  CDevComControl session(&sink);
  std::string ip = "127.0.9.80", user = "admin", pw = "pw";
  ASSERT_EQ(0, session.LoginDev(&ip[0], sim.Port(), &user[0], &pw[0], 0));
  ASSERT_TRUE(sink.WaitFor(Event::kStatus, SDK_STATUS_AUTH_OK));
  auto ev = sink.Events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(SDK_STATUS_CONNECT_OK, ev[0].code);
  EXPECT_EQ("device[127.0.9.80] connect socket OK!", ev[0].text);
  EXPECT_EQ(SDK_STATUS_AUTH_OK, ev[1].code);
  EXPECT_NE(std::string::npos, ev[1].text.find("Group=\"Operator\""));
  for (const auto& e : ev) EXPECT_EQ(static_cast<void*>(&session), e.session);

  // A reply to a request of the application, with its flag and body.
  ASSERT_EQ(0, session.SystemControl(1007, 0, nullptr));
  ASSERT_TRUE(sink.WaitFor(Event::kReply, 1007));
  for (const auto& e : sink.Events())
    if (e.kind == Event::kReply && e.code == 1007) {
      EXPECT_EQ(3, e.flag);
      EXPECT_NE(std::string::npos, e.text.find("<REBOOT/>"));
    }

  // An alarm report: one status event per item, in order; the serial item among them too (the
  // owner routes it).
  ASSERT_TRUE(sim.SendMessage("ALARM_REPORT_MESSAGE", "CMD_REPORT_ALARM", 0,
                              "<ALARM_REPORT_PARAM><ALARM_ITEM><ALARM_INFO Alarm_code=\"3\" Alarm_data=\"motion\"/>"
                              "</ALARM_ITEM><ALARM_ITEM><ALARM_INFO Alarm_code=\"24\" Alarm_data=\"A5\"/></ALARM_ITEM>"
                              "</ALARM_REPORT_PARAM>"));
  ASSERT_TRUE(sink.WaitFor(Event::kStatus, SDK_STATUS_ALARM_ITEM, 2));
  std::vector<int> codes;
  for (const auto& e : sink.Events())
    if (e.kind == Event::kStatus && e.code == SDK_STATUS_ALARM_ITEM) codes.push_back(e.alarm.Alarm_code);
  EXPECT_EQ((std::vector<int>{3, 24}), codes);

  // The link's loss: a new connection and login, reported again.
  sim.CloseConnections();
  ASSERT_TRUE(sink.WaitFor(Event::kStatus, SDK_STATUS_AUTH_OK, 2));
  EXPECT_EQ(0, session.LogoutDev());
  sim.Stop();
}

TEST_F(DevComSink, DispatchedPayloadsReachTheSinkAsTheirKind) {
  const std::string refused = orvsim::DeviceSim::Envelope("USER_AUTH_MESSAGE", "CMD_USER_AUTH", "7", "");
  const std::string config = orvsim::DeviceSim::Envelope("SYSTEM_CONFIG_GET_MESSAGE", "1002", "0", "<CFG A=\"1\"/>");
  const std::string unknown = orvsim::DeviceSim::Envelope("NO_SUCH_MESSAGE", "1", "0", "<X/>");
  struct Row {
    const char* name;
    std::string payload;
    std::vector<std::pair<Event::Kind, long>> expected;
  };
  const std::vector<Row> rows = {
      {"refused login", refused, {{Event::kStatus, SDK_STATUS_AUTH_FAILED}}},
      {"configuration reply", config, {{Event::kReply, 1002}}},
      {"unknown type", unknown, {}},
      {"not a message", "garbage without an envelope", {}},
  };
  for (const auto& r : rows) {
    RecordingSink sink;
    CDevComControl session(&sink);
    session.HandlePayload(r.payload.c_str(), static_cast<int>(r.payload.size()));
    std::vector<std::pair<Event::Kind, long>> got;
    for (const auto& e : sink.Events()) got.emplace_back(e.kind, e.code);
    EXPECT_EQ(r.expected, got) << r.name;
  }
}

// The receive buffer grows with the messages that come: each is handled whole, however long it
// is and whatever came before it, and a broken body at the very end of a long message is still
// replaced by an empty one.
TEST_F(DevComSink, EveryMessageIsHandledWholeWhateverCameBefore) {
  auto config = [](const std::string& body) {
    return orvsim::DeviceSim::Envelope("SYSTEM_CONFIG_GET_MESSAGE", "1002", "0", body);
  };
  auto padded = [](size_t n) { return "<CFG A=\"" + std::string(n, 'x') + "\"/>"; };
  // A long header, then a body too broken to read whose end leaves no room for an empty one.
  const std::string broken = "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\n"
                             "Msg_type=\"SYSTEM_CONFIG_GET_MESSAGE\"\nMsg_code=\"1002\"\nMsg_flag=\"0\"\nPad=\"" +
                             std::string(20000, 'p') + "\"\n/>\n<MESSAGE_BODY><\n</XML_VELMAR>";
  struct Row {
    const char* name;
    std::string payload;
    std::string body;  // what the reply's body must hold
  };
  const std::vector<Row> rows = {
      {"broken body at the end, first of all", broken, ""},
      {"short", config("<CFG A=\"1\"/>"), "<CFG A=\"1\"/>"},
      {"longer than the buffer so far", config(padded(40000)), padded(40000)},
      {"far longer", config(padded(3 << 20)), padded(3 << 20)},
      {"short again", config("<CFG B=\"2\"/>"), "<CFG B=\"2\"/>"},
      {"broken body at the end, after long ones", broken, ""},
  };
  RecordingSink sink;
  CDevComControl session(&sink);
  for (size_t i = 0; i < rows.size(); ++i) {
    session.HandlePayload(rows[i].payload.c_str(), static_cast<int>(rows[i].payload.size()));
    auto ev = sink.Events();
    ASSERT_EQ(i + 1, ev.size()) << rows[i].name;
    EXPECT_EQ(Event::kReply, ev.back().kind) << rows[i].name;
    EXPECT_EQ(1002, ev.back().code) << rows[i].name;
    if (rows[i].body.empty())
      EXPECT_EQ(std::string::npos, ev.back().text.find("<CFG")) << rows[i].name;
    else
      EXPECT_NE(std::string::npos, ev.back().text.find(rows[i].body)) << rows[i].name;
  }
}

}  // namespace
