// The cloud client's pure parts: path choice, request texts, the device-list parser and its
// output, address localising, and the scrambler against golden strings.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstring>
#include <string>
#include <vector>

#include "Funclib/Cloud/CSInf.h"
#include "Funclib/DevProto/CloudHostEnc.h"
#include "sim/CloudSim.h"
#include "Funclib/FcGlobal/FuncGlobal.h"
#include "Funclib/Funclib.h"
#include "tests/funclib/CloudTestUtil.h"

namespace {

// Golden values, computed apart from both coders: key stream of (key1, key2) and the
// authorisation code of user "alice" with password "secret".
const char kKey1[] = "orvanta_test_scramble_key";
const char kKey2[] = "Rnd42xyz";
// The 128 characters that CreatePassWord must return as its count. The simulator's KeyStream has
// to give the same text from the same two keys.
const char kGoldenKeyStream[] =
    "9bdad0231190e3a94569392aefd11e78e83a381eec0079319f51bc08d25b40595f23f8f455ced34201b66bda082d13d0"
    "79562b3ce0cd24a83d21bcbb11334dc8";
// The pass element holds the upper-case MD5 of "secret", the same digest that the CloudText test
// expects from MD5Password.
const char kGoldenPlain[] = "<xml><user>alice</user><pass>5EBE2294ECD0E0F08EAB7690D2A6EE69</pass></xml>";
const char kGoldenAuthCode[] =
    "BRoJDVoMR0BUQwdRCVoCXAgaQ0pWSwxdFQcXQg9QcnogCgFYB31yIVUmAHYHAXZwe1EDCFInAnlSd3BUDQwaSVQVQQ1aFx5ZWQs=";

// The parser tests share one global callback. It is set before each test and cleared after it, so
// a test that starts by asserting a null callback passes in whatever order the tests run.
struct DevListParser : ::testing::Test {
  void SetUp() override {
    // Written directly, because FC_SetMsgRspCallBack leaves a callback that is already there in
    // place.
    g_fMsgRspCallBack = RecordMsg;
    // Drops what an earlier test may have left, so that the size checks on the next TakeMsgs count
    // this test's messages alone.
    TakeMsgs();
  }
  void TearDown() override { g_fMsgRspCallBack = nullptr; }
};

// Collects the direct children of the root named Device. A document without a root gives an empty
// vector. The pointers belong to doc and are valid only as long as it lives.
std::vector<const TiXmlElement*> Devices(const TiXmlDocument& doc) {
  std::vector<const TiXmlElement*> v;
  const TiXmlElement* root = doc.RootElement();
  for (const TiXmlElement* e = root ? root->FirstChildElement("Device") : nullptr; e;
       e = e->NextSiblingElement("Device"))
    v.push_back(e);
  return v;
}

// A missing element and one without text both give "", so a comparison with "" cannot tell them
// apart. The GetText check also keeps a null pointer out of the std::string constructor. The
// element passed in must not be null.
std::string Child(const TiXmlElement* e, const char* name) {
  const TiXmlElement* c = e->FirstChildElement(name);
  return c && c->GetText() ? c->GetText() : "";
}

}  // namespace

// The rows fix the order of the tests. A name without a dot goes by device identifier whatever the
// port is; then port 20001 means VMS, even for "123456.cloud.example"; then a first label of
// digits is taken as an identifier. Six and 19 digits are accepted, five and 20 are not, and a
// letter among them sends the name to the account path.
TEST(LoginPath, ChosenByDotsDigitsAndPort) {
  using orv::LoginPath;
  struct Row {
    const char* server;
    unsigned short port;
    LoginPath path;
    const char* prefix;
  } rows[] = {
      {"CAM0001", 80, LoginPath::kDeviceIdViaCloudHost, ""},
      {"CAM0001", 20001, LoginPath::kDeviceIdViaCloudHost, ""},  // no dot wins over the VMS port
      {"123456.cloud.example", 80, LoginPath::kDeviceIdAtHost, "123456"},
      {"1234567890123456789.h.example", 8080, LoginPath::kDeviceIdAtHost, "1234567890123456789"},
      {"12345678901234567890.h.example", 80, LoginPath::kAccount, ""},  // 20 digits: no identifier
      {"12345.cloud.example", 80, LoginPath::kAccount, ""},
      {"12a456.cloud.example", 80, LoginPath::kAccount, ""},
      {"127.0.3.9", 80, LoginPath::kAccount, ""},
      {"127.0.3.9", 20001, LoginPath::kVms, ""},
      {"123456.cloud.example", 20001, LoginPath::kVms, ""},
  };
  for (const auto& r : rows) {
    // Starts as "junk" so that the rows expecting "" show that ChooseLoginPath clears the output
    // itself on the paths that have no identifier.
    std::string prefix = "junk";
    EXPECT_EQ(orv::ChooseLoginPath(r.server, r.port, &prefix), r.path) << r.server << ":" << r.port;
    EXPECT_EQ(prefix, r.prefix) << r.server;
  }
}

