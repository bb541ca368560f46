// The session layer's receive cost per fragment when a peer crafts what it
// sends. Two session layers run by hand over the in-memory pipe; the peer opens
// a session (the handshake only, no login) and sends ordinary one-fragment
// messages, so that the receiver has history behind its in-order point. Then it
// fills a receive queue out of order, leaving the in-order slot empty, and sends
// (a) full-size fragments of random contents at random sequence numbers that
// match nothing held, against (b) one fragment it already had received, sent
// again. Both land on the same receiver state, and the receiver's answers are
// swallowed rather than carried: what is timed is the session layer's own work.
// Measured: this thread's CPU time in SockEventData per fragment, at the
// receive-queue sizes a node configures from its defaults (48 and 192).
// Prints "BENCH|name|ours|reference|ratio|note": ours is the crafted
// fragment's cost, the reference the repeat's, both in the same run.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSocketWire.h"
#include "tests/support/SessionPipe.h"

using namespace sessiontest;

namespace {

double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// The receiver's path with a switch that swallows what it sends: while the
// fragments are timed, its answers are not carried, and its loss reports counted.
class SinkEnd : public PipeEnd {
 public:
  using PipeEnd::PipeEnd;
  int32_t PathSend(PEER_S* peer, const WJ_BUF_S& buf) override {
    if (!sink) return PipeEnd::PathSend(peer, buf);
    WJ_SK_ACK_S a{};
    if (wjSkAckRead(buf.data + buf.offset, buf.length, &a) && a.kind == WJ_SK_ACK_KIND_LOSS) ++lossReports;
    return static_cast<int32_t>(buf.length);
  }
  bool sink = false;
  uint64_t lossReports = 0;
};

// One session layer with its node and its end of the pipe (as the tests' Side).
struct Layer {
  Layer(Pipe& pipe, uint32_t host, const char* name, const CWJSocket::CFG_S& cfg) : end(&pipe, Addr(host, 7000)) {
    pipe.Attach(&end);
    end.m_sock = &sock;
    node.sock = &sock;
    sock.Attach(&node);
    sock.SetConfig(cfg);
    sock.UsePath(&end, true);
    ok = sock.Initialize() == 1 && sock.SetName(name) == 1;
  }
  ~Layer() { sock.Clean(); }
  SinkEnd end;
  RecNode node;
  CWJSocket sock;
  bool ok = false;
};

// The socket configuration a node makes from its default settings: send
// queues 32/32/128/32, receive queues half as large again.
CWJSocket::CFG_S NodeConfig() {
  CWJSocket::CFG_S c{};
  const uint16_t sendq[4] = {32, 32, 128, 32};
  c.v[CWJSocket::CFG_SLOTS] = 256;
  c.v[CWJSocket::CFG_PENDING] = 8;
  c.v[CWJSocket::CFG_BUFFERS] = 6144;
  for (uint32_t p = 0; p < 4; ++p) {
    c.v[CWJSocket::CFG_SENDQ + p] = sendq[p];
    c.v[CWJSocket::CFG_RECVQ + p] = static_cast<uint16_t>(sendq[p] + sendq[p] / 2);
  }
  return c;
}

constexpr uint32_t kPayload = WJ_SK_FRAG_MAX;
constexpr uint32_t kWarmMessages = 80;
constexpr uint32_t kBehind = 64;  // how far back crafted sequence numbers reach, at most
// Distinct crafted fragments, cycled: few enough to stay in the cache, as a
// datagram just read into the manager's buffer is.
constexpr uint32_t kCrafted = 256;
constexpr uint32_t kBatch = 20000;
constexpr uint32_t kChunk = 100;
constexpr double kBatchCpu = 0.005;
constexpr uint32_t kRounds = 21;

struct Packet {
  std::vector<uint8_t> room;  // 64 bytes in front, as the manager hands it
};

Packet Make(const WJ_SK_DATA_S& h, std::mt19937& rng) {
  Packet p;
  p.room.assign(64 + WJ_SK_DATA_HEAD + kPayload, 0);
  wjSkDataWrite(p.room.data() + 64, WJ_SK_DATA_HEAD, h);
  for (uint32_t k = 0; k < kPayload; ++k) p.room[64 + WJ_SK_DATA_HEAD + k] = static_cast<uint8_t>(rng());
  return p;
}

WJ_SK_DATA_S RandomHead(uint32_t priority, uint32_t stamp, uint32_t sequence, std::mt19937& rng) {
  WJ_SK_DATA_S h{};
  h.flags = static_cast<uint8_t>(rng() & (WJ_SK_FLAG_ACKREQ | WJ_SK_FLAG_LAST | WJ_SK_FLAG_STREAM));
  h.priority = static_cast<uint8_t>(priority);
  h.recvStamp = stamp;
  h.sequence = sequence;
  h.objectId = rng();
  h.code = static_cast<uint16_t>(rng());
  h.param = static_cast<uint16_t>(rng());
  h.extra = rng();
  return h;
}

// The last data fragment the peer sent on a priority, as it went out.
const std::vector<uint8_t>* LastFragment(const PipeEnd& end, uint32_t priority) {
  for (auto it = end.m_sent.rbegin(); it != end.m_sent.rend(); ++it) {
    WJ_SK_DATA_S h{};
    if (wjSkDataRead(it->data(), static_cast<uint32_t>(it->size()), &h) && h.priority == priority) return &*it;
  }
  return nullptr;
}

struct Figures {
  double crafted = 0, repeat = 0;  // seconds per fragment
  bool ok = false;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds of CPU per fragment for each kind, on the receive queue of one
// priority. `behind`: crafted sequence numbers also reach back over the
// fragments already taken in order (as far back as the queue reaches ahead,
// at most kBehind).
Figures Measure(uint32_t priority, bool behind, uint32_t seed) {
  Figures f;
  Pipe pipe(seed);
  const CWJSocket::CFG_S cfg = NodeConfig();
  Layer peer(pipe, 2, "peer", cfg), recv(pipe, 3, "recv", cfg);
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "bench_session: priority %u: %s\n", priority, what);
    return f;
  };
  if (!peer.ok || !recv.ok) return fail("a layer did not start");
  WJ_ADDR_S to = recv.end.m_self;
  const int32_t slot = peer.sock.Add(&to, 0, 0x10000);
  if (slot < 0) return fail("no slot");
  if (!pipe.RunUntil([&] { return peer.node.connects > 0 && recv.node.connects > 0; }, 500))
    return fail("no handshake");

