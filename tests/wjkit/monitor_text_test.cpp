// The monitor's texts and records against golden strings.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "p2p/node/wjMonitorText.h"

namespace {

// Pins down the text formats the monitor code writes and reads, by calling its free functions
// directly with no node, socket or session running. Writers are checked against exact strings and,
// where a matching reader exists, their output is fed back through it, as with data names and peer
// info. Readers also get malformed input, and outputs are preloaded with marker values so that an
// untouched one can be told from one that was written. Limits are tested on both sides of the
// edge, usually 127 against 128 characters. Each test keeps its own state, so they can run in any
// order.
struct ParamCase {
  const char* text;
  const char* name;
  bool found;
  const char* value;
};

TEST(MonitorText, ParseParamItems) {
  const ParamCase cases[] = {
      {"Sess=5", "Sess", true, "5"},
      {"a=1&Sess=7&Sess=9", "Sess", true, "7"},   // the first item of that name
      {"Data=DAT:1/2", "Data", true, "DAT:1/2"},
      {"x=a=b", "x", true, "a=b"},               // only the first separator splits
      {"flag&x=1", "flag", true, ""},            // no separator: all name, empty value
      {"=v&x=1", "=v", true, ""},                // separator first: all name
      {"=v&x=1", "", false, ""},
      {"&x=1", "x", false, ""},                  // a leading '&' leaves only the empty item
      {"&x=1", "", true, ""},
      {"a=1&&x=1", "x", false, ""},              // so does any empty item
      {"a=1&", "a", true, "1"},
      {"", "a", false, ""},
      {"Sessx=1", "Sess", false, ""},
      {"Ses=1", "Sess", false, ""},
      {"Sess=", "Sess", true, ""},
  };
  for (const auto& c : cases) {
    // Starts from a marker because a miss must leave the caller's string alone, whereas a hit with
    // no value must overwrite it with an empty one.
    WJ_STRING v("unchanged");
    uint32_t r = ParseParam(c.text, c.name, '=', &v);
    EXPECT_EQ(r, c.found ? 1u : 0u) << c.text << " / " << c.name;
    if (c.found) EXPECT_STREQ(v.c_str(), c.value) << c.text;
    else EXPECT_STREQ(v.c_str(), "unchanged") << c.text;
  }
  // The output pointer may be null on a miss and, as the next line shows, on a hit, which makes
  // the call a plain presence test. The separator is the caller's choice: ':' works as '=' does.
  EXPECT_EQ(ParseParam(nullptr, "a", '=', nullptr), 0u);
  EXPECT_EQ(ParseParam("a:1", "a", ':', nullptr), 1u);
}

TEST(MonitorText, CommandAndParams) {
  char cmd[256];
  ASSERT_EQ(wjMonitorCommand("SessOpen?Sess=3", cmd, sizeof cmd), 1u);
  EXPECT_STREQ(cmd, "SessOpen");
  EXPECT_STREQ(wjMonitorParams("SessOpen?Sess=3"), "Sess=3");
  ASSERT_EQ(wjMonitorCommand("Restart", cmd, sizeof cmd), 1u);
  EXPECT_STREQ(cmd, "Restart");
  EXPECT_STREQ(wjMonitorParams("Restart"), "");
  // An empty command is still a success, so callers can't take 1 to mean that the command has a
  // name.
  ASSERT_EQ(wjMonitorCommand("?a=1", cmd, sizeof cmd), 1u);
  EXPECT_STREQ(cmd, "");
  ASSERT_EQ(wjMonitorCommand("A?b?c", cmd, sizeof cmd), 1u);
  EXPECT_STREQ(wjMonitorParams("A?b?c"), "b?c");
  // A command of 128 characters or more is no command at all.
  std::string c127(127, 'c'), c128(128, 'c');
  // The buffer holds 256 bytes, so the refusal at 128 comes from the command's own limit and not
  // from lack of room. The parameters don't count towards it: 127 characters plus "?x" pass.
  EXPECT_EQ(wjMonitorCommand((c127 + "?x").c_str(), cmd, sizeof cmd), 1u);
  EXPECT_EQ(wjMonitorCommand((c128 + "?x").c_str(), cmd, sizeof cmd), 0u);
  EXPECT_EQ(wjMonitorCommand(c128.c_str(), cmd, sizeof cmd), 0u);
  EXPECT_EQ(wjMonitorCommand(nullptr, cmd, sizeof cmd), 0u);
  EXPECT_EQ(wjMonitorCommand("Restart", cmd, 7), 0u);  // no room for the NUL
}

TEST(MonitorText, RelayList) {
  tagWJ_RELAY_INFO_S r[8];
  // The second entry lacks type and load: one entry results.
  ASSERT_EQ(wjMonitorParseRelay("type=1&load=20&addr=relay.example:8000;addr=10.0.0.1:443", r, 8), 1u);
  EXPECT_EQ(r[0].type, 1u);
  EXPECT_EQ(r[0].load, 20u);
  EXPECT_STREQ(r[0].addr, "relay.example:8000");
  // Items in any order; numbers read as decimal from their leading digits.
  ASSERT_EQ(wjMonitorParseRelay("addr=1.2.3.4:5&load=7x&type=0", r, 8), 1u);
  EXPECT_EQ(r[0].type, 0u);
  EXPECT_EQ(r[0].load, 7u);
  EXPECT_STREQ(r[0].addr, "1.2.3.4:5");
  EXPECT_EQ(wjMonitorParseRelay("", r, 8), 0u);
  EXPECT_EQ(wjMonitorParseRelay(";;;", r, 8), 0u);
  // Ten complete entries: the first eight.
  std::string ten;
  // Each load equals its index, so a load of 7 in the last slot shows that entries keep their
  // order and that the surplus is dropped from the end.
  for (int i = 0; i < 10; ++i) ten += "type=0&load=" + std::to_string(i) + "&addr=h" + std::to_string(i) + ":1;";
  ASSERT_EQ(wjMonitorParseRelay(ten.c_str(), r, 8), 8u);
  EXPECT_EQ(r[7].load, 7u);
  EXPECT_STREQ(r[7].addr, "h7:1");
  // An entry of 128 characters or more is skipped; 127 is taken whole.
  std::string head = "type=1&load=2&addr=";
  // The head is 19 characters, which leaves 108 for the address in the 127-character entry.
  std::string e127 = head + std::string(127 - head.size(), 'a');
  std::string e128 = head + std::string(128 - head.size(), 'b');
  // The overlong entry goes first: finding 'a' in slot 0 shows that it neither takes a slot nor
  // ends the parse.
  ASSERT_EQ(wjMonitorParseRelay((e128 + ";" + e127).c_str(), r, 8), 1u);
  EXPECT_EQ(std::strlen(r[0].addr), 127 - head.size());
  EXPECT_EQ(r[0].addr[0], 'a');
}

TEST(MonitorText, SessionTexts) {
  char b[128];
  struct {
    uint32_t kind, sess;
    const char* data;
    const char* want;
  } cases[] = {
      {WJ_SESS_OPEN_CALL, 0x30004, nullptr, "SessOpen?Sess=196612"},
      {WJ_SESS_OPEN_REPLY, 0, "DAT:196612/65541", "SessOpen?Data=DAT:196612/65541"},
      {WJ_SESS_CLOSE_CALL, 65541, nullptr, "SessClose?Sess=65541"},
      {WJ_SESS_CLOSE_REPLY, 9, nullptr, "SessClose?"},
      {WJ_SESS_ACTIVE, 9, nullptr, "Active?"},
  };
  for (const auto& c : cases) {
    // The result is the text's length without its NUL, so 0 can stand for failure.
    EXPECT_EQ(wjMonitorSessText(c.kind, c.sess, c.data, b, sizeof b), std::strlen(c.want));
    EXPECT_STREQ(b, c.want);
  }
  EXPECT_EQ(wjMonitorSessText(WJ_SESS_OPEN_CALL, 123, nullptr, b, 16), 0u);  // "SessOpen?Sess=123" needs 18
  // An open reply has to carry a data name; without one no text is made.
  EXPECT_EQ(wjMonitorSessText(WJ_SESS_OPEN_REPLY, 0, nullptr, b, sizeof b), 0u);
  EXPECT_EQ(wjMonitorSessText(99, 0, nullptr, b, sizeof b), 0u);

  EXPECT_EQ(wjMonitorSessNumber("Sess=5"), 5u);
  EXPECT_EQ(wjMonitorSessNumber("x=1&Sess=4294967295"), 4294967295u);
  // Zero is the failure result, so "Sess=0" can't be told from bad input. Parsing is stricter than
  // for a relay's load, where "7x" reads as 7: here a trailing letter, a sign or a space rejects
  // the number.
  for (const char* bad : {"Sess=0", "Sess=", "Sess=12a", "Sess=4294967296", "Sess=-1", "Sess= 5", "x=5", ""})
    EXPECT_EQ(wjMonitorSessNumber(bad), 0u) << bad;
}

TEST(MonitorText, DataNames) {
  char b[32];
  ASSERT_EQ(wjMonitorMakeDataName(196612, 65541, b, sizeof b), 16u);
  EXPECT_STREQ(b, "DAT:196612/65541");
  uint32_t c = 0, m = 0;
  ASSERT_EQ(wjMonitorDataName(b, &c, &m), 1u);
  EXPECT_EQ(c, 196612u);
  EXPECT_EQ(m, 65541u);
  // Leading zeros are refused along with signs and spaces, so a pair of numbers has just one
  // accepted spelling.
  for (const char* bad : {"DAT:1", "DAT:/2", "DAT:1/", "DAT:1/2/3", "DAT:+1/2", "dat:1/2", "DAT: 1/2", "wjMonitorSvr",
                          "_CMR_cam", "DAT:1/2x", "DAT:01/2", "DAT:1/02", "DAT:99999999999/1", ""})
    EXPECT_EQ(wjMonitorDataName(bad, &c, &m), 0u) << bad;
  // "DAT:1/2" is 7 characters and needs 8 bytes with its NUL.
  EXPECT_EQ(wjMonitorMakeDataName(1, 2, b, 7), 0u);
}

WJ_ADDR_S V4(const char* dotted, uint16_t port) {
  WJ_ADDR_S a{};
  // inet_addr already returns network byte order, and the IPv4 address sits in the last of the
  // address words; the others stay zero. The port is stored as given, without htons.
  a.address[3] = inet_addr(dotted);
  a.port = port;
  return a;
}

TEST(MonitorText, InfoTextAndItsParse) {
  WJ_PEER_CONN_INFO_S info{};
  // The type does not appear in the expected text below. The proxy address is left zero, and
  // prints as six zeros instead of in dotted form.
  info.type = 3;
  info.through = 17;
  info.addrLcl = V4("192.168.1.5", 4000);
  info.addrRmt = V4("203.0.113.9", 5000);
  info.tunnelLcl = V4("10.1.1.1", 8000);
  info.tunnelRmt = V4("10.1.1.2", 8001);
  info.privateRmt = V4("192.168.7.7", 6000);
  WJ_STRING t;
  ASSERT_EQ(wjMonitorInfoText("_CMR_cam1", &info, sizeof info, &t), 1u);
  EXPECT_STREQ(t.c_str(),
               "(_CMR_cam1){(Through){17}(Proxy){0:0:0:0:0:0}(AddrLcl){192.168.1.5:4000}(AddrRmt){203.0.113.9:5000}"
               "(TunnelLcl){10.1.1.1:8000}(TunnelRmt){10.1.1.2:8001}(PrivateRmt){192.168.7.7:6000}}");

  uint32_t through = 0, tunnel = 9;
  WJ_STRING a, a2;
  // The second argument picks the side: 1 yields the remote address and the private remote one, 0
  // yields the local address and the local tunnel one.
  ASSERT_EQ(ParsePeerInfo(t.c_str(), 1, &through, &a, &a2, &tunnel), 1u);
  EXPECT_EQ(through, 17u);
  EXPECT_STREQ(a.c_str(), "203.0.113.9:5000");
  EXPECT_STREQ(a2.c_str(), "192.168.7.7:6000");
  EXPECT_EQ(tunnel, 1u);
  ASSERT_EQ(ParsePeerInfo(t.c_str(), 0, &through, &a, &a2, nullptr), 1u);
  EXPECT_STREQ(a.c_str(), "192.168.1.5:4000");
  EXPECT_STREQ(a2.c_str(), "10.1.1.1:8000");

  // A direct path: no tunnel addresses.
  info.through = 0;
  info.tunnelLcl = info.tunnelRmt = WJ_ADDR_S{};
  ASSERT_EQ(wjMonitorInfoText("_CMR_cam1", &info, sizeof info, &t), 1u);
  tunnel = 9;
  ASSERT_EQ(ParsePeerInfo(t.c_str(), 1, &through, nullptr, nullptr, &tunnel), 1u);
  EXPECT_EQ(through, 0u);
  EXPECT_EQ(tunnel, 0u);

  // A name with markup characters stays one name, and cannot add elements.
  info.through = 7;
  // Copied raw, this name would close its own parenthesis and put a Through of 99 ahead of the
  // real 7.
  ASSERT_EQ(wjMonitorInfoText("x){(Through){99}", &info, sizeof info, &t), 1u);
  ASSERT_EQ(ParsePeerInfo(t.c_str(), 1, &through, nullptr, nullptr, nullptr), 1u);
  EXPECT_EQ(through, 7u);

  // The record must be whole; the text must fit 255 characters.
  EXPECT_EQ(wjMonitorInfoText("n", &info, sizeof info - 1, &t), 0u);
  // About 168 characters surround the name here, so 120 more make some 288, past the limit.
  std::string longName(120, 'n');
  EXPECT_EQ(wjMonitorInfoText(longName.c_str(), &info, sizeof info, &t), 0u);
}

TEST(MonitorText, ParsePeerInfoLeavesMissingParts) {
  uint32_t through = 5, tunnel = 7;
  WJ_STRING a("keep"), a2("keep2");
  ASSERT_EQ(ParsePeerInfo("(x){(AddrRmt){1.2.3.4:5}}", 1, &through, &a, &a2, &tunnel), 1u);
  EXPECT_EQ(through, 5u);
  EXPECT_STREQ(a.c_str(), "1.2.3.4:5");
  EXPECT_STREQ(a2.c_str(), "keep2");
  // A missing tunnel element gives 1, while the zeroed tunnel addresses of the direct path above
  // gave 0.
  EXPECT_EQ(tunnel, 1u);  // no tunnel address reads as zero
  // Text without any usable element still returns 1, as does null, so success doesn't mean that an
  // output was set.
  ASSERT_EQ(ParsePeerInfo("garbage{{", 1, &through, &a, &a2, nullptr), 1u);
  EXPECT_EQ(through, 5u);
  ASSERT_EQ(ParsePeerInfo(nullptr, 0, nullptr, nullptr, nullptr, nullptr), 1u);
}

TEST(MonitorText, ReportAndLogin) {
  WJ_STRING r;
  ASSERT_EQ(wjMonitorReportText(WJ_MON_CALL_INFO, "(a){}", &r), 1u);
  EXPECT_STREQ(r.c_str(), "16:(a){}");
  // The prefix "16:" takes 3 characters: 1020 more make 1023, the longest report accepted.
  std::string t1020(1020, 't'), t1021(1021, 't');
  EXPECT_EQ(wjMonitorReportText(16, t1020.c_str(), &r), 1u);  // 1023 characters
  EXPECT_EQ(r.size(), 1023u);
  EXPECT_EQ(wjMonitorReportText(16, t1021.c_str(), &r), 0u);

  WJ_PEER_LOGIN_S l;
  ASSERT_EQ(wjMonitorLoginRecord("_CLT_ABC_user", "pw", "", &l), 1u);
  EXPECT_STREQ(l.user, "_CLT_ABC_user");
  EXPECT_STREQ(l.password, "pw");
  EXPECT_STREQ(l.param, "(Cmmt){}(Ver){1.3.0}");
  EXPECT_EQ(l.user[127], 0);
  // Parentheses delimit elements, so those in the comment are written as &A and &B.
  ASSERT_EQ(wjMonitorLoginRecord("u", "p", "a(b)", &l), 1u);
  EXPECT_STREQ(l.param, "(Cmmt){a&Ab&B}(Ver){1.3.0}");
  std::string u127(127, 'u'), u128(128, 'u');
  EXPECT_EQ(wjMonitorLoginRecord(u127.c_str(), "p", "", &l), 1u);
  EXPECT_EQ(wjMonitorLoginRecord(u128.c_str(), "p", "", &l), 0u);
  EXPECT_EQ(wjMonitorLoginRecord("u", u128.c_str(), "", &l), 0u);
}

}  // namespace
