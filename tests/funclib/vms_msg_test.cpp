// VMS message bodies and framing: request layouts at their offsets (golden login request), the
// compression of what goes out, the inflate of what comes in, the reader at every split and over
// garbage, the reply checks, the login reply's checks in their order, and the user record.
#include <gtest/gtest.h>
#include <mbedtls/des.h>
#include <mbedtls/sha1.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "Funclib/VmsProto/VmsMsg.h"
#include "Funclib/Vms/VmsMsgReader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits per byte, so "4e7a" becomes 4e, 7a. The i + 1 bound drops an odd last digit,
// and std::stoi throws on a pair that does not start with a hex digit.
Bytes Hex(const std::string& h) {
  Bytes v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return v;
}
// The top byte is widened before its shift because a uint8_t promotes to signed int, where 0x80 or
// more shifted by 24 would reach the sign bit. No bounds are checked here, so tests assert the
// size of a built message before reading fields at fixed offsets.
uint32_t Le32(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; }
uint16_t Le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// The pairs are offset and length, not begin and end: {32, 5} exempts bytes 32 to 36. Every other
// byte must be 0, which catches a builder writing into padding or past a field.
bool AllZeroExcept(const Bytes& b, std::vector<std::pair<size_t, size_t>> used) {
  for (size_t i = 0; i < b.size(); ++i) {
    bool in = false;
    for (auto& u : used) in = in || (i >= u.first && i < u.first + u.second);
    if (!in && b[i] != 0) return false;
  }
  return true;
}

// A head as a VMS sends it.
Bytes Head(uint8_t zip, uint8_t version, uint16_t len, uint32_t noZip, uint32_t type) {
  // The head is 24 bytes. The 16-bit length goes at 6, the 32-bit uncompressed length at 8 and the
  // type at 12, all little-endian; bytes 16 to 23 stay 0. Lengths are stored as given, so tests
  // can make heads that lie about their bodies.
  Bytes h = {'S', 'V', 'P', 'I', zip, version, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Put16(h, 6, len);
  Put32(h, 8, noZip);
  Put32(h, 12, type);
  return h;
}
// A zlib message with this plain body.
Bytes Zipped(uint32_t type, const Bytes& body) {
  // compressBound gives the worst-case size. compress then overwrites n with the bytes really
  // used, and the resize trims the buffer to that.
  uLongf n = compressBound(body.size());
  Bytes z(n);
  compress(z.data(), &n, body.data(), body.size());
  z.resize(n);
  // Both lengths include the 24-byte head, but the first counts the compressed bytes and the
  // second the inflated ones. A 300-byte body gives 324 in the second, however small it packs.
  Bytes m = Head(5, 3, static_cast<uint16_t>(24 + n), static_cast<uint32_t>(24 + body.size()), type);
  m.insert(m.end(), z.begin(), z.end());
  return m;
}

TEST(VmsRequests, LoginRequestMatchesTheGoldenBytes) {
  Bytes enc = Hex("4e7a18d2b9c4b865288c3e1885684b76288c3e1885684b76288c3e1885684b76");
  Bytes m = orv::MakeLoginReq(7, "alice", 1, 201, enc);
  ASSERT_EQ(m.size(), 1520u);
  // Little-endian f005 is 0x05F0 = 1520, a fixed part of 1488 bytes plus the 32-byte proof. The
  // same size stands in both length fields, as nothing is compressed yet. The type reads 0x1401.
  const Bytes head = Hex("5356504900" "00" "f005" "f0050000" "01140000" "00000000" "00000000");
  // Magic and kind are written by the send: the builder leaves them 0.
  Bytes want = head;
  std::fill(want.begin(), want.begin() + 6, 0);
  EXPECT_EQ(Bytes(m.begin(), m.begin() + 24), want);
  EXPECT_EQ(Le32(m, 24), 7u);
  EXPECT_EQ(Le16(m, 28), 201);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m[32])), "alice");
  EXPECT_EQ(Le16(m, 64), 1);
  EXPECT_EQ(Le16(m, 66), 32);
  EXPECT_EQ(Le32(m, 1484), 32u);
  EXPECT_EQ(Bytes(m.begin() + 1488, m.end()), enc);
  // The four ranges are the head with request id and sub type, the name, the two 16-bit fields at
  // 64, and the proof's length followed by the proof itself. Bytes 30 and 31 are therefore checked
  // as padding.
  EXPECT_TRUE(AllZeroExcept(m, {{0, 30}, {32, 5}, {64, 4}, {1484, 36}}));

  // A name of exactly 32 characters fills its field without a terminator.
  std::string n32(32, 'n');
  m = orv::MakeLoginReq(8, n32, 1, 201, enc);
  // The explicit length is needed: with no NUL in the field, a plain C string read would run on
  // into the value at 64. The next check shows that no terminator spilled over into that value.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m[32]), 32), n32);
  EXPECT_EQ(Le16(m, 64), 1);
}

