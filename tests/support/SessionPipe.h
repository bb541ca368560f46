// An in-memory packet pipe for session layers run by hand: each end stands in
// for the connection manager of one session layer, and the pipe between them
// drops, delays (and so reorders) and duplicates packets under a seed. Time is
// counted in steps of 10 ms; every fifth step is a 50 ms timer tick. Nothing
// sleeps and nothing runs on another thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "p2p/transport/wjSocket.h"
#include "p2p/transport/wjSocketWire.h"

namespace sessiontest {

inline WJ_ADDR_S Addr(uint32_t host, uint16_t port) {
  WJ_ADDR_S a{};
  a.address[3] = __builtin_bswap32(0x7F000000u | host);
  a.port = port;
  return a;
}

inline bool SameAddr(const WJ_ADDR_S& a, const WJ_ADDR_S& b) {
  return std::memcmp(a.address, b.address, sizeof a.address) == 0 && a.port == b.port;
}

struct Faults {
  uint32_t dropPerMille = 0;
  uint32_t dupPerMille = 0;
  uint32_t delayMin = 1;  // steps
  uint32_t delayMax = 1;
};

class Pipe;

// Anything else that lives on the pipe at an address of its own: it gets the
// packets sent to that address, the timer ticks and the dispatch passes.
class PipeHost {
 public:
  virtual WJ_ADDR_S Self() const = 0;
  virtual void Packet(const WJ_ADDR_S& from, const std::vector<uint8_t>& bytes) = 0;
  virtual void Tick() = 0;
  // One pass of its own work; true while it did something.
  virtual bool Pass() = 0;

 protected:
  ~PipeHost() {}
};

// One side's stand-in for the connection manager: a peer table by address and
// a Send that puts the packet on the pipe.
class PipeEnd : public IWJSocketPath {
 public:
  PipeEnd(Pipe* pipe, WJ_ADDR_S self) : m_pipe(pipe), m_self(self) {}

  uint32_t PathInitialize(CWJSocketProc::CFG_S& cfg) override {
    m_cfg = cfg;
    ++m_inits;
    return m_initResult;
  }
  void PathClean() override { m_peers.clear(); }
  uint32_t PathReset() override {
    ++m_resets;
    return 1;
  }
  PEER_S* PathAdd(const WJ_ADDR_S& peer, uint32_t session) override {
    for (auto& p : m_peers)
      if (SameAddr(p.addrPeer, peer)) {
        p.session = session;
        return &p;
      }
    PEER_S n{};
    n.addrPeer = peer;
    n.session = session;
    n.type = 0;
    m_peers.push_back(n);
    return &m_peers.back();
  }
  PEER_S* PathSearch(const WJ_ADDR_S& peer, uint32_t& session) override {
    for (auto& p : m_peers)
      if (SameAddr(p.addrPeer, peer)) {
        session = p.session;
        return &p;
      }
    return nullptr;
  }
  void PathDelete(PEER_S* peer) override {
    m_peers.remove_if([peer](const PEER_S& p) { return &p == peer; });
  }
  int32_t PathSend(PEER_S* peer, const WJ_BUF_S& buf) override;
  uint32_t PathCtrl(PEER_S*, uint32_t action) override {
    ++m_ctrls;
    return action == 0 ? 1 : 0;
  }
  uint32_t PathGetPeerAddr(PEER_S* peer, WJ_ADDR_S* out) override {
    *out = peer->addrPeer;
    return 1;
  }
  uint32_t PathSetRelay(const tagWJ_SOCK_RELAY_INFO_S* list, uint32_t count) override {
    m_relays.assign(list, list + count);
    ++m_relayCalls;
    return 1;
  }
  uint32_t PathSetAddr(const WJ_ADDR_S&) override { return 1; }
  uint32_t PathGetAddr(WJ_ADDR_S& out, uint32_t) override {
    out = m_self;
    return 1;
  }
  uint32_t PathSetProxy(const WJ_ADDR_S&) override { return 1; }
  uint32_t PathSetPeerProxy(PEER_S*, const WJ_ADDR_S&) override { return 1; }
  uint32_t PathGetPeerAddrInfo(PEER_S* peer, uint32_t* through, WJ_ADDR_S* addrRmt, WJ_ADDR_S*, WJ_ADDR_S*,
                               WJ_ADDR_S*, WJ_ADDR_S*) override {
    if (through) *through = 0;
    if (addrRmt) *addrRmt = peer->addrPeer;
    return 1;
  }
  uint32_t PathGetPrivate(uint32_t, uint32_t) override { return 0; }

  uint32_t HandleOf(const WJ_ADDR_S& from) {
    uint32_t h = 0;
    PathSearch(from, h);
    return h;
  }

