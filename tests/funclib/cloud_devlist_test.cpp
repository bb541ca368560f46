// The device-list reply read on its own (bytes in, records out), then the list update that
// takes the records, each apart from the other.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Funclib/Cloud/CSInf.h"
#include "tests/support/LogCapture.h"

namespace {

bool HasNote(const CSDevLstInfo& r, const std::string& part) {
  for (const auto& n : r.notes)
    if (n.find(part) != std::string::npos) return true;
  return false;
}

// Every text field of a record ends inside its array.
bool Terminated(const CSDevInfo_t& d) {
  auto ends = [](const char* f, size_t n) { return std::memchr(f, 0, n) != nullptr; };
  return ends(d.szDevSn, sizeof d.szDevSn) && ends(d.szDevId, sizeof d.szDevId) &&
         ends(d.szDevName, sizeof d.szDevName) && ends(d.szGroupName, sizeof d.szGroupName) &&
         ends(d.szLoginUser, sizeof d.szLoginUser) && ends(d.szLoginPass, sizeof d.szLoginPass) &&
         ends(d.szChannelState, sizeof d.szChannelState) && ends(d.szWanIp, sizeof d.szWanIp) &&
         ends(d.szLanIp, sizeof d.szLanIp) && ends(d.szP2PServer, sizeof d.szP2PServer) &&
         ends(d.szRelayList, sizeof d.szRelayList);
}

std::string Ls(const std::string& inner) { return "<ls>" + inner + "</ls>"; }

}  // namespace

TEST(DevListParse, EntriesTakeTheReplysDefaultsAndTheLoginGiven) {
  const std::string reply = "<xml><p2pserver>p2p.a</p2pserver><relaysvrlist>r1</relaysvrlist>" +
                            Ls("<DevID>C1</DevID><devtype>1</devtype><devisonline>1</devisonline>"
                               "<devip>203.0.113.5</devip><devvideoport>7001</devvideoport>"
                               "<devptzport>7002</devptzport><devsn>SN9</devsn>") +
                            Ls("<DevID>C2</DevID><devloginuser>own</devloginuser><devloginpass>opw</devloginpass>"
                               "<p2pserver>p2p.b</p2pserver><relaysvrlist>r2</relaysvrlist>") +
                            "</xml>";
  CSDevLstInfo r = CCSInf::ParseDevLstInfo(reply.c_str(), "acct", "secret");
  ASSERT_EQ(r.result, 0);
  ASSERT_EQ(r.devices.size(), 2u);
  EXPECT_TRUE(r.notes.empty());
  const CSDevInfo_t& a = r.devices[0];
  EXPECT_STREQ(a.szDevId, "C1");
  EXPECT_STREQ(a.szDevSn, "SN9");
  EXPECT_STREQ(a.szGroupName, "IPCamera");
  EXPECT_EQ(a.nOnline, 2);
  EXPECT_STREQ(a.szWanIp, "203.0.113.5");
  EXPECT_EQ(a.nWanVideoPort, 7001);
  EXPECT_EQ(a.nWanCmdPort, 7002);
  EXPECT_STREQ(a.szLoginUser, "acct");
  EXPECT_STREQ(a.szLoginPass, "secret");
  EXPECT_STREQ(a.szP2PServer, "p2p.a");
  EXPECT_STREQ(a.szRelayList, "r1");
  EXPECT_EQ(a.pStream, nullptr);
  EXPECT_EQ(a.pUPnPStream, nullptr);
  const CSDevInfo_t& b = r.devices[1];
  EXPECT_STREQ(b.szLoginUser, "own");
  EXPECT_STREQ(b.szLoginPass, "opw");
  EXPECT_STREQ(b.szP2PServer, "p2p.b");
  EXPECT_STREQ(b.szRelayList, "r2");
  EXPECT_EQ(b.nOnline, 0);
  // No login given: the entries carry none.
  CSDevLstInfo n = CCSInf::ParseDevLstInfo(reply.c_str(), nullptr, nullptr);
  ASSERT_EQ(n.devices.size(), 2u);
  EXPECT_STREQ(n.devices[0].szLoginUser, "");
  EXPECT_STREQ(n.devices[0].szLoginPass, "");
}

