// The kit's sessions side by side with TCP on loopback and with a reliable
// ordered ENet channel through the same user-space forwarder, in one run:
// bulk goodput at priority 0 and 3 with two queue settings, priority-0 latency
// while priority 3 is saturated, a camera-rate stream over a lossy 50 ms link,
// CPU seconds per MB, and context switches and futex calls of the whole
// process per datagram the forwarder carried. Prints "BENCH|name|ours|reference|ratio|note" lines.
#include <arpa/inet.h>
#include <enet/enet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/kit/BenchTime.h"
#include "p2p/transport/wjSocket.h"
#include "sim/UdpLossySim.h"

namespace {

using benchtime::Clock;
using benchtime::Counts;
using benchtime::CpuSeconds;
using benchtime::Now;

// Opened in main before any thread starts, so that it counts them all.
benchtime::FutexCounter* g_futex = nullptr;

// The IPv4 address goes into the last of the address words in network byte order and the rest stay
// zero, while the port is kept in host order. Sock below relies on exactly this split.
WJ_ADDR_S Addr(const char* ip, uint16_t port) {
  WJ_ADDR_S a{};
  inet_pton(AF_INET, ip, &a.address[3]);
  a.port = port;
  return a;
}

// Copies the address word as it is, since Addr left it in network order, and swaps the port alone.
sockaddr_in Sock(const WJ_ADDR_S& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = a.address[3];
  s.sin_port = htons(a.port);
  return s;
}

// Every message starts with its number and the time it was handed over.
struct Stamp {
  // Summarise compares this with the position of arrival to check the order.
  uint32_t index;
  // Seconds on the steady clock. Both ends run in one process, so subtracting this from the
  // arrival time gives a true one-way latency.
  double sent;
};

// Filled by a receiving thread while the measuring thread polls it, so m must be held for list,
// latency and bytes alike. One entry is added to both vectors per message.
struct Arrivals {
  std::mutex m;
  std::vector<std::pair<uint32_t, double>> list;  // index, arrival time
  std::vector<double> latency;
  uint64_t bytes = 0;
  void Add(const uint8_t* data, size_t n) {
    Stamp s{};
    // The copy avoids reading a Stamp through a pointer that may be misaligned. A message too
    // short for a stamp is still counted, with index 0 and a sent time of 0.
    if (n >= sizeof s) std::memcpy(&s, data, sizeof s);
    // The time is taken before the lock, so waiting for a thread that is polling the list does not
    // count as latency.
    double t = Now();
    std::lock_guard<std::mutex> lock(m);
    bytes += n;
    list.emplace_back(s.index, t);
    latency.push_back(t - s.sent);
  }
};

// The node above one session layer: accepts the peer, takes every message.
class BenchNode : public IWJSocketNode {
 public:
  // The accepting side gets its session here: NEW adds the peer named by p2 and returns 0 when
  // that is refused. The connecting side gets its slot from KitLink instead. Received data is
  // sorted by priority into the two lists the measurements read.
  uint32_t SocketProc(uint32_t code, uint32_t priority, uint32_t, uint32_t, uint32_t, uint32_t p2) override {
    if (code == WJ_SOCK_EVENT_NEW) {
      int32_t s = sock->Add(nullptr, p2, 0x10000);
      if (s < 0) return 0;
      slot = s;
      return 1;
    }
    if (code == WJ_SOCK_EVENT_CONNECT) connected = true;
    if (code == WJ_SOCK_EVENT_ACK) {
      // What a sender waiting for room waits on, as the node's owner is told.
      std::lock_guard<std::mutex> lock(ackMutex);
      // Counted under the mutex that KitLink::Send holds when it samples and compares the number,
      // so an acknowledgement cannot slip in unseen between its check and its wait.
      ++acks;
      ackCond.notify_all();
    }
    // Until a slot is known there is no session to read from, so the event is passed over. Each
    // event takes one message.
    if (code == WJ_SOCK_EVENT_RECEIVE && slot >= 0) {
      tagWJ_SK_BUF_S b{};
      b.uCode = 0xFFFF;
      b.uPriority = priority;
      b.uLength = static_cast<uint32_t>(room.size());
      b.pData = room.data();
      int32_t n = sock->Receive(static_cast<uint32_t>(slot), b, 0);
      // Priority 0 goes to urgent and the others to arrivals, the same split as ENet's channel 0
      // and channel 1 in ServeB. KitBulk has to pick its list by this rule.
      if (n > 0) (b.uPriority == 0 ? urgent : arrivals).Add(room.data(), static_cast<size_t>(n));
    }
    return 1;
  }
  void SocketTimer(uint32_t) override {}
  void SocketThreadStatus(uint32_t) override {}
  CWJSocket* sock = nullptr;
  // Written by SocketProc on the accepting side and by KitLink's constructor on the connecting
  // side, hence atomic; -1 means no session yet.
  std::atomic<int32_t> slot{-1};
  std::atomic<bool> connected{false};
  std::mutex ackMutex;
  std::condition_variable ackCond;
  uint64_t acks = 0;
  // One buffer of 1 MiB, reused for each message and well above the largest one sent here (20000
  // bytes). Arrivals::Add keeps no pointer into it.
  std::vector<uint8_t> room = std::vector<uint8_t>(1 << 20);
  Arrivals arrivals, urgent;
};

// One end of a kit connection. The node is attached and the configuration set before Initialize,
// and ok becomes true only once the local port is known, because KitLink has to give that port to
// the forwarder.
struct KitSide {
  KitSide(const char* ip, const char* name, const uint16_t* queues) {
    node.sock = &sock;
    sock.Attach(&node);
    CWJSocket::CFG_S cfg{};
    cfg.v[CWJSocket::CFG_SIDE] = 1;
    // With null queues the loop does not run and the queue entries of the configuration stay as
    // initialised; these are the runs main reports as default queues.
    for (int p = 0; p < 4 && queues; ++p) {
      cfg.v[CWJSocket::CFG_SENDQ + p] = queues[p];
      // The receive queue is half as long again as the send queue: 128 gives 192, 256 gives 384.
      cfg.v[CWJSocket::CFG_RECVQ + p] = static_cast<uint16_t>(queues[p] + queues[p] / 2);
    }
    sock.SetConfig(cfg);
    WJ_ADDR_S local = Addr(ip, 0);
    sock.SetAddr(&local);
    ok = sock.Initialize() && sock.SetName(name);
    // The address was set with port 0, so the real port has to be asked for. The poll ends when a
    // port appears or after 2000 tries of at least 1 ms each, about two seconds or more.
    for (int k = 0; ok && k < 2000 && !(sock.GetAddr(&bound, 0) && bound.port); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ok = ok && bound.port != 0;
  }
  ~KitSide() { sock.Clean(); }
  // Declared before sock so that it is destroyed after it: sock holds a pointer to this node.
  BenchNode node;
  CWJSocket sock;
  WJ_ADDR_S bound{};
  bool ok = false;
};

// A pair of session layers joined through the forwarder.
struct KitLink {
  // Both ends must be bound before the forwarder starts, as it needs their ports. Only a adds a
  // session, addressed to the forwarder's port; b accepts it in SocketProc.
  KitLink(const uint16_t* queues, const orvsim::UdpLinkFaults& faults)
      : a("127.0.16.2", "bench-a", queues), b("127.0.16.3", "bench-b", queues) {
    if (!a.ok || !b.ok || !link.Start("127.0.16.1", Sock(a.bound), Sock(b.bound))) return;
    link.SetFaults(faults);
    WJ_ADDR_S via = Addr("127.0.16.1", link.PortA());
    slot = a.sock.Add(&via, 0, 0x10000);
    // The node needs the slot as well, because SocketProc reads messages through it.
    a.node.slot = slot;
    auto end = Now() + 20;
    // Both ends must report the connection, or a measurement could start in the middle of the
    // handshake. After 20 seconds the link is given up and ok stays false.
    while (Now() < end && !(a.node.connected && b.node.connected))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ok = slot >= 0 && a.node.connected && b.node.connected;
  }
  // Queues the message, waiting for room as long as it takes: room comes with
  // an acknowledgement, so a refused send waits for the next one (the short
  // time-out only keeps a lost wake-up from stalling the run).
  bool Send(uint32_t priority, std::vector<uint8_t>& msg, double deadline) {
    tagWJ_SK_BUF_S b{};
    b.uPriority = priority;
    b.uLength = static_cast<uint32_t>(msg.size());
    b.pData = msg.data();
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard<std::mutex> lock(a.node.ackMutex);
        // The count is sampled before the attempt. If it was 7 and an acknowledgement makes it 8
        // between the refusal and the wait below, the predicate is already true and the wait
        // returns at once.
        seen = a.node.acks;
      }
      if (a.sock.Send(static_cast<uint32_t>(slot), b, 0) > 0) return true;
      // The deadline is looked at only after a refusal, so a message gets at least one attempt
      // even when the deadline has passed.
      if (Now() > deadline) return false;
      std::unique_lock<std::mutex> lock(a.node.ackMutex);
      a.node.ackCond.wait_for(lock, std::chrono::milliseconds(5), [&] { return a.node.acks != seen; });
    }
  }
  KitSide a, b;
  orvsim::UdpLossySim link;
  int32_t slot = -1;
  bool ok = false;
};