TEST(VmsRequests, OtherRequestsAtTheirOffsets) {
  Bytes out = orv::MakeLogoutReq(3, "u-42", 1);
  ASSERT_EQ(out.size(), 1488u);
  EXPECT_EQ(Le32(out, 12), 0x1415u);
  EXPECT_EQ(Le16(out, 6), 1488);
  EXPECT_EQ(Le32(out, 8), 1488u);
  EXPECT_EQ(Le32(out, 24), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[32])), "u-42");
  EXPECT_EQ(Le16(out, 64), 1);
  // The range {6, 10} covers the two lengths and the type. Bytes 0 to 5 are left out on purpose,
  // so they must still be 0 when the builder returns.
  EXPECT_TRUE(AllZeroExcept(out, {{6, 10}, {24, 4}, {32, 4}, {64, 2}}));

  Bytes hb = orv::MakeHeartbeat(9, "u-42", 1);
  ASSERT_EQ(hb.size(), 64u);
  EXPECT_EQ(Le32(hb, 12), 0x1417u);
  EXPECT_EQ(Le16(hb, 6), 64);
  EXPECT_EQ(Le32(hb, 24), 9u);
  // The heartbeat packs its name at 30, directly behind the sub type's place, not at 32 as the
  // logout does. Its 32-byte field ends at 62, where the last 16-bit value follows.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&hb[30])), "u-42");
  EXPECT_EQ(Le16(hb, 62), 1);
  EXPECT_TRUE(AllZeroExcept(hb, {{6, 10}, {24, 4}, {30, 4}, {62, 2}}));

  // Texts of the configuration requests are cut to 31 characters, so each keeps its NUL.
  std::string longName(40, 'x');
  Bytes get = orv::MakeGetDeviceCfgReq(11, longName.c_str(), "second");
  ASSERT_EQ(get.size(), 1488u);
  EXPECT_EQ(Le32(get, 12), 0x141Au);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&get[32])), std::string(31, 'x'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&get[64])), "second");
  EXPECT_EQ(Le32(get, 1484), 0u);
  // A null second name is allowed and leaves its field empty.
  Bytes get1 = orv::MakeGetDeviceCfgReq(12, "bob", nullptr);
  EXPECT_EQ(get1[64], 0);

  const uint8_t payload[5] = {1, 2, 3, 4, 5};
  Bytes set = orv::MakeSetDeviceCfgReq(13, "bob", payload, 5);
  // The payload is appended behind the 1488-byte fixed part: 1488 + 5 = 1493. Both length fields
  // count it, and its own size goes at 64.
  ASSERT_EQ(set.size(), 1493u);
  EXPECT_EQ(Le32(set, 12), 0x141Cu);
  EXPECT_EQ(Le16(set, 6), 1493);
  EXPECT_EQ(Le32(set, 8), 1493u);
  EXPECT_EQ(Le16(set, 64), 5);
  EXPECT_EQ(Bytes(set.begin() + 1488, set.end()), Bytes(payload, payload + 5));
}

