// Media-server control datagrams: request bytes at their offsets, compression, and the reply
// parser's checks before it reads anything.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "Funclib/MediaServer/MCInf.h"
#include "Funclib/MediaServer/MCMsg.h"

namespace {

// The top byte is made unsigned before the shift, because a value of 0x80 or more shifted by 24
// would not fit in an int. Reading byte by byte keeps the result free of the host's byte order and
// of alignment.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// A reply datagram as a server would build it: heads, then the zlib body.
std::vector<uint8_t> Reply(uint32_t type, uint32_t p1, uint32_t p2, const std::vector<uint8_t>& body,
                           uint8_t zip = 2, uint32_t lengthNoZip = 0) {
  // The heads take 52 bytes. They start as zeros, so a field not set below reads as 0 in the
  // parser.
  std::vector<uint8_t> out(52, 0);
  std::memcpy(out.data(), "SVPI", 4);
  out[4] = zip;
  out[5] = 1;
  // Only the low 16 bits are written, which is enough for the test's 5000: 0x88, then 0x13.
  out[8] = static_cast<uint8_t>(lengthNoZip);
  out[9] = static_cast<uint8_t>(lengthNoZip >> 8);
  out[12] = static_cast<uint8_t>(type);
  out[13] = static_cast<uint8_t>(type >> 8);
  for (int i = 0; i < 4; ++i) out[16 + i] = static_cast<uint8_t>(p1 >> (8 * i));
  for (int i = 0; i < 4; ++i) out[20 + i] = static_cast<uint8_t>(p2 >> (8 * i));
  // The address lies in memory order, first octet first, while the port below it goes low byte
  // first and reads as 0x1234.
  out[28] = 127, out[29] = 0, out[30] = 0, out[31] = 9;  // source address
  out[32] = 0x34, out[33] = 0x12;                         // source port
  out[44] = 1;                                            // unicast
  out[48] = 0x78, out[49] = 0x56;                         // session id
  // compressBound gives the room for the worst case; compress then sets zl to the real size, and
  // only that many bytes go into the datagram.
  std::vector<uint8_t> z(compressBound(body.size()));
  uLongf zl = z.size();
  compress(z.data(), &zl, body.data(), body.size());
  out.insert(out.end(), z.begin(), z.begin() + zl);
  return out;
}

TEST(McMsg, RequestsAreByteExactBeforeAndAfterCompression) {
  orv::McRequest req;
  req.type = orv::MSG_MC_CLIENT_INVITE;
  // Four different bytes, so that a swapped order would show.
  req.param1 = 0x01020304;
  req.head.reqNo = 0x01020304;
  req.head.srcPort = 9123;
  req.head.dstAddr = 0x0900007F;  // 127.0.0.9 in memory order
  req.head.dstPort = 30000;
  orv::McUser user{"alice", 0xBEEF};
  orv::PutInviteBody(req.body, "cam-0001", user, 5555, 1);
  std::vector<uint8_t> plain = orv::PlainDatagram(req);
  // 52 bytes of heads and a fixed body of 1528. It is an ASSERT because the reads below index into
  // the vector.
  ASSERT_EQ(plain.size(), 1580u);
  EXPECT_EQ(0, std::memcmp(plain.data(), "SVPI", 4));
  EXPECT_EQ(plain[4], 1);
  EXPECT_EQ(Le16(&plain[6]), 1580);
  EXPECT_EQ(Le32(&plain[8]), 0u);
  EXPECT_EQ(Le32(&plain[12]), 0x1001u);
  EXPECT_EQ(Le32(&plain[16]), 0x01020304u);
  EXPECT_EQ(Le32(&plain[24]), 0x01020304u);
  EXPECT_EQ(Le16(&plain[32]), 9123);
  const uint8_t addr[4] = {127, 0, 0, 9};
  EXPECT_EQ(0, std::memcmp(&plain[36], addr, 4));
  EXPECT_EQ(Le16(&plain[40]), 30000);
  const uint8_t* b = &plain[52];
  EXPECT_STREQ(reinterpret_cast<const char*>(b), "cam-0001");
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 32), "alice");
  EXPECT_EQ(Le32(b + 64), 0xBEEFu);
  EXPECT_EQ(Le16(b + 72), 5555);
  EXPECT_EQ(Le16(b + 80), 1);
  EXPECT_EQ(Le16(b + 82), 1);

  std::vector<uint8_t> wire;
  ASSERT_EQ(orv::CompressDatagram(req, &wire), Z_OK);
  EXPECT_EQ(wire[4], 2);
  EXPECT_EQ(wire[5], 1);
  // On the wire the length field holds the compressed size, where the plain form has 1580.
  EXPECT_EQ(Le16(&wire[6]), wire.size());
  std::vector<uint8_t> inflated(1528);
  uLongf il = inflated.size();
  ASSERT_EQ(uncompress(inflated.data(), &il, wire.data() + 52, wire.size() - 52), Z_OK);
  ASSERT_EQ(il, 1528u);
  EXPECT_EQ(0, std::memcmp(inflated.data(), b, 1528));
  // From offset 8 to the end of the heads, 44 bytes, both forms agree; compression may change the
  // first eight only.
  EXPECT_EQ(0, std::memcmp(wire.data() + 8, plain.data() + 8, 44));
}