  Pipe* m_pipe;
  WJ_ADDR_S m_self;
  CWJSocket* m_sock = nullptr;
  std::list<PEER_S> m_peers;
  CWJSocketProc::CFG_S m_cfg{};
  uint32_t m_initResult = 1;
  uint32_t m_inits = 0, m_resets = 0, m_ctrls = 0, m_relayCalls = 0;
  std::vector<tagWJ_SOCK_RELAY_INFO_S> m_relays;
  // Every packet this end sent, in order (the pipe may still drop it).
  std::vector<std::vector<uint8_t>> m_sent;
  bool m_mute = false;  // sends nothing (a peer gone silent)
};

class Pipe {
 public:
  explicit Pipe(uint32_t seed = 1) : m_rng(seed) {}

  void Attach(PipeEnd* end) { m_ends.push_back(end); }
  void AttachHost(PipeHost* host) { m_hosts.push_back(host); }
  void SetFaults(const Faults& f) { m_faults = f; }

  void Post(const WJ_ADDR_S& from, const WJ_ADDR_S& to, std::vector<uint8_t> bytes) {
    if (Roll(m_faults.dropPerMille)) return;
    int copies = Roll(m_faults.dupPerMille) ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      uint32_t d = m_faults.delayMin + (m_faults.delayMax > m_faults.delayMin
                                            ? static_cast<uint32_t>(m_rng() % (m_faults.delayMax - m_faults.delayMin + 1))
                                            : 0);
      m_queue.push_back(Packet{from, to, bytes, m_now + d, m_order++});
    }
  }