TEST(VmsPacking, BodiesGoOutCompressedAndComeBackWhole) {
  Bytes req = orv::MakeGetDeviceCfgReq(5, "alice", nullptr);
  Bytes out;
  size_t plain = 0;
  ASSERT_TRUE(orv::PackVmsMessage(req.data(), req.size(), &out, &plain));
  EXPECT_EQ(plain, 1488u);
  EXPECT_EQ(out[4], 5);
  EXPECT_EQ(out[5], 3);
  EXPECT_EQ(Le16(out, 6), out.size());
  EXPECT_LT(out.size(), 200u);  // 1464 mostly zero bytes shrink
  EXPECT_EQ(Le32(out, 8), 1488u);
  // What a VMS inflates is the body exactly.
  Bytes body(1464);
  // n goes in as the buffer's capacity and comes back as the number of bytes inflated, so the
  // check after the call proves the body has no missing tail.
  uLongf n = body.size();
  ASSERT_EQ(uncompress(body.data(), &n, out.data() + 24, out.size() - 24), Z_OK);
  EXPECT_EQ(n, 1464u);
  EXPECT_EQ(body, Bytes(req.begin() + 24, req.end()));

  Bytes scratch, back;
  ASSERT_EQ(orv::InflateVmsMessage(out.data(), out.size(), &scratch, &back), 0);
  // Just the bodies are compared, because packing fills in the magic and kind that the builder
  // left 0.
  EXPECT_EQ(Bytes(back.begin() + 24, back.end()), Bytes(req.begin() + 24, req.end()));
  EXPECT_EQ(Le32(back, 8), 1488u);
  EXPECT_EQ(Le16(back, 6), 1488);

  // A large body that compresses goes out small; LengthNoZip keeps the whole size.
  Bytes zeros(200000, 0);
  Bytes big = orv::MakeSetDeviceCfgReq(6, "bob", zeros.data(), zeros.size());
  ASSERT_TRUE(orv::PackVmsMessage(big.data(), big.size(), &out, &plain));
  EXPECT_EQ(out[4], 5);
  EXPECT_EQ(Le32(out, 8), 201488u);
  EXPECT_EQ(Le16(out, 6), out.size());
  // One that neither compresses into the buffer nor fits the 16-bit length plain is refused.
  Bytes noisy(70000);
  uint32_t x = 1;
  // A fixed seed keeps the noise the same on every run. The top byte is taken because the low bits
  // of such a generator repeat quickly: the lowest byte has a period of at most 256 and would
  // compress well. With the fixed part the message is 71488 bytes, above the 65535 that 16 bits
  // can hold.
  for (auto& b : noisy) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
  Bytes huge = orv::MakeSetDeviceCfgReq(7, "bob", noisy.data(), noisy.size());
  EXPECT_FALSE(orv::PackVmsMessage(huge.data(), huge.size(), &out, &plain));
}

TEST(VmsPacking, ReceivedKindsAndBadBodies) {
  Bytes scratch, out;
  // Plain 4/3: delivered as received, LengthNoZip set to its size.
  Bytes plain = Head(4, 3, 30, 999, 0x1512);
  plain.insert(plain.end(), {1, 2, 3, 4, 5, 6});
  ASSERT_EQ(orv::InflateVmsMessage(plain.data(), plain.size(), &scratch, &out), 0);
  // The sender's 999 is replaced by the real size, 24 + 6 = 30.
  EXPECT_EQ(Le32(out, 8), 30u);
  EXPECT_EQ(Bytes(out.begin() + 24, out.end()), Bytes({1, 2, 3, 4, 5, 6}));
  // A zlib head with no body is the head alone.
  Bytes only = Head(5, 3, 24, 24, 0x1901);
  ASSERT_EQ(orv::InflateVmsMessage(only.data(), only.size(), &scratch, &out), 0);
  EXPECT_EQ(out.size(), 24u);
  // Media-server kind on the VMS path.
  Bytes ms = Head(1, 1, 24, 24, 0x1901);
  EXPECT_EQ(orv::InflateVmsMessage(ms.data(), ms.size(), &scratch, &out), VMS_ERR_VERSION);
  // A body that is not zlib.
  Bytes junk = Head(5, 3, 34, 100, 0x141B);
  junk.insert(junk.end(), 10, 0x5A);
  int zerr = 0;
  EXPECT_EQ(orv::InflateVmsMessage(junk.data(), junk.size(), &scratch, &out, &zerr), VMS_ERR_INFLATE);
  // The function's own result says that inflating failed; the optional last argument carries
  // zlib's code for the reason.
  EXPECT_NE(zerr, Z_OK);
  // A body at the limit inflates; one byte more does not.
  Bytes atLimit(orv::kInflateLimit, 'a');
  Bytes z = Zipped(0x141B, atLimit);
  ASSERT_EQ(orv::InflateVmsMessage(z.data(), z.size(), &scratch, &out), 0);
  EXPECT_EQ(Le32(out, 8), 24 + orv::kInflateLimit);
  // The 16-bit length keeps the low 16 bits of the sum, so code handling an inflated message must
  // take its size from the 32-bit field.
  EXPECT_EQ(Le16(out, 6), static_cast<uint16_t>(24 + orv::kInflateLimit));
  atLimit.push_back('a');
  z = Zipped(0x141B, atLimit);
  EXPECT_EQ(orv::InflateVmsMessage(z.data(), z.size(), &scratch, &out), VMS_ERR_INFLATE);
}

