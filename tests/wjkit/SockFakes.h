// Stand-ins around the connection manager: a recording session layer above it,
// a recording driver below it, a recording manager above a driver, and plain
// UDP end points for the driver tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/transport/wjSockDriv.h"
#include "p2p/transport/wjSocketProc.h"

namespace socktest {

// Polls until pred holds; the bound only keeps a broken build from hanging.
template <typename P>
bool WaitFor(P pred, int ms = 10000) {
  // The default of 10000 makes 2000 tries with 5 ms between them. Below 5 ms the loop is skipped
  // and pred is asked just once.
  for (int i = 0; i < ms / 5; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look after the last sleep, so that a condition met during it still counts.
  return pred();
}

// Waits until a driver's socket is readable and hands it over as the socket thread would.
template <typename D>
bool PumpDriver(D& d, uint32_t nowMs = 0, int ms = 5000) {
  pollfd p{d.Socket(), POLLIN, 0};
  // Anything but 1 is a timeout (0) or a poll error (-1); SelectProc is then not called, so the
  // driver never sees a read event without a socket that poll reported.
  if (poll(&p, 1, ms) != 1) return false;
  d.SelectProc(static_cast<uint32_t>(d.Socket()), WJ_SOCK_EVENT_READ, 0, nowMs);
  return true;
}

// The IPv4 address goes into the last of the four address words in network byte order, as
// inet_pton writes it, and the other three stay zero; the port is kept in host order. Text that
// does not parse leaves the address zero.
inline WJ_ADDR_S V4(const char* ip, uint16_t port, uint16_t second = 0) {
  WJ_ADDR_S a{};
  inet_pton(AF_INET, ip, &a.address[3]);
  a.port = port;
  a.second = second;
  return a;
}

// An IPv6 address fills all four words, so the last word alone does not identify it as it does for
// V4.
inline WJ_ADDR_S V6(const char* ip, uint16_t port) {
  WJ_ADDR_S a{};
  inet_pton(AF_INET6, ip, a.address);
  a.port = port;
  return a;
}

// Compares all 16 address bytes and the port but leaves out second, so two addresses that differ
// only there count as the same.
inline bool Same(const WJ_ADDR_S& a, const WJ_ADDR_S& b) {
  return std::memcmp(a.address, b.address, 16) == 0 && a.port == b.port;
}

inline std::string Str(const WJ_ADDR_S& a) {
  char buf[80];
  wjAddrToReadable(&a, buf, sizeof buf);
  return buf;
}

using Bytes = std::vector<uint8_t>;

// Copies the bytes from offset up to offset + length, without the room in front: offset 64 and
// length 5 give bytes 64 to 68. The copy stays valid when the caller reuses its block.
inline Bytes Payload(const WJ_BUF_S& b) { return Bytes(b.data + b.offset, b.data + b.offset + b.length); }

// The session layer: records what the manager hands up.
class FakeSink : public IWJSocketSink {
 public:
  struct Data {
    WJ_ADDR_S from;
    Bytes bytes;
    uint32_t session;
  };
  // The recording calls and the getters take the same lock, because a manager may call up from its
  // own thread while the test reads.
  void SockEventData(WJ_ADDR_S& source, WJ_BUF_S& packet, uint32_t session) override {
    std::lock_guard<std::mutex> l(m);
    data.push_back({source, Payload(packet), session});
  }
  void SockEventConnect(uint32_t session, uint32_t param) override {
    std::lock_guard<std::mutex> l(m);
    connects.push_back(session);
  }
  uint32_t ReportPush(uint32_t slot, uint32_t code) override {
    std::lock_guard<std::mutex> l(m);
    reports.push_back(code);
    return 1;
  }
  void SocketThreadStatus(uint32_t started) override {
    std::lock_guard<std::mutex> l(m);
    status.push_back(started);
  }
  // Returns a copy made under the lock, so the test can walk through it while further packets are
  // being recorded.
  std::vector<Data> Received() {
    std::lock_guard<std::mutex> l(m);
    return data;
  }
  size_t DataCount() {
    std::lock_guard<std::mutex> l(m);
    return data.size();
  }
  std::vector<uint32_t> Status() {
    std::lock_guard<std::mutex> l(m);
    return status;
  }
  std::vector<uint32_t> Connects() {
    std::lock_guard<std::mutex> l(m);
    return connects;
  }
  std::vector<uint32_t> Reports() {
    std::lock_guard<std::mutex> l(m);
    return reports;
  }

 private:
  std::mutex m;
  std::vector<Data> data;
  std::vector<uint32_t> connects, reports, status;
};

// A driver: records the calls and lets a test play its up-calls.
class FakeDriv : public IWJSocketDriv {
 public:
  struct Sent {
    WJ_ADDR_S to;
    Bytes bytes;
    bool hasVia;
    WJ_ADDR_S via;
    uint32_t pathFlag;
  };
  struct Msg {
    uint32_t command, p1, p2;
  };

  // The offset makes the answer differ from the argument: 3 gives 1003, so a test can see that the
  // value came through the driver.
  uint32_t GetPrivate(uint32_t arg) override { return 1000 + arg; }
  uint32_t Initialize(IWJSocketProc* p, uint32_t server, uint32_t size) override {
    std::lock_guard<std::mutex> l(m);
    // Kept so that a test can make the driver's up-calls itself; it is null until Initialize has
    // run.
    proc = p;
    serverMode = server;
    inits++;
    return initResult;
  }
  void Clean() override {
    std::lock_guard<std::mutex> l(m);
    cleans++;
  }
  uint32_t Enable(uint32_t type, uint32_t on) override {
    std::lock_guard<std::mutex> l(m);
    // Type and switch packed into one number: type 2 gives 21 for on and 20 for off. This reads
    // back clearly as long as on is 0 or 1.
    enables.push_back(type * 10 + on);
    // enableResult applies to switching on only; switching off answers 1 whatever the test has
    // set.
    return on ? enableResult : 1;
  }
  int32_t Send(const WJ_ADDR_S* peer, const WJ_BUF_S* buf, const WJ_ADDR_S* via, uint32_t pathFlag) override {
    std::lock_guard<std::mutex> l(m);
    // hasVia keeps a missing via apart from an all-zero one, since both leave the same bytes in
    // the via field.
    sent.push_back({*peer, Payload(*buf), via != nullptr, via ? *via : WJ_ADDR_S{}, pathFlag});
    return static_cast<int32_t>(buf->length);
  }
  uint32_t GetPeerInfo(const WJ_ADDR_S*, uint32_t* through, WJ_ADDR_S* l1, WJ_ADDR_S* r1, WJ_ADDR_S* p1) override {
    // Each output is optional and filled only when asked for. Through is a fixed 77 and the local
    // address is infoLocal, which a test sets beforehand; this call takes no lock.
    if (through) *through = 77;
    if (l1) *l1 = infoLocal;
    if (r1) *r1 = WJ_ADDR_S{};
    if (p1) *p1 = WJ_ADDR_S{};
    return 1;
  }
  void Tunnel(const WJ_ADDR_S*, const WJ_ADDR_S*, const WJ_ADDR_S*) override {}
  void Delete(const WJ_ADDR_S* peer) override {
    std::lock_guard<std::mutex> l(m);
    deleted.push_back(*peer);
  }
  uint32_t SetInitProxy(const WJ_ADDR_S* a) override {
    std::lock_guard<std::mutex> l(m);
    proxy = *a;
    return 1;
  }
  uint32_t SetLocalAddr(const WJ_ADDR_S* a) override {
    std::lock_guard<std::mutex> l(m);
    local = *a;
    return 1;
  }
  void SelectProc(uint32_t socket, uint32_t events, uint32_t param, uint32_t) override {
    std::lock_guard<std::mutex> l(m);
    selects.push_back(socket);
  }
  void MessageProc(uint32_t command, uint32_t p1, uint32_t p2) override {
    std::lock_guard<std::mutex> l(m);
    messages.push_back({command, p1, p2});
  }
  void TimerProc(uint32_t) override {
    std::lock_guard<std::mutex> l(m);
    timers++;
  }

  std::vector<Sent> Sends() {
    std::lock_guard<std::mutex> l(m);
    return sent;
  }
  std::vector<Msg> Messages() {
    std::lock_guard<std::mutex> l(m);
    return messages;
  }
  std::vector<uint32_t> Enables() {
    std::lock_guard<std::mutex> l(m);
    return enables;
  }
  std::vector<uint32_t> Selects() {
    std::lock_guard<std::mutex> l(m);
    return selects;
  }
  uint32_t Timers() {
    std::lock_guard<std::mutex> l(m);
    return timers;
  }
  // Empties the sends only; the other records and counters go on from where they were.
  void ClearSends() {
    std::lock_guard<std::mutex> l(m);
    sent.clear();
  }

  // Public with the records, because deleted, proxy, local and the init and clean counts have no
  // getter: a test that reads them while another thread calls the driver has to take this lock
  // itself.
  std::mutex m;
  IWJSocketProc* proc = nullptr;
  uint32_t serverMode = 0, inits = 0, cleans = 0, timers = 0;
  uint32_t initResult = 1, enableResult = 1;
  WJ_ADDR_S proxy{}, local{}, infoLocal{};
  std::vector<uint32_t> enables, selects;
  std::vector<Sent> sent;
  std::vector<Msg> messages;
  std::vector<WJ_ADDR_S> deleted;
};

// The manager as a driver sees it.
class FakeProc : public IWJSocketProc {
 public:
  struct Data {
    uint32_t type;
    WJ_ADDR_S from;
    Bytes bytes;
    uint32_t interval;
  };
  struct Post {
    uint32_t target, command, p1, p2;
  };
  void OnAddrUpdate(uint32_t type, const WJ_ADDR_S* a) override {
    std::lock_guard<std::mutex> l(m);
    // updates and updateNull grow together, so index i describes one call in both. A null address
    // is stored as zeros with the flag set, which tells it from a real all-zero address.
    updates.push_back(a ? *a : WJ_ADDR_S{});
    updateNull.push_back(a == nullptr);
  }
  void OnSetSock(uint32_t type, uint32_t socket, uint32_t events, uint32_t param) override {
    std::lock_guard<std::mutex> l(m);
    // Appends each call, also one with events 0, so socks is the history of registrations and not
    // the set now in force.
    socks.push_back({type, socket, events, param});
  }
  uint32_t OnData(uint32_t type, const WJ_ADDR_S* from, const WJ_BUF_S* buf, uint32_t interval) override {
    std::lock_guard<std::mutex> l(m);
    data.push_back({type, *from, Payload(*buf), interval});
    return dataResult;
  }
  // Zero means that no relay is on offer, the same end mark that the search in Pump returns.
  uint32_t OnGetRelay(uint32_t, uint32_t, uint32_t, WJ_ADDR_S*) override { return 0; }
  uint32_t OnPostMessage(uint32_t target, uint32_t command, uint32_t p1, uint32_t p2) override {
    std::lock_guard<std::mutex> l(m);
    // Only recorded: nothing here runs the driver's MessageProc, so a test that wants the message
    // handled has to pass it on.
    posts.push_back({target, command, p1, p2});
    return 1;
  }
  void OnConnect(uint32_t type, const WJ_ADDR_S* peer, uint32_t action) override {
    std::lock_guard<std::mutex> l(m);
    connects.push_back({*peer, action});
  }
  struct Connect {
    WJ_ADDR_S peer;
    uint32_t action;
  };

  std::mutex m;
  std::vector<Connect> connects;
  std::vector<WJ_ADDR_S> updates;
  std::vector<bool> updateNull;
  std::vector<CWJSocketProc::SOCK_S> socks;
  std::vector<Data> data;
  std::vector<Post> posts;
  uint32_t dataResult = 0;
};

// A plain UDP end point on loopback.
class Udp {
 public:
  explicit Udp(const char* ip = "127.0.0.1", int family = AF_INET) : fam(family) {
    fd = socket(family, SOCK_DGRAM, 0);
    if (family == AF_INET) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      inet_pton(AF_INET, ip, &sa.sin_addr);
      // The port is still zero here, so the system picks a free one and end points in parallel
      // tests do not collide.
      bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      // Only the socket knows the port it was given, so it is read back and turned to host order
      // for addr, which others can then send to.
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      addr = V4(ip, ntohs(sa.sin_port));
    } else {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      inet_pton(AF_INET6, ip, &sa.sin6_addr);
      bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      addr = V6(ip, ntohs(sa.sin6_port));
    }
  }
  ~Udp() { close(fd); }
  // A copy would hold the same descriptor, and the first of the two to be destroyed would close it
  // under the other.
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  ssize_t SendTo(const WJ_ADDR_S& to, const Bytes& b) {
    if (fam == AF_INET) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      // The address word is already in network order and is taken as it is; only the port needs
      // htons. The family is that of this socket, so an IPv6 target given to an IPv4 end point
      // would lose its first three words.
      sa.sin_addr.s_addr = to.address[3];
      sa.sin_port = htons(to.port);
      return sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(&sa.sin6_addr, to.address, 16);
    sa.sin6_port = htons(to.port);
    return sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }

  // Waits for one datagram; false when none comes in time.
  bool Recv(Bytes* out, int ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    uint8_t buf[4096];
    // A datagram longer than 4096 bytes is cut to that size and its rest is lost. An empty one
    // gives n = 0 and counts as received, with out emptied; on failure out is left as it was.
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return false;
    out->assign(buf, buf + n);
    return true;
  }

  int fd;
  int fam;
  WJ_ADDR_S addr;
};

}  // namespace socktest

