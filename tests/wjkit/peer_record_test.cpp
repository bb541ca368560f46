// The peer class's records and texts for the application, both forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "p2p/node/wjPeer/wjPeerRecord.h"

namespace {

// Checks the records and texts exchanged between the peer class and its application by reading
// hand-made input and comparing built output. The first argument of the readers and builders picks
// the form: 0 is a fixed-size binary record, 1 a text of (Name){value} pairs. A reader returns 0
// when it filled the structure and 2 when it refused the input; a builder returns the length it
// wrote. Texts are passed with size 0, so their end is found by the NUL, while a binary record
// must have its exact size.
std::vector<uint8_t> LoginRecord(const char* user, const char* pass, const char* param) {
  std::vector<uint8_t> r(512, 0);
  std::strcpy(reinterpret_cast<char*>(r.data()), user);
  std::strcpy(reinterpret_cast<char*>(r.data() + 128), pass);
  std::strcpy(reinterpret_cast<char*>(r.data() + 256), param);
  return r;
}

TEST(WjPeerRecord, LoginRequestInBothForms) {
  WJ_PEER_LOGIN_S l;
  std::vector<uint8_t> r = LoginRecord("alice", "pw", "p=1");
  ASSERT_EQ(wjPeerReadLogin(0, r.data(), 512, &l), 0u);
  EXPECT_STREQ(l.user, "alice");
  EXPECT_STREQ(l.password, "pw");
  EXPECT_STREQ(l.param, "p=1");
  ASSERT_EQ(wjPeerReadLogin(1, "(User){bob}(Pass){x&Ay}(Param){}", 0, &l), 0u);
  EXPECT_STREQ(l.user, "bob");
  EXPECT_STREQ(l.password, "x(y");  // escapes are read decoded
  EXPECT_STREQ(l.param, "");

  // The user field holds 128 bytes with its NUL, so 127 characters are the longest name that fits;
  // 128 must be refused, not cut short.
  std::string u127(127, 'u'), u128(128, 'u');
  struct Case {
    const char* what;
    uint32_t markup;
    std::string text;
    uint32_t size;
    uint32_t want;
  } cases[] = {
      {"511 bytes", 0, "", 511, 2},
      {"513 bytes", 0, "", 513, 2},
      {"markup of 127", 1, "(User){" + u127 + "}(Pass){}(Param){}", 0, 0},
      {"markup of 128", 1, "(User){" + u128 + "}(Pass){}(Param){}", 0, 2},
      {"no Param", 1, "(User){a}(Pass){b}", 0, 2},
      {"a text where a record is due", 0, "(User){a}(Pass){b}(Param){}", 0, 2},
  };
  // One byte longer than a record, so that the largest size claimed in the cases still lies inside
  // the buffer.
  std::vector<uint8_t> big(513, 0);
  for (const Case& c : cases) {
    // A case with an empty text is read from the zeroed binary buffer instead.
    const void* data = c.text.empty() ? static_cast<const void*>(big.data()) : c.text.c_str();
    EXPECT_EQ(wjPeerReadLogin(c.markup, data, c.size, &l), c.want) << c.what;
  }
  // The password "b" follows the user field directly. A reader that searched past the field's 128
  // bytes would find the NUL after "b" and accept a name that runs into the password.
  std::vector<uint8_t> noNul = LoginRecord("a", "b", "c");
  std::memset(noNul.data(), 'u', 128);  // the user field lacks its NUL
  EXPECT_EQ(wjPeerReadLogin(0, noNul.data(), 512, &l), 2u);
}

// Values from peers are escaped, so a name cannot add or replace fields.
TEST(WjPeerRecord, PeerValuesCannotAddFields) {
  WJ_ADDR_S a{};
  ASSERT_EQ(wjStrToAddr("10.1.2.3:7000", &a), 1u);
  WJ_PEER_LOGIN_S l{};
  // Written unescaped, this name would close its own brace and start a second Pass field.
  std::strcpy(l.user, "eve}(Pass){forged");
  std::strcpy(l.password, "pw");
  uint8_t buf[1100];
  uint32_t n = wjPeerBuildOwnerLogin(1, &a, &l, "cli", buf, sizeof buf);
  ASSERT_GT(n, 0u);
  std::string t(reinterpret_cast<char*>(buf), n);
  EXPECT_EQ(t.find("(Pass){forged"), std::string::npos) << t;
  // Read back as the owner would: the user is the whole name, the password the real one.
  WJ_PEER_LOGIN_S back;
  ASSERT_EQ(wjPeerReadLogin(1, t.c_str(), 0, &back), 0u);
  EXPECT_STREQ(back.user, "eve}(Pass){forged");
  EXPECT_STREQ(back.password, "pw");
  EXPECT_EQ(t.rfind("(Addr){10:1:2:3:7000:0}(User){", 0), 0u) << t;  // the canonical address text

  n = wjPeerBuildNameRecord(1, "x}(Type){9", buf, sizeof buf);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n).find("(Type)"), std::string::npos);
}