TEST(FcLayer, PtzTextAndRefusals) {
  // The second argument is the pan speed and the third the tilt speed: 5 and 3 must not change
  // places. The only line break stands behind the opening tag.
  EXPECT_EQ(orv::MakePTZActionText(20, 5, 3),
            "<xml>\n<cmd>right</cmd><panspeed>5</panspeed><tiltspeed>3</tiltspeed></xml>");
  EXPECT_EQ(orv::MakePTZActionText(11, 1, 2),
            "<xml>\n<cmd>zoomtele</cmd><panspeed>1</panspeed><tiltspeed>2</tiltspeed></xml>");
  EXPECT_EQ(orv::MakePTZActionText(26, 0, 0), "<xml>\n<cmd>stop</cmd><panspeed>0</panspeed><tiltspeed>0</tiltspeed></xml>");
  // 10 and 27 lie just outside the actions 11 and 26 that give a text above. The action number
  // alone causes the refusal, since the same device with action 20 gives 0.
  EXPECT_EQ(FC_PTZActionEx("CAM1", 10, 1, 1), -94);
  EXPECT_EQ(FC_PTZActionEx("CAM1", 27, 1, 1), -94);
  EXPECT_EQ(FC_PTZActionEx("CAM1", 20, 1, 1), 0);  // nothing serves it: 0, not a failure code

  // Without any client, the layer's own refusals.
  ASSERT_EQ(FcCloud().get(), nullptr);
  // The code tells which argument is missing: 1 the user, 2 the password, 3 the last one. With
  // everything null the answer is 1, so the user is looked at first. 9 comes when these three are
  // given but no client exists.
  EXPECT_EQ(FC_RegCSUser(nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(FC_RegCSUser("u", nullptr, nullptr, nullptr, "1234"), 2);
  EXPECT_EQ(FC_RegCSUser("u", "p", nullptr, nullptr, nullptr), 3);
  EXPECT_EQ(FC_RegCSUser("u", "p", nullptr, nullptr, "1234"), 9);
  // These two refusals are positive, like those of FC_RegCSUser, while the calls below give -1. A
  // caller has to compare with 0 and not just look for a negative value.
  EXPECT_EQ(FC_AddDevice("CAM1", "admin", "pw"), 5);
  EXPECT_EQ(FC_ModifyDevName("CAM1", "n", 0), 6);
  EXPECT_EQ(FC_ModifyDevPassword("CAM1", "admin", "pw"), -1);
  EXPECT_EQ(FC_StopTalk("CAM1"), -1);
  EXPECT_EQ(FC_AddWatch("CAM1", 0, 0), -1);
  EXPECT_EQ(FC_SetAlertorAlias("CAM1", nullptr, "a"), -1);
  EXPECT_EQ(FC_GetRegImg(nullptr), -1);
  EXPECT_EQ(FC_Logout(), 0);
  EXPECT_EQ(FC_Login("u", "p", "vms.example", 20001), -1);  // the VMS path needs a dotted IPv4 address
  EXPECT_EQ(FC_Login(nullptr, "p", "127.0.3.1", 20001), -1);
  // Neither of the refused logins above leaves a VMS client behind, and FC_RealPlay then answers
  // 0, which here means that nothing is playing.
  EXPECT_EQ(orv::FcCall().Vms(), nullptr);
  EXPECT_EQ(FC_RealPlay(1, nullptr, nullptr), 0);
  EXPECT_LT(FC_LoginDev("127.0.0.1", 0, "u", "p"), 0);  // refused by the registry: port 0
  EXPECT_EQ(FcCloud().get(), nullptr);  // refusals make no client
  // Dots pass as well as digits, and a single letter is enough for 0.
  EXPECT_EQ(CheckNumber("127.0.3.1"), 1);
  EXPECT_EQ(CheckNumber("127.0.3.a"), 0);
}

// The second registration reports success but changes nothing. That shows in where the message
// goes: RecordMsg gets it and otherCalls stays 0.
TEST(FcLayer, FirstCallbackStays) {
  ASSERT_EQ(g_fMsgRspCallBack, nullptr);
  // Static, so that the lambda below can count in it without a capture; only a lambda without
  // captures converts to a plain function pointer.
  static int otherCalls = 0;
  EXPECT_EQ(FC_SetMsgRspCallBack(RecordMsg), 0);
  EXPECT_EQ(FC_SetMsgRspCallBack([](unsigned, char*, unsigned) { return ++otherCalls; }), 0);
  TakeMsgs();
  CCSInf cs(AppCallback());
  EXPECT_EQ(cs.OutPutCSDevList(), -1);  // empty list: 0x2003 with nothing
  auto msgs = TakeMsgs();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].code, 0x2003u);
  EXPECT_FALSE(msgs[0].hadData);
  EXPECT_EQ(msgs[0].len, 0u);
  EXPECT_EQ(otherCalls, 0);
  // A plain TEST has no TearDown, so the global is put back here. Left set, it would make the null
  // check at the top fail if the test ran again.
  g_fMsgRspCallBack = nullptr;
}