TEST(VmsReader, WholeMessagesAtEverySplit) {
  Bytes a = Zipped(0x141B, Bytes(300, 'x'));
  Bytes b = Head(4, 3, 24, 24, 0x1901);
  Bytes c = Head(4, 3, 28, 28, 0x1512);
  c.insert(c.end(), {9, 8, 7, 6});
  Bytes stream = a;
  stream.insert(stream.end(), b.begin(), b.end());
  stream.insert(stream.end(), c.begin(), c.end());
  // Both ends are included, so the first or the second push can be empty. A fresh reader for each
  // split keeps one round's leftovers from hiding a fault in the next.
  for (size_t split = 0; split <= stream.size(); ++split) {
    CVmsMsgReader r;
    std::vector<Bytes> got;
    Bytes m;
    r.Push(stream.data(), split);
    while (r.Next(&m) == CVmsMsgReader::kMessage) got.push_back(m);
    r.Push(stream.data() + split, stream.size() - split);
    while (r.Next(&m) == CVmsMsgReader::kMessage) got.push_back(m);
    ASSERT_EQ(got.size(), 3u) << split;
    // The first message comes out still compressed: the reader frames the stream, and inflating is
    // a separate step.
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(got[1], b);
    EXPECT_EQ(got[2], c);
    EXPECT_EQ(r.Buffered(), 0u);
  }
}

TEST(VmsReader, GarbageAndBadHeadsAreSkippedAndTheStreamResynchronises) {
  Bytes good = Head(4, 3, 26, 26, 0x1512);
  good.insert(good.end(), {0xAB, 0xCD});
  for (size_t garbage = 0; garbage < 9; ++garbage) {
    Bytes s(garbage, 'g');
    // With garbage = 5 the stream starts "gggSg" before the real magic. A reader that settled on
    // the lone 'S' would lose its place; it must go on searching and still count all 5 bytes as
    // skipped.
    if (garbage > 2) s[garbage - 2] = 'S';  // a false start of a magic
    s.insert(s.end(), good.begin(), good.end());
    CVmsMsgReader r;
    r.Push(s.data(), s.size());
    Bytes m;
    ASSERT_EQ(r.Next(&m), CVmsMsgReader::kMessage) << garbage;
    EXPECT_EQ(m, good);
    EXPECT_EQ(r.TakeSkipped(), garbage);
  }
  struct Bad {
    uint8_t zip, version;
    uint16_t len;
  } bads[] = {{1, 1, 24}, {2, 1, 24}, {5, 4, 24}, {4, 3, 23}, {5, 3, 0}};
  // The first three rows carry a kind pair that is refused. The last two have an accepted kind but
  // a length below the 24-byte head, and a length of 0 taken at its word would not move the reader
  // on at all.
  for (const Bad& bad : bads) {
    Bytes s = Head(bad.zip, bad.version, bad.len, 24, 0x1402);
    s.insert(s.end(), good.begin(), good.end());
    CVmsMsgReader r;
    r.Push(s.data(), s.size());
    Bytes m;
    EXPECT_EQ(r.Next(&m), CVmsMsgReader::kBadHead);
    EXPECT_EQ(r.BadHead().ZipType, bad.zip);
    // No further push is needed: after reporting the bad head, the next call finds the good
    // message in the bytes already buffered.
    ASSERT_EQ(r.Next(&m), CVmsMsgReader::kMessage);
    EXPECT_EQ(m, good);
  }
  // A message whose body has not come yet waits.
  CVmsMsgReader r;
  // 25 of 26 bytes: the head is complete and the body lacks one byte.
  r.Push(good.data(), 25);
  Bytes m;
  EXPECT_EQ(r.Next(&m), CVmsMsgReader::kNeedMore);
}