  // Hands over every packet that is due, oldest due first.
  void Deliver() {
    std::stable_sort(m_queue.begin(), m_queue.end(), [](const Packet& a, const Packet& b) {
      return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    std::vector<Packet> due;
    while (!m_queue.empty() && m_queue.front().due <= m_now) {
      due.push_back(std::move(m_queue.front()));
      m_queue.erase(m_queue.begin());
    }
    for (auto& p : due) Hand(p.from, p.to, p.bytes);
  }

  // Gives bytes straight to the end at `to`, as its manager would.
  void Hand(const WJ_ADDR_S& from, const WJ_ADDR_S& to, std::vector<uint8_t> bytes) {
    for (PipeHost* h : m_hosts)
      if (SameAddr(h->Self(), to)) h->Packet(from, bytes);
    for (PipeEnd* e : m_ends) {
      if (!SameAddr(e->m_self, to) || !e->m_sock) continue;
      std::vector<uint8_t> room(64 + bytes.size());
      if (!bytes.empty()) std::memcpy(room.data() + 64, bytes.data(), bytes.size());
      WJ_BUF_S b{room.data(), 64, static_cast<uint32_t>(room.size()), static_cast<uint32_t>(bytes.size()), 0};
      WJ_ADDR_S src = from;
      e->m_sock->SockEventData(src, b, e->HandleOf(from));
    }
  }

  // One 10 ms step: deliver, run every layer's dispatch until it has nothing
  // left, and every fifth step give each a timer tick.
  void Step() {
    ++m_now;
    Deliver();
    if (m_now % 5 == 0) {
      for (PipeEnd* e : m_ends)
        if (e->m_sock) e->m_sock->Tick();
      for (PipeHost* h : m_hosts) h->Tick();
    }
    Pump();
  }

  void Pump() {
    for (int round = 0; round < 64; ++round) {
      bool busy = false;
      for (PipeEnd* e : m_ends)
        if (e->m_sock && e->m_sock->DispPass()) busy = true;
      for (PipeHost* h : m_hosts)
        if (h->Pass()) busy = true;
      if (!busy) return;
    }
  }

  // Steps until done() holds or the step budget runs out; true when it held.
  bool RunUntil(const std::function<bool()>& done, uint32_t steps) {
    for (uint32_t k = 0; k < steps; ++k) {
      if (done()) return true;
      Step();
    }
    return done();
  }

  uint64_t Now() const { return m_now; }
  size_t InFlight() const { return m_queue.size(); }
  // Forgets every packet still on the way (a rig reused for the next run).
  void Clear() { std::vector<Packet>().swap(m_queue); }

 private:
  struct Packet {
    WJ_ADDR_S from, to;
    std::vector<uint8_t> bytes;
    uint64_t due;
    uint64_t order;
  };
  bool Roll(uint32_t perMille) { return perMille && m_rng() % 1000 < perMille; }

  std::mt19937 m_rng;
  Faults m_faults;
  std::vector<PipeEnd*> m_ends;
  std::vector<PipeHost*> m_hosts;
  std::vector<Packet> m_queue;
  uint64_t m_now = 0;
  uint64_t m_order = 0;
};

inline int32_t PipeEnd::PathSend(PEER_S* peer, const WJ_BUF_S& buf) {
  std::vector<uint8_t> bytes(buf.data + buf.offset, buf.data + buf.offset + buf.length);
  m_sent.push_back(bytes);
  if (!m_mute) m_pipe->Post(m_self, peer->addrPeer, std::move(bytes));
  return static_cast<int32_t>(buf.length);
}

struct Message {
  uint32_t priority;
  uint32_t objectId;
  uint16_t code;
  uint16_t param;
  uint32_t extra;
  std::vector<uint8_t> data;
  bool operator==(const Message& o) const {
    return priority == o.priority && objectId == o.objectId && code == o.code && param == o.param &&
           extra == o.extra && data == o.data;
  }
};

struct Event {
  uint32_t code, priority, msgCode, p0, p1, p2;
};

// The node above a session layer: records every up-call, accepts incoming
// sessions (or refuses them) and takes each message it is told of.
class RecNode : public IWJSocketNode {
 public:
  uint32_t SocketProc(uint32_t code, uint32_t priority, uint32_t msgCode, uint32_t p0, uint32_t p1,
                      uint32_t p2) override {
    events.push_back(Event{code, priority, msgCode, p0, p1, p2});
    if (code == WJ_SOCK_EVENT_NEW) {
      if (!accept) return 0;
      uint32_t param = nextParam;
      nextParam += 0x10000;
      int32_t slot = sock->Add(nullptr, p2, param);
      if (slot < 0) return 0;
      slots[param] = static_cast<uint32_t>(slot);
      return 1;
    }
    if (code == WJ_SOCK_EVENT_CONNECT) ++connects;
    if (code == WJ_SOCK_EVENT_RECEIVE) {
      if (!take) return 1;
      if (refuse) return 0;
      auto it = slots.find(p2);
      if (it == slots.end()) return 0;
      std::vector<uint8_t> room(readSize);
      tagWJ_SK_BUF_S b{};
      b.uCode = 0xFFFF;
      b.uPriority = priority;
      b.uLength = readSize;
      b.pData = room.data();
      int32_t n = sock->Receive(it->second, b, 0);
      if (n > 0) {
        room.resize(static_cast<size_t>(n));
        got.push_back(Message{b.uPriority, b.uObjectId, b.uCode, b.uParam, b.uExtra, room});
      }
      return 1;
    }
    return 1;
  }
  void SocketTimer(uint32_t) override { ++timers; }
  void SocketThreadStatus(uint32_t started) override { threadStatus.push_back(started); }

  size_t Count(uint32_t code) const {
    size_t n = 0;
    for (const auto& e : events)
      if (e.code == code) ++n;
    return n;
  }

  CWJSocket* sock = nullptr;
  bool accept = true;
  bool take = true;
  bool refuse = false;
  uint32_t readSize = 65536;
  uint32_t nextParam = 0x10000;
  std::map<uint32_t, uint32_t> slots;  // peer parameter -> slot
  std::vector<Event> events;
  std::vector<Message> got;
  std::vector<uint32_t> threadStatus;
  uint32_t connects = 0;
  uint32_t timers = 0;
};

// A session layer with its node and its end of the pipe.
struct Side {
  Side(Pipe& pipe, uint32_t host, const char* name, CWJSocket::CFG_S* cfg = nullptr)
      : end(&pipe, Addr(host, 7000)) {
    pipe.Attach(&end);
    end.m_sock = &sock;
    node.sock = &sock;
    sock.Attach(&node);
    if (cfg) sock.SetConfig(*cfg);
    sock.UsePath(&end, true);
    ok = sock.Initialize() == 1 && (!name || sock.SetName(name) == 1);
  }
  ~Side() { sock.Clean(); }

  // Opens a session to the other side; its peer parameter maps to the slot.
  int32_t Open(const Side& other, uint32_t param = 0x7770000) {
    WJ_ADDR_S a = other.end.m_self;
    int32_t slot = sock.Add(&a, 0, param);
    if (slot >= 0) node.slots[param] = static_cast<uint32_t>(slot);
    return slot;
  }

  // Declared before the layer, so that the layer goes first.
  PipeEnd end;
  RecNode node;
  CWJSocket sock;
  bool ok = false;
};

inline std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 r(seed);
  for (auto& b : v) b = static_cast<uint8_t>(r());
  return v;
}

inline int32_t SendMsg(CWJSocket& s, uint32_t slot, const Message& m, uint32_t handle = 0, uint32_t options = 0) {
  tagWJ_SK_BUF_S b{};
  b.hSend = handle;
  b.uObjectId = m.objectId;
  b.uCode = m.code;
  b.uParam = m.param;
  b.uPriority = m.priority;
  b.uExtra = m.extra;
  b.uLength = static_cast<uint32_t>(m.data.size());
  b.pData = const_cast<uint8_t*>(m.data.data());
  return s.Send(slot, b, options);
}

inline size_t CountType(const std::vector<std::vector<uint8_t>>& sent, uint8_t type) {
  size_t n = 0;
  for (const auto& p : sent)
    if (p.size() > 1 && p[1] == type) ++n;
  return n;
}

}  // namespace sessiontest