// Type 200 is spread over its channels: the identifier gets a suffix counted from 1, while
// nChannelIndex counts from 0. The device's name becomes the group name and its bare identifier
// the entry's name. The type 1 device stays one entry, so 4 + 1 gives five.
TEST_F(DevListParser, RecorderBecomesOneEntryPerChannel) {
  CCSInf cs;
  // The p2pserver and relaysvrlist beside the ls elements are defaults for entries without their
  // own. The devreginfo is XML escaped into text, so the parser has to parse that text a second
  // time to reach the LAN address and ports.
  const char* reply =
      "<xml><err>0</err><ip>1.2.3.4</ip><p2pserver>p2p.example</p2pserver><relaysvrlist>r1;r2</relaysvrlist>"
      "<ls><DevID>NVR9</DevID><devname>Shop</devname><devtype>200</devtype><devchannelcount>4</devchannelcount>"
      "<devchannelstate>1010</devchannelstate><devisonline>1</devisonline><devloginuser>admin</devloginuser>"
      "<devloginpass>pw</devloginpass></ls>"
      "<ls><p2pserver>p2p2.example</p2pserver><DevID>CAM1</DevID><devname></devname><devtype>1</devtype>"
      "<devisonline>0</devisonline><devreginfo>&lt;xml&gt;&lt;network&gt;&lt;ip&gt;192.168.1.9&lt;/ip&gt;"
      "&lt;video&gt;554&lt;/video&gt;&lt;ptz&gt;8000&lt;/ptz&gt;&lt;/network&gt;&lt;/xml&gt;</devreginfo></ls>"
      "</xml>";
  ASSERT_EQ(cs.AddDevLstInfo(reply), 0);
  std::vector<CSDevInfo_t> v(cs.DevList().begin(), cs.DevList().end());
  ASSERT_EQ(v.size(), 5u);
  // The state text "1010" read character by character: '1' becomes 2 and '0' becomes 0.
  const int online[] = {2, 0, 2, 0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(std::string(v[i].szDevId), "NVR9-CH-" + std::to_string(i + 1));
    EXPECT_STREQ(v[i].szDevName, "NVR9");
    EXPECT_STREQ(v[i].szGroupName, "Shop");
    EXPECT_EQ(v[i].nChannelIndex, i);
    EXPECT_EQ(v[i].nOnline, online[i]);
    EXPECT_STREQ(v[i].szP2PServer, "p2p.example");
    EXPECT_STREQ(v[i].szRelayList, "r1;r2");
    EXPECT_EQ(v[i].nConnectMode, 0);
  }
  EXPECT_STREQ(v[4].szDevId, "CAM1");
  EXPECT_STREQ(v[4].szGroupName, "IPCamera");
  EXPECT_STREQ(v[4].szP2PServer, "p2p2.example");  // the entry's own value wins
  // These come from the escaped registration text: its video port 554 goes to nLanVideoPort and
  // its ptz port 8000 to nLanCmdPort.
  EXPECT_STREQ(v[4].szLanIp, "192.168.1.9");
  EXPECT_EQ(v[4].nLanVideoPort, 554);
  EXPECT_EQ(v[4].nLanCmdPort, 8000);
  EXPECT_EQ(v[4].nOnline, 0);
}