// White-box access to the manager's private state.
class CWJSocketProcTest {
 public:
  static void SetMain(CWJSocketProc& p, uint32_t type, const WJ_ADDR_S& main) {
    // Type and address change under one guard, so that code holding the same lock cannot see the
    // new type with the old address.
    CWJProcLock::Guard g(p.m_Env.Lock());
    p.m_Path.m_uMainType = type;
    p.m_Path.m_AddrMain = main;
  }
  static void SetPeerOwn(CWJSocketProc& p, CWJSocketProc::SOCK_PEER_S* peer, const WJ_ADDR_S& own) {
    // The guard covers the write to the entry, not its lifetime: peer has to point to an entry
    // that still exists. The same holds for the other helpers that take a peer.
    CWJProcLock::Guard g(p.m_Env.Lock());
    peer->addrOwn = own;
  }
  static uint32_t PeerType(CWJSocketProc& p, CWJSocketProc::SOCK_PEER_S* peer) {
    CWJProcLock::Guard g(p.m_Env.Lock());
    return peer->type;
  }
  static void SetTrying(CWJSocketProc& p, CWJSocketProc::SOCK_PEER_S* peer, uint32_t t) {
    CWJProcLock::Guard g(p.m_Env.Lock());
    peer->trying = t;
  }
  static uint32_t Trying(CWJSocketProc& p, CWJSocketProc::SOCK_PEER_S* peer) {
    CWJProcLock::Guard g(p.m_Env.Lock());
    return peer->trying;
  }
  static uint32_t BackPending(CWJSocketProc& p) {
    CWJProcLock::Guard g(p.m_Env.Lock());
    // Pending takes the guard's token, so the guard must be in scope for the call; the count is
    // the one at that moment and may change once the lock is released.
    return p.m_Back.Pending(g.Token());
  }
  static uint32_t BackBuckets(CWJSocketProc& p) {
    CWJProcLock::Guard g(p.m_Env.Lock());
    return p.m_Back.Buckets(g.Token());
  }
  static uint32_t TryTime(CWJSocketProc& p, uint32_t t) { return p.m_Drivers.TryTime(t); }
  // Takes the message socket away (or gives it back): every post then fails.
  static int SwapMsgSocket(CWJSocketProc& p, int fd) { return p.m_Port.Swap(fd); }
  static int DriverSocket(CWJSocketProc& p, uint32_t which) {
    return p.m_Drivers.Socket(which);
  }
  // The one-second tick as the socket thread runs it.
  static void Tick(CWJSocketProc& p) { p.m_Loop.Tick(); }
};