// ---- Replies ----------------------------------------------------------------------------------

Bytes DesEcb(const Bytes& key8, const Bytes& plain) {
  mbedtls_des_context c;
  mbedtls_des_init(&c);
  mbedtls_des_setkey_enc(&c, key8.data());
  Bytes out(plain.size());
  // Blocks are encrypted independently, and a tail shorter than 8 bytes is not encrypted but left
  // as zeros. Callers therefore pad the record to whole blocks first.
  for (size_t i = 0; i + 8 <= plain.size(); i += 8) mbedtls_des_crypt_ecb(&c, plain.data() + i, out.data() + i);
  mbedtls_des_free(&c);
  return out;
}
// Derives the key with mbedtls directly, not through MakeLoginKey, so a wrong derivation there
// cannot cancel itself out in the login reply tests.
Bytes KeyOf(const std::string& password) {
  uint8_t d[20];
  mbedtls_sha1_ret(reinterpret_cast<const uint8_t*>(password.data()), password.size(), d);
  return Bytes(d, d + 8);
}

Bytes UserRecord(const std::string& userId, uint16_t count) {
  // The record is 612 fixed bytes plus 220 for each entry, so a count of 2 gives 1052. The zero
  // fill also terminates the texts copied in below without their NUL.
  Bytes r(612 + 220 * count, 0);
  std::memcpy(&r[64], "D01", 3);
  std::memcpy(&r[70], userId.data(), userId.size());
  std::memcpy(&r[391], "10110010011", 11);
  Put16(r, 454, 0x0BEE);
  Put16(r, 608, count);
  return r;
}

// A login reply as delivered by the reader (inflated).
Bytes LoginReply(uint32_t reqId, uint16_t subType, int ret, const Bytes& encrypted, uint32_t dataLen,
                 uint32_t type = 0x1402) {
  Bytes m(1460 + encrypted.size(), 0);
  Bytes h = Head(4, 3, static_cast<uint16_t>(m.size()), static_cast<uint32_t>(m.size()), type);
  std::copy(h.begin(), h.end(), m.begin());
  Put32(m, 24, reqId);
  Put16(m, 28, subType);
  Put32(m, 32, static_cast<uint32_t>(ret));
  Put32(m, 36, dataLen);
  // This is the encrypted size, padding included, while the value at 36 is the record's size
  // before padding. For two entries they are 1056 and 1052.
  Put32(m, 1456, static_cast<uint32_t>(encrypted.size()));
  std::copy(encrypted.begin(), encrypted.end(), m.begin() + 1460);
  return m;
}

TEST(VmsReplies, ChecksOfReqIdSubTypeMagicAndKind) {
  Bytes req = orv::MakeGetDeviceCfgReq(40, "a", nullptr);
  Bytes rsp = LoginReply(40, 0, 0, {}, 0, 0x141B);
  EXPECT_EQ(orv::RspMsgCheck(rsp.data(), rsp.size(), req.data()), 0);
  Bytes other = rsp;
  Put32(other, 24, 41);
  EXPECT_EQ(orv::RspMsgCheck(other.data(), other.size(), req.data()), VMS_ERR_MISMATCH);
  other = rsp;
  Put16(other, 28, 201);
  EXPECT_EQ(orv::RspMsgCheck(other.data(), other.size(), req.data()), VMS_ERR_MISMATCH);
  other = rsp;
  other[0] = 'X';
  EXPECT_EQ(orv::RspMsgCheck(other.data(), other.size(), req.data()), VMS_ERR_MAGIC);
  other = rsp;
  // 2/1 is a kind the reader refuses as well, so the check does not depend on the reader having
  // filtered it.
  other[4] = 2, other[5] = 1;
  EXPECT_EQ(orv::RspMsgCheck(other.data(), other.size(), req.data()), VMS_ERR_VERSION);
  // 26 bytes hold the whole head but cut the request id at 24 to 27, so there is nothing complete
  // to compare.
  EXPECT_EQ(orv::RspMsgCheck(rsp.data(), 26, req.data()), VMS_ERR_LENGTH);
  int ret = -9;
  Put32(rsp, 32, 77);
  EXPECT_EQ(orv::RspRetCode(rsp.data(), rsp.size(), &ret), 0);
  EXPECT_EQ(ret, 77);
  // The return code fills bytes 32 to 35, so 35 bytes are one short.
  EXPECT_EQ(orv::RspRetCode(rsp.data(), 35, &ret), VMS_ERR_LENGTH);
}