TEST_F(DevListParser, ChannelCountIsClampedToTheStateField) {
  CCSInf cs;
  // With 300 states and a count of 100000, both inputs go beyond the limit of 64 channels that the
  // last identifier shows. The last entry must still read its own state, the 64th character.
  std::string states(300, '1');
  std::string reply = "<xml><ls><DevID>NVRBIG</DevID><devtype>200</devtype><devchannelcount>100000</devchannelcount>"
                      "<devchannelstate>" + states + "</devchannelstate><devisonline>1</devisonline></ls></xml>";
  ASSERT_EQ(cs.AddDevLstInfo(reply.c_str()), 0);
  ASSERT_EQ(cs.DevList().size(), static_cast<size_t>(CCSInf::kMaxChannels));
  EXPECT_STREQ(cs.DevList().back().szDevId, "NVRBIG-CH-64");
  EXPECT_EQ(cs.DevList().back().nOnline, 2);
  // A negative count lists no channel.
  CCSInf cs2;
  ASSERT_EQ(cs2.AddDevLstInfo("<xml><ls><DevID>N</DevID><devtype>200</devtype><devchannelcount>-5</devchannelcount></ls></xml>"), 0);
  EXPECT_TRUE(cs2.DevList().empty());
}

// An err value is returned as it stands, and one inside an entry ends the parse there with the
// earlier entries kept. An unusable identifier is no error: its entry is left out, the rest are
// still read, and the result stays 0.
TEST_F(DevListParser, ParserErrorsAndUnusableIdentifiers) {
  struct Row {
    const char* reply;
    int result;
    size_t entries;
  } rows[] = {
      {"", -108, 0},
      {"not xml at all", -108, 0},
      {"<xml><err>-9199982</err></xml>", -9199982, 0},
      {"<xml><ls><DevID>A1</DevID></ls><ls><err>-5</err><DevID>B</DevID></ls></xml>", -5, 1},  // kept so far
      {"<xml><ip>1.1.1.1</ip></xml>", 0, 0},
      {"<xml><ls><DevID>../../etc/passwd</DevID></ls><ls><DevID>ok_1</DevID></ls></xml>", 0, 1},
      {"<xml><ls><DevID>a\\b</DevID></ls><ls><DevID>..</DevID></ls><ls><DevID></DevID></ls></xml>", 0, 0},
      {"<xml><ls><DevID>has space</DevID></ls></xml>", 0, 0},
  };
  for (const auto& r : rows) {
    // A new client for each row, so that the size counts only what this reply added.
    CCSInf cs;
    EXPECT_EQ(cs.AddDevLstInfo(r.reply), r.result) << r.reply;
    EXPECT_EQ(cs.DevList().size(), r.entries) << r.reply;
  }
  CCSInf cs;
  // An identifier that is too long drops the entry; it is not cut short, which could make two
  // devices look the same.
  std::string longId(300, 'A');
  EXPECT_EQ(cs.AddDevLstInfo(("<xml><ls><DevID>" + longId + "</DevID></ls></xml>").c_str()), 0);
  EXPECT_TRUE(cs.DevList().empty());
}