TEST(McMsg, BodiesOfTheOtherRequests) {
  orv::McUser user{"a-very-long-user-name-that-is-cut-at-31", 7};
  uint8_t body[1528] = {0};
  orv::PutTalkReqBody(body, "cam", user, 7001);
  // The name has 39 characters and its field runs from 32 to 63, so 31 characters and a NUL fit
  // before the user's number at 64.
  EXPECT_EQ(strlen(reinterpret_cast<char*>(body + 32)), 31u);
  EXPECT_EQ(Le16(body + 72), 7001);
  EXPECT_EQ(Le32(body + 76), 1u);
  EXPECT_STREQ(reinterpret_cast<char*>(body + 80), "AAC");
  EXPECT_EQ(Le32(body + 112), 16000u);
  EXPECT_EQ(Le32(body + 116), 16u);
  EXPECT_EQ(Le32(body + 120), 2u);

  std::memset(body, 0, sizeof body);
  ASSERT_TRUE(orv::PutPtzActBody(body, "cam", user, "<xml>left</xml>"));
  EXPECT_EQ(Le32(body + 68), 1u);
  EXPECT_EQ(Le32(body + 72), 15u);
  EXPECT_STREQ(reinterpret_cast<char*>(body + 76), "<xml>left</xml>");
  // The text starts at 76 and the body has 1528 bytes: 1451 characters put the NUL on the last
  // byte, 1527, and one more would leave no room for it.
  std::string longest(1451, 'x'), tooLong(1452, 'x');
  EXPECT_TRUE(orv::PutPtzActBody(body, "cam", user, longest.c_str()));
  EXPECT_EQ(body[76 + 1451], 0);
  EXPECT_FALSE(orv::PutPtzActBody(body, "cam", user, tooLong.c_str()));

  // Heartbeat: ids beyond the room are not written, and the multicast count stays where it is.
  std::vector<uint32_t> uni(70), multi{11, 12};
  for (size_t i = 0; i < uni.size(); ++i) uni[i] = static_cast<uint32_t>(100 + i);
  std::memset(body, 0, sizeof body);
  uint32_t nu = 0, nm = 0;
  orv::PutHeartbeatBody(body, uni, multi, &nu, &nm);
  EXPECT_EQ(nu, 64u);
  EXPECT_EQ(Le32(body), 64u);
  // The 64th id is 100 + 63 = 163, at offset 256. The multicast count follows at 4 + 64 * 4 = 260,
  // a place that does not move when fewer ids are written.
  EXPECT_EQ(Le32(body + 4 + 63 * 4), 163u);
  EXPECT_EQ(Le32(body + 260), 2u);
  EXPECT_EQ(Le32(body + 264), 11u);
  EXPECT_EQ(Le32(body + 268), 12u);
}

TEST(McMsg, ParsesAReplyAndItsInviteBody) {
  std::vector<uint8_t> body(430, 0);
  body[8] = 0x21;
  body[12] = 0x22;
  std::memcpy(&body[14], "cam-0001", 8);
  body[46] = 0x01, body[47] = 0x01;  // 257
  body[48] = 0x10, body[49] = 0x27;  // 10000
  // Single marker bytes at the start of the video and audio records show that both are copied from
  // the right offsets.
  body[52] = 0xAA;
  body[368] = 0xBB;
  // 0x0539 is 1337. These are the last bytes the reader needs, so a body must have at least 426.
  body[424] = 0x39, body[425] = 0x05;
  std::vector<uint8_t> dg = Reply(0x1002, 0xCAFE, 3, body);
  orv::McReply r;
  ASSERT_EQ(orv::ParseDatagram(dg.data(), dg.size(), &r), orv::kMcOk);
  EXPECT_EQ(r.msg.MsgType, 0x1002u);
  EXPECT_EQ(r.msg.Param1, 0xCAFEu);
  EXPECT_EQ(r.msg.Param2, 3u);
  // The datagram itself carried 0 in its length fields, so this 482 comes from the size of the
  // inflated body.
  EXPECT_EQ(r.msg.LengthNoZip, 52u + 430u);
  EXPECT_EQ(r.head.srcPort, 0x1234);
  EXPECT_EQ(r.head.streamMode, 1u);
  EXPECT_EQ(r.head.sessionId, 0x5678u);
  const uint8_t* a = reinterpret_cast<const uint8_t*>(&r.head.srcAddr);
  EXPECT_EQ(a[0], 127);
  EXPECT_EQ(a[3], 9);
  orv::McInviteReply inv;
  ASSERT_TRUE(orv::ReadInviteReply(r.body, &inv));
  EXPECT_EQ(inv.replyWord, 0x21u);
  EXPECT_EQ(inv.replyHalf, 0x22);
  EXPECT_STREQ(inv.devId, "cam-0001");
  EXPECT_EQ(inv.streamFlags, 257);
  EXPECT_EQ(inv.tcpPort, 10000);
  EXPECT_EQ(inv.mediaPort2, 1337);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&inv.video)[0], 0xAA);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&inv.audio)[0], 0xBB);
}