TEST(VmsReplies, LoginReplyChecksInTheirOrder) {
  const std::string pass = "secret";
  Bytes req = orv::MakeLoginReq(3, "alice", 1, 201, Bytes(32, 0));
  Bytes rec = UserRecord("uid-7", 2);
  Bytes enc = DesEcb(KeyOf(pass), rec);  // 612 + 440 = 1052, a multiple of 4 but not 8: pad
  // 1052 is 131 blocks and 4 bytes; four zeros bring it to 132 blocks, 1056 bytes.
  rec.resize(1056, 0);
  enc = DesEcb(KeyOf(pass), rec);
  using S = orv::LoginReplyStep;
  // The step tells apart failures that share a result code. A refusal delivered as 40 bytes still
  // returns 5, because the return code is read before the total length is checked. "lengths
  // disagree" delivers 2460 of 2516 bytes, 20 bytes are two and a half blocks, and 832 would fit
  // one entry where the record counts two.
  struct Case {
    const char* name;
    Bytes reply;
    size_t deliveredLen;  // 0: the reply's size
    const char* password;
    int result;
    S step;
  } cases[] = {
      {"good", LoginReply(3, 201, 0, enc, 1052), 0, "secret", 0, S::kNone},
      {"other request id", LoginReply(4, 201, 0, enc, 1052), 0, "secret", VMS_ERR_MISMATCH, S::kCheck},
      {"other type", LoginReply(3, 201, 0, enc, 1052, 0x141B), 0, "secret", VMS_ERR_MISMATCH, S::kType},
      {"refused", LoginReply(3, 201, 5, {}, 0), 0, "secret", 5, S::kRetCode},
      {"refused, short", LoginReply(3, 201, 5, {}, 0), 40, "secret", 5, S::kRetCode},
      {"short fixed part", LoginReply(3, 201, 0, {}, 0), 1400, "secret", VMS_ERR_LENGTH, S::kTotalLength},
      {"lengths disagree", LoginReply(3, 201, 0, enc, 1052), 1460 + 1000, "secret", VMS_ERR_LENGTH, S::kTotalLength},
      {"not whole blocks", LoginReply(3, 201, 0, Bytes(20, 1), 612), 0, "secret", VMS_ERR_DECRYPT, S::kDecrypt},
      {"data length off", LoginReply(3, 201, 0, enc, 832), 0, "secret", VMS_ERR_LENGTH, S::kRecordLength},
      {"no record", LoginReply(3, 201, 0, {}, 0), 0, "secret", VMS_ERR_LENGTH, S::kRecordLength},
      {"record shorter than its count", LoginReply(3, 201, 0, DesEcb(KeyOf(pass), Bytes(608, 0)), 612), 0, "secret",
       VMS_ERR_LENGTH, S::kRecordLength},
      // Under another key the count decrypts to noise: the lengths cannot agree.
      {"wrong password", LoginReply(3, 201, 0, enc, 1052), 0, "other", VMS_ERR_LENGTH, S::kRecordLength},
  };
  for (const Case& c : cases) {
    Bytes record;
    S step = S::kNone;
    // A short delivery is made by passing a smaller length over the same bytes, so the function
    // must go by the length it is given.
    size_t len = c.deliveredLen ? c.deliveredLen : c.reply.size();
    Bytes reply = c.reply;
    if (reply.size() < len) reply.resize(len, 0);
    EXPECT_EQ(orv::ReadLoginReply(reply.data(), len, req.data(), c.password, &record, &step), c.result) << c.name;
    EXPECT_EQ(step, c.step) << c.name;
    if (c.result == 0) {
      // The four padding bytes must be gone: the record is cut to the data length, not to the
      // decrypted size.
      EXPECT_EQ(record, Bytes(rec.begin(), rec.begin() + 1052)) << c.name;
    }
  }
  // A record with no entries: DataLen 612 succeeds.
  Bytes rec0 = UserRecord("u", 0);
  // 612 is 76 blocks and 4 bytes, so it grows to 616 for encryption, and the record handed back is
  // 612 again.
  rec0.resize(616, 0);  // whole blocks
  Bytes reply0 = LoginReply(3, 201, 0, DesEcb(KeyOf(pass), rec0), 612);
  Bytes record;
  S step;
  EXPECT_EQ(orv::ReadLoginReply(reply0.data(), reply0.size(), req.data(), "secret", &record, &step), 0);
  EXPECT_EQ(record.size(), 612u);
}