TEST_F(DevListParser, DeviceListTextIsExactAndEscaped) {
  CCSInf cs(AppCallback());
  ASSERT_EQ(cs.AddDevLstInfo("<xml><ls><DevID>CAM1</DevID><devname>Door</devname><devtype>1</devtype>"
                               "<devisonline>1</devisonline></ls></xml>"),
            0);
  ASSERT_EQ(cs.OutPutCSDevList(), 0);
  auto msgs = TakeMsgs();
  ASSERT_EQ(msgs.size(), 1u);
  // Sixteen spaces stand before each line of a device after DevId, its closing tag included. The
  // comparison is exact, so a change of spacing or element order fails here.
  const std::string sp(16, ' ');
  std::string want = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<DeviceList>\n<Device>\n<DevId>CAM1</DevId>\n" + sp +
                     "<DevName>Door</DevName>\n" + sp + "<DevGroupName>IPCamera</DevGroupName>\n" + sp +
                     "<OnLine>2</OnLine>\n" + sp + "<WithPTZ>1</WithPTZ>\n" + sp + "<DoubleStream>1</DoubleStream>\n" +
                     sp + "<RecStatus>0</RecStatus>\n" + sp + "<VisitStreamOption>0</VisitStreamOption>\n" + sp +
                     "<DevType>1</DevType>\n" + sp + "</Device>\n</DeviceList>\n";
  EXPECT_EQ(msgs[0].code, 0x2003u);
  EXPECT_EQ(msgs[0].data, want);
  // The length is that of the text without a terminating zero.
  EXPECT_EQ(msgs[0].len, want.size());

  // A name that tries to close its element and forge a second device stays one name.
  CCSInf evil(AppCallback());
  const char* forged = "x</DevName></Device><Device><DevId>FORGED</DevId><DevName>y";
  TiXmlDocument in;
  // Built as a tree so that TinyXML escapes the forged name on printing; pasted into a string, its
  // tags would already be real elements in the input. LinkEndChild hands each node to its parent,
  // which deletes it.
  TiXmlElement* root = new TiXmlElement("xml");
  in.LinkEndChild(root);
  TiXmlElement* ls = new TiXmlElement("ls");
  root->LinkEndChild(ls);
  for (auto kv : {std::make_pair("DevID", "CAM&2"), std::make_pair("devname", forged)}) {
    TiXmlElement* e = new TiXmlElement(kv.first);
    e->LinkEndChild(new TiXmlText(kv.second));
    ls->LinkEndChild(e);
  }
  TiXmlPrinter pr;
  in.Accept(&pr);
  ASSERT_EQ(evil.AddDevLstInfo(pr.CStr()), 0);
  ASSERT_EQ(evil.OutPutCSDevList(), 0);
  msgs = TakeMsgs();
  ASSERT_EQ(msgs.size(), 1u);
  // Parsing the output again is the real check: a name written without escaping would give two
  // Device elements instead of one.
  TiXmlDocument out;
  out.Parse(msgs[0].data.c_str());
  auto devs = Devices(out);
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(Child(devs[0], "DevId"), "CAM&2");
  EXPECT_EQ(Child(devs[0], "DevName"), forged);
}