// Replies a hostile or broken service may send: the result, the entries read, the first entry's
// identifier and a note the caller is to log.
TEST(DevListParse, HostileReplies) {
  const std::string big(5000, 'x');
  const std::string id240(240, 'I');
  struct Row {
    std::string reply;
    int result;
    size_t entries;
    const char* firstId;
    const char* note;
  } rows[] = {
      {"", CS_E_BAD_REPLY, 0, nullptr, nullptr},
      {"garbage \x01\x02\xff", CS_E_BAD_REPLY, 0, nullptr, nullptr},
      // An unfinished document still gives what it holds.
      {"<xml><ls><DevID>A</DevID>", 0, 1, "A", nullptr},
      {std::string(100000, '<'), CS_E_BAD_REPLY, 0, nullptr, nullptr},
      {"<xml><err>-9199982</err>" + Ls("<DevID>A</DevID>") + "</xml>", -9199982, 0, nullptr, "err=-9199982"},
      {"<xml><err>0</err>" + Ls("<DevID>A</DevID>") + "</xml>", 0, 1, "A", nullptr},
      // A failure inside the list: what came before it is kept, nothing after it is read.
      {"<xml>" + Ls("<DevID>A</DevID>") + Ls("<DevID>B</DevID><err>-7</err>") + Ls("<DevID>C</DevID>") + "</xml>", -7,
       1, "A", "err=-7"},
      {"<xml>" + Ls("<DevID>../x</DevID>") + Ls("<DevID>B</DevID>") + "</xml>", 0, 1, "B", "not a usable name"},
      {"<xml>" + Ls("<DevID>" + id240 + "I</DevID>") + "</xml>", 0, 0, nullptr, "not a usable name"},
      {"<xml>" + Ls("<DevID>" + big + "</DevID>") + "</xml>", 0, 0, nullptr, "not a usable name"},
      {"<xml>" + Ls("<devname>no id</devname>") + "</xml>", 0, 0, nullptr, "not a usable name"},
      // Every text longer than its field is cut inside it.
      {"<xml>" + Ls("<DevID>L</DevID><devname>" + big + "</devname><devsn>" + big + "</devsn><devip>" + big +
                    "</devip><devloginuser>" + big + "</devloginuser><devloginpass>" + big +
                    "</devloginpass><p2pserver>" + big + "</p2pserver><relaysvrlist>" + big +
                    "</relaysvrlist><devchannelstate>" + big + "</devchannelstate>") +
           "</xml>",
       0, 1, "L", nullptr},
      // A recorder's count is cut to what its state field holds; a negative or unreadable one lists nothing.
      {"<xml>" + Ls("<DevID>" + id240 + "</DevID><devtype>200</devtype><devchannelcount>2147483647</devchannelcount>") +
           "</xml>",
       0, CCSInf::kMaxChannels, nullptr, "cut to 64"},
      {"<xml>" + Ls("<DevID>N</DevID><devtype>200</devtype><devchannelcount>-1</devchannelcount>") + "</xml>", 0, 0,
       nullptr, nullptr},
      {"<xml>" + Ls("<DevID>N</DevID><devtype>200</devtype><devchannelcount>lots</devchannelcount>") + "</xml>", 0, 0,
       nullptr, nullptr},
      // A registration record that is not XML leaves the device without LAN details.
      {"<xml>" + Ls("<DevID>R</DevID><devreginfo>&lt;xml&gt;&lt;network&gt;&lt;ip&gt;</devreginfo>") + "</xml>", 0, 1,
       "R", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply.substr(0, 120));
    CSDevLstInfo r = CCSInf::ParseDevLstInfo(row.reply.c_str(), "u", "p");
    EXPECT_EQ(r.result, row.result);
    ASSERT_EQ(r.devices.size(), row.entries);
    if (row.firstId) {
      EXPECT_STREQ(r.devices[0].szDevId, row.firstId);
    }
    if (row.note) {
      EXPECT_TRUE(HasNote(r, row.note));
    }
    for (const auto& d : r.devices) {
      EXPECT_TRUE(Terminated(d)) << d.szDevId;
      EXPECT_STREQ(d.szLanIp, "");
    }
  }
}

TEST(DevListParse, RecorderChannelsAreNamedAndStatedFromTheirOwnCharacter) {
  const std::string id(240, 'R');
  const std::string reply =
      "<xml>" +
      Ls("<DevID>" + id + "</DevID><devname>Yard</devname><devtype>200</devtype><devchannelcount>64</devchannelcount>"
         "<devchannelstate>1" + std::string(62, '0') + "1</devchannelstate><devisonline>1</devisonline>") +
      Ls("<DevID>S</DevID><devtype>200</devtype><devchannelcount>3</devchannelcount>"
         "<devchannelstate>1</devchannelstate><devisonline>1</devisonline>") +
      "</xml>";
  CSDevLstInfo r = CCSInf::ParseDevLstInfo(reply.c_str(), "u", "p");
  ASSERT_EQ(r.result, 0);
  ASSERT_EQ(r.devices.size(), 67u);
  for (int i = 0; i < 64; ++i) {
    const CSDevInfo_t& c = r.devices[i];
    EXPECT_EQ(std::string(c.szDevId), id + "-CH-" + std::to_string(i + 1));
    EXPECT_EQ(std::string(c.szDevName), id);
    EXPECT_STREQ(c.szGroupName, "Yard");
    EXPECT_EQ(c.nChannelIndex, i);
    EXPECT_EQ(c.nOnline, (i == 0 || i == 63) ? 2 : 0) << i;
  }
  // A state shorter than the count: the channels past it are down; no name means the group is the id.
  const int online[] = {2, 0, 0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.devices[64 + i].nOnline, online[i]) << i;
    EXPECT_STREQ(r.devices[64 + i].szGroupName, "S");
  }
}

TEST(DevListUpdate, AppendsWhatWasReadLogsItsNotesAndReturnsTheResult) {
  CSDevLstInfo first = CCSInf::ParseDevLstInfo("<xml><ls><DevID>A</DevID></ls></xml>", "u", "p");
  CSDevLstInfo second = CCSInf::ParseDevLstInfo(
      "<xml><ls><DevID>../bad</DevID></ls><ls><DevID>B</DevID></ls><ls><err>-5</err></ls></xml>", "u", "p");
  ASSERT_EQ(second.result, -5);
  CCSInf cs;
  EXPECT_TRUE(cs.DevList().empty());  // parsing touched no list
  orvtest::LogCapture log;
  EXPECT_EQ(cs.AddDevLstInfo(first), 0);
  EXPECT_EQ(cs.AddDevLstInfo(second), -5);
  log.Stop();
  std::vector<std::string> ids;
  for (const auto& d : cs.DevList()) ids.push_back(d.szDevId);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B"}));
  for (const auto& n : second.notes) EXPECT_TRUE(log.HasLine(n)) << n;
  EXPECT_EQ(log.Lines().size(), second.notes.size());
  // The text form reads with the client's login: an empty one for a client not signed in.
  EXPECT_EQ(cs.AddDevLstInfo("<xml><ls><DevID>C</DevID></ls></xml>"), 0);
  ASSERT_EQ(cs.DevList().size(), 3u);
  EXPECT_STREQ(cs.DevList().back().szLoginUser, "");
}
