/*
 * Runs the XML reply parsers on small texts built in memory and checks their return codes along
 * with the outputs they leave behind. Reply wraps a body fragment in the message envelope, while
 * kNotXml and kNoBody fail before a body is reached. The codes differ between parsers, so each
 * table spells out its own. Outputs are often filled with a marker first, which tells a value the
 * parser reset from one it left alone. The last test drives the SDK clock, whose override outlives
 * a single call and has to be cleared again.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <ctime>
#include <string>

#include "Funclib/DevProto/xmlutil.h"

namespace {

// The body goes in unescaped, so a case can pass elements, bare text or nothing at all.
std::string Reply(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER Msg_type=\"T\" "
         "Msg_code=\"C\" Msg_flag=\"0\" />\n<MESSAGE_BODY>" + body + "</MESSAGE_BODY>\n</XML_VELMAR>";
}

// The A element is never closed, so the end tag of the body does not match and the parse fails.
const std::string kNotXml = "<XML_VELMAR><MESSAGE_BODY><A></MESSAGE_BODY></XML_VELMAR>";
const std::string kNoBody =
    "<XML_VELMAR><MESSAGE_HEADER Msg_type=\"T\" Msg_code=\"C\" Msg_flag=\"0\" /></XML_VELMAR>";

TEST(ReplyParsers, AuthReply) {
  // The two functions number their failures differently. Without the attribute GetSessionID
  // succeeds with an empty text, while GetNVRChannels gives -3; without the element they give -3
  // and -4.
  const struct {
    std::string text;
    int sessionRc;
    const char* session;
    int channelsRc;
    const char* channels;
  } cases[] = {
      {Reply("<USER_AUTH_RESPONSE Sessionid=\"abc123\" MAXChannels=\"16\" />"), 0, "abc123", 0, "16"},
      {Reply("<USER_AUTH_RESPONSE />"), 0, "", -3, ""},
      {Reply("USER_AUTH_RESPONSE"), -3, "", -4, ""},  // a text node of that name
      {Reply("<OTHER />"), -3, "", -4, ""},
      {Reply("<USER_AUTH_RESPONSE MAXChannels=\"" + std::string(300, '9') + "\" />"), 0, "", 0, nullptr},
      {kNoBody, -2, "", -2, ""},
      {kNotXml, -1, "", -1, ""},
      {"", -1, "", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    // The old text must be gone even when the call fails.
    std::string id = "stale";
    EXPECT_EQ(c.sessionRc, GetSessionID(c.text.c_str(), id));
    EXPECT_EQ(id, c.session);
    char out[kXmlTextOutSize + 4];
    // Fills the buffer and four guard bytes behind it; a write past kXmlTextOutSize would change
    // the guards checked below.
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(c.channelsRc, GetNVRChannels(c.text.c_str(), out));
    // A null expectation marks the row with 300 digits, of which 255 and the terminator are kept.
    if (c.channels) EXPECT_STREQ(out, c.channels);
    else EXPECT_EQ(std::string(out), std::string(255, '9'));  // cut, never overrun
    EXPECT_EQ(std::string(out + kXmlTextOutSize, 4), "####");
  }
  char len[kXmlTextOutSize];
  EXPECT_EQ(0, GetPictureLen(Reply("<PICTURE FILE_LEN=\"20480\" />").c_str(), len));
  EXPECT_STREQ(len, "20480");
  // Same numbering as GetNVRChannels: -3 for a missing attribute, -4 for a missing element.
  EXPECT_EQ(-3, GetPictureLen(Reply("<PICTURE />").c_str(), len));
  EXPECT_EQ(-4, GetPictureLen(Reply("<X />").c_str(), len));
}

TEST(ReplyParsers, LiveStreamParam) {
  const std::string video =
      "<VIDEO_PARAM Encoder=\"H264\" Width=\"1280\" Height=\"720\" Framerate=\"25\" Bitrate=\"2048\" "
      "Config=\"0142e01F\" />";
  const std::string audio =
      "<AUDIO_PARAM Encoder=\"G711\" SampleRate=\"8000\" SampleWidth=\"16\" Channels=\"1\" Bitrate=\"64\" />";
  // Over UDP, multicast needs an address and enabled audio needs a port, or the result is -1, the
  // code also used for a text that does not parse. Over TCP neither is required. A missing element
  // gives -3, but a missing AUDIO_PARAM counts only when audio is enabled.
  const struct {
    const char* name;
    std::string text;
    int rc;
  } cases[] = {
      {"tcp multicast without address", Reply("<TRANS_PARAM UseTcp=\"1\" Multicast=\"1\" />" + video), 0},
      {"udp multicast without address", Reply("<TRANS_PARAM UseTcp=\"0\" Multicast=\"1\" />" + video), -1},
      {"udp multicast with address",
       Reply("<TRANS_PARAM Multicast=\"1\" MulticastAddress=\"239.1.2.3\" />" + video), 0},
      {"udp audio without port", Reply("<TRANS_PARAM AudioEnable=\"1\" />" + video + audio), -1},
      {"no audio element, audio off", Reply("<TRANS_PARAM UseTcp=\"1\" AudioEnable=\"0\" />" + video), 0},
      {"no audio element, audio on", Reply("<TRANS_PARAM UseTcp=\"1\" AudioEnable=\"1\" />" + video), -3},
      {"no video element", Reply("<TRANS_PARAM UseTcp=\"1\" />" + audio), -3},
      {"video is a text node", Reply("<TRANS_PARAM UseTcp=\"1\" />VIDEO_PARAM"), -3},
      {"no trans element", Reply(video), -3},
      {"no body", kNoBody, -2},
      {"not xml", kNotXml, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LIVE_STREAM_PARAM_t p;
    // Starts from nonzero garbage, so a result that depended on the caller clearing the struct
    // would show up here.
    std::memset(&p, 0x5a, sizeof p);
    EXPECT_EQ(c.rc, GetLiveStreamParam(c.text.c_str(), &p));
  }

  LIVE_STREAM_PARAM_t p;
  // Sets both the address and the audio port, since UseTcp is 0 and both checks apply. The unknown
  // attribute must be ignored.
  std::string full = Reply(
      "<TRANS_PARAM StreamID=\"7\" VideoStream=\"1\" AudioEnable=\"1\" Multicast=\"1\" "
      "MulticastAddress=\"239.1.2.3\" VideoPort=\"554\" AudioPort=\"556\" UseTcp=\"0\" Unknown=\"x\" />" +
      video + audio);
  ASSERT_EQ(0, GetLiveStreamParam(full.c_str(), &p));
  EXPECT_EQ(p.StreamID, 7);
  // inet_addr yields network byte order, so the field is not a host-order integer.
  EXPECT_EQ(p.MulticastAddress, inet_addr("239.1.2.3"));
  EXPECT_EQ(p.AudioPort, 556);
  EXPECT_STREQ(p.VideoEncoder, "H264");
  EXPECT_EQ(p.Width, 1280);
  EXPECT_EQ(p.VideoBitrate, 2048);
  // Eight hex digits make four bytes, in either letter case.
  ASSERT_EQ(p.ConfigLen, 4);
  EXPECT_EQ(0, std::memcmp(p.Config, "\x01\x42\xe0\x1f", 4));
  EXPECT_STREQ(p.AudioEncoder, "G711");
  EXPECT_EQ(p.SampleWidth, 16);
  EXPECT_EQ(p.AudioBitrate, 64);

  // Audio off: the audio half stays zero even when the element is there.
  std::string off = Reply("<TRANS_PARAM UseTcp=\"1\" />" + video + audio);
  // p still holds G711 and 8000 from the call before, so the zeros below show that the parser
  // clears the struct itself.
  ASSERT_EQ(0, GetLiveStreamParam(off.c_str(), &p));
  EXPECT_EQ(p.AudioEncoder[0], '\0');
  EXPECT_EQ(p.SampleRate, 0);
  // A multicast text that is not an address gives all ones.
  std::string badAddr = Reply("<TRANS_PARAM UseTcp=\"1\" MulticastAddress=\"nowhere\" />" + video);
  ASSERT_EQ(0, GetLiveStreamParam(badAddr.c_str(), &p));
  // This is INADDR_NONE, the error value of inet_addr. The call still returns 0, so callers have
  // to check the field themselves.
  EXPECT_EQ(p.MulticastAddress, 0xFFFFFFFFu);
}

TEST(ReplyParsers, LiveStreamConfigAndLongTexts) {
  // Two digits make one byte. In "abc" the odd last digit is dropped, leaving 0xab; "zz1g" gives
  // 0x00 and 0x10; 600 digits would be 300 bytes and are cut to 256.
  const struct {
    std::string config;
    std::string bytes;
  } cases[] = {
      {"0142e01F", std::string("\x01\x42\xe0\x1f", 4)},
      {"abc", "\xab"},
      {"zz1g", std::string("\x00\x10", 2)},  // non-hex digits count as 0
      {"", ""},
      {std::string(600, 'f'), std::string(256, '\xff')},  // cut to the field
  };
  const std::string longName(400, 'E');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.substr(0, 20));
    // UseTcp spares the missing audio port, and AudioEnable is needed for the audio encoder to be
    // filled in.
    std::string text = Reply("<TRANS_PARAM UseTcp=\"1\" AudioEnable=\"1\" /><VIDEO_PARAM Config=\"" + c.config +
                             "\" Encoder=\"" + longName + "\" /><AUDIO_PARAM Encoder=\"" + longName + "\" />");
    LIVE_STREAM_PARAM_t p;
    ASSERT_EQ(0, GetLiveStreamParam(text.c_str(), &p));
    // The length comes from ConfigLen, because the bytes may contain zeros and are not a C string.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p.Config), static_cast<size_t>(p.ConfigLen)), c.bytes);
    EXPECT_EQ(std::string(p.VideoEncoder), longName.substr(0, 255));
    EXPECT_EQ(std::string(p.AudioEncoder), longName.substr(0, 255));
  }
}

TEST(ReplyParsers, AlarmList) {
  auto report = [](const std::string& items) {
    return Reply("<ALARM_REPORT_PARAM>" + items + "</ALARM_REPORT_PARAM>");
  };
  const std::string item1 =
      "<ALARM_ITEM><ALARM_TIME Year=\"2026\" Month=\"12\" Day=\"18\" WDay=\"5\" Hour=\"23\" Minute=\"5\" "
      "Second=\"9\" /><ALARM_INFO Alarm_code=\"3\" Alarm_flag=\"1\" Alarm_level=\"2\" Alarm_data=\"door\" />"
      "</ALARM_ITEM>";
  const std::string item2 = "<ALARM_ITEM><ALARM_TIME Year=\"2025\" /></ALARM_ITEM>";
  // On success GetAlarmList returns the number of items, so failures are negative. A report
  // without any ALARM_ITEM is an error, not a count of 0.
  const struct {
    const char* name;
    std::string text;
    int rc;
  } errors[] = {
      {"no items", report("<OTHER />"), -3},
      {"empty report", report(""), -3},
      {"no report", Reply("<X />"), -3},
      {"no body", kNoBody, -2},
      {"not xml", kNotXml, -1},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.name);
    // A non-null marker that is never dereferenced: on failure the parser must set the pointer to
    // null, so a caller does not free or read garbage.
    ALARM_ITEM* items = reinterpret_cast<ALARM_ITEM*>(1);
    EXPECT_EQ(c.rc, GetAlarmList(c.text.c_str(), &items));
    EXPECT_EQ(items, nullptr);
  }

  ALARM_ITEM* items = nullptr;
  // Siblings that are not ALARM_ITEM are skipped and not counted, so item2 lands at index 1.
  std::string two = report("<OTHER />" + item1 + "<SKIP />" + item2);
  ASSERT_EQ(2, GetAlarmList(two.c_str(), &items));
  EXPECT_EQ(items[0].Year, 2026);
  EXPECT_EQ(items[0].Month, 12);
  EXPECT_EQ(items[0].Second, 9);
  EXPECT_EQ(items[0].Alarm_code, 3);
  EXPECT_EQ(items[0].Alarm_level, 2);
  EXPECT_STREQ(items[0].Alarm_data, "door");
  EXPECT_EQ(items[1].Year, 2025);
  // No ALARM_INFO: code, flag, level and data stay zero.
  EXPECT_EQ(items[1].Alarm_code, 0);
  EXPECT_EQ(items[1].Alarm_flag, 0);
  EXPECT_EQ(items[1].Alarm_data[0], '\0');
  // The caller owns the array and must release it with delete[].
  delete[] items;

  // The first ALARM_INFO sets only the data and the second only the code. Both must survive in one
  // item, with the 200 characters cut to 127.
  std::string longData = report("<ALARM_ITEM><ALARM_INFO Alarm_data=\"" + std::string(200, 'd') +
                                "\" /><ALARM_INFO Alarm_code=\"24\" /></ALARM_ITEM>");
  ASSERT_EQ(1, GetAlarmList(longData.c_str(), &items));
  EXPECT_EQ(std::string(items[0].Alarm_data), std::string(127, 'd'));
  EXPECT_EQ(items[0].Alarm_code, 24);  // a later ALARM_INFO adds to the earlier one
  delete[] items;
}

TEST(ReplyParsers, AudioRTPParam) {
  // With only the codec given, the rate, bits, channels and connection fall back to 8000, 16, 1
  // and 0, but the port has no default and keeps the caller's value. On failure all six outputs
  // stay untouched.
  const struct {
    std::string text;
    int rc;
    int port, aac, rate, bits, ch, conn;
  } cases[] = {
      {Reply("<RA_START_RESPONSE AudioCodec=\"MPEG4-AAC\" Samplerate=\"16000\" BitsPerSample=\"8\" "
             "Channels=\"2\" RTPRecvPort=\"9000\" ConnectionType=\"1\" />"),
       0, 9000, 1, 16000, 8, 2, 1},
      {Reply("<RA_START_RESPONSE AudioCodec=\"G711\" />"), 0, -7, 0, 8000, 16, 1, 0},
      {Reply("<OTHER />"), -3, -7, -7, -7, -7, -7, -7},
      {kNotXml, -1, -7, -7, -7, -7, -7, -7},
  };
  for (const auto& c : cases) {
    // -7 stands for "not written".
    int port = -7, aac = -7, rate = -7, bits = -7, ch = -7, conn = -7;
    EXPECT_EQ(c.rc, GetAudioRTPParam(c.text.c_str(), &port, &aac, &rate, &bits, &ch, &conn));
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(aac, c.aac);
    EXPECT_EQ(rate, c.rate);
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(ch, c.ch);
    EXPECT_EQ(conn, c.conn);
  }
}

TEST(ReplyParsers, PosAndDataLen) {
  // The position is the start plus StartPos, where FileStartPos replaces the caller's default if
  // present: 1000 + 100 = 1100, but 50 + 100 = 150 without it. A missing StartPos counts as -1, so
  // a default of 10 gives 9.
  const struct {
    std::string text;
    long long def;
    int rc;
    long long pos;
    int len;
  } cases[] = {
      {Reply("<POS StartPos=\"100\" FileStartPos=\"1000\" DataLen=\"512\" />"), 50, 0, 1100, 512},
      {Reply("<POS StartPos=\"100\" />"), 50, 0, 150, 0},
      {Reply("<POS StartPos=\"8589934592\" />"), 0, 0, 8589934592LL, 0},  // 64-bit positions
      {Reply("<POS DataLen=\"4\" />"), 10, 0, 9, 4},
      {Reply("<X />"), 10, -3, -1, 0},
      {kNoBody, 10, -2, -1, 0},
  };
  for (const auto& c : cases) {
    // Unlike the audio parser, this one writes its outputs on failure too: -1 and 0 must replace
    // the 77s.
    long long pos = 77;
    int len = 77;
    EXPECT_EQ(c.rc, GetXmlPosAndDataLen(c.text.c_str(), &pos, &len, c.def));
    EXPECT_EQ(pos, c.pos);
    EXPECT_EQ(len, c.len);
  }
}

TEST(ReplyParsers, FileTransportPort) {
  // This parser takes a bare body without the envelope and reads only the first element: the Port
  // on SECOND is not picked up. Missing attributes become 0, while a failed call leaves the
  // outputs at 7.
  const struct {
    const char* body;
    int rc;
    unsigned short port;
    int type;
    unsigned long len;
  } cases[] = {
      {"<FILE_PARAM Port=\"9001\" Type=\"2\" FileLength=\"123456\" />", 0, 9001, 2, 123456},
      {"\n<FILE_PARAM Type=\"1\" />\n<SECOND Port=\"5\" />", 0, 0, 1, 0},
      {"<!-- no element -->", -2, 7, 7, 7},
      {"<A><B></A>", -1, 7, 7, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    unsigned short port = 7;
    int type = 7;
    unsigned long len = 7;
    EXPECT_EQ(c.rc, GetFileTransportPort(c.body, &port, &type, &len));
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(len, c.len);
  }
}

TEST(ReplyParsers, NVRIPCStatus) {
  // An alarm report is refused with -1 although it parses and carries Ipcs_stat.
  const std::string alarm =
      "<XML_VELMAR><MESSAGE_HEADER Msg_type=\"ALARM_REPORT_MESSAGE\" Ipcs_stat=\"1\" />"
      "<MESSAGE_BODY></MESSAGE_BODY></XML_VELMAR>";
  // An empty Ipcs_stat counts as missing and gives -3; a missing header gives -2.
  const struct {
    std::string text;
    int rc;
    const char* out;
  } cases[] = {
      {"<XML_VELMAR><MESSAGE_HEADER Msg_type=\"T\" Ipcs_stat=\"1,0,1\" /></XML_VELMAR>", 0, "1,0,1"},
      {"<XML_VELMAR><MESSAGE_HEADER Ipcs_stat=\"\" /></XML_VELMAR>", -3, ""},
      {"<XML_VELMAR><MESSAGE_HEADER /></XML_VELMAR>", -3, ""},
      {"<XML_VELMAR><OTHER /></XML_VELMAR>", -2, ""},
      {"<XML_VELMAR><MESSAGE_HEADER Ipcs_stat=\"1\" />", -1, ""},
      {alarm, -1, ""},
      // No body retry: a text that does not parse fails even with an intact header.
      {"<XML_VELMAR><MESSAGE_HEADER Ipcs_stat=\"1\" /><MESSAGE_BODY><a></MESSAGE_BODY></XML_VELMAR>", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char out[kXmlTextOutSize];
    // Shows that a failed call empties the output.
    std::strcpy(out, "stale");
    EXPECT_EQ(c.rc, GetNVRIPCStatus(c.text.c_str(), out));
    EXPECT_STREQ(out, c.out);
  }
}

TEST(SdkClock, WallClockSecondsThatTestsCanDrive) {
  // The second may change between calls, so the result is only bounded from both sides.
  int32_t before = static_cast<int32_t>(std::time(nullptr));
  int32_t now = nowtotimestamp();
  int32_t after = static_cast<int32_t>(std::time(nullptr));
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);

  orv::SetSdkClockForTest(1000);
  EXPECT_EQ(nowtotimestamp(), 1000);
  orv::AdvanceSdkClock(31);
  EXPECT_EQ(nowtotimestamp(), 1031);
  orv::ClearSdkClockForTest();
  // With no fixed time set, the advance is added to the wall clock.
  orv::AdvanceSdkClock(3600);
  EXPECT_GE(nowtotimestamp(), before + 3600);
  // Also drops the advance; left in place, it would shift the clock for later tests in this
  // process.
  orv::ClearSdkClockForTest();
  EXPECT_LE(nowtotimestamp(), static_cast<int32_t>(std::time(nullptr)));
}

}  // namespace
