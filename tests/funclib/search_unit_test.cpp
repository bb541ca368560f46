// The LAN search's handling of received datagrams, its list and its operations, without a socket:
// datagrams go straight to the handler the search thread uses. Reply texts come from the LAN camera
// simulator's own writer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Funclib/NetSDK/SearchIPC.h"
#include "tests/support/LogCapture.h"
#include "sim/LanCameraSim.h"

namespace {

using Camera = orvsim::LanCameraSim::Camera;

// One callback invocation, kept by value so a test can check it after the handler has returned.
struct Report {
  long code;
  long index;
  NetSDK_IPC_ENTRY entry;
};

struct Reports {
  std::vector<Report> list;
  // Static so that it fits the plain function pointer the search takes; the object to fill comes
  // back through the user argument, which has to be the Reports address given at registration.
  static long On(long code, long index, NetSDK_IPC_ENTRY* e, void* user) {
    auto* self = static_cast<Reports*>(user);
    Report r{code, index, {}};
    // A raw copy of the whole record, unused tails included, which lets a test compare it byte for
    // byte with what GetIPCInfo returns.
    std::memcpy(&r.entry, e, sizeof r.entry);
    self->list.push_back(r);
    return 0;
  }
};

// Baseline device for the tests. Whatever is not set here keeps the simulator's default, and
// several expectations rest on those defaults, such as type NVS-2000, PTZ port 8091 and netmask
// 255.255.255.0.
Camera Cam(const std::string& serial, const std::string& ip) {
  Camera c;
  c.serial = serial;
  c.ip = ip;
  c.gateway = "192.168.1.1";
  c.dns1 = "192.168.1.1";
  c.accounts = {{"admin", "s3cret-pw", "Administrators", "1"}, {"guest", "guest-pw", "Users", "0"}};
  return c;
}

// Replaces the first occurrence only and works on its own copy. If the pattern is absent the text
// comes back unchanged, so a case built with a mistyped pattern would feed the good reply.
std::string Replace(std::string s, const std::string& what, const std::string& with) {
  size_t p = s.find(what);
  if (p != std::string::npos) s.replace(p, what.size(), with);
  return s;
}

// Registers the callback before any datagram is fed, so the first report is caught too. Feed calls
// the handler directly on the test's thread, which is why the tests read reports_ right after it
// without waiting or locking.
class SearchReplies : public ::testing::Test {
 protected:
  void SetUp() override { search_.SetSearchStatusCallBack(&Reports::On, &reports_); }
  void Feed(const std::string& text) { search_.HandleReceived(text.data(), text.size()); }
  CSearchIPC search_;
  Reports reports_;
};

TEST_F(SearchReplies, ARepliedDeviceIsListedWithEveryField) {
  Camera c = Cam("SN-0001", "192.168.1.64");
  // These four values differ from the simulator's defaults (DHCP 0, MAC 00:11:22:33:44:55, ports
  // 554 and 80), so a field that was skipped or filled from a default shows up below.
  c.dhcp = 1;
  c.mac = "AA:BB:CC:00:11:22";
  c.videoPort = 8554;
  c.webPort = 8080;
  Feed(orvsim::LanCameraSim::ReplyText(c));
  ASSERT_EQ(search_.GetIPCCount(), 1);
  ASSERT_EQ(reports_.list.size(), 1u);
  EXPECT_EQ(reports_.list[0].code, 1);
  EXPECT_EQ(reports_.list[0].index, 0);
  NetSDK_IPC_ENTRY e;
  ASSERT_EQ(search_.GetIPCInfo(0, &e), 0);
  // Compares whole records, not just strings: the list has to hand out exactly the bytes the
  // callback was given.
  EXPECT_EQ(std::memcmp(&e, &reports_.list[0].entry, sizeof e), 0);
  EXPECT_STREQ(e.SerialNumber, "SN-0001");
  EXPECT_STREQ(e.DeviceType, "NVS-2000");
  EXPECT_STREQ(e.LANConfig.MacAddress, "AA:BB:CC:00:11:22");
  EXPECT_EQ(e.LANConfig.DHCP, 1);
  EXPECT_STREQ(e.LANConfig.IPAddress, "192.168.1.64");
  EXPECT_STREQ(e.LANConfig.Netmask, "255.255.255.0");
  EXPECT_STREQ(e.LANConfig.Gateway, "192.168.1.1");
  EXPECT_STREQ(e.LANConfig.DNS1, "192.168.1.1");
  EXPECT_STREQ(e.LANConfig.DNS2, "");
  EXPECT_EQ(e.StreamAccessConfig.Auth, 1);
  EXPECT_EQ(e.StreamAccessConfig.VideoPort, 8554);
  EXPECT_EQ(e.StreamAccessConfig.PTZPort, 8091);
  EXPECT_EQ(e.StreamAccessConfig.WEBPort, 8080);
  ASSERT_EQ(e.UserConfig.Count, 2);
  EXPECT_STREQ(e.UserConfig.Accounts[0].Username, "admin");
  EXPECT_STREQ(e.UserConfig.Accounts[0].Password, "s3cret-pw");
  EXPECT_STREQ(e.UserConfig.Accounts[1].Group, "Users");
  EXPECT_STREQ(e.UserConfig.Accounts[1].Status, "0");
  // The record e was never initialised by the test, so the zeros from the third account slot on
  // must come from the stored record. Stale bytes behind Count would fail here.
  const char zero[120] = {};
  EXPECT_EQ(std::memcmp(&e.UserConfig.Accounts[2], zero, sizeof zero), 0);
}

// The serial number identifies a device. SN-A and SN-B give two code 1 reports at indexes 0 and 1,
// and the repeated SN-B reply gives none. Its new address gives code 2 at index 1, and the repeat
// of that is silent again, which holds only if the stored record was updated along with the
// report.
TEST_F(SearchReplies, SameReplyOnceThenAChangeReportsCodeTwoAtTheSameIndex) {
  Feed(orvsim::LanCameraSim::ReplyText(Cam("SN-A", "192.168.1.10")));
  Feed(orvsim::LanCameraSim::ReplyText(Cam("SN-B", "192.168.1.11")));
  Feed(orvsim::LanCameraSim::ReplyText(Cam("SN-B", "192.168.1.11")));
  ASSERT_EQ(reports_.list.size(), 2u);
  Feed(orvsim::LanCameraSim::ReplyText(Cam("SN-B", "192.168.1.99")));
  Feed(orvsim::LanCameraSim::ReplyText(Cam("SN-B", "192.168.1.99")));
  ASSERT_EQ(reports_.list.size(), 3u);
  EXPECT_EQ(reports_.list[2].code, 2);
  EXPECT_EQ(reports_.list[2].index, 1);
  EXPECT_STREQ(reports_.list[2].entry.LANConfig.IPAddress, "192.168.1.99");
  EXPECT_EQ(search_.GetIPCCount(), 2);
}

// Each case alters one good reply and states whether the device is listed and what is logged. A
// missing DeviceType attribute falls back to NVS-DM355.
TEST_F(SearchReplies, DroppedOrAcceptedByShape) {
  const std::string good = orvsim::LanCameraSim::ReplyText(Cam("SN-1", "192.168.1.5"));
  Camera noType = Cam("SN-1", "192.168.1.5");
  noType.typeAttribute = false;
  Camera ipc = Cam("SN-1", "192.168.1.5");
  ipc.type = "IPC-100";
  Camera lanRoot = Cam("SN-1", "192.168.1.5");
  lanRoot.lanAtRoot = true;
  // Turning the opening and closing tags into comment marks hides the stream settings from the XML
  // parser while the rest of the reply stays as it was.
  const std::string mediaAtRoot =
      Replace(Replace(good, "<MediaStreamConfig>", "<!--"), "</MediaStreamConfig>", "-->") ;
  // The two misplaced sections are treated differently: LANConfig is accepted under the root as
  // well, while MediaStreamConfig counts only inside MESSAGE_BODY. Of the message codes tried here
  // only 3, the reply, lists a device; 1 and 2 are logged and dropped.
  struct Case {
    const char* what;
    std::string text;
    const char* type;  // listed with this type; null: dropped
    const char* line;  // a line that must have been logged
  } cases[] = {
      {"plain", good, "NVS-2000", "[CSearchIPC] found new device, IP=[192.168.1.5]"},
      {"no DeviceType attribute", orvsim::LanCameraSim::ReplyText(noType), "NVS-DM355", nullptr},
      {"LANConfig under the root", orvsim::LanCameraSim::ReplyText(lanRoot), "NVS-2000", nullptr},
      {"another kind of device", orvsim::LanCameraSim::ReplyText(ipc), nullptr,
       "[CSearchIPC] Found one device not NVS or DVS or DEC or DVR, type=IPC-100, sn=SN-1"},
      {"MediaStreamConfig missing", mediaAtRoot, nullptr, "[CSearchIPC] stream config not found, msg="},
      {"MediaStreamConfig under the root",
       Replace(Replace(mediaAtRoot, "</MESSAGE_BODY>", ""), "</XML_VELMAR>",
               "</MESSAGE_BODY><MediaStreamConfig><StreamAccess Auth=\"1\" /></MediaStreamConfig></XML_VELMAR>"),
       nullptr, "[CSearchIPC] stream config not found, msg="},
      {"UserConfig missing", Replace(Replace(good, "<UserConfig>", "<UserConfigX>"), "</UserConfig>", "</UserConfigX>"), nullptr,
       "[CSearchIPC] user config not found, msg="},
      {"LANConfig missing", Replace(good, "<LANConfig", "<LANConfigX"), nullptr,
       "[CSearchIPC] lan config not found, msg="},
      {"empty serial number", orvsim::LanCameraSim::ReplyText(Cam("", "192.168.1.5")), nullptr,
       "[CSearchIPC]serial number not found, msg="},
      {"no DEVICE_TYPE", Replace(good, "<DEVICE_TYPE", "<DEVICE_KIND"), nullptr,
       "[CSearchIPC] select DEVICE_TYPE node failed "},
      {"not XML", good.substr(0, good.size() / 2) + "</XML_VELMAR>", nullptr,
       "[CSearchIPC] get message header faile.recv message: "},
      {"no closing envelope", Replace(good, "</XML_VELMAR>", ""), nullptr,
       "[CSearchIPC] get message header faile.recv message: "},
      {"search message", Replace(good, "Msg_code=\"3\"", "Msg_code=\"1\""), nullptr, "[CSearchIPC] recv message: "},
      {"modify message", Replace(good, "Msg_code=\"3\"", "Msg_code=\"2\""), nullptr, "[CSearchIPC] recv message: "},
      {"reply of another message type",
       orvsim::LanCameraSim::ReplyText(Cam("SN-1", "192.168.1.5"), "SYSTEM_CONFIG_GET_MESSAGE"), nullptr,
       "[CSearchIPC] recv message of another type: "},
      {"a device's refusal", orvsim::LanCameraSim::ReplyText(Cam("SN-1", "192.168.1.5"), "SYSTEM_SEARCHIPC_MESSAGE", -1),
       nullptr, "[CSearchIPC] recv refusal, flag=-1: "},
  };
  for (const auto& c : cases) {
    // A new search object for each case, because nearly all of them use serial SN-1 and the same
    // address. In a shared list the second accepted reply would be a known device, and an
    // unchanged one is not reported.
    CSearchIPC s;
    Reports r;
    s.SetSearchStatusCallBack(&Reports::On, &r);
    // Has to exist before the datagram is handled, since the lines checked below are written
    // during that call.
    orvtest::LogCapture log;
    s.HandleReceived(c.text.data(), c.text.size());
    if (c.type) {
      ASSERT_EQ(s.GetIPCCount(), 1) << c.what;
      ASSERT_EQ(r.list.size(), 1u) << c.what;
      EXPECT_STREQ(r.list[0].entry.DeviceType, c.type) << c.what;
      EXPECT_STREQ(r.list[0].entry.LANConfig.IPAddress, "192.168.1.5") << c.what;
    } else {
      EXPECT_EQ(s.GetIPCCount(), 0) << c.what;
      EXPECT_TRUE(r.list.empty()) << c.what;
    }
    // Cases with a null line only check the listing.
    if (c.line) {
      EXPECT_TRUE(log.Contains(c.line)) << c.what << ": no line " << c.line;
    }
    // Replies carry the devices' passwords: none may reach a log line.
    for (const auto& l : log.Lines()) {
      EXPECT_EQ(l.find("s3cret-pw"), std::string::npos) << c.what << ": " << l;
    }
  }
}

// Every text is longer than its field and must be cut with room left for the terminator: 40 serial
// characters become 31, a type of 4 + 200 becomes 127, 300 address characters become 255, a
// password of 60 becomes 39 and a status of 9 becomes 7.
TEST_F(SearchReplies, FieldsAndAccountsStayWithinTheRecord) {
  Camera c = Cam(std::string(40, 'S'), std::string(300, '9'));
  // The prefix must stay a recorder type the handler accepts; with one like IPC- the reply would
  // be dropped before any field is cut.
  c.type = "NVR-" + std::string(200, 't');
  c.accounts.clear();
  // Five accounts more than the record's 20. The first 20 are kept in the order of the reply, so
  // the last slot holds user19.
  for (int i = 0; i < 25; ++i)
    c.accounts.push_back({"user" + std::to_string(i), std::string(60, 'p'), std::string(50, 'g'), "123456789"});
  // A marker other than the default 80: it is checked at the end to show that the surplus accounts
  // did not overwrite the stream settings.
  c.webPort = 4321;
  Feed(orvsim::LanCameraSim::ReplyText(c));
  NetSDK_IPC_ENTRY e;
  ASSERT_EQ(search_.GetIPCInfo(0, &e), 0);
  EXPECT_EQ(std::string(e.SerialNumber), std::string(31, 'S'));
  EXPECT_EQ(std::strlen(e.DeviceType), 127u);
  EXPECT_EQ(std::string(e.LANConfig.IPAddress), std::string(255, '9'));
  ASSERT_EQ(e.UserConfig.Count, 20);
  EXPECT_STREQ(e.UserConfig.Accounts[19].Username, "user19");
  EXPECT_EQ(std::strlen(e.UserConfig.Accounts[19].Password), 39u);
  EXPECT_STREQ(e.UserConfig.Accounts[19].Status, "1234567");
  EXPECT_EQ(e.StreamAccessConfig.WEBPort, 4321) << "the accounts ran into the stream settings";
}

// SN-0 to SN-999 fill the list and SN-1000 is turned away, so the count stops at 1000.
TEST_F(SearchReplies, TheListHoldsAThousandDevicesAndStillUpdatesThem) {
  for (int i = 0; i < 1001; ++i) Feed(orvsim::LanCameraSim::ReplyText(Cam("SN-" + std::to_string(i), "10.0.0.1")));
  EXPECT_EQ(search_.GetIPCCount(), 1000);
  // Started after the loop, so the line found must come from SN-new and not from the earlier
  // refusal of SN-1000.
  orvtest::LogCapture log;
  Feed(orvsim::LanCameraSim::ReplyText(Cam("SN-new", "10.0.0.1")));
  EXPECT_TRUE(log.Contains("[CSearchIPC] found new entry, but ipc count exceed 1000"));
  // A full list refuses new serials only. SN-999 is already known at index 999, so its new address
  // still goes through as an update.
  Feed(orvsim::LanCameraSim::ReplyText(Cam("SN-999", "10.0.0.2")));
  // 1000 additions and one update: the two refused devices were not reported to the callback.
  ASSERT_EQ(reports_.list.size(), 1001u);
  EXPECT_EQ(reports_.list.back().code, 2);
  EXPECT_EQ(reports_.list.back().index, 999);
}

TEST_F(SearchReplies, DatagramsAreReadUpToTheirLimit) {
  std::string good = orvsim::LanCameraSim::ReplyText(Cam("SN-big", "192.168.1.7"));
  // Pads with spaces between two elements, so the XML means the same while the size becomes
  // exactly kRecvSize. The plain reply has to be shorter than the limit, or the unsigned
  // subtraction would wrap to a huge count.
  std::string full = Replace(good, "<UserConfig>", std::string(CSearchIPC::kRecvSize - good.size(), ' ') + "<UserConfig>");
  ASSERT_EQ(full.size(), static_cast<size_t>(CSearchIPC::kRecvSize));
  Feed(full);
  EXPECT_EQ(search_.GetIPCCount(), 1);
  orvtest::LogCapture log;
  // The longer serial puts the text three bytes over the limit. It is also a new serial, so had
  // the reply been accepted the count would have gone to 2.
  Feed(Replace(full, "SN-big", "SN-bigger"));
  EXPECT_EQ(search_.GetIPCCount(), 1) << "a longer datagram is cut and fails";
  // Either line will do: the test requires that the cut text is rejected, not which of the two
  // checks notices it.
  EXPECT_TRUE(log.Contains("</XML_VELMAR> not found") || log.Contains("get message header faile"));
}

// --- operations on the list ------------------------------------------------------------------

class SearchList : public SearchReplies {
 protected:
  // The base version must be called explicitly, as this override replaces it and the callback
  // would otherwise not be registered. SN-X ends up at index 0 and SN-Y at index 1, which the
  // tests below rely on.
  void SetUp() override {
    SearchReplies::SetUp();
    Feed(orvsim::LanCameraSim::ReplyText(Cam("SN-X", "192.168.1.30")));
    Feed(orvsim::LanCameraSim::ReplyText(Cam("SN-Y", "192.168.1.31")));
    ASSERT_EQ(search_.GetIPCCount(), 2);
  }
};

TEST_F(SearchList, IndexesOutsideTheListAndNullRecordsAreRefused) {
  NetSDK_IPC_ENTRY e;
  // Fills e with a valid record first, so the refusals in the loop are due to the index and not to
  // the record's content.
  ASSERT_EQ(search_.GetIPCInfo(1, &e), 0);
  char buf[64];
  // With two devices listed, 2 is the first index past the end, and 1000 is the first past the
  // list's capacity.
  for (long i : {-1L, 2L, 1000L}) {
    EXPECT_EQ(search_.GetIPCInfo(i, &e), -96) << i;
    EXPECT_EQ(search_.ModifyIPC(i, &e), -96) << i;
    EXPECT_EQ(search_.RestoreIPC(i, &e), -96) << i;
    EXPECT_EQ(search_.GetIPCInfoXML(i, buf, sizeof buf), -96) << i;
    EXPECT_EQ(search_.ModifyIPCXML(i, "<x/>"), -96) << i;
  }
  EXPECT_EQ(search_.GetIPCInfo(0, nullptr), -96);
  EXPECT_EQ(search_.ModifyIPC(0, nullptr), -96);
  EXPECT_EQ(search_.RestoreIPC(0, nullptr), -96);
  // A null text is not treated like a null record: the result is 0, not -96.
  EXPECT_EQ(search_.ModifyIPCXML(0, nullptr), 0);
}

// Sizing protocol: a null buffer returns the size needed including the terminator, a buffer one
// byte short gives -100, and an exact fit returns the number of characters without the terminator.
TEST_F(SearchList, InfoXmlSizesAndShape) {
  int need = search_.GetIPCInfoXML(0, nullptr, 0);
  ASSERT_GT(need, 1);
  std::vector<char> buf(static_cast<size_t>(need));
  EXPECT_EQ(search_.GetIPCInfoXML(0, buf.data(), need - 1), -100);
  ASSERT_EQ(search_.GetIPCInfoXML(0, buf.data(), need), need - 1);
  // Built from the bare pointer, so its length shows where the terminator is; the next check puts
  // it in the last byte of the buffer.
  const std::string text(buf.data());
  EXPECT_EQ(text.size(), static_cast<size_t>(need - 1));
  // Pins the exact text, including its mix of \n and \r\n line ends and its indentation, so a
  // change in white space alone fails the test.
  const std::string want =
      "<IPC_INFO>\n<IPC_SERIALNUMBER\r\nSerialNumber=\"SN-X\"\r\n/>\r\n            <NetSDK_LANConfig\r\n"
      "            MacAddress=\"00:11:22:33:44:55\"\r\n            DHCP=\"0\"\r\n            IPAddress=\"192.168.1.30\"\r\n"
      "            Netmask=\"255.255.255.0\"\r\n            Gateway=\"192.168.1.1\"\r\n            DNS1=\"192.168.1.1\"\r\n"
      "            DNS2=\"\"\r\n            />\r\n\n<MediaStreamConfig>\r\n            <StreamAccess\r\n"
      "            Auth=\"1\"\r\n            VideoPort=\"554\"\r\n            RTPOverRTSP=\"0\"\r\n"
      "            PTZPort=\"8091\"\r\n            WEBPort=\"80\"\r\n            />\r\n            </MediaStreamConfig>\r\n\n"
      "<NetSDK_UserConfig>\r\n<Account\r\n                Username=\"admin\"\r\n                Password=\"s3cret-pw\"\r\n"
      "                Group=\"Administrators\"\r\n                Status=\"1\"\r\n                />\r\n<Account\r\n"
      "                Username=\"guest\"\r\n                Password=\"guest-pw\"\r\n                Group=\"Users\"\r\n"
      "                Status=\"0\"\r\n                />\r\n</NetSDK_UserConfig>\r\n</IPC_INFO>";
  EXPECT_EQ(text, want);
  // That text is not a search reply's shape: refused by the XML modify.
  EXPECT_EQ(search_.ModifyIPCXML(0, text.c_str()), -95);
}

TEST(SearchWriters, ValuesAreEscapedSoAModifyNamesOneDevice) {
  NetSDK_IPC_ENTRY e;
  std::memset(&e, 0, sizeof e);
  // Unescaped, this value would close its own element and open a second one carrying SerialNumber
  // B, and the message would then name two devices.
  std::strcpy(e.SerialNumber, "A\"/><X SerialNumber=\"B");
  // The field is 256 bytes and completely filled, so a writer that looked for a terminator would
  // run on into the data behind it. All 256 characters are expected in the output.
  std::memset(e.LANConfig.DNS2, 'd', sizeof e.LANConfig.DNS2);  // no NUL: read within the field
  const std::string lan = CSearchIPC::MakeNetworkLANCfgXml(e);
  EXPECT_EQ(lan.find("SerialNumber=\"B"), std::string::npos) << lan;
  EXPECT_NE(lan.find("SerialNumber=\"A&quot;/&gt;&lt;X SerialNumber=&quot;B\""), std::string::npos);
  EXPECT_NE(lan.find("DNS2=\"" + std::string(256, 'd') + "\""), std::string::npos);
}

TEST(SearchWriters, MessageTexts) {
  // A null body and an empty vendor id add nothing, not even a blank line, between the
  // MESSAGE_BODY tags.
  EXPECT_EQ(CSearchIPC::MakeSearchMessage(1, nullptr, ""),
            "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\n"
            "Msg_type=\"SYSTEM_SEARCHIPC_MESSAGE\"\nMsg_code=\"1\"\nMsg_flag=\"0\"\n/>\n<MESSAGE_BODY>\n"
            "</MESSAGE_BODY>\n</XML_VELMAR>");
  // A body gets a line of its own, and a vendor id adds a VENDOR_PARAM element after it, still
  // inside MESSAGE_BODY.
  EXPECT_EQ(CSearchIPC::MakeSearchMessage(5, "<B/>", "V1"),
            "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\n"
            "Msg_type=\"SYSTEM_SEARCHIPC_MESSAGE\"\nMsg_code=\"5\"\nMsg_flag=\"0\"\n/>\n<MESSAGE_BODY>\n<B/>\n"
            "<VENDOR_PARAM VendorId=\"V1\" />\n</MESSAGE_BODY>\n</XML_VELMAR>");
}

// Str2Num takes an optional sign and then digits up to the first other character, so "-7x" gives
// -7. Unlike atoi it does not skip a leading space, and values out of range are clamped to the
// int32_t limits.
TEST(SearchWriters, NumberConversions) {
  struct {
    const char* text;
    // The lowest value is written as -2147483647 - 1 in the table because 2147483648 does not fit
    // an int before the minus is applied.
    int32_t want;
  } cases[] = {{"42", 42}, {"-7x", -7}, {"+3", 3}, {"", 0}, {"abc", 0}, {" 5", 0},
               {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}, {nullptr, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(CSearchIPC::Str2Num(c.text), c.want) << (c.text ? c.text : "null");
  }
  // The result is in host order with the first part on top: 192, 168, 1, 20 are C0, A8, 01, 14.
  EXPECT_EQ(CSearchIPC::IPStr2Num("192.168.1.20"), 0xC0A80114u);
  // With three parts the last one fills the low 16 bits, so this reads as 192.168.0.1.
  EXPECT_EQ(CSearchIPC::IPStr2Num("192.168.1"), 0xC0A80001u) << "the forms inet_aton takes";
  EXPECT_EQ(CSearchIPC::IPStr2Num("no address"), 0u);
  EXPECT_EQ(CSearchIPC::IPStr2Num(nullptr), 0u);
}

}  // namespace