TEST(McMsg, RefusesBadDatagramsBeforeReadingThem) {
  std::vector<uint8_t> ok = Reply(0x1006, 0, 0, std::vector<uint8_t>(36, 0));
  std::vector<uint8_t> notZlib(ok.begin(), ok.begin() + 52);
  // The heads stay good and only the body is spoilt. The low half of a zlib stream's first byte
  // must be 8 for deflate, and 0x55 has 5 there.
  notZlib.insert(notZlib.end(), 40, 0x55);
  // The rows pin the kind of refusal as well as the fact of it. With 52 bytes the heads are
  // complete, so an absent body counts as a bad body and not as a bad length.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int expect;
  } cases[] = {
      {"empty", {}, orv::kMcBadLength},
      {"shorter than the SVPI head", std::vector<uint8_t>(ok.begin(), ok.begin() + 20), orv::kMcBadLength},
      {"heads cut", std::vector<uint8_t>(ok.begin(), ok.begin() + 40), orv::kMcBadLength},
      {"plain reply", Reply(0x1006, 0, 0, std::vector<uint8_t>(36, 0), 1), orv::kMcBadKind},
      {"wrong magic", [&] { auto v = ok; v[0] = 'X'; return v; }(), orv::kMcBadKind},
      {"length beyond the datagram", Reply(0x1006, 0, 0, std::vector<uint8_t>(36, 0), 2, 5000), orv::kMcBadLength},
      {"body not zlib", notZlib, orv::kMcBadBody},
      {"body larger than 2048", Reply(0x1006, 0, 0, std::vector<uint8_t>(2049, 0)), orv::kMcBadBody},
      {"heads only", std::vector<uint8_t>(ok.begin(), ok.begin() + 52), orv::kMcBadBody},
  };
  for (const Case& c : cases) {
    orv::McReply r;
    EXPECT_EQ(orv::ParseDatagram(c.bytes.data(), c.bytes.size(), &r), c.expect) << c.what;
  }
}

TEST(McMsg, ShortBodiesAreNotReadPastTheirEnd) {
  orv::McInviteReply inv;
  // One byte short of the 426 that the last port needs.
  std::vector<uint8_t> b(425, 0);
  b[0] = 5;
  EXPECT_FALSE(orv::ReadInviteReply(b, &inv));
  // The result is filled in even though the call returns false, while the later fields stay zero.
  // A caller can still learn why the server refused.
  EXPECT_EQ(inv.result, 5);
  EXPECT_EQ(inv.tcpPort, 0);
  int32_t result = 1;
  char dev[32];
  // A result of 4 bytes and a device id of 32 make 36; 35 is one too few.
  EXPECT_FALSE(orv::ReadResultDev(std::vector<uint8_t>(35, 0), &result, dev));
  orv::McTalkReply talk;
  EXPECT_FALSE(orv::ReadTalkReply(std::vector<uint8_t>(97, 0), &talk));
  EXPECT_FALSE(orv::ReadResult({}, &result));
  KDX_EVENT_INFO ev;
  EXPECT_FALSE(orv::ReadEvent(std::vector<uint8_t>(39, 0), &ev));
  // An event text without its NUL is cut at the record's field.
  std::vector<uint8_t> evb(40 + 300, 'e');
  // Copies four bytes, the NUL included. Without it the id would run on into the 'e' filling.
  std::memcpy(evb.data(), "cam", 4);
  ASSERT_TRUE(orv::ReadEvent(evb, &ev));
  EXPECT_EQ(strlen(ev.text), 127u);
  EXPECT_STREQ(ev.devId, "cam");
  KDX_ALARM_INFO al;
  EXPECT_FALSE(orv::ReadAlarm(std::vector<uint8_t>(47, 0), &al));
}

}  // namespace

namespace {

// A request the kernel refuses to send is reported as failed, never as sent.
TEST(McInfSend, ARefusedSendIsReportedAsFailed) {
  CMCInf mc;
  ASSERT_EQ(mc.Init(), 0);
  SessionObject s{};
  std::strcpy(s.devId, "cam");
  // Linux refuses a broadcast address with EACCES unless SO_BROADCAST is set on the socket, which
  // gives a sure failure without any network fault.
  s.serverAddr = htonl(INADDR_BROADCAST);  // the socket may not broadcast: sendto fails
  s.serverPort = 9;
  EXPECT_EQ(mc.SendAddWatchMsg(s), CMCInf::kSendFailed);
  // Only the address changes, so the first failure can't come from the rest of the request. A UDP
  // send needs no listener to succeed.
  s.serverAddr = htonl(INADDR_LOOPBACK);  // the same request to a plain address goes out
  EXPECT_EQ(mc.SendAddWatchMsg(s), 0);
}

}  // namespace
