/*
 * Checks address parsing and printing, name lookup, the socket start-up counter and the system
 * network object against exact expected values. V4 and V6 build the expected addresses, and Text
 * and Readable turn results into strings, so a mismatch shows both sides in readable form. Parsed
 * addresses are compared byte by byte, which is why the builders start from zeroed memory. Cases
 * that depend on the network run in a forked child, which reports back through its exit code
 * alone.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSysNet.h"

namespace {

// An IPv4 address sits in the last of the four address words, in network byte order, with the
// other three zero; the port stays in host order. The memset also clears padding, which the memcmp
// checks would otherwise trip over.
WJ_ADDR_S V4(const char* dotted, uint16_t port, uint16_t second = 0) {
  WJ_ADDR_S a;
  std::memset(&a, 0, sizeof a);
  inet_pton(AF_INET, dotted, &a.address[3]);
  a.port = port;
  a.second = second;
  return a;
}

WJ_ADDR_S V6(const char* text, uint16_t port) {
  WJ_ADDR_S a;
  std::memset(&a, 0, sizeof a);
  inet_pton(AF_INET6, text, a.address);
  a.port = port;
  return a;
}

// The longest canonical text has four 8-digit words, two 5-digit numbers and five colons, 47
// characters, so 64 bytes leave room for the NUL.
std::string Text(const WJ_ADDR_S& a) {
  char buf[64];
  return wjAddrToStr(&a, buf, sizeof buf) ? buf : "<fail>";
}

std::string Readable(const WJ_ADDR_S& a) {
  char buf[64];
  return wjAddrToReadable(&a, buf, sizeof buf) ? buf : "<fail>";
}

TEST(WjAddr, CanonicalTextBothWays) {
  EXPECT_EQ(Text(V4("127.0.0.1", 8000)), "0:0:0:7f000001:8000:0");
  EXPECT_EQ(Text(WJ_ADDR_S{}), "0:0:0:0:0:0");
  EXPECT_EQ(Text(V6("2001:db8::1", 443)), "20010db8:0:0:1:443:0");
  EXPECT_EQ(Text(V4("10.1.2.3", 1, 7)), "0:0:0:a010203:1:7");

  struct Case {
    const char* text;
    WJ_ADDR_S want;
  } cases[] = {
      {"0:0:0:7f000001:8000:0", V4("127.0.0.1", 8000)},
      {"0:0:0:127.0.0.1:8000:0", V4("127.0.0.1", 8000)},
      {"0:0:0:7f000001:8000", V4("127.0.0.1", 8000)},
      {"0:0:0:7f000001:8000:9", V4("127.0.0.1", 8000, 9)},
      {"0:0:0:7f000001", V4("0.0.0.0", 0)},       // no ':' after the fourth part
      {"0:0:0:10000001:80:0", V4("16.0.0.1", 80)},  // digits only: hexadecimal
      {"20010db8:0:0:1:443:0", V6("2001:db8::1", 443)},
      {"", WJ_ADDR_S{}},
      {"1", WJ_ADDR_S{{htonl(1), 0, 0, 0}, 0, 0}},
  };
  for (const auto& c : cases) {
    WJ_ADDR_S got;
    // The 0xAB fill exposes a field the parser leaves unwritten: the text "1" sets just the first
    // word, yet the rest must come back as zero.
    std::memset(&got, 0xAB, sizeof got);
    ASSERT_EQ(wjStrToAddr(c.text, &got), 1u) << c.text;
    EXPECT_EQ(std::memcmp(&got, &c.want, sizeof got), 0) << c.text << " -> " << Text(got);
  }
  EXPECT_EQ(wjStrToAddr(nullptr, nullptr), 0u);

  // Every address survives text and back.
  WJ_ADDR_S samples[] = {V4("192.168.1.20", 65535, 65535), V6("fe80::1:2:3:4", 1), V4("0.0.0.1", 0)};
  for (const auto& a : samples) {
    WJ_ADDR_S back;
    ASSERT_EQ(wjStrToAddr(Text(a).c_str(), &back), 1u);
    EXPECT_EQ(std::memcmp(&back, &a, sizeof a), 0) << Text(a);
  }

  char buf[32];
  WJ_ADDR_S a = V4("127.0.0.1", 8000);
  // The text "0:0:0:7f000001:8000:0" has 21 characters, so with its NUL it needs exactly 22 bytes.
  EXPECT_EQ(wjAddrToStr(&a, buf, 21), 0u) << "one byte too short";
  EXPECT_EQ(wjAddrToStr(&a, buf, 22), 1u);
}

TEST(WjAddr, VersionOrderAndReadableForm) {
  // The cast makes the temporary an lvalue whose address can be taken; it lives until the full
  // expression ends, after the call has returned.
  EXPECT_EQ(wjAddrIPVer(&(const WJ_ADDR_S&)V6("::1", 0)), WJ_IPVER_6);
  EXPECT_EQ(wjAddrIPVer(&(const WJ_ADDR_S&)V4("127.0.0.1", 0)), WJ_IPVER_4);
  EXPECT_EQ(wjAddrIPVer(&(const WJ_ADDR_S&)WJ_ADDR_S{}), WJ_IPVER_NONE);
  EXPECT_EQ(wjAddrIPVer(&(const WJ_ADDR_S&)V4("0.0.1.2", 0)), WJ_IPVER_6) << "first two octets zero";
  // The last word alone being zero is enough for no version, even though the first word is set.
  WJ_ADDR_S noLow = V6("2001::", 0);
  EXPECT_EQ(wjAddrIPVer(&noLow), WJ_IPVER_NONE);

  WJ_ADDR_S a = V4("10.0.0.2", 80), b = V4("10.0.0.1", 9000);
  EXPECT_EQ(wjAddrCompare(&a, &b), 1) << "address before port";
  EXPECT_EQ(wjAddrCompare(&b, &a), -1);
  WJ_ADDR_S c = V4("10.0.0.2", 80, 5);
  EXPECT_EQ(wjAddrCompare(&a, &c), 0) << "the second word is not compared";
  WJ_ADDR_S d = V4("10.0.0.2", 81);
  EXPECT_EQ(wjAddrCompare(&a, &d), -1);

  EXPECT_EQ(Readable(V4("192.168.0.9", 554)), "192.168.0.9:554");
  EXPECT_EQ(Readable(V6("fe80::1", 80)), "[fe80:0:0:0:0:0:0:1]:80");
  // An address without a version falls back to the canonical text.
  EXPECT_EQ(Readable(WJ_ADDR_S{}), "0:0:0:0:0:0");
  char small[8];
  WJ_ADDR_S v = V4("192.168.0.9", 554);
  EXPECT_FALSE(wjAddrToReadable(&v, small, sizeof small));
}

TEST(WjDomainToAddr, NumericAndLocalNamesOnly) {
  struct Case {
    const char* text;
    uint32_t family;
    WJ_ADDR_S want;
    uint32_t isName;
  } cases[] = {
      {"10.1.2.3:80", 2, V4("10.1.2.3", 80), 0},
      {"127.0.0.1", 0, V4("127.0.0.1", 0), 0},
      {"0:0:0:7f000001:8000:3", 2, V4("127.0.0.1", 8000, 3), 0},  // canonical form kept as is
      {"::1:443", 1, V6("::1", 443), 0},                          // split at the last ':' -> "::1"
  };
  for (const auto& c : cases) {
    WJ_ADDR_S got;
    // 99 is neither valid answer, so the check also proves that the flag was written.
    uint32_t isName = 99;
    ASSERT_EQ(wjDomainToAddr(c.text, c.family, &got, &isName), 1u) << c.text;
    EXPECT_EQ(std::memcmp(&got, &c.want, sizeof got), 0) << c.text << " -> " << Text(got);
    EXPECT_EQ(isName, c.isName) << c.text;
  }

  WJ_ADDR_S got;
  uint32_t isName = 99;
  ASSERT_EQ(wjDomainToAddr("localhost:443", 2, &got, &isName), 1u);
  EXPECT_EQ(got.port, 443);
  EXPECT_EQ(isName, 1u);
  EXPECT_EQ(got.second, 0);
  const std::string t = Text(got);
  EXPECT_TRUE(t == "0:0:0:7f000001:443:0" || t == "0:0:0:1:443:0") << t;
  ASSERT_EQ(wjDomainToAddr("localhost:443", 0, &got, nullptr), 1u);
  EXPECT_EQ(Text(got), "0:0:0:7f000001:443:0");

  std::string longHost(128, 'h');
  EXPECT_EQ(wjDomainToAddr((longHost + ":80").c_str(), 2, &got, nullptr), 0u);
  EXPECT_EQ(wjDomainToAddr("127.0.0.1:1234567890123456", 2, &got, nullptr), 0u) << "port text over 15";
}

// Runs body in a child inside a private network namespace, so that a lookup
// that falls through to the name service reaches no network at all.
template <typename F>
int Isolated(F body) {
  pid_t pid = fork();
  if (pid == 0) {
    // The new user namespace lets an unprivileged process create the network namespace too. Exit
    // code 77 is reserved for a refusal here, so a body must not return it.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(77);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // 100 stands for a child that did not exit normally, such as one killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(WjDomainToAddr, TextsThatDoNotResolve) {
  int rc = Isolated([] {
    const char* refused[] = {"fe80::1", "[::1]:443", "999.1.1.1:80", "a:b:c", "no-such-host.invalid:80"};
    int i = 1;
    for (const char* r : refused) {
      WJ_ADDR_S got;
      if (wjDomainToAddr(r, 2, &got, nullptr) != 0) return i;
      ++i;
    }
    WJ_ADDR_S got;
    if (wjDomainToAddr("127.0.0.1:80", 1, &got, nullptr) != 0) return 20;  // IPv4 text, IPv6 asked for
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0) << "case number that resolved";
}

TEST(WjSocketInit, FlagRisesOnce) {
  EXPECT_EQ(wjSocketInit(0, nullptr), 1u);
  EXPECT_EQ(wjSocketInit(5, nullptr), 1u);
  EXPECT_EQ(s_SockInit.Ref(), 1u);
  CWJSocketInit local;
  local.Initialize();
  // The second Clean has no matching Initialize, and the count must stay at 0 rather than wrap
  // below it.
  local.Clean();
  local.Clean();
  EXPECT_EQ(local.Ref(), 0u);
}

TEST(WjSysNet, SelectAddrTowardsLoopback) {
  IWJSysNet* net = wjGetSysNet();
  ASSERT_NE(net, nullptr);
  // Port 777 and second word 5 are set beforehand so that their clearing can be seen.
  WJ_ADDR_S local = V4("0.0.0.0", 777, 5);
  WJ_ADDR_S dest = V4("127.0.0.1", 9);
  ASSERT_EQ(net->NetSelectAddr(&local, &dest), 1u);
  EXPECT_EQ(Text(local), "0:0:0:7f000001:0:0") << "found: port and second word cleared";

  WJ_ADDR_S untouched = V4("1.2.3.4", 1);
  WJ_ADDR_S none{};
  EXPECT_EQ(net->NetSelectAddr(&untouched, &none), 0u);
  EXPECT_EQ(Text(untouched), Text(V4("1.2.3.4", 1)));
  EXPECT_EQ(net->NetSelectAddr(nullptr, &dest), 0u);
}

// Without any route (a fresh network namespace whose loop-back is down) the
// loop-back address of the destination's version stands in.
TEST(WjSysNet, SelectAddrWithoutRouteFallsBackToLoopback) {
  int rc = Isolated([] {
    WJ_ADDR_S local = V4("0.0.0.0", 1234, 6);
    WJ_ADDR_S dest = V4("127.0.0.1", 9);
    if (wjGetSysNet()->NetSelectAddr(&local, &dest) != 1) return 1;
    // Unlike the found-route case, the fallback replaces just the address and keeps port 1234 and
    // second word 6.
    if (Text(local) != "0:0:0:7f000001:1234:6") return 2;
    WJ_ADDR_S local6 = V4("0.0.0.0", 99);
    WJ_ADDR_S dest6 = V6("::1", 9);
    if (wjGetSysNet()->NetSelectAddr(&local6, &dest6) != 1) return 3;
    if (Text(local6) != "0:0:0:1:99:0") return 4;
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

TEST(WjSysNet, ProxyTexts) {
  CWJSysNet net;
  char addr[128], user[64], pass[64];
  // Old content must be overwritten with an empty string when no proxy is set, and the call still
  // succeeds.
  std::strcpy(addr, "junk");
  ASSERT_EQ(net.NetGetProxy(0, addr, sizeof addr, user, sizeof user, pass, sizeof pass), 1u);
  EXPECT_STREQ(addr, "");
  EXPECT_STREQ(user, "");
  EXPECT_STREQ(pass, "");
  EXPECT_EQ(net.NetGetProxy(0, nullptr, 1, user, 1, pass, 1), 0u);
  net.NetSetProxy(0, 1, "proxy:3128", "u", "p");
  ASSERT_EQ(net.NetGetProxy(0, addr, sizeof addr, user, sizeof user, pass, sizeof pass), 1u);
  EXPECT_STREQ(addr, "proxy:3128");
  EXPECT_STREQ(user, "u");
  // "proxy:3128" needs 11 bytes with its NUL, so a size of 10 is refused.
  EXPECT_EQ(net.NetGetProxy(0, addr, 10, user, sizeof user, pass, sizeof pass), 0u) << "10 characters, room 10";
  // A second argument of 0 turns the proxy off, so the address reads back empty although the same
  // text is passed again.
  net.NetSetProxy(0, 0, "proxy:3128", "u", "p");
  ASSERT_EQ(net.NetGetProxy(0, addr, sizeof addr, user, sizeof user, pass, sizeof pass), 1u);
  EXPECT_STREQ(addr, "") << "disabled";
}

}  // namespace
