// The device-session core on its own: the request texts byte for byte as devices take them, the
// meaning of replies, and the authentication and heartbeat clock of each link driven by the test.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "Funclib/DevProto/DevSessionCore.h"

namespace {

using orv::CDevSessionCore;
using orv::DevLink;
using orv::DevReply;

// Builds the expected text independently of the code under test. An empty body becomes the
// self-closing MESSAGE_BODY element and not an open and close pair. The line breaks between the
// attributes count as much as the attributes do.
std::string Envelope(const std::string& type, const std::string& code, const std::string& body) {
  std::string s = "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\nMsg_type=\"" + type +
                  "\"\nMsg_code=\"" + code + "\"\nMsg_flag=\"0\"\n/>\n";
  s += body.empty() ? "<MESSAGE_BODY/>\n</XML_VELMAR>" : "<MESSAGE_BODY>\n" + body + "\n</MESSAGE_BODY>\n</XML_VELMAR>";
  return s;
}

TEST(DevSessionCoreTexts, RequestsAreTheTextsDevicesTake) {
  struct Case {
    const char* name;
    // In the rows below, a channel of -1 leaves ChannelId out, while 0 is a real channel and is
    // written. FrameType appears when the second argument of DevStreamStartBody is 1 and is absent
    // when it is 0. Account names, passwords, session ids, addresses and aliases are escaped, but
    // the PTZ text is passed on as it stands because it is markup already. Spellings such as
    // AudioForamt belong to the compared text, so changing one changes what the device receives.
    std::string got, want;
  } cases[] = {
      {"auth", orv::DevAuthRequest("ad\"min", "p<w&>"),
       Envelope("USER_AUTH_MESSAGE", "CMD_USER_AUTH",
                "<USER_AUTH_PARAM\nUsername=\"ad&quot;min\"\nPassword=\"p&lt;w&amp;&gt;\"\nAuthMethod=\"1\"/>")},
      {"auth with vendor", orv::DevAuthBody("u", "p", "V7"),
       "<USER_AUTH_PARAM\nUsername=\"u\"\nPassword=\"p\"\nAuthMethod=\"1\"/>\n<VENDOR_PARAM VendorId=\"V7\"/>"},
      {"kit heartbeat", orv::DevHeartbeatRequest(DevLink::kPeer), Envelope("KDX_HEARTBEAT_MESSAGE", "CMD_HEARTBEAT", "")},
      {"direct heartbeat", orv::DevHeartbeatRequest(DevLink::kDirect),
       Envelope("AUXPTZ_HEARTBEAT_MESSAGE", "CMD_HEARTBEAT", "")},
      {"start", orv::DevStreamStartBody(1, 0, -1),
       "<STREAM_START_PARAM\nVideoStream=\"1\"\nAudioEnable=\"1\"\nUseTcp=\"1\"\n/>"},
      {"start, frame types", orv::DevStreamStartBody(0, 1, -1),
       "<STREAM_START_PARAM\nVideoStream=\"0\"\nAudioEnable=\"1\"\nUseTcp=\"1\"\nFrameType=\"1\"\n/>"},
      {"start, channel", orv::DevStreamStartBody(1, 0, 2),
       "<STREAM_START_PARAM\nChannelId=\"2\"\nVideoStream=\"1\"\nAudioEnable=\"1\"\nUseTcp=\"1\"\n/>"},
      {"start, channel and frame types", orv::DevStreamStartBody(1, 1, 0),
       "<STREAM_START_PARAM\nChannelId=\"0\"\nVideoStream=\"1\"\nAudioEnable=\"1\"\nUseTcp=\"1\"\nFrameType=\"1\"\n/>"},
      {"stop", orv::DevStreamStopBody(-1, 5), "<STREAM_STOP_PARAM\nStreamID=\"5\"\nUseTcp=\"1\"\n/>"},
      {"stop, channel", orv::DevStreamStopBody(3, 9),
       "<STREAM_STOP_PARAM\nChannelId=\"3\"\nStreamID=\"9\"\nUseTcp=\"1\"\n/>"},
      {"talk start", orv::DevTalkStartBody("S\"1"),
       "<RA_START_PARAM\nSessionid=\"S&quot;1\"\nAudioForamt=\"G711\"\nChannels=\"1\"\nSampleRate=\"8000\"\n"
       "Bitrate=\"64000\"\nRTPSendPort=\"0\"\nConnectType=\"1\"\n/>"},
      {"talk stop", orv::DevTalkStopBody("S-77"), "<RA_STOP_PARAM\nSessionid=\"S-77\"\n/>"},
      {"ptz", orv::DevPtzBody(-1, "<PTZ_PARAM Cmd=\"1\"/>"), "<PTZ_PARAM Cmd=\"1\"/>"},
      {"ptz, channel", orv::DevPtzBody(4, "X"), "<channelid>4</channelid>\nX"},
      {"alertor delete", orv::DevAlertorDeleteBody("A&1"),
       "<ALERTOR_LIST>\n            <ALERTOR ADDR_CODE=\"A&amp;1\"/>\n            </ALERTOR_LIST>"},
      {"security", orv::DevSecuritySetBody("A1", 3, 1),
       "<ALERTOR_LIST>\n            <ALERTOR ADDR_CODE=\"A1\" ENABLE=\"1\"/>\n            </ALERTOR_LIST>\n"
       "            <ALERTOR_GROUP EVENT_TYPE=\"3\"/>"},
      {"alias", orv::DevAlertorAliasBody("A1", "door<"),
       "<ALERTOR_LIST>\n            <ALERTOR ADDR_CODE=\"A1\" ALIAS=\"door&lt;\"/>\n            </ALERTOR_LIST>"},
      {"preset", orv::DevAlertorPresetBody("A1", 7),
       "<ALERTOR_LIST>\n            <ALERTOR ADDR_CODE=\"A1\" PRESET=\"7\"/>\n            </ALERTOR_LIST>"},
      {"picture", orv::DevAlarmPictureBody(12, 2), "<PICTURE ALARM_ID=\"12\" PIC_IDX=\"2\" />"},
      {"confirm", orv::DevAlarmConfirmBody("A1"), "<ALERTOR ADDR_CODE=\"A1\" />"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(DevSessionCoreTexts, ARequestThatDoesNotFitItsBufferIsNotMade) {
  // 2000 characters fit 2048 on their own, but the envelope needs more than the 48 left over. The
  // limit therefore applies to the whole request, and 4096 is enough for the same body.
  std::string body(2000, 'x');
  EXPECT_EQ(orv::DevRequest("PTZ_CONTROL_MESSAGE", "PTZ_CMD", body.c_str(), 2048), "");
  EXPECT_NE(orv::DevRequest("PTZ_CONTROL_MESSAGE", "PTZ_CMD", body.c_str(), 4096), "");
  // An account too long for the authentication buffer gives no request rather than a cut one.
  EXPECT_EQ(orv::DevAuthRequest(std::string(900, 'u').c_str(), "p"), "");
}

TEST(DevSessionCoreReplies, EachLinkKnowsItsOwnHeartbeat) {
  // Type and code are matched together: USER_AUTH_MESSAGE with CMD_OTHER is kOther. The link
  // matters for heartbeats, where the other link's type is also kOther. Within SMART_ALARM_MESSAGE
  // the picture code has a kind of its own, apart from the kSmartAlarm that CMD_SECURITY_GET gets.
  struct Case {
    DevLink link;
    const char *type, *code;
    DevReply want;
  } cases[] = {
      {DevLink::kPeer, "KDX_HEARTBEAT_MESSAGE", "CMD_HEARTBEAT", DevReply::kHeartbeat},
      {DevLink::kPeer, "AUXPTZ_HEARTBEAT_MESSAGE", "CMD_HEARTBEAT", DevReply::kOther},
      {DevLink::kDirect, "AUXPTZ_HEARTBEAT_MESSAGE", "CMD_HEARTBEAT", DevReply::kHeartbeat},
      {DevLink::kDirect, "KDX_HEARTBEAT_MESSAGE", "CMD_HEARTBEAT", DevReply::kOther},
      {DevLink::kDirect, "USER_AUTH_MESSAGE", "CMD_USER_AUTH", DevReply::kAuth},
      {DevLink::kPeer, "USER_AUTH_MESSAGE", "CMD_OTHER", DevReply::kOther},
      {DevLink::kPeer, "LIVE_STREAM_MESSAGE", "CMD_STREAM_START", DevReply::kStreamStart},
      {DevLink::kDirect, "LIVE_STREAM_MESSAGE", "CMD_STREAM_STOP", DevReply::kStreamStop},
      {DevLink::kDirect, "REVERSE_AUDIO_MESSAGE", "CMD_RA_START", DevReply::kTalkStart},
      {DevLink::kPeer, "REVERSE_AUDIO_MESSAGE", "CMD_RA_STOP", DevReply::kTalkStop},
      {DevLink::kPeer, "PTZ_CONTROL_MESSAGE", "PTZ_CMD", DevReply::kPtz},
      {DevLink::kPeer, "SYSTEM_CONFIG_GET_MESSAGE", "1020", DevReply::kConfig},
      {DevLink::kPeer, "SYSTEM_CONTROL_MESSAGE", "7", DevReply::kConfig},
      {DevLink::kPeer, "ALARM_REPORT_MESSAGE", "CMD_REPORT_ALARM", DevReply::kAlarmReport},
      {DevLink::kPeer, "SMART_ALARM_MESSAGE", "CMD_ALARM_PICTURE_GET", DevReply::kAlarmPicture},
      {DevLink::kPeer, "SMART_ALARM_MESSAGE", "CMD_SECURITY_GET", DevReply::kSmartAlarm},
      {DevLink::kPeer, "MEDIA_DATA_MESSAGE", "3", DevReply::kOther},
  };
  for (const Case& c : cases)
    EXPECT_EQ(orv::ClassifyDevReply(c.link, c.type, c.code), c.want) << c.type << "/" << c.code;
}

TEST(DevSessionCoreReplies, AuthenticationReplyGivesTheSessionOnlyWhenAccepted) {
  const char* text = "<XML_VELMAR><MESSAGE_BODY><USER_AUTH_RESPONSE Sessionid=\"S-9\" /></MESSAGE_BODY></XML_VELMAR>";
  orv::DevAuthReply ok = orv::ReadDevAuthReply(text, 0);
  EXPECT_TRUE(ok.accepted);
  EXPECT_EQ(ok.sessionId, "S-9");
  // The text is the same as before and still holds a session id; the flag of 7 alone makes the
  // reader withhold it, so a refused login cannot leave a usable session behind.
  orv::DevAuthReply no = orv::ReadDevAuthReply(text, 7);
  EXPECT_FALSE(no.accepted);
  EXPECT_EQ(no.sessionId, "");
}

TEST(DevSessionCoreReplies, TalkStartReplyBecomesTheTalkRecord) {
  const std::string accept =
      "<XML_VELMAR><MESSAGE_BODY><RA_START_RESPONSE RTPRecvPort=\"9000\" AudioCodec=\"AAC\" Samplerate=\"16000\" "
      "BitsPerSample=\"16\" Channels=\"2\" ConnectionType=\"1\" /></MESSAGE_BODY></XML_VELMAR>";
  // A nonzero flag becomes the result unchanged. -3, -2 and -1 have a log line of their own, while
  // 5 stands for flags without one. The last row has flag 0 but no audio parameters, so the reader
  // turns it into a failure with its own result, -4.
  struct Case {
    int flag;
    std::string text;
    bool accepted;
    int result;
    std::string line;
  } cases[] = {
      {-3, "", false, -3, "Dev=D1 StartAudio not allow for device's audio disabled!"},
      {-2, "", false, -2, "Dev=D1 StartAudio not allowed for audio param error!"},
      {-1, "", false, -1, "Dev=D1 StartAudio not allowed,for device is busy!"},
      {5, "", false, 5, ""},
      {0, "<XML_VELMAR><MESSAGE_BODY/></XML_VELMAR>", false, -4, "Dev=D1 start audio failed,get audio param error!"},
  };
  for (const Case& c : cases) {
    orv::DevTalkStartReply r = orv::ReadDevTalkStartReply("D1", c.text.c_str(), c.flag);
    EXPECT_EQ(r.accepted, c.accepted) << c.flag;
    EXPECT_EQ(r.info.result, c.result) << c.flag;
    // The device id is filled in on failure too, so the receiver of the record can tell whose talk
    // request was refused.
    EXPECT_STREQ(r.info.devId, "D1");
    EXPECT_EQ(r.line, c.line) << c.flag;
    EXPECT_STREQ(r.info.audioInfo.codec, "") << c.flag;
  }
  orv::DevTalkStartReply r = orv::ReadDevTalkStartReply("D1", accept.c_str(), 0);
  ASSERT_TRUE(r.accepted) << r.line;
  EXPECT_EQ(r.info.result, 0);
  EXPECT_STREQ(r.info.audioInfo.codec, "AAC");
  EXPECT_EQ(r.info.audioInfo.samplerate, 16000);
  EXPECT_EQ(r.info.audioInfo.bitspersample, 16);
  EXPECT_EQ(r.info.audioInfo.channels, 2);
  // The reply carries no frame rate, so the 8 comes from the reader and not from the device.
  EXPECT_EQ(r.info.audioInfo.framerate, 8);
  EXPECT_EQ(r.line,
            "Dev=D1 StartAudio OK, recv port=9000, audiotype=1, samplerate=16000, bits=16, channels=2,use same port=1");
  // param holds the numbers of the log line: the receive port comes first, and index 5 is the
  // connection type, printed there as "use same port".
  EXPECT_EQ(r.param[0], 9000);
  EXPECT_EQ(r.param[5], 1);
}

TEST(DevSessionCoreReplies, AlarmReportGivesOneRecordPerAlarm) {
  const char* text =
      "<XML_VELMAR><MESSAGE_BODY><ALARM_REPORT_PARAM>"
      "<ALARM_ITEM><ALARM_TIME Year=\"2024\" Month=\"3\" Day=\"9\" Hour=\"10\" Minute=\"4\" Second=\"5\"/>"
      "<ALARM_INFO Alarm_code=\"2\" Alarm_flag=\"1\" Alarm_level=\"3\" Alarm_data=\"door\"/></ALARM_ITEM>"
      "<ALARM_ITEM><ALARM_INFO Alarm_code=\"7\"/></ALARM_ITEM>"
      "</ALARM_REPORT_PARAM></MESSAGE_BODY></XML_VELMAR>";
  // The second item has no ALARM_TIME and hardly any attributes, yet it still gives a record, so
  // one sparse alarm does not hide the others.
  std::vector<KDX_ALARM_INFO> a = orv::ReadDevAlarmReport("CAM-CH-2", text);
  ASSERT_EQ(a.size(), 2u);
  struct tm t = {};
  // struct tm counts years from 1900 and months from 0, so 2024 is 124 and March is 2.
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 9;
  t.tm_hour = 10;
  t.tm_min = 4;
  t.tm_sec = 5;
  // -1 lets mktime work out daylight saving itself. The expected value is thus local time in
  // whatever zone the test runs, as the device's clock fields are read.
  t.tm_isdst = -1;
  EXPECT_STREQ(a[0].devId, "CAM-CH-2");
  EXPECT_EQ(a[0].time, static_cast<int32_t>(mktime(&t)));
  // Both alarm codes come back raised by 20: 2 gives 22 here and 7 gives 27 below.
  EXPECT_EQ(a[0].type, 22);
  EXPECT_EQ(a[0].flag, 1);
  EXPECT_EQ(a[0].level, 3);
  EXPECT_STREQ(a[0].data, "door");
  EXPECT_EQ(a[1].type, 27);
  EXPECT_TRUE(orv::ReadDevAlarmReport("CAM", "<XML_VELMAR><MESSAGE_BODY/></XML_VELMAR>").empty());
}

TEST(DevSessionCoreReplies, AlertorAndSecurityRepliesMapToTheirMessages) {
  // Two codes, the alertor list and the security query, have separate OK and FAILED messages, and
  // the reply text goes along with OK alone. The bind code keeps one message for flags 0 and 2, so
  // success or failure must be told by the flag and not by the message.
  struct Case {
    const char* code;
    int flag;
    bool known;
    unsigned int msg;
    bool withText;
  } cases[] = {
      {"CMD_START_ALERTOR_BIND", 0, true, KDX_MSG_RSP_START_ALERTOR_BIND, false},
      {"CMD_START_ALERTOR_BIND", 2, true, KDX_MSG_RSP_START_ALERTOR_BIND, false},
      {"CMD_GET_ALERTOR_LIST", 0, true, KDX_MSG_RSP_GET_ALERTOR_LIST_OK, true},
      {"CMD_GET_ALERTOR_LIST", 1, true, KDX_MSG_RSP_GET_ALERTOR_LIST_FAILED, false},
      {"CMD_SECURITY_GET", 0, true, KDX_MSG_RSP_SECURITY_GET_OK, true},
      {"CMD_SECURITY_GET", -1, true, KDX_MSG_RSP_SECURITY_GET_FAILED, false},
      {"CMD_SECURITY_SET", 0, true, KDX_MSG_RSP_SECURITY_SET, false},
      {"CMD_ALARM_CONFIRM", 0, true, KDX_MSG_RSP_ALARM_CONFIRM, false},
      {"CMD_ALERTOR_PTZ_SET", 0, true, KDX_MSG_RSP_ALERTOR_PTZ_SET, false},
      {"CMD_NOT_OURS", 0, false, 0, false},
  };
  for (const Case& c : cases) {
    orv::DevSmartAlarmReply r;
    ASSERT_EQ(orv::MapDevSmartAlarmReply(c.code, c.flag, &r), c.known) << c.code;
    // For an unknown code the return value is the whole answer, so r is not looked at.
    if (!c.known) continue;
    EXPECT_EQ(r.msg, c.msg) << c.code << " " << c.flag;
    EXPECT_EQ(r.withText, c.withText) << c.code << " " << c.flag;
  }
}

TEST(DevSessionCoreReplies, ResultRecordCutsItsTextsToTheirFields) {
  std::string id(100, 'i'), text(900, 't');
  KDX_MSG_RESULT r = orv::DevResultRecord(id.c_str(), -5, text.c_str());
  // One byte of the field is kept for the NUL, hence sizeof - 1. The inputs are made long so that
  // the cut takes place and a missing terminator would show up.
  EXPECT_EQ(std::string(r.devId), id.substr(0, sizeof r.devId - 1));
  EXPECT_EQ(std::string(r.text), text.substr(0, sizeof r.text - 1));
  EXPECT_EQ(r.result, -5);
}

// Fills the caller's buffer with the low byte of seq, so a packet can be recognised by its audio
// as well as by its number. The returned record only points at that buffer: the next call with the
// same buffer overwrites the audio of the earlier record unless the queue has copied it.
KDX_AudioData Packet(uint32_t seq, unsigned char* bytes, uint32_t len) {
  std::memset(bytes, static_cast<int>(seq & 0xff), len);
  return KDX_AudioData{len, 1000 + seq, static_cast<uint16_t>(seq), 0, seq, bytes};
}

TEST(DevTalkQueue, PacketsWaitingForTheDeviceAreBoundedToTheNewest) {
  orv::CDevTalkQueue q;
  unsigned char b[160];
  const uint32_t n = orv::CDevTalkQueue::kWaitingLimit + 100;
  // The same buffer serves for all pushes, and false means that the device has not yet accepted
  // talk. The limit is passed by 100, so packets 0 to 99 have to go.
  for (uint32_t i = 0; i < n; ++i) q.Push(Packet(i, b, sizeof b), false);
  ASSERT_EQ(q.Size(), orv::CDevTalkQueue::kWaitingLimit);
  orv::CDevTalkQueue::Packet p;
  ASSERT_TRUE(q.Pop(&p));
  // The oldest packet left is number 100, which shows that the queue drops from the front and
  // keeps the newest speech.
  EXPECT_EQ(p.head.seq32, 100u);
  // Once talk is accepted the session thread takes them as fast as they come: no cut here.
  for (uint32_t i = 0; i < 200; ++i) q.Push(Packet(i, b, sizeof b), true);
  // One packet was popped above, hence the limit minus 1, and the 200 pushed with true are added
  // in full beyond the limit.
  EXPECT_EQ(q.Size(), orv::CDevTalkQueue::kWaitingLimit - 1 + 200);
}

TEST(DevTalkQueue, EachPacketOwnsACopyOfItsAudio) {
  orv::CDevTalkQueue q;
  unsigned char b[8];
  q.Push(Packet(7, b, sizeof b), true);
  // Overwriting the source after the push exposes a queue that kept the pointer: the popped audio
  // would read 0xee in place of 0x07.
  std::memset(b, 0xee, sizeof b);
  // A packet without audio and with a null pointer is still queued and keeps its place in the
  // order.
  KDX_AudioData empty{0, 0, 0, 0, 0, nullptr};
  q.Push(empty, true);
  orv::CDevTalkQueue::Packet p;
  ASSERT_TRUE(q.Pop(&p));
  ASSERT_EQ(p.head.length, sizeof b);
  // The pointer has to lead into the popped packet's own bytes. If it still led into the queue's
  // storage, it would dangle once that entry is gone.
  EXPECT_EQ(p.head.data, p.bytes.data());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p.head.data), sizeof b), std::string(sizeof b, '\x07'));
  ASSERT_TRUE(q.Pop(&p));
  EXPECT_EQ(p.head.length, 0u);
  EXPECT_FALSE(q.Pop(&p));
}

TEST(DevTalkQueue, ABacklogIsCutToTheNewestFive) {
  // Up to 20 waiting packets are left alone and reported as 0. At 21 the cut leaves 5, and the
  // number reported is the length before the cut, 21, not the 16 packets dropped.
  struct Case {
    uint32_t waiting;
    size_t reported, left;
  } cases[] = {{20, 0, 20}, {21, 21, 5}, {60, 60, 5}};
  for (const Case& c : cases) {
    orv::CDevTalkQueue q;
    unsigned char b[4];
    for (uint32_t i = 0; i < c.waiting; ++i) q.Push(Packet(i, b, sizeof b), true);
    EXPECT_EQ(q.TrimBacklog(), c.reported) << c.waiting;
    ASSERT_EQ(q.Size(), c.left) << c.waiting;
    orv::CDevTalkQueue::Packet p;
    ASSERT_TRUE(q.Pop(&p));
    // The front packet's number equals the count of those dropped: 21 - 5 = 16 and 60 - 5 = 55, so
    // the newest five survive in their order.
    EXPECT_EQ(p.head.seq32, c.waiting - c.left) << c.waiting;
  }
}

// A transport that keeps what it was handed and refuses when told to.
class Wire : public orv::IDevPayloadSender {
 public:
  bool SendDevPayload(const std::string& payload) override {
    // The payload is recorded before the refusal is returned, so a test can also inspect requests
    // that did not go out.
    sent.push_back(payload);
    return !refuse;
  }
  std::vector<std::string> sent;
  bool refuse = false;
};

// The authentication verdicts of a link over time, as the session asks for them: each step is a
// time, the verdict expected then, and whether the session then sends (and the send goes out).
struct Step {
  int32_t at;
  CDevSessionCore::AuthVerdict want;
  // Read only in steps that expect kAuthSend; in the others its value has no effect.
  bool sendOk;
};

// Plays the session's loop: ask AuthDue, and send only when told to. The helper must return void
// because ASSERT_EQ leaves the function with a plain return.
void RunAuth(DevLink link, const std::vector<Step>& steps, int wantCount) {
  Wire w;
  CDevSessionCore core(link, &w);
  core.SetAccount("admin", "pw", 32);
  core.ResetAuth();
  for (const Step& s : steps) {
    ASSERT_EQ(core.AuthDue(s.at), s.want) << "at " << s.at;
    if (s.want != CDevSessionCore::kAuthSend) continue;
    w.refuse = !s.sendOk;
    EXPECT_EQ(core.SendAuth(s.at), s.sendOk);
    // The time of the attempt is kept even when the transport refused it, so a failed request
    // starts the next wait as well.
    EXPECT_EQ(core.LastAuth(), s.at);
  }
  EXPECT_EQ(core.AuthCount(), wantCount);
  for (const std::string& t : w.sent) EXPECT_EQ(t, orv::DevAuthRequest("admin", "pw"));
}

TEST(DevSessionCoreClock, DirectLinkGivesTheFourthRequestItsWaitBeforeGivingUp) {
  const int32_t t = 1000;
  // Requests are due 5 seconds apart, so t + 4 still waits. The fourth attempt goes out at t + 15,
  // and the verdict to give up comes at t + 20, when its own wait has run out. The count of 4
  // includes the refused attempt at t + 10.
  RunAuth(DevLink::kDirect,
          {{t, CDevSessionCore::kAuthSend, true},
           {t + 4, CDevSessionCore::kAuthWait, false},
           {t + 5, CDevSessionCore::kAuthSend, true},
           {t + 10, CDevSessionCore::kAuthSend, false},  // a request that did not go out counts
           {t + 15, CDevSessionCore::kAuthSend, true},
           {t + 19, CDevSessionCore::kAuthWait, false},
           {t + 20, CDevSessionCore::kAuthGiveUp, false}},
          4);
}

TEST(DevSessionCoreClock, KitLinkGivesUpAtOnceAfterTheFourthRequest) {
  const int32_t t = 1000;
  // Here the spacing is 6 seconds: t + 5 waits and t + 6 sends. The refused attempt does not add
  // to the count but does restart the wait, so the next is due at t + 12. Once four have gone out,
  // the count is decisive before any wait, hence the give-up within the same second, t + 24.
  RunAuth(DevLink::kPeer,
          {{t, CDevSessionCore::kAuthSend, true},
           {t + 5, CDevSessionCore::kAuthWait, false},
           {t + 6, CDevSessionCore::kAuthSend, false},  // not out: not counted, sent again
           {t + 12, CDevSessionCore::kAuthSend, true},
           {t + 18, CDevSessionCore::kAuthSend, true},
           {t + 24, CDevSessionCore::kAuthSend, true},
           {t + 24, CDevSessionCore::kAuthGiveUp, false}},
          4);
}

TEST(DevSessionCoreClock, ANewConnectionIsDueAtOnceAndANewRunCountsAfresh) {
  Wire w;
  CDevSessionCore core(DevLink::kDirect, &w);
  core.ResetAuth();
  ASSERT_TRUE(core.SendAuth(500));
  EXPECT_EQ(core.AuthDue(501), CDevSessionCore::kAuthWait);
  // Ends the wait but leaves the count at 1, so reconnecting does not earn a link fresh attempts.
  core.AuthDueNow();
  EXPECT_EQ(core.AuthDue(501), CDevSessionCore::kAuthSend);
  EXPECT_EQ(core.AuthCount(), 1);
  ASSERT_TRUE(core.SendAuth(501));
  // A new run on the same connection counts afresh but keeps the wait of the request in flight.
  core.ResetAuthCount();
  EXPECT_EQ(core.AuthCount(), 0);
  EXPECT_EQ(core.AuthDue(502), CDevSessionCore::kAuthWait);
  // Unlike ResetAuthCount, this clears the time of the last request too, so a request is due at
  // 502 although one went out at 501.
  core.ResetAuth();
  EXPECT_EQ(core.AuthCount(), 0);
  EXPECT_EQ(core.AuthDue(502), CDevSessionCore::kAuthSend);
}

TEST(DevSessionCoreClock, TheNextRequestCarriesTheAccountAsLastSetCutToItsField) {
  Wire w;
  CDevSessionCore core(DevLink::kPeer, &w);
  core.SetAccount("admin", "old", 32);
  ASSERT_TRUE(core.SendAuth(10));
  // The size 32 includes the NUL, so of 40 characters 31 remain. The password's quote is stored as
  // it is and escaped only when the request is built.
  core.SetAccount(std::string(40, 'u').c_str(), "n\"ew", 32);
  ASSERT_TRUE(core.SendAuth(20));
  ASSERT_EQ(w.sent.size(), 2u);
  EXPECT_EQ(w.sent[0], orv::DevAuthRequest("admin", "old"));
  // The account is read when the request is made, not fixed at the first one, so credentials
  // changed between two attempts are used by the next.
  EXPECT_EQ(w.sent[1], orv::DevAuthRequest(std::string(31, 'u').c_str(), "n\"ew"));
}

TEST(DevSessionCoreClock, HeartbeatsFollowTheirLinksPeriodWhetherOrNotTheyWentOut) {
  struct Case {
    DevLink link;
    // The heartbeat is due once the period has passed in full: after a reset at 100, the kit link
    // is due at 111 and not at 110, the direct link at 110 and not at 109.
    int32_t period;
    const char* type;
  } cases[] = {{DevLink::kPeer, 11, "KDX_HEARTBEAT_MESSAGE"}, {DevLink::kDirect, 10, "AUXPTZ_HEARTBEAT_MESSAGE"}};
  for (const Case& c : cases) {
    Wire w;
    CDevSessionCore core(c.link, &w);
    core.ResetHeartbeat(100);
    EXPECT_FALSE(core.HeartbeatDue(100 + c.period - 1));
    ASSERT_TRUE(core.HeartbeatDue(100 + c.period));
    w.refuse = true;
    // The refused send still moves the clock. For the kit link, sending at 111 makes the next one
    // due at 122, so a broken transport is not tried again on each pass.
    EXPECT_FALSE(core.SendHeartbeat(100 + c.period));
    EXPECT_FALSE(core.HeartbeatDue(100 + 2 * c.period - 1)) << "a heartbeat that failed waits its period too";
    EXPECT_TRUE(core.HeartbeatDue(100 + 2 * c.period));
    // The single entry is the refused payload, which Wire keeps, so its type can be checked
    // although it never went out.
    ASSERT_EQ(w.sent.size(), 1u);
    EXPECT_NE(w.sent[0].find(std::string("Msg_type=\"") + c.type + "\""), std::string::npos) << w.sent[0];
  }
}

}  // namespace
