// Peer-class payloads: golden bytes built and read back, every short or
// over-long form refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "p2p/node/wjPeer/wjPeerProto.h"

namespace {

// Checks the peer payload builders and parsers, the digest, the acceptance rules and the address
// names as plain functions, with no node or session. The hex constants are the reference wire
// forms: Bytes turns them into input for the parsers, and Hex turns built output into text to
// compare with them. Building and reading are tested against the same constants, so a change of
// layout has to be made there and shows on both sides. ReadAs puts all parsers behind one call so
// that one loop can try each of them at every length.
std::vector<uint8_t> Bytes(const char* hex) {
  std::vector<uint8_t> out;
  std::string h;
  for (const char* p = hex; *p; ++p)
    if (*p != ' ') h += *p;
  // Takes two digits at a time; a single digit left at the end would be dropped, and a character
  // that is not hex makes stoul throw or stop early.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes lower case without spaces, high digit first. Golden text is passed through Bytes and back
// before comparing, which removes its grouping spaces.
std::string Hex(const uint8_t* p, uint32_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint32_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
std::string Hex(const std::vector<uint8_t>& v) { return Hex(v.data(), static_cast<uint32_t>(v.size())); }

// A 32-byte head of big-endian numbers, then name and group. Each text is a 4-byte length that
// counts the NUL, the characters, and zeros up to a multiple of four that the length does not
// count. An empty text thus still takes 8 bytes: length 1, then one NUL and three zeros.
const char* kSync =
    "01020304 0a0b0c0d 00000000 11223344 00000000000000000000000000000000"
    "00000004 63616d00 00000001 00000000";
// The head is 32 bytes again, followed by user, password, param and client. "pw" has length 3 with
// its NUL and one more zero as padding; 32 + 4 * 8 gives 64 bytes.
const char* kLoginReq =
    "00000010 00000020 0102 0000 0000000000000000000000000000000000000000"
    "00000002 75000000 00000003 70770000 00000001 00000000 00000003 63310000";
// The expiry and the user count are 2 bytes each here: 0x0028 is 40. Two 8-byte texts after the
// 16-byte head end at 32, and the third, empty one brings the total to 40.
const char* kLoginReply =
    "0028 0003 00000007 0000000000000000"
    "00000002 73000000 00000002 70000000 00000001 00000000";
const char* kStatusReq = "00000000000000000000000000000000 00000004 63616d00";
// A 16-byte head and a 20-byte address come before the proxy text. Its length 0x0e counts 13
// characters and the NUL, and two zeros of padding bring the whole to 56 bytes.
const char* kStatusReply =
    "00 01 beef 00000005 0000000000000000 000000000000000000000000 7f000001 2328 0000"
    "0000000e 31302e302e302e313a37303030 00 0000";

WJ_PEER_SYNC_S GoldenSync() {
  // Zeroing the record supplies the empty group and the zero time1 that the golden bytes contain.
  WJ_PEER_SYNC_S s{};
  s.handle = 0x01020304;
  s.time0 = 0x0A0B0C0D;
  s.stamp = 0x11223344;
  std::strcpy(s.name, "cam");
  return s;
}

// An IPv4 address sits in the fourth word, copied byte by byte so that it is in network order on
// any host. The port is in host order and becomes 0x2328 on the wire. The other bytes must be
// zero, because the read test compares the whole struct with memcmp.
WJ_ADDR_S GoldenAddr() {
  WJ_ADDR_S a{};
  const uint8_t ip[4] = {0x7f, 0, 0, 1};
  std::memcpy(&a.address[3], ip, 4);
  a.port = 9000;
  return a;
}

TEST(WjPeerProto, BuildsGoldenBytesForEveryCode) {
  uint8_t buf[700];
  WJ_PEER_SYNC_S sync = GoldenSync();
  // A builder returns the number of bytes written, and that call is finished before Hex reads buf.
  // A refusal returns 0, giving an empty string that matches no golden text.
  EXPECT_EQ(Hex(buf, wjPeerBuildSync(buf, sizeof buf, &sync)), Hex(Bytes(kSync)));

  WJ_PEER_LOGIN_REQ_S req{};
  req.selfHandle = 0x10;
  req.serverHandle = 0x20;
  req.relogin = 0x0102;
  std::strcpy(req.user, "u");
  std::strcpy(req.password, "pw");
  std::strcpy(req.client, "c1");
  EXPECT_EQ(Hex(buf, wjPeerBuildLoginReq(buf, sizeof buf, &req)), Hex(Bytes(kLoginReq)));

  WJ_PEER_LOGIN_REPLY_S rep{};
  rep.expire = 40;
  rep.userCount = 3;
  rep.type = 7;
  std::strcpy(rep.session, "s");
  std::strcpy(rep.param, "p");
  EXPECT_EQ(Hex(buf, wjPeerBuildLoginReply(buf, sizeof buf, &rep)), Hex(Bytes(kLoginReply)));

  EXPECT_EQ(Hex(buf, wjPeerBuildStatusReq(buf, sizeof buf, "cam")), Hex(Bytes(kStatusReq)));

  WJ_PEER_STATUS_REPLY_S st{};
  st.userCountSealed = 0xBEEF;
  st.type = 5;
  st.addr = GoldenAddr();
  std::strcpy(st.proxy, "10.0.0.1:7000");
  EXPECT_EQ(Hex(buf, wjPeerBuildStatusReply(buf, sizeof buf, &st)), Hex(Bytes(kStatusReply)));

  EXPECT_EQ(Hex(buf, wjPeerBuildErrorForm(buf, sizeof buf, 12)), "0000000c");
  // The error value is the second 32-bit word of the 16 bytes; the error form above is just the
  // one word.
  EXPECT_EQ(Hex(buf, wjPeerBuildError(buf, sizeof buf, 0x42)), "00000000000000420000000000000000");
  // Active 16, logout and not-logged-in 4 zero bytes.
  std::memset(buf, 0xEE, 16);
  // Since buf was filled with 0xEE, the 16 zeros must have been written by the builder.
  EXPECT_EQ(Hex(buf, wjPeerBuildZero(buf, sizeof buf, 16)), std::string(32, '0'));
  EXPECT_EQ(Hex(buf, wjPeerBuildZero(buf, sizeof buf, 4)), std::string(8, '0'));
}

TEST(WjPeerProto, ReadsGoldenBytesForEveryCode) {
  std::vector<uint8_t> b = Bytes(kSync);
  // The record is left uninitialised, so the zero time1 and the empty group checked below have to
  // be written by the parser too.
  WJ_PEER_SYNC_S sync;
  ASSERT_EQ(wjPeerParseSync(b.data(), b.size(), &sync), 1u);
  EXPECT_EQ(sync.handle, 0x01020304u);
  EXPECT_EQ(sync.time0, 0x0A0B0C0Du);
  EXPECT_EQ(sync.time1, 0u);
  EXPECT_EQ(sync.stamp, 0x11223344u);
  EXPECT_STREQ(sync.name, "cam");
  EXPECT_STREQ(sync.group, "");

  b = Bytes(kLoginReq);
  WJ_PEER_LOGIN_REQ_S req;
  ASSERT_EQ(wjPeerParseLoginReq(b.data(), b.size(), &req), 1u);
  EXPECT_EQ(req.selfHandle, 0x10u);
  EXPECT_EQ(req.serverHandle, 0x20u);
  EXPECT_EQ(req.relogin, 0x0102u);
  EXPECT_STREQ(req.user, "u");
  EXPECT_STREQ(req.password, "pw");
  EXPECT_STREQ(req.param, "");
  EXPECT_STREQ(req.client, "c1");

  b = Bytes(kLoginReply);
  WJ_PEER_LOGIN_REPLY_S rep;
  ASSERT_EQ(wjPeerParseLoginReply(b.data(), b.size(), &rep), 1u);
  EXPECT_EQ(rep.expire, 40u);
  EXPECT_EQ(rep.userCount, 3u);
  EXPECT_EQ(rep.type, 7u);
  EXPECT_STREQ(rep.session, "s");
  EXPECT_STREQ(rep.param, "p");

  b = Bytes(kStatusReq);
  char name[128];
  ASSERT_EQ(wjPeerParseStatusReq(b.data(), b.size(), name, sizeof name), 1u);
  EXPECT_STREQ(name, "cam");

  b = Bytes(kStatusReply);
  WJ_PEER_STATUS_REPLY_S st;
  ASSERT_EQ(wjPeerParseStatusReply(b.data(), b.size(), &st), 1u);
  WJ_ADDR_S want = GoldenAddr();
  EXPECT_EQ(std::memcmp(&st.addr, &want, sizeof want), 0);
  EXPECT_EQ(st.type, 5u);
  EXPECT_EQ(st.userCountSealed, 0xBEEFu);
  EXPECT_STREQ(st.proxy, "10.0.0.1:7000");

  uint32_t v = 0;
  b = Bytes("0000000c");
  ASSERT_EQ(wjPeerParseErrorForm(b.data(), b.size(), &v), 1u);
  EXPECT_EQ(v, 12u);
  b = Bytes("00000000000000420000000000000000");
  ASSERT_EQ(wjPeerParseError(b.data(), b.size(), &v), 1u);
  EXPECT_EQ(v, 0x42u);
}

// Every reader against every length of its golden payload: shorter than the
// shortest complete form is refused, the rest is read.
uint32_t ReadAs(int which, const uint8_t* p, uint32_t n) {
  WJ_PEER_SYNC_S s;
  WJ_PEER_LOGIN_REQ_S rq;
  WJ_PEER_LOGIN_REPLY_S rp;
  WJ_PEER_STATUS_REPLY_S st;
  char name[128];
  uint32_t v;
  switch (which) {
    case 0: return wjPeerParseSync(p, n, &s);
    case 1: return wjPeerParseLoginReq(p, n, &rq);
    case 2: return wjPeerParseLoginReply(p, n, &rp);
    case 3: return wjPeerParseStatusReq(p, n, name, sizeof name);
    case 4: return wjPeerParseStatusReply(p, n, &st);
    case 5: return wjPeerParseErrorForm(p, n, &v);
    default: return wjPeerParseError(p, n, &v);
  }
}

TEST(WjPeerProto, MalformedLengthsAreRefused) {
  struct Case {
    const char* what;
    int which;
    const char* golden;
    // For most forms this is the whole golden length. The login reply is 40 bytes but is read from
    // 32 on, where its second text ends, and a third text cut at 33 to 39 bytes does not make it
    // fail.
    uint32_t shortest;  // shortest prefix that is read
    bool longerOk;      // trailing bytes accepted
  } cases[] = {
      {"sync", 0, kSync, 48, true},
      {"login request", 1, kLoginReq, 64, true},
      {"login reply (third string optional)", 2, kLoginReply, 32, true},
      {"status request", 3, kStatusReq, 24, true},
      {"status reply", 4, kStatusReply, 56, true},
      {"error form", 5, "0000000c", 4, false},
      {"error", 6, "00000000000000420000000000000000", 16, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> g = Bytes(c.golden);
    std::vector<uint8_t> longer = g;
    // One extra zero byte is accepted after the forms that end in text, while the two error forms
    // must have their exact length.
    longer.push_back(0);
    // Starts at 0, so every parser also meets an empty payload, for which data() may be null.
    for (uint32_t n = 0; n <= g.size(); ++n) {
      std::vector<uint8_t> cut(g.begin(), g.begin() + n);  // exact size: a read past it is caught
      EXPECT_EQ(ReadAs(c.which, cut.data(), n), n >= c.shortest ? 1u : 0u) << c.what << " length " << n;
    }
    EXPECT_EQ(ReadAs(c.which, longer.data(), longer.size()), c.longerOk ? 1u : 0u) << c.what << " one byte more";
  }
}

// A peer's text longer than the field it lands in is refused, never cut or
// copied past the field; a string without its NUL is refused.
TEST(WjPeerProto, TextsThatDoNotFitTheirFieldsAreRefused) {
  // Builds a sync payload by hand, so that it can hold a name the builder would refuse: a zero
  // head, the big-endian length, the name, its NUL with padding, and an empty group.
  auto syncWithName = [](size_t n) {
    std::vector<uint8_t> b(32, 0);
    // For 123 characters len is 124, already a multiple of four; for 124 it is 125 and padded
    // becomes 128. The later loop starts at len - 1 and so writes the NUL along with the padding:
    // one byte in the first case, four in the second.
    uint32_t len = static_cast<uint32_t>(n + 1), padded = (len + 3) & ~3u;
    b.push_back(0), b.push_back(0), b.push_back(static_cast<uint8_t>(len >> 8)), b.push_back(static_cast<uint8_t>(len));
    for (size_t i = 0; i < n; ++i) b.push_back('a');
    for (uint32_t i = len - 1; i < padded; ++i) b.push_back(0);
    const uint8_t empty[8] = {0, 0, 0, 1, 0, 0, 0, 0};
    b.insert(b.end(), empty, empty + 8);
    return b;
  };
  WJ_PEER_SYNC_S s;
  std::vector<uint8_t> ok = syncWithName(123), tooLong = syncWithName(124);
  EXPECT_EQ(wjPeerParseSync(ok.data(), ok.size(), &s), 1u);
  EXPECT_EQ(std::strlen(s.name), 123u);
  EXPECT_EQ(wjPeerParseSync(tooLong.data(), tooLong.size(), &s), 0u);

  std::vector<uint8_t> noNul = Bytes(kSync);
  // 32 bytes of head, 4 of length and 3 letters put the NUL at offset 39.
  noNul[32 + 7] = 'x';  // "cam" loses its NUL
  EXPECT_EQ(wjPeerParseSync(noNul.data(), noNul.size(), &s), 0u);

  // Builders refuse what the other end would refuse.
  uint8_t buf[700];
  s = GoldenSync();
  std::memset(s.name, 'a', 124);
  s.name[124] = 0;
  EXPECT_EQ(wjPeerBuildSync(buf, sizeof buf, &s), 0u);
  // Shortens the name to 123 characters, the same limit the parser has just shown.
  s.name[123] = 0;
  EXPECT_GT(wjPeerBuildSync(buf, sizeof buf, &s), 0u);

  WJ_PEER_LOGIN_REPLY_S rep{};
  // 252 characters and the NUL are 253 bytes before padding. With 251 characters the text is 252
  // bytes, needs no padding and passes the reader's limit, as reading it back confirms.
  std::memset(rep.param, 'p', 252);  // padded 256: over the 255 the reader takes
  EXPECT_EQ(wjPeerBuildLoginReply(buf, sizeof buf, &rep), 0u);
  rep.param[251] = 0;
  uint32_t n = wjPeerBuildLoginReply(buf, sizeof buf, &rep);
  ASSERT_GT(n, 0u);
  WJ_PEER_LOGIN_REPLY_S back;
  ASSERT_EQ(wjPeerParseLoginReply(buf, n, &back), 1u);
  EXPECT_EQ(std::strlen(back.param), 251u);

  // A buffer too small for the payload gets nothing.
  s = GoldenSync();
  // Each size is one byte short of what the payload needs: 47 for 48, 15 for 16.
  EXPECT_EQ(wjPeerBuildSync(buf, 47, &s), 0u);
  EXPECT_EQ(wjPeerBuildError(buf, 15, 1), 0u);
  EXPECT_EQ(wjPeerBuildZero(buf, 15, 16), 0u);
}

}  // namespace

namespace {

TEST(WjPeerDigest, MixesTheStampPairThenHashes) {
  uint8_t scratch[16], d[32];
  // n goes in as the room in d and comes back as the digest's length.
  uint32_t n = 32;
  // Both stamps 0 leave the bytes as they are: the plain SHA-256 of "abc".
  ASSERT_EQ(wjPeerDigest(0, 0, 1, "abc", 3, scratch, d, &n), 1u);
  EXPECT_EQ(n, 32u);
  EXPECT_EQ(Hex(d, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A peer stamp of 0: the own stamp's bytes, most significant first, are added
  // modulo 256; 0xFF + 0x01 gives one zero byte.
  const uint8_t ff = 0xFF;
  // The stamp's first byte is 0x01, so the sum is 0x100 and keeps only 0x00. The digest expected
  // is the SHA-256 of that single zero byte, and scratch shows the mixed input.
  ASSERT_EQ(wjPeerDigest(0x01000000, 0, 1, &ff, 1, scratch, d, &n), 1u);
  EXPECT_EQ(Hex(d, 32), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
  EXPECT_EQ(Hex(scratch, 1), "00");
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  // 01+10, 02+20, 03+30 and 04+40 use up the four stamp bytes, then 05+10 gives 0x15. scratch
  // receives one mixed byte per input byte, so it must be at least as long as the input.
  ASSERT_EQ(wjPeerDigest(0x10203040, 0, 1, five, 5, scratch, d, &n), 1u);
  EXPECT_EQ(Hex(scratch, 5), "1122334415");  // the fifth byte takes the first stamp byte again
}

TEST(WjPeerDigest, OneEndsGeneratingFormIsTheOthersVerifyingForm) {
  const char* text = "secret password";
  uint8_t scratch[32], gen[32], ver[32], wrong[32];
  uint32_t n = 32, m = 32, w = 32;
  const uint32_t a = 0xA1B2C3D4, b = 0x0badf00d;
  // The two ends hold the same stamps in swapped places, own first. Swapping them and changing the
  // third stamp argument from 1 to 0 must cancel out; changing only the form, as the third call
  // does, must not.
  ASSERT_EQ(wjPeerDigest(a, b, 1, text, 15, scratch, gen, &n), 1u);
  ASSERT_EQ(wjPeerDigest(b, a, 0, text, 15, scratch, ver, &m), 1u);
  EXPECT_EQ(Hex(gen, 32), Hex(ver, 32));
  ASSERT_EQ(wjPeerDigest(a, b, 0, text, 15, scratch, wrong, &w), 1u);  // same end, other form
  EXPECT_NE(Hex(gen, 32), Hex(wrong, 32));
  // Room for 31 bytes is refused, and the count stays as it was passed in.
  uint32_t small = 31;
  EXPECT_EQ(wjPeerDigest(a, b, 1, text, 15, scratch, gen, &small), 0u);
  EXPECT_EQ(small, 31u);
}

}  // namespace

namespace {

// The acceptance table per role, sender status and trust. Columns: code,
// length, then the result for a server from a peer in status 1 and in status
// 3, and for a client from an untrusted peer, a trusted peer (logged in, status
// 2) and its server entry.
TEST(WjPeerAccept, EachRoleTakesOnlyWhatItsSendersMaySend) {
  const uint32_t D = WJ_PEER_DROP, T = WJ_PEER_TAKE, A = WJ_PEER_ANSWER_13;
  struct Row {
    // The lengths matter as much as the codes: 12 is taken only with 16 bytes and 13 only with 4.
    // Below status 3 a server answers codes 0, 7, 9 and 11, but drops 5 and 10 without an answer.
    uint32_t code, len, srv1, srv3, cliUntrusted, cliTrusted, cliServer;
  } rows[] = {
      {0, 16, A, T, D, D, D},
      {1, 48, T, T, T, T, T},
      {2, 48, T, T, T, T, T},
      {3, 64, T, T, D, D, D},
      {4, 40, D, D, D, D, T},  // a login reply only from the server the login went to
      {5, 4, D, T, D, D, D},
      {6, 4, D, D, D, D, D},
      {7, 24, A, T, D, D, D},
      {8, 56, D, D, D, D, T},  // status replies only from the server that was asked
      {9, 5, A, T, D, T, T},
      {10, 5, D, T, D, T, T},
      {11, 5, A, T, D, T, T},
      {12, 16, T, T, T, T, T},
      {12, 15, D, D, D, D, D},
      {12, 17, D, D, D, D, D},
      {13, 4, D, D, D, D, T},
      {13, 8, D, D, D, D, D},
      {14, 4, D, D, D, D, D},
      {0xFFFF, 4, D, D, D, D, D},
  };
  for (const Row& r : rows) {
    // The fields in order are the server role, the sender's status, trust, and whether it is the
    // server entry. The client's server entry is given status 1, so its column shows that codes 4,
    // 8 and 13 do not wait for a higher status.
    WJ_PEER_FROM_S srv1{1, 1, 0, 0}, srv3{1, 3, 0, 0};
    WJ_PEER_FROM_S untrusted{0, 2, 0, 0}, trusted{0, 2, 1, 0}, server{0, 1, 1, 1};
    EXPECT_EQ(wjPeerAccept(r.code, &srv1, r.len), r.srv1) << "code " << r.code << " server, status 1";
    EXPECT_EQ(wjPeerAccept(r.code, &srv3, r.len), r.srv3) << "code " << r.code << " server, status 3";
    EXPECT_EQ(wjPeerAccept(r.code, &untrusted, r.len), r.cliUntrusted) << "code " << r.code << " client";
    EXPECT_EQ(wjPeerAccept(r.code, &trusted, r.len), r.cliTrusted) << "code " << r.code << " client, trusted";
    EXPECT_EQ(wjPeerAccept(r.code, &server, r.len), r.cliServer) << "code " << r.code << " client, server entry";
  }
  // The refreshing codes are all ones a server takes only from status 3. Code 5 needs status 3
  // too, yet does not refresh.
  for (uint32_t c : {0u, 7u, 9u, 10u, 11u}) EXPECT_EQ(wjPeerRefreshes(c), 1u) << c;
  for (uint32_t c : {1u, 2u, 3u, 4u, 5u, 6u, 12u, 13u, 14u}) EXPECT_EQ(wjPeerRefreshes(c), 0u) << c;
}

}  // namespace

namespace {

TEST(WjPeerAddrName, TheAddressFormIsExactlyPeerAndAColon) {
  struct Case {
    const char* name;
    uint32_t want;
  } cases[] = {
      {"_PEER_:10:0:0:1:7000:0", 1}, {"_PEER_:", 1},   {"_PEER_", 0},   {"_PEER_X:1", 0},
      {"x_PEER_:1", 0},              {"cam:_PEER_", 0}, {"_peer_:1", 0}, {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(wjPeerIsAddrName(c.name), c.want) << c.name;
  EXPECT_EQ(wjPeerIsAddrName(nullptr), 0u);

  WJ_ADDR_S a{};
  ASSERT_EQ(wjStrToAddr("10.1.2.3:7000", &a), 1u);
  char name[128];
  ASSERT_EQ(wjPeerAddrName(&a, name, sizeof name), 1u);
  // The dots of the address become colons in the name.
  EXPECT_STREQ(name, "_PEER_:10:1:2:3:7000:0");
  EXPECT_EQ(wjPeerIsAddrName(name), 1u);
  // The name has only 22 characters, but a buffer under 128 bytes is refused whatever the text's
  // length.
  EXPECT_EQ(wjPeerAddrName(&a, name, 127), 0u);
}

}  // namespace