TEST(VmsReplies, UserRecordFieldsAndRights) {
  Bytes rec = UserRecord("uid-7", 0);
  EXPECT_EQ(orv::UserRecordText(rec.data(), rec.size(), orv::kRecUserIdAt, 32), "uid-7");
  EXPECT_EQ(orv::UserRecordText(rec.data(), rec.size(), orv::kRecDomainIdAt, 6), "D01");
  // An id without a terminator is cut to 32 characters.
  std::memset(&rec[70], 'z', 300);
  EXPECT_EQ(orv::UserRecordText(rec.data(), rec.size(), orv::kRecUserIdAt, 32), std::string(32, 'z'));
  // Nor does a text read past the record.
  EXPECT_EQ(orv::UserRecordText(rec.data(), 75, orv::kRecUserIdAt, 32), "zzzzz");

  // Right characters 391..401 are "10110010011": each maps to its flag.
  KDX_LOGIN_RIGHTS r = orv::RightsFromUserRecord(UserRecord("u", 0).data());
  // byte: 391 392 393 394 395 396 397 398 399 400 401
  // char:  1   0   1   1   0   0   1   0   0   1   1
  // flag:  3   1   6   2   0   5   9  10   8   4   7
  const int want[11] = {0, 0, 1, 1, 1, 0, 1, 1, 0, 1, 0};
  // The wanted values are in flag order, not byte order: the '1' at 391 sets flag 3, and the '0'
  // at 392 leaves flag 1 at 0.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(r.right[i], want[i]) << "flag " << i;
  EXPECT_EQ(r.value, 0x0BEE);
  EXPECT_EQ(r.padding, 0);
}

TEST(VmsReplies, LoginKeyIsTheFirstEightBytesOfTheSha1OfThePassword) {
  DesKeySchedule ks, ref;
  orv::MakeLoginKey("secret", &ks);
  // The reference schedule is built from the digest's first 8 bytes written out by hand, so
  // hashing and truncation are both tested, not just the key expansion.
  createKey(Hex("e5e9fa1ba31ecd1a").data(), &ref);
  EXPECT_EQ(0, std::memcmp(&ks, &ref, sizeof ks));
  // The empty password: SHA-1 of no bytes, da39a3ee5e6b4b0d...
  orv::MakeLoginKey("", &ks);
  createKey(Hex("da39a3ee5e6b4b0d").data(), &ref);
  EXPECT_EQ(0, std::memcmp(&ks, &ref, sizeof ks));
  // Its proof for the name "u" against the independent value.
  Bytes block(32, 0);
  block[0] = 'u';
  std::vector<uint8_t> out;
  // This relies on ks still holding the empty password's key from above. The last three blocks of
  // input are all zeros, so their 8-byte results are equal, which shows that blocks are not
  // chained.
  encrypt(block.data(), block.size(), ks, &out);
  EXPECT_EQ(out, Hex("fb4768cae46583bc3bd9685a00494d7a3bd9685a00494d7a3bd9685a00494d7a"));
}

}  // namespace