// ParseDevInfo rewrites the reply inside the caller's buffer, whose size it is given. When the
// entry's devip equals the reply's own ip, address and ports are replaced by those of devreginfo.
// The refusals are -3 for too little room, -2 for differing addresses and -1 for a reply without
// an entry.
TEST_F(DevListParser, DevInfoLocalisedOnlyWhenItFits) {
  const std::string reply =
      "<xml><ip>5.6.7.8</ip><ls><DevID>CAM1</DevID><devip>5.6.7.8</devip><devwebport>80</devwebport>"
      "<devptzport>9000</devptzport><devphoneport>9001</devphoneport><devvideoport>9002</devvideoport>"
      "<devreginfo>&lt;xml&gt;&lt;network&gt;&lt;ip&gt;192.168.100.200&lt;/ip&gt;&lt;web&gt;8080&lt;/web&gt;"
      "&lt;ptz&gt;34567&lt;/ptz&gt;&lt;ph&gt;34568&lt;/ph&gt;&lt;video&gt;34569&lt;/video&gt;&lt;/network&gt;"
      "&lt;/xml&gt;</devreginfo></ls></xml>";
  CCSInf cs;
  std::vector<char> buf(1024, 0);
  std::memcpy(buf.data(), reply.c_str(), reply.size() + 1);
  ASSERT_EQ(cs.ParseDevInfo(buf.data(), static_cast<int>(buf.size())), 0);
  std::string out = buf.data();
  EXPECT_NE(out.find("<devip>192.168.100.200</devip>"), std::string::npos);
  EXPECT_NE(out.find("<devwebport>8080</devwebport>"), std::string::npos);
  EXPECT_NE(out.find("<devptzport>34567</devptzport>"), std::string::npos);
  EXPECT_NE(out.find("<devphoneport>34568</devphoneport>"), std::string::npos);
  EXPECT_NE(out.find("<devvideoport>34569</devvideoport>"), std::string::npos);

  // The rewritten text is longer than the reply; in a buffer sized to the reply it must not be
  // copied back (the reply stays as it was).
  std::vector<char> tight(reply.begin(), reply.end());
  // The buffer holds the reply and its zero with nothing to spare. The new values need 13
  // characters more: 8 for the address, 2 for the web port and 1 for each of the other three.
  tight.push_back(0);
  EXPECT_EQ(cs.ParseDevInfo(tight.data(), static_cast<int>(tight.size())), -3);
  EXPECT_EQ(std::string(tight.data()), reply);

  std::string other = reply;
  other.replace(other.find("<ip>5.6.7.8"), 11, "<ip>9.9.9.9");
  std::vector<char> b2(other.begin(), other.end());
  // Ample room, so the refusal can only come from the addresses. The added zeros also end the
  // string.
  b2.resize(2048, 0);
  EXPECT_EQ(cs.ParseDevInfo(b2.data(), static_cast<int>(b2.size())), -2);
  EXPECT_EQ(std::string(b2.data()), other);
  char none[] = "<xml><ip>1</ip></xml>";
  EXPECT_EQ(cs.ParseDevInfo(none, sizeof none), -1);
}

TEST(CloudText, FormEncodingAndReplace) {
  // A space becomes %20 and not a plus sign, and bytes above ASCII are encoded one by one, so the
  // two bytes of é give %C3%A9. The marks ~ . _ - stay as they are.
  EXPECT_EQ(CCSInf::FormEncode("a b&c=d+\xC3\xA9/~._-"), "a%20b%26c%3Dd%2B%C3%A9%2F~._-");
  EXPECT_EQ(CCSInf::string_replace("a+b++", "+", "%2B"), "a%2Bb%2B%2B");
  EXPECT_EQ(CCSInf::string_replace("++", "+", "++"), "++++");  // searches on behind the replacement
  // 32 hex digits and the terminating zero.
  char md5[33];
  CCSInf::MD5Password("secret", md5);
  EXPECT_STREQ(md5, "5EBE2294ECD0E0F08EAB7690D2A6EE69");
  // An empty password is hashed like any other and not refused.
  CCSInf::MD5Password("", md5);
  EXPECT_STREQ(md5, "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(Scrambler, ClientAndSimulatorAgreeWithGoldenStrings) {
  // The simulator's own coder.
  EXPECT_EQ(orvsim::CloudSim::KeyStream(kKey1, kKey2), kGoldenKeyStream);
  EXPECT_EQ(orvsim::CloudSim::Unscramble(kGoldenAuthCode, kKey1, kKey2), kGoldenPlain);
  // The client's coder.
  CCloudHostEnc enc;
  std::vector<char> ks(1024, 0);
  ASSERT_EQ(enc.CreatePassWord(kKey1, kKey2, ks.data(), 1024), 128);
  EXPECT_EQ(std::string(ks.data()), kGoldenKeyStream);
  std::vector<char> out(1024, 0);
  // strlen leaves out the terminating zero, which would otherwise be scrambled as part of the
  // text.
  int n = enc.EncString(reinterpret_cast<const unsigned char*>(kGoldenPlain), static_cast<int>(std::strlen(kGoldenPlain)),
                        kKey1, kKey2, out.data(), 1024);
  // Must stop the test here: a negative n would turn into a huge length in the string built below.
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(out.data(), n), kGoldenAuthCode);
  // A different first key gives a text the service cannot read.
  EXPECT_NE(orvsim::CloudSim::Unscramble(kGoldenAuthCode, "another_key_of_twentyfive", kKey2), kGoldenPlain);
}