// The fields lie back to back: address at 0 (20 bytes), user at 20 (128), password at 148 (128),
// param at 276 (256) and client at 532 (128), which ends at 660. A buffer one byte shorter gets
// nothing and the result is 0.
TEST(WjPeerRecord, OwnerLoginRecordLayout) {
  WJ_ADDR_S a{};
  ASSERT_EQ(wjStrToAddr("10.1.2.3:7000", &a), 1u);
  WJ_PEER_LOGIN_S l{};
  std::strcpy(l.user, "u");
  std::strcpy(l.password, "p");
  std::strcpy(l.param, "q");
  uint8_t buf[660];
  ASSERT_EQ(wjPeerBuildOwnerLogin(0, &a, &l, "c", buf, sizeof buf), 660u);
  EXPECT_EQ(std::memcmp(buf, &a, 20), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(buf + 20), "u");
  EXPECT_STREQ(reinterpret_cast<char*>(buf + 148), "p");
  EXPECT_STREQ(reinterpret_cast<char*>(buf + 276), "q");
  EXPECT_STREQ(reinterpret_cast<char*>(buf + 532), "c");
  EXPECT_EQ(wjPeerBuildOwnerLogin(0, &a, &l, "c", buf, 659), 0u);
}

// The binary login answer has a 16-bit expire at 0, the type at 4, the session at 8 and the param
// at 136, 392 bytes in all. In a text every field must be there, though Param may be empty.
TEST(WjPeerRecord, OwnerAnswersInBothForms) {
  std::vector<uint8_t> rec(392, 0);
  const uint16_t expire = 40;
  const uint32_t type = 7;
  std::memcpy(rec.data(), &expire, 2);
  std::memcpy(rec.data() + 4, &type, 4);
  std::strcpy(reinterpret_cast<char*>(rec.data() + 8), "sess");
  std::strcpy(reinterpret_cast<char*>(rec.data() + 136), "prm");
  WJ_PEER_ANSWER_S ans;
  ASSERT_EQ(wjPeerReadLoginAnswer(0, rec.data(), 392, &ans), 0u);
  EXPECT_EQ(ans.expire, 40u);
  EXPECT_EQ(ans.type, 7u);
  EXPECT_STREQ(ans.session, "sess");
  EXPECT_STREQ(ans.param, "prm");
  EXPECT_EQ(wjPeerReadLoginAnswer(0, rec.data(), 391, &ans), 2u);
  ASSERT_EQ(wjPeerReadLoginAnswer(1, "(Expire){0}(Type){3}(Sess){s}(Param){}", 0, &ans), 0u);
  EXPECT_EQ(ans.expire, 0u);
  EXPECT_EQ(ans.type, 3u);
  // Expire must be an unsigned number that fits 16 bits, so 70000 is refused rather than wrapped
  // to 4464.
  for (const char* bad : {"(Expire){x}(Type){3}(Sess){s}(Param){}", "(Expire){70000}(Type){3}(Sess){s}(Param){}",
                          "(Expire){1}(Sess){s}(Param){}", "(Expire){-1}(Type){3}(Sess){s}(Param){}"})
    EXPECT_EQ(wjPeerReadLoginAnswer(1, bad, 0, &ans), 2u) << bad;

  uint8_t out[1100];
  // The structure still holds the answer read before the refused texts. Had the one without a Type
  // left its Expire behind, this would print 1 instead of 0.
  uint32_t n = wjPeerBuildLoginResult(1, &ans, out, sizeof out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), "(Expire){0}(Type){3}(Sess){s}(Param){}");
  ASSERT_EQ(wjPeerBuildLoginResult(0, &ans, out, sizeof out), 392u);

  WJ_PEER_OWNER_STATUS_S st;
  ASSERT_EQ(wjPeerReadOwnerStatus(1, "(Type){5}(Addr){10.0.0.9:6000}(Proxy){10.0.0.1:7000}", 0, &st), 0u);
  EXPECT_EQ(st.type, 5u);
  EXPECT_EQ(st.addr.port, 6000u);
  EXPECT_STREQ(st.proxy, "10.0.0.1:7000");
  EXPECT_EQ(wjPeerReadOwnerStatus(1, "(Type){5}(Proxy){}", 0, &st), 2u);
  std::vector<uint8_t> s(152, 0);
  // The proxy fills bytes 24 to 151, the end of the record. Setting byte 151 to 0 leaves 127
  // characters and a NUL, which is just valid.
  std::memset(s.data() + 24, 'x', 128);
  EXPECT_EQ(wjPeerReadOwnerStatus(0, s.data(), 152, &st), 2u);  // the proxy field lacks its NUL
  s[151] = 0;
  EXPECT_EQ(wjPeerReadOwnerStatus(0, s.data(), 152, &st), 0u);
  EXPECT_EQ(wjPeerReadOwnerStatus(0, s.data(), 151, &st), 2u);

  n = wjPeerBuildErrorText(1, 32, 11, out, sizeof out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), "(Meth){32}(Error){11}");
  EXPECT_EQ(wjPeerBuildErrorText(0, 32, 11, out, sizeof out), 8u);
}

}  // namespace

