// The phone's own network as the LAN search reports it: the route table and resolver lines, the
// checksum and the echo reply check on their own, then the parameters and the free-address finder
// against a prepared network in a private namespace (a veth interface, a route, addresses that
// answer echo and addresses that do not, forged echo replies, a refused raw socket).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "Funclib/NetSDK/NetSDKFunc.h"
#include "Funclib/NetSDK/SearchIPC.h"
#include "tests/funclib/NetNamespace.h"
#include "platform/Settings.h"
#include "sim/LanCameraSim.h"

namespace {

uint32_t Addr(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// The process id in the name keeps test runs in the same directory apart. The unnamed stream
// closes at the end of its statement, so the content is on disk before the path is returned. The
// caller removes the file.
std::string TempFile(const std::string& name, const std::string& content) {
  std::string path = std::string(ORV_BINARY_DIR) + "/search_net_" + name + "_" + std::to_string(getpid());
  std::ofstream(path) << content;
  return path;
}

// The file writes each address as the hexadecimal value of its network-order word.
TEST(SearchNetLines, RouteTableLines) {
  // Each refused line breaks one rule: a heading instead of hexadecimal, a name too long for 16
  // bytes with its terminator, more than eight digits, a missing field, a digit outside 0-F.
  // Spaces instead of tabs, lower-case digits and absent trailing columns are accepted.
  struct {
    const char* line;
    bool ok;
    const char* name;
    uint32_t dest, gw;
  } cases[] = {
      {"Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n", false, "", 0, 0},
      {"eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", true, "eth0", 0, 0x0101A8C0u},
      {"wlan0\t0001A8C0\t00000000\t0001\n", true, "wlan0", 0x0001A8C0u, 0},
      {"eth0 00000000 0101a8c0", true, "eth0", 0, 0x0101A8C0u},
      {"abcdefghijklmnop\t00000000\t0101A8C0\n", false, "", 0, 0},  // a name of 16 characters
      {"eth0\t00000000\t10101A8C0\n", false, "", 0, 0},               // nine digits
      {"eth0\t00000000\n", false, "", 0, 0},
      {"eth0\t0000000G\t0101A8C0\n", false, "", 0, 0},
      {"", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    char name[16] = "unchanged";
    uint32_t d = 7, g = 7;
    ASSERT_EQ(ParseRouteLine(c.line, name, &d, &g), c.ok) << c.line;
    // What a refused line leaves in the outputs is not part of the contract checked here.
    if (!c.ok) continue;
    EXPECT_STREQ(name, c.name) << c.line;
    EXPECT_EQ(d, c.dest) << c.line;
    EXPECT_EQ(g, c.gw) << c.line;
  }
}

TEST(SearchNetLines, ResolverLines) {
  // The server buffer has 32 bytes, so 31 characters plus the terminator is the longest name that
  // fits and 32 must be refused.
  const std::string longest(31, '1'), tooLong(32, '1');
  struct {
    std::string line;
    const char* server;  // null: not a nameserver line
  } cases[] = {
      {"nameserver 10.0.0.53\n", "10.0.0.53"},
      {"nameserver\t192.168.1.1", "192.168.1.1"},
      {"nameserver " + longest, nullptr},
      {"nameserver " + tooLong, nullptr},
      {"# nameserver 1.2.3.4", nullptr},
      {"search example.org", nullptr},
      {"nameserver", nullptr},
      {"nameservers 1.2.3.4", nullptr},
  };
  // Index 2 is the line built from the 31-character name, and its null is replaced here by the
  // expected text. Keep the index in step when adding or moving rows.
  cases[2].server = longest.c_str();
  for (const auto& c : cases) {
    char server[32] = "unchanged";
    ASSERT_EQ(ParseResolvLine(c.line.c_str(), server), c.server != nullptr) << c.line;
    if (c.server) {
      EXPECT_STREQ(server, c.server) << c.line;
    }
  }
}

TEST(SearchNetLines, GatewayAndServersFromTheirFiles) {
  std::string route = TempFile("route",
                               "Iface\tDestination\tGateway \tFlags\n"
                               "averyveryverylongname\t00000000\t0202A8C0\t0003\n"
                               "eth0\t0001A8C0\t00000000\t0001\n"
                               "eth0\t00000000\t0101A8C0\t0003\n"
                               "eth1\t00000000\t0301A8C0\t0003\n");
  std::string one = TempFile("resolv1", "# one server\nsearch lan\nnameserver 10.0.0.53\n");
  std::string three = TempFile("resolv3", "nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.3\n");
  orv::OverrideSetting("ROUTE_FILE", route);
  unsigned long gw = 0;
  EXPECT_EQ(get_gateway(&gw), 0);
  EXPECT_EQ(static_cast<uint32_t>(gw), Addr("192.168.1.1")) << "the first default route of a well-formed line";
  orv::OverrideSetting("ROUTE_FILE", route + ".missing");
  EXPECT_EQ(get_gateway(&gw), -1);
  // On failure the gateway is set to all ones rather than left at its old value. The cast keeps
  // the comparison to 32 bits where unsigned long is wider.
  EXPECT_EQ(static_cast<uint32_t>(gw), 0xFFFFFFFFu);

  // The starting texts tell two outcomes apart: a file with one server empties the second buffer,
  // while a file that cannot be opened leaves both as they were.
  char d1[32] = "keep1", d2[32] = "keep2";
  orv::OverrideSetting("RESOLV_FILE", one);
  get_DNS(d1, d2);
  EXPECT_STREQ(d1, "10.0.0.53");
  EXPECT_STREQ(d2, "");
  orv::OverrideSetting("RESOLV_FILE", three);
  get_DNS(d1, d2);
  EXPECT_STREQ(d1, "10.0.0.1");
  EXPECT_STREQ(d2, "10.0.0.2");
  std::strcpy(d1, "keep1");
  std::strcpy(d2, "keep2");
  orv::OverrideSetting("RESOLV_FILE", one + ".missing");
  get_DNS(d1, d2);
  EXPECT_STREQ(d1, "keep1");
  EXPECT_STREQ(d2, "keep2");
  orv::ClearSettingOverrides();
  for (const auto& p : {route, one, three}) std::remove(p.c_str());
}

TEST(SearchNetLines, InternetChecksum) {
  // An echo request with everything zero: 08 00 | f7 ff on the wire.
  unsigned char req[12] = {8};
  // The bytes are copied into real 16-bit words, which avoids reading a char array through a
  // misaligned or differently typed pointer. Little-endian, the only nonzero word is 0x0008, and
  // its complement 0xFFF7 is stored as F7 FF.
  unsigned short w[6];
  std::memcpy(w, req, sizeof req);
  unsigned short sum = ChkSum(w, 12);
  unsigned char b[2];
  std::memcpy(b, &sum, 2);
  EXPECT_EQ(b[0], 0xF7);
  EXPECT_EQ(b[1], 0xFF);
  // With its checksum in place, the data sums to zero; an odd last byte counts as it is.
  unsigned char data[9] = {0x45, 0x00, 0x12, 0x34, 0, 0, 0xAB, 0xCD, 0x77};
  // Five zeroed words hold the nine bytes with one to spare, so the odd last byte 0x77 stands
  // alone in its word. Bytes 4 and 5 are the checksum's place and must be zero while it is
  // computed.
  unsigned short wd[5] = {};
  std::memcpy(wd, data, 9);
  sum = ChkSum(wd, 9);
  std::memcpy(data + 4, &sum, 2);
  std::memcpy(wd, data, 9);
  EXPECT_EQ(ChkSum(wd, 9), 0);
  unsigned short one = 0x0001;
  EXPECT_EQ(ChkSum(&one, 1), 0xFFFE);
}

// Builds an IPv4 header of ihl 32-bit words followed by 12 bytes of ICMP. With ihl 5 that is 32
// bytes, with the type at 20, the identifier at 24 and the sequence at 26; with ihl 7 the ICMP
// part starts at 28. Identifier and sequence are stored in host order, and both checksums stay
// zero.
std::string Packet(const char* src, int ihl, int type, uint16_t id, uint16_t seq, size_t total = 0) {
  std::string p(static_cast<size_t>(ihl) * 4 + 12, '\0');
  p[0] = static_cast<char>(0x40 | ihl);
  uint32_t s = Addr(src);
  std::memcpy(&p[12], &s, 4);
  size_t h = static_cast<size_t>(ihl) * 4;
  // With a header length of 2 the ICMP part would start at byte 8 and its identifier would land on
  // the source address at byte 12, so these fields are left out.
  if (ihl >= 5) {
    p[h] = static_cast<char>(type);
    std::memcpy(&p[h + 4], &id, 2);
    std::memcpy(&p[h + 6], &seq, 2);
  }
  // A total of 0 keeps the natural length; other values cut or pad the packet without changing the
  // header length it claims. For ihl 15, 72 bytes are cut to 40, short of the 60 the header alone
  // claims.
  if (total) p.resize(total);
  return p;
}

TEST(SearchNetLines, EchoRepliesAreCheckedAgainstTheRequestsSent) {
  const uint32_t tested = Addr("192.168.1.200");
  struct {
    const char* what;
    std::string pkt;
    // Number of the latest attempt sent, counted from 0. A reply is ours when identifier and
    // sequence are equal and no greater than this: 0/0 passes after attempt 4, but 3/3 after
    // attempt 2 does not.
    int lastAttempt;
    IcmpReplyKind want;
  } cases[] = {
      {"our reply", Packet("192.168.1.200", 5, 0, 2, 2), 2, IcmpReplyKind::kEchoReply},
      {"reply to an earlier attempt", Packet("192.168.1.200", 5, 0, 0, 0), 4, IcmpReplyKind::kEchoReply},
      {"options in the IP header", Packet("192.168.1.200", 7, 0, 1, 1), 1, IcmpReplyKind::kEchoReply},
      {"another program's ping", Packet("192.168.1.200", 5, 0, 0x4242, 7), 4, IcmpReplyKind::kOtherRequest},
      {"identifier and sequence differ", Packet("192.168.1.200", 5, 0, 1, 2), 4, IcmpReplyKind::kOtherRequest},
      {"an attempt not yet made", Packet("192.168.1.200", 5, 0, 3, 3), 2, IcmpReplyKind::kOtherRequest},
      {"from elsewhere", Packet("192.168.1.201", 5, 0, 0, 0), 4, IcmpReplyKind::kOtherSource},
      {"an echo request", Packet("192.168.1.200", 5, 8, 0, 0), 4, IcmpReplyKind::kNotEchoReply},
      {"unreachable", Packet("192.168.1.200", 5, 3, 0, 0), 4, IcmpReplyKind::kNotEchoReply},
      {"header length past the end", Packet("192.168.1.200", 15, 0, 0, 0, 40), 4, IcmpReplyKind::kBadLength},
      {"header length below 20", Packet("192.168.1.200", 2, 0, 0, 0, 28), 4, IcmpReplyKind::kBadLength},
      {"ICMP part cut", Packet("192.168.1.200", 5, 0, 0, 0, 27), 4, IcmpReplyKind::kBadLength},
      {"shorter than an IP header", Packet("192.168.1.200", 5, 0, 0, 0, 19), 4, IcmpReplyKind::kBadLength},
  };
  for (const auto& c : cases) {
    // The size is passed separately because packets are full of zero bytes. The shortest
    // acceptable one is 28 bytes, a 20-byte header and 8 of ICMP, hence the cases at 27 and 19.
    EXPECT_EQ(ParseIcmpReply(reinterpret_cast<const unsigned char*>(c.pkt.data()), c.pkt.size(), tested,
                             c.lastAttempt, nullptr),
              c.want)
        << c.what;
  }
}

// --- against a prepared network ---------------------------------------------------------------

TEST(SearchNet, ParametersOfThePhoneWithItsRealMask) {
  const std::string resolv = TempFile("ns_resolv", "nameserver 10.0.0.53\n");
  int rc = netsdktest::RunInNamespace(netsdktest::PhoneNetwork("192.168.1.20/23", "192.168.1.1"), [&] {
    orv::OverrideSetting("RESOLV_FILE", resolv);
    CSearchIPC s;
    const char* want[] = {"192.168.1.20", "255.255.254.0", "192.168.1.1", "10.0.0.53", ""};
    char buf[32];
    for (long i = 0; i < 5; ++i) {
      int n = s.GetNetworkParam(i, buf, sizeof buf);
      EXPECT_EQ(n, static_cast<int>(std::strlen(want[i]))) << i;
      EXPECT_STREQ(buf, want[i]) << i;
    }
    EXPECT_EQ(s.GetNetworkParam(0, buf, 12), -100) << "12 characters need 13 bytes";
    EXPECT_EQ(s.GetNetworkParam(0, buf, 13), 12);
    // Two kinds of refusal are kept apart: -100 for a buffer too small for the text and its
    // terminator, -96 for an index outside 0 to 4 or a null buffer.
    EXPECT_EQ(s.GetNetworkParam(5, buf, sizeof buf), -96);
    EXPECT_EQ(s.GetNetworkParam(-1, buf, sizeof buf), -96);
    EXPECT_EQ(s.GetNetworkParam(0, nullptr, 32), -96);

    // Without a resolver file the defaults stand; through the registry as well.
    orv::OverrideSetting("RESOLV_FILE", resolv + ".missing");
    CNetSDKFunc sdk;
    EXPECT_EQ(sdk.SDK_GetNetworkParam(3, buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "9.9.9.9");
    EXPECT_EQ(sdk.SDK_GetNetworkParam(4, buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "1.1.1.1");
    EXPECT_EQ(sdk.SDK_GetNetworkParam(2, buf, sizeof buf), 11);
    EXPECT_STREQ(buf, "192.168.1.1");
  });
  std::remove(resolv.c_str());
  ORV_EXPECT_NAMESPACE_PASSED(rc);
}

// Hands a camera's reply text straight to the search object, with no socket or search thread
// involved. Repeating a serial updates the device already listed.
void FeedDevice(CSearchIPC& s, const std::string& serial, const std::string& ip) {
  orvsim::LanCameraSim::Camera c;
  c.serial = serial;
  c.ip = ip;
  std::string t = orvsim::LanCameraSim::ReplyText(c);
  s.HandleReceived(t.data(), t.size());
}

TEST(SearchNet, FreeAddressSkipsAnswerersDevicesAndAssignedAddresses) {
  // The phone at .20, gateway .1; .254 is the phone's too, so it answers echo.
  int rc = netsdktest::RunInNamespace(
      netsdktest::PhoneNetwork("192.168.1.20/24", "192.168.1.1", {"192.168.1.254/24"}), [] {
        CSearchIPC s;
        EXPECT_EQ(PintTest(Addr("192.168.1.254")), 0);
        FeedDevice(s, "SN-1", "192.168.1.253");
        FeedDevice(s, "SN-2", "192.168.1.100");
        NetSDK_IPC_ENTRY e;
        // SN-2 was the second new serial, so it has index 1.
        ASSERT_EQ(s.GetIPCInfo(1, &e), 0);
        std::strcpy(e.LANConfig.IPAddress, "192.168.1.252");
        ASSERT_EQ(s.ModifyIPC(1, &e), 0);
        // This reply carries the old address again, so .252 stays reserved only if assigned
        // addresses are remembered apart from what cameras report.
        FeedDevice(s, "SN-2", "192.168.1.100");  // the camera has not taken it yet: still assigned
        char buf[64];
        // A buffer size of 32 is refused although the address would fit; 33 is the smallest
        // accepted.
        EXPECT_EQ(s.GetOneIPAddress(buf, 32), CSearchIPC::kNoFreeAddress);
        EXPECT_EQ(s.GetOneIPAddress(nullptr, 64), CSearchIPC::kNoFreeAddress);
        // Counting down from the top, .254 answers echo, .253 belongs to SN-1 and .252 was
        // assigned to SN-2, which leaves .251. The result is the length of that text, 13.
        int n = s.GetOneIPAddress(buf, 33);
        EXPECT_STREQ(buf, "192.168.1.251");
        EXPECT_EQ(n, 13);
      });
  ORV_EXPECT_NAMESPACE_PASSED(rc);
}

// Sends echo replies that claim to come from `from` to the phone, until stopped.
class ReplyForger {
 public:
  ReplyForger(const char* from, const char* to, uint16_t id, uint16_t seq) {
    // With IPPROTO_RAW the caller supplies the IP header, which is what allows a foreign source
    // address. Linux fills in the header checksum left at zero below.
    fd_ = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    unsigned char p[28] = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, IPPROTO_ICMP};
    uint32_t s = Addr(from), d = Addr(to);
    std::memcpy(p + 12, &s, 4);
    std::memcpy(p + 16, &d, 4);
    std::memcpy(p + 24, &id, 2);
    std::memcpy(p + 26, &seq, 2);
    uint32_t sum = 0;  // type 0, code 0: the checksum over the ICMP part
    for (int i = 20; i < 28; i += 2) sum += static_cast<uint32_t>(p[i] | p[i + 1] << 8);
    // Folds the carries back into 16 bits, twice because the first fold may carry again. For
    // identifier 0x4242 and sequence 7 on a little-endian machine the sum is 0x4249 and the
    // checksum 0xBDB6.
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    uint16_t c = static_cast<uint16_t>(~sum);
    std::memcpy(p + 22, &c, 2);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = d;
    // The packet and destination are captured by value because the constructor's locals are gone
    // while the thread still runs.
    thread_ = std::thread([this, dst, pkt = std::string(reinterpret_cast<char*>(p), sizeof p)] {
      // Sending repeats every 5 ms so that replies keep arriving whenever the ping under test is
      // listening.
      while (!stop_) {
        sendto(fd_, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
        usleep(5000);
      }
    });
  }
  // The order matters: the thread must have ended before the descriptor is closed, or it could
  // send on a number already reused, and destroying a thread still joinable would end the program.
  ~ReplyForger() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(SearchNet, EchoRepliesToOtherRequestsDoNotMakeAnAddressTaken) {
  int rc = netsdktest::RunInNamespace(netsdktest::PhoneNetwork("192.168.1.20/24", "192.168.1.1"), [] {
    {
      // The inner block ends this forger before the next one starts, so the second result can come
      // only from the matching replies.
      ReplyForger stray("192.168.1.200", "192.168.1.20", 0x4242, 7);
      // Without this check a socket that failed to open would send nothing, and the expectation
      // below would hold for the wrong reason.
      ASSERT_TRUE(stray.Ok());
      EXPECT_EQ(PintTest(Addr("192.168.1.200")), 1) << "a reply to another program's ping was taken";
    }
    // The same forger with our identifier and sequence is taken: the check above saw its packets.
    ReplyForger ours("192.168.1.200", "192.168.1.20", 0, 0);
    // Identifier and sequence 0 belong to the first attempt and stay valid for later ones, so the
    // moment a forged reply arrives does not matter.
    EXPECT_EQ(PintTest(Addr("192.168.1.200")), 0);
  });
  ORV_EXPECT_NAMESPACE_PASSED(rc);
}

TEST(SearchNet, RefusedRawSocketFindsNoFreeAddress) {
  int rc = netsdktest::RunInNamespace(netsdktest::PhoneNetwork("192.168.1.20/24", "192.168.1.1"), [] {
    // Version 3 of the capability interface spreads the sets over two 32-bit structures, so the
    // array needs two elements. A pid of 0 means the calling thread.
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2] = {};
    ASSERT_EQ(syscall(SYS_capget, &h, d), 0);
    d[0].effective &= ~(1u << CAP_NET_RAW);
    // The permitted bit must go too, or the thread could raise the capability again.
    d[0].permitted &= ~(1u << CAP_NET_RAW);
    ASSERT_EQ(syscall(SYS_capset, &h, d), 0);
    // The third result of the ping: 0 is answered, 1 is no answer, and -1 means it could not be
    // tried, which must not count as a free address.
    EXPECT_EQ(PintTest(Addr("192.168.1.200")), -1);
    CSearchIPC s;
    // Starts as a non-empty text so that the empty result below shows the buffer was cleared.
    char buf[64] = "x";
    EXPECT_EQ(s.GetOneIPAddress(buf, sizeof buf), CSearchIPC::kNoFreeAddress);
    EXPECT_STREQ(buf, "") << "the phone's own address is no free address";
  });
  ORV_EXPECT_NAMESPACE_PASSED(rc);
}

}  // namespace