  // Ordinary traffic first, each message one full fragment.
  std::mt19937 rng(seed);
  uint32_t queued = 0;
  const bool warm = pipe.RunUntil(
      [&] {
        while (queued < kWarmMessages) {
          Message m{priority, static_cast<uint32_t>(rng()), 7, 0, 0, Bytes(kPayload, static_cast<uint32_t>(rng()))};
          if (SendMsg(peer.sock, static_cast<uint32_t>(slot), m) <= 0) break;
          ++queued;
        }
        return recv.node.got.size() == kWarmMessages &&
               peer.sock.SendRemain(static_cast<uint32_t>(slot), priority) == cfg.v[CWJSocket::CFG_SENDQ + priority];
      },
      20000);
  if (!warm) return fail("the ordinary messages did not arrive");
  // Past every timer that follows a handshake, so that the receiver is in its
  // steady state.
  pipe.RunUntil([] { return false; }, 600);

  const std::vector<uint8_t>* last = LastFragment(peer.end, priority);
  if (!last) return fail("no fragment of the peer's");
  WJ_SK_DATA_S lastHead{};
  wjSkDataRead(last->data(), static_cast<uint32_t>(last->size()), &lastHead);
  const uint32_t stamp = lastHead.recvStamp;
  const uint32_t next = lastHead.sequence + 1;
  const uint32_t size = cfg.v[CWJSocket::CFG_RECVQ + priority];
  Packet repeat;
  repeat.room.assign(64, 0);
  repeat.room.insert(repeat.room.end(), last->begin(), last->end());