namespace {

WJ_PEER_CHECK_S Check(uint32_t check, const char* value, const char* option) {
  WJ_PEER_CHECK_S c{};
  c.check = check;
  std::strcpy(c.value, value);
  std::strcpy(c.option, option);
  return c;
}

// Check 1 compares the status: 0 if equal, 6 if not, and 2 for the values 0 and 4 even where the
// status is the same. Check 0 compares the type, with the value on the left and both sides masked:
// 15 and 0x103 under mask 3 are both 3. A comparison that fails gives 21, a malformed value, mask
// or operator gives 2.
TEST(WjPeerRecord, CheckInfoComparesStatusAndMaskedType) {
  struct Case {
    uint32_t check;
    const char* value;
    const char* option;
    uint32_t status, type, want;
  } cases[] = {
      {1, "2", "", 2, 0, 0},
      {1, "3", "", 2, 0, 6},
      {1, "0", "", 0, 0, 2},
      {1, "4", "", 2, 0, 2},
      {1, "x", "", 2, 0, 2},
      {0, "7", "", 0, 7, 0},                            // no Mask, no Opera: all bits equal
      {0, "7", "(Mask){0}", 0, 7, 0},                   // Mask 0 means all bits
      {0, "0x7", "", 0, 7, 2},
      {0, "15", "(Mask){3}", 0, 0x103, 0},              // 3 == 3 under the mask
      {0, "1", "(Opera){1}", 1, 2, 0},                  // V < T
      {0, "3", "(Opera){1}", 1, 2, 21},
      {0, "3", "(Opera){2}", 1, 2, 0},                  // V > T
      {0, "2", "(Opera){3}", 1, 2, 21},                 // not equal
      {0, "2", "(Opera){4}", 1, 2, 0},                  // V <= T
      {0, "1", "(Opera){5}", 1, 2, 21},                 // V >= T
      {0, "4294967295", "(Opera){2}", 1, 1, 0},         // unsigned compare
      {0, "1", "(Opera){6}", 1, 1, 2},
      {0, "1", "(Mask){-1}", 1, 1, 2},
      {2, "1", "", 1, 1, 2},
  };
  for (const Case& c : cases) {
    WJ_PEER_CHECK_S k = Check(c.check, c.value, c.option);
    EXPECT_EQ(wjPeerCheck(&k, c.status, c.type), c.want) << c.check << " " << c.value << " " << c.option;
  }
  WJ_PEER_CHECK_S k;
  // The option is itself a text of fields, so its brackets travel escaped and come out as plain
  // ones, ready for wjPeerCheck to read.
  ASSERT_EQ(wjPeerReadCheck(1, "(Check){0}(Value){5}(Option){&AOpera&B&E3&F}", 0, &k), 0u);
  EXPECT_STREQ(k.option, "(Opera){3}");
  // The size alone must decide here, as the literal has only 4 bytes to read.
  EXPECT_EQ(wjPeerReadCheck(0, "abc", 259, &k), 2u);
}

}  // namespace

namespace {

// The record is the 20-byte address followed by a 128-byte proxy text. An empty proxy is accepted
// in both forms, but a text must still name the field.
TEST(WjPeerRecord, SetAddrInBothForms) {
  std::vector<uint8_t> rec(148, 0);
  WJ_ADDR_S a{};
  a.address[3] = 0x0100000A;
  a.port = 6000;
  std::memcpy(rec.data(), &a, sizeof a);
  // Copies the 13 characters without a NUL; the zeroed record supplies it.
  std::memcpy(rec.data() + 20, "10.0.0.2:7000", 13);
  WJ_PEER_SETADDR_S r;
  ASSERT_EQ(wjPeerReadSetAddr(0, rec.data(), 148, &r), 0u);
  EXPECT_EQ(std::memcmp(&r.addr, &a, sizeof a), 0);
  EXPECT_STREQ(r.proxy, "10.0.0.2:7000");
  ASSERT_EQ(wjPeerReadSetAddr(1, "(Addr){0:0:0:a000001:6000:0}(Proxy){}", 0, &r), 0u);
  EXPECT_EQ(r.addr.port, 6000);
  EXPECT_EQ(r.proxy[0], 0);
  struct Case {
    const char* what;
    uint32_t markup, size;
    const void* data;
  } bad[] = {
      {"147 bytes", 0, 147, rec.data()},
      {"149 bytes", 0, 149, rec.data()},
      {"no Proxy", 1, 0, "(Addr){0:0:0:a000001:6000:0}"},
      {"a text where a record is due", 0, 0, "(Addr){0:0:0:a000001:6000:0}(Proxy){}"},
  };
  // The 149-byte case claims one byte more than the vector holds, so the size has to be refused
  // before the data is read.
  for (const Case& c : bad) EXPECT_EQ(wjPeerReadSetAddr(c.markup, c.data, c.size, &r), 2u) << c.what;
  std::vector<uint8_t> noNul(rec);
  std::memset(noNul.data() + 20, 'x', 128);
  EXPECT_EQ(wjPeerReadSetAddr(0, noNul.data(), 148, &r), 2u) << "a Proxy without its NUL";
}

}  // namespace