// ENet's reliable ordered channel between two hosts through the forwarder; each
// host is served on a thread of its own, the sender's from a queue it fills.
struct EnetLink {
  // Sets up hosts, forwarder and connection on the calling thread and only then starts the two
  // service threads. ENet hosts are not thread-safe, so from that point each host is touched by
  // its own thread until the destructor has joined both.
  explicit EnetLink(const orvsim::UdpLinkFaults& faults) {
    ENetAddress as{}, bs{};
    enet_address_set_host_ip(&as, "127.0.16.5");
    enet_address_set_host_ip(&bs, "127.0.16.6");
    as.port = bs.port = 0;
    // One peer, two channels and no bandwidth limit in either direction. Channel 0 carries the
    // urgent messages, channel 1 the bulk.
    hostA = enet_host_create(&as, 1, 2, 0, 0);
    hostB = enet_host_create(&bs, 1, 2, 0, 0);
    if (!hostA || !hostB) return;
    ENetAddress ba{}, bb{};
    // The hosts were bound to port 0, so the ports the system chose are read back from their
    // sockets; only the port is used from the result.
    enet_socket_get_address(hostA->socket, &ba);
    enet_socket_get_address(hostB->socket, &bb);
    WJ_ADDR_S wa = Addr("127.0.16.5", ba.port), wb = Addr("127.0.16.6", bb.port);
    if (!link.Start("127.0.16.4", Sock(wa), Sock(wb))) return;
    link.SetFaults(faults);
    ENetAddress via{};
    enet_address_set_host_ip(&via, "127.0.16.4");
    via.port = link.PortA();
    // This only starts the handshake; it completes once both hosts are being serviced.
    peer = enet_host_connect(hostA, &via, 2, 0);
    // Has to be set before the threads start, or their loops would end at once.
    run = true;
    threadB = std::thread([this] { ServeB(); });
    threadA = std::thread([this] { ServeA(); });
    auto end = Now() + 20;
    while (Now() < end && !(connectedA && connectedB)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ok = connectedA && connectedB;
  }
  // Joins the threads before destroying the hosts they service. The null checks matter because a
  // constructor that returned early leaves a fully built object, so this still runs.
  ~EnetLink() {
    run = false;
    if (threadA.joinable()) threadA.join();
    if (threadB.joinable()) threadB.join();
    link.Stop();
    if (hostA) enet_host_destroy(hostA);
    if (hostB) enet_host_destroy(hostB);
  }
  void ServeA() {
    while (run) {
      {
        std::lock_guard<std::mutex> lock(m);
        // Messages stay in the outbox until the connection is up, then all of them are handed to
        // ENet in one pass.
        while (!outbox.empty() && connectedA) {
          auto& o = outbox.front();
          // With these flags ENet copies the data, so the outbox entry may be erased right after.
          ENetPacket* p = enet_packet_create(o.second.data(), o.second.size(), ENET_PACKET_FLAG_RELIABLE);
          enet_peer_send(peer, o.first, p);
          outbox.erase(outbox.begin());
        }
      }
      ENetEvent e;
      // The 1 ms time-out limits how long a quiet host keeps this thread from looking at run and
      // the outbox again.
      while (enet_host_service(hostA, &e, 1) > 0) {
        if (e.type == ENET_EVENT_TYPE_CONNECT) connectedA = true;
        if (e.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(e.packet);
      }
    }
  }
  // The receiving end: records each message by channel and then destroys the packet, which belongs
  // to the caller after a receive event.
  void ServeB() {
    while (run) {
      ENetEvent e;
      while (enet_host_service(hostB, &e, 1) > 0) {
        if (e.type == ENET_EVENT_TYPE_CONNECT) connectedB = true;
        if (e.type == ENET_EVENT_TYPE_RECEIVE) {
          (e.channelID == 0 ? urgent : arrivals).Add(e.packet->data, e.packet->dataLength);
          enet_packet_destroy(e.packet);
        }
      }
    }
  }
  // Copies the message and returns without waiting for room, unlike KitLink::Send. The stamp is
  // already in the message, so time spent in the outbox counts as latency.
  void Send(uint8_t channel, const std::vector<uint8_t>& msg) {
    std::lock_guard<std::mutex> lock(m);
    outbox.emplace_back(channel, msg);
  }
  // Counts messages not yet handed to ENet; what ENet itself holds queued is not included.
  size_t Waiting() {
    std::lock_guard<std::mutex> lock(m);
    return outbox.size();
  }
  ENetHost* hostA = nullptr;
  ENetHost* hostB = nullptr;
  ENetPeer* peer = nullptr;
  orvsim::UdpLossySim link;
  std::atomic<bool> run{false}, connectedA{false}, connectedB{false};
  std::thread threadA, threadB;
  std::mutex m;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> outbox;
  Arrivals arrivals, urgent;
  bool ok = false;
};

// Waits until `count` messages arrived or `seconds` passed.
void WaitCount(Arrivals& in, size_t count, double seconds) {
  // A time-out is not reported, so callers check the number of arrivals themselves. The lock is
  // released before each sleep to let the receiver add.
  for (double end = Now() + seconds; Now() < end;) {
    {
      std::lock_guard<std::mutex> lock(in.m);
      if (in.list.size() >= count) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The size must be at least sizeof(Stamp); the smallest used here is 100. The time is taken here,
// so any wait for room in a send queue is part of the measured latency.
std::vector<uint8_t> Message(uint32_t index, size_t size) {
  std::vector<uint8_t> m(size, static_cast<uint8_t>(index));
  Stamp s{index, Now()};
  std::memcpy(m.data(), &s, sizeof s);
  return m;
}

const size_t kBulkMsg = 16000;
const size_t kBulkBytes = 1500 * kBulkMsg;  // 24 MB in whole messages

// Megabytes of 1e6 bytes per second, not megabits: 24 MB in 0.2 s is 120. A futex figure of -1
// means it was not counted.
struct Result {
  double mbps = 0;
  double cpuPerMb = 0;
  bool ok = false;
  // Per datagram the forwarder carried, both ways: switches and futex calls of
  // the whole process (forwarder included, which costs both sides the same).
  double switchesPerDgram = 0, futexPerDgram = -1;
  void Count(const Counts& c, uint64_t datagrams) {
    // Without datagrams the defaults stand, which avoids a division by zero. Otherwise 3000
    // switches over 6000 datagrams give 0.5.
    if (!datagrams) return;
    switchesPerDgram = c.switches / static_cast<double>(datagrams);
    futexPerDgram = c.futex >= 0 ? c.futex / static_cast<double>(datagrams) : -1;
  }
};

// Times the transfer from the first message built to the last byte received over a link without
// faults. Sending and waiting share one deadline of 120 seconds; if a send runs past it, the
// result stays not ok.
Result KitBulk(const uint16_t* queues, uint32_t priority) {
  KitLink k(queues, orvsim::UdpLinkFaults{});
  Result r;
  if (!k.ok) return r;
  size_t n = kBulkBytes / kBulkMsg;
  // The starting values are taken after the link is up, so connecting is not charged to the
  // transfer.
  Counts c0 = Counts::Take(*g_futex);
  uint64_t f0 = k.link.Forwarded();
  double cpu0 = CpuSeconds(), t0 = Now(), deadline = t0 + 120;
  for (size_t i = 0; i < n; ++i) {
    auto m = Message(static_cast<uint32_t>(i), kBulkMsg);
    if (!k.Send(priority, m, deadline)) return r;
  }
  Arrivals& in = priority == 0 ? k.b.node.urgent : k.b.node.arrivals;
  while (Now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(in.m);
      // Comparing bytes exactly works because kBulkBytes is a whole number of messages: 1500 of
      // 16000.
      if (in.bytes >= n * kBulkMsg) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  double t = Now() - t0, cpu = CpuSeconds() - cpu0;
  r.Count(Counts::Take(*g_futex).Since(c0), k.link.Forwarded() - f0);
  std::lock_guard<std::mutex> lock(in.m);
  r.ok = in.bytes >= n * kBulkMsg;
  r.mbps = in.bytes / t / 1e6;
  r.cpuPerMb = cpu / (in.bytes / 1e6);
  return r;
}

// The same transfer as KitBulk over ENet's channel 1. All 1500 messages go into the outbox without
// waiting, so completion is judged by the receiver's byte count alone.
Result EnetBulk() {
  EnetLink e(orvsim::UdpLinkFaults{});
  Result r;
  if (!e.ok) return r;
  size_t n = kBulkBytes / kBulkMsg;
  Counts c0 = Counts::Take(*g_futex);
  uint64_t f0 = e.link.Forwarded();
  double cpu0 = CpuSeconds(), t0 = Now(), deadline = t0 + 120;
  for (size_t i = 0; i < n; ++i) e.Send(1, Message(static_cast<uint32_t>(i), kBulkMsg));
  while (Now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(e.arrivals.m);
      if (e.arrivals.bytes >= n * kBulkMsg) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  double t = Now() - t0, cpu = CpuSeconds() - cpu0;
  r.Count(Counts::Take(*g_futex).Since(c0), e.link.Forwarded() - f0);
  std::lock_guard<std::mutex> lock(e.arrivals.m);
  r.ok = e.arrivals.bytes >= n * kBulkMsg;
  r.mbps = e.arrivals.bytes / t / 1e6;
  r.cpuPerMb = cpu / (e.arrivals.bytes / 1e6);
  return r;
}

// The plain TCP reference, without the forwarder, so the figures per datagram keep their defaults.
Result TcpBulk() {
  Result r;
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.16.7", &a.sin_addr);
  socklen_t len = sizeof a;
  // Binding with port 0 lets the system choose; getsockname writes the chosen port into a, which
  // connect then uses.
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(ls, 1) ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len)) {
    close(ls);
    return r;
  }
  int c = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a)) {
    close(ls);
    close(c);
    return r;
  }
  // One thread can connect first and accept afterwards, since the kernel completes the handshake
  // for a listening socket.
  int s = accept(ls, nullptr, nullptr);
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  double cpu0 = CpuSeconds(), t0 = Now();
  std::thread reader([&] {
    std::vector<uint8_t> buf(1 << 16);
    size_t got = 0;
    while (got < kBulkBytes) {
      ssize_t n = read(s, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // Written by the reader thread and read by the caller only after the join.
    r.ok = got >= kBulkBytes;
  });
  size_t n = kBulkBytes / kBulkMsg;
  for (size_t i = 0; i < n; ++i) {
    auto m = Message(static_cast<uint32_t>(i), kBulkMsg);
    size_t off = 0;
    // A write may take part of the message: if 10000 of 16000 bytes go, the next round sends the
    // remaining 6000.
    while (off < m.size()) {
      ssize_t w = write(c, m.data() + off, m.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
  }
  // The clock is read after the join, so the time includes receiving the last byte.
  reader.join();
  double t = Now() - t0, cpu = CpuSeconds() - cpu0;
  r.mbps = kBulkBytes / t / 1e6;
  r.cpuPerMb = cpu / (kBulkBytes / 1e6);
  close(c);
  close(s);
  close(ls);
  return r;
}

// Nearest rank on a sorted copy; the caller's list keeps its order. For 100 values, 0.5 gives
// index 50 (49.5 + 0.5) and 0.99 gives index 98 (98.51 cut down). An empty list gives 0.
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

// Small priority-0 messages every 20 ms while priority 3 (channel 1) is kept full.
void Latency(double* ours50, double* ours99, double* enet50, double* enet99) {
  *ours50 = *ours99 = *enet50 = *enet99 = -1;
  {
    // The enclosing block destroys the kit's link before ENet's part begins, so neither loads the
    // process while the other is measured.
    KitLink k(nullptr, orvsim::UdpLinkFaults{});
    if (k.ok) {
      std::atomic<bool> stop{false};
      // Sends until refused and then waits inside Send, which keeps the priority-3 queue full. The
      // stop flag is seen between two sends.
      std::thread bulk([&] {
        for (uint32_t i = 0; !stop; ++i) {
          auto m = Message(i, kBulkMsg);
          if (!k.Send(3, m, Now() + 5)) break;
        }
      });
      for (uint32_t i = 0; i < 100; ++i) {
        auto m = Message(i, 100);
        k.Send(0, m, Now() + 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // Gives the last urgent messages time to arrive while the load is still running.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop = true;
      // The thread uses k, so it must be finished before the link goes out of scope.
      bulk.join();
      std::lock_guard<std::mutex> lock(k.b.node.urgent.m);
      // A percentile over fewer samples would not be comparable, so with even one message absent
      // the results stay at -1, which main reports as a failed run.
      if (k.b.node.urgent.latency.size() == 100) {
        *ours50 = Percentile(k.b.node.urgent.latency, 0.5) * 1e3;
        *ours99 = Percentile(k.b.node.urgent.latency, 0.99) * 1e3;
      }
    }
  }
  EnetLink e(orvsim::UdpLinkFaults{});
  if (!e.ok) return;
  // Every 20 ms the outbox is topped up to eight bulk messages, and the small message then joins
  // the same outbox behind them.
  for (uint32_t i = 0; i < 100; ++i) {
    while (e.Waiting() < 8) e.Send(1, Message(i, kBulkMsg));
    e.Send(0, Message(i, 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  WaitCount(e.urgent, 100, 20);
  std::lock_guard<std::mutex> lock(e.urgent.m);
  if (e.urgent.latency.size() == 100) {
    *enet50 = Percentile(e.urgent.latency, 0.5) * 1e3;
    *enet99 = Percentile(e.urgent.latency, 0.99) * 1e3;
  }
}

struct StreamResult {
  size_t delivered = 0;
  bool inOrder = true;
  double stallMs = 0, p50 = 0, p99 = 0;
};

// The stall is the longest gap between arrivals, the first one counted from the start of the run.
// At a steady 40 ms pace it stays near 40.
StreamResult Summarise(Arrivals& in, size_t frames, double start) {
  StreamResult r;
  std::lock_guard<std::mutex> lock(in.m);
  r.delivered = in.list.size();
  double last = start;
  for (size_t k = 0; k < in.list.size(); ++k) {
    // The k-th arrival must carry index k, so arrivals 0, 2, 1 clear the flag at the second.
    // Frames absent from the end do not clear it; they show in the delivered count.
    if (in.list[k].first != k) r.inOrder = false;
    r.stallMs = std::max(r.stallMs, (in.list[k].second - last) * 1e3);
    last = in.list[k].second;
  }
  r.p50 = Percentile(in.latency, 0.5) * 1e3;
  r.p99 = Percentile(in.latency, 0.99) * 1e3;
  (void)frames;
  return r;
}

// 4 Mbit/s at 25 frames/s: 20000-byte frames every 40 ms, 1 % loss, 25 ms each way.
const orvsim::UdpLinkFaults kCameraLink{10, 0, 25, 0, 4};
// 250 frames at 40 ms make a run of about ten seconds.
const size_t kFrames = 250, kFrameBytes = 20000;

// Hands over one frame every 40 ms and waits for them all.
template <typename SendFrame>
StreamResult PaceFrames(Arrivals& in, SendFrame send) {
  double start = Now();
  for (size_t i = 0; i < kFrames; ++i) {
    // Due times are counted from the start, not from the previous frame, so oversleeping does not
    // add up: frame 100 is due at 4.0 s whatever happened before. A frame already late goes out at
    // once.
    double due = start + i * 0.040;
    while (Now() < due) std::this_thread::sleep_for(std::chrono::microseconds(300));
    send(Message(static_cast<uint32_t>(i), kFrameBytes));
  }
  WaitCount(in, kFrames, 20);
  return Summarise(in, kFrames, start);
}

StreamResult KitStream() {
  const uint16_t queues[4] = {128, 128, 256, 256};
  KitLink k(queues, kCameraLink);
  if (!k.ok) return StreamResult{};
  // The frame is taken by value because KitLink::Send needs a modifiable vector. A frame that
  // finds no room within ten seconds is dropped here and shows in the delivered count.
  return PaceFrames(k.b.node.arrivals, [&](std::vector<uint8_t> m) { k.Send(1, m, Now() + 10); });
}

StreamResult EnetStream() {
  EnetLink e(kCameraLink);
  if (!e.ok) return StreamResult{};
  return PaceFrames(e.arrivals, [&](std::vector<uint8_t> m) { e.Send(1, m); });
}

void Line(const char* name, const Result& ours, const Result& ref, const char* refName) {
  // Returning here also keeps the zero rates of a failed run out of the division below.
  if (!ours.ok || !ref.ok) {
    std::printf("BENCH|%s|-|-|-|run failed (ours %d, %s %d)\n", name, ours.ok, refName, ref.ok);
    return;
  }
  std::printf("BENCH|%s|%.1f MB/s|%.1f MB/s|%.2f|%s; CPU %.4f s/MB ours, %.4f s/MB %s\n", name, ours.mbps, ref.mbps,
              ours.mbps / ref.mbps, refName, ours.cpuPerMb, ref.cpuPerMb, refName);
}

}  // namespace

int main() {
  // Constructed before any other call, since it counts this thread and the threads started after
  // it.
  benchtime::FutexCounter futex;
  g_futex = &futex;
  // Line buffering lets each result appear as it is printed, even when the output goes to a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (enet_initialize() != 0 || !wjTimerInit(68)) {
    std::printf("BENCH|kit|-|-|-|ENet or the kit's timer could not start\n");
    return 0;
  }
  const uint16_t big[4] = {128, 128, 256, 256};
  // The runs follow one another and each tears its link down before returning. CPU time, switches
  // and futex calls are counted for the whole process, so overlapping runs would be charged to
  // each other.
  Result tcp = TcpBulk();
  Result enet = EnetBulk();
  Result p0 = KitBulk(nullptr, 0), p3 = KitBulk(nullptr, 3), p0big = KitBulk(big, 0), p3big = KitBulk(big, 3);
  Line("kit_bulk_p0_default_vs_enet", p0, enet, "ENet");
  Line("kit_bulk_p3_default_vs_enet", p3, enet, "ENet");
  Line("kit_bulk_p0_128_256_vs_enet", p0big, enet, "ENet");
  Line("kit_bulk_p3_128_256_vs_enet", p3big, enet, "ENet");
  Line("kit_bulk_p0_default_vs_tcp", p0, tcp, "TCP");
  Line("kit_bulk_p3_128_256_vs_tcp", p3big, tcp, "TCP");
  if (p0.ok && enet.ok)
    std::printf("BENCH|kit_cpu_per_mb_vs_enet|%.4f s/MB|%.4f s/MB|%.2f|bulk at priority 0, default queues\n",
                p0.cpuPerMb, enet.cpuPerMb, p0.cpuPerMb / enet.cpuPerMb);
  if (p0.ok && enet.ok) {
    std::printf("BENCH|kit_switches_per_datagram_vs_enet|%.2f|%.2f|%.2f|context switches of the process per forwarded "
                "datagram, bulk at priority 0, default queues\n",
                p0.switchesPerDgram, enet.switchesPerDgram,
                enet.switchesPerDgram > 0 ? p0.switchesPerDgram / enet.switchesPerDgram : 0.0);
    char ratio[32] = "-";  // ENet makes next to no futex calls: no ratio then
    // The threshold also covers a count of 0 and the -1 of a closed counter, so neither becomes a
    // divisor.
    if (enet.futexPerDgram >= 0.01) std::snprintf(ratio, sizeof ratio, "%.2f", p0.futexPerDgram / enet.futexPerDgram);
    if (p0.futexPerDgram >= 0 && enet.futexPerDgram >= 0)
      std::printf("BENCH|kit_futex_per_datagram_vs_enet|%.2f|%.2f|%s|futex calls of the process per forwarded "
                  "datagram, bulk at priority 0, default queues\n",
                  p0.futexPerDgram, enet.futexPerDgram, ratio);
    else
      std::printf("BENCH|kit_futex_per_datagram_vs_enet|-|-|-|%s\n", g_futex->Why().c_str());
  }

  double o50, o99, e50, e99;
  Latency(&o50, &o99, &e50, &e99);
  if (o50 >= 0 && e50 >= 0)
    std::printf("BENCH|kit_p0_latency_under_p3_load|%.2f ms p50, %.2f ms p99|%.2f ms p50, %.2f ms p99|%.2f|ENet "
                "channel 0 beside a full channel 1 (ratio of p99)\n",
                o50, o99, e50, e99, o99 / e99);
  else
    std::printf("BENCH|kit_p0_latency_under_p3_load|-|-|-|run failed (ours %.1f, ENet %.1f)\n", o50, e50);

  // KitStream has finished and destroyed its link before EnetStream starts.
  StreamResult ks = KitStream(), es = EnetStream();
  std::printf("BENCH|kit_camera_stream_1pct_50ms|%zu/%zu frames%s, stall %.0f ms, p50 %.0f ms, p99 %.0f ms|"
              "%zu/%zu frames%s, stall %.0f ms, p50 %.0f ms, p99 %.0f ms|%.2f|4 Mbit/s 25 fps, 128/128/256/256 "
              "queues; ratio of p99 latency\n",
              ks.delivered, kFrames, ks.inOrder ? " in order" : " OUT OF ORDER", ks.stallMs, ks.p50, ks.p99,
              es.delivered, kFrames, es.inOrder ? " in order" : " OUT OF ORDER", es.stallMs, es.p50, es.p99,
              es.p99 > 0 ? ks.p99 / es.p99 : 0.0);
  // By now the links have gone out of scope, so no session is left when the timer and ENet are
  // shut down.
  wjTimerClean();
  enet_deinitialize();
  return 0;
}