  // From here on the peer's own layer is quiet: what reaches the receiver is
  // what this program hands it.
  peer.end.m_mute = true;
  recv.end.sink = true;
  pipe.Clear();
  const uint32_t handle = recv.end.HandleOf(peer.end.m_self);
  WJ_ADDR_S from = peer.end.m_self;
  auto hand = [&](Packet& p) {
    WJ_BUF_S b{p.room.data(), 64, static_cast<uint32_t>(p.room.size()), static_cast<uint32_t>(p.room.size() - 64), 0};
    recv.sock.SockEventData(from, b, handle);
  };

  // The receive queue filled out of order: everything but the in-order slot.
  const size_t gotBefore = recv.node.got.size();
  for (uint32_t k = 1; k < size; ++k) {
    Packet p = Make(RandomHead(priority, stamp, next + k, rng), rng);
    hand(p);
  }

  std::vector<Packet> crafted;
  for (uint32_t k = 0; k < kCrafted; ++k) {
    // Never the in-order slot: that one would let the queue go.
    const uint32_t span = behind ? size + std::min<uint32_t>(size, kBehind) - 1 : size - 1;
    uint32_t pick = rng() % span;
    uint32_t seq = behind && pick >= size - 1 ? next - 1 - (pick - (size - 1)) : next + 1 + pick;
    crafted.push_back(Make(RandomHead(priority, stamp, seq, rng), rng));
  }

  // A batch is so many fragments, or fewer once it has taken its share of CPU
  // time (the old receive code took tens of microseconds a fragment).
  auto batch = [&](auto&& one, uint64_t* handed) {
    uint32_t n = 0;
    const double t0 = ThreadCpu();
    double t = t0;
    while (n < kBatch && t - t0 < kBatchCpu) {
      for (uint32_t k = 0; k < kChunk; ++k) one();
      n += kChunk;
      t = ThreadCpu();
    }
    if (handed) *handed += n;
    return (t - t0) / n;
  };
  std::vector<double> a, b;
  size_t at = 0;
  uint64_t repeats = 0, repeatReports = 0;
  for (uint32_t round = 0; round < kRounds + 1; ++round) {
    const double ta = batch([&] { hand(crafted[at++ % crafted.size()]); }, nullptr);
    const uint64_t reports = recv.end.lossReports;
    const double tb = batch([&] { hand(repeat); }, &repeats);
    repeatReports += recv.end.lossReports - reports;
    if (round == 0) continue;  // caches and pools warm
    a.push_back(ta);
    b.push_back(tb);
  }
  // Each repeat was taken as the peer's and drew the loss report for the empty
  // in-order slot, and nothing let a message out: the state stayed as set up.
  f.ok = repeatReports == repeats && recv.node.got.size() == gotBefore;
  if (!f.ok)
    std::fprintf(stderr, "bench_session: priority %u: %llu loss reports to %llu repeats, %zu messages let out\n",
                 priority, static_cast<unsigned long long>(repeatReports), static_cast<unsigned long long>(repeats),
                 recv.node.got.size() - gotBefore);
  f.crafted = Median(a);
  f.repeat = Median(b);
  recv.end.sink = false;
  return f;
}

}  // namespace

int main() {
  wjLogInit(0, "/nonexistent", "bench");
  int failed = 0;
  // Priority 0 has the node's smaller receive queue, priority 2 the larger.
  const uint32_t priorities[2] = {0, 2};
  for (bool behind : {false, true}) {
    for (uint32_t p : priorities) {
      const uint32_t size = NodeConfig().v[CWJSocket::CFG_RECVQ + p];
      Figures f = Measure(p, behind, 11 + p);
      const char* name = behind ? "session.crafted_wide" : "session.crafted";
      if (!f.ok) {
        std::printf("BENCH|%s.q%u|failed|failed|-|the rig did not reach its state\n", name, size);
        failed = 1;
        continue;
      }
      std::printf("BENCH|%s.q%u|%.1f ns/fragment|%.1f ns/fragment repeat|%.2f|"
                  "receiver CPU per crafted fragment in SockEventData, queue of %u filled out of order, "
                  "sequence numbers %s; ratio crafted/repeat, the goal is at most about 2\n",
                  name, size, f.crafted * 1e9, f.repeat * 1e9, f.crafted / f.repeat, size,
                  behind ? "ahead and behind the in-order point" : "ahead of the in-order point");
    }
  }
  return failed;
}
